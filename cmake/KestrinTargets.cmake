# Helpers for the project's own components, tests and benchmarks.

# kestrin_component(NAME SOURCES... [DEPS ...]) -> static library NAME with its
# public headers in include/.
function(kestrin_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                     PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  kestrin_warnings(${name})
endfunction()

# kestrin_separate_units(FILES...) -> in a unity build (KESTRIN_UNITY_BUILD,
# the test command's), these files of the calling folder are compiled on
# their own: they hold file-local helpers or constants named like those of a
# file beside them, which one shared translation unit would see twice.
function(kestrin_separate_units)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# kestrin_test(NAME SOURCES... DEPS ... [LABELS ...] [RESOURCE_LOCK name]) ->
# a GoogleTest binary whose cases are registered with CTest one by one, so
# `ctest -j` spreads them; cases holding the same resource lock (a fixed port,
# say) never run at the same time.
function(kestrin_test name)
  if(NOT KESTRIN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  kestrin_warnings(${name})
  # A test's own code needs no heavy optimisation (the code it checks is built
  # in the libraries with the build's flags), and GoogleTest's headers are
  # parsed once for the whole build instead of once per file: a 2-core CI
  # machine spends most of its build on test files.
  # -pthread everywhere: the GTK and GLib flags some tests take bring it (it
  # defines _REENTRANT), and GCC refuses a precompiled header made without it.
  target_compile_options(${name} PRIVATE -O1 -pthread)
  target_precompile_headers(${name} REUSE_FROM kestrin_test_pch)
  set(properties LABELS "${ARG_LABELS}")
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${name} PROPERTIES ${properties} DISCOVERY_TIMEOUT 60)
endfunction()

# The one precompiled GoogleTest header every test binary reuses. Its flags are
# a test binary's (warnings, -O1, -pthread): GCC takes a precompiled header only when
# they match, and otherwise parses the headers as usual.
if(KESTRIN_BUILD_TESTS)
  add_library(kestrin_test_pch OBJECT "${CMAKE_CURRENT_LIST_DIR}/test_pch.cpp")
  target_link_libraries(kestrin_test_pch PRIVATE GTest::gtest GTest::gmock)
  kestrin_warnings(kestrin_test_pch)
  target_compile_options(kestrin_test_pch PRIVATE -O1 -pthread)
  target_precompile_headers(kestrin_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
endif()

# kestrin_bench(NAME SOURCES... DEPS ...) -> a Google Benchmark binary in bench/.
function(kestrin_bench name)
  if(NOT KESTRIN_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  kestrin_warnings(${name})
endfunction()
