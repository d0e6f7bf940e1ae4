// Computer name and operating-system version, as the machine's machine.ini claims them.
#ifndef PLATFORM_CORE_SYSTEM_INFO_H_
#define PLATFORM_CORE_SYSTEM_INFO_H_

#include "platform/core/win_types.h"

inline constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;
inline constexpr DWORD VER_PLATFORM_WIN32s = 0;
inline constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

// 148 bytes on the platform; dwOSVersionInfoSize must say so.
struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
};
inline constexpr DWORD kOsVersionInfoSize = 148;

// Copies the computer name with its terminator; *size is the buffer's size in, the name's
// length out. A buffer too small answers FALSE with ERROR_BUFFER_OVERFLOW and the size needed.
BOOL GetComputerNameA(LPSTR buffer, DWORD* size);

// Low byte: major version; second byte: minor version; high word: build (bit 31 clear: NT).
DWORD GetVersion();
// FALSE with ERROR_INSUFFICIENT_BUFFER unless dwOSVersionInfoSize is 148.
BOOL GetVersionExA(OSVERSIONINFOA* info);

// The Windows directory, machine.ini [machine] windows_dir (default C:\WINNT), without a
// trailing '\'. Answers its length; when `size` (characters) cannot hold it and its terminator,
// copies nothing and answers the size needed, terminator included.
UINT GetWindowsDirectoryA(LPSTR buffer, UINT size);

#endif  // PLATFORM_CORE_SYSTEM_INFO_H_
