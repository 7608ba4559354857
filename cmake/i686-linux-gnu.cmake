# 32-bit x86 (Debian's i386), with g++-i686-linux-gnu. An x86-64 kernel runs
# its binaries as they are; elsewhere the tests need
#   -DCMAKE_CROSSCOMPILING_EMULATOR='qemu-i386;-L;/usr/i686-linux-gnu'
#   cmake -S . -B build-i386 --toolchain cmake/i686-linux-gnu.cmake
set(ZENTRAK_TRIPLE i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ZENTRAK_DEBIAN_ARCH i386)
set(ZENTRAK_QEMU "")
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
