# Read by cpack before it packs (CPACK_PROJECT_CONFIG_FILE): Depends from the
# binary itself, as dpkg-shlibdeps would give it but for any architecture.
# Each library it needs names its package; libc6 and libgcc-s1 are asked for
# at the highest symbol version that the binary uses from them. A static
# binary needs none and depends on nothing.
# The headers name the libraries needed and, under "Version References", the
# symbol versions required of each.
execute_process(COMMAND ${CPACK_ZENTRAK_OBJDUMP} -p ${CPACK_ZENTRAK_BINARY} OUTPUT_VARIABLE headers
                COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${headers}")

function(highest_version prefix headers result)
  string(REGEX MATCHALL "${prefix}_[0-9]+(\\.[0-9]+)*" versions "${headers}")
  set(highest 0)
  foreach(version IN LISTS versions)
    string(REPLACE "${prefix}_" "" version ${version})
    if(version VERSION_GREATER highest)
      set(highest ${version})
    endif()
  endforeach()
  set(${result} ${highest} PARENT_SCOPE)
endfunction()

set(depends "")
foreach(entry IN LISTS needed)
  string(REGEX REPLACE "NEEDED +" "" library "${entry}")
  # libc6 holds libc, libm and the loader, which some architectures name.
  if(library MATCHES "^(libc\\.so\\.6|libm\\.so\\.6|ld-linux[-a-z0-9_]*\\.so\\.[0-9]+|ld64\\.so\\.[0-9]+)$")
    highest_version(GLIBC "${headers}" version)
    list(APPEND depends "libc6 (>= ${version})")
  elseif(library MATCHES "^(.+)\\.so\\.([0-9]+)$")
    # Debian names the package of libNAME.so.N libNAMEN (libNAME-N after a
    # digit; - for _): libgcc-s1 on 32-bit targets, the sanitizers' runtimes
    # in a sanitizer build.
    set(number ${CMAKE_MATCH_2})
    string(REPLACE "_" "-" package "${CMAKE_MATCH_1}")
    if(package MATCHES "[0-9]$")
      string(APPEND package "-")
    endif()
    string(APPEND package "${number}")
    if(package STREQUAL "libgcc-s1")
      highest_version(GCC "${headers}" version)
      if(version)
        string(APPEND package " (>= ${version})")
      endif()
    endif()
    list(APPEND depends "${package}")
  else()
    message(FATAL_ERROR "zentrak needs ${library}, whose package this file cannot name")
  endif()
endforeach()
list(REMOVE_DUPLICATES depends)
list(JOIN depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
