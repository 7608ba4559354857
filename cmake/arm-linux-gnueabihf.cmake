# 32-bit ARM with hardware floating point (Debian's armhf),
# with g++-arm-linux-gnueabihf; tests under qemu-arm.
#   cmake -S . -B build-armhf --toolchain cmake/arm-linux-gnueabihf.cmake
set(ZENTRAK_TRIPLE arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7)
set(ZENTRAK_DEBIAN_ARCH armhf)
set(ZENTRAK_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
