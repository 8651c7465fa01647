# The body of every cross build for Linux with Debian's cross compilers
# (g++-<triplet>) and the target's C library and libstdc++ that come with
# them in /usr/<triplet>. Each target's file beside this one sets
#   APITEST_TARGET_TRIPLET   the GNU triplet, as in the compiler's name
#   CMAKE_SYSTEM_PROCESSOR   the target's processor
#   APITEST_QEMU_NAME        the qemu-user program's name, qemu-NAME-static
# and then includes this file. The tests run under qemu-user
# (qemu-user-static): CTest starts every test program through
# CMAKE_CROSSCOMPILING_EMULATOR, and the end-to-end harness starts the
# program through it as well.
set(CMAKE_SYSTEM_NAME Linux)

# Every target is a line of cmake/architectures, which CI, the install
# script and the checks read: a toolchain file without one would be built
# by nothing there.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/architectures apitest_target_line
  REGEX "^[a-z0-9]+[ \t]+${APITEST_TARGET_TRIPLET}[ \t]+cross[ \t]")
if(NOT apitest_target_line)
  message(FATAL_ERROR "${APITEST_TARGET_TRIPLET} is no cross target in "
    "${CMAKE_CURRENT_LIST_DIR}/architectures: add its line there")
endif()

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

# -L: where a dynamically linked program finds the target's loader and
# libraries. -L alone is not enough: the target's loader still reads the
# build machine's /etc/ld.so.cache, which on an amd64 machine names its own
# 32-bit libraries in /lib32, and an i386 test program loaded with those
# hangs in pthread_create. LD_LIBRARY_PATH, set for the program only (-E),
# comes before the cache. A cache entry, so that tools/check-package finds
# it in the tree too, and -D can name another.
find_program(APITEST_QEMU qemu-${APITEST_QEMU_NAME}-static)
if(APITEST_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${APITEST_QEMU} -L /usr/${APITEST_TARGET_TRIPLET}
    -E LD_LIBRARY_PATH=/usr/${APITEST_TARGET_TRIPLET}/lib
    CACHE STRING "Runs the target's programs on this machine (qemu-user-static)")
endif()
