// Modules: LoadLibraryA, GetProcAddress and FreeLibrary over dlopen and dlsym.
//
// A module name is a bare file name, never a path, and names only a library of the system's own
// installation directory (kel::InstallationDirectory(): where the platform's shared libraries
// live; build/bin in a build). Names come from stored records, so the rules are strict:
//   - refused (ERROR_INVALID_NAME): empty, longer than 255 characters, or holding '/', '\' or
//     "..";
//   - matched without regard to case; "NAME.DLL" (or "NAME" without an extension) finds
//     "libname.so", and a name ending in ".so" finds that file itself;
//   - the file must be a regular file owned by root or by the loading process's account that
//     neither its group nor others may write, found in (and, through a link, lying in) a
//     directory of which the same holds (ERROR_ACCESS_DENIED otherwise): no other account may
//     have put or changed code there; no search path is ever used.
// Not found: ERROR_MOD_NOT_FOUND; a file the dynamic loader refuses: ERROR_BAD_EXE_FORMAT.
//
// Module handles are counted: loading a library that is loaded already answers the same handle,
// and only the FreeLibrary that matches the first load unloads it.
//
// Entry names. A name of identifier form ([A-Za-z_][A-Za-z0-9_]*) is looked up as an ELF symbol
// of the module itself (never of the libraries it depends on). Any other name (the decorated
// names that service records carry, such as "?SMTsaApiTable@@YAPAU_SMServiceApi@@XZ") cannot be
// an ELF symbol; it is resolved through the module's lookup function, which every library that
// is loaded by name and has such entries exports with C linkage:
//
//     extern "C" const void* KelModuleLookup(const char* name);
//
// It answers the address of the entry spelled exactly `name` (byte for byte, case-sensitive), or
// null. It must not fail in any other way, take locks or keep `name`. KEL_MODULE_EXPORTS below
// defines it from a table. A module without it has no entries of that kind.
//
// Thread safety: every call may be made from any thread.
#ifndef PLATFORM_WIN32_MODULE_MODULE_H_
#define PLATFORM_WIN32_MODULE_MODULE_H_

#include <cstring>
#include <string>

#include "platform/core/win_types.h"

// The address of an entry; callers cast it to the entry's real type.
using FARPROC = void (*)();

// The module's handle, or 0 with the last error set (see above).
HMODULE LoadLibraryA(LPCSTR file_name);
// The entry's address, or null: ERROR_PROC_NOT_FOUND, or ERROR_INVALID_HANDLE for a handle that
// is not a loaded module.
FARPROC GetProcAddress(HMODULE module, LPCSTR proc_name);
// Gives up one load. FALSE with ERROR_INVALID_HANDLE for a handle that is not a loaded module.
BOOL FreeLibrary(HMODULE module);

// The lookup function's exported name and type.
inline constexpr char kModuleLookupSymbol[] = "KelModuleLookup";
using KelModuleLookupFunction = const void* (*)(const char* name);

// One entry of a module's table of non-identifier entry names.
struct KelModuleExport {
  const char* name;
  const void* entry;
};

// Defines the module's KelModuleLookup over a table of KelModuleExport ending with {nullptr,
// nullptr}. Use once, at namespace scope, in one source of the library:
//     const KelModuleExport kExports[] = {{"?Entry@@YAHXZ", (const void*)&Entry}, {}};
//     KEL_MODULE_EXPORTS(kExports)
#define KEL_MODULE_EXPORTS(table)                                                   \
  extern "C" __attribute__((visibility("default"))) const void* KelModuleLookup(   \
      const char* name) {                                                           \
    if (name == nullptr) return nullptr;                                            \
    for (const KelModuleExport* e = (table); e->name != nullptr; ++e)               \
      if (std::strcmp(e->name, name) == 0) return e->entry;                         \
    return nullptr;                                                                 \
  }

namespace kel {
// Test hook: resolve module names in `directory` instead of the installation directory (empty:
// the installation directory again).
void SetModuleDirectoryForTesting(const std::string& directory);
// Number of modules loaded through LoadLibraryA and not yet freed (for leak checks in tests).
int LoadedModuleCount();
}  // namespace kel

#endif  // PLATFORM_WIN32_MODULE_MODULE_H_
