/*
 * Tests record sets against a real engine and database files in a temporary directory, using a
 * small record type defined here. The fixture creates the database, leaves its exclusive section
 * open so that saves can write, and offers helpers that save, find and walk through the set. Many
 * tests then reach below the set, with CT_ calls on the index or DREC_ calls on the data, to make
 * states a normal save would not leave, and check how searches, saves and CheckRecord deal with
 * them. The set's callback collects error codes in g_told, which SetUp clears.
 */
#include "corelib/db/record_set.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corelib/base/list.h"
#include "corelib/base/memory.h"
#include "corelib/db/check_record.h"
#include "corelib/db/ct_engine.h"
#include "corelib/db/database.h"
#include "corelib/errors/error_object.h"
#include "testing/temp_machine.h"

namespace corelib {
namespace {

// A small record type with two keys over one index: a unique key of type 1 and an identifier
// (offset 1), and a group key with duplicates (offset 2). Records are 16 bytes, variable-length:
// identifier u32, group u32, eight letters.
const DatabaseMemberDef kMembers[] = {{4, 0, 1, 1}, {0, 0, 0, 0}};
const DatabaseFileDef kDefinitions[] = {
    {1, 1, "PRTX", 6, 1048, 0x0013, 0, 0, 1, kMembers},
    {0, 3, "PRTD", 2, 1048, 0x0017, 0, 0, 0, nullptr},
    {0, 0, nullptr, 0, 0, 0, 0, 0, 0, nullptr},
};
constexpr int16_t kIdKey = 1;
constexpr int16_t kGroupKey = 2;
constexpr uint16_t kPartType = 1;

// The generic table is copied and one entry replaced. It is static because the database keeps a
// pointer to it.
const DatabaseOps& PartOps() {
  static DatabaseOps ops = [] {
    DatabaseOps o = kGenericDatabaseOps;
    o.get_file_definitions = [](Database*) { return kDefinitions; };
    return o;
  }();
  return ops;
}

// Records hold their numbers little-endian, but keys hold them big-endian so that byte order in
// the index equals numeric order. Identifier 10 becomes 00 01 00 00 00 0A, the first two bytes
// being the type. The whole buffer is zeroed first so that no bytes of an earlier value remain.
void PartKeyFromRecord(RecordSet*, DBKEY* key, const DataRecord* record) {
  std::memset(key->buffer, 0, KEY_BufferLength(key));
  if (key->file_offset == kIdKey) {
    PutBigEndian16(key->buffer, kPartType);
    PutBigEndian32(key->buffer + 2, GetLittle32(record->buffer));
  } else {
    PutBigEndian32(key->buffer, GetLittle32(record->buffer + 4));
  }
  key->position = record->position;
  // The key takes its state from the record given: a record not yet written gives a key that is
  // not in the index.
  key->is_in_db = record->present;
}

void PartTypeName(RecordSet*, FILE* stream) { std::fputs("PART", stream); }
void PartDump(RecordSet* set, FILE* stream) {
  std::fprintf(stream, "\n  Id : %u", static_cast<unsigned>(GetLittle32(set->working->buffer)));
}

const RecordTypeOps kPartOps = {PartTypeName, PartDump, RS_WriteKeyValue, PartKeyFromRecord, CheckRecord};

void NewPartSet(RecordSet* set, Database* db, int16_t current) {
  // Two keys and the closing null. The array comes from AllocOrExit because RS_Destroy releases it
  // with FreeMemory.
  auto** keys = static_cast<DBKEY**>(AllocOrExit(3 * sizeof(DBKEY*)));
  keys[0] = KEY_New(db, kIdKey, 6, false, false);
  // This limits the identifier key to entries whose first two bytes are the type, 1; the index may
  // hold entries of other types as well.
  KEY_SetValueTest(keys[0], kPartType);
  keys[1] = KEY_New(db, kGroupKey, 4, false, true);
  keys[2] = nullptr;
  RS_Init(set, &kPartOps, keys, DREC_New(db, kRecordVariable, 3, 16), current);
}

// The letters must fit their eight bytes, since strlen alone decides how much is copied. The
// length is set to 16 each time, so a test wanting a shorter record changes it afterwards.
void SetPart(RecordSet* set, uint32_t id, uint32_t group, const char* letters) {
  PutLittle32(set->working->buffer, id);
  PutLittle32(set->working->buffer + 4, group);
  std::memset(set->working->buffer + 8, 0, 8);
  std::memcpy(set->working->buffer + 8, letters, std::strlen(letters));
  set->working->length = 16;
}

// Uses up the chain, so the error must not be touched after the call.
uint32_t Code(ErrorObject* error) { return error == nullptr ? 0 : EH_FreeAndGetCode(error); }

// Codes of a chain, root cause first.
std::vector<uint32_t> Codes(ErrorObject* error) {
  // The codes are collected before the chain is freed; like Code, this consumes its argument.
  std::vector<uint32_t> codes;
  for (ErrorObject* e = error; e != nullptr; e = e->next) codes.push_back(e->code);
  EH_Free(error);
  return codes;
}

// Callbacks record what a search met.
std::vector<uint32_t> g_told;
// Returning null lets the search go on. Codes pile up over several calls until a test clears the
// list, and a single dangling key met by a search adds the whole chain, not one code.
ErrorObject* Tell(void*, ErrorObject* chain, RecordSet*, DBKEY*) {
  for (ErrorObject* e = chain; e != nullptr; e = e->next) g_told.push_back(e->code);
  EH_Free(chain);
  return nullptr;
}

// Gives each test an empty parts database and a set whose current key is the identifier key.
class RecordSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kel::testing::MachineOptions options;
    options.extra["drives.C"] = drive_.path();
    machine_ = std::make_unique<kel::testing::TempMachine>(options);
    // The engine calls take no handle, so its state is shared by the whole process and is released
    // before being set up again.
    CT_Free();
    ASSERT_EQ(CT_Init(3, 132, 4), 0);
    db_ = static_cast<Database*>(AllocOrExit(sizeof(Database)));
    std::memset(static_cast<void*>(db_), 0, sizeof(*db_));
    db_->operations = &PartOps();
    PathRecord path;
    PATH_InitDefault(&path);
    PATH_SetText(&path, "C:\\parts");
    DB_Init(db_, &path, "4.0a", 10, ".KVD", "Parts Database", "TMPPD");
    PATH_Destroy(&path);
    ASSERT_EQ(DB_CreateFiles(db_), nullptr);  // leaves its exclusive section open
    NewPartSet(&set_, db_, kIdKey);
    // Has to follow NewPartSet, because RS_Init installs RS_ReportError.
    set_.error_callback = Tell;
    g_told.clear();
  }
  void TearDown() override {
    // The set goes first, since its keys and records were made for this database.
    RS_Destroy(&set_);
    while (db_->exclusive_count > 0) EH_Free(DB_EndExclusive(db_));
    DB_Free(db_);
    CT_Free();
  }

