/*
 * Tests the token calls by their effect on real kernel checks: files of several owners are opened
 * while the thread impersonates, and its credentials and capabilities are read back. The
 * ImpersonationTest cases need root and share the fixture's files and ids; each starts with the
 * thread running as itself, which TearDown restores. The TokenTest cases cover handles, access
 * masks, privilege lists and injected errors, mostly with made-up identities that are never put on
 * the thread.
 */
#include "platform/win32/security/token.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "gtest/gtest.h"
#include "platform/core/sync.h"
#include "platform/core/thread.h"
#include "platform/core/win_error.h"
#include "platform/win32/security/security.h"
#include "platform/win32/security/test_accounts.h"
#include "testing/temp_machine.h"

namespace {

using kel::TokenIdentity;
using kel::testing::UnusedId;

// Really opens the file, because access() would judge by the real uid, which is not the identity
// file opens are checked against. The descriptor is closed at once.
bool CanOpen(const std::string& path, int flags) {
  int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}
bool CanRead(const std::string& path) { return CanOpen(path, O_RDONLY); }
bool CanWrite(const std::string& path) { return CanOpen(path, O_WRONLY); }

// The calling thread's effective capabilities, as the kernel holds them.
uint64_t EffectiveCapabilities() {
  // Pid 0 in the header means the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  // A failed call yields all ones, which equals none of the masks the cases expect.
  if (syscall(SYS_capget, &header, data) != 0) return ~uint64_t{0};
  // Version 3 splits the set into two 32-bit words; capability 33, for example, is bit 1 of the
  // second.
  return data[0].effective | (uint64_t{data[1].effective} << 32);
}
// Turns a capability number into its mask: CAP_SYS_ADMIN is 21, so its mask is 0x200000.
constexpr uint64_t Cap(int cap) { return uint64_t{1} << cap; }

// Defaults to an impersonation token with full access, so a test spells out type or access only
// when it matters.
HANDLE TokenFor(const TokenIdentity& identity, TOKEN_TYPE type = TokenImpersonation,
                DWORD access = TOKEN_ALL_ACCESS) {
  return kel::NewTokenHandle(identity, type, access);
}

// Files of three owners, each readable and writable by its owner alone, in a directory everyone
// may search.
class ImpersonationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Giving files to other accounts with chown takes root, so the tests are skipped, not failed,
    // without it.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of other accounts";
    user_ = UnusedId(0);
    other_ = UnusedId(1);
    group_ = UnusedId(2);
    // Others need search permission on the directory; without it every open would fail there,
    // whatever the file's own mode says.
    chmod(dir_.path().c_str(), 0755);
    root_only_ = MakeFile("root_only", 0, 0, 0600);
    user_only_ = MakeFile("user_only", user_, user_, 0600);
    other_only_ = MakeFile("other_only", other_, other_, 0600);
    // Mode 0060 grants nothing to the owner or to others, so an unprivileged thread can read it
    // only through group_.
    group_only_ = MakeFile("group_only", other_, group_, 0060);
  }
  // Runs even after a failed ASSERT has left a test early, so the next test and the removal of the
  // directory do not run under a leftover token.
  void TearDown() override { RevertToSelf(); }

  std::string MakeFile(const std::string& name, uint32_t uid, uint32_t gid, mode_t mode) {
    const std::string path = dir_.path() + "/" + name;
    std::ofstream(path) << "data";
    EXPECT_EQ(chown(path.c_str(), uid, gid), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  // A bare account: its gid has the same number as its uid, and it has no supplementary groups and
  // no privileges.
  TokenIdentity User() const {
    TokenIdentity identity;
    identity.uid = user_;
    identity.gid = user_;
    return identity;
  }

  kel::testing::TempDir dir_;
  uint32_t user_ = 0, other_ = 0, group_ = 0;
  std::string root_only_, user_only_, other_only_, group_only_;
};

TEST_F(ImpersonationTest, TokenChangesWhatTheThreadMayOpenAndRevertRestoresIt) {
  // The user must be able to create a file here, which the fixture's 0755 does not allow.
  chmod(dir_.path().c_str(), 0777);
  HANDLE token = TokenFor(User());
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  EXPECT_TRUE(CanRead(user_only_));
  EXPECT_FALSE(CanRead(root_only_));
  EXPECT_FALSE(CanRead(other_only_));
  // What the thread creates belongs to the user.
  const std::string created = dir_.path() + "/created";
  ASSERT_TRUE(CanOpen(created, O_WRONLY | O_CREAT));
  struct stat st;
  ASSERT_EQ(stat(created.c_str(), &st), 0);
  // The kernel gives a new file the filesystem uid of the creating thread, so the owner shows
  // which identity was in force.
  EXPECT_EQ(st.st_uid, user_);
  ASSERT_TRUE(kel::CurrentThreadImpersonation().has_value());
  EXPECT_EQ(kel::CurrentThreadKernelIdentity().uid, user_);

  ASSERT_TRUE(RevertToSelf());
  EXPECT_TRUE(CanRead(root_only_));
  EXPECT_TRUE(CanRead(other_only_));
  EXPECT_FALSE(kel::CurrentThreadImpersonation().has_value());
  EXPECT_EQ(kel::CurrentThreadKernelIdentity().uid, 0u);
  EXPECT_TRUE(RevertToSelf());  // reverting a thread that runs as itself succeeds
  CloseHandle(token);
}

TEST_F(ImpersonationTest, AnotherThreadOfTheProcessKeepsItsOwnIdentity) {
  // The other thread exists before this one impersonates (a thread started outside the thread
  // layer by an impersonating thread would take over its credentials, as Linux copies them).
  std::mutex mu;
  std::condition_variable cv;
  // Handshake under mu: 0 until this thread impersonates, 1 while the other thread looks, 2 once
  // its answers are stored.
  int step = 0;
  bool other_thread_reads_root_file = false;
  // This and the values around it start as the opposite of what is expected, so a thread that
  // recorded nothing fails the test.
  bool other_thread_impersonates = true;
  uint32_t other_thread_uid = 12345;
  std::thread other([&] {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return step == 1; });
    other_thread_reads_root_file = CanRead(root_only_);
    other_thread_impersonates = kel::CurrentThreadImpersonation().has_value();
    other_thread_uid = kel::CurrentThreadKernelIdentity().uid;
    step = 2;
    cv.notify_all();
  });
  HANDLE token = TokenFor(User());
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  {
    std::unique_lock<std::mutex> lock(mu);
    step = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return step == 2; });
  }
  // After the join the results can be read without the lock.
  other.join();
  EXPECT_TRUE(other_thread_reads_root_file);
  EXPECT_FALSE(other_thread_impersonates);
  EXPECT_EQ(other_thread_uid, 0u);
  EXPECT_FALSE(CanRead(root_only_));  // and this one still runs as the user
  CloseHandle(token);
}

