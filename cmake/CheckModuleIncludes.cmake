# Fails when a module of a program includes the header of a module it does
# not link: the include direction follows the link order, also for headers
# whose code is inline and would link anyway.
#
#   cmake -DROOT=<program folder> -DRULES=<rules file> -P CheckModuleIncludes.cmake
#
# The rules file holds one line per module: "<folder> <allowed folder>...",
# where "*" allows every module. A module's files are src/<folder>/ and
# include/kestrin/<folder>/; a header belongs to the module whose folder is
# the longest prefix of its path below include/kestrin/.
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT OR NOT RULES)
  message(FATAL_ERROR "usage: cmake -DROOT=<program> -DRULES=<file> -P CheckModuleIncludes.cmake")
endif()
file(STRINGS "${RULES}" lines)
set(modules "")
foreach(line IN LISTS lines)
  string(REPLACE " " ";" words "${line}")
  list(POP_FRONT words folder)
  list(APPEND modules "${folder}")
  set("allowed_${folder}" ${words})
endforeach()

function(module_of header out)
  set(best "")
  foreach(m IN LISTS modules)
    string(LENGTH "${m}" n)
    string(LENGTH "${best}" b)
    if(header MATCHES "^${m}/" AND n GREATER b)
      set(best "${m}")
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

set(faults "")
foreach(m IN LISTS modules)
  if("*" IN_LIST "allowed_${m}")
    continue()
  endif()
  file(GLOB_RECURSE files "${ROOT}/src/${m}/*.cpp" "${ROOT}/src/${m}/*.hpp" "${ROOT}/include/kestrin/${m}/*.hpp")
  foreach(f IN LISTS files)
    file(STRINGS "${f}" includes REGEX "^#include \"kestrin/")
    foreach(inc IN LISTS includes)
      string(REGEX REPLACE "^#include \"kestrin/([^\"]+)\".*" "\\1" header "${inc}")
      module_of("${header}" target)
      if(target STREQUAL "")
        list(APPEND faults "${f}: kestrin/${header} belongs to no module")
      elseif(NOT target STREQUAL m AND NOT target IN_LIST "allowed_${m}")
        list(APPEND faults "${f}: module ${m} includes kestrin/${header} of module ${target}, which it does not link")
      endif()
    endforeach()
  endforeach()
endforeach()
if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "includes follow the link order in ${ROOT}")
