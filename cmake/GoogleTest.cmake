# GoogleTest: the system's build natively; for a cross build, Debian's sources built by the
# cross compiler.
include(GoogleTest)
if(CMAKE_CROSSCOMPILING)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # The framework's speed does not matter, its build time does: the biggest file of the build.
  target_compile_options(gtest PRIVATE -O1)
  target_compile_options(gtest_main PRIVATE -O1)
  # Newer googletest sources name their targets GTest::... themselves.
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
else()
  find_package(GTest REQUIRED)
endif()

# Tests that start a program of the build themselves (through a shell, tmux, Xvfb, setpriv or
# posix_spawn) carry the label host-exec: only the build's own system can run them. Under QEMU's
# user-mode emulation (the ARM builds) ctest starts each test program through the emulator, but
# the host's kernel cannot exec an ARM program a test starts (no binfmt_misc), so the arm64 and
# armhf test presets leave them out; the ARM programs themselves run in the PL011 guest.

# corvane_add_test(name SOURCES ... LIBS ... [LABELS ...]): one GoogleTest executable, its cases
# known to ctest.
function(corvane_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main corvane_warnings)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120 LABELS "${T_LABELS}")
endfunction()
