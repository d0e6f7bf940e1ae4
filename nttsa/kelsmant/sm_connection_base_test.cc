/*
 * Checks the connection's handle table, its dispatch to scans and data sets, and its name and
 * option text operations, without a machine behind them. The fixture installs a factory of test
 * scans whose static counters show how many objects are alive, and after each fixture test it
 * requires that none are left. Tests drive a bare connection through begin, next, open, read and
 * end, and look at the codes, the handles and these counters. The name and text tests begin no
 * scans and so use no fixture.
 */
#include "nttsa/kelsmant/sm_connection_base.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "nttsa/kelsmant/sm_restore_session.h"
#include "nttsa/kelsmant/testdata/test_scan.h"
#include "nttsa/sms/name_list.h"
#include "nttsa/sms/sms_codes.h"
#include "tsaresp/protocol/sms_records.h"
#include "tsaresp/protocol/string_buffer.h"

namespace {

// The base's own operations, with the machine's answers left out.
class BareConnection : public SMConnectionBase {
 public:
  // The base leaves the session null and deletes it in its destructor, so the one made here is
  // handed over for good.
  BareConnection() { restore_session_ = new SMRestoreSession(); }
  // This and the overrides below only fill in the base's pure virtual operations so that an object
  // can be made; the tests do not depend on their answers.
  uint32_t Connect(const char*, const void*) override { return 0; }
  uint32_t BuildResourceList() override { return 0; }
  uint32_t GetNameSpaceTypeInfo(int32_t, uint16_t*, StringBuffer**, StringBuffer**) override {
    return 0;
  }
  uint32_t GetTargetResourceInfo(const char*, uint16_t*, uint32_t*, uint32_t*, uint16_t*,
                                 uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*) override {
    return 0;
  }
  uint32_t GetTargetTypeString(uint32_t, char*, uint32_t*, uint32_t*) override { return 0; }
  uint32_t GetUnsupportedOptions(uint32_t*, uint32_t*) override { return 0; }
  uint32_t ScanSupportedNameSpaces(uint32_t*, const char*, int32_t*, char*) override { return 0; }
  uint32_t ScanTargetServiceResource(uint32_t*, char*) override { return 0; }
};

class ConnectionBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetTestScan();
    // The factory is a static setting that outlives the connection, which is why TearDown sets it
    // back to null.
    SMConnectionBase::SetScanFactoryForTesting(&NewTestScan);
  }
  void TearDown() override {
    SMConnectionBase::SetScanFactoryForTesting(nullptr);
    // By now the connection local to the test body has been destroyed, so a count above zero means
    // that a scan or data set was leaked.
    EXPECT_EQ(TestScan::live, 0);
    EXPECT_EQ(TestDataSet::live, 0);
  }

  // Begins a scan of `resource`; answers its handle (0 on failure, with the code in *code).
  uint32_t Begin(SMConnectionBase* c, const char* resource, uint32_t* code = nullptr,
                 ScanInformation** info = nullptr) {
    DataSetNameList* list = nullptr;
    EXPECT_EQ(NameListMakeSingle(&list, 0, 0, ":", "\\", resource), 0u);
    uint32_t handle = 0;
    DataSetNameList* names = nullptr;
    ScanInformation* own_info = nullptr;
    const uint32_t rc =
        c->ScanDataSetBegin(list, nullptr, nullptr, &handle, info ? info : &own_info, &names);
    // The list is freed as soon as the scan has begun, so the rest of a test runs without it.
    FreeNameList(list);
    if (code != nullptr) *code = rc;
    // Zero can serve as the failure answer because handles start at 1.
    return rc == 0 ? handle : 0;
  }

  static std::string NameOf(DataSetNameList* names) {
    DataSetNameEntry entry;
    if (names == nullptr || NameListGetFirst(names, &entry) != 0) return "(none)";
    return entry.name;
  }
};

// C: and D: take 1 and 2. Ending 1 frees the first place, so E: gets 1 again, and F: finds no free
// place and is added as 3, which leaves three scans alive.
TEST_F(ConnectionBaseTest, ScanHandlesAreReusedLowestFirst) {
  BareConnection c;
  EXPECT_EQ(Begin(&c, "C:"), 1u);
  EXPECT_EQ(Begin(&c, "D:"), 2u);
  uint32_t first = 1;
  EXPECT_EQ(c.ScanDataSetEnd(&first, nullptr, nullptr), 0u);
  EXPECT_EQ(Begin(&c, "E:"), 1u);
  EXPECT_EQ(Begin(&c, "F:"), 3u);
  EXPECT_EQ(c.scan_count(), 3u);
}

