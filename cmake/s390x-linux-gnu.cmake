# IBM Z (Debian's s390x), with g++-s390x-linux-gnu; tests under qemu-s390x.
#   cmake -S . -B build-s390x --toolchain cmake/s390x-linux-gnu.cmake
set(ZENTRAK_TRIPLE s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(ZENTRAK_DEBIAN_ARCH s390x)
set(ZENTRAK_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