  ErrorObject* Save(uint32_t id, uint32_t group, const char* letters) {
    // Without the clear, a record found earlier would still be in stored and this would update it
    // instead of adding a new one.
    RS_Clear(&set_);
    SetPart(&set_, id, group, letters);
    return RS_Save(&set_);
  }
  // The identifier found first by the search, or 0.
  uint32_t FindId(uint32_t id) {
    // Group and letters can stay empty because the identifier key is built from the identifier
    // alone. This needs that key to be current. Any error gives 0, so tests do not use 0 as an
    // identifier.
    RS_Clear(&set_);
    SetPart(&set_, id, 0, "");
    ErrorObject* error = RS_FindExact(&set_);
    if (error != nullptr) {
      EH_Free(error);
      return 0;
    }
    return GetLittle32(set_.working->buffer);
  }
  std::vector<uint32_t> Walk(int16_t key) {
    RS_SelectKey(&set_, key);
    std::vector<uint32_t> ids;
    RS_Clear(&set_);
    ErrorObject* error = RS_FindFirst(&set_);
    // Each step starts from the working record the last one left, so nothing may change it inside
    // the loop.
    while (error == nullptr) {
      ids.push_back(GetLittle32(set_.working->buffer));
      error = RS_FindNext(&set_);
    }
    // A walk has to end by running out of entries; another error would mean a cut-off list.
    EXPECT_EQ(Code(error), kDbNotFound);
    // The identifier key is made current again because FindId depends on it.
    RS_SelectKey(&set_, kIdKey);
    return ids;
  }
  // Entries of a member, as (key bytes, position), in index order.
  std::vector<std::pair<std::string, uint32_t>> Entries(int16_t offset, size_t length) {
    std::vector<std::pair<std::string, uint32_t>> out;
    // A key of all zeros sorts lowest, so the first entry at or above it is the first in the
    // index.
    uint8_t from[16] = {};
    uint8_t found[16];
    // The engine's number for an index is its offset added to the 10 given to DB_Init: 11 for
    // identifiers, 12 for groups.
    uint32_t at = CT_FindKeyAtLeast(static_cast<int16_t>(10 + offset), from, found);
    while (at != 0) {
      out.emplace_back(std::string(reinterpret_cast<char*>(found), length), at);
      at = CT_NextKey(static_cast<int16_t>(10 + offset), found);
    }
    return out;
  }

