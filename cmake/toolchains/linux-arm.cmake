# What the two ARM Linux builds share (linux-aarch64.cmake and linux-armhf.cmake set
# CORVANE_ARM_TRIPLET and CORVANE_ARM_QEMU first): Debian's cross compilers, the target's
# libraries where Debian's multiarch puts them (libfltk1.3-dev:arm64 or :armhf beside the
# host's), and the tests run under QEMU's user-mode emulation. That runs on the host's kernel,
# so the tests' pseudo-terminals are the host's own.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${CORVANE_ARM_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CORVANE_ARM_TRIPLET}-g++)
# find_library and find_path look in /usr/lib/<triplet> and /usr/include/<triplet>, never in the
# host's /usr/lib/x86_64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE ${CORVANE_ARM_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# The target's dynamic loader is the multiarch libc6's (/lib/ld-linux-*.so.*), so QEMU needs no
# -L prefix; the cross toolchain's own libc in /usr/<triplet> is left to the linker.
find_program(CORVANE_QEMU_USER NAMES ${CORVANE_ARM_QEMU})
if(CORVANE_QEMU_USER)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVANE_QEMU_USER})
endif()
