/*
 * Wraps the engine's positions and state codes in two buffered objects: data records, which read,
 * write and delete one record, and keys, which search, walk, add and delete entries of one index
 * member. Both reach their file through the database's base number plus their own offset. A
 * successful key search leaves a record position in the key. Failures come back as chained error
 * objects, the cause before the failed operation, and null means done. Two flags steer later
 * calls: DREC_Write allocates a record when present is clear, and KEY_Add does nothing when
 * is_in_db is set.
 */
#include "corelib/db/data_record.h"

#include <cstring>

#include "corelib/base/memory.h"
#include "corelib/base/path_record.h"
#include "corelib/db/ct_engine.h"
#include "corelib/db/database.h"
#include "corelib/errors/error_object.h"

namespace corelib {
namespace {

// State 4 becomes code 0x20004. The cast keeps a negative state from spreading its sign over the
// upper half: -1 gives 0x2FFFF, not 0xFFFFFFFF.
ErrorObject* EngineError(int16_t state) {
  return EH_Create(0x20000u | static_cast<uint16_t>(state), nullptr, nullptr);
}

// The result goes to a %s, so a missing name becomes an empty string.
const char* KindName(const Database* db) { return db->kind_name != nullptr ? db->kind_name : ""; }
const char* Directory(const Database* db) { return PATH_GetText(&db->directory); }

// The record's own fields, attached to allocation and free failures for the report's dump.
ErrorExtraData* RecordFields(const DataRecord* record) {
  return EH_NewExtraData(record, static_cast<uint16_t>(sizeof(*record)));
}

// Takes the full buffer, so the report of a key with duplicates includes its 4 position bytes.
ErrorExtraData* KeyBytes(const DBKEY* key) {
  return EH_NewExtraData(key->buffer, KEY_BufferLength(key));
}

// A key failure: the engine's state (when there is one) and the operation's code with the key's
// bytes.
ErrorObject* KeyError(const DBKEY* key, uint32_t code, int16_t state) {
  // State 0 adds no engine error. The chain then holds the operation's code alone, as for a key
  // that was not found.
  ErrorObject* error = state != 0 ? EngineError(state) : nullptr;
  EH_Chain(&error, EH_Create(code, KeyBytes(key), "%hu%s%s", static_cast<uint32_t>(KEY_FileNumber(key)),
                             KindName(key->database), Directory(key->database)));
  return error;
}

// For a key whose value fails its own presence test. The engine has not been asked at that point,
// so KeyError gets state 0.
ErrorObject* NotOfType(const DBKEY* key, uint32_t code) {
  ErrorObject* error = EH_Create(kDbKeyNotOfType, KeyBytes(key), nullptr);
  EH_Chain(&error, KeyError(key, code, 0));
  return error;
}

// Releases the lock at record->position, so it has to run before the position changes. Without a
// lock it does nothing, and callers need not check first.
void Unlock(DataRecord* record) {
  if (record->locked) {
    CT_LockRecord(DREC_FileNumber(record), 0, record->position);
    record->locked = 0;
  }
}

bool AllZero(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

}  // namespace

// Swaps the outer bytes and moves inward: 1 2 3 4 becomes 4 3 2 1. An odd count keeps its middle
// byte, and 0 or 1 bytes stay as they are.
void ReverseBytes(void* bytes, size_t n) {
  auto* b = static_cast<uint8_t*>(bytes);
  for (size_t i = 0; i < n / 2; ++i) {
    uint8_t t = b[i];
    b[i] = b[n - 1 - i];
    b[n - 1 - i] = t;
  }
}

// Numbers in keys go high byte first because the index orders entries byte by byte: 256 as 01 00
// sorts after 2 as 00 02. Low byte first would reverse them.
void PutBigEndian16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}
uint16_t GetBigEndian16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }
void PutBigEndian32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}
uint32_t GetBigEndian32(const uint8_t* at) {
  // The casts come before the shifts because a byte would otherwise promote to a signed int, which
  // cannot hold 0x80 shifted by 24.
  return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
         static_cast<uint32_t>(at[2]) << 8 | at[3];
}
uint16_t GetLittle16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }
uint32_t GetLittle32(const uint8_t* at) {
  return at[0] | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}
