/*
 * Drives SMNtConnection and the SMAuthPipe under it against a fake logon server that counts
 * requests, so the caller cases are told apart by their pipe traffic as well as by the
 * connection's flags. The fixture sets up a machine, the server and two accounts. A test that
 * needs another caller calls RunAs before Connect, because the case is chosen from the thread's
 * account at that moment. Operations then runs three bracketed scan calls, and destroying the
 * connection shows whether a release follows. The AuthPipeTest cases do without the fixture and
 * talk to the pipe directly.
 */
#include "nttsa/kelsmant/sm_nt_connection.h"
#include "nttsa/kelsmant/sm_auth_pipe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cmgr/logon/logon_pipe_message.h"
#include "nttsa/kelsmant/testdata/fake_logon_server.h"
#include "nttsa/kelsmant/testdata/test_scan.h"
#include "nttsa/sms/name_list.h"
#include "nttsa/sms/sms_codes.h"
#include "platform/core/clock.h"
#include "platform/core/handle_table.h"
#include "platform/core/thread.h"
#include "platform/win32/registry/registry.h"
#include "platform/win32/security/security.h"
#include "platform/win32/security/test_accounts.h"
#include "platform/win32/security/token.h"
#include "testing/temp_machine.h"

namespace {

using kel::testing::MachineOptions;
using kel::testing::TempMachine;

// The authentication record of a password.
std::vector<uint8_t> Auth(const std::string& password) {
  // Two count bytes, the text and a zero terminator, which the zero fill supplies. The count
  // includes the terminator and goes low byte first: "pw" gives 3, 0, 'p', 'w', 0.
  std::vector<uint8_t> record(2 + password.size() + 1, 0);
  record[0] = static_cast<uint8_t>(password.size() + 1);
  record[1] = static_cast<uint8_t>((password.size() + 1) >> 8);
  memcpy(record.data() + 2, password.data(), password.size());
  return record;
}

MachineOptions Options(std::map<std::string, std::string> extra = {}) {
  MachineOptions options;
  options.name = "NTHOST";
  options.address = "";
  options.extra = std::move(extra);
  return options;
}

// Puts a token of `uid` on the calling thread, as the thread of another account would run.
bool RunAs(uint32_t uid) {
  // The group id is set to the same number as the user id, matching how SetUp creates the
  // accounts.
  kel::TokenIdentity identity;
  identity.uid = uid;
  identity.gid = uid;
  HANDLE token = kel::NewTokenHandle(identity, TokenImpersonation,
                                     TOKEN_IMPERSONATE | TOKEN_QUERY | TOKEN_DUPLICATE);
  const bool ok = token != 0 && ImpersonateLoggedOnUser(token);
  // The handle can go at once: impersonation does not depend on the caller keeping it open. The
  // token stays on the thread until RevertToSelf.
  CloseHandle(token);
  return ok;
}

// Mode 0755 lets other accounts pass through a directory. The parent of the root needs it too,
// since a path is reachable only when each directory along it can be searched.
void OpenToOthers(const std::string& root) {
  chmod(root.c_str(), 0755);
  chmod(root.substr(0, root.rfind('/')).c_str(), 0755);
  chmod((root + "/run").c_str(), 0755);
}

// Each test gets a new machine and a new server, so the request counts start at zero. The
// connection is a local of the test body and is destroyed before TearDown takes the thread's
// identity off.
class NtConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running, but TearDown still runs, so it must cope with
    // a setup that stopped at this line.
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the service's account is the system's";
    ResetTestScan();
    SMConnectionBase::SetScanFactoryForTesting(&NewTestScan);
    // Threads that run as other accounts reach the machine's pipe directory, as on a machine
    // whose root is not private to its owner.
    OpenToOthers(machine_.root());
    // Different indexes give the two accounts different ids; the caller cases depend on "backup"
    // and "operator" not being the same user.
    backup_uid_ = kel::testing::UnusedId(0);
    operator_uid_ = kel::testing::UnusedId(1);
    ASSERT_TRUE(kel::testing::AddTestAccount("backup", "pw", backup_uid_, backup_uid_));
    ASSERT_TRUE(kel::testing::AddTestAccount("operator", "pw", operator_uid_, operator_uid_));
    ASSERT_TRUE(server_.listening());
  }
  void TearDown() override {
    // Tests share one thread, so an identity put on by RunAs or by a connection would otherwise
    // carry over into the next test's SetUp.
    RevertToSelf();
    SMConnectionBase::SetScanFactoryForTesting(nullptr);
  }

  // Hands the connection back even when the logon failed, so that a test can look at its flags and
  // count what its destruction sends.
  std::unique_ptr<SMNtConnection> Connect(const char* user, uint32_t* code,
                                          const std::string& password = "pw") {
    uint32_t made = 0;
    std::unique_ptr<SMNtConnection> c(SMNtConnection::New(&made));
    EXPECT_EQ(made, 0u);
    const auto auth = Auth(password);
    *code = c->Connect(user, auth.data());
    return c;
  }

  // Runs `n` bracketed operations: a scan begun, stepped and ended.
  void Operations(SMNtConnection* c) {
    // One handle, information and name list pass through all three calls. Each call makes its own
    // BeginCall and EndCall pair, so a caller that reverts after each operation costs three
    // set-token requests here.
    DataSetNameList* list = nullptr;
    ASSERT_EQ(NameListMakeSingle(&list, 0, 0, ":", "\\", "C:"), 0u);
    uint32_t handle = 0;
    ScanInformation* info = nullptr;
    DataSetNameList* names = nullptr;
    EXPECT_EQ(c->ScanDataSetBegin(list, nullptr, nullptr, &handle, &info, &names), 0u);
    EXPECT_EQ(c->ScanNextDataSet(&handle, &info, &names), 0u);
    EXPECT_EQ(c->ScanDataSetEndInCall(&handle, &info, &names), 0u);
    FreeNameList(list);
  }

  // The machine is declared before the server, so it exists when the server starts listening and
  // is torn down after it.
  TempMachine machine_{Options()};
  FakeLogonServer server_;
  uint32_t backup_uid_ = 0;
  uint32_t operator_uid_ = 0;
};

