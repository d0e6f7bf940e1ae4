// Module loading by name (DosLoadModule, DosGetProcAddr, DosFreeModule) and the string
// resources of a resource module (WinLoadString), over dlopen.
//
// A module name is resolved as every loader of the system resolves one (platform/core's
// module_path.h): a bare name, matched without regard to case in the installation directory
// only, never through a search path, and only from files no other account can change.
//
// A resource module is a library whose texts are reached through one exported C function,
//     extern "C" const char* KelResourceString(uint32_t id);
// answering the text of the id or null when the module has none. It must not fail in any other
// way, nor keep state.
//
// Thread safety: every call from any thread.
#ifndef PLATFORM_OS2_OS2_MODULE_H_
#define PLATFORM_OS2_OS2_MODULE_H_

#include <cstdint>
#include <string>

#include "platform/os2/os2_types.h"

using HMODULE16 = uint16_t;

inline constexpr char kResourceStringSymbol[] = "KelResourceString";
using KelResourceStringFunction = const char* (*)(uint32_t id);

// Loads the module: NO_ERROR with *module; OS2_ERROR_INVALID_NAME, OS2_ERROR_FILE_NOT_FOUND,
// OS2_ERROR_ACCESS_DENIED (a file another account could change) or OS2_ERROR_BAD_EXE_FORMAT.
// On failure the name of the object that failed (the module name) goes to `fail_name`, cut to
// `fail_size` - 1 characters.
APIRET DosLoadModule(char* fail_name, uint16_t fail_size, const char* module_name,
                     HMODULE16* module);
APIRET DosFreeModule(HMODULE16 module);
// The address of the module's own exported function `name` (OS2_ERROR_PROC_NOT_FOUND when it
// has none, OS2_ERROR_INVALID_PARAMETER for an unknown module).
APIRET DosGetProcAddr(HMODULE16 module, const char* name, void** address);

// Copies string `id` of the resource module into `buffer` (at most `size` - 1 characters,
// always terminated when size > 0) and answers its length; 0 with an empty buffer when the
// module has no such string or is not a loaded module.
uint32_t WinLoadString(uint32_t anchor, HMODULE16 module, uint32_t id, uint32_t size,
                       char* buffer);

namespace kel::os2 {
// Test hook: resolve module names in `directory` (empty: the installation directory again).
void SetModuleDirectoryForTesting(const std::string& directory);
}  // namespace kel::os2

#endif  // PLATFORM_OS2_OS2_MODULE_H_
