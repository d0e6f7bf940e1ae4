// Where a module named by a bare file name lives: the one resolution that every platform
// family's loader (LoadLibraryA, DosLoadModule) applies before it opens a library.
//
// A module name never carries a path and names only a library of one directory (the
// installation directory); names come from stored records and configuration, so the rules are
// strict:
//   - refused (kModuleBadName): empty, longer than 255 characters, or holding '/', '\' or "..";
//   - matched without regard to case; "NAME.DLL" (or "NAME" without an extension) finds
//     "libname.so", and a name ending in ".so" finds that file itself; an exact match first;
//   - the file must be a regular file owned by root or by this process's account that neither
//     its group nor others may write, found in (and, through a link, lying in) a directory of
//     which the same holds (kModuleNotTrusted otherwise); no search path is ever used.
//
// Thread safety: any thread.
#ifndef PLATFORM_CORE_MODULE_PATH_H_
#define PLATFORM_CORE_MODULE_PATH_H_

#include <string>

namespace kel {

enum class ModulePathError {
  kNone,
  kModuleBadName,
  kModuleNotFound,
  kModuleNotTrusted,
};

// The real path of the library `file_name` names in `directory`, or empty with *error set.
std::string ResolveModulePath(const char* file_name, const std::string& directory,
                              ModulePathError* error);

}  // namespace kel

#endif  // PLATFORM_CORE_MODULE_PATH_H_
