// Names of the error modules and foreign code spaces, as the code texts print them.
#ifndef CORELIB_ERRORS_MODULE_NAMES_H_
#define CORELIB_ERRORS_MODULE_NAMES_H_

#include <cstdint>

namespace corelib {

inline constexpr uint32_t kModuleCount = 137;
inline constexpr uint32_t kCodeSpaceCount = 5;

// Indexed by module number 0-136; index 0 is the empty text.
extern const char* const ModuleNameTable[kModuleCount];
// Indexed by code space 0-4: "", "SMS", "NWCL", "DOSX", "NDS".
extern const char* const CodeSpaceNames[kCodeSpaceCount];

}  // namespace corelib

#endif  // CORELIB_ERRORS_MODULE_NAMES_H_
