// Key paths and name folding of the registry.
//
// A sub-key path is a sequence of key names separated by '\'. Doubled and trailing separators
// are ignored; a leading separator makes the path invalid, as on the platform. Names are bytes
// as the caller gave them (they may arrive from the network): nothing here interprets them
// beyond the separator.
#ifndef PLATFORM_WIN32_REGISTRY_REGISTRY_PATH_H_
#define PLATFORM_WIN32_REGISTRY_REGISTRY_PATH_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/win_types.h"

namespace kel {

// Longest key name, in characters.
inline constexpr size_t kMaxKeyNameLength = 255;
// Longest value name, in characters.
inline constexpr size_t kMaxValueNameLength = 16383;
// Most key names in one path: the depth of a key tree on the platform.
inline constexpr size_t kMaxPathNames = 512;

// Splits `sub_key` (null counts as empty) into its key names. Answers ERROR_SUCCESS,
// ERROR_BAD_PATHNAME for a leading '\', or ERROR_INVALID_PARAMETER for a name longer than
// kMaxKeyNameLength or more than kMaxPathNames names. The views point into `sub_key`.
DWORD SplitKeyPath(const char* sub_key, std::vector<std::string_view>* names);

// The name as compared: ASCII letters in lower case, every other byte unchanged.
std::string FoldName(std::string_view name);

}  // namespace kel

#endif  // PLATFORM_WIN32_REGISTRY_REGISTRY_PATH_H_
