/*
 * Runs the database layer on a temporary machine whose drive C is a scratch directory, covering
 * file numbers, creation, version stamps, nested exclusive sections and contention with another
 * process. NewTestDatabase builds each database from a two-file kind whose stored version comes
 * from a global instead of a file. The fixture restarts the CT engine for each of its tests, so
 * file numbers start out free. The contention tests fork a child that takes the section, and their
 * callbacks capture nothing, so they reach the child's pid and the recorded delays through
 * globals.
 */
#include "corelib/db/database.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corelib/base/memory.h"
#include "corelib/db/ct_engine.h"
#include "corelib/errors/error_object.h"
#include "testing/temp_machine.h"

namespace corelib {
namespace {

// A small kind: an index of two members and a variable-length data file.
const DatabaseMemberDef kMembers[] = {{8, 0, 1, 1}, {0, 0, 0, 0}};
// The second value is the file's offset from the database's base, so with base 10 the index is
// engine file 11 and the data file 13; offset 2 goes to the index's member. The entry with a null
// name ends the table.
const DatabaseFileDef kDefinitions[] = {
    {1, 1, "TSTX", 4, 1048, 0x0013, 0, 0, 1, kMembers},
    {0, 3, "TSTD", 128, 1048, 0x0017, 0, 0, 0, nullptr},
    {0, 0, nullptr, 0, 0, 0, 0, 0, 0, nullptr},
};

// What ReadStamp reports as the stored version. It outlives a single test, so a test that changes
// it has to put it back.
const char* g_stored_stamp = "4.0a";
ErrorObject* ReadStamp(Database* db) {
  std::snprintf(db->current_stamp, sizeof(db->current_stamp), "%s", g_stored_stamp);
  return nullptr;
}

// Keeps the generic operations except the two that supply the file table and the stamp. The object
// is static because databases hold a pointer to it.
const DatabaseOps& TestOps() {
  static DatabaseOps ops = [] {
    DatabaseOps o = kGenericDatabaseOps;
    o.get_file_definitions = [](Database*) { return kDefinitions; };
    o.read_version = ReadStamp;
    return o;
  }();
  return ops;
}

// A base of -1 lets the library pick the window of file numbers; any other base is used as given.
Database* NewTestDatabase(const char* directory, int16_t base, const char* required = "4.0a") {
  auto* db = static_cast<Database*>(AllocOrExit(sizeof(Database)));
  std::memset(static_cast<void*>(db), 0, sizeof(*db));
  // Set before DB_Init, which is given no file table of its own: the definitions can be reached
  // only through the operations, and files[0] is in use as soon as this function returns.
  db->operations = &TestOps();
  PathRecord path;
  PATH_InitDefault(&path);
  PATH_SetText(&path, directory);
  DB_Init(db, &path, required, base, ".KVD", "Test Database", "TMPTD");
  PATH_Destroy(&path);
  return db;
}

uint32_t Code(ErrorObject* error) { return EH_FreeAndGetCode(error); }

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kel::testing::MachineOptions options;
    options.extra["drives.C"] = drive_.path();
    machine_ = std::make_unique<kel::testing::TempMachine>(options);
    CT_Free();
    ASSERT_EQ(CT_Init(3, 132, 4), 0);
  }
  void TearDown() override {
    DB_SetRetrySleep(nullptr);  // back to the platform clock's sleep
    CT_Free();
  }
  // The host's view of a file in C:\db, for checks that go around the library.
  std::string Host(const std::string& name) const { return drive_.path() + "/db/" + name; }

  // Declared before machine_, so the directory is destroyed after the machine that maps drive C to
  // it.
  kel::testing::TempDir drive_;
  std::unique_ptr<kel::testing::TempMachine> machine_;
};