TEST_F(ConnectionBaseTest, HandlesOutsideTheTableAreRefused) {
  BareConnection c;
  ASSERT_EQ(Begin(&c, "C:"), 1u);
  // Ending the only scan leaves a table with one empty place, so handle 1 below names a freed
  // place and not one beyond the end.
  uint32_t ended = 1;
  ASSERT_EQ(c.ScanDataSetEnd(&ended, nullptr, nullptr), 0u);
  char buffer[16];
  // 0 would wrap when turned into an index, 1 is the freed place, 2 is the first beyond the table,
  // and 0x7FFFFFFF is the largest value without bit 31, which would mark a restore handle.
  for (uint32_t handle : {0u, 1u, 2u, 1000u, 0x7FFFFFFFu}) {
    SCOPED_TRACE(handle);
    // The calls that take a pointer get a copy. It can be passed on from one to the next because a
    // refused handle is left unchanged.
    uint32_t h = handle, out = 0, read = 99;
    EXPECT_EQ(c.ReadDataSet(handle, sizeof buffer, &read, buffer), kSmsErrInvalidSequence);
    EXPECT_EQ(c.ReturnToParent(handle), kSmsErrInvalidSequence);
    EXPECT_EQ(c.ScanDataSetEnd(&h, nullptr, nullptr), kSmsErrInvalidSequence);
    EXPECT_EQ(c.ScanNextDataSet(&h, nullptr, nullptr), kSmsErrInvalidSequence);
    EXPECT_EQ(c.OpenDataSetForBackup(handle, 0, &out), kSmsErrInvalidSequence);
    EXPECT_EQ(c.DeleteDataSet(handle), kSmsErrInvalidSequence);
    EXPECT_EQ(c.SetArchiveStatus(handle, 1, 0), kSmsErrInvalidSequence);
    EXPECT_EQ(c.CloseDataSet(&h), kSmsErrInvalidSequence);
  }
}

TEST_F(ConnectionBaseTest, AScanWalksItsDataSetsAndEndsItselfAtTheEnd) {
  BareConnection c;
  ScanInformation* info = nullptr;
  uint32_t handle = Begin(&c, "C:", nullptr, &info);
  ASSERT_EQ(handle, 1u);
  ASSERT_NE(info, nullptr);
  // Beginning the scan reports its root, marked as a parent; the files that follow in the loop are
  // not.
  EXPECT_EQ(info->parentFlag, 1);
  std::vector<std::string> seen;
  DataSetNameList* names = nullptr;
  uint32_t code = 0;
  while ((code = c.ScanNextDataSet(&handle, &info, &names)) == 0) {
    seen.push_back(NameOf(names));
    EXPECT_EQ(info->parentFlag, 0);
  }
  // Reaching the end is reported as a failure code, and that ends the scan: the handle is cleared
  // and the scan is deleted while the connection still exists.
  EXPECT_EQ(code, kSmsErrNoMoreDataSets);
  EXPECT_EQ(seen, (std::vector<std::string>{"C:\\FILE1", "C:\\FILE2", "C:\\FILE3"}));
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(c.scan_count(), 0u);
  EXPECT_EQ(TestScan::live, 0);
}

TEST_F(ConnectionBaseTest, BackupHandleIsTheScansAndReadsItsCurrentDataSet) {
  BareConnection c;
  uint32_t scan = Begin(&c, "C:");
  // The second scan is the one that is read, so a data set handle of 2 shows that it follows the
  // scan and is not simply the first place.
  ASSERT_EQ(Begin(&c, "D:"), 2u);
  uint32_t second = 2;
  ScanInformation* info = nullptr;
  DataSetNameList* names = nullptr;
  ASSERT_EQ(c.ScanNextDataSet(&second, &info, &names), 0u);
  uint32_t data_set = 0;
  ASSERT_EQ(c.OpenDataSetForBackup(second, 0, &data_set), 0u);
  EXPECT_EQ(data_set, 2u);
  std::string got;
  char buffer[777];
  uint32_t read = 0;
  // The content is gathered in pieces of at most 777 bytes. A successful read of 0 bytes marks its
  // end, so the loop does not wait for an error.
  do {
    ASSERT_EQ(c.ReadDataSet(data_set, sizeof buffer, &read, buffer), 0u);
    got.append(buffer, read);
  } while (read > 0);
  EXPECT_EQ(got, TestDataSet::ContentOf("D:\\FILE1"));
  EXPECT_EQ(c.CloseDataSet(&data_set), 0u);
  (void)scan;
}

