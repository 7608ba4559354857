# 64-bit RISC-V (Debian's riscv64),
# with g++-riscv64-linux-gnu; tests under qemu-riscv64.
#   cmake -S . -B build-riscv64 --toolchain cmake/riscv64-linux-gnu.cmake
set(ZENTRAK_TRIPLE riscv64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(ZENTRAK_DEBIAN_ARCH riscv64)
set(ZENTRAK_QEMU qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
