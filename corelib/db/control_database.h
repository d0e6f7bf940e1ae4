// The System Control Database: one per installation, in its database directory. Its files
// depend on the version stamp; its stamp lives in the first record of QMDB; opening it picks the
// current media library (DBMEDIA_LIB) and points the error log into the database directory.
#ifndef CORELIB_DB_CONTROL_DATABASE_H_
#define CORELIB_DB_CONTROL_DATABASE_H_

#include <cstdint>

#include "corelib/db/database.h"
#include "corelib/db/record_set.h"

namespace corelib {

inline constexpr uint32_t kDbNoActiveLibrary = 0x80037;
inline constexpr int16_t kQmdbOffset = 1;
inline constexpr int16_t kQmnxOffset = 5;
inline constexpr int16_t kMediaLibKeyOffset = 16;  // QMNX member 11
inline constexpr uint16_t kMediaLibRecordSize = 60;
inline constexpr uint16_t kMediaLibKeyLength = 20;
inline constexpr int kLibraryNameSize = 17;

struct ControlDatabase {
  Database base;
  char media_library[kLibraryNameSize];  // empty when none
};

// "System Control Database", lock prefix "TMPCD".
ControlDatabase* DB_NewControlDatabase(const PathRecord* directory, const char* required_stamp,
                                       int16_t base, const char* extension);
// The files of a stamp (a list ended by a null name), or null for a stamp the kind does not know.
const DatabaseFileDef* ControlDatabase_FileDefinitions(const char* stamp);
// Creates the files of the required stamp with its version record; the exclusive section the
// creation opens is left open, as DB_CreateFiles leaves it.
ErrorObject* ControlDatabase_Create(ControlDatabase* db);

// DBMEDIA_LIB: 60 bytes in QMDB, keyed by its name in QMNX member 11; the set finds only active
// libraries.
void DBMEDIA_LIB_NewSet(RecordSet* set, Database* db, int16_t current_key_offset);
extern const RecordTypeOps kMediaLibOps;

}  // namespace corelib

#endif  // CORELIB_DB_CONTROL_DATABASE_H_
