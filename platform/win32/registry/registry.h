// The registry: keys, typed values, volatile keys and enumeration, stored under the machine root.
//
// Keys live in an embedded store (SQLite): one database for persistent keys and one for volatile
// keys, emptied when the machine's boot id changes. Key and value names compare
// case-insensitively and keep their case; they are data, never paths. The store is created mode
// 0644 in a directory only its owner can write, so every process can read it and only the owner
// (root, on a real machine) can change it: a change without that right answers
// ERROR_ACCESS_DENIED (5).
//
// Results follow the platform: ERROR_SUCCESS (0) or a Win32 error code as the return value
// (these calls do not set the last error).
//
// Thread safety: every call may be made from any thread of any process.
#ifndef PLATFORM_WIN32_REGISTRY_REGISTRY_H_
#define PLATFORM_WIN32_REGISTRY_REGISTRY_H_

#include "platform/core/win_types.h"

using LSTATUS = LONG;
using REGSAM = DWORD;
using PHKEY = HKEY*;
struct SECURITY_ATTRIBUTES;

inline constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u;
inline constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;
inline constexpr HKEY HKEY_USERS = 0x80000003u;

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;

// Options and dispositions of RegCreateKeyExA.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0x00000000u;
inline constexpr DWORD REG_OPTION_VOLATILE = 0x00000001u;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Access rights.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_READ = 0x00020019;
inline constexpr REGSAM KEY_WRITE = 0x00020006;
inline constexpr REGSAM KEY_EXECUTE = 0x00020019;
inline constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD reserved, LPSTR class_name, DWORD options,
                        REGSAM desired, SECURITY_ATTRIBUTES* security, PHKEY result,
                        LPDWORD disposition);
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD options, REGSAM desired, PHKEY result);
LSTATUS RegCloseKey(HKEY key);

// `size` in: the data's size; REG_SZ data should include its terminator.
LSTATUS RegSetValueExA(HKEY key, LPCSTR value_name, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD size);
// `*size` in: the buffer's size; out: the value's size. A buffer too small answers
// ERROR_MORE_DATA with the size needed; a null `data` just reports type and size.
LSTATUS RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD reserved, LPDWORD type, BYTE* data,
                         LPDWORD size);

// Enumeration by index, in a stable order (by name, case-insensitively). ERROR_NO_MORE_ITEMS
// past the end; ERROR_MORE_DATA when the name (or data) buffer is too small.
LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD name_size, LPDWORD reserved,
                      LPSTR class_name, LPDWORD class_size, FILETIME* last_write);
LSTATUS RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD name_size);
LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR value_name, LPDWORD value_name_size,
                      LPDWORD reserved, LPDWORD type, BYTE* data, LPDWORD data_size);
LSTATUS RegQueryInfoKeyA(HKEY key, LPSTR class_name, LPDWORD class_size, LPDWORD reserved,
                         LPDWORD sub_keys, LPDWORD max_sub_key_len, LPDWORD max_class_len,
                         LPDWORD values, LPDWORD max_value_name_len, LPDWORD max_value_len,
                         LPDWORD security_descriptor_size, FILETIME* last_write);

// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED otherwise, as the platform answers).
LSTATUS RegDeleteKeyA(HKEY key, LPCSTR sub_key);
LSTATUS RegDeleteValueA(HKEY key, LPCSTR value_name);

namespace kel {
// Test hook: the next `count` registry writes of this process fail with `error`.
void FailNextRegistryWrites(int count, LSTATUS error);
}  // namespace kel

#endif  // PLATFORM_WIN32_REGISTRY_REGISTRY_H_
