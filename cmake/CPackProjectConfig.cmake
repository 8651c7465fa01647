# Read by cpack after CPackConfig.cmake, when it packages.

# A build that Packaging.cmake found cannot be packaged honestly says why.
if(NOT "${CPACK_APITEST_REFUSED}" STREQUAL "")
  message(FATAL_ERROR "${CPACK_APITEST_REFUSED}")
endif()

# The DEB generator takes the package's times from SOURCE_DATE_EPOCH in
# cpack's environment: one set there by hand wins; otherwise the
# changelog's (see Packaging.cmake).
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "" AND NOT "${CPACK_APITEST_SOURCE_DATE_EPOCH}" STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_APITEST_SOURCE_DATE_EPOCH}")
endif()
