# 32-bit ARM with software floating point (Debian's armel: ARMv5TE), with
# g++-arm-linux-gnueabi: the Raspberry Pi 1, Zero and Zero W (ARMv6, whose
# ARM1176 core armhf's ARMv7 binaries do not run on). Tests under qemu-arm
# with that core, so an ARMv7-only instruction fails them.
#   cmake -S . -B build-armel --toolchain cmake/arm-linux-gnueabi.cmake
set(ZENTRAK_TRIPLE arm-linux-gnueabi)
set(CMAKE_SYSTEM_PROCESSOR armv5te)
set(ZENTRAK_DEBIAN_ARCH armel)
set(ZENTRAK_QEMU qemu-arm)
set(ZENTRAK_QEMU_CPU arm1176)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