// What a thread started while its creator impersonates sees.
struct NewThreadView {
  // The defaults are wrong answers on purpose: unless the thread fills them in, the expectations
  // fail.
  bool reads_root_file = false;
  bool impersonates = true;
  uint32_t fsuid = 12345;
  uint64_t effective = 0;
  std::string root_file;
};

TEST_F(ImpersonationTest, AThreadStartedWhileImpersonatingRunsAsTheProcess) {
  // Taken before impersonating, since the new thread must match the process's full set and not the
  // creator's reduced one.
  const uint64_t own_effective = EffectiveCapabilities();
  HANDLE token = TokenFor(User());
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  ASSERT_FALSE(CanRead(root_only_));
  NewThreadView view;
  view.root_file = root_only_;
  // Started through the thread layer, which is what gives the new thread the process's identity; a
  // bare std::thread would copy this thread's credentials.
  uintptr_t thread = _beginthreadex(
      nullptr, 0,
      [](void* raw) -> unsigned {
        auto* v = static_cast<NewThreadView*>(raw);
        v->reads_root_file = CanRead(v->root_file);
        v->impersonates = kel::CurrentThreadImpersonation().has_value();
        v->fsuid = kel::CurrentThreadKernelIdentity().uid;
        v->effective = EffectiveCapabilities();
        return 0;
      },
      &view, 0, nullptr);
  ASSERT_NE(thread, 0u);
  // The thread writes into view on this stack, so its fields are read only after the wait has
  // succeeded.
  ASSERT_EQ(WaitForSingleObject(static_cast<HANDLE>(thread), 10000), WAIT_OBJECT_0);
  CloseHandle(static_cast<HANDLE>(thread));
  EXPECT_TRUE(view.reads_root_file);
  EXPECT_FALSE(view.impersonates);
  EXPECT_EQ(view.fsuid, 0u);
  EXPECT_EQ(view.effective, own_effective);
  EXPECT_FALSE(CanRead(root_only_));  // the creator still runs as the user
  ASSERT_TRUE(RevertToSelf());
  CloseHandle(token);
}