void PutLittle16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}
void PutLittle32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// ---- data records ----

DataRecord* DREC_New(Database* db, int32_t kind, int16_t offset, uint16_t buffer_size) {
  auto* record = static_cast<DataRecord*>(AllocOrExit(sizeof(DataRecord)));
  std::memset(static_cast<void*>(record), 0, sizeof(*record));
  record->database = db;
  record->kind = kind;
  record->offset = offset;
  record->buffer_size = buffer_size;
  // The length starts at the full buffer size, so a variable record is written whole unless the
  // length is set lower.
  record->length = buffer_size;
  // A size of 0 still allocates one byte, so the buffer is a real block that DREC_Free can
  // release.
  record->buffer = static_cast<uint8_t*>(AllocOrExit(buffer_size > 0 ? buffer_size : 1));
  std::memset(record->buffer, 0, buffer_size);
  return record;
}

void DREC_Free(DataRecord* record) {
  if (record == nullptr) return;
  Unlock(record);
  FreeMemory(record->buffer);
  FreeMemory(record);
}

int16_t DREC_FileNumber(const DataRecord* record) {
  return static_cast<int16_t>(record->database->base + record->offset);
}

ErrorObject* DREC_Read(DataRecord* record, uint32_t position) {
  const int16_t file = DREC_FileNumber(record);
  // Comes before the new position is stored, because Unlock releases the old one. Reading the same
  // position again keeps the lock and does not take it twice.
  if (record->present && record->position != position) Unlock(record);
  record->position = position;
  // Cleared until the read succeeds. After a failed read a DREC_Write therefore allocates a new
  // record and does not overwrite this one with a stale buffer.
  record->present = 0;
  ErrorObject* error = nullptr;
  if (record->lock_mode == 1 && !record->locked) {
    int16_t state = CT_LockRecord(file, 1, position);
    // State 42 is accepted like 0: the record counts as locked, and a later Unlock releases it.
    if (state != 0 && state != 42) {
      EH_Chain(&error, EngineError(state));
      EH_Chain(&error, EH_Create(kDbCannotLockRecord, nullptr, "%hu%s%s", static_cast<uint32_t>(file),
                                 KindName(record->database), Directory(record->database)));
      return error;
    }
    record->locked = 1;
  }
  int16_t state = 0;
  if (record->kind == kRecordVariable) {
    uint16_t length = CT_VarRecordLength(file, position);
    // The call returns a length, so its failure shows in CT_State, which is saved before the next
    // engine call.
    state = CT_State;
    // A record that is too long is refused whole, not cut: 120 stored bytes against a buffer of
    // 100 leave the buffer as it was. The state stays 0, so no engine error joins the chain.
    if (state == 0 && length > record->buffer_size) {
      EH_Chain(&error, EH_Create(kDbRecordTooLong, nullptr, "%hu%s%hu%hu", static_cast<uint32_t>(file),
                                 KindName(record->database), static_cast<uint32_t>(length),
                                 static_cast<uint32_t>(record->buffer_size)));
    } else if (state == 0) {
      state = CT_ReadVarRecord(file, position, record->buffer, record->buffer_size);
      // A variable read sets the length on success; a fixed record keeps the length it had.
      if (state == 0) record->length = length;
    }
  } else {
    state = CT_ReadFixedRecord(file, position, record->buffer);
  }
  if (state != 0) EH_Chain(&error, EngineError(state));
  if (error != nullptr) {
    EH_Chain(&error, EH_Create(kDbCannotReadRecord, nullptr, "%lu%hu%s%s", position,
                               static_cast<uint32_t>(file), KindName(record->database),
                               Directory(record->database)));
    // A failed read gives its lock back, so the caller has nothing to release.
    Unlock(record);
    return error;
  }
  record->present = 1;
  return nullptr;
}

