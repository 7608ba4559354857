# The flags Debian's own packages are built with (dpkg-buildflags, hardening=+all):
# fortified libc calls (these need optimisation, so not in a Debug build), a
# stack protector, stack-clash protection, control-flow protection where the
# target has it, PIE and a read-only GOT bound at start.
if(NOT ZENTRAK_HARDEN OR ZENTRAK_SANITIZE OR ZENTRAK_FUZZ)
  return()
endif()
include(CheckCXXCompilerFlag)
include(CheckPIESupported)
# Some compilers define _FORTIFY_SOURCE already (Ubuntu's, at level 3).
add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
add_compile_options(-fstack-protector-strong -fstack-clash-protection)
# Each where its target has it: asked elsewhere, the check would only print
# a "Failed" that is expected.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i[3-6]86)$")
  check_cxx_compiler_flag(-fcf-protection ZENTRAK_HAS_CF_PROTECTION)
  if(ZENTRAK_HAS_CF_PROTECTION)
    add_compile_options(-fcf-protection)
  endif()
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  check_cxx_compiler_flag(-mbranch-protection=standard ZENTRAK_HAS_BRANCH_PROTECTION)
  if(ZENTRAK_HAS_BRANCH_PROTECTION)
    add_compile_options(-mbranch-protection=standard)
  endif()
endif()
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_link_options(-Wl,-z,relro,-z,now)
