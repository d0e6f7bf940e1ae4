// The message database: records keyed by a record type and a 32-bit ID in a database of the
// Resource File kind (HOLFNDX.RSF and HOLFDAT.RSF), with built-in records that answer when the
// database cannot, so that the errors of the start-up path can still be shown.
//
// Record key (8 bytes): type i16, 2 zero bytes, ID u32, little-endian. Stored record: type i16,
// 2 reserved bytes, ID u32, data length i16, 2 reserved bytes, then the data (texts with their
// terminator). One current ResourceFile per process, reached without a lock.
#ifndef CORELIB_ERRORS_RESOURCE_FILE_H_
#define CORELIB_ERRORS_RESOURCE_FILE_H_

#include <cstddef>
#include <cstdint>

#include "corelib/db/database.h"

namespace corelib {

struct ErrorObject;
struct ListRecord;
struct ResourceFile;

inline constexpr uint32_t kRscNotFound = 0x150001;
inline constexpr int16_t kRscIndexFile = 50;
inline constexpr int16_t kRscDataFile = 49;
inline constexpr uint32_t kRscRecordHeader = 12;

struct ResourceRecord {
  int16_t type;
  uint32_t id;
  int16_t length;
  uint8_t* data;  // owned
};

struct ResourceDatabase {
  Database base;
  ResourceFile* owner;
};

struct ResourceFile {
  ResourceDatabase* database;
  int16_t index_file;
  int16_t data_file;
  ListRecord* cache;     // ResourceRecord pointers
  ListRecord* built_in;  // ResourceRecord pointers, newest first
  int16_t open_state;    // 0 not tried, 1 opened, -1 Open failed: lookups then skip the database
};

// Takes the directory over.
ResourceFile* RSC_New(PathRecord* directory, const char* required_stamp);
void RSC_Free(ResourceFile* rsc);
ResourceFile* RSC_GetCurrent();
void RSC_SetCurrent(ResourceFile* rsc);
ErrorObject* RSC_Open(ResourceFile* rsc);
ErrorObject* RSC_OpenFiles(ResourceFile* rsc);
ErrorObject* RSC_Close(ResourceFile* rsc);
int RSC_IsOpen(ResourceFile* rsc);
// Copies at most size bytes of the record's data; a text always ends within the buffer.
ErrorObject* RSC_Read(ResourceFile* rsc, void* buffer, size_t size, int16_t type, uint32_t id);
// A new copy of the data (FreeMemory); *copy is untouched when the record is not found.
ErrorObject* RSC_ReadCopy(ResourceFile* rsc, void** copy, int16_t type, uint32_t id,
                          int16_t* length = nullptr);
void RSC_FlushCache(ResourceFile* rsc, int16_t type, uint32_t id);
bool IsSecondEdition();

// Adds a record to the database: a data record and its key, inside an exclusive section the
// caller holds (the message database's builder and the version stamp use it).
ErrorObject* RSC_WriteRecord(ResourceFile* rsc, int16_t type, uint32_t id, const void* data,
                             int16_t length);

ResourceDatabase* DB_NewResourceDatabase(const PathRecord* directory, const char* required_stamp,
                                         int16_t base, const char* extension, ResourceFile* owner);
const DatabaseFileDef* ResourceDatabase_GetFileDefinitions(Database* db);
ErrorObject* ResourceDatabase_Open(Database* db);
ErrorObject* ResourceDatabase_ReadVersion(Database* db);
ErrorObject* ResourceDatabase_WriteVersion(Database* db);

}  // namespace corelib

#endif  // CORELIB_ERRORS_RESOURCE_FILE_H_
