# Configures the build the run command makes (tests and benchmarks off) in a
# scratch folder and fails on any configure error, so a target referred to
# only when tests are on cannot break that build unseen.
if(NOT SRC OR NOT OUT)
  message(FATAL_ERROR "usage: cmake -DSRC=<source> -DOUT=<scratch> -P CheckRunConfigure.cmake")
endif()
file(REMOVE_RECURSE "${OUT}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SRC}" -B "${OUT}" -G Ninja
          -DCMAKE_BUILD_TYPE=Release -DKESTRIN_BUILD_TESTS=OFF -DKESTRIN_BUILD_BENCH=OFF
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE "${OUT}")
if(NOT rc EQUAL 0 OR err MATCHES "CMake Error")
  message(FATAL_ERROR "the run command's build does not configure (status ${rc}):\n${out}\n${err}")
endif()
message(STATUS "the run command's build configures")
