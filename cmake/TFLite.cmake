# Generates the C++ reader of the TensorFlow Lite model format from the
# schema in src/tflite (flatc from Debian's flatbuffers-compiler).
find_program(ZEVA_FLATC flatc REQUIRED)
set(ZEVA_TFLITE_SCHEMA "${CMAKE_SOURCE_DIR}/src/tflite/tflite_schema.fbs")
set(ZEVA_TFLITE_SCHEMA_HEADER "${CMAKE_BINARY_DIR}/generated/tflite_schema_generated.h")
add_custom_command(
  OUTPUT "${ZEVA_TFLITE_SCHEMA_HEADER}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/generated"
  COMMAND ${ZEVA_FLATC} --cpp --scoped-enums -o "${CMAKE_BINARY_DIR}/generated" "${ZEVA_TFLITE_SCHEMA}"
  DEPENDS "${ZEVA_TFLITE_SCHEMA}"
  COMMENT "Generating the TensorFlow Lite model reader"
  VERBATIM)
add_custom_target(zeva_tflite_schema DEPENDS "${ZEVA_TFLITE_SCHEMA_HEADER}")
list(APPEND ZEVA_EMBED_DEPENDS zeva_tflite_schema)

# The runner's test models (per-operator cases, copy-in probes, refusal
# cases), written by the model builder into the build tree.
set(ZEVA_TFLITE_TEST_MODELS "${CMAKE_BINARY_DIR}/tflite_test_models")
file(GLOB ZEVA_TFLITE_BUILDER_SOURCES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tools/tflite/*.py")
add_custom_command(
  OUTPUT "${ZEVA_TFLITE_TEST_MODELS}/stamp"
  COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/tools/tflite/make_test_models.py" "${ZEVA_TFLITE_TEST_MODELS}"
  DEPENDS ${ZEVA_TFLITE_BUILDER_SOURCES} "${ZEVA_TFLITE_SCHEMA}"
  COMMENT "Writing the TensorFlow Lite test models"
  VERBATIM)
add_custom_target(zeva_tflite_test_models DEPENDS "${ZEVA_TFLITE_TEST_MODELS}/stamp")

