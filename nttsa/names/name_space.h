// Name spaces of the NT agent and the separators of their names.
//
// A data set on an NT volume has several names at once: its long name (name space 4), its 8.3
// name (0), the wide "\\?\"-prefixed form the wide file calls take (5), and for registry data
// sets a name of the agent's own (-2). Separator 1 follows the volume, separator 2 separates the
// other components.
//
//   name space     separator 1  separator 2  characters
//   0, 2, 3, 4     ":"          "/"          1 byte
//   1              "::"         ":"          1 byte
//   5              ":"          "\"          UTF-16 (2 bytes)
//   -2             ":"          "\"          1 byte
//   -4             "."          "."          1 byte
//   any other      ":"          "\"          1 byte, with kSmsErrInvalidNameSpace
//
// Inside the agent, narrow names of name spaces 0 to 4 use "/" between components; "\" occurs
// only in name spaces 5 and -2.
#ifndef NTTSA_NAMES_NAME_SPACE_H_
#define NTTSA_NAMES_NAME_SPACE_H_

#include <cstdint>

inline constexpr int32_t kNameSpaceDos = 0;
inline constexpr int32_t kNameSpaceMac = 1;
inline constexpr int32_t kNameSpaceLong = 4;
inline constexpr int32_t kNameSpaceWide = 5;
inline constexpr int32_t kNameSpaceTsa = -2;
inline constexpr int32_t kNameSpaceAll = -1;

// The marker that stands in the selection-type place of the engine's own name records.
inline constexpr int32_t kDataSetNameMarker = static_cast<int32_t>(0xFAFBFCFDu);

struct NameSpaceSeparators {
  const char* separator1;
  const char* separator2;
  uint32_t width;  // bytes per character: 2 for name space 5, else 1
};

// The separators of `name_space`. Returns 0, or kSmsErrInvalidNameSpace (-131104) for a name
// space without separators of its own; *out then holds the default pair ":" and "\".
uint32_t GetNameSpaceSeparators(int32_t name_space, NameSpaceSeparators* out);

#endif  // NTTSA_NAMES_NAME_SPACE_H_
