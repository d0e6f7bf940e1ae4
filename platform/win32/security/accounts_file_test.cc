/*
 * Checks the accounts-file backend from its text parser up to LogonUserA, and then the PAM backend
 * against a real Linux account. The tests built on the machine fixture write entries through
 * PutAccount, AddTestAccount or the kelaccount tool, then read them back or log on through the
 * same path, so writer and reader are checked against each other. RunShell drives the external
 * programs and hands them passwords on standard input. The PAM test changes the system's own
 * account database, so it needs root and removes its account in TearDown.
 */
#include "platform/win32/security/accounts_file.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "gtest/gtest.h"
#include "platform/core/machine.h"
#include "platform/core/win_error.h"
#include "platform/win32/security/security.h"
#include "platform/win32/security/test_accounts.h"
#include "testing/temp_machine.h"

namespace {

using kel::AccountEntry;

// Three lines survive: alice with numeric ids, bob with a Linux account name, and carol, whose
// carriage return must not be taken for part of the empty privileges field. Each other line with
// text breaks one rule of the format, so a parser that drops a single check returns more than
// three entries.
TEST(AccountsFileTest, ParsesWellFormedLinesAndSkipsTheRest) {
  const std::string text =
      "# comment\n"
      "\n"
      "alice:$y$hash:1001:1002:27,44:SeBackupPrivilege,SeRestorePrivilege\n"
      "bob:$y$hash2:bobby:::\n"
      "carol:!$y$hash3:5:5::\r\n"
      "too:few:fields\n"
      ":$y$noname:1:1::\n"
      "dave::1:1::\n"                          // no hash
      "erin:$y$h:1:x::\n"                      // gid not a number
      "frank:$y$h:1:1:2,,3:\n"                 // empty group
      "gina:$y$h:1:1::SeShutdownPrivilege\n"   // unknown privilege
      "hank:$y$h:hank:1::\n"                   // a Linux account with a gid
      "ivan:$y$h:4294967295:1::\n"             // (uid_t)-1
      "jo hn:$y$h:1:1::\n";                    // blank in the name
  const std::vector<AccountEntry> entries = kel::ParseAccounts(text);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "alice");
  EXPECT_EQ(entries[0].hash, "$y$hash");
  EXPECT_EQ(entries[0].uid, 1001u);
  EXPECT_EQ(entries[0].gid, 1002u);
  EXPECT_EQ(entries[0].groups, (std::vector<uint32_t>{27, 44}));
  EXPECT_TRUE(entries[0].backup);
  EXPECT_TRUE(entries[0].restore);
  EXPECT_EQ(entries[1].linux_account, "bobby");
  EXPECT_FALSE(entries[1].backup);
  EXPECT_EQ(entries[2].hash, "!$y$hash3");
  // The defaulted operator== compares every field, so a field lost in formatting or read back
  // differently fails here, bob's empty gid and groups included.
  EXPECT_EQ(kel::ParseAccounts(kel::FormatAccounts(entries)), entries);
}