ErrorObject* DREC_Write(DataRecord* record) {
  const int16_t file = DREC_FileNumber(record);
  const bool variable = record->kind == kRecordVariable;
  if (!record->present) {
    // A record that is not present gets its place first. The position is kept in the record, so a
    // second write after a successful one goes to the same place.
    uint32_t position = variable ? CT_NewVarRecord(file, record->length) : CT_NewFixedRecord(file);
    // Position 0 is the allocator's failure answer; the reason is in CT_State.
    if (position == 0) {
      ErrorObject* error = EH_Create(0x20000u | static_cast<uint16_t>(CT_State), RecordFields(record), nullptr);
      EH_Chain(&error, EH_Create(kDbCannotAllocateRecord, nullptr, "%hu%hu%s%s",
                                 static_cast<uint32_t>(record->length), static_cast<uint32_t>(file),
                                 KindName(record->database), Directory(record->database)));
      return error;
    }
    record->position = position;
  }
  // The fixed write takes no length, so the buffer has to cover the record length of the file.
  int16_t state = variable ? CT_WriteVarRecord(file, record->position, record->buffer, record->length)
                           : CT_WriteFixedRecord(file, record->position, record->buffer);
  if (state != 0) {
    ErrorObject* error = EngineError(state);
    EH_Chain(&error, EH_Create(kDbCannotWriteRecord, nullptr, "%lu%hu%s%s", record->position,
                               static_cast<uint32_t>(file), KindName(record->database),
                               Directory(record->database)));
    return error;
  }
  record->present = 1;
  return nullptr;
}

ErrorObject* DREC_Delete(DataRecord* record) {
  const int16_t file = DREC_FileNumber(record);
  // Released first, while the position still names the locked record.
  Unlock(record);
  int16_t state = record->kind == kRecordVariable ? CT_FreeVarRecord(file, record->position)
                                                  : CT_FreeFixedRecord(file, record->position);
  // State 32 is the engine's answer for a fixed record that is already free, so a repeated delete
  // counts as done.
  if (state != 0 && state != 32) {
    ErrorObject* error = EH_Create(0x20000u | static_cast<uint16_t>(state), RecordFields(record), nullptr);
    EH_Chain(&error, EH_Create(kDbCannotDeleteRecord, nullptr, "%lu%hu%s%s", record->position,
                               static_cast<uint32_t>(file), KindName(record->database),
                               Directory(record->database)));
    return error;
  }
  record->present = 0;
  return nullptr;
}

// Forgets where the record is but keeps buffer and length, so the next DREC_Write stores the same
// bytes as a new record. Unlock goes first because it needs the old position.
void DREC_Clear(DataRecord* record) {
  Unlock(record);
  record->present = 0;
  record->position = 0;
}

// Copies what the target can hold: a source buffer of 100 with length 80 into a buffer of 60 gives
// 60 bytes and length 60. The target keeps its own database, kind and file offset but takes over
// position and present, so writing it rewrites a record at the source's position.
void DREC_Copy(const DataRecord* from, DataRecord* to) {
  const uint16_t n = from->buffer_size < to->buffer_size ? from->buffer_size : to->buffer_size;
  std::memcpy(to->buffer, from->buffer, n);
  to->length = from->length <= to->buffer_size ? from->length : to->buffer_size;
  to->position = from->position;
  to->present = from->present;
}

DataRecord* DREC_Clone(const DataRecord* record) {
  DataRecord* copy = DREC_New(record->database, record->kind, record->offset, record->buffer_size);
  DREC_Copy(record, copy);
  // The lock mode is copied but locked stays 0 from DREC_New, so freeing the clone does not
  // release a lock held through the original.
  copy->lock_mode = record->lock_mode;
  return copy;
}

void DREC_Fill(DataRecord* record, uint8_t byte) { std::memset(record->buffer, byte, record->buffer_size); }

// Compares over the length of a, so the order of the arguments matters. An a longer than b's
// buffer differs without looking at the bytes.
bool DREC_Differ(const DataRecord* a, const DataRecord* b) {
  const uint16_t n = a->length <= b->buffer_size ? a->length : b->buffer_size;
  return a->length > b->buffer_size || std::memcmp(a->buffer, b->buffer, n) != 0;
}

// ---- keys ----

