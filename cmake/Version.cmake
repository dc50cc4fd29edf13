# Writes generated/zeva_revision.h with the git revision of the source tree.
# The header is regenerated on every build but only touched when the
# revision changes, so an unchanged tree does not relink.
set(ZEVA_REVISION_HEADER "${CMAKE_BINARY_DIR}/generated/zeva_revision.h")
add_custom_target(zeva_revision ALL
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DOUTPUT=${ZEVA_REVISION_HEADER}
    -P ${CMAKE_SOURCE_DIR}/cmake/WriteRevision.cmake
  BYPRODUCTS ${ZEVA_REVISION_HEADER}
  COMMENT "Reading the source revision")
list(APPEND ZEVA_EMBED_DEPENDS zeva_revision)
