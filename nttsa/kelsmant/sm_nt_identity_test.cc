// The caller cases for real: the connection manager's logon pipe server in this process logs the
// user on and puts the token on the connection's thread; what the kernel checks for that thread
// is looked at inside and after the bracketed operations.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cmgr/logon/logon_pipe_message.h"
#include "cmgr/logon/logon_pipe_server.h"
#include "nttsa/kelsmant/sm_nt_connection.h"
#include "nttsa/kelsmant/testdata/test_scan.h"
#include "nttsa/sms/name_list.h"
#include "platform/core/handle_table.h"
#include "platform/win32/pipe/pipe.h"
#include "platform/win32/security/security.h"
#include "platform/win32/security/test_accounts.h"
#include "platform/win32/security/token.h"
#include "testing/temp_machine.h"
#include "tests/child_process.h"

namespace {

// What the kernel checked for the thread when the last scan began.
kel::TokenIdentity g_seen;

// Serves as the scan factory, so it runs in the middle of ScanDataSetBegin, between BeginCall and
// EndCall. That is where the user's identity must be in force; the snapshot is taken before the
// real test scan is made.
SMScan* ProbeScan(bool registry, uint32_t* code) {
  g_seen = kel::CurrentThreadKernelIdentity();
  return NewTestScan(registry, code);
}

// Runs the real logon pipe server on threads of this process, so the tokens are really put on and
// the kernel's view of the thread can be compared with the account's ids.
class NtIdentityTest : public ::testing::Test {
 protected:
  static kel::testing::MachineOptions Options() {
    kel::testing::MachineOptions options;
    options.name = "IDHOST";
    options.address = "";
    return options;
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the service puts other accounts' tokens on";
    // Threads that run as other accounts reach the machine's pipe directory.
    chmod(machine_.root().c_str(), 0755);
    chmod(machine_.root().substr(0, machine_.root().rfind('/')).c_str(), 0755);
    user_ = kel::testing::UnusedId(0);
    other_ = kel::testing::UnusedId(1);
    // The empty list and the two flags correspond to what ExpectUser checks: no further groups,
    // and both the backup and the restore privilege. "operator" gets neither flag, so those
    // privileges cannot come from the caller.
    ASSERT_TRUE(kel::testing::AddTestAccount("backup", "pw", user_, user_, {}, true, true));
    ASSERT_TRUE(kel::testing::AddTestAccount("operator", "pw", other_, other_));
    ASSERT_EQ(LogonPipeServer::Start(), 0u);
    bool serving = false;
    // A successful Start does not yet mean that the pipe accepts clients, so this polls: up to 600
    // waits of at most 100 ms, 60 seconds in all.
    for (int i = 0; i < 600 && !serving; ++i) serving = WaitNamedPipeA(kLogonPipeName, 100);
    ASSERT_TRUE(serving);
    chmod((machine_.root() + "/run").c_str(), 0755);
    ResetTestScan();
    SMConnectionBase::SetScanFactoryForTesting(&ProbeScan);
  }
  void TearDown() override {
    // The identity comes off first, so that stopping the server runs under the process's own
    // account.
    RevertToSelf();
    SMConnectionBase::SetScanFactoryForTesting(nullptr);
    LogonPipeServer::Stop();
  }
  std::unique_ptr<SMNtConnection> Connect() {
    uint32_t code = 1;
    std::unique_ptr<SMNtConnection> c(SMNtConnection::New(&code));
    // The count 3 covers 'p', 'w' and the terminator, stored low byte first.
    const uint8_t auth[] = {3, 0, 'p', 'w', 0};
    // A failed logon does not end the test here, which is why the tests assert connected() before
    // they go on.
    EXPECT_EQ(c->Connect("backup", auth), 0u);
    return c;
  }
  void BeginScan(SMNtConnection* c) {
    DataSetNameList* list = nullptr;
    ASSERT_EQ(NameListMakeSingle(&list, 0, 0, ":", "\\", "C:"), 0u);
    uint32_t handle = 0;
    ScanInformation* info = nullptr;
    DataSetNameList* names = nullptr;
    // Cleared first, so a snapshot left by an earlier scan cannot pass for this one.
    g_seen = {};
    EXPECT_EQ(c->ScanDataSetBegin(list, nullptr, nullptr, &handle, &info, &names), 0u);
    FreeNameList(list);
  }
  void ExpectUser(const kel::TokenIdentity& seen) {
    EXPECT_EQ(seen.uid, user_);
    EXPECT_EQ(seen.gid, user_);
    EXPECT_EQ(seen.groups, std::vector<uint32_t>{});
    EXPECT_TRUE(seen.backup_enabled);
    EXPECT_TRUE(seen.restore_enabled);
  }