// With the process's own root account on the thread, one set-token request has to last for the
// connection's lifetime.
TEST_F(NtConnectionTest, SystemCallerKeepsTheTokenForTheWholeConnection) {
  // Starts at a nonzero value, so a Connect that never stored its result could not pass for a
  // success.
  uint32_t code = 1;
  auto c = Connect("backup", &code);
  ASSERT_EQ(code, 0u);
  EXPECT_TRUE(c->logon_through_pipe());
  EXPECT_FALSE(c->revert_after_call());
  EXPECT_TRUE(c->impersonating());
  EXPECT_EQ(c->logon_handle(), kFakeLogonHandle);
  EXPECT_EQ(server_.Count(kLogonRequestLogon), 1);
  EXPECT_EQ(server_.Count(kLogonRequestServerPid), 1);
  EXPECT_EQ(server_.Count(kLogonRequestSetToken), 1);
  Operations(c.get());
  EXPECT_EQ(server_.Count(kLogonRequestSetToken), 1);  // nothing per operation
  EXPECT_EQ(server_.Count(kLogonRequestRelease), 0);
  c.reset();
  EXPECT_EQ(server_.Count(kLogonRequestRelease), 1);
  // Logon, server pid, set token and release make 4; a total above that would reveal a request of
  // some other kind.
  EXPECT_EQ(server_.Total(), 4);
}

TEST_F(NtConnectionTest, OtherAccountPutsTheTokenOnBeforeEveryOperation) {
  // Must come before Connect, which picks the caller case from the identity the thread has then.
  ASSERT_TRUE(RunAs(operator_uid_));
  uint32_t code = 1;
  auto c = Connect("backup", &code);
  ASSERT_EQ(code, 0u);
  EXPECT_TRUE(c->logon_through_pipe());
  EXPECT_TRUE(c->revert_after_call());
  EXPECT_FALSE(c->impersonating());  // reverted at the end of Connect
  EXPECT_EQ(server_.Count(kLogonRequestSetToken), 1);
  Operations(c.get());  // three bracketed operations
  // One request from Connect plus one for each of the three scan calls: 1 + 3 = 4.
  EXPECT_EQ(server_.Count(kLogonRequestSetToken), 4);
  // Operations that answer from the tables make no pipe traffic.
  char text[128];
  EXPECT_EQ(c->GetOpenModeOptionString(0, text), 0u);
  EXPECT_EQ(server_.Count(kLogonRequestSetToken), 4);
  c.reset();
  EXPECT_EQ(server_.Count(kLogonRequestRelease), 1);
}