// The salt is part of the hash string, which is why two different hashes of one password both
// match it.
TEST(AccountsFileTest, HashesAreYescryptWithFreshSalts) {
  const std::string a = kel::HashPassword("secret");
  const std::string b = kel::HashPassword("secret");
  EXPECT_EQ(a.rfind("$y$", 0), 0u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(kel::PasswordMatches("secret", a));
  EXPECT_TRUE(kel::PasswordMatches("secret", b));
  EXPECT_FALSE(kel::PasswordMatches("Secret", a));
  EXPECT_FALSE(kel::PasswordMatches("", a));
  EXPECT_TRUE(kel::PasswordMatches("", kel::HashPassword("")));
  // A leading '!' makes even the right password fail, so whoever wants to tell a disabled account
  // from a wrong password must compare with the rest of the string. A text that is no hash at all,
  // like the asterisk below, must count as no match.
  EXPECT_FALSE(kel::PasswordMatches("secret", "!" + a));
  EXPECT_FALSE(kel::PasswordMatches("secret", "*"));
}

// gtest builds a new fixture object for each test, so machine_ is constructed before the test body
// and destroyed after it, and accounts do not carry over between tests.
class AccountsFileOnMachineTest : public ::testing::Test {
 protected:
  std::string Path() const { return kel::AccountsFilePath(); }
  kel::testing::TempMachine machine_;
};

TEST_F(AccountsFileOnMachineTest, WritesReplacesAndRemovesAccounts) {
  // With the umask cleared, mode 0600 can only come from the writer itself; a stricter umask could
  // hide a file created too open. The umask belongs to the whole process, so it is put back at
  // once.
  const mode_t saved_umask = umask(0);
  EXPECT_TRUE(kel::testing::AddTestAccount("Alice", "pw1", 1001, 1001));
  umask(saved_umask);
  struct stat st;
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(kel::testing::AddTestAccount("bob", "pw2", 1002, 1002));
  EXPECT_TRUE(kel::testing::AddTestAccount("ALICE", "pw3", 1003, 1003));  // same name, any case

  std::vector<AccountEntry> entries;
  ASSERT_EQ(kel::ReadAccountsFile(Path(), &entries), 0u);
  // ALICE replaced Alice in place: there are still two entries, the first now has the new spelling
  // and uid 1003, and bob stays second.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "ALICE");
  EXPECT_EQ(entries[0].uid, 1003u);

  EXPECT_EQ(kel::RemoveAccount(Path(), "alice"), 0u);
  EXPECT_EQ(kel::RemoveAccount(Path(), "alice"), ERROR_NO_SUCH_USER);
  ASSERT_EQ(kel::ReadAccountsFile(Path(), &entries), 0u);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "bob");

  AccountEntry bad;
  // Stored as it is, the colon would shift the fields: the line would read as name eve with hash
  // root.
  bad.name = "eve:root";
  bad.hash = kel::HashPassword("x");
  EXPECT_EQ(kel::PutAccount(Path(), bad), ERROR_INVALID_PARAMETER);
  bad.name = "eve";
  // The line break would split the entry in two, and the second line would begin as an account
  // named root with its own hash.
  bad.hash = "$y$a\nroot:$y$b";
  EXPECT_EQ(kel::PutAccount(Path(), bad), ERROR_INVALID_PARAMETER);
}

TEST_F(AccountsFileOnMachineTest, AnUntrustworthyFileIsNotRead) {
  ASSERT_TRUE(kel::testing::AddTestAccount("alice", "pw", 1001, 1001));
  std::vector<AccountEntry> entries;
  kel::TokenIdentity identity;

  // Read permission for the group alone is enough to refuse the file. Authentication then reports
  // the file's error and not a logon failure, although the password is right.
  chmod(Path().c_str(), 0640);
  EXPECT_EQ(kel::ReadAccountsFile(Path(), &entries), ERROR_ACCESS_DENIED);
  EXPECT_EQ(kel::AuthenticateWithAccountsFile(Path(), "alice", "pw", &identity),
            ERROR_ACCESS_DENIED);
  chmod(Path().c_str(), 0600);
  EXPECT_EQ(kel::ReadAccountsFile(Path(), &entries), 0u);

  // The link points to a file that was just accepted, so the refusal shows that the path itself
  // must be a regular file and that links are not followed.
  const std::string link = machine_.root() + "/accounts-link";
  ASSERT_EQ(symlink(Path().c_str(), link.c_str()), 0);
  EXPECT_EQ(kel::ReadAccountsFile(link, &entries), ERROR_ACCESS_DENIED);

  // Giving a file to another owner takes root, so this step is left out for other users. It comes
  // after the reads that need an acceptable file, because the ownership is not restored.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(Path().c_str(), kel::testing::UnusedId(0), 0), 0);
    EXPECT_EQ(kel::ReadAccountsFile(Path(), &entries), ERROR_ACCESS_DENIED);
  }
  EXPECT_EQ(kel::ReadAccountsFile(machine_.root() + "/missing", &entries), ERROR_FILE_NOT_FOUND);
}

