# The Debian package: `cpack -G DEB` in the build directory makes
# trawlet_VERSION_ARCH.deb of what cmake/install.cmake installs, under /usr,
# with the binary stripped.
set(CPACK_PACKAGE_NAME trawlet)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(TRAWLET_MAINTAINER "trawlet maintainers <maintainers@trawlet.invalid>" CACHE STRING
    "The Maintainer field of the Debian package: NAME <EMAIL>")
set(CPACK_PACKAGE_CONTACT ${TRAWLET_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TRAWLET_MAINTAINER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The synopsis, then the long description.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_PACKAGE_DESCRIPTION "trawlet watches a directory tree and reports every file-system event in it:
what happened, to which path (both paths for a rename), and who owns it or,
as root, which process did it. It writes coloured text lines, one JSON array
or a JSON stream, and on request keeps a copy of every touched file.
It reads the kernel's inotify interface (any user) or fanotify (root).")

if(CMAKE_CROSSCOMPILING)
  # dpkg names the build machine's architecture; the package is the target's.
  # dpkg-shlibdeps cannot read a foreign binary: a cross build is for the
  # static binary, which needs no library.
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  else()
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
  endif()
else()
  # The libraries the binary links (libc6, libstdc++6, libgcc-s1), with the
  # versions its symbols need.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

# The copyright file, installed with the documentation (cmake/install.cmake);
# then what only the package has: its manual pages compressed, the
# changelog, the programs without their .comment section
# (cmake/debian_files.cmake, run in the staging directory).
set(CPACK_TRAWLET_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/cmake/debian)
set(CPACK_TRAWLET_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian_files.cmake)

include(CPack)
