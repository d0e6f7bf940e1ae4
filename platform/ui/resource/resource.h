// Finding and loading resources: FindResourceA, LoadResource, LockResource, SizeofResource and
// LoadStringA, over the resource directory that kelrc compiled into a module (resource_table.h
// says how a library declares its resources).
//
// A module handle names where to look: a handle from LoadLibraryA (a resource module such as
// kelrsc, loaded by name from the installation directory like any library), or 0 for the
// program itself (its own script, added with kel_add_resources). A module without resources
// has none to find.
//
// Types and names are numbers made with MAKEINTRESOURCEA, texts ("PLEASE_WAIT") matched without
// regard to case, or "#123", which stands for the number 123. Where a module holds a resource
// in several languages, FindResourceA prefers U.S. English (1033), then the first one.
//
// Failures: 0/null with the last error set: ERROR_RESOURCE_DATA_NOT_FOUND (the module has no
// resources), ERROR_RESOURCE_TYPE_NOT_FOUND, ERROR_RESOURCE_NAME_NOT_FOUND,
// ERROR_RESOURCE_LANG_NOT_FOUND, ERROR_INVALID_HANDLE (not a loaded module).
//
// Thread safety: every call may be made from any thread; what they answer is constant data of
// the module and stays valid while the module is loaded.
#ifndef PLATFORM_UI_RESOURCE_RESOURCE_H_
#define PLATFORM_UI_RESOURCE_RESOURCE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/win_types.h"
#include "platform/ui/resource/resource_table.h"

using HRSRC = const KelResourceEntry*;
using HGLOBAL = const void*;

inline constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
inline constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
inline constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
inline constexpr DWORD ERROR_RESOURCE_LANG_NOT_FOUND = 1815;

inline LPCSTR MAKEINTRESOURCEA(uint32_t id) {
  return reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(static_cast<WORD>(id)));
}
inline bool IS_INTRESOURCE(LPCSTR p) { return (reinterpret_cast<uintptr_t>(p) >> 16) == 0; }

inline const LPCSTR RT_CURSOR = MAKEINTRESOURCEA(1);
inline const LPCSTR RT_BITMAP = MAKEINTRESOURCEA(2);
inline const LPCSTR RT_MENU = MAKEINTRESOURCEA(4);
inline const LPCSTR RT_DIALOG = MAKEINTRESOURCEA(5);
inline const LPCSTR RT_ACCELERATOR = MAKEINTRESOURCEA(9);
inline const LPCSTR RT_RCDATA = MAKEINTRESOURCEA(10);
inline const LPCSTR RT_GROUP_CURSOR = MAKEINTRESOURCEA(12);
inline const LPCSTR RT_GROUP_ICON = MAKEINTRESOURCEA(14);
inline const LPCSTR RT_VERSION = MAKEINTRESOURCEA(16);

HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
HRSRC FindResourceExA(HMODULE module, LPCSTR type, LPCSTR name, WORD language);
// The resource's data; the module's constant bytes (never written through).
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
const void* LockResource(HGLOBAL data);
DWORD SizeofResource(HMODULE module, HRSRC resource);

// Copies string `id` into `buffer`: at most buffer_max - 1 characters and a terminator.
// Returns the count copied. A missing id gives 0, an empty text and
// ERROR_RESOURCE_NAME_NOT_FOUND; a string that is empty gives 0, an empty text and
// ERROR_SUCCESS, so a caller can tell the two apart through GetLastError.
// buffer_max < 1 or a null buffer: 0 with ERROR_INVALID_PARAMETER.
int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int buffer_max);

namespace kel {

// The module's resource directory, or null (last error as above).
const KelResourceDirectory* ResourceDirectoryOf(HMODULE module);
// String `id` of the module, whole; false when it has none.
bool FindString(HINSTANCE instance, UINT id, std::string_view* text);
// The bytes of a resource, found as FindResourceA does; false when missing.
bool FindResourceBytes(HMODULE module, LPCSTR name, LPCSTR type, const uint8_t** data,
                       size_t* size);
// "NAME" or "#id" of a resource name, for messages and traces.
std::string ResourceNameText(LPCSTR name);

}  // namespace kel

#endif  // PLATFORM_UI_RESOURCE_RESOURCE_H_