  kel::testing::TempMachine machine_{Options()};
  uint32_t user_ = 0;
  uint32_t other_ = 0;
};

TEST_F(NtIdentityTest, SystemCallerRunsAsTheUserUntilTheRelease) {
  // Taken before Connect, as the reference for the last check: once the connection is destroyed,
  // the whole identity must be back, not just the user id.
  const kel::TokenIdentity service = kel::CurrentThreadKernelIdentity();
  auto c = Connect();
  ASSERT_TRUE(c->connected());
  EXPECT_FALSE(c->revert_after_call());
  EXPECT_TRUE(c->can_back_up());
  EXPECT_TRUE(c->can_restore());
  // The same identity is expected before, during and after the scan, since this caller case does
  // not revert between operations.
  ExpectUser(kel::CurrentThreadKernelIdentity());
  BeginScan(c.get());
  ExpectUser(g_seen);
  ExpectUser(kel::CurrentThreadKernelIdentity());
  c.reset();
  EXPECT_EQ(kel::CurrentThreadKernelIdentity(), service);
}

TEST_F(NtIdentityTest, OtherAccountRunsAsTheUserOnlyInsideEachOperation) {
  kel::TokenIdentity other;
  // The thread takes on a third identity, neither the service's nor that of the user who logs on,
  // which selects the case with a token per operation.
  other.uid = other.gid = other_;
  HANDLE token = kel::NewTokenHandle(other, TokenImpersonation,
                                     TOKEN_IMPERSONATE | TOKEN_QUERY | TOKEN_DUPLICATE);
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  CloseHandle(token);
  auto c = Connect();
  ASSERT_TRUE(c->connected());
  EXPECT_TRUE(c->revert_after_call());
  // Reverting leads back to the process's identity, not to the operator token the thread wore
  // before Connect, so the comparison is made with the process.
  const kel::TokenIdentity service = kel::ProcessIdentity();
  // Between operations the thread is the service's again.
  EXPECT_EQ(kel::CurrentThreadKernelIdentity().uid, service.uid);
  // The second round shows that the identity is put on again after a revert, not just the first
  // time.
  for (int i = 0; i < 2; ++i) {
    BeginScan(c.get());
    ExpectUser(g_seen);
    EXPECT_EQ(kel::CurrentThreadKernelIdentity().uid, service.uid);
  }
}

// Eight upper-case digits with leading zeros, the form in the child's output: 65534 becomes
// 0000FFFE.
std::string Hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "%08X", value);
  return text;
}

TEST_F(NtIdentityTest, AServiceOfAnotherAccountInAProcessOfItsOwn) {
  // The service runs as "nobody", with the capabilities to take other identities on its threads.
  const uint32_t nobody = 65534;
  // A separate process is used because the service's account belongs to the whole process, and
  // this one has to stay root for the other tests.
  auto child = kel::testing::ChildProcess::Start(
      {KEL_NT_CONNECTION_CHILD, std::to_string(nobody), "backup", "pw"});
  ASSERT_NE(child, nullptr);
  int exit_code = -1;
  // Waits up to 60 seconds; on a timeout the child's output so far goes into the failure message.
  ASSERT_TRUE(child->Wait(60000, &exit_code)) << child->Output();
  EXPECT_EQ(exit_code, 0);
  // The whole output is compared, so an extra line fails too. The thread must be "nobody" before
  // and after the operation and the logged-on user inside it.
  EXPECT_EQ(child->Output(), "connect 00000000\n"
                 "between " + Hex(nobody) + "\n"
                 "inside " + Hex(user_) + " 1 (scan 00000000)\n"
                 "after " + Hex(nobody) + "\n");
}

}  // namespace
