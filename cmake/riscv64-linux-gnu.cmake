# Cross build for Debian's riscv64 (64-bit RISC-V), with Debian's
# g++-riscv64-linux-gnu. What every target shares is in linux-gnu-cross.cmake.
#
#   cmake --preset riscv64   (or -DCMAKE_TOOLCHAIN_FILE=cmake/riscv64-linux-gnu.cmake)
set(APITEST_TARGET_TRIPLET riscv64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(APITEST_QEMU_NAME riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
