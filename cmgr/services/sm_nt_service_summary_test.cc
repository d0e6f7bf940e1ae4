/*
 * Checks the summary against two small test libraries that are really loaded, on a temporary
 * machine that reports NT 3.51. Tests build a summary from a record spec, call it, then compare
 * the returned code, the output pointer and the record's use count. What happens inside the
 * libraries is read through counters they export, and library lifetime is seen through the number
 * of loaded modules. Requesters need no library of their own, so local create functions stand in
 * and note their arguments in a global.
 */
#include "cmgr/services/sm_nt_service_summary.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/services/testdata/test_records.h"
#include "nttsa/sms/sms_api.h"
#include "platform/core/machine.h"
#include "platform/win32/module/module.h"
#include "testing/temp_machine.h"

namespace {

using kel::testing::MachineOptions;
using kel::testing::TempMachine;

// Builds a summary that owns a fresh record; destroying the pointer unloads the libraries and
// frees the record. The code starts as 0xFFFFFFFF so that the check for 0 fails if New does not
// write it.
std::unique_ptr<SMNtServiceSummary> Summary(const TestRecordSpec& spec = {}) {
  uint32_t code = 0xFFFFFFFF;
  SMNtServiceSummary* s = SMNtServiceSummary::New(NewTestRecord(spec), &code);
  EXPECT_EQ(code, 0u);
  return std::unique_ptr<SMNtServiceSummary>(s);
}

// The test libraries' own counters, reached the way the summary reaches its entries.
class TestLibraries {
 public:
  // Holds its own reference to both libraries, so they stay loaded, counters included, for as long
  // as this object lives.
  TestLibraries()
      : tsa_(LoadLibraryA(kTestTsaLibrary)), responder_(LoadLibraryA(kTestResponderLibrary)) {}
  ~TestLibraries() {
    FreeLibrary(tsa_);
    FreeLibrary(responder_);
  }
  // Assert this before using the counters, which look up exports through both handles.
  bool ok() const { return tsa_ != 0 && responder_ != 0; }
  int Connects() const { return Call<int>(tsa_, "KelTestTsaConnects"); }
  int Releases() const { return Call<int>(tsa_, "KelTestTsaReleases"); }
  int LiveResponders() const { return Call<int>(responder_, "KelTestResponderLive"); }
  const _SMVersion* LastVersion() const {
    return Call<const _SMVersion*>(responder_, "KelTestResponderLastVersion");
  }
  SMTransport* LastTransport() const {
    return Call<SMTransport*>(responder_, "KelTestResponderLastTransport");
  }

