# zeva_embed(SYMBOL FILE [DEPENDS target...])
#
# Embeds a binary file into the library with the assembler's .incbin. The
# bytes are reachable from C++ as
#   extern "C" const unsigned char SYMBOL[];       // 16-byte aligned
#   extern "C" const unsigned char SYMBOL_end[];
# (see src/frame/embedded_data.h). The generated .S is appended to
# ZEVA_GENERATED_SOURCES in the caller's scope's parent.
function(zeva_embed symbol file)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  set(out "${CMAKE_BINARY_DIR}/generated/embed_${symbol}.S")
  file(WRITE "${out}.in"
".section .rodata.${symbol},\"a\",@progbits
.balign 16
.globl ${symbol}
.hidden ${symbol}
${symbol}:
.incbin \"@ZEVA_EMBED_FILE@\"
.globl ${symbol}_end
.hidden ${symbol}_end
${symbol}_end:
.byte 0
.section .note.GNU-stack,\"\",@progbits
")
  set(ZEVA_EMBED_FILE "${file}")
  configure_file("${out}.in" "${out}" @ONLY)
  # Rebuild the object whenever the embedded file changes. Source properties
  # are per directory: set it where the library target adds the file.
  set_source_files_properties("${out}" DIRECTORY "${CMAKE_SOURCE_DIR}" PROPERTIES OBJECT_DEPENDS "${file}")
  set(ZEVA_GENERATED_SOURCES ${ZEVA_GENERATED_SOURCES} "${out}" PARENT_SCOPE)
  if(ARG_DEPENDS)
    set(ZEVA_EMBED_DEPENDS ${ZEVA_EMBED_DEPENDS} ${ARG_DEPENDS} PARENT_SCOPE)
  endif()
endfunction()
