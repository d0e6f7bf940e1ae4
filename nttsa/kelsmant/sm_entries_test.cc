/*
 * Exercises the agent's entry points through the table of id and function pairs, not by direct
 * calls, so a wrong pairing fails here as well as wrong behaviour. The fixture creates the global
 * target before each test, installs a test scan factory, and on the way out checks that no
 * connection is left alive before deleting the target. Tests that log on add a system account and
 * start a fake logon server first, and so run only as root. Whatever a test connects it must also
 * release, because the teardown only checks.
 */
#include "nttsa/kelsmant/sm_entries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "nttsa/kelsmant/sm_connection_base.h"
#include "nttsa/kelsmant/sm_target.h"
#include "nttsa/kelsmant/testdata/fake_logon_server.h"
#include "nttsa/kelsmant/testdata/test_scan.h"
#include "nttsa/sms/name_list.h"
#include "nttsa/sms/sms_codes.h"
#include "platform/win32/security/test_accounts.h"
#include "testing/temp_machine.h"

namespace {

using kel::testing::MachineOptions;
using kel::testing::TempMachine;

// Walks up to the pair with a null entry, so an id that is not in the table gives null instead of
// a read past its end.
SMApiEntry Slot(uint32_t id) {
  for (const _SMServiceApi* p = SMTsaApiTable(); p->entry != nullptr; ++p) {
    if (p->id == id) return p->entry;
  }
  return nullptr;
}

// The caller must name the signature that belongs to the id; the lookup goes by number alone and
// cannot check the pairing.
template <typename Fn>
Fn Entry(uint32_t id) {
  return FromApiEntry<Fn>(Slot(id));
}

// The ids are compared as a sequence, so regrouping or sorting the table fails even when all 32
// are still there.
TEST(ApiTableTest, HoldsThe32PairsInTheAgentsOrder) {
  const std::vector<uint32_t> order = {4,  17, 19, 24, 33, 29, 30, 34, 25, 20, 23,
                                       21, 18, 6,  27, 13, 12, 3,  16, 35, 7,  1,
                                       28, 15, 2,  26, 11, 22, 32, 31, 14, 5};
  const _SMServiceApi* table = SMTsaApiTable();
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < kSmTsaApiTablePairs; ++i) {
    EXPECT_NE(table[i].entry, nullptr);
    ids.push_back(table[i].id);
  }
  EXPECT_EQ(ids, order);
  // The pair after the last one is the terminator that Slot() depends on.
  EXPECT_EQ(table[kSmTsaApiTablePairs].id, 0u);
  EXPECT_EQ(table[kSmTsaApiTablePairs].entry, nullptr);
  SMApiEntry slots[kSmApiSlotCount];
  EXPECT_EQ(AdoptServiceApi(table, nullptr, slots), 0u);
}

class EntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateGlobalTarget();
    ResetTestScan();
    SMConnectionBase::SetScanFactoryForTesting(&NewTestScan);
  }
  // The live count is read before the target is deleted, since the target holds it. The factory is
  // a static setting, so it is put back to null for the next test.
  void TearDown() override {
    SMConnectionBase::SetScanFactoryForTesting(nullptr);
    EXPECT_EQ(GlobalTarget()->live_connections(), 0u);
    DeleteGlobalTarget();
  }
  static MachineOptions Options() {
    MachineOptions options;
    options.name = "ENTRYHOST";
    options.address = "";
    return options;
  }
  // A connection of the system account through the fake logon service.
  uint32_t Connect(uint32_t* code, const char* user = "backup") {
    // A start value the call must overwrite: a refused logon is expected to give 0, so an
    // untouched handle would show.
    uint32_t handle = 0xDEAD;
    // The leading 3 and 0 are followed by three bytes: the test account's password and its
    // terminating zero.
    const uint8_t auth[] = {3, 0, 'p', 'w', 0};
    *code = Entry<SMConnectToTargetServiceFn>(kSmApiConnectToTargetService)(&handle, "any", user,
                                                                            auth);
    return handle;
  }
  // Takes the handle by value: the entry clears this copy, and the test keeps the old number to
  // try again after the release.
  void Release(uint32_t handle) {
    EXPECT_EQ(Entry<SMReleaseTargetServiceFn>(kSmApiReleaseTargetService)(&handle), 0u);
    EXPECT_EQ(handle, 0u);
  }

  // As a member it is built before SetUp() and destroyed after TearDown(), so the target lives
  // entirely within it.
  TempMachine machine_{Options()};
};