  kel::testing::TempDir drive_;
  std::unique_ptr<kel::testing::TempMachine> machine_;
  Database* db_ = nullptr;
  RecordSet set_{};
};

TEST_F(RecordSetTest, SavedRecordsAreFoundByEveryKeyAndWalkedInKeyOrder) {
  // Saved out of identifier order, so that the walks cannot pass by merely following the order of
  // saving.
  ASSERT_EQ(Save(30, 7, "gamma"), nullptr);
  ASSERT_EQ(Save(10, 9, "alpha"), nullptr);
  ASSERT_EQ(Save(20, 7, "beta"), nullptr);
  EXPECT_EQ(FindId(20), 20u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(set_.working->buffer + 8)), "beta");
  EXPECT_EQ(set_.stored->present, 1);
  // 25 lies between two stored identifiers; an exact find must not settle for the neighbour, 30.
  EXPECT_EQ(FindId(25), 0u);
  EXPECT_EQ(Walk(kIdKey), (std::vector<uint32_t>{10, 20, 30}));
  // Group 7 holds two records; within a value, by position (the order they were saved).
  EXPECT_EQ(Walk(kGroupKey), (std::vector<uint32_t>{30, 20, 10}));

  // The id key holds 00 01 and the identifier most significant byte first.
  auto ids = Entries(kIdKey, 6);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0].first, std::string("\x00\x01\x00\x00\x00\x0A", 6));
  // Walk backwards from the last.
  RS_Clear(&set_);
  ASSERT_EQ(RS_FindLast(&set_), nullptr);
  EXPECT_EQ(GetLittle32(set_.working->buffer), 30u);
  ASSERT_EQ(RS_FindPrev(&set_), nullptr);
  EXPECT_EQ(GetLittle32(set_.working->buffer), 20u);
}

TEST_F(RecordSetTest, AnUpdateMovesItsChangedKeysAndADeleteTakesEveryKey) {
  ASSERT_EQ(Save(10, 1, "alpha"), nullptr);
  ASSERT_EQ(Save(20, 1, "beta"), nullptr);
  ASSERT_EQ(FindId(10), 10u);
  const uint32_t position = set_.working->position;
  // FindId left the old values in stored, so this save is an update and write_keys can tell that
  // both keys changed.
  PutLittle32(set_.working->buffer, 15);      // a new identifier
  PutLittle32(set_.working->buffer + 4, 2);   // and a new group
  ASSERT_EQ(RS_Save(&set_), nullptr);
  EXPECT_EQ(set_.working->position, position);  // rewritten in place
  EXPECT_EQ(FindId(10), 0u);
  EXPECT_EQ(FindId(15), 15u);
  EXPECT_EQ(Entries(kIdKey, 6).size(), 2u);
  // 20 is still in group 1 and 15 has moved to group 2, so 20 comes first.
  EXPECT_EQ(Walk(kGroupKey), (std::vector<uint32_t>{20, 15}));

  ASSERT_EQ(FindId(15), 15u);
  // Working still equals stored after the find, so the delete needs no search of its own.
  ASSERT_EQ(RS_Delete(&set_), nullptr);
  EXPECT_EQ(set_.working->present, 0);
  EXPECT_EQ(Walk(kIdKey), (std::vector<uint32_t>{20}));
  EXPECT_EQ(Entries(kGroupKey, 4).size(), 1u);
  // Deleting what is not there is no error and deletes nothing.
  RS_Clear(&set_);
  SetPart(&set_, 99, 0, "");
  EXPECT_EQ(RS_Delete(&set_), nullptr);
  EXPECT_EQ(Walk(kIdKey), (std::vector<uint32_t>{20}));
}