DBKEY* KEY_New(Database* db, int16_t file_offset, uint16_t key_length, bool write_zeros, bool allows_dups) {
  auto* key = static_cast<DBKEY*>(AllocOrExit(sizeof(DBKEY)));
  std::memset(static_cast<void*>(key), 0, sizeof(*key));
  key->database = db;
  key->file_offset = file_offset;
  key->key_length = key_length;
  key->write_zeros = write_zeros ? 1 : 0;
  key->allows_dups = allows_dups ? 1 : 0;
  // Needs key_length and allows_dups set above, as the size is worked out from them.
  const uint16_t n = KEY_BufferLength(key);
  key->buffer = static_cast<uint8_t*>(AllocOrExit(n));
  std::memset(key->buffer, 0, n);
  return key;
}

void KEY_Free(DBKEY* key) {
  if (key == nullptr) return;
  FreeMemory(key->presence_argument);
  FreeMemory(key->buffer);
  FreeMemory(key);
}

uint16_t KEY_BufferLength(const DBKEY* key) {
  // With duplicates, 4 bytes after the value hold the record position, which makes entries with
  // equal values distinct: key_length 2 needs a buffer of 6. key_length itself counts the value
  // alone.
  return static_cast<uint16_t>(key->key_length + (key->allows_dups ? 4 : 0));
}

int16_t KEY_FileNumber(const DBKEY* key) {
  return static_cast<int16_t>(key->database->base + key->file_offset);
}

namespace {

bool ValueTest(const DBKEY* key) {
  // Tests the first two bytes of the key against the stored value. A shorter key fails before its
  // buffer is read.
  return key->key_length >= 2 && GetBigEndian16(key->buffer) == GetBigEndian16(key->presence_argument);
}

bool RangeTest(const DBKEY* key) {
  if (key->key_length < 2) return false;
  // Both ends are inclusive and compared as signed numbers: FF FE is -2 and lies within -5 to 3.
  const auto value = static_cast<int16_t>(GetBigEndian16(key->buffer));
  const auto low = static_cast<int16_t>(GetBigEndian16(key->presence_argument));
  const auto high = static_cast<int16_t>(GetBigEndian16(key->presence_argument + 2));
  return value >= low && value <= high;
}

// The old argument is freed before the copy, so bytes must not point into it.
void SetArgument(DBKEY* key, const uint8_t* bytes, uint16_t n) {
  FreeMemory(key->presence_argument);
  key->presence_argument = static_cast<uint8_t*>(AllocOrExit(n));
  std::memcpy(key->presence_argument, bytes, n);
  key->presence_length = n;
}

enum class Walk { kAtLeast, kAbove, kAtMost, kBelow };

uint32_t Search(Walk walk, int16_t member, const uint8_t* from, uint8_t* result) {
  switch (walk) {
    case Walk::kAtLeast: return CT_FindKeyAtLeast(member, from, result);
    case Walk::kAbove: return CT_FindKeyAbove(member, from, result);
    case Walk::kAtMost: return CT_FindKeyAtMost(member, from, result);
    case Walk::kBelow: return CT_FindKeyBelow(member, from, result);
  }
  return 0;
}

// Searches from the key's value, then on in the continue direction until an entry passes the
// presence test. On any error the starting value comes back.
ErrorObject* WalkKey(DBKEY* key, Walk first, Walk then) {
  const uint16_t n = KEY_BufferLength(key);
  const int16_t member = KEY_FileNumber(key);
  // The position becomes part of the search key, so a walk goes on from one exact entry: value 12
  // 34 at position 256 is followed by 12 34 at 512, not by the next value.
  if (key->allows_dups) PutBigEndian32(key->buffer + key->key_length, key->position);
  uint8_t start[256 + 4];
  uint8_t found[256 + 4];
  std::memcpy(start, key->buffer, n);
  key->is_in_db = 0;
  uint32_t position = Search(first, member, key->buffer, found);
  // Bounded by what the engine answers: every step moves strictly in one direction.
  while (position != 0 && CT_State == 0) {
    // The entry goes into the buffer before the test because KEY_IsPresent reads it there, and the
    // next search starts from it if the test fails.
    std::memcpy(key->buffer, found, n);
    if (KEY_IsPresent(key)) {
      key->position = position;
      key->is_in_db = 1;
      return nullptr;
    }
    position = Search(then, member, key->buffer, found);
  }
  // Position 0 with state 0 means the walk ran off the end, which is kDbNotFound; another state is
  // an engine failure. The buffer is restored first, so the error carries the starting value.
  const int16_t state = CT_State;
  std::memcpy(key->buffer, start, n);
  ErrorObject* error = state != 0 ? KeyError(key, kDbCannotFindKey, state) : KeyError(key, kDbNotFound, 0);
  return error;
}

}  // namespace

