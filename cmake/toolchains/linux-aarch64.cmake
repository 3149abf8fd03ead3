# Linux on 64-bit ARM (arm64: Raspberry Pi OS 64-bit, Debian arm64), tested under
# qemu-aarch64-static; the programs also run on the PL011 of an aarch64 QEMU guest
# (scripts/qemu/test-arm.sh).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CORVANE_ARM_TRIPLET aarch64-linux-gnu)
set(CORVANE_ARM_QEMU qemu-aarch64-static)
set(CORVANE_DEBIAN_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-arm.cmake)