TEST_F(RecordSetTest, KeysOfAnotherTypeAreNeitherWalkedNorFound) {
  ASSERT_EQ(Save(10, 1, "alpha"), nullptr);
  ASSERT_EQ(Save(20, 1, "beta"), nullptr);
  // Another type's entries around and between ours: type 0 sorts first, type 2 last.
  const uint8_t before[6] = {0x00, 0x00, 0, 0, 0, 5};
  const uint8_t after[6] = {0x00, 0x02, 0, 0, 0, 5};
  ASSERT_EQ(CT_InsertKey(10 + kIdKey, before, 518), 0);
  ASSERT_EQ(CT_InsertKey(10 + kIdKey, after, 518), 0);
  // The walk has to step over the type 0 entry at its start and stop before the type 2 entry at
  // its end.
  EXPECT_EQ(Walk(kIdKey), (std::vector<uint32_t>{10, 20}));
  RS_Clear(&set_);
  // The last entry of the index is of type 2, so the search has to end on the last one of type 1.
  ASSERT_EQ(RS_FindLast(&set_), nullptr);
  EXPECT_EQ(GetLittle32(set_.working->buffer), 20u);

  // A key of another type is refused by every key operation.
  DBKEY* foreign = KEY_Clone(set_.keys[0]);
  std::memcpy(foreign->buffer, after, 6);
  // The root cause comes first and the operation that failed on it second.
  EXPECT_EQ(Codes(KEY_Find(foreign)), (std::vector<uint32_t>{kDbKeyNotOfType, kDbCannotFindKey}));
  EXPECT_EQ(Codes(KEY_Add(foreign)), (std::vector<uint32_t>{kDbKeyNotOfType, kDbCannotAddKey}));
  EXPECT_EQ(Codes(KEY_Delete(foreign)), (std::vector<uint32_t>{kDbKeyNotOfType, kDbCannotDeleteKey}));
  KEY_Free(foreign);
}

TEST_F(RecordSetTest, PresenceTests) {
  DBKEY* key = KEY_New(db_, kIdKey, 6, false, false);
  // The first two bytes are read as a signed big-endian number: FF FE is -2 and FF FD is -3. The
  // cases sit on both ends of the range, which are inclusive, and just outside them. 05 00 would
  // pass the value test if the bytes were read the other way round.
  struct Case {
    uint8_t high, low;
    bool value_test_5, range_minus2_to_3;
  } cases[] = {
      {0x00, 0x05, true, false}, {0x00, 0x03, false, true},  {0xFF, 0xFE, false, true},
      {0xFF, 0xFD, false, false}, {0x05, 0x00, false, false}, {0x00, 0x04, false, false},
  };
  for (const Case& c : cases) {
    key->buffer[0] = c.high;
    key->buffer[1] = c.low;
    KEY_SetValueTest(key, 5);
    EXPECT_EQ(KEY_IsPresent(key), c.value_test_5) << int(c.high) << " " << int(c.low);
    // The range test replaces the value test: 00 05 passed above and is refused now.
    KEY_SetRangeTest(key, -2, 3);
    EXPECT_EQ(KEY_IsPresent(key), c.range_minus2_to_3) << int(c.high) << " " << int(c.low);
  }
  KEY_Free(key);
}

