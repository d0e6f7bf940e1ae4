// Databases: sets of engine files of one kind in one directory, with a window of engine file
// numbers, nested opening, a lock file and exclusive sections, and version stamps.
//
// Every fallible operation returns an error chain (DB module 0x8), null for success; engine
// failures arrive as 0x20000 | state, run-time errors as 0x7C0000 | errno. All changes happen
// inside exclusive sections: the lock file is held with writing denied and every file is
// reopened read/write with writing denied; readers outside a section hold the files read-only
// with sharing allowed and read on while one process at a time changes the database.
//
// Thread safety: one thread per process.
#ifndef CORELIB_DB_DATABASE_H_
#define CORELIB_DB_DATABASE_H_

#include <cstdint>

#include "corelib/base/path_record.h"

namespace corelib {

struct Database;
struct ErrorObject;

inline constexpr uint32_t kDbCannotClose = 0x80011;
inline constexpr uint32_t kDbCannotCreate = 0x80013;
inline constexpr uint32_t kDbCannotOpen = 0x80015;
inline constexpr uint32_t kDbCannotDelete = 0x80016;
inline constexpr uint32_t kDbMissing = 0x80018;
inline constexpr uint32_t kDbLocked = 0x80019;
inline constexpr uint32_t kDbWrongVersion = 0x8001A;

inline constexpr int16_t kDbFirstDynamicNumber = 67;
inline constexpr int16_t kDbFileNumbers = 132;

struct DatabaseMemberDef {
  int16_t key_length, key_type, duplicates, member;  // member 0 ends a list
};

struct DatabaseFileDef {
  int32_t kind;  // 0 data, 1 index; a definition with a null name ends a list
  int16_t offset;
  const char* name;
  int16_t length;  // record length, or the first index's key length
  int16_t extension;
  int16_t mode;
  int16_t key_type, duplicates, members;
  const DatabaseMemberDef* member_list;
};

struct DatabaseFile {
  Database* owner;
  int16_t open_count;
  const DatabaseFileDef* definition;
  int16_t mode;
  int16_t count_before_section;  // the open count an exclusive section found
};

struct DatabaseOps {
  void (*destroy)(Database* db);
  ErrorObject* (*close)(Database* db);
  ErrorObject* (*close_all)(Database* db);
  ErrorObject* (*create)(Database* db);
  const DatabaseFileDef* (*get_file_definitions)(Database* db);
  ErrorObject* (*open)(Database* db);
  ErrorObject* (*open_files)(Database* db);
  ErrorObject* (*read_version)(Database* db);
  ErrorObject* (*write_version)(Database* db);
};

using DatabaseWait = ErrorObject* (*)(Database* db, void* argument);

struct Database {
  const DatabaseOps* operations;
  uint32_t valid;
  char current_stamp[6];
  char required_stamp[6];
  PathRecord directory;
  DatabaseFile** files;
  int16_t base;
  const char* extension;
  char* kind_name;
  int16_t lowest_offset;
  int16_t span;
  int16_t exclusive_count;
  DatabaseWait wait;
  void* wait_argument;
  PathRecord lock_path;
  int lock_descriptor;
};

// The generic operations; kinds put their own in a copy of this table.
extern const DatabaseOps kGenericDatabaseOps;

// REQUIRES: db->operations set. Takes the file-number window: with base -1 the first free run in
// 67..131; a window that does not fit marks nothing, and opening its files then fails (state 22).
void DB_Init(Database* db, const PathRecord* directory, const char* required_stamp, int16_t base,
             const char* extension, const char* kind_name, const char* lock_prefix);
// Destroy, then frees the object (allocated by the kind with AllocOrRetry).
void DB_Free(Database* db);

ErrorObject* DB_Open(Database* db);
ErrorObject* DB_OpenFiles(Database* db);
ErrorObject* DB_Close(Database* db);
ErrorObject* DB_CloseAll(Database* db);
void DB_Destroy(Database* db);
// Creates the directory and every file, then writes the stamp inside an exclusive section that
// is left open. A failure deletes again only the files this call created.
ErrorObject* DB_CreateFiles(Database* db);
ErrorObject* DB_Delete(Database* db);

ErrorObject* DB_BeginExclusive(Database* db);
// One try: kDbLocked at once while another process holds the database.
ErrorObject* DB_TryBeginExclusive(Database* db);
ErrorObject* DB_EndExclusive(Database* db);

using DatabaseFileCallback = ErrorObject* (*)(DatabaseFile* file, int* flag);
ErrorObject* DB_AnyFile(Database* db, DatabaseFileCallback callback, int* flag);
ErrorObject* DB_AllFiles(Database* db, DatabaseFileCallback callback, int* flag);

int DB_CompareVersions(Database* db, const char* a, const char* b);
uint16_t DB_EncodeVersion(const char* stamp);
// The buffer holds 6 characters.
char* DB_DecodeVersion(uint16_t value, char* buffer);

// The engine file number of a file of the database; the path of a file (made local).
int16_t DB_FileNumber(const DatabaseFile* file);
void DB_FilePath(const DatabaseFile* file, PathRecord* path);

// The wait before the next try after the n-th failed one: 1 ms for 1..9, 1,000 ms for 10..69,
// 10,000 ms from 70 on.
uint32_t DB_RetryDelay(uint32_t failed_tries);
// Test hook: where the retry waits go (the platform's Sleep by default).
void DB_SetRetrySleep(void (*sleep)(uint32_t milliseconds));

}  // namespace corelib

#endif  // CORELIB_DB_DATABASE_H_
