# 64-bit ARM (Debian's arm64),
# with g++-aarch64-linux-gnu; tests under qemu-aarch64.
#   cmake -S . -B build-arm64 --toolchain cmake/aarch64-linux-gnu.cmake
set(ZENTRAK_TRIPLE aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ZENTRAK_DEBIAN_ARCH arm64)
set(ZENTRAK_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
