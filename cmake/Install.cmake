# What `cmake --install` puts under the prefix: the shared library with its
# SONAME and development links, the two public headers, the zeva tool, the
# README, and what hosts find the library by (pkg-config's zeva.pc, CMake's
# zevaConfig.cmake with the imported target zeva::zeva). Every path inside
# an installed file is relative to that file, so the tree works from any
# prefix and still works after it is moved.
#
# Only the shared library is installed. A static archive would carry ~45 MB
# of built-in models into every program linking it, put the library's
# internal names (which only the shared library's version script hides)
# beside the host's own, and make each host link libjpeg, libpng, zlib and
# the C++ runtime itself; the archive the tests use stays in the build tree. zeva.pc therefore has no
# Libs.private or Requires.private.

install(TARGETS zeva EXPORT zevaTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/zeva.h ${CMAKE_SOURCE_DIR}/include/zeva.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The tool links libzeva.so.1 and finds it by its run path relative to
# itself, so the built-in models are installed once, in the library.
install(TARGETS zeva_cli_installed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# pkg-config: the prefix is found from the .pc file's own folder.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(ZEVA_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(ZEVA_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
file(RELATIVE_PATH ZEVA_PC_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" ZEVA_PC_PREFIX "${ZEVA_PC_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/zeva.pc.in ${CMAKE_BINARY_DIR}/zeva.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/zeva.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# CMake: find_package(zeva) gives zeva::zeva; version 1.x hosts accept any
# 1.x library, the same SONAME.
include(CMakePackageConfigHelpers)
set(ZEVA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zeva)
install(EXPORT zevaTargets NAMESPACE zeva:: DESTINATION ${ZEVA_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/zevaConfig.cmake.in
  ${CMAKE_BINARY_DIR}/zevaConfig.cmake INSTALL_DESTINATION ${ZEVA_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/zevaConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/zevaConfig.cmake ${CMAKE_BINARY_DIR}/zevaConfigVersion.cmake
  DESTINATION ${ZEVA_CMAKE_DIR})