TEST_F(ConnectionBaseTest, ReturnToParentDropsTheDataSetAndKeepsTheScan) {
  BareConnection c;
  uint32_t handle = Begin(&c, "C:");
  ScanInformation* info = nullptr;
  DataSetNameList* names = nullptr;
  ASSERT_EQ(c.ScanNextDataSet(&handle, &info, &names), 0u);
  // The count is taken after the step to the first file, so the check below sees just the one
  // object that is dropped.
  const int live = TestDataSet::live;
  EXPECT_EQ(c.ReturnToParent(handle), 0u);
  EXPECT_EQ(TestDataSet::live, live - 1);
  EXPECT_EQ(handle, 1u);
  // Starting from 7 shows that the failing read sets the count to 0 itself.
  uint32_t read = 7;
  char buffer[4];
  EXPECT_EQ(c.ReadDataSet(handle, sizeof buffer, &read, buffer), kSmsErrInvalidData);
  EXPECT_EQ(read, 0u);
  // The handle is still valid but has no current data set, so this and the following calls answer
  // kSmsErrInvalidData and not kSmsErrInvalidSequence.
  EXPECT_EQ(c.ReturnToParent(handle), kSmsErrInvalidData);
  uint32_t data_set = 0;
  EXPECT_EQ(c.OpenDataSetForBackup(handle, 0, &data_set), kSmsErrInvalidData);
  EXPECT_EQ(c.CloseDataSet(&handle), kSmsErrInvalidData);
  EXPECT_EQ(c.DeleteDataSet(handle), kSmsErrInvalidData);
  EXPECT_EQ(c.SetArchiveStatus(handle, 1, 0), kSmsErrInvalidData);
  // The scan has kept its place in the walk: FILE1 was dropped, and the next step gives FILE2.
  ASSERT_EQ(c.ScanNextDataSet(&handle, &info, &names), 0u);
  EXPECT_EQ(NameOf(names), "C:\\FILE2");
}

TEST_F(ConnectionBaseTest, DeleteAndArchiveReachTheCurrentDataSet) {
  BareConnection c;
  uint32_t handle = Begin(&c, "C:");
  // The scan's first data set is its root, which refuses to be deleted yet leaves the scan.
  EXPECT_EQ(c.DeleteDataSet(handle), kSmsErrDeleteDataSet);
  // The request did reach the data set although it was refused. The connection drops the object
  // all the same, so the scan has lost its root; the next step fails and ends it.
  EXPECT_EQ(TestDataSet::deleted_on_disk, 1);
  EXPECT_EQ(c.ScanNextDataSet(&handle, nullptr, nullptr), kSmsErrScan);
  EXPECT_EQ(handle, 0u);

  handle = Begin(&c, "C:");
  // One step on, the current data set is a file and no longer the root, and its deletion succeeds
  // below.
  ASSERT_EQ(c.ScanNextDataSet(&handle, nullptr, nullptr), 0u);
  EXPECT_EQ(c.SetArchiveStatus(handle, 1, 0x1234), 0u);
  EXPECT_EQ(TestDataSet::last_archive_flags, 1u);
  // Bit 31 marks a restore handle, which is refused as not supported before any scan is looked up.
  EXPECT_EQ(c.SetArchiveStatus(0x80000000u, 1, 0), kSmsErrNotSupported);
  EXPECT_EQ(c.DeleteDataSet(handle), 0u);
  // The first deletion emptied the scan's current data set, so there is nothing left to delete a
  // second time.
  EXPECT_EQ(c.DeleteDataSet(handle), kSmsErrInvalidData);
}

TEST_F(ConnectionBaseTest, TheConnectionDeletesTheScansItStillHolds) {
  {
    // Neither scan is ended by the test. The inner block destroys the connection, so the counters
    // can be checked here for the work of its destructor alone.
    BareConnection c;
    uint32_t handle = Begin(&c, "C:");
    Begin(&c, "D:");
    // The step forward leaves the first scan holding a file as its current data set, so that the
    // destructor also meets a scan in mid-walk.
    ASSERT_EQ(c.ScanNextDataSet(&handle, nullptr, nullptr), 0u);
    EXPECT_EQ(TestScan::live, 2);
  }
  EXPECT_EQ(TestScan::live, 0);
  EXPECT_EQ(TestDataSet::live, 0);
}

