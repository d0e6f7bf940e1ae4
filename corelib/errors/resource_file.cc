/*
 * Finds messages and their settings by record type and ID. Lookup searches the cache, then the
 * database, then the records that AddBuiltIns compiles in, and RSC_Read and RSC_ReadCopy hand its
 * result out as a filled buffer or a new allocation. ResourceFile and ResourceDatabase point at
 * each other, because the generic database code calls back through an operations table and the
 * version stamp is itself a record, type -1 and ID 1. RSC_Open notes its outcome in open_state;
 * after a failure, lookups leave the database alone until a later RSC_Open succeeds.
 */
#include "corelib/errors/resource_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "corelib/base/list.h"
#include "corelib/base/memory.h"
#include "corelib/db/ct_engine.h"
#include "corelib/errors/error_object.h"

namespace corelib {
namespace {

// Borrowed, not owned: RSC_SetCurrent replaces it without freeing the old one, and RSC_Free clears
// it when the current file goes away.
ResourceFile* g_current = nullptr;

// The index comes first and the data file second; the row with a null name ends the table.
const DatabaseFileDef kFiles[] = {
    {1, kRscIndexFile, "HOLFNDX", 8, 1048, 0x0013, 0, 0, 0, nullptr},
    {0, kRscDataFile, "HOLFDAT", 4, 1048, 0x0017, 0, 0, 0, nullptr},
    {0, 0, nullptr, 0, 0, 0, 0, 0, 0, nullptr},
};
// Differs from kFiles in the names alone. The file numbers are the same, so the read and write
// paths need not know which set is in use.
const DatabaseFileDef kOldFiles[] = {
    {1, kRscIndexFile, "RMCNDX", 8, 1048, 0x0013, 0, 0, 0, nullptr},
    {0, kRscDataFile, "RMCDAT", 4, 1048, 0x0017, 0, 0, 0, nullptr},
    {0, 0, nullptr, 0, 0, 0, 0, 0, 0, nullptr},
};

void Put16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The bytes must match those of stored keys exactly. Type -1 with ID 1, for example, gives FF FF
// 00 00 01 00 00 00.
void MakeKey(int16_t type, uint32_t id, uint8_t key[8]) {
  Put16(key, static_cast<uint16_t>(type));
  key[2] = key[3] = 0;
  Put32(key + 4, id);
}

// Decides which types RSC_Read terminates within the caller's buffer: -1, 1, 32 to 79 and 112 to
// 127. Other types are copied as plain bytes.
bool IsText(int16_t type) {
  return type == -1 || type == 1 || (type >= 32 && type < 80) || (type >= 112 && type < 128);
}

// Copies the data, so callers may pass a buffer on their stack. At least one byte is allocated,
// which gives an empty record a real data pointer too.
ResourceRecord* NewRecord(int16_t type, uint32_t id, const void* data, int16_t length) {
  auto* record = static_cast<ResourceRecord*>(AllocOrExit(sizeof(ResourceRecord)));
  record->type = type;
  record->id = id;
  record->length = length;
  record->data = static_cast<uint8_t*>(AllocOrExit(length > 0 ? static_cast<size_t>(length) : 1));
  if (length > 0) std::memcpy(record->data, data, static_cast<size_t>(length));
  return record;
}

// Takes a void pointer so that CL_ForEach can call it. The data goes first because its pointer
// lives in the record.
void FreeRecord(void* element) {
  auto* record = static_cast<ResourceRecord*>(element);
  FreeMemory(record->data);
  FreeMemory(record);
}

// Inserting at the front means that FindIn meets the newest record first, so a later addition
// hides an earlier one with the same type and ID.
void AddBuiltIn(ResourceFile* rsc, int16_t type, uint32_t id, const void* data, int16_t length) {
  EH_Free(CL_InsertAt(rsc->built_in, 0, NewRecord(type, id, data, length)));
}

// The stored length counts the terminator: "ERROR" becomes a record of 6 bytes.
void AddText(ResourceFile* rsc, int16_t type, uint32_t id, const char* text) {
  AddBuiltIn(rsc, type, id, text, static_cast<int16_t>(std::strlen(text) + 1));
}

// Lays out a 20-byte record of type 8, little-endian: the ID at 0, the class at 4, then three
// 32-bit values at 8, 12 and 16. Bytes 6 and 7 stay zero.
void AddSeverity(ResourceFile* rsc, uint32_t id, uint16_t severity_class, uint32_t log) {
  uint8_t bytes[20] = {};
  Put32(bytes, id);
  Put16(bytes + 4, severity_class);
  Put32(bytes + 8, 0x106);
  Put32(bytes + 12, log);
  Put32(bytes + 16, 0xC4F);
  AddBuiltIn(rsc, 8, id, bytes, 20);
}

// Titles of severities and of modules share type 32. They cannot collide, since a severity ID is a
// small number while a module ID has its low 16 bits clear.
void AddBuiltIns(ResourceFile* rsc) {
  AddSeverity(rsc, 6, 8, 0x7FFF);
  AddText(rsc, 32, 6, "INTERNAL");
  AddSeverity(rsc, 5, 4, 0x1B47);
  AddText(rsc, 32, 5, "ERROR");
  AddSeverity(rsc, 3, 2, 0x1B47);
  AddText(rsc, 32, 3, "WARNING");
  AddText(rsc, 32, 0x150000, "Resource File Error");
  AddText(rsc, 32, 0x80000, "Database Error");
  AddText(rsc, 32, 0x40000, "DOS Operating System Error");
  AddText(rsc, 32, 0x170000, "Application Startup Exception");
  static const struct {
    uint32_t code;
    const char* text;
  } kDescriptions[] = {
      {0x150001, "ID: %lu TYPE: %hu not found."},
      {0x80018, "The <%s> located in <%s> does not exist."},
      {0x8001A,
       "The version of the <%s> located in <%s> is not the proper one to use with this "
       "application. Version <%s> was found but version <%s> is required."},
      {0x80019, "The <%s> located in <%s> is locked by another user."},
      {0x80015, "An attempt to open the <%s> file <%s> has failed. "},
      {0x4000D, "Permission to use the resource has been denied."},
      {0x40002, "The specified file or directory does not exist."},
      {0x170009,
       "Resources required to run this application are not found. If the volume containing the "
       "installation directory is inaccessible, recover your installation volume. Refer to the "
       "User's Guide for instructions."},
      {0x17000A,
       "Missing resource name: <%s>.Ensure that the server has a version of the specified NLM "
       "running. This is required in order to service your request."},
      {0x17002A,
       "Unable to locate application's resource files.  File <%s> could not be opened. Make sure "
       "this file exists (create it if necessary) and contains a path to your Network Quillmere "
       "installation directory."},
      {0x17002B,
       "Unable to read file <%s>. Be sure this file is accessible and that it contains a path to "
       "to the application's resource files."},
      {0x170020, "No Kelmarsden job queues were found on this server."},
  };
  // The placeholders in these texts must agree in order and kind with the arguments given to
  // EH_Create. For 0x150001 those are the ID and then the type, as in "%lu%hu".
  for (const auto& d : kDescriptions) AddText(rsc, 48, d.code, d.text);
  // Each description also gets a header of type 16 under the same ID, which leads to its titles:
  // severity 5, then the module part of the code. For 0x80018 that part is 0x80000, titled
  // "Database Error". A new description from another module needs a type 32 title for that module
  // as well.
  for (const auto& d : kDescriptions) {
    uint8_t header[16];
    Put32(header, 5);
    Put32(header + 4, d.code & 0xFFFF0000u);
    Put32(header + 8, d.code);
    Put32(header + 12, d.code);
    AddBuiltIn(rsc, 16, d.code, header, 16);
  }
}

// A linear search from the front. The cell starts out null so that an entry CL_GetAt could not
// deliver is skipped.
ResourceRecord* FindIn(ListRecord* list, int16_t type, uint32_t id) {
  for (uint32_t i = 0; i < list->count; ++i) {
    void* cell = nullptr;
    EH_Free(CL_GetAt(list, i, &cell));
    auto* record = static_cast<ResourceRecord*>(cell);
    if (record != nullptr && record->type == type && record->id == id) return record;
  }
  return nullptr;
}

// Puts the engine state in the low 16 bits, so 160 becomes 0x200A0. The unsigned cast keeps a
// negative state from spreading its sign into the module half.
ErrorObject* EngineError(int16_t state) {
  return EH_Create(0x20000u | static_cast<uint16_t>(state), nullptr, nullptr);
}

// Reads (type, ID) from the database: the record's data and its length.
ErrorObject* ReadFromDatabase(ResourceFile* rsc, int16_t type, uint32_t id, std::vector<uint8_t>* data) {
  // Opens the files for this one read. Once that succeeds, the later paths all run down to
  // DB_Close, so that opens and closes stay balanced; do not return early in between.
  Database* db = &rsc->database->base;
  if (ErrorObject* error = DB_OpenFiles(db)) return error;
  ErrorObject* error = nullptr;
  uint8_t key[8];
  MakeKey(type, id, key);
  // The engine knows files by number, which is the database's base plus the file's own number:
  // with base 0, 50 for the index and 49 for the data.
  const int16_t index = static_cast<int16_t>(db->base + rsc->index_file);
  const int16_t file = static_cast<int16_t>(db->base + rsc->data_file);
  const uint32_t position = CT_FindKey(index, key);
  // Position 0 stands for both an absent key and an engine failure; CT_State tells them apart.
  if (position == 0) {
    error = CT_State != 0 ? EngineError(CT_State)
                          : EH_Create(kRscNotFound, nullptr, "%lu%hu", id, static_cast<uint16_t>(type));
  } else {
    const uint16_t length = CT_VarRecordLength(file, position);
    std::vector<uint8_t> record(length);
    // A zero length may come without an engine state, so 160 stands in to keep the error code
    // meaningful.
    if (length == 0) {
      error = EngineError(CT_State != 0 ? CT_State : 160);
    } else if (CT_ReadVarRecord(file, position, record.data(), length) != 0) {
      error = EngineError(CT_State);
    } else {
      // The stored data length must lie within the record it came in.
      const int32_t stored = static_cast<int16_t>(record.size() >= kRscRecordHeader
                                                      ? (record[8] | record[9] << 8)
                                                      : -1);
      // "hello" is stored with length 6 in an 18-byte record, and 6 + 12 = 18 passes. A length of
      // 7 there would run past the end, and one of 0x8000 or more turns negative in the cast; both
      // give 158.
      if (stored < 0 || static_cast<size_t>(stored) + kRscRecordHeader > record.size()) {
        error = EngineError(158);
      } else {
        data->assign(record.begin() + kRscRecordHeader, record.begin() + kRscRecordHeader + stored);
      }
    }
  }
  EH_Free(DB_Close(db));
  return error;
}

// Any database error, not just a missing record, gives the built-ins their chance. The error is
// freed if one of them matches and is otherwise returned, so the caller learns the original cause.
ErrorObject* Lookup(ResourceFile* rsc, int16_t type, uint32_t id, std::vector<uint8_t>* data) {
  if (ResourceRecord* cached = FindIn(rsc->cache, type, id)) {
    data->assign(cached->data, cached->data + cached->length);
    return nullptr;
  }
  ErrorObject* error = nullptr;
  if (rsc->open_state >= 0) {
    error = ReadFromDatabase(rsc, type, id, data);
    if (error == nullptr) return nullptr;
  } else {
    error = EH_Create(kRscNotFound, nullptr, "%lu%hu", id, static_cast<uint16_t>(type));
  }
  if (ResourceRecord* built_in = FindIn(rsc->built_in, type, id)) {
    EH_Free(error);
    data->assign(built_in->data, built_in->data + built_in->length);
    return nullptr;
  }
  return error;
}

}  // namespace

ResourceDatabase* DB_NewResourceDatabase(const PathRecord* directory, const char* required_stamp,
                                         int16_t base, const char* extension, ResourceFile* owner) {
  // Built once, on the first call, and shared by the databases made here. It starts from the
  // generic operations and replaces those that depend on this kind of file; create becomes a step
  // that does nothing and succeeds.
  static const DatabaseOps kOps = [] {
    DatabaseOps ops = kGenericDatabaseOps;
    ops.create = [](Database*) -> ErrorObject* { return nullptr; };
    ops.get_file_definitions = ResourceDatabase_GetFileDefinitions;
    ops.open = ResourceDatabase_Open;
    ops.read_version = ResourceDatabase_ReadVersion;
    ops.write_version = ResourceDatabase_WriteVersion;
    return ops;
  }();
  auto* db = static_cast<ResourceDatabase*>(AllocOrExit(sizeof(ResourceDatabase)));
  std::memset(static_cast<void*>(db), 0, sizeof(*db));
  // The operations and the owner are in place before DB_Init, which is given no file table and so
  // depends on get_file_definitions for it.
  db->base.operations = &kOps;
  db->owner = owner;
  DB_Init(&db->base, directory, required_stamp, base, extension, "Resource File", "TMPRD");
  return db;
}

// Only the exact stamp "1.0v" selects the old names; "1.0w" already gets the new ones.
const DatabaseFileDef* ResourceDatabase_GetFileDefinitions(Database* db) {
  return std::strcmp(db->required_stamp, "1.0v") == 0 ? kOldFiles : kFiles;
}

ErrorObject* ResourceDatabase_Open(Database* db) { return DB_Open(db); }

// Reads through ReadFromDatabase rather than Lookup, so neither the cache nor an earlier failed
// open can stand in for what the files hold. The stamp is cleared first and therefore stays empty
// if the read fails.
ErrorObject* ResourceDatabase_ReadVersion(Database* db) {
  std::memset(db->current_stamp, 0, sizeof(db->current_stamp));
  // Valid only while base remains the first member of ResourceDatabase.
  auto* rdb = reinterpret_cast<ResourceDatabase*>(db);
  std::vector<uint8_t> data;
  ErrorObject* error = ReadFromDatabase(rdb->owner, -1, 1, &data);
  if (error != nullptr) return error;
  const size_t n = std::min<size_t>(data.size(), sizeof(db->current_stamp) - 1);
  std::memcpy(db->current_stamp, data.data(), n);
  db->current_stamp[sizeof(db->current_stamp) - 1] = '\0';
  return nullptr;
}

// Stores the stamp with its terminator: "4.0a" is written as 5 bytes.
ErrorObject* ResourceDatabase_WriteVersion(Database* db) {
  auto* rdb = reinterpret_cast<ResourceDatabase*>(db);
  return RSC_WriteRecord(rdb->owner, -1, 1, db->current_stamp,
                         static_cast<int16_t>(strnlen(db->current_stamp, 5) + 1));
}

ErrorObject* RSC_WriteRecord(ResourceFile* rsc, int16_t type, uint32_t id, const void* data,
                             int16_t length) {
  if (data == nullptr || length <= 0) {
    return EH_Create(kRscNotFound, nullptr, "%lu%hu", id, static_cast<uint16_t>(type));
  }
  Database* db = &rsc->database->base;
  const int16_t index = static_cast<int16_t>(db->base + rsc->index_file);
  const int16_t file = static_cast<int16_t>(db->base + rsc->data_file);
  // Zero-filled so that the reserved bytes 2, 3, 10 and 11 are stored as zeros.
  std::vector<uint8_t> record(kRscRecordHeader + static_cast<size_t>(length), 0);
  Put16(record.data(), static_cast<uint16_t>(type));
  Put32(record.data() + 4, id);
  Put16(record.data() + 8, static_cast<uint16_t>(length));
  std::memcpy(record.data() + kRscRecordHeader, data, static_cast<size_t>(length));
  // Cannot overflow: the longest data is 32767 bytes, and with the 12-byte header that makes
  // 32779.
  const uint16_t size = static_cast<uint16_t>(record.size());
  const uint32_t position = CT_NewVarRecord(file, size);
  if (position == 0) return EngineError(CT_State);
  if (CT_WriteVarRecord(file, position, record.data(), size) != 0) return EngineError(CT_State);
  uint8_t key[8];
  MakeKey(type, id, key);
  // The key goes in last, so it never refers to a record that is not yet written. If it is
  // refused, the error is built before CT_FreeVarRecord runs, to capture the state of the failed
  // insert.
  if (CT_InsertKey(index, key, position) != 0) {
    ErrorObject* error = EngineError(CT_State);
    CT_FreeVarRecord(file, position);
    return error;
  }
  return nullptr;
}

ResourceFile* RSC_New(PathRecord* directory, const char* required_stamp) {
  auto* rsc = static_cast<ResourceFile*>(AllocOrExit(sizeof(ResourceFile)));
  rsc->cache = CL_NewPointerList(1000, 20);
  rsc->built_in = CL_NewPointerList(1000, 20);
  rsc->index_file = kRscIndexFile;
  rsc->data_file = kRscDataFile;
  rsc->open_state = 0;
  rsc->database = DB_NewResourceDatabase(directory, required_stamp, 0, ".RSF", rsc);
  // The directory belongs to this function, and it may go only after the database has been set up
  // from it.
  PATH_Free(directory);
  AddBuiltIns(rsc);
  return rsc;
}

void RSC_Free(ResourceFile* rsc) {
  if (rsc == nullptr) return;
  DB_Free(&rsc->database->base);
  // The lists hold bare pointers, so the records are freed before the lists that lead to them.
  CL_ForEach(rsc->cache, FreeRecord);
  CL_Free(rsc->cache);
  CL_ForEach(rsc->built_in, FreeRecord);
  CL_Free(rsc->built_in);
  if (g_current == rsc) g_current = nullptr;
  FreeMemory(rsc);
}

ResourceFile* RSC_GetCurrent() { return g_current; }
void RSC_SetCurrent(ResourceFile* rsc) { g_current = rsc; }

// The only place that changes open_state after RSC_New. RSC_Close leaves it alone, so lookups
// after a close still reach the database by opening the files themselves.
ErrorObject* RSC_Open(ResourceFile* rsc) {
  Database* db = &rsc->database->base;
  ErrorObject* error = db->operations->open(db);
  rsc->open_state = error == nullptr ? 1 : -1;
  return error;
}

ErrorObject* RSC_OpenFiles(ResourceFile* rsc) {
  Database* db = &rsc->database->base;
  return db->operations->open_files(db);
}

ErrorObject* RSC_Close(ResourceFile* rsc) {
  Database* db = &rsc->database->base;
  return db->operations->close(db);
}

// Returns 1 only if no file in the null-terminated array has an open count of zero.
int RSC_IsOpen(ResourceFile* rsc) {
  Database* db = &rsc->database->base;
  for (int i = 0; db->files[i] != nullptr; ++i) {
    if (db->files[i]->open_count == 0) return 0;
  }
  return 1;
}

// A size of 0 succeeds without touching the buffer. A text is cut to size - 1 bytes and
// terminated: "Resource File Error" in 6 bytes reads "Resou". Other data shorter than the buffer
// leaves the rest of it unchanged, and the caller is not told how much was copied.
ErrorObject* RSC_Read(ResourceFile* rsc, void* buffer, size_t size, int16_t type, uint32_t id) {
  std::vector<uint8_t> data;
  if (ErrorObject* error = Lookup(rsc, type, id, &data)) return error;
  if (size == 0) return nullptr;
  auto* out = static_cast<uint8_t*>(buffer);
  if (IsText(type)) {
    const size_t n = std::min(data.size(), size - 1);
    std::memcpy(out, data.data(), n);
    out[n] = 0;
  } else {
    std::memcpy(out, data.data(), std::min(data.size(), size));
  }
  return nullptr;
}

ErrorObject* RSC_ReadCopy(ResourceFile* rsc, void** copy, int16_t type, uint32_t id, int16_t* length) {
  std::vector<uint8_t> data;
  if (ErrorObject* error = Lookup(rsc, type, id, &data)) return error;
  auto* bytes = static_cast<uint8_t*>(AllocOrRetry(data.size() + 1));
  if (bytes == nullptr) return EH_Create(NtCode(12), nullptr, nullptr);
  if (!data.empty()) std::memcpy(bytes, data.data(), data.size());
  bytes[data.size()] = 0;  // a text copy is terminated even when its record lacks the terminator
  *copy = bytes;
  // Leaves out the extra terminator: "hello" is stored as 6 bytes, allocated as 7 and reported as
  // 6.
  if (length != nullptr) *length = static_cast<int16_t>(data.size());
  return nullptr;
}

// Zero matches any type or any ID, so (0, 0) empties the cache. After a removal the index stays
// put, because the next entry has moved into its place.
void RSC_FlushCache(ResourceFile* rsc, int16_t type, uint32_t id) {
  for (uint32_t i = 0; i < rsc->cache->count;) {
    void* cell = nullptr;
    EH_Free(CL_GetAt(rsc->cache, i, &cell));
    auto* record = static_cast<ResourceRecord*>(cell);
    if ((type == 0 || record->type == type) && (id == 0 || record->id == id)) {
      EH_Free(CL_RemoveAt(rsc->cache, i, nullptr));
      FreeRecord(record);
    } else {
      ++i;
    }
  }
}

// Only the presence of record type 9, ID 0x80003 counts, not its content. No built-in has that
// key, and any error reads as false.
bool IsSecondEdition() {
  if (g_current == nullptr) return false;
  void* copy = nullptr;
  ErrorObject* error = RSC_ReadCopy(g_current, &copy, 9, 0x80003);
  const bool found = error == nullptr;
  EH_Free(error);
  FreeMemory(copy);
  return found;
}

}  // namespace corelib
