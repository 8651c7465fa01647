# Cross build for Debian's s390x (64-bit IBM Z), with Debian's
# g++-s390x-linux-gnu. What every target shares is in linux-gnu-cross.cmake.
#
#   cmake --preset s390x   (or -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake)
set(APITEST_TARGET_TRIPLET s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(APITEST_QEMU_NAME s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
