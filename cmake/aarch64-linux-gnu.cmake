# Cross build for Debian's arm64 (64-bit Arm), with Debian's
# g++-aarch64-linux-gnu. What every target shares is in linux-gnu-cross.cmake.
#
#   cmake --preset arm64   (or -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake)
set(APITEST_TARGET_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(APITEST_QEMU_NAME aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