TEST_F(ImpersonationTest, WhileImpersonatingOnlyThePrivilegesCapabilitiesAreInEffect) {
  const uint64_t own_effective = EffectiveCapabilities();
  // CAP_SYS_ADMIN is in none of the masks below, so having it at the start proves that
  // impersonation takes something away.
  ASSERT_NE(own_effective & Cap(CAP_SYS_ADMIN), 0u);
  struct Case {
    const char* name;
    bool backup, restore;
    uint64_t effective;
  } cases[] = {
      {"no privilege", false, false, 0},
      {"backup", true, false, Cap(CAP_DAC_READ_SEARCH)},
      {"restore", false, true,
       Cap(CAP_DAC_OVERRIDE) | Cap(CAP_CHOWN) | Cap(CAP_FOWNER) | Cap(CAP_FSETID)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenIdentity identity = User();
    identity.holds_backup = identity.backup_enabled = c.backup;
    identity.holds_restore = identity.restore_enabled = c.restore;
    HANDLE token = TokenFor(identity);
    ASSERT_TRUE(ImpersonateLoggedOnUser(token));
    // Compared for equality, so a single capability left over from the process fails the case as
    // surely as a missing one.
    EXPECT_EQ(EffectiveCapabilities(), c.effective);
    ASSERT_TRUE(RevertToSelf());
    EXPECT_EQ(EffectiveCapabilities(), own_effective);
    CloseHandle(token);
  }
  // One token over another, and back: the thread can always take its own identity again.
  HANDLE plain = TokenFor(User());
  // The braces fill uid, gid and groups in that order; the privileges stay off.
  HANDLE other = TokenFor({other_, group_, {}});
  ASSERT_TRUE(ImpersonateLoggedOnUser(plain));
  // Under `plain` the effective set is empty, as the first case shows, so this switch starts from
  // a thread with no capability in effect.
  ASSERT_TRUE(ImpersonateLoggedOnUser(other));
  EXPECT_TRUE(CanRead(other_only_));
  EXPECT_EQ(kel::CurrentThreadKernelIdentity().uid, other_);
  EXPECT_EQ(kel::CurrentThreadKernelIdentity().gid, group_);
  ASSERT_TRUE(RevertToSelf());
  EXPECT_EQ(EffectiveCapabilities(), own_effective);
  EXPECT_EQ(kel::CurrentThreadKernelIdentity().uid, 0u);
  EXPECT_TRUE(CanRead(root_only_));
  CloseHandle(plain);
  CloseHandle(other);
}

TEST_F(ImpersonationTest, SupplementaryGroupsOfTheTokenCount) {
  TokenIdentity member = User();
  // User() has neither the owner's uid nor the group as its gid, so the supplementary list is the
  // only way in.
  member.groups = {group_};
  HANDLE with_group = TokenFor(member);
  HANDLE without = TokenFor(User());
  // The same account without the group is tried first, to show that it is the group that opens the
  // file.
  ASSERT_TRUE(ImpersonateLoggedOnUser(without));
  EXPECT_FALSE(CanRead(group_only_));
  ASSERT_TRUE(ImpersonateLoggedOnUser(with_group));  // one token over another
  EXPECT_TRUE(CanRead(group_only_));
  ASSERT_TRUE(RevertToSelf());
  CloseHandle(with_group);
  CloseHandle(without);
}

// Enabled backup gives reading only. Enabled restore gives writing and reading too, because
// CAP_DAC_OVERRIDE passes both checks. A privilege that is held but disabled gives nothing.
TEST_F(ImpersonationTest, EnabledPrivilegesGiveTheirCapabilities) {
  struct Case {
    const char* name;
    bool backup_held, backup_on, restore_held, restore_on;
    bool reads, writes;
  } cases[] = {
      {"none", false, false, false, false, false, false},
      {"held but disabled", true, false, true, false, false, false},
      {"backup", true, true, false, false, true, false},
      {"restore", false, false, true, true, true, true},
      {"both", true, true, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenIdentity identity = User();
    identity.holds_backup = c.backup_held;
    identity.backup_enabled = c.backup_on;
    identity.holds_restore = c.restore_held;
    identity.restore_enabled = c.restore_on;
    HANDLE token = TokenFor(identity);
    ASSERT_TRUE(ImpersonateLoggedOnUser(token));
    // other_only_ is mode 0600 and belongs to another account, so only a capability can let the
    // user in.
    EXPECT_EQ(CanRead(other_only_), c.reads);
    EXPECT_EQ(CanWrite(other_only_), c.writes);
    ASSERT_TRUE(RevertToSelf());
    CloseHandle(token);
  }
}

TEST_F(ImpersonationTest, AdjustingTheThreadsTokenTakesEffectAtOnce) {
  TokenIdentity identity = User();
  // Held but not enabled: the first read fails, and the adjustment below has something to switch
  // on.
  identity.holds_backup = true;
  HANDLE token = TokenFor(identity);
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  EXPECT_FALSE(CanRead(other_only_));

  HANDLE thread_token = 0;
  // This handle names the Token the thread is running under, so adjusting through it changes the
  // thread itself.
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE,
                              &thread_token));
  LUID backup, restore;
  ASSERT_TRUE(LookupPrivilegeValueA(nullptr, SE_BACKUP_NAME, &backup));
  ASSERT_TRUE(LookupPrivilegeValueA(nullptr, SE_RESTORE_NAME, &restore));
  // TOKEN_PRIVILEGES has room for one entry, so space for a second is added behind it.
  alignas(8) BYTE buffer[sizeof(TOKEN_PRIVILEGES) + sizeof(LUID_AND_ATTRIBUTES)];
  auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(buffer);
  privileges->PrivilegeCount = 2;
  privileges->Privileges[0] = {backup, SE_PRIVILEGE_ENABLED};
  LUID_AND_ATTRIBUTES second{restore, SE_PRIVILEGE_ENABLED};
  // Copied to its byte offset, since indexing Privileges[1] would step outside the declared array.
  memcpy(buffer + offsetof(TOKEN_PRIVILEGES, Privileges) + sizeof(LUID_AND_ATTRIBUTES), &second,
         sizeof second);
  // Succeeds although one entry cannot be applied: backup is switched on, and restore shows up
  // only in the last error.
  ASSERT_TRUE(AdjustTokenPrivileges(thread_token, FALSE, privileges, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ALL_ASSIGNED);  // restore is not held
  EXPECT_TRUE(CanRead(other_only_));
  EXPECT_FALSE(CanWrite(other_only_));

  // Disabling everything needs no list, so new_state may be null.
  ASSERT_TRUE(AdjustTokenPrivileges(thread_token, TRUE, nullptr, 0, nullptr, nullptr));
  EXPECT_FALSE(CanRead(other_only_));
  CloseHandle(thread_token);
  CloseHandle(token);
}

TEST_F(ImpersonationTest, ImpersonateSelfKeepsTheProcessIdentity) {
  ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
  EXPECT_TRUE(kel::CurrentThreadImpersonation().has_value());
  EXPECT_EQ(kel::CurrentThreadKernelIdentity().uid, 0u);
  // The token carries root's identity, so another account's private file stays readable.
  EXPECT_TRUE(CanRead(other_only_));
  HANDLE token = 0;
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  alignas(8) BYTE buffer[512];
  DWORD length = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenPrivileges, buffer, sizeof buffer, &length));
  DWORD count = 0;
  // The record begins with its privilege count, copied out here without a cast.
  memcpy(&count, buffer, sizeof count);
  EXPECT_EQ(count, 2u);  // root holds both
  CloseHandle(token);
  ASSERT_TRUE(RevertToSelf());
}

