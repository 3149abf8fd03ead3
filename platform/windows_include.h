// The one way this project reaches <windows.h>: every file on the Windows side includes this
// header instead, wherever it likes among its includes.
//
// <windows.h> defines macros over names that serial/serial.h declares for itself (TRUE,
// INVALID_HANDLE_VALUE, EV_RXCHAR, ...), so serial.h must be read first; it is, here, and a later
// include of it is then empty. What follows this header names serial.h's constants only as
// winapi:: types and calls, never the colliding constants themselves. serial.h refuses to be read
// after <windows.h> reached another way.
//
// The lean set of declarations is enough for every file here, and min/max stay functions.
#pragma once

#ifndef _WIN32
#error "windows_include.h is for Windows builds only"
#endif

#include "serial/serial.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