TEST_F(DatabaseTest, WindowsOfFileNumbers) {
  Database* fixed = NewTestDatabase("C:\\db", 10);
  EXPECT_EQ(fixed->lowest_offset, 1);
  EXPECT_EQ(fixed->span, 3);  // offsets 1..3: the index's member takes 2
  EXPECT_EQ(DB_FileNumber(fixed->files[0]), 11);
  // Each window is as wide as the span: 67 to 69 for the first database, then 70 for the second.
  // Freeing the first makes 67 available again while the second still holds its own.
  Database* first = NewTestDatabase("C:\\db", -1);
  Database* second = NewTestDatabase("C:\\db", -1);
  EXPECT_EQ(DB_FileNumber(first->files[0]), 67);
  EXPECT_EQ(DB_FileNumber(second->files[0]), 70);
  DB_Free(first);
  Database* third = NewTestDatabase("C:\\db", -1);
  EXPECT_EQ(DB_FileNumber(third->files[0]), 67);  // given back at Destroy
  EXPECT_STREQ(PATH_GetText(&third->lock_path), "C:\\db\\TMPTDKVD.lck");
  DB_Free(second);
  DB_Free(third);
  DB_Free(fixed);
}

TEST_F(DatabaseTest, CreateOpenAndVersions) {
  Database* db = NewTestDatabase("C:\\db", 10);
  ASSERT_EQ(DB_CreateFiles(db), nullptr);
  EXPECT_EQ(db->valid, 1u);
  EXPECT_EQ(db->exclusive_count, 1);
  EXPECT_EQ(access(Host("TSTX.KVD").c_str(), F_OK), 0);
  EXPECT_EQ(access(Host("TSTD.KVD").c_str(), F_OK), 0);
  // DB_CreateFiles returns inside an exclusive section, so the count is already 1 and one end
  // brings it to 0.
  EXPECT_EQ(DB_EndExclusive(db), nullptr);
  EXPECT_EQ(db->exclusive_count, 0);
  EXPECT_EQ(DB_Open(db), nullptr);
  EXPECT_EQ(db->valid, 1u);

  g_stored_stamp = "4.0b";
  ErrorObject* wrong = DB_Open(db);
  // Restored before the first assertion that can leave the test, so a failure here does not spoil
  // the stamp for later tests.
  g_stored_stamp = "4.0a";
  ASSERT_TRUE(EH_HasCode(wrong, kDbWrongVersion));
  ErrorObject* last = EH_LastInChain(wrong);
  ASSERT_EQ(last->argument_count, 4u);
  // Argument 2 is the stamp found, argument 3 the one required.
  EXPECT_STREQ(last->arguments[2].text, "4.0b");
  EXPECT_STREQ(last->arguments[3].text, "4.0a");
  EXPECT_EQ(db->valid, 0u);
  EH_Free(wrong);
  DB_Free(db);

  // The data file comes second in the table, so DB_OpenFiles has the index to undo when it finds
  // this one missing.
  ASSERT_EQ(unlink(Host("TSTD.KVD").c_str()), 0);
  Database* missing = NewTestDatabase("C:\\db", 10);
  ErrorObject* error = DB_Open(missing);
  EXPECT_TRUE(EH_HasCode(error, kDbMissing));
  EH_Free(error);
  error = DB_OpenFiles(missing);
  EXPECT_TRUE(EH_HasCode(error, kDbMissing));
  EXPECT_EQ(missing->files[0]->open_count, 0);  // undone
  EH_Free(error);
  DB_Free(missing);
}

