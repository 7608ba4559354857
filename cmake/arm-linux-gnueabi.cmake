# 32-bit ARM with software floating point (Debian's armel: ARMv5TE), with
# g++-arm-linux-gnueabi: the Raspberry Pi 1, Zero and Zero W (ARMv6, whose
# ARM1176 core armhf's ARMv7 binaries do not run on) and the ARMv5 boards
# before them. Tests under qemu-arm with an ARM926 (ARMv5TE, the least armel
# promises), so an instruction of ARMv6 or later fails them.
#   cmake -S . -B build-armel --toolchain cmake/arm-linux-gnueabi.cmake
set(ZENTRAK_TRIPLE arm-linux-gnueabi)
set(CMAKE_SYSTEM_PROCESSOR armv5te)
set(ZENTRAK_DEBIAN_ARCH armel)
set(ZENTRAK_QEMU qemu-arm)
set(ZENTRAK_QEMU_CPU arm926)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
