# Cross build for Debian's i386 (32-bit x86), with Debian's
# g++-i686-linux-gnu. What every target shares is in linux-gnu-cross.cmake.
#
#   cmake --preset i386   (or -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake)
set(APITEST_TARGET_TRIPLET i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(APITEST_QEMU_NAME i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
