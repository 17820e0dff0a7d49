# Cross-compiles for Linux on 32-bit ARM with hardware floating point
# (Debian's armhf) with Debian's g++-arm-linux-gnueabihf, and runs the
# programs (the tests among them) under qemu-arm (qemu-user).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(PARSE_LOGO_BIN_TARGET_TRIPLET arm-linux-gnueabihf)
set(PARSE_LOGO_BIN_TARGET_LOADER ld-linux-armhf.so.3)
set(PARSE_LOGO_BIN_TARGET_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)