void KEY_SetValueTest(DBKEY* key, uint16_t value) {
  uint8_t bytes[2];
  PutBigEndian16(bytes, value);
  SetArgument(key, bytes, 2);
  key->presence_test = ValueTest;
}

// The bounds are stored as two 16-bit values, low at byte 0 and high at byte 2. A negative bound
// survives the unsigned form because RangeTest casts it back.
void KEY_SetRangeTest(DBKEY* key, int16_t low, int16_t high) {
  uint8_t bytes[4];
  PutBigEndian16(bytes, static_cast<uint16_t>(low));
  PutBigEndian16(bytes + 2, static_cast<uint16_t>(high));
  SetArgument(key, bytes, 4);
  key->presence_test = RangeTest;
}

// A key without a test accepts any value.
bool KEY_IsPresent(const DBKEY* key) { return key->presence_test == nullptr || key->presence_test(key); }

ErrorObject* KEY_Find(DBKEY* key) {
  key->is_in_db = 0;
  key->position = 0;
  if (!KEY_IsPresent(key)) return NotOfType(key, kDbCannotFindKey);
  const int16_t member = KEY_FileNumber(key);
  uint32_t position = 0;
  if (!key->allows_dups) {
    position = CT_FindKey(member, key->buffer);
  } else {
    uint8_t found[256 + 4];
    // Zero position bytes sort before the stored entries of this value, so the at-least search
    // lands on the one with the lowest position. It may also land on a larger value, 12 35 when
    // asked for 12 34, so the value bytes are compared before it counts as found.
    PutBigEndian32(key->buffer + key->key_length, 0);
    position = CT_FindKeyAtLeast(member, key->buffer, found);
    if (position != 0 && CT_State == 0) {
      if (std::memcmp(found, key->buffer, key->key_length) == 0) {
        std::memcpy(key->buffer, found, KEY_BufferLength(key));
      } else {
        position = 0;
      }
    }
  }
  // The state is checked first, because position 0 alone cannot tell a failure from a missing key.
  if (CT_State != 0) return KeyError(key, kDbCannotFindKey, CT_State);
  if (position == 0) return KeyError(key, kDbNotFound, 0);
  key->position = position;
  key->is_in_db = 1;
  return nullptr;
}

ErrorObject* KEY_First(DBKEY* key) {
  std::memset(key->buffer, 0, KEY_BufferLength(key));
  // WalkKey writes the position over the last 4 bytes of a key with duplicates, so it has to be 0
  // here as well; KEY_Last sets all ones for the same reason.
  key->position = 0;
  // The first search accepts an entry equal to the start. The later ones must not, or they would
  // answer the same entry again.
  return WalkKey(key, Walk::kAtLeast, Walk::kAbove);
}

ErrorObject* KEY_Last(DBKEY* key) {
  std::memset(key->buffer, 0xFF, KEY_BufferLength(key));
  key->position = 0xFFFFFFFFu;
  return WalkKey(key, Walk::kAtMost, Walk::kBelow);
}

// Leaves out the current entry, so repeated calls advance. At the end the buffer and position stay
// on the last entry while is_in_db is cleared.
ErrorObject* KEY_Next(DBKEY* key) { return WalkKey(key, Walk::kAbove, Walk::kAbove); }
ErrorObject* KEY_Prev(DBKEY* key) { return WalkKey(key, Walk::kBelow, Walk::kBelow); }