// All calls here pass 0 as the connection. The name scan runs through its whole life: sequence 0
// gives the one name and becomes 1, the next call empties the name and sets the sequence to all
// ones, and a call with that value is refused as invalid, not as a second end of data.
TEST_F(EntriesTest, TargetEntriesNeedNoConnection) {
  auto scan = Entry<SMScanTargetServiceNameFn>(kSmApiScanTargetServiceName);
  char name[49] = "stale";
  uint32_t sequence = 0;
  EXPECT_EQ(scan(0, &sequence, "*", name), 0u);
  EXPECT_STREQ(name, "ENTRYHOST");
  EXPECT_EQ(sequence, 1u);
  EXPECT_EQ(scan(0, &sequence, "*", name), kSmsErrNoMoreData);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(sequence, 0xFFFFFFFFu);
  EXPECT_EQ(scan(0, &sequence, "*", name), kSmsErrInvalidSequence);
  EXPECT_EQ(sequence, 0xFFFFFFFFu);

  char type[41], version[11];
  // The answers must not depend on the service name, known or not.
  for (const char* service : {"", "Anything", "Windows NT Workstation File System"}) {
    EXPECT_EQ(Entry<SMGetTargetServiceTypeFn>(kSmApiGetTargetServiceType)(0, service, type,
                                                                          version),
              0u);
    EXPECT_STREQ(type, "Windows NT");
    EXPECT_STREQ(version, "1.0a");
  }
  auto convert = Entry<SMConvertTSAErrorFn>(kSmApiConvertTSAError);
  // Filled beforehand, so the empty result below proves that the call wrote the buffer. A code
  // without a text still succeeds, with an empty string.
  char text[255] = "stale";
  EXPECT_EQ(convert(0, 0, text), 0u);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(convert(0, 0xFFFE0301, text), 0u);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(convert(0, 0xFFFDFFDB, text), 0u);
  EXPECT_STREQ(text, "The scan type is out of range (0xi.e. 31).");
  EXPECT_EQ(Entry<SMGetTargetServiceAddressFn>(kSmApiGetTargetServiceAddress)(0, 1, 2, 3),
            kSmsErrNotSupported);
}

TEST_F(EntriesTest, HandlesThatNameNoConnectionAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the service's account is the system's";
  ASSERT_TRUE(kel::testing::AddTestAccount("backup", "pw", kel::testing::UnusedId(0),
                                           kel::testing::UnusedId(0)));
  FakeLogonServer server;
  uint32_t code = 1;
  const uint32_t handle = Connect(&code);
  ASSERT_EQ(code, 0u);
  ASSERT_NE(handle, 0u);
  auto options = Entry<SMGetUnsupportedOptionsFn>(kSmApiGetUnsupportedOptions);
  uint32_t backup = 0, restore = 9;
  EXPECT_EQ(options(handle, &backup, &restore), 0u);
  EXPECT_EQ(backup, 24u);
  EXPECT_EQ(restore, 0u);
  Release(handle);
  // A copy for the release entry, which takes a pointer. The loop covers zero, the handle just
  // released, its unused neighbour and the largest value; each gets the out-of-memory code, which
  // is how these entries refuse an unknown handle.
  uint32_t released = handle;
  for (uint32_t bad : {0u, handle, handle + 1, 0xFFFFFFFFu}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(options(bad, &backup, &restore), kSmsErrOutOfMemory);
    EXPECT_EQ(Entry<SMBuildResourceListFn>(kSmApiBuildResourceList)(bad), kSmsErrOutOfMemory);
  }
  EXPECT_EQ(Entry<SMReleaseTargetServiceFn>(kSmApiReleaseTargetService)(&released),
            kSmsErrOutOfMemory);
  // A logon the service refuses leaves no handle and no connection.
  server.SetLogonStatus(kSmsErrLoginDenied);
  EXPECT_EQ(Connect(&code), 0u);
  EXPECT_EQ(code, kSmsErrLoginDenied);
}