TEST_F(ImpersonationTest, AProcessWithoutTheRightCannotTakeAnotherIdentity) {
  const uint32_t user = user_;
  const uint32_t other = other_;
  // Giving up root cannot be undone, so it happens in a child process. Each step there has its own
  // exit code, so the status names the one that failed.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!kel::testing::BecomeAccount(user)) _exit(10);
    TokenIdentity foreign;
    foreign.uid = other;
    foreign.gid = other;
    HANDLE token = kel::NewTokenHandle(foreign, TokenImpersonation, TOKEN_ALL_ACCESS);
    // Success here is the failure: an ordinary account must not become another one.
    if (ImpersonateLoggedOnUser(token)) _exit(11);
    if (GetLastError() != ERROR_ACCESS_DENIED) _exit(12);
    // The refused attempt must leave both the kernel credentials and the recorded token unchanged.
    if (kel::CurrentThreadKernelIdentity().uid != user) _exit(13);
    if (kel::CurrentThreadImpersonation().has_value()) _exit(14);
    TokenIdentity own;
    own.uid = user;
    own.gid = user;
    HANDLE self = kel::NewTokenHandle(own, TokenImpersonation, TOKEN_ALL_ACCESS);
    if (!ImpersonateLoggedOnUser(self)) _exit(15);  // its own identity it may always take
    // _exit skips the exit handlers and buffered output the child copied from the test program.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Tells a child killed by a signal from one that exited; only then is the exit status
  // meaningful.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(TokenTest, ThreadWithoutImpersonationHasNoToken) {
  HANDLE token = 0;
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
  // The process token can be opened even when the thread has none.
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  CloseHandle(token);
}

