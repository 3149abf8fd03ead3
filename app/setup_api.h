// The few calls of Windows' device installation library (setupapi.dll, linked through the import
// library mingw-w64 ships) that --list reads the ports' names and hardware ids with. Declared
// here as the library exports them; windows_include.h gives the base types.
#pragma once

#ifndef _WIN32
#error "setup_api.h is for Windows builds only"
#endif

#include "windows_include.h"

namespace setup_api {

// A list of devices the library made; freed with SetupDiDestroyDeviceInfoList.
using DeviceList = void*;
inline const DeviceList kNoList = reinterpret_cast<DeviceList>(static_cast<::INT_PTR>(-1));

// One device of a list.
struct DeviceInfo {
  ::DWORD size;  // sizeof(DeviceInfo), set by the caller
  ::GUID classGuid;
  ::DWORD instance;
  ::ULONG_PTR reserved;
};

// The device class "Ports (COM & LPT)".
inline constexpr ::GUID kPortsClass = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

inline constexpr ::DWORD kPresentOnly = 0x2;   // DIGCF_PRESENT
inline constexpr ::DWORD kHardwareId = 0x1;    // SPDRP_HARDWAREID
inline constexpr ::DWORD kFriendlyName = 0xc;  // SPDRP_FRIENDLYNAME
inline constexpr ::DWORD kGlobalScope = 0x1;   // DICS_FLAG_GLOBAL
inline constexpr ::DWORD kDeviceKey = 0x1;     // DIREG_DEV

extern "C" {
__declspec(dllimport) DeviceList WINAPI
    SetupDiGetClassDevsA(const ::GUID* classGuid, const char* enumerator, ::HWND parent,
                         ::DWORD flags);
__declspec(dllimport)::BOOL WINAPI
    SetupDiEnumDeviceInfo(DeviceList list, ::DWORD index, DeviceInfo* info);
__declspec(dllimport)::BOOL WINAPI
    SetupDiGetDeviceRegistryPropertyA(DeviceList list, DeviceInfo* info, ::DWORD property,
                                      ::DWORD* type, ::BYTE* buffer, ::DWORD size,
                                      ::DWORD* required);
__declspec(dllimport)::BOOL WINAPI
    SetupDiGetDeviceInstanceIdA(DeviceList list, DeviceInfo* info, char* id, ::DWORD size,
                                ::DWORD* required);
__declspec(dllimport)::HKEY WINAPI
    SetupDiOpenDevRegKey(DeviceList list, DeviceInfo* info, ::DWORD scope, ::DWORD profile,
                         ::DWORD keyType, ::REGSAM access);
__declspec(dllimport)::BOOL WINAPI SetupDiDestroyDeviceInfoList(DeviceList list);
}

}  // namespace setup_api
