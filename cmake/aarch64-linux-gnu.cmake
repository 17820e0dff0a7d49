# Cross-compiles for Linux on 64-bit ARM (Debian's arm64) with Debian's
# g++-aarch64-linux-gnu, and runs the programs (the tests among them) under
# qemu-aarch64 (qemu-user).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PARSE_LOGO_BIN_TARGET_TRIPLET aarch64-linux-gnu)
set(PARSE_LOGO_BIN_TARGET_LOADER ld-linux-aarch64.so.1)
set(PARSE_LOGO_BIN_TARGET_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)
