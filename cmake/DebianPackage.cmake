# `cpack -G DEB` in the build tree: one package with what cmake --install
# puts under /usr. Its Depends are computed: dpkg-shlibdeps reads the
# libraries the library and the tool link; libcurl and libcrypto, which the
# library opens at run time (cameras, base64), are added from the dpkg
# records of the libraries this build was configured with.

# The dependency that dpkg's shlibs record of LIBRARY's package declares for
# it, e.g. "libcurl4 (>= 7.88.1)"; empty when dpkg does not know the file.
function(zeva_debian_dependency_of library out)
  set(${out} "" PARENT_SCOPE)
  file(REAL_PATH "${library}" real)
  execute_process(COMMAND dpkg-query -S "${real}"
    OUTPUT_VARIABLE owner RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT owner MATCHES "^([^:, ]+(:[^:, ]+)?): ")
    message(STATUS "No Debian package owns ${real}: the .deb will not depend on it")
    return()
  endif()
  set(package "${CMAKE_MATCH_1}")
  # libcurl.so.4.8.0 is listed as "libcurl 4 <dependency>".
  get_filename_component(file_name "${real}" NAME)
  string(REGEX MATCH "^(.+)\\.so\\.([0-9]+)" matched "${file_name}")
  set(key "${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ")
  execute_process(COMMAND dpkg-query --control-path "${package}" shlibs
    OUTPUT_VARIABLE shlibs_file ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(shlibs_file AND EXISTS "${shlibs_file}")
    file(STRINGS "${shlibs_file}" lines)
    foreach(line IN LISTS lines)
      string(FIND "${line}" "${key}" at)
      if(at EQUAL 0)
        string(LENGTH "${key}" key_length)
        string(SUBSTRING "${line}" ${key_length} -1 dependency)
        set(${out} "${dependency}" PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endif()
  # Without a shlibs line, the package itself (without its architecture).
  string(REGEX REPLACE ":.*" "" package "${package}")
  set(${out} "${package}" PARENT_SCOPE)
endfunction()

set(ZEVA_RUNTIME_LOADED_DEPENDS "")
foreach(library ${CURL_LIBRARIES} ${OPENSSL_CRYPTO_LIBRARY})
  zeva_debian_dependency_of("${library}" dependency)
  if(dependency)
    list(APPEND ZEVA_RUNTIME_LOADED_DEPENDS "${dependency}")
  endif()
endforeach()
list(JOIN ZEVA_RUNTIME_LOADED_DEPENDS ", " ZEVA_RUNTIME_LOADED_DEPENDS)

set(ZEVA_PACKAGE_MAINTAINER "Zeva developers <zeva@example.org>" CACHE STRING
  "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zeva)
set(CPACK_PACKAGE_VENDOR "Zeva")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "face-analysis library: detection, facial features, templates, matching")
set(CPACK_PACKAGE_DESCRIPTION
  "libzeva finds faces, their 70 feature points, face templates and their similarities, attributes and liveness; with its C and C++ headers, pkg-config and CMake package files, and the zeva command-line tool.")
set(CPACK_PACKAGE_CONTACT "${ZEVA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${ZEVA_RUNTIME_LOADED_DEPENDS}")
# A shlibs record for packages built on this one, and ldconfig's trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# CPack's Installed-Size counts the library's two links as two more copies
# of it; this script sets the size the files take.
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_SOURCE_DIR}/cmake/DebianInstalledSize.cmake")
include(CPack)
