# Cross build for Debian's armhf (32-bit Arm v7, hard-float calls), with Debian's
# g++-arm-linux-gnueabihf. What every target shares is in linux-gnu-cross.cmake.
#
#   cmake --preset armhf   (or -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake)
set(APITEST_TARGET_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(APITEST_QEMU_NAME arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
