// Records of fixed-length and variable-length data files.
//
// Positions and slot headers read from a file are checked before use: a position must lie on a
// record boundary inside the file; a slot must lie inside the file with its capacity. A record is
// never written over a node of the free-space index.
#include <cstring>
#include <vector>

#include "corelib/db/ct_engine.h"
#include "corelib/db/ct_internal.h"
#include "corelib/db/ct_tree.h"

namespace corelib {
namespace ct_internal {
namespace {

// Hands out, reads, writes and frees records, and keeps freed space for reuse within the same
// file. Each public call clears CT_State, reaches the owning file by kind, checks the position and
// only then touches the data. Free fixed records form a chain through their own bytes, headed by
// free_head. Variable records sit in slots behind a 6-byte header, and their free slots are listed
// in a B-link tree in the same file. A new record must still be written by the caller, since
// allocation stores no data.
constexpr uint16_t kSlotRecord = 0xFAFA;
constexpr uint16_t kSlotFree = 0xFDFD;
// NewNode in the tree code writes this mark as two literal 0xFB bytes, so the two must stay equal.
constexpr uint16_t kSlotNode = 0xFBFB;

int32_t NumberOf(const IsamFile* owner) { return static_cast<int32_t>(owner - E().files.data()); }

// Member numbers other than 0 are refused with state 48, because Reach answers the owner even for
// a member and the kind test alone looks only at that owner.
IsamFile* ReachKind(int16_t file, int16_t kind) {
  IsamFile* owner = Reach(file);
  if (owner == nullptr) return nullptr;
  if (owner->header.kind != kind || E().files[file].header.member_number != 0) {
    Fail(48);
    return nullptr;
  }
  return owner;
}

// A fixed record's position: on a record boundary after the header area, inside the file.
int16_t CheckFixed(IsamFile* f, uint32_t position) {
  const uint16_t r = f->header.record_length;
  if (position == 0) return 29;
  if (r == 0 || position < CtFixedHeaderArea(r) || position % r != 0) return 199;
  // logical_end is the offset of the last byte, not one past it: with r = 100, position 300 fits
  // when logical_end is 399. The 64-bit sum cannot wrap. A position beyond the end is judged again
  // after rereading the headers, as another process may have grown the file.
  if (uint64_t{position} + r - 1 > f->header.logical_end) {
    if (int16_t state = ReadHeaders(NumberOf(f))) return state;
    if (uint64_t{position} + r - 1 > f->header.logical_end) return 30;
  }
  return 0;
}

struct Slot {
  uint16_t mark;
  uint16_t capacity;
  uint16_t length;
};

void EncodeSlot(const Slot& s, uint8_t out[6]) {
  out[0] = static_cast<uint8_t>(s.mark);
  out[1] = static_cast<uint8_t>(s.mark >> 8);
  out[2] = static_cast<uint8_t>(s.capacity);
  out[3] = static_cast<uint8_t>(s.capacity >> 8);
  out[4] = static_cast<uint8_t>(s.length);
  out[5] = static_cast<uint8_t>(s.length >> 8);
}

// The slot header in front of a position, checked to lie inside the file with its data.
int16_t ReadSlot(IsamFile* f, uint32_t position, Slot* s) {
  // The header area takes one node and the slot header six bytes, so no data can start lower. This
  // also keeps position - 6 from wrapping.
  if (position < uint32_t{f->header.node_size} + 6) return 199;
  uint8_t bytes[6];
  if (int16_t state = ReadAt(f->fd, position - 6, bytes, 6)) return state;
  s->mark = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
  s->capacity = static_cast<uint16_t>(bytes[2] | bytes[3] << 8);
  s->length = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
  if (s->mark != kSlotRecord && s->mark != kSlotFree && s->mark != kSlotNode) return 123;
  if (uint64_t{position} + s->capacity - 1 > f->header.logical_end && s->capacity > 0) {
    if (int16_t state = ReadHeaders(NumberOf(f))) return state;
    if (uint64_t{position} + s->capacity - 1 > f->header.logical_end) return 30;
  }
  if (s->length > s->capacity) return 148;
  return 0;
}

// Both numbers are stored high byte first, so comparing from the first byte orders slots by
// capacity and then by position. Capacity 300 at position 4096 gives 01 2C 00 00 10 00.
void FreeSpaceKey(uint16_t capacity, uint32_t position, uint8_t key[6]) {
  key[0] = static_cast<uint8_t>(capacity >> 8);
  key[1] = static_cast<uint8_t>(capacity);
  PutBig32(key + 2, position);
}

// Marks a slot free and enters it in the free-space index, first joining the slot behind it if
// that is free too. Failures come back as a state; the callers pass it to Fail.
int16_t FreeSlot(IsamFile* f, int16_t file, uint32_t position) {
  Slot s;
  if (int16_t state = ReadSlot(f, position, &s)) return state;
  if (s.mark == kSlotNode) return 123;
  uint32_t capacity = s.capacity;
  // Data position of the following slot. For position 1006 and capacity 100 the next header starts
  // at 1106 and its data at 1112; joining a free slot of 50 there gives 100 + 50 + 6 = 156. The
  // sum must fit the 16-bit capacity field.
  const uint64_t next = uint64_t{position} + capacity + 6;
  if (next + 0 <= f->header.logical_end) {
    Slot following;
    if (ReadSlot(f, static_cast<uint32_t>(next), &following) == 0 && following.mark == kSlotFree &&
        capacity + following.capacity + 6 <= UINT16_MAX) {
      uint8_t key[6];
      FreeSpaceKey(following.capacity, static_cast<uint32_t>(next), key);
      // A free mark alone is not enough: a slot handed out by CT_NewVarRecord keeps that mark
      // until it is written, but its key is gone. Joining it would take space its caller already
      // holds.
      if (CT_FindKey(file, key) != 0) {
        if (DeleteKeyOf(file, key, static_cast<uint32_t>(next), false) != 0) return 146;
        capacity += following.capacity + 6u;
      }
    }
  }
  // Joining is optional, so a state left by the lookup must not look like a failure of the free
  // itself.
  CT_State = 0;
  uint8_t header[6];
  EncodeSlot(Slot{kSlotFree, static_cast<uint16_t>(capacity), 0}, header);
  // The mark goes to the file before the key, because CT_NewVarRecord answers 147 for an indexed
  // slot that is not marked free.
  if (int16_t state = WriteAt(f->fd, position - 6, header, 6)) return state;
  uint8_t key[6];
  FreeSpaceKey(static_cast<uint16_t>(capacity), position, key);
  return InsertKeyOf(file, key, position);
}

}  // namespace
}  // namespace ct_internal

using namespace ct_internal;

uint32_t CT_NewFixedRecord(int16_t file) {
  CT_State = 0;
  IsamFile* f = ReachKind(file, kCtFixedData);
  if (f == nullptr) return 0;
  // Counters moved by another process are taken over first; otherwise the later header write would
  // put stale ones back.
  if (int16_t state = ReadHeaders(NumberOf(f))) {
    Fail(state);
    return 0;
  }
  ++f->header.record_count;
  uint32_t position;
  if (f->header.free_head == 0) {
    position = Grow(f, f->header.record_length);
    if (position == 0) {
      --f->header.record_count;
      return 0;
    }
  } else {
    position = f->header.free_head;
    uint8_t bytes[5];
    int16_t state = CheckFixed(f, position);
    if (state == 0) state = ReadAt(f->fd, position, bytes, 5);
    // A free record begins with 0xFF followed by the next free position, low byte first; 0 ends
    // the chain.
    if (state == 0 && bytes[0] != 0xFF) state = 31;
    uint32_t next = 0;
    if (state == 0) {
      next = uint32_t{bytes[1]} | uint32_t{bytes[2]} << 8 | uint32_t{bytes[3]} << 16 |
             uint32_t{bytes[4]} << 24;
      if (next != 0 && CheckFixed(f, next) != 0) state = 31;  // a chain link outside the file
    }
    if (state != 0) {
      --f->header.record_count;
      Fail(state);
      return 0;
    }
    f->header.free_head = next;
  }
  if (int16_t state = WriteHeaders(NumberOf(f))) {
    Fail(state);
    return 0;
  }
  return position;
}

int16_t CT_FreeFixedRecord(int16_t file, uint32_t position) {
  CT_State = 0;
  IsamFile* f = ReachKind(file, kCtFixedData);
  if (f == nullptr) return CT_State;
  if (int16_t state = ReadHeaders(NumberOf(f))) return Fail(state);
  if (int16_t state = CheckFixed(f, position)) return Fail(state);
  if (position == f->header.free_head) return Fail(32);
  // Freeing 500 while free_head is 300 writes FF 2C 01 00 00 and makes 500 the head. The link is
  // written before the header names it, so an interruption leaves the old chain usable.
  const uint8_t mark[5] = {0xFF, static_cast<uint8_t>(f->header.free_head),
                           static_cast<uint8_t>(f->header.free_head >> 8),
                           static_cast<uint8_t>(f->header.free_head >> 16),
                           static_cast<uint8_t>(f->header.free_head >> 24)};
  if (int16_t state = WriteAt(f->fd, position, mark, 5)) return Fail(state);
  --f->header.record_count;
  f->header.free_head = position;
  if (int16_t state = WriteHeaders(NumberOf(f))) return Fail(state);
  return 0;
}

int16_t CT_ReadFixedRecord(int16_t file, uint32_t position, uint8_t* buffer) {
  CT_State = 0;
  IsamFile* f = ReachKind(file, kCtFixedData);
  if (f == nullptr) return CT_State;
  if (int16_t state = CheckFixed(f, position)) return Fail(state);
  if (buffer == nullptr) return Fail(33);
  if (int16_t state = ReadAt(f->fd, position, buffer, f->header.record_length)) return Fail(state);
  return 0;
}

int16_t CT_WriteFixedRecord(int16_t file, uint32_t position, const uint8_t* buffer) {
  CT_State = 0;
  IsamFile* f = ReachKind(file, kCtFixedData);
  if (f == nullptr) return CT_State;
  if (int16_t state = CheckFixed(f, position)) return Fail(state);
  if (buffer == nullptr) return Fail(33);
  if (int16_t state = WriteAt(f->fd, position, buffer, f->header.record_length)) return Fail(state);
  return 0;
}

uint32_t CT_NewVarRecord(int16_t file, uint16_t length) {
  CT_State = 0;
  IsamFile* f = ReachKind(file, kCtVariableData);
  if (f == nullptr) return 0;
  uint8_t key[6];
  // Position 0 sorts before every real entry of the same capacity, so the search finds the
  // smallest slot that is large enough, and the lowest position among equals.
  FreeSpaceKey(length, 0, key);
  uint8_t found_key[6];
  uint32_t position = CT_FindKeyAtLeast(file, key, found_key);
  if (CT_State != 0) return 0;
  if (position != 0) {
    Slot s;
    int16_t state = ReadSlot(f, position, &s);
    if (state != 0 || s.mark != kSlotFree) {
      Fail(state != 0 ? state : 147);
      return 0;
    }
    if (DeleteKeyOf(file, found_key, position, false) != 0) {
      Fail(146);
      return 0;
    }
    // The slot keeps its free mark and full capacity; CT_WriteVarRecord sets the record mark and
    // may cut off the surplus.
    return position;
  }
  if (int16_t state = ReadHeaders(NumberOf(f))) {
    Fail(state);
    return 0;
  }
  uint32_t at = Grow(f, static_cast<uint16_t>(length + 6u));
  if (at == 0 || uint32_t{length} + 6u > UINT16_MAX) {
    if (CT_State == 0) Fail(39);
    return 0;
  }
  if (int16_t state = WriteHeaders(NumberOf(f))) {
    Fail(state);
    return 0;
  }
  uint8_t header[6];
  EncodeSlot(Slot{kSlotRecord, length, 0}, header);
  if (int16_t state = WriteAt(f->fd, at, header, 6)) {
    Fail(state);
    return 0;
  }
  return at + 6;
}

int16_t CT_WriteVarRecord(int16_t file, uint32_t position, const uint8_t* buffer, uint16_t length) {
  CT_State = 0;
  IsamFile* f = ReachKind(file, kCtVariableData);
  if (f == nullptr) return CT_State;
  if (position == 0) return Fail(159);
  if (buffer == nullptr) return Fail(33);
  Slot s;
  if (int16_t state = ReadSlot(f, position, &s)) return Fail(state);
  // A free mark is accepted here, since a reused slot still carries it at its first write.
  if (s.mark == kSlotNode) return Fail(123);
  if (length > s.capacity) return Fail(148);
  const uint32_t remainder = s.capacity - length;
  // With capacity 300, length 100 and record_length 80, the remainder 200 exceeds both 86 and 64,
  // so the slot shrinks to 100 and a free slot of 194 follows. At length 240 the remainder is 60
  // and the slot keeps its 300.
  const bool cut = remainder > uint32_t{f->header.record_length} + 6 && remainder > 64;
  const uint16_t capacity = cut ? length : s.capacity;
  // The slot header and its data in one write: a process ended in between leaves the old
  // record or the new one, never a mixture.
  std::vector<uint8_t> block(6u + length);
  EncodeSlot(Slot{kSlotRecord, capacity, length}, block.data());
  if (length > 0) std::memcpy(block.data() + 6, buffer, length);
  if (int16_t state = WriteAt(f->fd, position - 6, block.data(), static_cast<uint32_t>(block.size()))) {
    return Fail(state);
  }
  if (cut) {
    const uint32_t free_position = position + length + 6;
    uint8_t header[6];
    // FreeSlot reads the capacity from the file, so the remainder needs a valid header before the
    // call.
    EncodeSlot(Slot{kSlotFree, static_cast<uint16_t>(remainder - 6), 0}, header);
    if (int16_t state = WriteAt(f->fd, free_position - 6, header, 6)) return Fail(state);
    if (int16_t state = FreeSlot(f, file, free_position)) return Fail(state);
  }
  return 0;
}

// A result of 0 with CT_State 0 means a slot added by growth and not yet written; on failure
// CT_State is set.
uint16_t CT_VarRecordLength(int16_t file, uint32_t position) {
  CT_State = 0;
  IsamFile* f = ReachKind(file, kCtVariableData);
  if (f == nullptr) return 0;
  if (position == 0) {
    Fail(29);
    return 0;
  }
  Slot s;
  if (int16_t state = ReadSlot(f, position, &s)) {
    Fail(state);
    return 0;
  }
  if (s.mark != kSlotRecord) {
    Fail(158);
    return 0;
  }
  return s.length;
}

int16_t CT_ReadVarRecord(int16_t file, uint32_t position, uint8_t* buffer, uint16_t size) {
  CT_State = 0;
  IsamFile* f = ReachKind(file, kCtVariableData);
  if (f == nullptr) return CT_State;
  if (position == 0) return Fail(29);
  if (buffer == nullptr) return Fail(33);
  Slot s;
  if (int16_t state = ReadSlot(f, position, &s)) return Fail(state);
  if (s.length > size) return Fail(153);
  // Tested before the mark, so a freed slot, whose length is 0, answers 160 rather than 158.
  if (s.length == 0) return Fail(160);
  if (s.mark != kSlotRecord) return Fail(158);
  if (int16_t state = ReadAt(f->fd, position, buffer, s.length)) return Fail(state);
  return 0;
}

int16_t CT_FreeVarRecord(int16_t file, uint32_t position) {
  CT_State = 0;
  IsamFile* f = ReachKind(file, kCtVariableData);
  if (f == nullptr) return CT_State;
  if (position == 0) return Fail(159);
  if (int16_t state = FreeSlot(f, file, position)) return Fail(state);
  return 0;
}

}  // namespace corelib