 private:
  // R must match the export's real return type, since the cast cannot check it.
  template <class R>
  static R Call(HMODULE m, const char* name) {
    return reinterpret_cast<R (*)()>(GetProcAddress(m, name))();
  }
  HMODULE tsa_, responder_;
};

MachineOptions Nt351() {
  MachineOptions options;
  options.extra["machine.nt_version"] = "3.51";
  return options;
}

// The machine is a fixture member, so it exists before a test body starts and outlives the
// summaries created inside it.
class ServiceSummaryTest : public ::testing::Test {
 protected:
  TempMachine machine_{Nt351()};
};

TEST_F(ServiceSummaryTest, LoadsTheRecordsLibrariesMakesAndReleasesResponders) {
  TestLibraries libs;
  ASSERT_TRUE(libs.ok());
  // Taken after libs has loaded both libraries, so the summary's own loads of the same two must
  // leave the number unchanged.
  const int modules = kel::LoadedModuleCount();
  // Starting from 3 shows that the count continues from the record's value: 3, 4, 5, then back to
  // 3 after two releases.
  auto summary = Summary({.version = "2.5", .use_count = 3});
  // An arbitrary non-null address, used to check that the factory receives the same pointer.
  auto* transport = reinterpret_cast<SMTransport*>(0x1000);

  SMTsaResponderBase* first = nullptr;
  ASSERT_EQ(summary->NewResponder(transport, &first), 0u);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(summary->GetRecord(nullptr)->useCount, 4u);
  EXPECT_EQ(libs.LastTransport(), transport);
  const _SMVersion* v = libs.LastVersion();
  EXPECT_EQ(v->serviceMajor, 2);
  EXPECT_EQ(v->serviceMinor, 5);
  EXPECT_EQ(v->reserved1, 0);
  EXPECT_EQ(v->osMajor, 3);
  EXPECT_EQ(v->osMinor, 51);
  EXPECT_EQ(v->reserved2, 0);
  EXPECT_STREQ(v->osName, "Windows NT");

  // The responder serves through the agent's table.
  const int connects = libs.Connects();
  // Run ends with a read error, yet the connect counter has risen by one, so the table handed to
  // the factory was used before it gave up.
  EXPECT_EQ(first->Run(), kCmErrTransportRead);
  EXPECT_EQ(libs.Connects(), connects + 1);

  SMTsaResponderBase* second = nullptr;
  ASSERT_EQ(summary->NewResponder(transport, &second), 0u);
  EXPECT_EQ(summary->GetRecord(nullptr)->useCount, 5u);
  // This is an absolute number, so it relies on no responder being left alive from elsewhere.
  EXPECT_EQ(libs.LiveResponders(), 2);
  // Each library loaded once, however many responders.
  EXPECT_EQ(kel::LoadedModuleCount(), modules);

  // Compared as a difference, because the counter belongs to the library and need not start at 0
  // here.
  const int releases = libs.Releases();
  EXPECT_EQ(summary->ReleaseResponder(first), 0u);
  EXPECT_EQ(libs.Releases(), releases + 1);  // the responder's agent connection went with it
  EXPECT_EQ(summary->ReleaseResponder(second), 0u);
  EXPECT_EQ(summary->GetRecord(nullptr)->useCount, 3u);
  EXPECT_EQ(libs.LiveResponders(), 0);
}

// The count goes 0, 1, 0 and then stays at 0 through two further releases, one with a real
// responder and one with a null requester.
TEST_F(ServiceSummaryTest, UseCountNeverGoesBelowZero) {
  auto summary = Summary();
  SMTsaResponderBase* responder = nullptr;
  ASSERT_EQ(summary->NewResponder(nullptr, &responder), 0u);
  EXPECT_EQ(summary->GetRecord(nullptr)->useCount, 1u);
  EXPECT_EQ(summary->ReleaseResponder(nullptr), 0u);  // a null responder still counts down
  EXPECT_EQ(summary->GetRecord(nullptr)->useCount, 0u);
  // The record was replaced meanwhile: the real release finds 0 and leaves it there.
  EXPECT_EQ(summary->ReleaseResponder(responder), 0u);
  EXPECT_EQ(summary->GetRecord(nullptr)->useCount, 0u);
  EXPECT_EQ(summary->ReleaseRequester(nullptr), 0u);
  EXPECT_EQ(summary->GetRecord(nullptr)->useCount, 0u);
}

TEST_F(ServiceSummaryTest, LibrariesStayLoadedUntilTheSummaryGoes) {
  // No TestLibraries object is used here, so the summary's own loads show up in the number.
  const int modules = kel::LoadedModuleCount();
  {
    // Both libraries exist and only the factory lookup fails, so the failure comes after the two
    // loads.
    auto summary = Summary({.responder_entry = "?New@Missing@@SAXXZ"});
    SMTsaResponderBase* responder = nullptr;
    EXPECT_EQ(summary->NewResponder(nullptr, &responder), kCmErrLibrarySymbol);
    EXPECT_EQ(responder, nullptr);
    EXPECT_EQ(summary->GetRecord(nullptr)->useCount, 0u);
    // The failed creation leaves both modules loaded, and the second attempt reuses them: the
    // number stays at two more, not four.
    EXPECT_EQ(kel::LoadedModuleCount(), modules + 2);
    EXPECT_EQ(summary->NewResponder(nullptr, &responder), kCmErrLibrarySymbol);
    EXPECT_EQ(kel::LoadedModuleCount(), modules + 2);
  }
  // Leaving the block destroyed the summary, and its destructor gave both libraries back.
  EXPECT_EQ(kel::LoadedModuleCount(), modules);
}

TEST_F(ServiceSummaryTest, RefusalsLeaveTheCountAlone) {
  // The cases fail at three stages: loading a library, finding an entry, and the factory refusing
  // a table without a connect function. Names that lead outside the installation directory get the
  // same code as missing files.
  struct Case {
    const char* what;
    TestRecordSpec spec;
    uint32_t code;
  } cases[] = {
      {"missing agent library", {.service_library = "nosuchtsa.dll"}, kCmErrLibraryLoad},
      {"missing responder library", {.responder_library = "nosuchresp.dll"}, kCmErrLibraryLoad},
      {"agent library outside the directory", {.service_library = "../bin/keltesttsa.dll"},
       kCmErrLibraryLoad},
      {"absolute agent library", {.service_library = KEL_BIN_DIR "/libkeltesttsa.so"},
       kCmErrLibraryLoad},
      {"absolute responder library", {.responder_library = KEL_BIN_DIR "/libkeltestresp.so"},
       kCmErrLibraryLoad},
      {"responder library outside the directory", {.responder_library = "../x"},
       kCmErrLibraryLoad},
      {"table entry not exported", {.api_table_entry = "?Missing@@YAPAU_SMServiceApi@@XZ"},
       kCmErrLibrarySymbol},
      {"table entry in the wrong case",
       {.api_table_entry = "?smtsaapitable@@YAPAU_SMServiceApi@@XZ"},
       kCmErrLibrarySymbol},
      {"empty table", {.api_table_entry = ""}, kCmErrNoConnectApi},
      {"table without connect", {.api_table_entry = kNoConnectTableEntryName}, kCmErrNoConnectApi},
  };
  for (const Case& c : cases) {
    auto summary = Summary(c.spec);
    // A non-null start value proves that a refused call clears the output pointer.
    SMTsaResponderBase* responder = reinterpret_cast<SMTsaResponderBase*>(0x1);
    EXPECT_EQ(summary->NewResponder(nullptr, &responder), c.code) << c.what;
    EXPECT_EQ(responder, nullptr) << c.what;
    EXPECT_EQ(summary->GetRecord(nullptr)->useCount, 0u) << c.what;
  }
}

// Holds the arguments of the latest create call. The version is kept by value because the block
// passed in is a local of NewRequester and is gone once that returns.
struct RequesterCall {
  SMTransport* transport;
  _SMServiceApi* api;
  _SMVersion version;
  uint32_t value;
};
// Global because the create function is a plain function pointer and has no other way to hand its
// arguments to the test.
RequesterCall g_requester_call;

class TestRequester : public SMTsaRequestorBase {
 public:
  // Counts deletions, so the test can see that releasing a requester really destroys it.
  ~TestRequester() override { ++deleted; }
  static int deleted;
};
int TestRequester::deleted = 0;

// The object must come from new, since ReleaseRequester deletes it.
SMTsaRequestorBase* CreateRequester(SMTransport* transport, _SMServiceApi* api,
                                    _SMVersion* version, uint32_t value, uint32_t* error) {
  g_requester_call = {transport, api, *version, value};
  *error = 0;
  return new TestRequester;
}

// Fails with a code of its own, which NewRequester must pass on unchanged.
SMTsaRequestorBase* RefuseRequester(SMTransport*, _SMServiceApi*, _SMVersion*, uint32_t,
                                    uint32_t* error) {
  *error = kCmErrNoReleaseApi;
  return nullptr;
}

TEST_F(ServiceSummaryTest, InProcessRequestersGetTheTableAndAreCounted) {
  // The responder library does not exist, which shows that making a requester does not need it.
  auto summary = Summary({.version = "1.0", .responder_library = "nosuchresp.dll"});
  // Preset to values that differ from the expected null transport and 0, so the checks below
  // cannot pass on leftovers.
  g_requester_call = {reinterpret_cast<SMTransport*>(0x1), nullptr, {}, 7};
  SMTsaRequestorBase* requester = nullptr;
  ASSERT_EQ(summary->NewRequester(&CreateRequester, &requester), 0u);
  ASSERT_NE(requester, nullptr);
  EXPECT_EQ(g_requester_call.transport, nullptr);
  EXPECT_EQ(g_requester_call.value, 0u);
  ASSERT_NE(g_requester_call.api, nullptr);
  EXPECT_EQ(g_requester_call.api[0].id, kSmApiConnectToTargetService);
  EXPECT_EQ(g_requester_call.version.serviceMajor, 1);
  EXPECT_EQ(summary->GetRecord(nullptr)->useCount, 1u);
  const int deleted = TestRequester::deleted;
  EXPECT_EQ(summary->ReleaseRequester(requester), 0u);
  EXPECT_EQ(TestRequester::deleted, deleted + 1);
  EXPECT_EQ(summary->GetRecord(nullptr)->useCount, 0u);

  // The variable still holds the address of the deleted requester, so the null check shows that a
  // refusal overwrites it.
  EXPECT_EQ(summary->NewRequester(&RefuseRequester, &requester), kCmErrNoReleaseApi);
  EXPECT_EQ(requester, nullptr);
  EXPECT_EQ(summary->GetRecord(nullptr)->useCount, 0u);
}

// An empty entry name is no error at this level; the refusal seen in the cases above comes later,
// from the factory.
TEST_F(ServiceSummaryTest, EmptyTableHasOnlyItsEndingPair) {
  auto summary = Summary({.api_table_entry = ""});
  _SMServiceApi* table = nullptr;
  ASSERT_EQ(summary->LoadServiceApi(&table), 0u);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table[0].id, 0u);
  EXPECT_EQ(table[0].entry, nullptr);
}