TEST_F(NtConnectionTest, SameUserChecksThePasswordAndReleasesAtOnce) {
  // The thread already runs as the account that is about to log on, so the connection needs no
  // token from the service.
  ASSERT_TRUE(RunAs(backup_uid_));
  uint32_t code = 1;
  auto c = Connect("backup", &code);
  ASSERT_EQ(code, 0u);
  EXPECT_FALSE(c->logon_through_pipe());
  EXPECT_TRUE(c->impersonating());
  EXPECT_EQ(c->logon_handle(), 0u);
  EXPECT_EQ(server_.Count(kLogonRequestLogon), 1);
  EXPECT_EQ(server_.Count(kLogonRequestRelease), 1);
  EXPECT_EQ(server_.Count(kLogonRequestServerPid), 0);
  // The thread impersonates itself with both privileges enabled.
  EXPECT_TRUE(c->can_back_up());
  EXPECT_TRUE(c->can_restore());
  Operations(c.get());
  c.reset();
  // The logon and the immediate release are the 2. Neither the three scan calls nor the destructor
  // adds a request, because the logon handle is already 0.
  EXPECT_EQ(server_.Total(), 2);  // no release at the end: nothing is held
}

TEST_F(NtConnectionTest, SameUserWithAWrongPasswordFails) {
  ASSERT_TRUE(RunAs(backup_uid_));
  // The fake server refuses because of this status, not because it compares passwords; the
  // password check below shows that the text reached it unchanged.
  server_.SetLogonStatus(kSmsErrLoginDenied);
  uint32_t code = 0;
  auto c = Connect("backup", &code, "wrong");
  EXPECT_EQ(code, kSmsErrLoginDenied);
  EXPECT_FALSE(c->connected());
  EXPECT_EQ(server_.last_password(), "wrong");
  c.reset();
  // A refused logon yields no handle, so the destructor has nothing to release and the logon stays
  // the sole request.
  EXPECT_EQ(server_.Total(), 1);
}

// A slash wins even over an earlier backslash: "a\b/c" splits into domain "a\b" and user "c".
// After a slash split the rest is left whole, so "a/b\c" gives user "b\c". A name with neither
// falls back to the machine's name as its domain.
TEST_F(NtConnectionTest, NamesSplitAtTheFirstSlashElseBackslash) {
  const struct {
    const char* name;
    const char* user;
    const char* domain;
  } cases[] = {{"dom/user", "user", "dom"},
               {"dom\\user", "user", "dom"},
               {"a\\b/c", "c", "a\\b"},
               {"a/b\\c", "b\\c", "a"},
               {"solo", "solo", "NTHOST"}};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    uint32_t code = 1;
    auto c = Connect(t.name, &code);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(server_.last_user(), t.user);
    EXPECT_EQ(server_.last_domain(), t.domain);
  }
}

TEST_F(NtConnectionTest, ADomainControllerLogsNamesWithoutADomainOnToItsLanGroup) {
  // A second machine with a LAN group, followed by a server of its own. The order matters, as the
  // server has to listen on this machine's pipe; the assertions therefore read the local server
  // and not the fixture's.
  TempMachine dc(Options({{"machine.lan_group", "OFFICE"}}));
  FakeLogonServer server;
  const struct {
    const char* product;
    const char* domain;
  } cases[] = {{"LanmanNT", "OFFICE"}, {"WinNT", "NTHOST"}, {"ServerNT", "NTHOST"}};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.product);
    // The first pass creates the key and later passes open it again, overwriting the product type.
    // Each new connection must therefore read the value afresh: "LanmanNT" selects the group, the
    // other two select the machine's name.
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                              "SYSTEM\\CurrentControlSet\\Control\\ProductOptions", 0, nullptr,
                              0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "ProductType", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(t.product),
                             static_cast<DWORD>(strlen(t.product) + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
    uint32_t code = 1;
    auto c = Connect("solo", &code);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(server.last_domain(), t.domain);
  }
}

// Two limits are told apart by their codes: a part over 99 characters, and parts that are each
// acceptable but too long together. Texts alone, "dom" + 99 + "pw" is 104 characters and 40 + 40 +
// 30 is 110.
TEST_F(NtConnectionTest, OverlongNamesAreRefusedBeforeAnyPipeTraffic) {
  const std::string part99(99, 'u');
  const std::string part100(100, 'u');
  const struct {
    std::string name;
    std::string password;
    uint32_t code;
  } cases[] = {
      {part100, "pw", kSmsErrAccessDenied},
      {part100 + "/user", "pw", kSmsErrAccessDenied},
      {"dom/" + part100, "pw", kSmsErrAccessDenied},
      // Within the parts' limits, yet more than the 101 characters a logon request holds.
      {"dom/" + part99, "pw", kLogonErrInvalidMessage},
      {std::string(40, 'd') + "/" + std::string(40, 'u'), std::string(30, 'p'),
       kLogonErrInvalidMessage},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name.size());
    uint32_t code = 0;
    auto c = Connect(t.name.c_str(), &code, t.password);
    EXPECT_EQ(code, t.code);
    // Destroyed before the count is read, so that a release sent by the destructor would show up
    // as well.
    c.reset();
    EXPECT_EQ(server_.Total(), 0);
  }
}