TEST_F(RecordSetTest, ADanglingKeyIsRemovedAndTheSearchGoesOn) {
  ASSERT_EQ(Save(10, 1, "alpha"), nullptr);
  ASSERT_EQ(Save(20, 1, "beta"), nullptr);
  ASSERT_EQ(Save(30, 1, "gamma"), nullptr);
  // Record 20's data goes, its keys stay.
  ASSERT_EQ(FindId(20), 20u);
  // Deleting through the record alone bypasses RS_Delete, which would have taken the keys as well.
  ASSERT_EQ(DREC_Delete(set_.stored), nullptr);

  // From 10 the step to 20 fails to read; the entry is removed and the same step, repeated,
  // reaches 30.
  EXPECT_EQ(Walk(kIdKey), (std::vector<uint32_t>{10, 30}));
  // The read failure supplies the first two codes and DropDanglingKey chains the third before
  // calling the callback.
  EXPECT_EQ(g_told, (std::vector<uint32_t>{0x20000u | 158, kDbCannotReadRecord, kDbDanglingKey}));
  EXPECT_EQ(Entries(kIdKey, 6).size(), 2u);  // removed
  g_told.clear();
  // The record's group entry is separate and still dangles, so this walk meets it and reports
  // three more codes.
  EXPECT_EQ(Walk(kGroupKey), (std::vector<uint32_t>{10, 30}));
  EXPECT_EQ(g_told.size(), 3u);
  EXPECT_EQ(FindId(20), 0u);
}

TEST_F(RecordSetTest, ADanglingKeyThatCannotBeRemovedEndsAnExactFindAndIsPassedByAWalk) {
  ASSERT_EQ(Save(10, 1, "alpha"), nullptr);
  ASSERT_EQ(Save(20, 1, "beta"), nullptr);
  ASSERT_EQ(Save(30, 1, "gamma"), nullptr);
  ASSERT_EQ(FindId(20), 20u);
  ASSERT_EQ(DREC_Delete(set_.stored), nullptr);
  // Outside its section a reader's files are read-only: every removal fails.
  while (db_->exclusive_count > 0) ASSERT_EQ(DB_EndExclusive(db_), nullptr);
  // Opened again without an exclusive section, so the set can read but not write.
  ASSERT_EQ(DB_OpenFiles(db_), nullptr);

  RS_Clear(&set_);
  SetPart(&set_, 20, 0, "");
  // The removal fails with the state DropDanglingKey treats as unable to write. It drops both
  // errors, and an exact find, having no next step, answers plain not found.
  EXPECT_EQ(Codes(RS_FindExact(&set_)), (std::vector<uint32_t>{kDbNotFound}));
  EXPECT_EQ(Walk(kIdKey), (std::vector<uint32_t>{10, 30}));
  // The callback is told only after an entry has really been removed.
  EXPECT_TRUE(g_told.empty());
  EXPECT_EQ(Entries(kIdKey, 6).size(), 3u);  // still there for the check to repair
  EH_Free(DB_Close(db_));
}

TEST_F(RecordSetTest, AFailedSaveUndoesOnlyWhatItWrote) {
  ASSERT_EQ(Save(10, 1, "alpha"), nullptr);
  ASSERT_EQ(Save(20, 2, "beta"), nullptr);
  // A new record whose identifier is taken: nothing of it stays.
  const auto before = Entries(kGroupKey, 4);
  // The data is written first and the identifier key then fails as a duplicate. The entry in its
  // way leads to a readable record, so it is not cleared, and UndoSave deletes the new record.
  ErrorObject* error = Save(20, 3, "clash");
  EXPECT_TRUE(RS_HasEngineState(error, 2));
  EXPECT_TRUE(EH_HasCode(error, kDbCannotAddKey));
  EH_Free(error);
  EXPECT_EQ(Entries(kGroupKey, 4), before);
  EXPECT_EQ(FindId(20), 20u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(set_.working->buffer + 8)), "beta");

  // An update to a taken identifier: the old record and its keys stay as they were.
  ASSERT_EQ(FindId(10), 10u);
  // Both values change, but the identifier key comes first and fails, so the group key is never
  // tried. The old bytes must still be written back, since the data was already rewritten.
  PutLittle32(set_.working->buffer, 20);
  PutLittle32(set_.working->buffer + 4, 5);
  error = RS_Save(&set_);
  EXPECT_TRUE(RS_HasEngineState(error, 2));
  EH_Free(error);
  EXPECT_EQ(Entries(kGroupKey, 4), before);
  ASSERT_EQ(FindId(10), 10u);
  EXPECT_EQ(GetLittle32(set_.working->buffer + 4), 1u);

}

