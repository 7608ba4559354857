# Shared by the toolchain files of Debian's cross compilers (g++-TRIPLE): each
# sets ZENTRAK_TRIPLE, CMAKE_SYSTEM_PROCESSOR, the Debian architecture and the
# qemu-user program that runs its binaries (none where this kernel runs them),
# and may name the processor it emulates (ZENTRAK_QEMU_CPU: the oldest that the
# binaries are for).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${ZENTRAK_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZENTRAK_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${ZENTRAK_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The tests run the binaries through qemu-user with the cross libc; a
# -DCMAKE_CROSSCOMPILING_EMULATOR=... on the command line wins.
if(ZENTRAK_QEMU AND NOT DEFINED CACHE{CMAKE_CROSSCOMPILING_EMULATOR})
  set(zentrak_qemu_cpu)
  if(ZENTRAK_QEMU_CPU)
    set(zentrak_qemu_cpu -cpu ${ZENTRAK_QEMU_CPU})
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZENTRAK_QEMU} ${zentrak_qemu_cpu} -L /usr/${ZENTRAK_TRIPLE})
endif()
