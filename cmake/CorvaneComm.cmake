# The serial port component as other programs use it: the namespaced names Corvane::Comm (and
# Corvane::rtl) in this build, and, installed, the headers under include/corvane, the static
# libraries, the CMake package CorvaneComm and the pkg-config file corvane-comm.
#
# A program links Corvane::Comm: the component, the runtime layer and this platform's serial
# backend. The tests link comm with the recording fake instead, so the backend stays apart here.
add_library(corvane_comm INTERFACE)
target_link_libraries(corvane_comm INTERFACE comm rtl)
if(TARGET serial_native)
  target_link_libraries(corvane_comm INTERFACE serial_native)
endif()
set_target_properties(corvane_comm PROPERTIES EXPORT_NAME Comm)
add_library(Corvane::Comm ALIAS corvane_comm)
add_library(Corvane::rtl ALIAS rtl)

# The archives by names of their own: librtl.a or libcomm.a would clash in a system's libdir.
set(corvane_archives rtl serial_native serial_port_map comm)
foreach(target ${corvane_archives})
  if(TARGET ${target})
    string(REPLACE "_" "-" archive corvane-${target})
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${archive})
  endif()
endforeach()
set_target_properties(serial_native PROPERTIES OUTPUT_NAME corvane-serial)

if(PROJECT_IS_TOP_LEVEL)
  option(CORVANE_INSTALL_COMPONENT "Install the serial port component's development files" ON)
else()
  option(CORVANE_INSTALL_COMPONENT "Install the serial port component's development files" OFF)
endif()
if(NOT CORVANE_INSTALL_COMPONENT)
  return()
endif()

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
set(corvane_include ${CMAKE_INSTALL_INCLUDEDIR}/corvane)
set(corvane_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/CorvaneComm)

# The headers keep the names they include each other by (comm/..., rtl/..., serial/...), under
# the one prefix corvane/, beside the umbrella header <corvane/comm.h>.
install(FILES include/corvane/comm.h DESTINATION ${corvane_include} COMPONENT dev)
install(FILES comm/CommPort.h comm/CommEventThread.h DESTINATION ${corvane_include}/comm
        COMPONENT dev)
file(GLOB corvane_rtl_headers ${PROJECT_SOURCE_DIR}/platform/rtl/*.h)
install(FILES ${corvane_rtl_headers} DESTINATION ${corvane_include}/rtl COMPONENT dev)
install(FILES platform/serial/serial.h DESTINATION ${corvane_include}/serial COMPONENT dev)
if(WIN32)
  # serial.h must come before <windows.h>: a program that waits on Windows handles includes this.
  install(FILES platform/windows_include.h DESTINATION ${corvane_include} COMPONENT dev)
endif()

set(corvane_export_targets corvane_comm comm rtl serial_api corvane_warnings)
foreach(target serial_native serial_port_map posix_fd)
  if(TARGET ${target})
    list(APPEND corvane_export_targets ${target})
  endif()
endforeach()
install(TARGETS ${corvane_export_targets} EXPORT CorvaneCommTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        INCLUDES DESTINATION ${corvane_include} ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT CorvaneCommTargets NAMESPACE Corvane:: DESTINATION ${corvane_cmake_dir}
        COMPONENT dev)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/CorvaneCommConfig.cmake CONTENT [=[
# The serial port component: find_package(CorvaneComm) gives the target Corvane::Comm.
include(CMakeFindDependencyMacro)
find_dependency(Threads)
include(${CMAKE_CURRENT_LIST_DIR}/CorvaneCommTargets.cmake)
]=] @ONLY)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/CorvaneCommConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/CorvaneCommConfig.cmake
              ${PROJECT_BINARY_DIR}/CorvaneCommConfigVersion.cmake
        DESTINATION ${corvane_cmake_dir} COMPONENT dev)

# pkg-config: the same archives, the component's first, as a static link needs them.
set(corvane_pc_libs "-lcorvane-comm")
if(TARGET serial_native)
  string(APPEND corvane_pc_libs " -lcorvane-serial")
endif()
if(TARGET serial_port_map)
  string(APPEND corvane_pc_libs " -lcorvane-serial-port-map")
endif()
string(APPEND corvane_pc_libs " -lcorvane-rtl")
if(NOT WIN32)
  string(APPEND corvane_pc_libs " -pthread")
endif()
# Found relative to the file itself, so that the package's prefix (/usr) and a plain install's
# (/usr/local, or any folder) give the same file.
file(RELATIVE_PATH corvane_pc_up /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" corvane_pc_up "${corvane_pc_up}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/corvane-comm.pc CONTENT [=[
prefix=${pcfiledir}/@corvane_pc_up@
includedir=${prefix}/@CMAKE_INSTALL_INCLUDEDIR@
libdir=${prefix}/@CMAKE_INSTALL_LIBDIR@

Name: corvane-comm
Description: Serial port component (TComm) of the Corvane detector
Version: @PROJECT_VERSION@
Cflags: -I${includedir}/corvane -I${includedir}
Libs: -L${libdir} @corvane_pc_libs@
]=] @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/corvane-comm.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The reference (Doxygen, when it is installed): docs/comm-reference.md and the public headers,
# built by the target comm_reference into the build's reference/html.
find_program(CORVANE_DOXYGEN doxygen)
if(CORVANE_DOXYGEN)
  set(CORVANE_REFERENCE_DIR ${PROJECT_BINARY_DIR}/reference)
  set(corvane_reference_sources include/corvane/comm.h comm/CommPort.h comm/CommEventThread.h
                                platform/rtl/synchronize.h platform/rtl/thread.h
                                platform/rtl/exceptions.h platform/rtl/classes.h
                                platform/serial/serial.h)
  list(TRANSFORM corvane_reference_sources PREPEND ${PROJECT_SOURCE_DIR}/)
  list(JOIN corvane_reference_sources " " CORVANE_REFERENCE_HEADERS)
  configure_file(docs/Doxyfile.in ${PROJECT_BINARY_DIR}/Doxyfile @ONLY)
  add_custom_command(
    OUTPUT ${CORVANE_REFERENCE_DIR}/html/index.html
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${CORVANE_REFERENCE_DIR}
    COMMAND ${CORVANE_DOXYGEN} ${PROJECT_BINARY_DIR}/Doxyfile
    # A copy of jQuery is Debian's libjs-jquery's to ship; with static menus and sections the
    # pages read without it.
    COMMAND ${CMAKE_COMMAND} -E rm -f ${CORVANE_REFERENCE_DIR}/html/jquery.js
    DEPENDS ${PROJECT_BINARY_DIR}/Doxyfile ${PROJECT_SOURCE_DIR}/docs/comm-reference.md
            ${corvane_reference_sources}
    COMMENT "The component's reference (Doxygen)"
    VERBATIM)
  add_custom_target(comm_reference DEPENDS ${CORVANE_REFERENCE_DIR}/html/index.html)
endif()
