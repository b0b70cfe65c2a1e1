# Builds the web user interface: installs its npm packages when node_modules
# is missing or package-lock.json changed since the last install, then runs
# the production build into OUT_DIR with the settings of the SETTINGS file
# (NAME=value lines, handed to the build as environment variables). Several
# build folders may build at the same time, and they share the source tree's
# node_modules, so the whole step runs under a file lock.
#
# Arguments (-D): UI_DIR, NPM, STAMP, OUT_DIR, SETTINGS.

cmake_minimum_required(VERSION 3.25)

file(LOCK "${UI_DIR}/.build.lock" GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE lock_result)
if(NOT lock_result STREQUAL "0")
  message(FATAL_ERROR "kestrin_ui: could not lock ${UI_DIR}/.build.lock: ${lock_result}")
endif()

# npm runs on the node beside it (deps/node/bin when set-up fetched one).
get_filename_component(npm_dir "${NPM}" DIRECTORY)
set(ENV{PATH} "${npm_dir}:$ENV{PATH}")

file(SHA256 "${UI_DIR}/package-lock.json" lock_hash)
set(installed_marker "${UI_DIR}/node_modules/.kestrin-lock-sha256")
set(installed_hash "")
if(EXISTS "${installed_marker}")
  file(READ "${installed_marker}" installed_hash)
  string(STRIP "${installed_hash}" installed_hash)
endif()

if(NOT installed_hash STREQUAL lock_hash)
  message(STATUS "kestrin_ui: installing npm packages (npm ci)")
  execute_process(
    COMMAND "${NPM}" ci --ignore-scripts --no-audit --no-fund
    WORKING_DIRECTORY "${UI_DIR}"
    RESULT_VARIABLE ci_result)
  if(NOT ci_result EQUAL 0)
    message(FATAL_ERROR "kestrin_ui: npm ci failed (${ci_result})")
  endif()
  file(WRITE "${installed_marker}" "${lock_hash}\n")
endif()

file(STRINGS "${SETTINGS}" settings_lines)
set(settings_env "")
foreach(line IN LISTS settings_lines)
  if(line MATCHES "^(VITE_KESTRIN_[A-Z_]+)=(.*)$")
    list(APPEND settings_env "${CMAKE_MATCH_1}=${CMAKE_MATCH_2}")
  endif()
endforeach()

execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env ${settings_env}
          "${NPM}" run build --silent -- --outDir "${OUT_DIR}" --emptyOutDir
  WORKING_DIRECTORY "${UI_DIR}"
  RESULT_VARIABLE build_result)
if(NOT build_result EQUAL 0)
  message(FATAL_ERROR "kestrin_ui: npm run build failed (${build_result})")
endif()

file(TOUCH "${STAMP}")
