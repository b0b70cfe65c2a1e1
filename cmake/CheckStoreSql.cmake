# Fails when SQL that names a table of the local store is written outside the
# store: the store's repositories own its tables, and a program reaches them
# through the repositories' functions.
#
#   cmake -DSCHEMA=<store schema source> -DROOT=<folder> -P CheckStoreSql.cmake
#
# The table names are read from the schema (every CREATE ... TABLE), so a new
# table is covered as soon as it exists. Every .cpp, .hpp and .hpp.in below
# ROOT is searched for a statement word (FROM, INTO, UPDATE, JOIN, TABLE) in
# the project's upper case followed by a table's name, also across the quotes
# of adjacent string literals.
cmake_minimum_required(VERSION 3.25)
if(NOT SCHEMA OR NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DSCHEMA=<schema source> -DROOT=<folder> -P CheckStoreSql.cmake")
endif()

file(READ "${SCHEMA}" schema)
string(REGEX MATCHALL "CREATE[A-Z ]* TABLE (IF NOT EXISTS )?[a-z_][a-z0-9_]*" creates "${schema}")
set(tables "")
foreach(create IN LISTS creates)
  string(REGEX REPLACE ".* ([a-z_][a-z0-9_]*)$" "\\1" table "${create}")
  list(APPEND tables "${table}")
endforeach()
list(REMOVE_DUPLICATES tables)
if(NOT tables)
  message(FATAL_ERROR "no table found in ${SCHEMA}")
endif()
list(JOIN tables "|" table_alternatives)
set(statement "(FROM|INTO|UPDATE|JOIN|TABLE)[ \t\r\n\"]+(${table_alternatives})([^a-z0-9_]|$)")

file(GLOB_RECURSE files "${ROOT}/*.cpp" "${ROOT}/*.hpp" "${ROOT}/*.hpp.in")
set(faults "")
foreach(f IN LISTS files)
  file(READ "${f}" text)
  string(REGEX MATCHALL "${statement}" found "${text}")
  foreach(hit IN LISTS found)
    string(REGEX REPLACE "[ \t\r\n\"]+" " " hit "${hit}")
    list(APPEND faults "${f}: SQL on the store's table outside the store: ${hit}")
  endforeach()
endforeach()
if(faults)
  foreach(fault IN LISTS faults)
    message(NOTICE "${fault}")
  endforeach()
  list(LENGTH faults n)
  message(FATAL_ERROR "${n} SQL statement(s) on the store's tables outside the store")
endif()
list(LENGTH tables n)
message(STATUS "no SQL on the store's ${n} tables in ${ROOT}")
