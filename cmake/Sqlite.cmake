# SQLite is built from the 3.53.2 amalgamation fetched by scripts/setup.
# Debian 12's libsqlite3 is 3.40.1, older than the 3.45 the local store and the
# retrieval databases need, so the system library is deliberately not used.
set(_sqlite_dir "${KESTRIN_DEPS_DIR}/sqlite3")
if(NOT EXISTS "${_sqlite_dir}/sqlite3.c")
  message(FATAL_ERROR "SQLite amalgamation missing in ${_sqlite_dir}: run scripts/setup")
endif()

add_library(kestrin_sqlite3 STATIC "${_sqlite_dir}/sqlite3.c")
add_library(kestrin::sqlite3 ALIAS kestrin_sqlite3)
target_include_directories(kestrin_sqlite3 SYSTEM PUBLIC "${_sqlite_dir}")
target_compile_definitions(kestrin_sqlite3 PUBLIC
  SQLITE_THREADSAFE=1
  SQLITE_ENABLE_FTS5
  SQLITE_ENABLE_JSON1
  SQLITE_ENABLE_MATH_FUNCTIONS
  SQLITE_ENABLE_COLUMN_METADATA
  SQLITE_DEFAULT_MEMSTATUS=0
  SQLITE_OMIT_DEPRECATED
  HAVE_USLEEP=1)
# The amalgamation is third-party C: keep its own warnings out of our builds.
target_compile_options(kestrin_sqlite3 PRIVATE -w)
set_target_properties(kestrin_sqlite3 PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
target_link_libraries(kestrin_sqlite3 PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