// Throws instead of returning null, so the exception itself has to be caught on the way out
// through the entry.
SMScan* ThrowingScan(bool, uint32_t*) { throw std::bad_alloc(); }

TEST_F(EntriesTest, TheEntriesOwnWorkAndTheCatchAll) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the service's account is the system's";
  ASSERT_TRUE(kel::testing::AddTestAccount("backup", "pw", kel::testing::UnusedId(0),
                                           kel::testing::UnusedId(0)));
  FakeLogonServer server;
  uint32_t code = 1;
  const uint32_t c = Connect(&code);
  ASSERT_EQ(code, 0u);
  DataSetNameList* resource = nullptr;
  ASSERT_EQ(NameListMakeSingle(&resource, 0, 0, ":", "\\", "C:"), 0u);
  auto begin = Entry<SMScanDataSetBeginFn>(kSmApiScanDataSetBegin);
  auto end = Entry<SMScanDataSetEndFn>(kSmApiScanDataSetEnd);
  auto read = Entry<SMReadDataSetFn>(kSmApiReadDataSet);
  auto back = Entry<SMReturnToParentFn>(kSmApiReturnToParent);
  uint32_t sequence = 0;
  ScanInformation* info = nullptr;
  DataSetNameList* names = nullptr;
  ASSERT_EQ(begin(c, resource, nullptr, nullptr, &sequence, &info, &names), 0u);
  ASSERT_EQ(Entry<SMScanNextDataSetFn>(kSmApiScanNextDataSet)(c, &sequence, &info, &names), 0u);
  uint32_t handle = sequence;
  EXPECT_EQ(back(c, &handle), 0u);
  EXPECT_EQ(handle, sequence);  // the caller's handle is not changed
  char buffer[8];
  // Starts at 99 so that the 0 expected after the refused read shows the count was written. The
  // data set was not opened for backup, which is a different error from the unknown sequence 77
  // below.
  uint32_t count = 99;
  EXPECT_EQ(read(c, sequence, sizeof buffer, &count, buffer), kSmsErrInvalidData);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(read(c, 77, sizeof buffer, &count, buffer), kSmsErrInvalidSequence);
  EXPECT_EQ(back(c, &handle), kSmsErrInvalidData);
  // A copy, so that sequence keeps its value; the second end with the same variable must find no
  // scan.
  uint32_t ended = sequence;
  EXPECT_EQ(end(c, &ended, nullptr, nullptr), 0u);
  EXPECT_EQ(end(c, &ended, nullptr, nullptr), kSmsErrInvalidSequence);
  info = nullptr;  // the ended scan's buffers went with it
  names = nullptr;

  // An operation that throws answers the catch-all code, and the connection goes on.
  SMConnectionBase::SetScanFactoryForTesting(&ThrowingScan);
  EXPECT_EQ(begin(c, resource, nullptr, nullptr, &sequence, &info, &names), kSmsErrOutOfMemory);
  SMConnectionBase::SetScanFactoryForTesting(&NewTestScan);
  EXPECT_EQ(begin(c, resource, nullptr, nullptr, &sequence, &info, &names), 0u);
  // The new scan gets 1 although a scan was ended and a start failed on this connection before.
  EXPECT_EQ(sequence, 1u);

  EXPECT_EQ(Entry<SMIsDataSetExcludedFn>(kSmApiIsDataSetExcluded)(c, 0, resource),
            kSmsErrNotSupported);
  EXPECT_EQ(Entry<SMRenameDataSetFn>(kSmApiRenameDataSet)(c, 1, 0, "X"), kSmsErrNotSupported);
  FreeNameList(resource);
  Release(c);  // ends the scan still open
  // Zero shows that releasing the connection destroyed the last scan, which no end call closed.
  EXPECT_EQ(TestScan::live, 0);
}

}  // namespace
