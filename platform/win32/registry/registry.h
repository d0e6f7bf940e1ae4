// The registry: keys, typed values, volatile keys and enumeration, stored under the machine root.
//
// Keys live in an embedded store (SQLite, see registry_store.h for the files and schema): one
// database for persistent keys and one for volatile keys, emptied when the machine's boot id
// changes. Key and value names compare case-insensitively (ASCII) and keep the case they were
// first created with; they are data, never paths or SQL. The store is created mode 0644 in a
// directory of mode 0755, owned by whoever made it (root, on a real machine): every process can
// read it and only the owner can change it. A change without that right answers
// ERROR_ACCESS_DENIED (5); the right is the calling thread's own (its fsuid, fsgid, groups and
// capabilities), so an impersonating thread is refused what its user may not do.
//
// Predefined keys: HKEY_LOCAL_MACHINE and HKEY_USERS are roots of the store; HKEY_CLASSES_ROOT
// is HKEY_LOCAL_MACHINE\SOFTWARE\Classes and HKEY_CURRENT_USER is HKEY_USERS\.DEFAULT. They are
// not entries of the handle table, never need closing, and always have every access right.
// Other keys are 32-bit handles of the process handle table (CloseHandle releases them too).
//
// Access masks are kept per handle as the platform does: values need KEY_QUERY_VALUE to be read
// (RegQueryValueExA, RegEnumValueA, RegQueryInfoKeyA) and KEY_SET_VALUE to be set or deleted;
// RegEnumKeyExA needs KEY_ENUMERATE_SUB_KEYS; creating a key directly under a handle needs
// KEY_CREATE_SUB_KEY on it (opening an existing one through RegCreateKeyExA does not). Opening
// never checks the store's files: a process that may not write opens any key, and its changes
// answer 5.
//
// Paths: '\' separates key names; doubled and trailing separators are ignored, a leading one
// answers ERROR_BAD_PATHNAME. A key name is at most 255 characters, a value name at most 16,383
// (ERROR_INVALID_PARAMETER). A null or empty value name is the key's default value.
//
// Volatile keys: created with REG_OPTION_VOLATILE; they and all their subkeys vanish at the
// machine's next boot. The option applies to the key named, as on the platform: intermediate
// keys that RegCreateKeyExA creates on the way are persistent (volatile beneath a volatile key).
// Creating a non-volatile key under a volatile one answers ERROR_CHILD_MUST_BE_VOLATILE;
// RegCreateKeyExA with REG_OPTION_VOLATILE on an existing persistent key opens it. A boot is
// noticed by the next RegOpenKeyExA, RegCreateKeyExA or RegDeleteKeyA; from then on, handles to
// the vanished keys answer ERROR_KEY_DELETED.
//
// Sizes: value data sizes are bytes. Name sizes (RegEnumKeyExA, RegEnumValueA, class names) go
// in as the buffer's size in characters, terminator included, and come out on success as the
// length without terminator. A buffer too small answers ERROR_MORE_DATA, copies nothing into
// it, and sets the size to what is needed (for names: terminator included).
//
// Results follow the platform: ERROR_SUCCESS (0) or a Win32 error code as the return value
// (these calls do not set the last error). Keys deleted under an open handle answer
// ERROR_KEY_DELETED (1018); a store held by other processes for too long answers ERROR_BUSY.
//
// Thread safety: every call may be made from any thread of any process, also after fork().
#ifndef PLATFORM_WIN32_REGISTRY_REGISTRY_H_
#define PLATFORM_WIN32_REGISTRY_REGISTRY_H_

#include "platform/core/win_error.h"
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
// The registry of another machine. Null, or this computer's name (any case, with or without a
// leading "\\"), gives the local HKEY_LOCAL_MACHINE or HKEY_USERS; another name answers
// ERROR_BAD_NETPATH (53): the machines of a network do not share their registries.
LSTATUS RegConnectRegistryA(LPCSTR machine, HKEY key, PHKEY result);

// Stores `size` bytes of `data` as given (REG_SZ data should include its terminator); the value
// keeps the case of its first name. A null `data` with a non-zero size answers ERROR_NOACCESS.
LSTATUS RegSetValueExA(HKEY key, LPCSTR value_name, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD size);
// `*size` in: the buffer's size; out: the value's size. A buffer too small answers
// ERROR_MORE_DATA with the size needed; a null `data` just reports type and size. A missing
// value answers ERROR_FILE_NOT_FOUND.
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

// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED otherwise, as the platform answers);
// an empty `sub_key` deletes `key` itself (its handle needs the DELETE right). A missing key
// answers ERROR_FILE_NOT_FOUND. The roots and the keys the predefined keys stand for
// (HKEY_LOCAL_MACHINE\SOFTWARE, ...\SOFTWARE\Classes, HKEY_USERS\.DEFAULT) cannot be deleted
// (ERROR_ACCESS_DENIED).
LSTATUS RegDeleteKeyA(HKEY key, LPCSTR sub_key);
LSTATUS RegDeleteValueA(HKEY key, LPCSTR value_name);

// Hives: a subtree of the store saved as a file of the store's own schema (hive_file.h), named
// by a Win32 path on the machine's drives.
//
// The machine's own hives are HKEY_LOCAL_MACHINE\SYSTEM, SOFTWARE, SAM, SECURITY and
// HKEY_USERS\.DEFAULT. At each boot the store makes them and lists them, with their files
// under the Windows directory's system32\config, in the volatile key
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\hivelist (value names
// "\REGISTRY\MACHINE\<key>" and "\REGISTRY\USER\<key>"); it also gives
// SOFTWARE\Microsoft\Windows NT\CurrentVersion the value SystemRoot (the Windows directory)
// when missing. They are in use while the machine runs: they can be replaced only at its next
// boot. Keys appear directly under HKEY_USERS only by loading (RegCreateKeyExA answers
// ERROR_ACCESS_DENIED there).

// Writes the key's subtree (persistent keys, values, classes) to a new `file`: made with O_EXCL
// and O_NOFOLLOW, mode 0600 (ERROR_ALREADY_EXISTS when it exists). Needs SeBackupPrivilege
// enabled on the calling thread (ERROR_PRIVILEGE_NOT_HELD). A full disk answers
// ERROR_DISK_FULL and leaves no file.
LSTATUS RegSaveKeyA(HKEY key, LPCSTR file, SECURITY_ATTRIBUTES* security);
// Replaces the key's values, class and subkeys with the hive in `file`, in one step. Needs
// SeRestorePrivilege enabled. A hive of the machine's own answers ERROR_SHARING_VIOLATION (in
// use); a file that is no hive ERROR_NOT_REGISTRY_FILE. `flags` is not used.
LSTATUS RegRestoreKeyA(HKEY key, LPCSTR file, DWORD flags);
// Mounts the hive in `file` as `sub_key` (one name) directly under HKEY_LOCAL_MACHINE or
// HKEY_USERS (ERROR_INVALID_PARAMETER for another key) and lists it in hivelist with `file`.
// ERROR_ALREADY_EXISTS when the key exists. Needs SeRestorePrivilege enabled.
LSTATUS RegLoadKeyA(HKEY key, LPCSTR sub_key, LPCSTR file);
// Arranges that at the machine's next boot the hive at `key`\`sub_key` is replaced by the hive
// in `new_file` (checked now; removed once applied), and saves the hive as it stands now into
// `old_file` (made as RegSaveKeyA makes it). ERROR_MR_MID_NOT_FOUND (317) while a replacement
// is pending for that key. Needs SeRestorePrivilege (and, for the old copy, SeBackupPrivilege)
// enabled.
LSTATUS RegReplaceKeyA(HKEY key, LPCSTR sub_key, LPCSTR new_file, LPCSTR old_file);

namespace kel {
// Test hook: the next `count` hive files written (RegSaveKeyA, RegReplaceKeyA's old copy) fail
// with `error` (ERROR_DISK_FULL, say) after the file was made; it is removed again.
void FailNextHiveWrites(int count, DWORD error);

// Test hook: the next `count` calls of RegCreateKeyExA (whether or not it would create),
// RegSetValueExA, RegDeleteKeyA and RegDeleteValueA of this process, from any thread, fail with
// `error` and change nothing. Calls refused for their arguments or handle do not count. A count
// of 0 clears the hook.
void FailNextRegistryWrites(int count, LSTATUS error);
}  // namespace kel

#endif  // PLATFORM_WIN32_REGISTRY_REGISTRY_H_
