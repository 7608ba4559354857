# 64-bit little-endian POWER (Debian's ppc64el),
# with g++-powerpc64le-linux-gnu; tests under qemu-ppc64le.
#   cmake -S . -B build-ppc64el --toolchain cmake/powerpc64le-linux-gnu.cmake
set(ZENTRAK_TRIPLE powerpc64le-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(ZENTRAK_DEBIAN_ARCH ppc64el)
set(ZENTRAK_QEMU qemu-ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
