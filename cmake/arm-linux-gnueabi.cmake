# Cross build for Debian's armel (32-bit Arm, soft-float calls), with Debian's
# g++-arm-linux-gnueabi. What every target shares is in linux-gnu-cross.cmake.
#
#   cmake --preset armel   (or -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabi.cmake)
set(APITEST_TARGET_TRIPLET arm-linux-gnueabi)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(APITEST_QEMU_NAME arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
