# Linux on 32-bit ARM with hardware floating point (armhf: 32-bit Raspberry Pi OS, Debian armhf),
# tested under qemu-arm-static. long, size_t and pointers are 32 bits here. time_t is too, in
# Debian 12's C library, unless asked for 64 bits: a deadline past 2038, or a --wait of days in
# seconds, would wrap. So every file, GoogleTest's too, is built with the 64-bit time_t and off_t
# of glibc >= 2.34 (the top-level CMakeLists.txt adds the definitions; flags here would be lost
# where a build sets CMAKE_CXX_FLAGS itself, as packaging/build-packages.sh does).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CORVANE_ARM_TRIPLET arm-linux-gnueabihf)
set(CORVANE_ARM_QEMU qemu-arm-static)
set(CORVANE_DEBIAN_ARCH armhf)
set(CORVANE_64BIT_TIME ON)
include(${CMAKE_CURRENT_LIST_DIR}/linux-arm.cmake)
