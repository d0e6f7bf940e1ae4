// The indexed file engine against SQLite on the same work: records of 200 bytes with a 4-byte
// and a 36-byte unique key are inserted, then looked up at random by the 4-byte key with the
// record read. Both sides leave each operation in their files when it returns and never sync:
// the engine writes every changed node at once; SQLite runs in WAL mode with synchronous=OFF,
// autocommit, prepared statements, the 4-byte key as its primary key and a unique index on the
// 36-byte one.
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/comparison.h"
#include "corelib/db/ct_engine.h"
#include "testing/temp_machine.h"

namespace {

constexpr uint64_t kPerRepetition = 10000;  // 10 repetitions: 100,000 records a side
constexpr int kRepetitions = 10;
constexpr int kRecordSize = 200;

void Key4(uint32_t i, uint8_t* out) {
  for (int b = 0; b < 4; ++b) out[b] = static_cast<uint8_t>(i >> (24 - 8 * b));
}
void Key36(uint32_t i, uint8_t* out) {
  std::memset(out, 'k', 36);
  Key4(i * 2654435761u, out + 32);
}

// Keys in a scattered order, as record identifiers of several sources arrive.
uint32_t Id(uint64_t n) { return static_cast<uint32_t>((n * 2654435761u) ^ 0x5bd1e995u); }

struct Engine {
  Engine() {
    corelib::CT_Init(3, 20, 4);
    corelib::CT_CreateIndexFile(0, "C:\\BENCH.IDX", 4, 0, 0, 1, 1048, 0x0002);
    corelib::CT_DefineMember(0, 36, 0, 0, 1);
    corelib::CT_CreateDataFile(5, "C:\\BENCH.DAT", 16, 1048, 0x0006);
    record.assign(kRecordSize, 'r');
  }
  ~Engine() {
    corelib::CT_CloseFile(0);
    corelib::CT_CloseFile(5);
    corelib::CT_Free();
  }
  bool Insert(uint64_t n, std::string* why) {
    uint8_t k4[4], k36[36];
    for (uint64_t i = 0; i < n; ++i, ++inserted) {
      const uint32_t id = Id(inserted);
      const uint32_t at = corelib::CT_NewVarRecord(5, kRecordSize);
      std::memcpy(record.data(), &id, 4);
      Key4(id, k4);
      Key36(id, k36);
      if (at == 0 || corelib::CT_WriteVarRecord(5, at, record.data(), kRecordSize) != 0 ||
          corelib::CT_InsertKey(0, k4, at) != 0 || corelib::CT_InsertKey(1, k36, at) != 0) {
        return kel::bench::Fail(why, "engine state " + std::to_string(corelib::CT_State));
      }
    }
    return true;
  }
  bool Lookup(uint64_t n, std::string* why) {
    uint8_t k4[4];
    std::vector<uint8_t> out(kRecordSize);
    for (uint64_t i = 0; i < n; ++i) {
      const uint32_t id = Id(random() % inserted);
      Key4(id, k4);
      const uint32_t at = corelib::CT_FindKey(0, k4);
      if (at == 0 || corelib::CT_ReadVarRecord(5, at, out.data(), kRecordSize) != 0 ||
          std::memcmp(out.data(), &id, 4) != 0) {
        return kel::bench::Fail(why, "lookup failed, state " + std::to_string(corelib::CT_State));
      }
    }
    return true;
  }
  std::vector<uint8_t> record;
  uint64_t inserted = 0;
  std::mt19937 random{7};
};

struct Sqlite {
  explicit Sqlite(const std::string& path) {
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"
                     "CREATE TABLE r(k4 INTEGER PRIMARY KEY, k36 BLOB NOT NULL UNIQUE, data BLOB);",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO r VALUES(?, ?, ?)", -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "SELECT data FROM r WHERE k4 = ?", -1, &select, nullptr);
    record.assign(kRecordSize, 'r');
  }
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
      sqlite3_bind_int64(insert, 1, id);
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
      if (sqlite3_step(select) != SQLITE_ROW ||
          std::memcmp(sqlite3_column_blob(select, 0), &id, 4) != 0) {
        return kel::bench::Fail(why, "lookup failed");
      }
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
  insert.iterations = kPerRepetition;
  insert.repetitions = kRepetitions;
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
  run.Run(lookup);
  return run.Finish();
}
