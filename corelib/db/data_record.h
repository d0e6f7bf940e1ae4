// Data records and keys: one record of a data file and one key of an index member of a database,
// read, written and searched through the engine with errors as chains (DB module 0x8).
//
// Error texts name the engine file number (the database's base + the file's offset), the
// database's kind name and its directory. Numeric key fields are kept most significant byte
// first so that the engine's byte-wise order is their numeric order; a key shared by several
// record types starts with the type's 16-bit value in that order.
//
// Thread safety: one thread per process, like the engine.
#ifndef CORELIB_DB_DATA_RECORD_H_
#define CORELIB_DB_DATA_RECORD_H_

#include <cstdint>
#include <cstdio>

namespace corelib {

struct Database;
struct ErrorObject;

inline constexpr uint32_t kDbNotFound = 0x80001;
inline constexpr uint32_t kDbRecordTooLong = 0x80002;
inline constexpr uint32_t kDbUnknownKey = 0x80004;
inline constexpr uint32_t kDbCannotDeleteKey = 0x80009;
inline constexpr uint32_t kDbCannotFindKey = 0x8000A;
inline constexpr uint32_t kDbCannotAddKey = 0x8000B;
inline constexpr uint32_t kDbCannotDeleteRecord = 0x8000C;
inline constexpr uint32_t kDbCannotReadRecord = 0x8000D;
inline constexpr uint32_t kDbCannotWriteRecord = 0x8000E;
inline constexpr uint32_t kDbCannotAllocateRecord = 0x8000F;
inline constexpr uint32_t kDbKeyNotOfType = 0x8001D;
inline constexpr uint32_t kDbCannotLockRecord = 0x8002C;
inline constexpr uint32_t kDbDanglingKey = 0x8003D;

inline constexpr int32_t kRecordFixed = 0;
inline constexpr int32_t kRecordVariable = 1;

struct DataRecord {
  Database* database;
  int32_t kind;
  int16_t offset;  // the data file's offset in its kind's definitions
  uint32_t position;
  uint8_t* buffer;
  uint16_t length;
  uint16_t buffer_size;
  uint8_t present;
  uint8_t locked;
  int16_t lock_mode;  // only 1 locks
};

DataRecord* DREC_New(Database* db, int32_t kind, int16_t offset, uint16_t buffer_size);
void DREC_Free(DataRecord* record);
ErrorObject* DREC_Read(DataRecord* record, uint32_t position);
ErrorObject* DREC_Write(DataRecord* record);
ErrorObject* DREC_Delete(DataRecord* record);
// Unlocked, not present, position 0; the bytes stay.
void DREC_Clear(DataRecord* record);
// Buffer (over the smaller size), length, position and present flag.
void DREC_Copy(const DataRecord* from, DataRecord* to);
DataRecord* DREC_Clone(const DataRecord* record);
void DREC_Fill(DataRecord* record, uint8_t byte);
// True when the buffers differ over the first record's length.
bool DREC_Differ(const DataRecord* a, const DataRecord* b);
int16_t DREC_FileNumber(const DataRecord* record);

struct DBKEY;
using KeyPresenceTest = bool (*)(const DBKEY* key);

struct DBKEY {
  KeyPresenceTest presence_test;
  uint8_t* presence_argument;
  uint16_t presence_length;
  int16_t file_offset;  // the index member's offset in its kind's definitions
  uint8_t* buffer;      // key length bytes, + 4 (the position) with duplicates
  uint32_t position;
  uint16_t key_length;
  uint8_t is_in_db;
  uint8_t write_zeros;
  uint8_t allows_dups;
  Database* database;
};

DBKEY* KEY_New(Database* db, int16_t file_offset, uint16_t key_length, bool write_zeros,
               bool allows_dups);
void KEY_Free(DBKEY* key);
void KEY_SetValueTest(DBKEY* key, uint16_t value);
void KEY_SetRangeTest(DBKEY* key, int16_t low, int16_t high);
bool KEY_IsPresent(const DBKEY* key);
ErrorObject* KEY_Find(DBKEY* key);
ErrorObject* KEY_First(DBKEY* key);
ErrorObject* KEY_Next(DBKEY* key);
ErrorObject* KEY_Last(DBKEY* key);
ErrorObject* KEY_Prev(DBKEY* key);
ErrorObject* KEY_Add(DBKEY* key);
ErrorObject* KEY_Delete(DBKEY* key);
// KEY_Delete with an absent value counting as done.
ErrorObject* KEY_Remove(DBKEY* key);
DBKEY* KEY_Clone(const DBKEY* key);
void KEY_Fill(DBKEY* key, uint8_t byte);
void KEY_Dump(const DBKEY* key, FILE* stream);
int16_t KEY_FileNumber(const DBKEY* key);
// The bytes a search compares: the key length, + 4 with duplicates.
uint16_t KEY_BufferLength(const DBKEY* key);

void ReverseBytes(void* bytes, size_t n);
// Most significant byte first, whatever the host's order.
void PutBigEndian16(uint8_t* at, uint16_t value);
uint16_t GetBigEndian16(const uint8_t* at);
void PutBigEndian32(uint8_t* at, uint32_t value);
uint32_t GetBigEndian32(const uint8_t* at);
// Little-endian fields of stored records.
uint16_t GetLittle16(const uint8_t* at);
uint32_t GetLittle32(const uint8_t* at);
void PutLittle16(uint8_t* at, uint16_t value);
void PutLittle32(uint8_t* at, uint32_t value);

}  // namespace corelib

#endif  // CORELIB_DB_DATA_RECORD_H_
