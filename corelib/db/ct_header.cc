/*
 * Converts the engine's header between CtHeader and its 64 stored bytes, and computes the node
 * limits and header-area sizes used when a file is laid out. Encoding and decoding must use the
 * same offsets, since existing files depend on them. Nothing here does I/O or keeps state.
 */
#include "corelib/db/ct_header.h"

#include <cstring>

namespace corelib {
namespace {

void Put16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t Get16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }
uint32_t Get32(const uint8_t* at) {
  // Each byte is widened before its shift, so the top byte never lands in the sign bit of an int.
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

}  // namespace

void EncodeCtHeader(const CtHeader& h, uint8_t out[kCtHeaderSize]) {
  // Clears the gaps no field covers: 12 to 15, 19, 36 to 39 and 44 to 49.
  std::memset(out, 0, kCtHeaderSize);
  Put16(out + 0, static_cast<uint16_t>(h.format));
  Put16(out + 2, h.node_size);
  Put16(out + 4, h.record_length);
  Put16(out + 6, h.extension);
  Put16(out + 8, static_cast<uint16_t>(h.open_mode));
  Put16(out + 10, static_cast<uint16_t>(h.kind));
  out[16] = h.update_mark;
  out[17] = h.key_type;
  out[18] = h.duplicates;
  Put32(out + 20, h.record_count);
  Put32(out + 24, h.free_head);
  Put32(out + 28, h.logical_end);
  Put32(out + 32, h.physical_end);
  Put32(out + 40, h.root);
  Put16(out + 50, h.leaf_limit);
  Put16(out + 52, h.internal_limit);
  Put16(out + 54, h.leaf_max);
  Put16(out + 56, h.internal_max);
  Put16(out + 58, static_cast<uint16_t>(h.key_length));
  Put16(out + 60, static_cast<uint16_t>(h.members));
  Put16(out + 62, static_cast<uint16_t>(h.member_number));
}

// Checks nothing: any 64 bytes decode, so the caller must validate the values. Signed fields
// return 0xFFFF as -1.
CtHeader DecodeCtHeader(const uint8_t in[kCtHeaderSize]) {
  CtHeader h;
  h.format = static_cast<int16_t>(Get16(in + 0));
  h.node_size = Get16(in + 2);
  h.record_length = Get16(in + 4);
  h.extension = Get16(in + 6);
  h.open_mode = static_cast<int16_t>(Get16(in + 8));
  h.kind = static_cast<int16_t>(Get16(in + 10));
  h.update_mark = in[16];
  h.key_type = in[17];
  h.duplicates = in[18];
  h.record_count = Get32(in + 20);
  h.free_head = Get32(in + 24);
  h.logical_end = Get32(in + 28);
  h.physical_end = Get32(in + 32);
  h.root = Get32(in + 40);
  h.leaf_limit = Get16(in + 50);
  h.internal_limit = Get16(in + 52);
  h.leaf_max = Get16(in + 54);
  h.internal_max = Get16(in + 56);
  h.key_length = static_cast<int16_t>(Get16(in + 58));
  h.members = static_cast<int16_t>(Get16(in + 60));
  h.member_number = static_cast<int16_t>(Get16(in + 62));
  return h;
}

// key_length is the full stored length, including the 4 position bytes when there are duplicates;
// such leaf entries need no separate position. For 41 bytes in a 512-byte node: 498 / 45 = 11
// internal, 498 / 41 = 12 leaf keys. On false the header is unchanged.
bool SetCtLimits(CtHeader* h, uint16_t node_size, int16_t key_length, bool duplicates) {
  const int area = node_size - static_cast<int>(kCtNodeHeaderSize);
  const int length = key_length;
  if (length <= 0 || area <= 0) return false;
  const int internal_max = area / (length + 4);
  if (internal_max < 3) return false;
  h->node_size = node_size;
  h->internal_limit = static_cast<uint16_t>(area);
  h->internal_max = static_cast<uint16_t>(internal_max);
  if (duplicates) {
    const int d = area / length;
    h->leaf_max = static_cast<uint16_t>(d);
    h->leaf_limit = static_cast<uint16_t>(length * (d - 1));
  } else {
    const int e = area / (length + 4);
    h->leaf_max = static_cast<uint16_t>(e);
    h->leaf_limit = static_cast<uint16_t>(e * (length + 4) - length);
  }
  return true;
}

// Gives the same limits as SetCtLimits for length 6 with duplicates; key_length is left to the
// caller.
bool SetCtFreeSpaceLimits(CtHeader* h, uint16_t node_size) {
  const int area = node_size - static_cast<int>(kCtNodeHeaderSize);
  if (area / 10 < 3) return false;
  h->node_size = node_size;
  h->internal_limit = static_cast<uint16_t>(area);
  h->internal_max = static_cast<uint16_t>(area / 10);
  const int d = area / 6;
  h->leaf_max = static_cast<uint16_t>(d);
  h->leaf_limit = static_cast<uint16_t>(6 * d - 6);
  return true;
}

// The area is a multiple of the record length, so records start at multiples of it. The length
// must not be zero, or the loop would not end.
uint32_t CtFixedHeaderArea(uint16_t record_length) {
  uint32_t area = record_length;
  while (area < 128) area += record_length;
  return area;
}

uint32_t CtIndexHeaderArea(int16_t members, uint16_t node_size) {
  uint32_t bytes = (static_cast<uint32_t>(members) + 1) * kCtHeaderSize;
  // Rounds up to whole nodes: 13 members need 896 bytes, which become 1024 with 512-byte nodes.
  return (bytes + node_size - 1) / node_size * node_size;
}

}  // namespace corelib
