/*
 * Answers machine name, version and Windows directory queries from the current machine's settings,
 * checking the caller's buffer or structure size before filling it in.
 */
#include "platform/core/system_info.h"

#include <cstring>

#include "platform/core/machine.h"
#include "platform/core/win_error.h"

BOOL GetComputerNameA(LPSTR buffer, DWORD* size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string& name = kel::CurrentMachine()->name();
  // Counts the terminator, while the length reported on success does not: a four-letter name needs
  // 5 and reports 4.
  const DWORD needed = static_cast<DWORD>(name.size()) + 1;
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  memcpy(buffer, name.c_str(), needed);
  *size = needed - 1;
  return TRUE;
}

DWORD GetVersion() {
  auto m = kel::CurrentMachine();
  // Version 4.0 build 1381 gives 0x05650004: 1381 is 0x565 in the high word, with 4 in the low
  // byte. The 0x7FFF mask keeps the top bit clear.
  return (m->nt_major() & 0xFF) | ((m->nt_minor() & 0xFF) << 8) |
         ((m->nt_build() & 0x7FFF) << 16);
}

BOOL GetVersionExA(OSVERSIONINFOA* info) {
  if (info == nullptr || info->dwOSVersionInfoSize != kOsVersionInfoSize) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto m = kel::CurrentMachine();
  info->dwMajorVersion = m->nt_major();
  info->dwMinorVersion = m->nt_minor();
  info->dwBuildNumber = m->nt_build();
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  return TRUE;
}

UINT GetWindowsDirectoryA(LPSTR buffer, UINT size) {
  std::string dir = kel::CurrentMachine()->ini().Get("machine", "windows_dir", "C:\\WINNT");
  while (dir.size() > 3 && dir.back() == '\\') dir.pop_back();
  const UINT needed = static_cast<UINT>(dir.size()) + 1;
  if (buffer == nullptr || size < needed) return needed;
  memcpy(buffer, dir.c_str(), needed);
  return needed - 1;
}
