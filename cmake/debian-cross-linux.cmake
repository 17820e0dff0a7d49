# What the toolchain files for Linux on ARM share (included from
# aarch64-linux-gnu.cmake and arm-linux-gnueabihf.cmake, which set
# CMAKE_SYSTEM_PROCESSOR and the three PARSE_LOGO_BIN_TARGET_* variables):
# Debian's cross compilers (g++-<triplet>), the target's libraries from
# Debian multiarch, and qemu-user to run the target's programs, the tests
# among them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${PARSE_LOGO_BIN_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${PARSE_LOGO_BIN_TARGET_TRIPLET}-g++)

# The target's libraries: the cross compiler's own (libc, libstdc++) in
# /usr/<triplet>, and those of Debian's multiarch packages
# (libacl1-dev:arm64, say) in /usr/lib/<triplet>, with their headers in
# /usr/include. The compiler and the linker search all of these by
# themselves; find_library() and find_path() look in the multiarch
# directories of the target, never in the build machine's.
set(CMAKE_LIBRARY_ARCHITECTURE ${PARSE_LOGO_BIN_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${PARSE_LOGO_BIN_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# qemu-user runs the target's programs. Its -L names the root in which the
# target's loader and libraries are found: this system's own where Debian
# multiarch installed them (libc6:arm64 puts the loader in /lib, as on an
# ARM machine; the libraries the programs link, libacl1 among them, are
# there and nowhere else), else the cross compiler's /usr/<triplet>.
if(EXISTS /lib/${PARSE_LOGO_BIN_TARGET_LOADER})
  set(PARSE_LOGO_BIN_TARGET_ROOT /)
else()
  set(PARSE_LOGO_BIN_TARGET_ROOT /usr/${PARSE_LOGO_BIN_TARGET_TRIPLET})
endif()
find_program(PARSE_LOGO_BIN_QEMU NAMES ${PARSE_LOGO_BIN_TARGET_QEMU}
             ${PARSE_LOGO_BIN_TARGET_QEMU}-static)
if(PARSE_LOGO_BIN_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${PARSE_LOGO_BIN_QEMU} -L ${PARSE_LOGO_BIN_TARGET_ROOT})
endif()