TEST_F(ConnectionBaseTest, ResourceNameChoosesTheKindOfScan) {
  BareConnection c;
  const struct {
    const char* resource;
    bool registry;
  } cases[] = {{"Registry", true}, {"REGISTRY\\HKEY_USERS", true}, {"registryX", true},
               {"Regist", false},  {"C:", false},                  {"ALL", false}};
  // The names cover an exact match, other letter case, a longer name that starts with the word,
  // and one that is too short to match.
  for (const auto& t : cases) {
    SCOPED_TRACE(t.resource);
    uint32_t handle = Begin(&c, t.resource);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(TestScan::last_was_registry, t.registry);
    ASSERT_EQ(c.ScanDataSetEnd(&handle, nullptr, nullptr), 0u);
  }
}

TEST_F(ConnectionBaseTest, AScanThatCannotBeginIsNotKept) {
  BareConnection c;
  uint32_t code = 0;
  EXPECT_EQ(Begin(&c, "FAIL", &code), 0u);
  EXPECT_EQ(code, kSmsErrScan);
  // With zeroed memory and only the buffer size set, the list holds no names. Reading the first
  // one fails before a scan is made, so the null out pointers are not reached.
  DataSetNameList* empty = static_cast<DataSetNameList*>(calloc(1, 64));
  empty->bufferSize = 64;
  uint32_t handle = 0;
  EXPECT_EQ(c.ScanDataSetBegin(empty, nullptr, nullptr, &handle, nullptr, nullptr),
            kSmsErrNoMoreEntries);
  free(empty);
  EXPECT_EQ(c.scan_count(), 0u);
  EXPECT_EQ(TestScan::live, 0);
}

TEST_F(ConnectionBaseTest, ScanDataSetEndNullsTheOutPointers) {
  BareConnection c;
  ScanInformation* info = nullptr;
  uint32_t handle = Begin(&c, "C:", nullptr, &info);
  DataSetNameList* names = nullptr;
  ASSERT_EQ(c.ScanNextDataSet(&handle, &info, &names), 0u);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(c.ScanDataSetEnd(&handle, &info, &names), 0u);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(names, nullptr);
  // The first end left the handle at 1 but emptied its place, so the second is refused.
  EXPECT_EQ(c.ScanDataSetEnd(&handle, &info, &names), kSmsErrInvalidSequence);
}

// The operations on names.

std::string Text(StringBuffer* buffer) { return buffer ? StringBufferText(buffer) : "(null)"; }

TEST(ConnectionNamesTest, CatDataSetNameJoinsAndFitsTheBuffer) {
  BareConnection c;
  // With "C:\" in front this makes 403 characters, more than the 260 bytes of a buffer the
  // connection makes itself, so that buffer has to grow as well.
  const std::string long_child(400, 'x');
  const struct {
    const char* parent;
    std::string child;
    uint32_t flag;
    std::string joined;
  } cases[] = {
      {"C:\\DIR\\", "FILE", 0, "C:\\DIR\\FILE"},
      {"C:\\DIR", "FILE", 0, "C:\\DIR\\FILE"},
      {"C:\\DIR\\", "FILE", 1, "C:\\DIR\\FILE\\"},
      {"C:\\DIR\\", "SUB\\", 1, "C:\\DIR\\SUB\\"},
      {"C:", "X", 0x10000, "C:\\X"},  // a 16-bit flag: only its low bits count
      {"C:\\", long_child, 0, "C:\\" + long_child},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.joined.substr(0, 20));
    // A null buffer asks the connection to make one, which the test then has to free.
    StringBuffer* made = nullptr;
    ASSERT_EQ(c.CatDataSetName(0, t.parent, t.child.c_str(), t.flag, &made), 0u);
    EXPECT_EQ(Text(made), t.joined);
    EXPECT_GE(made->capacity, static_cast<int32_t>(t.joined.size()));
    FreeStringBuffer(&made);
    // A small buffer of the caller's grows instead of being written past.
    StringBuffer* small = AllocStringBuffer(&small, 4);
    ASSERT_NE(small, nullptr);
    ASSERT_EQ(c.CatDataSetName(0, t.parent, t.child.c_str(), t.flag, &small), 0u);
    EXPECT_EQ(Text(small), t.joined);
    FreeStringBuffer(&small);
  }
}

