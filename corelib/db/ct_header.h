// The 64-byte header of the engine's files (one per index member, member k at 64 x k), and the
// limits and header-area sizes computed from it. Encoded field by field, little-endian; the
// reserved bytes are written zero and never read.
#ifndef CORELIB_DB_CT_HEADER_H_
#define CORELIB_DB_CT_HEADER_H_

#include <cstdint>

namespace corelib {

inline constexpr int16_t kCtFormat = 0x61;
inline constexpr uint32_t kCtHeaderSize = 64;
inline constexpr uint32_t kCtNodeHeaderSize = 14;
inline constexpr int16_t kCtMaxKeyLength = 64;
inline constexpr int16_t kCtMaxMembers = 31;

enum CtFileKind : int16_t { kCtFixedData = 0, kCtIndex = 1, kCtVariableData = 2 };

struct CtHeader {
  int16_t format = kCtFormat;
  uint16_t node_size = 0;
  uint16_t record_length = 0;
  uint16_t extension = 0;
  int16_t open_mode = 0;
  int16_t kind = 0;
  uint8_t update_mark = 0;
  uint8_t key_type = 0;
  uint8_t duplicates = 0;
  uint32_t record_count = 0;
  uint32_t free_head = 0;
  uint32_t logical_end = 0;
  uint32_t physical_end = 0;
  uint32_t root = 0;
  uint16_t leaf_limit = 0;
  uint16_t internal_limit = 0;
  uint16_t leaf_max = 0;
  uint16_t internal_max = 0;
  int16_t key_length = 0;
  int16_t members = 0;
  int16_t member_number = 0;
};

void EncodeCtHeader(const CtHeader& header, uint8_t out[kCtHeaderSize]);
CtHeader DecodeCtHeader(const uint8_t in[kCtHeaderSize]);

// Sets the node limits of a tree with this node size, key length and duplicates flag; false
// when an internal node would hold fewer than 3 entries.
bool SetCtLimits(CtHeader* header, uint16_t node_size, int16_t key_length, bool duplicates);
// The free-space index of a variable-length file: 6-byte keys with duplicates.
bool SetCtFreeSpaceLimits(CtHeader* header, uint16_t node_size);

// Bytes before the first usable offset.
uint32_t CtFixedHeaderArea(uint16_t record_length);
uint32_t CtIndexHeaderArea(int16_t members, uint16_t node_size);

}  // namespace corelib

#endif  // CORELIB_DB_CT_HEADER_H_