TEST_F(NtConnectionTest, RightsAreCheckedBeforeOpening) {
  uint32_t code = 1;
  auto c = Connect("backup", &code);  // the fake server puts no token on: no privilege seen
  ASSERT_EQ(code, 0u);
  EXPECT_FALSE(c->can_back_up());
  // Scan handle 1 was never handed out and the name list is null, so getting the rights codes back
  // shows that the privilege check comes before either argument is used.
  uint32_t handle = 0;
  EXPECT_EQ(c->OpenDataSetForBackup(1, 0, &handle), kSmsErrNoBackupRights);
  EXPECT_EQ(c->OpenDataSetForRestore(0, nullptr, 0, &handle), kSmsErrNoRestoreRights);
}

// A reply that is too short or carries another request's code must end in an error instead of
// being taken for a result.
TEST(AuthPipeTest, RepliesThatDoNotAnswerTheRequestAreRefused) {
  TempMachine machine(Options());
  FakeLogonServer server;
  ASSERT_TRUE(server.listening());
  const struct {
    uint32_t request;
    FakeLogonServer::Reply reply;
  } cases[] = {{kLogonRequestLogon, FakeLogonServer::Reply::kShort},
               {kLogonRequestLogon, FakeLogonServer::Reply::kWrongCode},
               {kLogonRequestRelease, FakeLogonServer::Reply::kShort},
               {kLogonRequestRelease, FakeLogonServer::Reply::kWrongCode},
               {kLogonRequestServerPid, FakeLogonServer::Reply::kShort}};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.request);
    server.SetReply(t.request, t.reply);
    // Each case uses a new pipe object, so a connection spoilt by one bad reply cannot affect the
    // next case.
    SMAuthPipe pipe;
    uint32_t value = 0;
    uint32_t code = 0;
    if (t.request == kLogonRequestLogon) code = pipe.Logon("a", "b", "", &value);
    if (t.request == kLogonRequestRelease) code = pipe.Release(1);
    if (t.request == kLogonRequestServerPid) code = pipe.GetServiceProcessId(&value);
    EXPECT_EQ(code, kLogonErrInvalidMessage);
    // Replies are configured per request kind and stay set, so each case restores its own; the
    // checks after the loop need normal replies again.
    server.SetReply(t.request, FakeLogonServer::Reply::kNormal);
  }
  SMAuthPipe pipe;
  uint32_t handle = 0;
  ASSERT_EQ(pipe.Logon("a", "b", "", &handle), 0u);
  EXPECT_EQ(server.last_logon_length(), 29u);
  uint32_t thread = 0;
  // Runs on the pipe that has just logged on. The id it returns must be the calling thread's, as
  // that is the thread the service puts the token on.
  EXPECT_EQ(pipe.HandThreadToService(&thread), 0u);
  EXPECT_EQ(thread, GetCurrentThreadId());
}

TEST(AuthPipeTest, EveryInstanceBusyBeyondTheWaitGivesNoConnections) {
  TempMachine machine(Options());
  FakeLogonServer server;  // one instance
  ASSERT_TRUE(server.listening());
  // Opening without sending anything is enough to occupy the server's single instance for the rest
  // of the test.
  SMAuthPipe holder;
  ASSERT_EQ(holder.Open(), 0u);
  kel::SetTimeScale(100);  // the 5,000 ms wait passes in 50 ms
  SMAuthPipe late;
  uint32_t handle = 0;
  EXPECT_EQ(late.Logon("a", "b", "c", &handle), kSmsErrNoAuthConnections);
  // The time scale outlives this test, so it has to be set back or later waits would also run 100
  // times too fast.
  kel::SetTimeScale(1);
  // The late caller gave up while waiting for an instance, so its logon request was never sent.
  EXPECT_EQ(server.Count(kLogonRequestLogon), 0);
}

// With no server listening the code differs from the busy case above, so a caller can tell a
// stopped service from an overloaded one.
TEST(AuthPipeTest, NoServiceAnswersAtOnce) {
  TempMachine machine(Options());
  SMAuthPipe pipe;
  uint32_t handle = 0;
  EXPECT_EQ(pipe.Logon("a", "b", "c", &handle), kSmsErrCmNotRunning);
}

}  // namespace