TEST_F(AccountsFileOnMachineTest, AuthenticatesOnlyTheRightPassword) {
  ASSERT_TRUE(kel::testing::AddTestAccount("alice", "right", 1001, 1002, {7, 8}, true, false));
  kel::TokenIdentity identity;
  EXPECT_EQ(kel::AuthenticateWithAccountsFile(Path(), "ALICE", "right", &identity), 0u);
  EXPECT_EQ(identity.uid, 1001u);
  EXPECT_EQ(identity.gid, 1002u);
  EXPECT_EQ(identity.groups, (std::vector<uint32_t>{7, 8}));
  EXPECT_TRUE(identity.holds_backup);
  // Holding a privilege and having it enabled are separate: a logon grants the first and leaves
  // the second off.
  EXPECT_FALSE(identity.backup_enabled);
  EXPECT_FALSE(identity.holds_restore);
  EXPECT_EQ(kel::AuthenticateWithAccountsFile(Path(), "alice", "wrong", &identity),
            ERROR_LOGON_FAILURE);
  // An unknown user gives the same error as a wrong password, so the answer does not reveal which
  // names exist.
  EXPECT_EQ(kel::AuthenticateWithAccountsFile(Path(), "nobody-here", "right", &identity),
            ERROR_LOGON_FAILURE);
}

TEST_F(AccountsFileOnMachineTest, ADisabledAccountIsRefusedOnlyAfterItsPassword) {
  AccountEntry entry;
  entry.name = "carol";
  entry.hash = "!" + kel::HashPassword("pw");
  entry.uid = entry.gid = 1005;
  ASSERT_EQ(kel::PutAccount(Path(), entry), 0u);
  kel::TokenIdentity identity;
  EXPECT_EQ(kel::AuthenticateWithAccountsFile(Path(), "carol", "pw", &identity),
            ERROR_ACCOUNT_DISABLED);
  // The disabled state is told only to a caller who knows the password; anyone else sees an
  // ordinary logon failure.
  EXPECT_EQ(kel::AuthenticateWithAccountsFile(Path(), "carol", "other", &identity),
            ERROR_LOGON_FAILURE);
}

TEST_F(AccountsFileOnMachineTest, ALinuxAccountLendsItsIds) {
  AccountEntry entry;
  entry.name = "admin";
  entry.hash = kel::HashPassword("pw");
  entry.linux_account = "root";
  ASSERT_EQ(kel::PutAccount(Path(), entry), 0u);
  // The entry is reused with its hash, so admin and ghost differ only in name and Linux account.
  // Storing ghost succeeds because the Linux account is looked up at logon, not when the entry is
  // written.
  entry.name = "ghost";
  entry.linux_account = "no-such-linux-account-kel";
  ASSERT_EQ(kel::PutAccount(Path(), entry), 0u);
  kel::TokenIdentity identity;
  ASSERT_EQ(kel::AuthenticateWithAccountsFile(Path(), "admin", "pw", &identity), 0u);
  EXPECT_EQ(identity.uid, 0u);
  EXPECT_EQ(identity.gid, 0u);
  // The group list contains the primary gid as well, here 0.
  EXPECT_NE(std::find(identity.groups.begin(), identity.groups.end(), 0u), identity.groups.end());
  EXPECT_EQ(kel::AuthenticateWithAccountsFile(Path(), "ghost", "pw", &identity),
            ERROR_LOGON_FAILURE);
}

