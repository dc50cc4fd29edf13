execute_process(
  COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
  OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT rev MATCHES "^[0-9a-f]+$")
  # Outside a git checkout (a source tarball) the revision is unknown.
  set(rev "0000000000000000000000000000000000000000")
endif()
string(LENGTH "${rev}" len)
if(NOT len EQUAL 40)
  message(FATAL_ERROR "unexpected revision '${rev}'")
endif()
# The TensorFlow Lite runner's own revision: the last commit that changed
# its sources.
execute_process(
  COMMAND git -C "${SOURCE_DIR}" log -1 --format=%H -- src/tflite
  OUTPUT_VARIABLE runner OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT runner MATCHES "^[0-9a-f]+$")
  set(runner "${rev}")
endif()
set(text "#pragma once\n#define ZEVA_SOURCE_REVISION \"${rev}\"\n#define ZEVA_TFLITE_RUNNER_REVISION \"${runner}\"\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE "${OUTPUT}" "${text}")
endif()