ErrorObject* KEY_Add(DBKEY* key) {
  if (key->is_in_db) return nullptr;
  // Without write_zeros an all-zero value is not indexed. The call succeeds with is_in_db still
  // clear, and the position bytes do not count.
  if (!key->write_zeros && AllZero(key->buffer, key->key_length)) return nullptr;
  if (!KEY_IsPresent(key)) return NotOfType(key, kDbCannotAddKey);
  // The position must be set by now: it is both stored with the entry and, with duplicates, part
  // of its order.
  if (key->allows_dups) PutBigEndian32(key->buffer + key->key_length, key->position);
  int16_t state = CT_InsertKey(KEY_FileNumber(key), key->buffer, key->position);
  if (state != 0) return KeyError(key, kDbCannotAddKey, state);
  key->is_in_db = 1;
  return nullptr;
}

namespace {
// Shared by KEY_Delete, which reports a missing entry, and KEY_Remove, which accepts it: state 4
// is the engine's answer for a key that is not there. With duplicates the position picks the
// entry; a unique key is deleted by its value alone.
ErrorObject* DeleteKey(DBKEY* key, bool absent_is_done) {
  if (!KEY_IsPresent(key)) return NotOfType(key, kDbCannotDeleteKey);
  int16_t state = 0;
  if (key->allows_dups) {
    PutBigEndian32(key->buffer + key->key_length, key->position);
    state = CT_DeleteKey(KEY_FileNumber(key), key->buffer, key->position);
  } else {
    state = CT_DeleteUniqueKey(KEY_FileNumber(key), key->buffer);
  }
  if (state != 0 && !(absent_is_done && state == 4)) return KeyError(key, kDbCannotDeleteKey, state);
  key->is_in_db = 0;
  return nullptr;
}
}  // namespace

ErrorObject* KEY_Delete(DBKEY* key) { return DeleteKey(key, false); }
ErrorObject* KEY_Remove(DBKEY* key) { return DeleteKey(key, true); }

DBKEY* KEY_Clone(const DBKEY* key) {
  DBKEY* copy = KEY_New(key->database, key->file_offset, key->key_length, key->write_zeros != 0,
                        key->allows_dups != 0);
  std::memcpy(copy->buffer, key->buffer, KEY_BufferLength(key));
  copy->position = key->position;
  copy->is_in_db = key->is_in_db;
  copy->presence_test = key->presence_test;
  // The clone gets its own copy of the argument, since KEY_Free releases it for each key.
  if (key->presence_argument != nullptr) SetArgument(copy, key->presence_argument, key->presence_length);
  return copy;
}

// Covers the position bytes too, which the next add, delete or search writes again.
void KEY_Fill(DBKEY* key, uint8_t byte) { std::memset(key->buffer, byte, KEY_BufferLength(key)); }

void KEY_Dump(const DBKEY* key, FILE* stream) {
  auto truth = [](uint8_t flag) { return flag ? "TRUE" : "FALSE"; };
  std::fprintf(stream, "\n\nInstance :  %s", "DBKEY");
  // Prints the offset within the database, not the engine's file number from KEY_FileNumber.
  std::fprintf(stream, "\n  File Number   : %u", static_cast<unsigned>(static_cast<uint16_t>(key->file_offset)));
  // The position is printed signed, so the 0xFFFFFFFF that KEY_Last starts from shows as -1.
  std::fprintf(stream, "\n  Position      : %ld", static_cast<long>(static_cast<int32_t>(key->position)));
  std::fprintf(stream, "\n  IsInDb        : %s", truth(key->is_in_db));
  std::fprintf(stream, "\n  Write Zeros   : %s", truth(key->write_zeros));
  std::fprintf(stream, "\n  AllowsDups    : %s", truth(key->allows_dups));
  std::fprintf(stream, "\n  Data          :");
  // Borrows the key's buffer for the print and stops at key_length, so the position bytes are left
  // out of the dump.
  ErrorExtraData data{key->buffer, key->key_length, 0};
  EH_PrintExtraData(&data, stream);
}

}  // namespace corelib