TEST_F(RecordSetTest, ARecordGrownPastItsSlotKeepsItsOldBytesAndKeys) {
  // A record grown past its slot cannot be rewritten in place: it keeps its old bytes and keys.
  RS_Clear(&set_);
  SetPart(&set_, 40, 4, "");
  // Stored with eight bytes, identifier and group only, so the slot is small; the record saved
  // next keeps it from growing in place.
  set_.working->length = 8;
  ASSERT_EQ(RS_Save(&set_), nullptr);
  ASSERT_EQ(Save(50, 5, "after"), nullptr);
  const auto grown_before = Entries(kGroupKey, 4);
  ASSERT_EQ(FindId(40), 40u);
  EXPECT_EQ(set_.working->length, 8);
  set_.working->length = 16;
  PutLittle32(set_.working->buffer + 4, 6);
  ErrorObject* error = RS_Save(&set_);
  // The data write itself fails, so RS_Save returns before touching a key and there is nothing to
  // undo.
  EXPECT_TRUE(RS_HasEngineState(error, 148));
  EXPECT_TRUE(EH_HasCode(error, kDbCannotWriteRecord));
  EH_Free(error);
  ASSERT_EQ(FindId(40), 40u);
  EXPECT_EQ(GetLittle32(set_.working->buffer + 4), 4u);
  EXPECT_EQ(Entries(kGroupKey, 4), grown_before);
  EXPECT_EQ(Walk(kIdKey), (std::vector<uint32_t>{40, 50}));
}

TEST_F(RecordSetTest, ASaveMeetingAStaleEntryRemovesItAndSaves) {
  // Identifier 10's key points into the middle of record 20, where no record starts.
  ASSERT_EQ(Save(20, 2, "beta"), nullptr);
  const uint8_t key10[6] = {0, 1, 0, 0, 0, 10};
  // The entry occupies the value 10 but leads 12 bytes into another record, so a read there finds
  // no record.
  ASSERT_EQ(CT_InsertKey(10 + kIdKey, key10, set_.working->position + 12), 0);
  ErrorObject* saved = Save(10, 4, "again");
  ASSERT_EQ(saved, nullptr) << ::testing::PrintToString(Codes(saved));
  // One code here, not three: ClearedStaleEntry frees the read error and builds a new chain for
  // the callback.
  EXPECT_EQ(g_told, (std::vector<uint32_t>{kDbDanglingKey}));
  ASSERT_EQ(FindId(10), 10u);
  EXPECT_EQ(GetLittle32(set_.working->buffer + 4), 4u);
  // The value now leads to the record just saved, whose position FindId put into the working
  // record.
  EXPECT_EQ(CT_FindKey(10 + kIdKey, key10), set_.working->position);
}

TEST_F(RecordSetTest, FiltersRunInDescendingPriorityAndRejectRecords) {
  static std::string order;
  // The lambda captures nothing, so it converts to the plain function pointer a filter needs; that
  // is why order is static.
  auto test = [](RecordSet*, const void* argument) {
    const char* a = static_cast<const char*>(argument);
    order += a[0];
    return a[1] == 'y';
  };
  // Priority, name, accepts: the list keeps descending priority; a filter of a priority already
  // held (and not above the first) goes before the ones of its priority.
  RS_AddFilter(&set_, RS_NewFilter(5, test, "ay", 3));
  // The list grows as a, then b a, then b c a, then b d c a, and last b d c a e. The length 3
  // takes in the closing zero of the text.
  RS_AddFilter(&set_, RS_NewFilter(9, test, "by", 3));
  RS_AddFilter(&set_, RS_NewFilter(5, test, "cy", 3));
  RS_AddFilter(&set_, RS_NewFilter(7, test, "dy", 3));
  RS_AddFilter(&set_, RS_NewFilter(1, test, "en", 3));
  ASSERT_EQ(Save(10, 1, "alpha"), nullptr);
  order.clear();
  // The rejecting filter has the lowest priority, so all five run before the record is refused and
  // the order can be seen whole.
  EXPECT_EQ(FindId(10), 0u);  // the last filter rejects it
  EXPECT_EQ(order, "bdcae");
}

