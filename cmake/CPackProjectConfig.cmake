# Read by cpack after CPackConfig.cmake, when it packages.

# A cross build: the target's own library packages for dpkg-shlibdeps
# (tools/target-libraries), and the target's architecture, by which it
# reads their symbols files (a few symbols there are marked for some
# architectures only).
if(NOT "${CPACK_APITEST_TARGET_TRIPLET}" STREQUAL "")
  execute_process(
    COMMAND ${CPACK_APITEST_TOOLS}/target-libraries ${CPACK_APITEST_BINARY}
      ${CPACK_APITEST_TARGET_TRIPLET} ${CPACK_APITEST_TARGET_LIBRARIES}
    OUTPUT_VARIABLE apitest_library_dirs
    OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${apitest_library_dirs}")
  set(ENV{DEB_HOST_ARCH} "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
endif()

# The DEB generator takes the package's times from SOURCE_DATE_EPOCH in
# cpack's environment: one set there by hand wins; otherwise the
# changelog's (see Packaging.cmake).
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "" AND NOT "${CPACK_APITEST_SOURCE_DATE_EPOCH}" STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_APITEST_SOURCE_DATE_EPOCH}")
endif()