TEST(TokenTest, PrivilegeValuesAndNames) {
  struct Case {
    const char* system;
    const char* name;
    bool ok;
    DWORD value;
  } cases[] = {
      {nullptr, "SeBackupPrivilege", true, kel::kSeBackupPrivilegeValue},
      {"", "SeRestorePrivilege", true, kel::kSeRestorePrivilegeValue},
      {nullptr, "sebackupprivilege", true, kel::kSeBackupPrivilegeValue},
      {nullptr, "SeShutdownPrivilege", false, 0},
      {"OTHERHOST", "SeBackupPrivilege", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with values no lookup yields, so a call that succeeds without writing the result is
    // noticed.
    LUID luid{99, 99};
    EXPECT_EQ(LookupPrivilegeValueA(c.system, c.name, &luid) != 0, c.ok);
    if (c.ok) {
      EXPECT_EQ(luid.LowPart, c.value);
      EXPECT_EQ(luid.HighPart, 0);
    } else {
      // An unknown privilege and a foreign machine are refused with the same error.
      EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
    }
  }
}

TEST(TokenTest, TokenInformationListsHeldPrivilegesWithTheirState) {
  TokenIdentity identity;
  identity.uid = 5;
  identity.holds_backup = true;
  identity.backup_enabled = true;
  identity.holds_restore = true;
  HANDLE token = TokenFor(identity, TokenPrimary);
  DWORD length = 0;
  // Eight bytes would hold the count but not one whole entry.
  BYTE small[8];
  EXPECT_FALSE(GetTokenInformation(token, TokenPrivileges, small, sizeof small, &length));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The full size is reported even though the call failed: a 4-byte count and two entries.
  EXPECT_EQ(length, 4 + 2 * sizeof(LUID_AND_ATTRIBUTES));
  alignas(8) BYTE buffer[512];
  ASSERT_TRUE(GetTokenInformation(token, TokenPrivileges, buffer, sizeof buffer, &length));
  const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer);
  ASSERT_EQ(privileges->PrivilegeCount, 2u);
  LUID_AND_ATTRIBUTES entries[2];
  memcpy(entries, buffer + offsetof(TOKEN_PRIVILEGES, Privileges), sizeof entries);
  EXPECT_EQ(entries[0].Luid.LowPart, kel::kSeBackupPrivilegeValue);
  EXPECT_EQ(entries[0].Attributes, SE_PRIVILEGE_ENABLED);
  EXPECT_EQ(entries[1].Luid.LowPart, kel::kSeRestorePrivilegeValue);
  // Held but disabled still gets an entry, with no attribute set.
  EXPECT_EQ(entries[1].Attributes, 0u);
  CloseHandle(token);
}

