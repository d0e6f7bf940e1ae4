// The indexed file engine against SQLite on the same work: records of 200 bytes with a 4-byte
// and a 36-byte unique key are inserted, then looked up at random by the 4-byte key with the
// record read. Both sides leave each operation in their files when it returns and never sync:
// the engine writes every changed node at once; SQLite runs in WAL mode with synchronous=OFF,
// autocommit, prepared statements, the 4-byte key as its primary key and a unique index on the
// 36-byte one. The record-set rows do the same work through a database of its own kind with
// RS_Save and an exact RS_Find, keys kept by the record type.
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/comparison.h"
#include "corelib/base/memory.h"
#include "corelib/base/path_record.h"
#include "corelib/db/ct_engine.h"
#include "corelib/db/database.h"
#include "corelib/db/record_set.h"
#include "corelib/errors/error_object.h"
#include "testing/temp_machine.h"

namespace {

constexpr uint64_t kPerRepetition = 10000;  // 10 repetitions: 100,000 records a side
// The untimed warm-up inserts kPerRepetition records as well, so a side holds 11 x 10,000 =
// 110,000 records when its insert comparison ends.
constexpr int kRepetitions = 10;
constexpr int kRecordSize = 200;

// Writes the number with its high byte first, so comparing keys byte by byte orders them as the
// numbers do: 0x01020304 becomes 01 02 03 04.
void Key4(uint32_t i, uint8_t* out) {
  for (int b = 0; b < 4; ++b) out[b] = static_cast<uint8_t>(i >> (24 - 8 * b));
}
// The first 32 bytes are the same in every key, so a comparison has to reach the last four to tell
// two keys apart. The multiplier is odd, so the product modulo 2^32 differs for different `i` and
// the keys stay unique.
void Key36(uint32_t i, uint8_t* out) {
  std::memset(out, 'k', 36);
  Key4(i * 2654435761u, out + 32);
}

// Keys in a scattered order, as record identifiers of several sources arrive.
uint32_t Id(uint64_t n) { return static_cast<uint32_t>((n * 2654435761u) ^ 0x5bd1e995u); }

// Drives the CT_ calls directly: index file 0 holds the 4-byte key, its member is key number 1
// with 36 bytes, and file 5 holds the records. The engine's state is global to the process, so the
// numbers used here must not clash with those of RecordSets.
struct Engine {
  Engine() {
    corelib::CT_Init(3, 40, 4);
    corelib::CT_CreateIndexFile(0, "C:\\BENCH.IDX", 4, 0, 0, 1, 1048, 0x0002);
    corelib::CT_DefineMember(0, 36, 0, 0, 1);
    corelib::CT_CreateDataFile(5, "C:\\BENCH.DAT", 16, 1048, 0x0006);
    record.assign(kRecordSize, 'r');
  }
  // main declares RecordSets after this object, so that database is closed and freed before
  // CT_Free runs here.
  ~Engine() {
    corelib::CT_CloseFile(0);
    corelib::CT_CloseFile(5);
    corelib::CT_Free();
  }
  // Adds `n` new records, carrying on from `inserted`, so repeated calls do not reuse an
  // identifier: Id gives different results for all counts below 2^32. A failure returns before the
  // count moves past the failing record.
  bool Insert(uint64_t n, std::string* why) {
    uint8_t k4[4], k36[36];
    for (uint64_t i = 0; i < n; ++i, ++inserted) {
      const uint32_t id = Id(inserted);
      const uint32_t at = corelib::CT_NewVarRecord(5, kRecordSize);
      std::memcpy(record.data(), &id, 4);
      Key4(id, k4);
      Key36(id, k36);
      // The record is written before either key is inserted, so a key does not point at space that
      // is still unfilled. Position 0 means that no space was given, and the chain stops at the
      // first step that fails.
      if (at == 0 || corelib::CT_WriteVarRecord(5, at, record.data(), kRecordSize) != 0 ||
          corelib::CT_InsertKey(0, k4, at) != 0 || corelib::CT_InsertKey(1, k36, at) != 0) {
        return kel::bench::Fail(why, "engine state " + std::to_string(corelib::CT_State));
      }
    }
    return true;
  }
  // Picks among the records already inserted; the modulo needs `inserted` above zero, so Insert
  // has to run first.
  bool Lookup(uint64_t n, std::string* why) {
    uint8_t k4[4];
    std::vector<uint8_t> out(kRecordSize);
    for (uint64_t i = 0; i < n; ++i) {
      const uint32_t id = Id(random() % inserted);
      Key4(id, k4);
      const uint32_t at = corelib::CT_FindKey(0, k4);
      // Comparing the stored identifier with the one asked for makes a key that leads to the wrong
      // record count as a failure.
      if (at == 0 || corelib::CT_ReadVarRecord(5, at, out.data(), kRecordSize) != 0 ||
          std::memcmp(out.data(), &id, 4) != 0) {
        return kel::bench::Fail(why, "lookup failed, state " + std::to_string(corelib::CT_State));
      }
    }
    return true;
  }
  std::vector<uint8_t> record;
  uint64_t inserted = 0;
  // Sqlite starts from the same seed, so with equal record counts and equal `n` both sides look up
  // the same identifiers in the same order.
  std::mt19937 random{7};
};

// A kind with the engine row's files: an index with a 4-byte key and a 36-byte member, and a
// variable-length data file; its window starts at 30, clear of the engine row's numbers.
const corelib::DatabaseMemberDef kBenchMembers[] = {{36, 0, 0, 1}, {0, 0, 0, 0}};
// The numbers 1 and 3 are the ones passed to KEY_New and DREC_New below. Number 2 has no row
// because it belongs to the 36-byte member of file 1. The row with null pointers closes the table.
const corelib::DatabaseFileDef kBenchFiles[] = {
    {1, 1, "BENCHX", 4, 1048, 0x0013, 0, 0, 1, kBenchMembers},
    {0, 3, "BENCHD", 2, 1048, 0x0017, 0, 0, 0, nullptr},
    {0, 0, nullptr, 0, 0, 0, 0, 0, 0, nullptr},
};

// Rebuilds a key from the identifier in the record's first four bytes, so Save and Find only fill
// in the record. File offset 1 takes the 4-byte form and the other key the 36-byte one.
void BenchKeyFromRecord(corelib::RecordSet*, corelib::DBKEY* key, const corelib::DataRecord* record) {
  uint32_t id;
  std::memcpy(&id, record->buffer, 4);
  if (key->file_offset == 1) {
    Key4(id, key->buffer);
  } else {
    Key36(id, key->buffer);
  }
  key->position = record->position;
  key->is_in_db = record->present;
}
void BenchNoText(corelib::RecordSet*, FILE*) {}
const corelib::RecordTypeOps kBenchOps = {BenchNoText, BenchNoText, corelib::RS_WriteKeyValue,
                                          BenchKeyFromRecord, nullptr};

// The database keeps a pointer to the `ops` member, so an object of this type must stay where it
// was built and outlive its database.
struct RecordSets {
  RecordSets() {
    ops = corelib::kGenericDatabaseOps;
    ops.get_file_definitions = [](corelib::Database*) { return kBenchFiles; };
    db = static_cast<corelib::Database*>(corelib::AllocOrExit(sizeof(corelib::Database)));
    // The memory is raw and no constructor runs on it, so it is cleared before any field is set.
    std::memset(static_cast<void*>(db), 0, sizeof(*db));
    db->operations = &ops;
    corelib::PathRecord path;
    corelib::PATH_InitDefault(&path);
    corelib::PATH_SetText(&path, "C:\\rsbench");
    corelib::DB_Init(db, &path, "4.0a", 30, ".KVD", "Bench Database", "TMPBD");
    corelib::PATH_Destroy(&path);
    created = corelib::DB_CreateFiles(db) == nullptr;  // its exclusive section stays open
    // Room for two keys and the null pointer that ends the list.
    auto** keys = static_cast<corelib::DBKEY**>(corelib::AllocOrExit(3 * sizeof(corelib::DBKEY*)));
    keys[0] = corelib::KEY_New(db, 1, 4, false, false);
    keys[1] = corelib::KEY_New(db, 2, 36, false, false);
    keys[2] = nullptr;
    corelib::RS_Init(&set, &kBenchOps, keys, corelib::DREC_New(db, corelib::kRecordVariable, 3, kRecordSize), 1);
  }
  // Takes things down in reverse: the record set with its keys first, then any exclusive section
  // still open, then the files, and the database's memory last.
  ~RecordSets() {
    corelib::RS_Destroy(&set);
    while (db->exclusive_count > 0) corelib::EH_Free(corelib::DB_EndExclusive(db));
    corelib::EH_Free(corelib::DB_CloseAll(db));
    corelib::DB_Free(db);
  }
  // Saves `n` new records under the same identifiers as the other sides. A database that could not
  // be created is reported here, since the constructor has no way to answer an error.
  bool Save(uint64_t n, std::string* why) {
    if (!created) return kel::bench::Fail(why, "the database was not created");
    for (uint64_t i = 0; i < n; ++i, ++inserted) {
      const uint32_t id = Id(inserted);
      corelib::RS_Clear(&set);
      // RS_Clear has just reset the set, so the whole record is filled again for each save, and
      // the identifier then replaces its first four bytes.
      std::memset(set.working->buffer, 'r', kRecordSize);
      std::memcpy(set.working->buffer, &id, 4);
      set.working->length = kRecordSize;
      if (corelib::ErrorObject* error = corelib::RS_Save(&set)) {
        return kel::bench::Fail(why, "save failed: code " + std::to_string(corelib::EH_FreeAndGetCode(error)));
      }
    }
    return true;
  }
  // Only the identifier is put in the working record, which is enough to derive the 4-byte key. As
  // in Engine::Lookup, `inserted` must be above zero.
  bool Find(uint64_t n, std::string* why) {
    for (uint64_t i = 0; i < n; ++i) {
      const uint32_t id = Id(random() % inserted);
      corelib::RS_Clear(&set);
      std::memcpy(set.working->buffer, &id, 4);
      corelib::ErrorObject* error = corelib::RS_Find(&set, corelib::KEY_Find, nullptr);
      if (error != nullptr || std::memcmp(set.working->buffer, &id, 4) != 0) {
        corelib::EH_Free(error);
        return kel::bench::Fail(why, "find failed");
      }
    }
    return true;
  }
  corelib::DatabaseOps ops;
  corelib::Database* db = nullptr;
  corelib::RecordSet set{};
  bool created = false;
  uint64_t inserted = 0;
  std::mt19937 random{7};
};

struct Sqlite {
  explicit Sqlite(const std::string& path) {
    sqlite3_open(path.c_str(), &db);
    // An INTEGER PRIMARY KEY is SQLite's own row number, so a look-up by k4 goes straight down the
    // table's tree without a second index. UNIQUE on k36 creates the other index.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"
                     "CREATE TABLE r(k4 INTEGER PRIMARY KEY, k36 BLOB NOT NULL UNIQUE, data BLOB);",
                 nullptr, nullptr, nullptr);
    // Preparing needs the table to exist, so it follows the CREATE. Done once here, it keeps SQL
    // parsing out of the timed loops.
    sqlite3_prepare_v2(db, "INSERT INTO r VALUES(?, ?, ?)", -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "SELECT data FROM r WHERE k4 = ?", -1, &select, nullptr);
    record.assign(kRecordSize, 'r');
  }
  // Statements go first, because sqlite3_close refuses to close a connection that still has some.
  ~Sqlite() {
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_close(db);
  }
  bool Insert(uint64_t n, std::string* why) {
    uint8_t k36[36];
    for (uint64_t i = 0; i < n; ++i, ++inserted) {
      const uint32_t id = Id(inserted);
      std::memcpy(record.data(), &id, 4);
      Key36(id, k36);
      // Identifiers use all 32 bits: Id(1) is 3320221732, which would turn negative as a 32-bit
      // int. The 64-bit bind keeps its value.
      sqlite3_bind_int64(insert, 1, id);
      // SQLITE_STATIC makes SQLite use these buffers without copying them, so they must stay
      // unchanged until the step is done. The next round binds again before it steps.
      sqlite3_bind_blob(insert, 2, k36, 36, SQLITE_STATIC);
      sqlite3_bind_blob(insert, 3, record.data(), kRecordSize, SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) return kel::bench::Fail(why, sqlite3_errmsg(db));
      sqlite3_reset(insert);
    }
    return true;
  }
  bool Lookup(uint64_t n, std::string* why) {
    for (uint64_t i = 0; i < n; ++i) {
      const uint32_t id = Id(random() % inserted);
      sqlite3_bind_int64(select, 1, id);
      // The column pointer is valid only until the statement is reset, so the comparison comes
      // before sqlite3_reset.
      if (sqlite3_step(select) != SQLITE_ROW ||
          std::memcmp(sqlite3_column_blob(select, 0), &id, 4) != 0) {
        return kel::bench::Fail(why, "lookup failed");
      }
      // Ends the read and makes the statement ready for new values; binding to one that was
      // stepped but not reset is an error.
      sqlite3_reset(select);
    }
    return true;
  }
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
  std::vector<uint8_t> record;
  uint64_t inserted = 0;
  std::mt19937 random{7};
};

}  // namespace

