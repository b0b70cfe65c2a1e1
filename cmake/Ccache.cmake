# Use ccache when it is installed: repeated CI runs and incremental builds
# recompile only what changed. CI builds a fresh clone in a new folder each
# time, so the cache must not key on the folder: paths below the source root
# are hashed relative to it, and the working folder is left out of the hash.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(_kestrin_ccache "${CMAKE_COMMAND}" -E env
      "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}" CCACHE_NOHASHDIR=1
      # Test binaries use a precompiled header: ccache caches their files
      # only when told that __DATE__/__TIME__ and the header's own defines
      # do not matter (the build uses neither).
      "CCACHE_SLOPPINESS=pch_defines,time_macros" "${CCACHE_PROGRAM}")
  set(CMAKE_C_COMPILER_LAUNCHER ${_kestrin_ccache})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_kestrin_ccache})
endif()