TEST_F(AccountsFileOnMachineTest, LogonUserGivesATokenForTheLocalDomainOnly) {
  ASSERT_TRUE(kel::testing::AddTestAccount("alice", "pw", 1001, 1001, {}, true, true));
  const std::string computer = kel::CurrentMachine()->name();
  std::string lower = computer;
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  for (const char* domain : {"", ".", computer.c_str(), lower.c_str()}) {
    SCOPED_TRACE(domain);
    HANDLE token = 0;
    ASSERT_TRUE(LogonUserA("alice", domain, "pw", LOGON32_LOGON_INTERACTIVE,
                           LOGON32_PROVIDER_DEFAULT, &token));
    auto identity = kel::TokenIdentityOf(token);
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->uid, 1001u);
    EXPECT_TRUE(identity->holds_backup && identity->holds_restore);
    EXPECT_FALSE(identity->backup_enabled || identity->restore_enabled);
    CloseHandle(token);
  }
  HANDLE token = 0;
  EXPECT_FALSE(LogonUserA("alice", "OTHERDOMAIN", "pw", LOGON32_LOGON_INTERACTIVE,
                          LOGON32_PROVIDER_DEFAULT, &token));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_DOMAIN);
  EXPECT_FALSE(LogonUserA("alice", "", "bad", LOGON32_LOGON_INTERACTIVE,
                          LOGON32_PROVIDER_DEFAULT, &token));
  EXPECT_EQ(GetLastError(), ERROR_LOGON_FAILURE);
  // Logon types run from 2 to 5, so 99 is refused although user and password are right.
  EXPECT_FALSE(LogonUserA("alice", "", "pw", 99, LOGON32_PROVIDER_DEFAULT, &token));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The arguments of the next call must be valid: LogonUserA checks them before it asks for an
  // injected fault, so a bad call would fail without using it up.
  kel::FailNextSecurityCalls(kel::SecurityCall::kLogonUser, 1, ERROR_ACCOUNT_RESTRICTION);
  EXPECT_FALSE(LogonUserA("alice", "", "pw", LOGON32_LOGON_INTERACTIVE,
                          LOGON32_PROVIDER_DEFAULT, &token));
  EXPECT_EQ(GetLastError(), ERROR_ACCOUNT_RESTRICTION);
}

// Runs a shell command line; answers its exit status.
int RunShell(const std::string& command, const std::string& input = "") {
  FILE* pipe = popen(command.c_str(), "w");
  if (pipe == nullptr) return -1;
  fwrite(input.data(), 1, input.size(), pipe);
  // pclose closes the writing end first, so a command that reads to the end of its input can
  // finish, and then waits for it.
  int status = pclose(pipe);
  // A command ended by a signal has no exit status; -1 cannot be confused with a real one, which
  // lies between 0 and 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(AccountsFileOnMachineTest, KelaccountAddsAccountsFromItsStandardInput) {
  const std::string tool = std::string(KEL_BIN_DIR) + "/kelaccount";
  // The assignments go in front of each command, so the tool works on this test's temporary
  // machine.
  const std::string env = machine_.EnvAssignments() + " ";
  ASSERT_EQ(RunShell(env + tool + " add alice --uid 1234 --gid 1235 --groups 5,6 --privileges backup",
                "s3cret\n"),
            0);
  ASSERT_EQ(RunShell(env + tool + " add rooty --linux-account root", "pw\n"), 0);
  // Status 2 stands for refused input in these three cases: no password, a uid without a gid, and
  // a password of 512 characters. The next add shows that 511 is the longest accepted.
  EXPECT_EQ(RunShell(env + tool + " add nopass --uid 1 --gid 1", ""), 2);
  EXPECT_EQ(RunShell(env + tool + " add half --uid 1", "pw\n"), 2);
  EXPECT_EQ(RunShell(env + tool + " add long --uid 1 --gid 1", std::string(512, 'p') + "\n"), 2);
  ASSERT_EQ(RunShell(env + tool + " add longest --uid 1 --gid 1", std::string(511, 'p') + "\n"), 0);
  kel::TokenIdentity identity;
  ASSERT_EQ(kel::AuthenticateWithAccountsFile(Path(), "alice", "s3cret", &identity), 0u);
  EXPECT_EQ(identity.uid, 1234u);
  EXPECT_EQ(identity.gid, 1235u);
  EXPECT_EQ(identity.groups, (std::vector<uint32_t>{5, 6}));
  EXPECT_TRUE(identity.holds_backup);
  EXPECT_FALSE(identity.holds_restore);
  ASSERT_EQ(kel::AuthenticateWithAccountsFile(Path(), "rooty", "pw", &identity), 0u);
  EXPECT_EQ(identity.uid, 0u);
  EXPECT_EQ(kel::AuthenticateWithAccountsFile(Path(), "longest", std::string(511, 'p').c_str(),
                                              &identity),
            0u);
  EXPECT_EQ(kel::AuthenticateWithAccountsFile(Path(), "long", "p", &identity), ERROR_LOGON_FAILURE);

  ASSERT_EQ(RunShell(env + tool + " disable alice"), 0);
  EXPECT_EQ(kel::AuthenticateWithAccountsFile(Path(), "alice", "s3cret", &identity),
            ERROR_ACCOUNT_DISABLED);
  // Enabling takes no password, yet the old one works again, so disabling must have kept the hash.
  ASSERT_EQ(RunShell(env + tool + " enable alice"), 0);
  EXPECT_EQ(kel::AuthenticateWithAccountsFile(Path(), "alice", "s3cret", &identity), 0u);
  ASSERT_EQ(RunShell(env + tool + " remove alice"), 0);
  EXPECT_EQ(kel::AuthenticateWithAccountsFile(Path(), "alice", "s3cret", &identity),
            ERROR_LOGON_FAILURE);
  // The file never holds the password itself.
  std::ifstream in(Path());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find("s3cret"), std::string::npos);
}

