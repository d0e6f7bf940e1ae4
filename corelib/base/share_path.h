// Local paths for shares of this computer.
//
// PATH_MakeLocal rewrites a path on a share of this computer ('\\THISPC\DATA\x', 'thispc/C:\x')
// as a local drive path, reading the share's definition from the registry of the machine that
// shares it. Values read are kept in a process-wide cache for the life of the process.
//
// Thread safety: none; the cache is used from the one thread that runs the library.
#ifndef CORELIB_BASE_SHARE_PATH_H_
#define CORELIB_BASE_SHARE_PATH_H_

#include <cstdint>

#include "platform/core/win_types.h"

namespace corelib {

struct PathRecord;

inline constexpr const char* kSharesKey = "System\\CurrentControlSet\\Services\\LanmanServer\\Shares";

// What cannot be resolved stays as far as it was rewritten. A share whose "Path=" is not a drive
// path 'X:\...', or a path part whose '..' would climb above the share's directory, leaves the
// path unchanged.
void PATH_MakeLocal(PathRecord* path);
void PATH_ShareToLocal(PathRecord* path);

// A new copy of the value's data (FreeMemory), its size in *size; null when the machine cannot
// be reached or the key or value does not exist.
void* GetRemoteRegistryValue(const char* machine, HKEY root, const char* key, const char* value,
                             uint32_t* size);

}  // namespace corelib

#endif  // CORELIB_BASE_SHARE_PATH_H_