TEST_F(RecordSetTest, AnUnknownKeyOffsetLeavesTheCurrentKey) {
  EXPECT_EQ(RS_SelectKey(&set_, kGroupKey), kIdKey);
  // The answer is the key that was current before the call, which here is also the one that stays
  // current.
  EXPECT_EQ(RS_SelectKey(&set_, 9), kGroupKey);  // reported, not returned
  EXPECT_EQ(set_.current_key->file_offset, kGroupKey);
}

std::string DumpOf(const DBKEY* key) {
  char* text = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  KEY_Dump(key, stream);
  // The stream must be closed before text and size are read, as closing brings them up to date.
  // The buffer then belongs to the caller and is released with free.
  std::fclose(stream);
  std::string out(text, size);
  std::free(text);
  return out;
}

TEST_F(RecordSetTest, KeyDump) {
  DBKEY* key = KEY_New(db_, kGroupKey, 4, true, true);
  PutBigEndian32(key->buffer, 0x0102A0FF);
  key->position = 518;
  key->is_in_db = 1;
  const std::string dump = DumpOf(key);
  // The text is compared exactly as far as the starting address, which differs from run to run;
  // the parts after it are searched for separately. The file number printed is the offset, 2.
  const std::string head =
      "\n\nInstance :  DBKEY"
      "\n  File Number   : 2"
      "\n  Position      : 518"
      "\n  IsInDb        : TRUE"
      "\n  Write Zeros   : TRUE"
      "\n  AllowsDups    : TRUE"
      "\n  Data          :"
      "\n    Starting Address = ";
  ASSERT_EQ(dump.substr(0, head.size()), head);
  EXPECT_NE(dump.find("Length = 0x4\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("01 02 A0 FF"), std::string::npos) << dump;
  KEY_Free(key);
}

// ---- the record check ----

class RecordCheckTest : public RecordSetTest {
 protected:
  void SetUp() override {
    RecordSetTest::SetUp();
    stream_ = open_memstream(&text_, &size_);
    CheckReport_Init(&report_, stream_);
  }
  void TearDown() override {
    // The report goes before the stream it was given, and the stream before its buffer.
    CheckReport_Destroy(&report_);
    std::fclose(stream_);
    std::free(text_);
    RecordSetTest::TearDown();
  }
  // Checks the record of this identifier; the flag is always set to 0.
  void Check(uint32_t id) {
    ASSERT_EQ(FindId(id), id);
    // Starts at a value other than 0, so a flag that was never written would be noticed.
    int flag = 7;
    ASSERT_EQ(CheckRecord(&set_, &report_, &flag), nullptr);
    EXPECT_EQ(flag, 0);
  }
  std::string Text() {
    // The flush brings text_ and size_ up to date while the stream stays open for further checks.
    std::fflush(stream_);
    return std::string(text_, size_);
  }
  std::vector<uint16_t> Problems() {
    std::vector<uint16_t> out;
    for (uint32_t i = 0; i < report_.problem_numbers->count; ++i) {
      uint16_t n = 0;
      EH_Free(CL_GetAt(report_.problem_numbers, i, &n));
      out.push_back(n);
    }
    return out;
  }

  FILE* stream_ = nullptr;
  char* text_ = nullptr;
  size_t size_ = 0;
  CheckReport report_{};
};

TEST_F(RecordCheckTest, ACorrectRecordWritesNothing) {
  ASSERT_EQ(Save(10, 1, "alpha"), nullptr);
  Check(10);
  EXPECT_EQ(Text(), "");
  EXPECT_EQ(report_.problem_count, 0u);
  EXPECT_EQ(report_.corrected_count, 0u);
}

TEST_F(RecordCheckTest, MissingKeysAreAddedOnceEachAndCountedOnce) {
  ASSERT_EQ(Save(10, 1, "alpha"), nullptr);
  ASSERT_EQ(Save(20, 2, "beta"), nullptr);
  // Eight bytes are kept, four more than the group value, because the engine needs the full key
  // bytes to delete an entry.
  const auto whole = Entries(kGroupKey, 8);
  // Both group keys go.
  for (const auto& [bytes, position] : whole) {
    ASSERT_EQ(CT_DeleteKey(10 + kGroupKey, reinterpret_cast<const uint8_t*>(bytes.data()), position), 0);
  }
  Check(10);
  EXPECT_EQ(report_.problem_count, 1u);
  EXPECT_NE(Text().find("PART"), std::string::npos);
  EXPECT_NE(Text().find("Instance :  DBKEY"), std::string::npos);
  Check(20);
  EXPECT_EQ(report_.problem_count, 2u);
  EXPECT_EQ(report_.corrected_count, 2u);
  // Two problems were counted, but their number is the same and is listed once.
  EXPECT_EQ(Problems(), (std::vector<uint16_t>{5}));
  EXPECT_EQ(Entries(kGroupKey, 8), whole);
  const std::string after = Text();
  Check(10);
  Check(20);
  // A second check adds no text, which shows the first one really repaired the index.
  EXPECT_EQ(Text(), after);
  EXPECT_EQ(report_.problem_count, 2u);
}

TEST_F(RecordCheckTest, AUniqueKeyPointingAtAnotherRecordIsMovedToThisOne) {
  // A second key type, unique, built through a record set whose current key is the group key.
  ASSERT_EQ(Save(10, 1, "alpha"), nullptr);
  ASSERT_EQ(Save(20, 2, "beta"), nullptr);
  ASSERT_EQ(FindId(20), 20u);
  const uint32_t twenty = set_.working->position;
  ASSERT_EQ(FindId(10), 10u);
  const uint32_t ten = set_.working->position;
  // Id 10's entry points at record 20.
  const uint8_t key10[6] = {0, 1, 0, 0, 0, 10};
  // The entry is replaced directly in the index, so both records keep their data and only the way
  // to record 10 is wrong.
  ASSERT_EQ(CT_DeleteUniqueKey(10 + kIdKey, key10), 0);
  ASSERT_EQ(CT_InsertKey(10 + kIdKey, key10, twenty), 0);
  // Searching by identifier 10 would now lead to record 20, so the record is reached by its group
  // instead.
  RS_SelectKey(&set_, kGroupKey);
  RS_Clear(&set_);
  SetPart(&set_, 10, 1, "alpha");
  ASSERT_EQ(RS_FindExact(&set_), nullptr);
  int flag = 0;
  ASSERT_EQ(CheckRecord(&set_, &report_, &flag), nullptr);
  EXPECT_EQ(report_.problem_count, 1u);
  EXPECT_EQ(CT_FindKey(10 + kIdKey, key10), ten);
}

TEST_F(RecordCheckTest, ACurrentKeyThatDisagreesWithItsRecordIsReplaced) {
  ASSERT_EQ(Save(10, 1, "alpha"), nullptr);
  ASSERT_EQ(FindId(10), 10u);
  const uint32_t position = set_.working->position;
  // The record now says 11 while the index still says 10: what a kill between the data write
  // and the key change leaves.
  PutLittle32(set_.working->buffer, 11);
  // DREC_Write rewrites the data alone at the position FindId gave it; RS_Save would have changed
  // the key as well.
  ASSERT_EQ(DREC_Write(set_.working), nullptr);
  RS_Clear(&set_);
  SetPart(&set_, 10, 0, "");
  // Found through the old key: the working record then holds what is stored (11).
  ASSERT_EQ(RS_FindExact(&set_), nullptr);
  int flag = 0;
  ASSERT_EQ(CheckRecord(&set_, &report_, &flag), nullptr);
  EXPECT_EQ(report_.problem_count, 1u);
  // Replacing the old entry with the new one counts as a single problem.
  EXPECT_EQ(Problems(), (std::vector<uint16_t>{4}));
  EXPECT_NE(Text().find("Id : 11"), std::string::npos) << Text();
  const uint8_t key10[6] = {0, 1, 0, 0, 0, 10};
  const uint8_t key11[6] = {0, 1, 0, 0, 0, 11};
  // The engine answers 0 for a value it does not hold, so the old entry is gone, and the new one
  // leads to the same record.
  EXPECT_EQ(CT_FindKey(10 + kIdKey, key10), 0u);
  EXPECT_EQ(CT_FindKey(10 + kIdKey, key11), position);
}

}  // namespace
}  // namespace corelib
