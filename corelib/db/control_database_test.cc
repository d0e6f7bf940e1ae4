/*
 * Runs the control database against real files, with drive C mapped to a temporary directory, and
 * checks file lists, bytes on disk, library selection, version records and dumps. The fixture
 * restarts the engine for each test and frees every database made through New. Several tests build
 * their data with MakeExample, which leaves the files closed; they then call DB_OpenFiles on that
 * database or open a second one on the same directory.
 */
#include "corelib/db/control_database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "corelib/db/ct_engine.h"
#include "corelib/db/db_notify.h"
#include "corelib/db/password_scrambler.h"
#include "corelib/errors/error_manager.h"
#include "corelib/errors/error_object.h"
#include "testing/temp_machine.h"

namespace corelib {
namespace {

// Consumes the error: the list is freed once its codes are copied in chain order, so the caller
// must not touch the pointer again. A null error gives an empty vector, which makes success and
// failure comparable in one expression.
std::vector<uint32_t> Codes(ErrorObject* error) {
  std::vector<uint32_t> codes;
  for (ErrorObject* e = error; e != nullptr; e = e->next) codes.push_back(e->code);
  EH_Free(error);
  return codes;
}

std::string Dump(RecordSet* set) {
  char* text = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  set->operations->dump(set, stream);
  // Closing the stream flushes it and settles text and size, so the copy has to come after. The
  // buffer then belongs to this function, which releases it with free.
  std::fclose(stream);
  std::string out(text, size);
  std::free(text);
  return out;
}

class ControlDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kel::testing::MachineOptions options;
    // Sends C: to drive_, so the database directory C:\kel\db is kel/db below it, where HostFile
    // looks.
    options.extra["drives.C"] = drive_.path();
    machine_ = std::make_unique<kel::testing::TempMachine>(options);
    // The engine's state is global, so whatever an earlier user left is dropped before it is
    // started anew.
    CT_Free();
    ASSERT_EQ(CT_Init(3, 132, 4), 0);
  }
  void TearDown() override {
    // Creation leaves an exclusive section open, and a failed assertion can end a test before it
    // is closed. The count is therefore run down to zero before each database is freed, and the
    // engine goes last, after the databases that use it.
    for (ControlDatabase* db : made_) {
      while (db->base.exclusive_count > 0) EH_Free(DB_EndExclusive(&db->base));
      DB_Free(&db->base);
    }
    CT_Free();
  }
  // The fixture owns the result through made_, so a test must not free it. Each call makes a
  // separate object on the same directory, which lets a test create the files with one and open
  // them with another.
  ControlDatabase* New(const char* stamp) {
    PathRecord path;
    PATH_InitDefault(&path);
    PATH_SetText(&path, "C:\\kel\\db");
    ControlDatabase* db = DB_NewControlDatabase(&path, stamp, 0, ".KVD");
    PATH_Destroy(&path);
    made_.push_back(db);
    return db;
  }
  // A file that does not exist gives an empty vector instead of a failure; the test of the older
  // stamp uses this to show that QMMD was not created.
  std::vector<uint8_t> HostFile(const std::string& name) {
    std::ifstream in(drive_.path() + "/kel/db/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  void SaveLibrary(Database* db, const char* name, uint8_t active) {
    RecordSet set;
    DBMEDIA_LIB_NewSet(&set, db, kMediaLibKeyOffset);
    // strncpy fills the rest of the 17 bytes with zeros. The key takes all 17, so stray bytes
    // after the name would make a different key.
    std::strncpy(reinterpret_cast<char*>(set.working->buffer), name, kLibraryNameSize);
    // Rotation type 2 is the one the dump prints as GFS. Byte 25, set next, is what the set's
    // filter tests; it limits finding but not saving, so an inactive library can be stored.
    set.working->buffer[17] = 2;
    set.working->buffer[25] = active;
    ASSERT_EQ(RS_Save(&set), nullptr);
    RS_Destroy(&set);
  }
  void SaveNotify(Database* db, int16_t id, const char* user, uint8_t type) {
    RecordSet set;
    DBNOTIFY_NewSet(&set, db, kNotifyKeyOffset);
    std::strcpy(reinterpret_cast<char*>(set.working->buffer), user);
    // The stored number is the identifier plus kNotifyKeyBase: user 12 is kept as 112.
    PutLittle16(set.working->buffer + 382, static_cast<uint16_t>(id + kNotifyKeyBase));
    set.working->buffer[384] = type;
    PutLittle16(set.working->buffer + 386, 5);
    ASSERT_EQ(RS_Save(&set), nullptr);
    RS_Destroy(&set);
  }
  // The 4.0a database of the examples: WEEKLY active, DAILY inactive, a system record with two
  // passwords, users 5 and 12.
  ControlDatabase* MakeExample() {
    ControlDatabase* db = New("4.0a");
    EXPECT_EQ(ControlDatabase_Create(db), nullptr);
    // DAILY sorts before WEEKLY, so a search that returns WEEKLY shows the filter at work and not
    // merely the key order.
    SaveLibrary(&db->base, "DAILY", 0);
    SaveLibrary(&db->base, "WEEKLY", 1);
    RecordSet system;
    DBSYSTEM_NewSet(&system, &db->base, kNotifyKeyOffset);
    std::strcpy(reinterpret_cast<char*>(system.working->buffer + 4), "KELDOM\\backup");
    ScramblePassword("s3cret", system.working->buffer + 261);
    ScramblePassword("nds-pw", system.working->buffer + 671);
    system.working->buffer[390] = 4;
    PutLittle32(system.working->buffer + 400, 3600);
    EXPECT_EQ(RS_Save(&system), nullptr);
    RS_Destroy(&system);
    SaveNotify(&db->base, 5, "KELDOM\\early", 1);
    SaveNotify(&db->base, 12, "KELDOM\\admin", 1);
    while (db->base.exclusive_count > 0) EXPECT_EQ(DB_EndExclusive(&db->base), nullptr);
    // Leaves the files closed, so a test that goes on with this database calls DB_OpenFiles first.
    EH_Free(DB_CloseAll(&db->base));
    return db;
  }

  // Declared before machine_ and so destroyed after it: the directory outlives the machine that
  // maps it.
  kel::testing::TempDir drive_;
  std::unique_ptr<kel::testing::TempMachine> machine_;
  // In order of creation, so made_[0] is the example database when MakeExample is a test's first
  // call.
  std::vector<ControlDatabase*> made_;
};

TEST_F(ControlDatabaseTest, FilesOfEachStamp) {
  struct Case {
    const char* stamp;
    int files;
    int members;  // defined members of QMNX
  } cases[] = {{"4.0a", 6, 13}, {"3.0s", 2, 10}, {"3.0a", 2, 9}, {"2.0c", 2, 7},
               {"2.0z", 2, 7},  {"0.0a", 2, 7},  {"3.0b", 0, 0}, {"5.0a", 0, 0}};
  // Counts files and members by walking to the ending rows, so a lost terminator or a dropped row
  // shows up here. "2.0z" is expected to match the 2.0 list although the list does not spell it.
  for (const Case& c : cases) {
    const DatabaseFileDef* defs = ControlDatabase_FileDefinitions(c.stamp);
    int files = 0;
    while (defs != nullptr && defs[files].name != nullptr) ++files;
    EXPECT_EQ(files, c.files) << c.stamp;
    // The list may be null here, and the checks that follow would read through it.
    if (files == 0) continue;
    EXPECT_STREQ(defs[0].name, "QMNX");
    EXPECT_EQ(defs[0].offset, 5);
    int members = 0;
    while (defs[0].member_list[members].member != 0) ++members;
    EXPECT_EQ(members, c.members) << c.stamp;
    EXPECT_STREQ(defs[1].name, "QMDB");
    EXPECT_EQ(defs[1].offset, 1);
  }
}

TEST_F(ControlDatabaseTest, SavedRecordsMatchTheirBytesWrittenByHand) {
  MakeExample();
  // The version record: the 512-byte header node, a 6-byte slot header, then 00 00 and the
  // stamp 0x2000 little-endian.
  const std::vector<uint8_t> qmdb = HostFile("QMDB.KVD");
  // 518 + 4 = 522, so the slice below stays inside the file.
  ASSERT_GE(qmdb.size(), 522u);
  EXPECT_EQ(std::vector<uint8_t>(qmdb.begin() + 518, qmdb.begin() + 522), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x20}));
  EXPECT_EQ(DB_EncodeVersion("4.0a"), 0x2000);

  ControlDatabase* db = made_[0];
  ASSERT_EQ(DB_OpenFiles(&db->base), nullptr);
  // WEEKLY's key: type 0, the six letters, eleven zeros, a final zero.
  const uint8_t weekly[20] = {0x00, 0x00, 'W', 'E', 'E', 'K', 'L', 'Y', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Index 16 is QMNX at 5 plus member 11; the 13 used further down is 5 plus member 8. The
  // position found is a byte offset into QMDB, so it indexes the copy read earlier, and zero means
  // the key is absent.
  const uint32_t at = CT_FindKey(16, weekly);
  ASSERT_NE(at, 0u);
  // The record it points at, field by field: name, GFS, active.
  std::vector<uint8_t> record(qmdb.begin() + at, qmdb.begin() + at + 60);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record.data())), "WEEKLY");
  EXPECT_EQ(record[17], 2);
  EXPECT_EQ(record[25], 1);
  // User 12's key is 112: 00 70; the system record's is 00 08.
  const uint8_t user12[2] = {0x00, 0x70};
  const uint8_t system[2] = {0x00, 0x08};
  const uint32_t user_at = CT_FindKey(13, user12);
  ASSERT_NE(user_at, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&qmdb[user_at])), "KELDOM\\admin");
  // The record keeps the number low byte first, 70 00, while the index key has it high byte first,
  // 00 70.
  EXPECT_EQ(qmdb[user_at + 382], 0x70);
  EXPECT_EQ(qmdb[user_at + 383], 0x00);
  const uint32_t system_at = CT_FindKey(13, system);
  ASSERT_NE(system_at, 0u);
  uint8_t field[kPasswordFieldSize];
  // The comparison relies on scrambling giving the same bytes for the same text each time. The
  // search for the plain text then covers the whole file, not just this field.
  ScramblePassword("s3cret", field);
  EXPECT_EQ(std::memcmp(&qmdb[system_at + 261], field, sizeof(field)), 0);
  EXPECT_EQ(std::string(qmdb.begin(), qmdb.end()).find("s3cret"), std::string::npos);
  // The file holding the scrambled passwords is its owner's alone.
  struct stat st {};
  ASSERT_EQ(stat((drive_.path() + "/kel/db/QMDB.KVD").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EH_Free(DB_Close(&db->base));
}

TEST_F(ControlDatabaseTest, OpenPicksTheActiveLibraryOrTheNamedOne) {
  MakeExample();
  // The current manager's log moves into the database directory.
  ErrorLogFile log{PATH_New(kDefaultPathCapacity), nullptr, 0};
  PATH_SetText(log.path, "C:\\elsewhere\\KEL_LOG");
  PathRecord* programs = PATH_New(kDefaultPathCapacity);  // the manager's own
  PATH_SetText(programs, "C:\\");
  ErrorManager* manager = EHMGR_New(programs, &log, nullptr);
  // Open changes the log path of whichever manager is current, so this one is current only for the
  // length of the call.
  EHMGR_SetCurrent(manager);
  ControlDatabase* db = New("4.0a");
  ErrorObject* opened = db->base.operations->open(&db->base);
  EHMGR_SetCurrent(nullptr);
  EXPECT_STREQ(PATH_GetText(log.path), "C:\\kel\\db\\KEL_LOG");
  // The manager is freed before the log path, which stays the test's to release. The assertion on
  // opened waits until after this cleanup, because a failed one leaves the test at once.
  EHMGR_Free(manager);
  PATH_Free(log.path);
  ASSERT_EQ(opened, nullptr);
  EXPECT_STREQ(db->media_library, "WEEKLY");
  EXPECT_EQ(db->base.valid, 1u);
  // A name set before Open selects that library; an inactive one is not found.
  ControlDatabase* named = New("4.0a");
  std::strcpy(named->media_library, "DAILY");
  // Just one code: kDbNoActiveLibrary is added only when no name was given.
  EXPECT_EQ(Codes(named->base.operations->open(&named->base)), (std::vector<uint32_t>{kDbNotFound}));
  EXPECT_EQ(named->base.valid, 0u);
}

TEST_F(ControlDatabaseTest, WithoutAnActiveLibraryOpenFails) {
  ControlDatabase* db = New("4.0a");
  ASSERT_EQ(ControlDatabase_Create(db), nullptr);
  SaveLibrary(&db->base, "DAILY", 0);
  while (db->base.exclusive_count > 0) ASSERT_EQ(DB_EndExclusive(&db->base), nullptr);
  EH_Free(DB_CloseAll(&db->base));
  // A fresh object has an empty name, so Open takes the path that accepts any active library, and
  // the only one stored is inactive.
  ControlDatabase* opened = New("4.0a");
  EXPECT_EQ(Codes(opened->base.operations->open(&opened->base)),
            (std::vector<uint32_t>{kDbNotFound, kDbNoActiveLibrary}));
  EXPECT_EQ(opened->base.valid, 0u);
  EXPECT_STREQ(opened->media_library, "");
}

TEST_F(ControlDatabaseTest, AnOlderStampOpensWithTwoFilesAndNoLibrary) {
  ControlDatabase* db = New("3.0s");
  ASSERT_EQ(ControlDatabase_Create(db), nullptr);
  while (db->base.exclusive_count > 0) ASSERT_EQ(DB_EndExclusive(&db->base), nullptr);
  EH_Free(DB_CloseAll(&db->base));
  EXPECT_FALSE(HostFile("QMNX.KVD").empty());
  EXPECT_TRUE(HostFile("QMMD.KVD").empty());
  const std::vector<uint8_t> qmdb = HostFile("QMDB.KVD");
  ASSERT_GE(qmdb.size(), 522u);
  // "3.0s": 3 << 11 | 0 << 6 | ('s' - 'a') = 0x1812.
  EXPECT_EQ(std::vector<uint8_t>(qmdb.begin() + 518, qmdb.begin() + 522), (std::vector<uint8_t>{0x00, 0x00, 0x12, 0x18}));
  ControlDatabase* opened = New("3.0s");
  // This name would fail to match if it were searched for. With 3.0s there is no search: Open
  // erases the name and succeeds.
  std::strcpy(opened->media_library, "WEEKLY");
  ASSERT_EQ(opened->base.operations->open(&opened->base), nullptr);
  EXPECT_STREQ(opened->media_library, "");
  // Asked for another stamp, it is the wrong version.
  ControlDatabase* newer = New("4.0a");
  // "4.0a" is a known stamp, so the error does not come from Open's check of the file list but
  // from the stamp stored in the files.
  ErrorObject* wrong = newer->base.operations->open(&newer->base);
  EXPECT_TRUE(EH_HasCode(wrong, kDbWrongVersion));
  EH_Free(wrong);
}

TEST_F(ControlDatabaseTest, AVersionRecordThatWouldLandElsewhereIsNotWritten) {
  ControlDatabase* db = New("4.0a");
  // The exclusive section opened by creation is left open on purpose of the writes that follow;
  // TearDown ends it.
  ASSERT_EQ(ControlDatabase_Create(db), nullptr);
  // The first record of QMDB holds two bytes only: no stamp can be read from it, and a new
  // version record would land after it, where no one reads it.
  DataRecord* first = DREC_New(&db->base, kRecordVariable, kQmdbOffset, 1024);
  ASSERT_EQ(DREC_Read(first, 518), nullptr);
  first->length = 2;
  ASSERT_EQ(DREC_Write(first), nullptr);
  // The short record sends WriteVersion to its new-record branch. The node size check passes, 512
  // + 6 = 518, so the record is really written, found at the wrong position and deleted again.
  EXPECT_EQ(Codes(db->base.operations->write_version(&db->base)), (std::vector<uint32_t>{kDbCannotWriteRecord}));
  // Reading the place again shows that the short record was neither replaced nor lengthened.
  ASSERT_EQ(DREC_Read(first, 518), nullptr);
  EXPECT_EQ(first->length, 2);
  DREC_Free(first);
  // Read back, the short record gives the empty stamp, which Open reports as the wrong one.
  EXPECT_EQ(db->base.operations->read_version(&db->base), nullptr);
  EXPECT_STREQ(db->base.current_stamp, "");
}

TEST_F(ControlDatabaseTest, AStampWithoutFilesFailsClearly) {
  ControlDatabase* db = New("3.0b");
  // The stamp is refused before any file is opened, so the test needs no files on disk.
  EXPECT_EQ(Codes(db->base.operations->open(&db->base)), (std::vector<uint32_t>{kDbWrongVersion}));
  EXPECT_EQ(db->base.valid, 0u);
  EXPECT_EQ(Codes(ControlDatabase_Create(db)), (std::vector<uint32_t>{kDbWrongVersion}));
}

TEST_F(ControlDatabaseTest, NotifyRecordsBelowElevenAreNeitherWalkedNorFound) {
  ControlDatabase* db = MakeExample();
  ASSERT_EQ(DB_OpenFiles(&db->base), nullptr);
  RecordSet set;
  DBNOTIFY_NewSet(&set, &db->base, kNotifyKeyOffset);
  std::vector<int> walked;
  ErrorObject* error = RS_FindFirst(&set);
  while (error == nullptr) {
    // Takes the base off again to get the identifier: 112 becomes 12.
    walked.push_back(static_cast<int16_t>(GetLittle16(set.working->buffer + 382)) - kNotifyKeyBase);
    error = RS_FindNext(&set);
  }
  EXPECT_EQ(Codes(error), (std::vector<uint32_t>{kDbNotFound}));
  EXPECT_EQ(walked, (std::vector<int>{12}));  // the system record's key 8 is another type's
  // Empties the working record left by the walk, so the exact search depends only on the number
  // put in next.
  RS_Clear(&set);
  // 105 is user 5, which MakeExample did save; it is missing from the results because identifiers
  // below eleven are left out.
  PutLittle16(set.working->buffer + 382, 105);
  EXPECT_EQ(Codes(RS_FindExact(&set)), (std::vector<uint32_t>{kDbNotFound}));
  PutLittle16(set.working->buffer + 382, 112);
  ASSERT_EQ(RS_FindExact(&set), nullptr);
  // The server and e-mail lines are blank because SaveNotify leaves those fields unset.
  EXPECT_EQ(Dump(&set),
            "\n\n  Identifier     :  12"
            "\n  User Name      :  KELDOM\\admin"
            "\n  Server Name    :  "
            "\n  E-mail Name    :  "
            "\n  User type      :  Admin"
            "\n  Notify by SEND messages on:"
            "\n    Note"
            "\n    Error"
            "\n  Notify by E-mail on:"
            "\n    None");
  RS_Destroy(&set);
  EH_Free(DB_Close(&db->base));
}

TEST_F(ControlDatabaseTest, TheSystemDumpMasksItsPasswords) {
  ControlDatabase* db = MakeExample();
  ASSERT_EQ(DB_OpenFiles(&db->base), nullptr);
  RecordSet set;
  DBSYSTEM_NewSet(&set, &db->base, kNotifyKeyOffset);
  // No key is filled in first: the system record has one fixed key, 00 08, so a fresh set already
  // finds it.
  ASSERT_EQ(RS_FindExact(&set), nullptr);
  const std::string dump = Dump(&set);
  EXPECT_EQ(dump.find("s3cret"), std::string::npos);
  EXPECT_EQ(dump.find("nds-pw"), std::string::npos);
  EXPECT_NE(dump.find("\n  Password              :  ******\n  Max. processes        :  4"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\n  NDS password          :  ******\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\n  Backup timeout (sec)  :  3600\n"), std::string::npos) << dump;
  // Position 0 pins the user name as the first line of the dump, with the password line directly
  // after it.
  EXPECT_EQ(dump.find("\n  User name             :  KELDOM\\backup\n  Password"), 0u) << dump;
  RS_Destroy(&set);
  EH_Free(DB_Close(&db->base));
}

TEST_F(ControlDatabaseTest, MediaLibraryDump) {
  ControlDatabase* db = MakeExample();
  ASSERT_EQ(DB_OpenFiles(&db->base), nullptr);
  RecordSet set;
  DBMEDIA_LIB_NewSet(&set, &db->base, kMediaLibKeyOffset);
  // Returns WEEKLY, since the filter passes over DAILY; the expected text depends on that.
  ASSERT_EQ(RS_FindFirst(&set), nullptr);
  const std::string dump = Dump(&set);
  const std::string head =
      "\n\n  Library name          :  WEEKLY"
      "\n  Active media sets     :  0"
      "\n  Is Active             :  TRUE"
      "\n  Rotation type         :  GFS <Value = 2>"
      "\n  First media set id    :  0"
      "\n  Last media set id     :  0"
      "\n  Active media sets     :  0"
      "\n  Current rot state     :  0x0000"
      "\n  Current media set     :  0"
      "\n  Auto job id           :  ";
  // The exact comparison stops at the job id label. The times further on are printed in local
  // time, so their lines are checked by label and not by value.
  EXPECT_EQ(dump.substr(0, head.size()), head);
  EXPECT_NE(dump.find("\n  Last auto failed?     :  FALSE\n  Time created          :  "), std::string::npos);
  RS_Destroy(&set);
  EH_Free(DB_Close(&db->base));
}

}  // namespace
}  // namespace corelib
