# Cross build for Debian's ppc64el (64-bit POWER, little-endian), with Debian's
# g++-powerpc64le-linux-gnu. What every target shares is in linux-gnu-cross.cmake.
#
#   cmake --preset ppc64el   (or -DCMAKE_TOOLCHAIN_FILE=cmake/powerpc64le-linux-gnu.cmake)
set(APITEST_TARGET_TRIPLET powerpc64le-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(APITEST_QEMU_NAME ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
