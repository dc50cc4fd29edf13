# CPack post-build script: gives each .deb the Installed-Size its files
# really take. CPack's DEB generator counts every symbolic link as the size
# of the file it points at, so libzeva.so and libzeva.so.1 each counted the
# whole library again. The field is computed here as dpkg-gencontrol
# computes it (a regular file its size in KiB rounded up, any other entry
# 1 KiB) and the package is built again around the same files.
cmake_minimum_required(VERSION 3.20)

find_program(ZEVA_DPKG_DEB dpkg-deb)
if(NOT ZEVA_DPKG_DEB)
  message(FATAL_ERROR "dpkg-deb is needed to set the packages' Installed-Size")
endif()
set(compression gzip)
if(CPACK_DEBIAN_COMPRESSION_TYPE)
  set(compression "${CPACK_DEBIAN_COMPRESSION_TYPE}")
endif()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND "${ZEVA_DPKG_DEB}" --raw-extract "${package}" "${tree}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb could not unpack ${package}")
  endif()

  set(kib 0)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true "${tree}/*")
  foreach(entry IN LISTS entries)
    if(entry MATCHES "^${tree}/DEBIAN(/|$)")
      continue()
    elseif(IS_SYMLINK "${entry}" OR IS_DIRECTORY "${entry}")
      math(EXPR kib "${kib} + 1")
    else()
      file(SIZE "${entry}" bytes)
      math(EXPR kib "${kib} + (${bytes} + 1023) / 1024")
    endif()
  endforeach()

  file(READ "${tree}/DEBIAN/control" control)
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n" control "${control}")
  file(WRITE "${tree}/DEBIAN/control" "${control}")
  execute_process(COMMAND "${ZEVA_DPKG_DEB}" --root-owner-group -Z${compression} --build "${tree}" "${package}"
    OUTPUT_QUIET RESULT_VARIABLE rc)
  file(REMOVE_RECURSE "${tree}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb could not build ${package} again")
  endif()
endforeach()
