# Cross build for 64-bit Arm Linux (Debian's arm64) on another machine, with
# Debian's cross compiler (g++-aarch64-linux-gnu) and the target's C
# library and libstdc++ that come with it in /usr/aarch64-linux-gnu. The
# tests run under qemu-user (qemu-user-static): CTest starts every test
# program through CMAKE_CROSSCOMPILING_EMULATOR, and the end-to-end harness
# starts the program through it as well.
#
#   cmake --preset arm64     (or -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(APITEST_TARGET_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${APITEST_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${APITEST_TARGET_TRIPLET}-g++)

# Libraries, headers and CMake packages come from the target's tree only,
# never from the build machine's /usr; programs (python3, gzip, dpkg tools)
# from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${APITEST_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L: where a dynamically linked test program finds the target's loader and
# libraries (the static release binary needs none). A cache entry, so that
# tools/check-package finds it in the tree too, and -D can name another.
find_program(APITEST_QEMU qemu-${CMAKE_SYSTEM_PROCESSOR}-static)
if(APITEST_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${APITEST_QEMU} -L /usr/${APITEST_TARGET_TRIPLET}
    CACHE STRING "Runs the target's programs on this machine (qemu-user-static)")
endif()
