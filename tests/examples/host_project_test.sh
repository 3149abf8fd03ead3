#!/usr/bin/env bash
# The component inside another CMake project (add_subdirectory of this tree), as a program that
# uses it from source builds it: only rtl, the serial services and comm are configured (no
# programs, FLTK or X11 looked for), nothing of the host's is set (its CPack name, its global
# definitions and options stay its own), Corvane::Comm links, and the probe example built so
# runs against the simulated device.
#
#   tests/examples/host_project_test.sh CORVANE_SIM
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
sim=${1:?corvane-sim}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/host"
cp "$src/examples/probe.cpp" "$src/examples/line_monitor.cpp" "$work/host/"
cat >"$work/host/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(Host VERSION 3.1 LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
set(CPACK_PACKAGE_NAME host-package)
add_subdirectory("$src" corvane)
foreach(target DetectPC2CorvaneConnection corvane-detect corvane-sim vcl gtest)
  if(TARGET \${target})
    message(FATAL_ERROR "the component's build made the target \${target}")
  endif()
endforeach()
if(NOT CPACK_PACKAGE_NAME STREQUAL "host-package")
  message(FATAL_ERROR "the component's build set the host's CPack name: \${CPACK_PACKAGE_NAME}")
endif()
if(CMAKE_EXPORT_COMPILE_COMMANDS)
  message(FATAL_ERROR "the component's build turned on the host's compile commands")
endif()
get_directory_property(definitions COMPILE_DEFINITIONS)
get_directory_property(options COMPILE_OPTIONS)
if(definitions OR options)
  message(FATAL_ERROR "the component's build set global flags: \${definitions} \${options}")
endif()
foreach(variable FLTK_INCLUDE_DIR X11_X11_LIB GTEST_INCLUDE_DIR)
  if(DEFINED CACHE{\${variable}})
    message(FATAL_ERROR "the component's build looked for \${variable}")
  endif()
endforeach()
add_executable(probe probe.cpp)
target_link_libraries(probe PRIVATE Corvane::Comm)
add_executable(line_monitor line_monitor.cpp)
target_link_libraries(line_monitor PRIVATE Corvane::Comm)
CMAKE
cmake -S "$work/host" -B "$work/build" -G Ninja >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; echo "FAIL  the host project did not configure"; exit 1; }
cmake --build "$work/build" -j4 >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; echo "FAIL  the host project did not build"; exit 1; }
echo "ok    configured and built inside a host project, nothing of the host's set"
"$src/tests/examples/examples_test.sh" "$work/build/probe" "$work/build/line_monitor" "$sim"