// PAM for real: a throwaway Linux account made and removed with the system's tools.
class PamLogonTest : public ::testing::Test {
 protected:
  // gtest calls TearDown even when SetUp skips or fails, so created_ records whether there is an
  // account to remove.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a Linux account";
    for (const char* tool : {"/usr/sbin/useradd", "/usr/sbin/userdel", "/usr/sbin/chpasswd"}) {
      if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
    }
    // The process id keeps the names of test processes running at the same time apart.
    user_ = "kelpam" + std::to_string(getpid());
    ASSERT_EQ(RunShell("/usr/sbin/useradd -M -N -g 0 -s /usr/sbin/nologin " + user_ +
                  " >/dev/null 2>&1"),
              0);
    // Set before the password step, so the account is removed even if chpasswd fails.
    created_ = true;
    ASSERT_EQ(RunShell("/usr/sbin/chpasswd", user_ + ":Pam-Pass-42\n"), 0);
  }
  void TearDown() override {
    if (created_) RunShell("/usr/sbin/userdel -f " + user_ + " >/dev/null 2>&1");
  }
  std::string user_;
  bool created_ = false;
};

TEST_F(PamLogonTest, LogsOnThroughTheSystemsPasswords) {
  kel::testing::MachineOptions options;
  options.extra["logon.backend"] = "pam";
  options.extra["logon.pam_service"] = "login";
  kel::testing::TempMachine machine(options);
  passwd* pw = getpwnam(user_.c_str());
  ASSERT_NE(pw, nullptr);
  HANDLE token = 0;
  ASSERT_TRUE(LogonUserA(user_.c_str(), "", "Pam-Pass-42", LOGON32_LOGON_INTERACTIVE,
                         LOGON32_PROVIDER_DEFAULT, &token))
      << GetLastError();
  auto identity = kel::TokenIdentityOf(token);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->uid, pw->pw_uid);
  EXPECT_EQ(identity->gid, pw->pw_gid);
  // The account's primary group is 0, but only uid 0 or the configured group brings the
  // privileges.
  EXPECT_FALSE(identity->holds_backup);  // not root, and no backup group is configured
  CloseHandle(token);
  EXPECT_FALSE(LogonUserA(user_.c_str(), "", "wrong", LOGON32_LOGON_INTERACTIVE,
                          LOGON32_PROVIDER_DEFAULT, &token));
  EXPECT_EQ(GetLastError(), ERROR_LOGON_FAILURE);
  EXPECT_FALSE(LogonUserA("kel-no-such-user", "", "x", LOGON32_LOGON_INTERACTIVE,
                          LOGON32_PROVIDER_DEFAULT, &token));
  EXPECT_EQ(GetLastError(), ERROR_LOGON_FAILURE);
}

}  // namespace
