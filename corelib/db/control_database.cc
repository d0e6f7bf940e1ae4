/*
 * Supplies what the System Control Database does differently from the generic one: the file list
 * for each version stamp, the version record in QMDB, and an open that also selects a media
 * library. ControlOps copies the generic table and replaces four entries; DB_NewControlDatabase
 * attaches it, so callers reach Open through db->operations. The required stamp selects the files,
 * while the current stamp read from QMDB decides whether Open looks for a library at all. The rest
 * defines the DBMEDIA_LIB record type, whose sets Open itself uses for that search.
 */
#include "corelib/db/control_database.h"

#include <cstring>

#include "corelib/base/memory.h"
#include "corelib/base/path_record.h"
#include "corelib/base/time_record.h"
#include "corelib/db/check_record.h"
#include "corelib/db/ct_engine.h"
#include "corelib/db/data_record.h"
#include "corelib/errors/error_manager.h"
#include "corelib/errors/error_object.h"

namespace corelib {
namespace {

constexpr int16_t kExtension = 1048;
// Where the version record's data starts in QMDB: a 512-byte header node plus a 6-byte slot
// header, 512 + 6 = 518. WriteVersion compares this with the real node size before it adds a
// record.
constexpr uint32_t kVersionPosition = 518;

// The last number of a row is the member number, and an all-zero row ends the list. Row {20, 0, 0,
// 11} is the media library index: its length is kMediaLibKeyLength, and kMediaLibKeyOffset is
// kQmnxOffset plus the member number, 5 + 11 = 16.
const DatabaseMemberDef kMembers40[] = {
    {2, 0, 0, 1},  {2, 0, 0, 2},  {2, 0, 0, 3},  {2, 0, 0, 4},  {4, 0, 0, 5},
    {36, 0, 0, 6}, {37, 0, 1, 7}, {2, 0, 0, 8},  {32, 0, 0, 9}, {4, 0, 0, 10},
    {20, 0, 0, 11}, {2, 0, 0, 12}, {2, 0, 0, 13}, {0, 0, 0, 0},
};
// Member 7 is left out, so a member number is not a row index: member 8 sits in the seventh row.
const DatabaseMemberDef kMembers20[] = {
    {2, 0, 0, 1}, {2, 0, 0, 2}, {2, 0, 0, 3}, {2, 1, 0, 4}, {6, 0, 0, 5}, {36, 0, 0, 6}, {2, 0, 0, 8},
    {0, 0, 0, 0},
};
const DatabaseMemberDef kMembers30a[] = {
    {2, 0, 0, 1}, {2, 0, 0, 2}, {2, 0, 0, 3}, {2, 1, 0, 4}, {6, 0, 0, 5}, {36, 0, 0, 6},
    {37, 0, 1, 7}, {2, 0, 0, 8}, {32, 0, 0, 9}, {0, 0, 0, 0},
};
const DatabaseMemberDef kMembers30s[] = {
    {2, 0, 0, 1}, {2, 0, 0, 2}, {2, 0, 0, 3}, {2, 1, 0, 4}, {6, 0, 0, 5}, {36, 0, 0, 6},
    {37, 0, 1, 7}, {2, 0, 0, 8}, {32, 0, 0, 9}, {4, 0, 0, 10}, {0, 0, 0, 0},
};

// The index holds ten member numbers in the older stamps whatever the list defines.
const DatabaseFileDef kFiles40[] = {
    {1, kQmnxOffset, "QMNX", 2, kExtension, 0x0013, 0, 0, 13, kMembers40},
    {0, kQmdbOffset, "QMDB", 2, kExtension, 0x0017, 0, 0, 0, nullptr},
    {0, 2, "QMMD", 248, kExtension, 0x0013, 0, 0, 0, nullptr},
    {0, 3, "QMMS", 192, kExtension, 0x0013, 0, 0, 0, nullptr},
    {1, 19, "QMJN", 4, kExtension, 0x0013, 0, 0, 0, nullptr},
    {0, 4, "QMJB", 84, kExtension, 0x0017, 0, 0, 0, nullptr},
    {0, 0, nullptr, 0, 0, 0, 0, 0, 0, nullptr},
};
const DatabaseFileDef kFiles20[] = {
    {1, kQmnxOffset, "QMNX", 2, kExtension, 0x0013, 0, 0, 10, kMembers20},
    {0, kQmdbOffset, "QMDB", 2, kExtension, 0x0017, 0, 0, 0, nullptr},
    {0, 0, nullptr, 0, 0, 0, 0, 0, 0, nullptr},
};
const DatabaseFileDef kFiles30a[] = {
    {1, kQmnxOffset, "QMNX", 2, kExtension, 0x0013, 0, 0, 10, kMembers30a},
    {0, kQmdbOffset, "QMDB", 2, kExtension, 0x0017, 0, 0, 0, nullptr},
    {0, 0, nullptr, 0, 0, 0, 0, 0, 0, nullptr},
};
const DatabaseFileDef kFiles30s[] = {
    {1, kQmnxOffset, "QMNX", 2, kExtension, 0x0013, 0, 0, 10, kMembers30s},
    {0, kQmdbOffset, "QMDB", 2, kExtension, 0x0017, 0, 0, 0, nullptr},
    {0, 0, nullptr, 0, 0, 0, 0, 0, 0, nullptr},
};

// The cast holds because base is the first member of ControlDatabase; it must only be given a
// Database that is embedded in one.
ControlDatabase* Control(Database* db) { return reinterpret_cast<ControlDatabase*>(db); }

// Just the ending row, so code that walks the list finds no files instead of following a null
// pointer.
const DatabaseFileDef kNoFiles[] = {{0, 0, nullptr, 0, 0, 0, 0, 0, 0, nullptr}};

// A stamp the kind does not know has no files (Open and Create refuse it).
const DatabaseFileDef* Definitions(Database* db) {
  const DatabaseFileDef* defs = ControlDatabase_FileDefinitions(db->required_stamp);
  return defs != nullptr ? defs : kNoFiles;
}
// Asks for the list directly, because Definitions hides an unknown stamp behind kNoFiles and its
// result is not null.
bool HasFiles(Database* db) { return ControlDatabase_FileDefinitions(db->required_stamp) != nullptr; }

// The caller releases the record with DREC_Free.
DataRecord* VersionRecord(Database* db) { return DREC_New(db, kRecordVariable, kQmdbOffset, 1024); }

// A failed read and a record shorter than four bytes both leave current_stamp empty, but only the
// failed read returns an error. A null result therefore does not prove that a stamp was found.
ErrorObject* ReadVersion(Database* db) {
  DataRecord* record = VersionRecord(db);
  ErrorObject* error = DREC_Read(record, kVersionPosition);
  if (error != nullptr || record->length < 4) {
    db->current_stamp[0] = '\0';
  } else {
    // Bytes 2 and 3 hold the stamp, low byte first: 00 20 is 0x2000, the code of "4.0a".
    DB_DecodeVersion(GetLittle16(record->buffer + 2), db->current_stamp);
  }
  DREC_Free(record);
  return error;
}

// Rewrites the stamp in place when the record is readable and long enough, and otherwise builds a
// new four-byte record. The existing record receives current_stamp, the new one required_stamp. A
// read error other than kDbCannotReadRecord goes back to the caller with nothing written.
ErrorObject* WriteVersion(Database* db) {
  DataRecord* record = VersionRecord(db);
  ErrorObject* error = DREC_Read(record, kVersionPosition);
  if (error == nullptr && record->length >= 4) {
    PutLittle16(record->buffer + 2, DB_EncodeVersion(db->current_stamp));
    error = DREC_Write(record);
  } else if (error == nullptr || EH_HasCode(error, kDbCannotReadRecord)) {
    EH_Free(error);
    DREC_Clear(record);
    std::memset(record->buffer, 0, 4);
    PutLittle16(record->buffer + 2, DB_EncodeVersion(db->required_stamp));
    record->length = 4;
    // The stamp is only ever read at the first record of QMDB: a new record anywhere else would
    // leave the database without one.
    const int16_t file = DREC_FileNumber(record);
    // With 512-byte nodes this gives 518 and the write is tried. With another node size nothing is
    // written, error stays null, and the position test that follows decides the result.
    const uint32_t first = uint32_t{CT_ViewFile(file).header.node_size} + 6;
    error = first == kVersionPosition ? DREC_Write(record) : nullptr;
    // Where a new record landed is known only after the write. One that landed elsewhere is
    // deleted again, and the delete's own error is dropped so that the caller sees
    // kDbCannotWriteRecord.
    if (error == nullptr && record->position != kVersionPosition) {
      if (record->present) EH_Free(DREC_Delete(record));
      error = EH_Create(kDbCannotWriteRecord, nullptr, "%lu%hu%s%s", kVersionPosition,
                        static_cast<uint32_t>(file), db->kind_name, PATH_GetText(&db->directory));
    }
  }
  DREC_Free(record);
  return error;
}

// Once DB_Open has succeeded, each failure return clears valid, and so does an unknown stamp.
// Success does not mean a library was chosen: for stamps before 4.0a media_library is empty.
ErrorObject* Open(Database* db) {
  ControlDatabase* cd = Control(db);
  if (!HasFiles(db)) {
    db->valid = 0;
    return EH_Create(kDbWrongVersion, nullptr, "%s%s%s%s", db->kind_name, PATH_GetText(&db->directory),
                     "", db->required_stamp);
  }
  ErrorObject* error = DB_Open(db);
  if (error != nullptr) return error;
  // The library index is QMNX member 11, which the lists before 4.0a do not define, so there is
  // nothing to search. A name the caller had set is erased.
  if (DB_CompareVersions(db, db->current_stamp, "4.0a") < 0) {
    cd->media_library[0] = '\0';
    return nullptr;
  }
  error = db->operations->open_files(db);
  if (error != nullptr) {
    db->valid = 0;
    return error;
  }
  RecordSet set;
  DBMEDIA_LIB_NewSet(&set, db, kMediaLibKeyOffset);
  ErrorObject* warning = nullptr;
  // A name placed in media_library before Open asks for exactly that library; an empty one accepts
  // the first the set finds. The set's filter applies to both, so an inactive library is not found
  // even by name.
  if (cd->media_library[0] != '\0') {
    std::memcpy(set.working->buffer, cd->media_library, kLibraryNameSize);
    error = RS_FindExact(&set);
  } else {
    error = RS_FindFirst(&set);
    if (error != nullptr) {
      std::memset(set.working->buffer, 0, kLibraryNameSize);
      // Held back and chained last, so the list starts with the error of the search itself:
      // kDbNotFound, then kDbNoActiveLibrary.
      warning = EH_Create(kDbNoActiveLibrary, nullptr, "%s", PATH_GetText(&db->directory));
    }
  }
  if (error == nullptr) {
    std::memcpy(cd->media_library, set.working->buffer, kLibraryNameSize);
    // Forces the last of the 17 bytes to zero, which leaves at most 16 characters of name.
    cd->media_library[kLibraryNameSize - 1] = '\0';
    // The log moves only when a library was found and the current manager has a log path. That
    // path is changed in place: C:\kel\db becomes C:\kel\db\KEL_LOG.
    ErrorManager* manager = EHMGR_GetCurrent();
    if (manager != nullptr && manager->log != nullptr && manager->log->path != nullptr) {
      PATH_Copy(&db->directory, manager->log->path);
      PATH_Append(manager->log->path, "KEL_LOG");
    }
  }
  // The files were opened for the search alone and are closed on success too; later work has to
  // open them again. A close error joins the list and makes the database invalid.
  EH_Chain(&error, db->operations->close(db));
  RS_Destroy(&set);
  EH_Chain(&error, warning);
  if (error != nullptr) db->valid = 0;
  return error;
}

// Operations not replaced here keep their generic behaviour. The table is built once, on the first
// call, and lives as long as the program, so databases can keep a pointer to it.
const DatabaseOps& ControlOps() {
  static DatabaseOps ops = [] {
    DatabaseOps o = kGenericDatabaseOps;
    o.get_file_definitions = Definitions;
    o.open = Open;
    o.read_version = ReadVersion;
    o.write_version = WriteVersion;
    return o;
  }();
  return ops;
}

// ---- DBMEDIA_LIB ----

void MediaLibTypeName(RecordSet*, FILE* stream) { std::fputs("DBMEDIA_LIB", stream); }

// At most 19 characters of local time.
void TimeText(uint32_t seconds, char* text) {
  TimeRecord record;
  TimeRecord_Init(&record);
  TimeRecord_SetTime(&record, seconds);
  // The pattern gives 8 + 1 + 8 = 17 characters, and callers must pass at least 20 bytes.
  TimeRecord_Format(&record, text, 20, "%H:%M:%S %m/%d/%y");
}

// Reads the record at fixed offsets, numbers low byte first. The last field covers bytes 56 to 59,
// so the buffer must hold all 60 bytes.
void MediaLibDump(RecordSet* set, FILE* s) {
  const uint8_t* r = set->working->buffer;
  auto truth = [](uint8_t flag) { return flag ? "TRUE" : "FALSE"; };
  // One byte longer than the field and filled with zeros, so a name that uses all 17 bytes still
  // ends.
  char name[kLibraryNameSize + 1] = {};
  std::memcpy(name, r, kLibraryNameSize);
  const char* rotation = r[17] == 1 ? "Tower of Hanoi" : r[17] == 2 ? "GFS" : "Unknown";
  OperationId job{GetLittle32(r + 40), GetLittle32(r + 44), 0};
  char job_text[40];
  FormatJobId(&job, job_text);
  char last[20], created[20], deactivated[20];
  TimeText(GetLittle32(r + 32), last);
  TimeText(GetLittle32(r + 52), created);
  TimeText(GetLittle32(r + 56), deactivated);
  std::fprintf(s, "\n\n  Library name          :  %s", name);
  std::fprintf(s, "\n  Active media sets     :  %d", r[24]);
  std::fprintf(s, "\n  Is Active             :  %s", truth(r[25]));
  std::fprintf(s, "\n  Rotation type         :  %s <Value = %d>", rotation, r[17]);
  std::fprintf(s, "\n  First media set id    :  %d", GetLittle16(r + 18));
  std::fprintf(s, "\n  Last media set id     :  %d", GetLittle16(r + 20));
  std::fprintf(s, "\n  Active media sets     :  %d", r[24]);
  std::fprintf(s, "\n  Current rot state     :  0x%04x", static_cast<unsigned>(GetLittle32(r + 28)));
  std::fprintf(s, "\n  Current media set     :  %d", GetLittle16(r + 22));
  std::fprintf(s, "\n  Auto job id           :  %s", job_text);
  // Byte 48 says whether the last automatic run completed, byte 49 whether it rotated.
  std::fprintf(s, "\n  Last auto completed?  :  %s", truth(r[48]));
  std::fprintf(s, "\n  Did auto rotate?      :  %s", truth(r[49]));
  std::fprintf(s, "\n  Last rotation time    :  %s (%lu)", last, static_cast<unsigned long>(GetLittle32(r + 32)));
  std::fprintf(s, "\n  Last session id       :  %d", GetLittle16(r + 36));
  std::fprintf(s, "\n  Last auto failed?     :  %s", truth(r[50]));
  std::fprintf(s, "\n  Time created          :  %s (%lu)", created, static_cast<unsigned long>(GetLittle32(r + 52)));
  std::fprintf(s, "\n  Time deactivated      :  %s (%lu)", deactivated,
               static_cast<unsigned long>(GetLittle32(r + 56)));
}

// The key is two zero bytes, the 17 name bytes and a final zero: 2 + 17 + 1 = 20. For another key
// offset the buffer stays as it was, but position and presence are copied either way.
void MediaLibKeyFromRecord(RecordSet*, DBKEY* key, const DataRecord* record) {
  if (key->file_offset == kMediaLibKeyOffset) {
    std::memset(key->buffer, 0, kMediaLibKeyLength);
    std::memcpy(key->buffer + 2, record->buffer, kLibraryNameSize);
  }
  key->position = record->position;
  key->is_in_db = record->present;
}

bool IsActive(RecordSet* set, const void*) { return set->working->buffer[25] != 0; }

}  // namespace

const RecordTypeOps kMediaLibOps = {MediaLibTypeName, MediaLibDump, RS_WriteKeyValue, MediaLibKeyFromRecord,
                                    CheckRecord};

// Stamps are matched through DB_CompareVersions, not by spelling, so "2.0z" gets the 2.0 files
// without being listed. A new stamp needs an entry here, or Open and Create refuse it.
const DatabaseFileDef* ControlDatabase_FileDefinitions(const char* stamp) {
  static const char* const kOld[] = {"2.0d", "2.0c", "2.0b", "2.0a", "1.8a", "0.0c", "0.0b", "0.0a"};
  for (const char* old : kOld) {
    if (DB_CompareVersions(nullptr, stamp, old) == 0) return kFiles20;
  }
  if (DB_CompareVersions(nullptr, stamp, "3.0a") == 0) return kFiles30a;
  if (DB_CompareVersions(nullptr, stamp, "3.0s") == 0) return kFiles30s;
  if (DB_CompareVersions(nullptr, stamp, "4.0a") == 0) return kFiles40;
  return nullptr;
}

// Zeroing the whole object first makes media_library start empty, which Open reads as no
// particular library. The caller releases the result with DB_Free on its base.
ControlDatabase* DB_NewControlDatabase(const PathRecord* directory, const char* required_stamp, int16_t base,
                                       const char* extension) {
  auto* db = static_cast<ControlDatabase*>(AllocOrExit(sizeof(ControlDatabase)));
  std::memset(static_cast<void*>(db), 0, sizeof(*db));
  db->base.operations = &ControlOps();
  DB_Init(&db->base, directory, required_stamp, base, extension, "System Control Database", "TMPCD");
  return db;
}

// An unknown stamp is refused before DB_CreateFiles runs, which would otherwise be given the empty
// list.
ErrorObject* ControlDatabase_Create(ControlDatabase* db) {
  if (!HasFiles(&db->base)) {
    return EH_Create(kDbWrongVersion, nullptr, "%s%s%s%s", db->base.kind_name, PATH_GetText(&db->base.directory),
                     "", db->base.required_stamp);
  }
  return DB_CreateFiles(&db->base);
}

// The key array ends with a null entry, hence two slots for one key. Callers release the finished
// set with RS_Destroy alone.
void DBMEDIA_LIB_NewSet(RecordSet* set, Database* db, int16_t current_key_offset) {
  auto** keys = static_cast<DBKEY**>(AllocOrExit(2 * sizeof(DBKEY*)));
  keys[0] = KEY_New(db, kMediaLibKeyOffset, kMediaLibKeyLength, false, false);
  KEY_SetValueTest(keys[0], 0);
  keys[1] = nullptr;
  RS_Init(set, &kMediaLibOps, keys, DREC_New(db, kRecordVariable, kQmdbOffset, kMediaLibRecordSize),
          current_key_offset);
  RS_AddFilter(set, RS_NewFilter(10, IsActive, nullptr, 0));
}

}  // namespace corelib