TEST(ConnectionNamesTest, SeparateDataSetNameSplitsAtTheLastSeparator) {
  BareConnection c;
  const struct {
    const char* name;
    const char* parent;
    const char* child;
  } cases[] = {{"C:\\DIR\\FILE", "C:\\DIR", "FILE"},
               {"C:\\DIR\\", "C:\\DIR", ""},
               {"\\A", "", "A"},
               {"NAME", "", "NAME"},
               {"", "", ""}};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    StringBuffer* parent = nullptr;
    StringBuffer* child = nullptr;
    ASSERT_EQ(c.SeparateDataSetName(0, t.name, &parent, &child), 0u);
    EXPECT_EQ(Text(parent), t.parent);
    EXPECT_EQ(Text(child), t.child);
    FreeStringBuffer(&parent);
    FreeStringBuffer(&child);
  }
  // Both halves are optional, so a call that asks for neither still succeeds.
  EXPECT_EQ(c.SeparateDataSetName(0, "C:\\A", nullptr, nullptr), 0u);
  EXPECT_EQ(c.SeparateDataSetName(4, "C:\\A", nullptr, nullptr), kSmsErrInvalidNameSpace);
}

TEST(ConnectionNamesTest, ParseDataSetNameGivesComponentsAndSeparators) {
  BareConnection c;
  const struct {
    const char* name;
    std::vector<uint16_t> separators;
    std::vector<uint16_t> names;
  } cases[] = {
      {"\\A\\B", {1, 2}, {2, 1, 3}},
      {"A\\B\\", {2, 1, 3}, {2, 0, 2}},
      {"ABC", {0}, {1, 0}},
      {"\\", {0}, {0}},
      {"C:\\DIR\\FILE", {2, 2, 6}, {3, 0, 3, 7}},
  };
  // Both expected arrays begin with their count. "C:\DIR\FILE" has separators at 2 and 6 and
  // components starting at 0, 3 and 7, which gives {2, 2, 6} and {3, 0, 3, 7}.
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    uint16_t count = 99;
    uint16_t* names = nullptr;
    uint16_t* separators = nullptr;
    ASSERT_EQ(c.ParseDataSetName(0, t.name, &count, &names, &separators), 0u);
    EXPECT_EQ(count, t.separators[0]);
    EXPECT_EQ(std::vector<uint16_t>(separators, separators + 1 + count), t.separators);
    // The length comes from the array's own count. For "A\B\" that is 2, so the start stored for
    // the empty component behind the last separator is not compared.
    EXPECT_EQ(std::vector<uint16_t>(names, names + 1 + names[0]), t.names);
    free(names);
    free(separators);
  }
  uint16_t count = 0;
  uint16_t* names = nullptr;
  uint16_t* separators = nullptr;
  // Another name space is refused before the arrays are allocated, so there is nothing to free.
  EXPECT_EQ(c.ParseDataSetName(5, "A", &count, &names, &separators), kSmsErrInvalidNameSpace);
}

TEST(ConnectionOptionTextTest, OpenModeAndSelectionTexts) {
  BareConnection c;
  const struct {
    uint32_t option;
    uint32_t code;
    const char* text;
  } open_modes[] = {{0, 0, "Overwrite Data Set"},
                    {1, 0, "Do Not Overwrite Data Set"},
                    {2, 0, ""},
                    {23, 0, ""},
                    {24, kSmsErrOpenOptionUnused, ""},
                    {25, kSmsErrInvalidOpenMode, ""},
                    {0x101, 0, "Do Not Overwrite Data Set"}};  // only the low byte counts
  for (const auto& t : open_modes) {
    SCOPED_TRACE(t.option);
    // The old content shows that the text is cleared in the error cases too.
    char text[128] = "stale";
    EXPECT_EQ(c.GetOpenModeOptionString(t.option, text), t.code);
    EXPECT_STREQ(text, t.text);
  }
  const struct {
    uint32_t type;
    uint32_t code;
    const char* exclude;
    const char* include;
  } selections[] = {{0, kSmsErrSelectionTypeUnused, "", ""},
                    {4, 0, "Exclude Path Files", "Include Path Files"},
                    {1, 0, "", ""},
                    {31, 0, "", ""},
                    {32, kSmsErrInvalidSelectionType, "", ""},
                    {0x204, 0, "Exclude Path Files", "Include Path Files"}};
  // 31 is the last valid type and 32 the first refused. 0x204 has the low byte 4 and gives the
  // same texts as 4.
  for (const auto& t : selections) {
    SCOPED_TRACE(t.type);
    char exclude[128] = "stale";
    char include[128] = "stale";
    EXPECT_EQ(c.GetTargetSelectionTypeStr(t.type, exclude, include), t.code);
    EXPECT_STREQ(exclude, t.exclude);
    EXPECT_STREQ(include, t.include);
  }
  // These two give fixed answers and look up no handle, so no scan has to exist for handle 1.
  EXPECT_EQ(c.RenameDataSet(1, 0, "X"), kSmsErrNotSupported);
  EXPECT_EQ(c.ReleaseTargetService(), 0u);
}

}  // namespace