TEST(TokenTest, HandleAccessIsEnforced) {
  // The identity can be empty because every call below is refused on access before it would be
  // used.
  HANDLE impersonate_only = TokenFor({}, TokenImpersonation, TOKEN_IMPERSONATE);
  DWORD length = 0;
  BYTE buffer[64];
  EXPECT_FALSE(GetTokenInformation(impersonate_only, TokenPrivileges, buffer, sizeof buffer, &length));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(AdjustTokenPrivileges(impersonate_only, TRUE, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE copy = 0;
  EXPECT_FALSE(DuplicateTokenEx(impersonate_only, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                                TokenImpersonation, &copy));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE query_only = TokenFor({}, TokenImpersonation, TOKEN_QUERY);
  // SetThreadToken takes a pointer to the handle. The pseudo handle means the calling thread, so
  // the call gets as far as the token's access check.
  HANDLE thread = GetCurrentThread();
  EXPECT_FALSE(SetThreadToken(&thread, query_only));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(impersonate_only);
  CloseHandle(query_only);
}

TEST(TokenTest, DuplicateIsAnIndependentCopy) {
  TokenIdentity identity;
  identity.uid = 77;
  identity.holds_backup = true;
  HANDLE original = TokenFor(identity, TokenPrimary);
  HANDLE copy = 0;
  // The copy's handle allows impersonation only; its state can still be inspected below, because
  // TokenIdentityOf ignores the access mask.
  ASSERT_TRUE(DuplicateTokenEx(original, TOKEN_IMPERSONATE, nullptr, SecurityImpersonation,
                               TokenImpersonation, &copy));
  LUID backup;
  LookupPrivilegeValueA(nullptr, SE_BACKUP_NAME, &backup);
  TOKEN_PRIVILEGES enable{1, {{backup, SE_PRIVILEGE_ENABLED}}};
  // Adjusts the original after the copy was made; had the two shared one Token, the copy would
  // show the change.
  ASSERT_TRUE(AdjustTokenPrivileges(original, FALSE, &enable, 0, nullptr, nullptr));
  EXPECT_TRUE(kel::TokenIdentityOf(original)->backup_enabled);
  EXPECT_FALSE(kel::TokenIdentityOf(copy)->backup_enabled);
  EXPECT_EQ(kel::TokenIdentityOf(copy)->uid, 77u);

  // Arms one failure; the code given here must come out as the last error.
  kel::FailNextSecurityCalls(kel::SecurityCall::kDuplicateToken, 1, ERROR_NOT_ENOUGH_MEMORY);
  HANDLE failed = 0;
  EXPECT_FALSE(DuplicateTokenEx(original, 0, nullptr, SecurityImpersonation, TokenImpersonation,
                                &failed));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  CloseHandle(original);
  CloseHandle(copy);
}

// A thread elsewhere that records what it was given.
class RecordingThread : public kel::ThreadTarget {
 public:
  // Records and counts the call before answering, so a call told to fail is counted as well.
  DWORD PutToken(const TokenIdentity& identity) override {
    received = identity;
    ++calls;
    return answer;
  }
  TokenIdentity received;
  int calls = 0;
  // What PutToken returns: 0 for success, or the error a test wants passed back.
  DWORD answer = 0;
};

TEST(TokenTest, SetThreadTokenOnAThreadElsewhereHandsItTheIdentity) {
  auto target = std::make_shared<RecordingThread>();
  // The test keeps its own reference to the target, so it can read what arrived through the
  // handle.
  HANDLE thread = kel::InsertHandle(target);
  TokenIdentity identity;
  identity.uid = 4242;
  identity.gid = 4343;
  identity.groups = {1, 2};
  HANDLE token = TokenFor(identity);
  ASSERT_TRUE(SetThreadToken(&thread, token));
  EXPECT_EQ(target->calls, 1);
  EXPECT_EQ(target->received, identity);
  EXPECT_FALSE(kel::CurrentThreadImpersonation().has_value());  // not the caller's thread

  target->answer = ERROR_PIPE_NOT_CONNECTED;
  // The target's own error reaches the caller unchanged.
  EXPECT_FALSE(SetThreadToken(&thread, token));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_NOT_CONNECTED);
  EXPECT_FALSE(SetThreadToken(&thread, 0));  // such a thread reverts itself
  // A valid handle of the wrong kind: it names a token, not a thread, and is refused as invalid.
  HANDLE not_a_thread = token;
  EXPECT_FALSE(SetThreadToken(&not_a_thread, token));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  kel::FailNextSecurityCalls(kel::SecurityCall::kSetThreadToken, 1, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(SetThreadToken(&thread, token));
  // Only the first two calls reached the target. The revert, the wrong handle and the injected
  // failure were all turned away earlier.
  EXPECT_EQ(target->calls, 2);
  CloseHandle(thread);
  CloseHandle(token);
}

}  // namespace