TEST_F(DatabaseTest, CreateNeverDeletesAFileItDidNotMake) {
  ASSERT_EQ(mkdir((drive_.path() + "/db").c_str(), 0755), 0);
  FILE* existing = fopen(Host("TSTD.KVD").c_str(), "w");
  ASSERT_NE(existing, nullptr);
  // The conflict is on the second file of the table, so the index has been created by the time
  // creation fails. The 17 characters written here are the size checked at the end.
  fputs("installation data", existing);
  fclose(existing);
  Database* db = NewTestDatabase("C:\\db", 10);
  ErrorObject* error = DB_CreateFiles(db);
  EXPECT_TRUE(EH_HasCode(error, kDbCannotCreate));
  EXPECT_TRUE(EH_HasCode(error, 0x20000u | 19));
  EH_Free(error);
  // The index this call made is gone again; the file that was there stays whole.
  EXPECT_NE(access(Host("TSTX.KVD").c_str(), F_OK), 0);
  struct stat st;
  ASSERT_EQ(stat(Host("TSTD.KVD").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 17);
  DB_Free(db);
}

TEST_F(DatabaseTest, NestedExclusiveSectionsSwitchOnlyOnTheOutermostPair) {
  Database* db = NewTestDatabase("C:\\db", 10);
  ASSERT_EQ(DB_CreateFiles(db), nullptr);
  ASSERT_EQ(DB_EndExclusive(db), nullptr);
  ASSERT_EQ(DB_OpenFiles(db), nullptr);
  EXPECT_EQ(CT_ViewFile(11).header.open_mode, 0x0013);
  EXPECT_EQ(CT_ViewFile(13).header.open_mode, 0x0017);
  // Entering the section drops the share bit 0x0001 and the read-only bit 0x0010 and sets 0x0100,
  // deny write: 0x0013 becomes 0x0102, and 0x0017 becomes 0x0106. The open count of the index runs
  // 1, 2 on entry, 2 through the nested pair, 1 after the outer end and 0 after the extra one.
  ASSERT_EQ(DB_BeginExclusive(db), nullptr);
  EXPECT_EQ(CT_ViewFile(11).header.open_mode, 0x0102);
  EXPECT_EQ(CT_ViewFile(13).header.open_mode, 0x0106);
  EXPECT_EQ(db->files[0]->open_count, 2);
  ASSERT_EQ(DB_BeginExclusive(db), nullptr);
  EXPECT_EQ(db->files[0]->open_count, 2);
  ASSERT_EQ(DB_EndExclusive(db), nullptr);
  EXPECT_EQ(CT_ViewFile(11).header.open_mode, 0x0102);
  ASSERT_EQ(DB_EndExclusive(db), nullptr);
  EXPECT_EQ(CT_ViewFile(11).header.open_mode, 0x0013);
  EXPECT_EQ(db->files[0]->open_count, 1);
  EXPECT_EQ(db->lock_descriptor, -1);
  // With no section open, ending one closes the database one level.
  ASSERT_EQ(DB_EndExclusive(db), nullptr);
  EXPECT_EQ(db->files[0]->open_count, 0);
  EXPECT_EQ(CT_ViewFile(11).status, 'n');
  DB_Free(db);
}

TEST(DatabaseVersions, EncodeDecodeCompare) {
  // The values pack the major number from bit 11, the minor from bit 6, a flag 0x20 for a trailing
  // S and the letter counted from a = 0. So 2.0cS is 0x1000 + 0x20 + 2 = 0x1022, and 1.2b is
  // 0x0800 + 0x80 + 1 = 0x0881.
  const struct {
    const char* stamp;
    uint16_t value;
  } cases[] = {{"4.0a", 0x2000}, {"2.0cS", 0x1022}, {"3.0s", 0x1812}, {"1.2b", 0x0881}};
  for (const auto& c : cases) {
    EXPECT_EQ(DB_EncodeVersion(c.stamp), c.value) << c.stamp;
    // Room for the longest stamp here, five characters, and its terminator.
    char buffer[6];
    EXPECT_STREQ(DB_DecodeVersion(c.value, buffer), c.stamp);
  }
  EXPECT_LT(DB_CompareVersions(nullptr, "3.0s", "4.0a"), 0);
  // Within 2.0 neither the letter nor the S makes a difference, while 4.0a and 4.0b do differ.
  EXPECT_EQ(DB_CompareVersions(nullptr, "2.0z", "2.0c"), 0);
  EXPECT_EQ(DB_CompareVersions(nullptr, "2.0cS", "2.0z"), 0);
  EXPECT_GT(DB_CompareVersions(nullptr, "4.0b", "4.0a"), 0);
  EXPECT_EQ(DB_RetryDelay(1), 1u);
  EXPECT_EQ(DB_RetryDelay(9), 1u);
  EXPECT_EQ(DB_RetryDelay(10), 1000u);
  EXPECT_EQ(DB_RetryDelay(69), 1000u);
  EXPECT_EQ(DB_RetryDelay(70), 10000u);
}

// A child process that holds the database in an exclusive section until it is killed.
pid_t HoldInChild(const char* directory) {
  // The child reports through this pipe once it has tried to take the section, so the parent does
  // not go on before the outcome is known.
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    // The fork copied the parent's engine state; the child starts a fresh engine and opens the
    // files for itself.
    CT_Free();
    CT_Init(3, 132, 4);
    Database* db = NewTestDatabase(directory, 10);
    char ok = DB_OpenFiles(db) == nullptr && DB_BeginExclusive(db) == nullptr ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    // The section is never ended in an orderly way: the child sleeps here until a signal kills it,
    // which is the case the waiting test needs.
    pause();
    _exit(0);
  }
  close(ready[1]);
  char ok = 0;
  if (read(ready[0], &ok, 1) != 1 || ok != 'y') {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    child = -1;
  }
  close(ready[0]);
  return child;
}

