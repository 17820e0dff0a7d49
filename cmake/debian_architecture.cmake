# PARSE_LOGO_BIN_DEBIAN_ARCHITECTURE: Debian's name of the architecture the
# build is for, as the packages carry it: the target's in a cross build
# (arm64 for aarch64-linux-gnu, armhf for arm-linux-gnueabihf, from the
# multiarch triplet of the toolchain file), else this system's. Empty where
# dpkg-architecture (dpkg-dev) is missing, or the build is not for Linux.
include_guard(GLOBAL)
set(PARSE_LOGO_BIN_DEBIAN_ARCHITECTURE "")
find_program(PARSE_LOGO_BIN_DPKG_ARCHITECTURE dpkg-architecture)
mark_as_advanced(PARSE_LOGO_BIN_DPKG_ARCHITECTURE)
if(CMAKE_SYSTEM_NAME STREQUAL Linux AND PARSE_LOGO_BIN_DPKG_ARCHITECTURE)
  set(host_type)
  if(CMAKE_CROSSCOMPILING)
    set(host_type -t ${CMAKE_LIBRARY_ARCHITECTURE})
  endif()
  execute_process(
    COMMAND ${PARSE_LOGO_BIN_DPKG_ARCHITECTURE} ${host_type} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE architecture OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE failed)
  if(NOT failed)
    set(PARSE_LOGO_BIN_DEBIAN_ARCHITECTURE ${architecture})
  endif()
endif()