int main(int argc, char** argv) {
  kel::bench::Comparisons run(argc, argv);
  kel::testing::TempDir drive;
  kel::testing::MachineOptions options;
  options.extra["drives.C"] = drive.path();
  kel::testing::TempMachine machine(options);
  Engine engine;
  Sqlite sqlite(drive.path() + "/bench.sqlite");

  kel::bench::Comparison insert;
  insert.name = "ct_insert";
  insert.what = "insert a 200-byte record with a 4-byte and a 36-byte unique key, against SQLite";
  insert.unit = "records";
  // A fixed count keeps both sides' tables the same size. Sizing by time would give each side its
  // own `n`, and the later look-ups would search different amounts of data.
  insert.iterations = kPerRepetition;
  insert.repetitions = kRepetitions;
  // A median below the goal is printed as MISSED but does not change the exit status.
  insert.goal = 1.0;
  insert.above_one = "the engine writes a node per change where SQLite logs pages to its WAL";
  insert.project = {"CT_InsertKey", [&](uint64_t n, std::string* why) { return engine.Insert(n, why); }};
  insert.baseline = {"SQLite", [&](uint64_t n, std::string* why) { return sqlite.Insert(n, why); }};
  run.Run(insert);

  kel::bench::Comparison lookup;
  lookup.name = "ct_lookup";
  lookup.what = "find a record by its 4-byte key and read it, against SQLite";
  lookup.unit = "records";
  lookup.iterations = kPerRepetition;
  lookup.repetitions = kRepetitions;
  lookup.goal = 0.8;
  lookup.above_one = "the engine reads a node per level from the page cache, SQLite walks its own cache";
  lookup.project = {"CT_FindKey", [&](uint64_t n, std::string* why) { return engine.Lookup(n, why); }};
  lookup.baseline = {"SQLite", [&](uint64_t n, std::string* why) { return sqlite.Lookup(n, why); }};
  // Searches the records that the insert comparison left in `engine` and `sqlite`, so it has to
  // follow that run.
  run.Run(lookup);

  // The record-set rows: goals are 0.8 of the engine rows' goals.
  RecordSets sets;
  // A second, empty database, so the baseline of the save row starts from nothing and with the
  // same identifiers as `sets`.
  Sqlite sqlite_sets(drive.path() + "/sets.sqlite");
  kel::bench::Comparison save;
  save.name = "rs_save";
  save.what = "RS_Save of a new 200-byte record with its 4-byte and 36-byte unique keys, against SQLite";
  save.unit = "records";
  save.iterations = kPerRepetition;
  save.repetitions = kRepetitions;
  save.goal = 0.8;
  save.above_one = "a save is the engine row's writes and its keys' presence checks";
  save.project = {"RS_Save", [&](uint64_t n, std::string* why) { return sets.Save(n, why); }};
  save.baseline = {"SQLite", [&](uint64_t n, std::string* why) { return sqlite_sets.Insert(n, why); }};
  run.Run(save);

  kel::bench::Comparison find;
  find.name = "rs_find";
  find.what = "exact RS_Find of a record by its 4-byte key, the record read, against SQLite";
  find.unit = "records";
  find.iterations = kPerRepetition;
  find.repetitions = kRepetitions;
  // 0.8 of the look-up row's goal of 0.8.
  find.goal = 0.64;
  find.above_one = "a find is the engine row's look-up with the record's filters and copies";
  find.project = {"RS_Find", [&](uint64_t n, std::string* why) { return sets.Find(n, why); }};
  find.baseline = {"SQLite", [&](uint64_t n, std::string* why) { return sqlite_sets.Lookup(n, why); }};
  run.Run(find);
  return run.Finish();
}