std::vector<uint32_t> g_sleeps;
pid_t g_holder = -1;

TEST_F(DatabaseTest, AnotherProcessInItsSection) {
  Database* db = NewTestDatabase("C:\\db", 10);
  ASSERT_EQ(DB_CreateFiles(db), nullptr);
  const uint8_t data[5] = {'h', 'e', 'l', 'l', 'o'};
  // Written while the section from DB_CreateFiles is still open; file 13 is the data file.
  const uint32_t record = CT_NewVarRecord(13, 5);
  ASSERT_EQ(CT_WriteVarRecord(13, record, data, 5), 0);
  ASSERT_EQ(DB_EndExclusive(db), nullptr);
  ASSERT_EQ(DB_OpenFiles(db), nullptr);  // a reader, outside any section

  g_holder = HoldInChild("C:\\db");
  ASSERT_GT(g_holder, 0);
  // One try: refused at once.
  ErrorObject* error = DB_TryBeginExclusive(db);
  EXPECT_TRUE(EH_HasCode(error, kDbLocked));
  EH_Free(error);
  EXPECT_EQ(db->exclusive_count, 0);
  // The reader reads on through the other's section.
  uint8_t read_back[5] = {};
  EXPECT_EQ(CT_ReadVarRecord(13, record, read_back, 5), 0);
  EXPECT_EQ(std::memcmp(read_back, data, 5), 0);

  // Waiting: the schedule of the retries, until the holder is killed (it then holds nothing).
  // The retry sleep is replaced by a recorder, so nothing here waits on time: the child holds
  // the section until the callback kills it at the 72nd retry, so fewer than 72 recorded
  // retries, or any other schedule, fails below whatever the machine's speed.
  g_sleeps.clear();
  DB_SetRetrySleep([](uint32_t ms) { g_sleeps.push_back(ms); });
  // Returning null lets the wait go on. At 72 recorded delays the holder is killed and reaped, so
  // it is gone before the next try, and resetting g_holder keeps this from happening twice.
  db->wait = [](Database*, void*) -> ErrorObject* {
    if (g_sleeps.size() == 72 && g_holder > 0) {
      kill(g_holder, SIGKILL);
      waitpid(g_holder, nullptr, 0);
      g_holder = -1;
    }
    return nullptr;
  };
  ASSERT_EQ(DB_BeginExclusive(db), nullptr);
  ASSERT_GE(g_sleeps.size(), 72u);
  for (size_t i = 0; i < g_sleeps.size(); ++i) {
    // Index i is retry i + 1, which gives the limits of DB_RetryDelay: retries 1 to 9 wait 1 ms,
    // 10 to 69 wait 1000 ms, and later ones 10000 ms.
    EXPECT_EQ(g_sleeps[i], i < 9 ? 1u : i < 69 ? 1000u : 10000u) << i;
  }
  EXPECT_EQ(DB_EndExclusive(db), nullptr);
  DB_Free(db);
}

TEST_F(DatabaseTest, TheWaitCallbackCanStopTheWaiting) {
  Database* db = NewTestDatabase("C:\\db", 10);
  ASSERT_EQ(DB_CreateFiles(db), nullptr);
  ASSERT_EQ(DB_EndExclusive(db), nullptr);
  g_holder = HoldInChild("C:\\db");
  ASSERT_GT(g_holder, 0);
  // Retries do not sleep; the child holds the section throughout, so only the callback's
  // error can end the wait.
  DB_SetRetrySleep([](uint32_t) {});
  db->wait = [](Database*, void*) -> ErrorObject* { return EH_Create(0x4242, nullptr, nullptr); };
  EXPECT_EQ(Code(DB_BeginExclusive(db)), 0x4242u);
  // Giving up leaves no lock file open behind it.
  EXPECT_EQ(db->lock_descriptor, -1);
  kill(g_holder, SIGKILL);
  waitpid(g_holder, nullptr, 0);
  g_holder = -1;
  DB_Free(db);
}

}  // namespace
}  // namespace corelib