// Covers missing, non-numeric and oversized parts: "258.7" gives 2 and 7 because 258 - 256 = 2.
TEST_F(ServiceSummaryTest, VersionBlockFromTheVersionText) {
  struct Case {
    const char* version;
    uint8_t major, minor;
  } cases[] = {{"2.5", 2, 5}, {"1.0", 1, 0}, {"3", 3, 0}, {"abc", 0, 0}, {"", 0, 0},
               {"258.7", 2, 7}, {"4.x", 4, 0}};
  for (const Case& c : cases) {
    auto summary = Summary({.version = c.version});
    _SMVersion block;
    // Filled with 0xEE so that a byte MakeVersionBlock left unwritten would fail the checks for 0.
    memset(&block, 0xEE, sizeof block);
    summary->MakeVersionBlock(&block);
    EXPECT_EQ(block.serviceMajor, c.major) << c.version;
    EXPECT_EQ(block.serviceMinor, c.minor) << c.version;
    EXPECT_EQ(block.reserved1, 0) << c.version;
    EXPECT_EQ(block.osMajor, 3);
    EXPECT_EQ(block.osMinor, 51);
    EXPECT_EQ(block.reserved2, 0);
    EXPECT_STREQ(block.osName, "Windows NT");
  }
}

TEST_F(ServiceSummaryTest, NewTakesOverTheRecordAndCopiesAreWhole) {
  uint32_t code = 0xFFFFFFFF;
  // A null record is answered with the out-of-memory code, although no allocation was tried.
  EXPECT_EQ(SMNtServiceSummary::New(nullptr, &code), nullptr);
  EXPECT_EQ(code, kCmErrOutOfMemory);

  auto summary = Summary({.name = "First"});
  uint32_t size = 0;
  EXPECT_EQ(summary->GetRecord(&size)->size, 940u);
  EXPECT_EQ(size, 940u);
  EXPECT_STREQ(summary->GetServiceName(), "First");
  // A local record is fine here: its contents are copied, so the summary does not take it over.
  // The use count of 9 shows that the count is copied too.
  const NtServiceRecord other = MakeTestRecord({.name = "Second", .use_count = 9});
  summary->CopyRecordFrom(&other);
  EXPECT_STREQ(summary->GetServiceName(), "Second");
  EXPECT_EQ(summary->GetRecord(nullptr)->useCount, 9u);
}

}  // namespace
