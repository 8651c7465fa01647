# Installation and the Debian package. Paths follow GNUInstallDirs, so that
# `cmake --install` with any prefix and the package (prefix /usr) agree.
# Debian policy wants manual pages, and documents above 4 kB, compressed
# with `gzip -9n`: -n leaves out the name and time stamp, so that the same
# sources give the same package.

include(GNUInstallDirs)

# Directories made by the installation get 0755 whatever the umask of the
# one who builds the package.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

find_program(APITEST_GZIP gzip)

# Sets OUTPUT_VAR to FILE compressed into the build tree (FILE itself when
# there is no gzip) and makes the target `apitest_docs` produce it.
function(apitest_compressed_doc file output_var)
  if(NOT APITEST_GZIP)
    set(${output_var} ${file} PARENT_SCOPE)
    return()
  endif()
  get_filename_component(name ${file} NAME)
  set(copy ${CMAKE_CURRENT_BINARY_DIR}/compressed/${name})
  add_custom_command(OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${file} ${copy}
    COMMAND ${APITEST_GZIP} -9nf ${copy}
    DEPENDS ${file}
    COMMENT "Compressing ${name}"
    VERBATIM)
  string(MAKE_C_IDENTIFIER ${name} id)
  add_custom_target(apitest_compressed_${id} ALL DEPENDS ${copy}.gz)
  set(${output_var} ${copy}.gz PARENT_SCOPE)
endfunction()

install(TARGETS apitest RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The changelog is kept by hand, newest entry first; its top entry must name
# the version that project() gives.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog apitest_changelog_top LIMIT_COUNT 1)
if(NOT apitest_changelog_top MATCHES "^apitest \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with \"${apitest_changelog_top}\": "
    "add an entry for version ${PROJECT_VERSION} on top")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)

apitest_compressed_doc(${PROJECT_SOURCE_DIR}/README.md apitest_readme)
apitest_compressed_doc(${PROJECT_SOURCE_DIR}/packaging/changelog apitest_changelog)
install(FILES ${apitest_readme} ${apitest_changelog} ${PROJECT_SOURCE_DIR}/packaging/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The README links to doc/, and the manual page names doc/hardening.md:
# they go beside it, so that no link leads nowhere.
file(GLOB apitest_doc_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/doc/*.md)
foreach(doc ${apitest_doc_sources})
  apitest_compressed_doc(${doc} apitest_doc)
  install(FILES ${apitest_doc} DESTINATION ${CMAKE_INSTALL_DOCDIR}/doc)
endforeach()

# A static binary is a choice here, not an oversight (see APITEST_STATIC):
# tell lintian so.
if(APITEST_STATIC_PIE)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    RENAME apitest)
endif()

set(APITEST_PACKAGE_MAINTAINER "apitest developers <apitest@example.org>"
  CACHE STRING "Maintainer field of the Debian package: Name <address>")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME apitest)
set(CPACK_PACKAGE_VENDOR "the apitest developers")
set(CPACK_PACKAGE_CONTACT "${APITEST_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "numbered test instances for job control, signals and syslog")
# The long description as it appears in the control file, one line each.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "apitest is a small console program whose every run is a numbered test"
  "instance. Start it many times side by side, in the foreground of a terminal"
  "or in the background, to exercise job control, signals and the system log."
  "."
  "Each run takes its own number from a shared counter file, says where it is"
  "(on the terminal in the foreground, in the system log in the background),"
  "waits to be ended by Enter, end of input or a signal, and says that it has"
  "finished.")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${APITEST_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# dpkg-shlibdeps finds the libraries a dynamic binary needs; a static one
# (the default where the target has static-pie) needs none, and the package
# then has no Depends field.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# In a cross build the package is the target's: CPack would take the
# architecture from `dpkg --print-architecture`, the build machine's. The
# target's Debian name comes from its GNU triplet, as the compiler reports
# it (arm64 for aarch64-linux-gnu).
if(CMAKE_CROSSCOMPILING)
  find_program(APITEST_DPKG_ARCHITECTURE dpkg-architecture)
  if(NOT APITEST_DPKG_ARCHITECTURE)
    message(FATAL_ERROR "a cross build needs dpkg-architecture (dpkg-dev) for the package's architecture")
  endif()
  # The compiler's own triplet (i686-linux-gnu), which names the directory
  # of its C library; CMAKE_LIBRARY_ARCHITECTURE is the multiarch name
  # (i386-linux-gnu).
  execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
    OUTPUT_VARIABLE CPACK_APITEST_TARGET_TRIPLET
    OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  execute_process(
    COMMAND ${APITEST_DPKG_ARCHITECTURE} --host-type ${CPACK_APITEST_TARGET_TRIPLET} --query DEB_HOST_ARCH
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
    OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  # dpkg-shlibdeps takes a dynamic binary's dependencies from the symbols
  # files of the packages its libraries come from: the target's own
  # packages (tools/target-libraries' header says why not the cross
  # compiler's -cross packages), fetched by `tools/install-deps --ci` into
  # build/target-libraries/ARCH of the source tree, and found there when
  # cpack runs (tools/target-libraries, called from
  # cmake/CPackProjectConfig.cmake, which also tells dpkg-shlibdeps the
  # target's architecture). A static binary needs none of them.
  set(CPACK_APITEST_BINARY ${CMAKE_CURRENT_BINARY_DIR}/apitest)
  set(CPACK_APITEST_TARGET_LIBRARIES
    ${PROJECT_SOURCE_DIR}/build/target-libraries/${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
  set(CPACK_APITEST_TOOLS ${PROJECT_SOURCE_DIR}/tools)
endif()

# Reproducible package. CPack's DEB generator (CMake 3.25) writes the
# members of the ar archive and every entry of control.tar and data.tar
# with owner root:root (0:0), in an order that does not depend on the file
# system (data.tar sorted by name), and, when SOURCE_DATE_EPOCH
# is set, with that time instead of the clock's and the files'. Like
# dpkg-buildpackage, take it from the top entry of the changelog, which
# needs no git and is there in a source tarball too; one set in the
# environment when cpack runs wins (cmake/CPackProjectConfig.cmake).
# dpkg-parsechangelog comes with dpkg-dev, which the package needs anyway
# (dpkg-shlibdeps).
find_program(APITEST_DPKG_PARSECHANGELOG dpkg-parsechangelog)
if(APITEST_DPKG_PARSECHANGELOG)
  execute_process(
    COMMAND ${APITEST_DPKG_PARSECHANGELOG} -l ${PROJECT_SOURCE_DIR}/packaging/changelog -STimestamp
    OUTPUT_VARIABLE CPACK_APITEST_SOURCE_DATE_EPOCH
    OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
else()
  message(STATUS "No dpkg-parsechangelog: the package's times will be those of the build")
endif()
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackProjectConfig.cmake)

include(CPack)
