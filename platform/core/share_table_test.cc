#include "platform/core/share_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/core/win_error.h"
#include "testing/temp_machine.h"

namespace kel {
namespace {

class ShareTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string file = dir_.path() + "/target";
    int fd = open(file.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    runtime_ = dir_.path() + "/run";
    mkdir(runtime_.c_str(), 0755);
  }
  DWORD Take(uint32_t access, uint32_t share, std::unique_ptr<ShareEntry>* out) {
    return ShareEntry::Acquire(runtime_, dev_, ino_, access, share, out);
  }
  size_t LockFiles() {
    size_t n = 0;
    if (DIR* d = opendir((runtime_ + "/share").c_str())) {
      while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
      closedir(d);
    }
    return n;
  }

  kel::testing::TempDir dir_;
  std::string runtime_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

constexpr uint32_t R = kShareRead, W = kShareWrite, D = kShareDelete;

struct ShareCase {
  uint32_t held_access, held_share, new_access, new_share;
  DWORD expected;
};

TEST_F(ShareTableTest, RulesOfTwoOpens) {
  const ShareCase cases[] = {
      {R, R, R, R, 0},                            // readers sharing reads
      {R, R, W, kShareAll, ERROR_SHARING_VIOLATION},  // writer against a read-only share
      {R, kShareAll, R, R, 0},                    // denying writes no one holds
      {W, kShareAll, R, R, ERROR_SHARING_VIOLATION},  // new open denies a held write
      {R, R | W, W, R | W, 0},
      {0, 0, R | W, 0, 0},                        // attribute-only opens never conflict
      {R, 0, 0, kShareAll, 0},
      {R, R, D, kShareAll, ERROR_SHARING_VIOLATION},  // delete without FILE_SHARE_DELETE
      {R, R | D, D, kShareAll, 0},
      {D, kShareAll, R, R | W, ERROR_SHARING_VIOLATION},  // held delete, new one denies it
  };
  for (const ShareCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.held_access << "/" << c.held_share << " then "
                                      << c.new_access << "/" << c.new_share);
    std::unique_ptr<ShareEntry> held, next;
    ASSERT_EQ(Take(c.held_access, c.held_share, &held), 0u);
    const DWORD expected = c.expected;
    EXPECT_EQ(ShareEntry::Check(runtime_, dev_, ino_, c.new_access, c.new_share), expected);
    EXPECT_EQ(Take(c.new_access, c.new_share, &next), expected);
    EXPECT_EQ(next != nullptr, expected == 0u);
  }
  // Nothing stays held once the last entry left, and the table keeps no file per open.
  std::unique_ptr<ShareEntry> alone;
  EXPECT_EQ(Take(kShareAll, 0, &alone), 0u);
  EXPECT_EQ(LockFiles(), 1u);
}

TEST_F(ShareTableTest, ClosingTheConflictingOpenLetsTheNextIn) {
  std::unique_ptr<ShareEntry> a, b;
  ASSERT_EQ(Take(R | W, 0, &a), 0u);
  EXPECT_EQ(Take(R, kShareAll, &b), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(LockFiles(), 1u);
  a.reset();
  EXPECT_EQ(Take(R, kShareAll, &b), 0u);
}

// An entry's bytes are locked in runs: every single access and share bit still meets its own
// byte, whichever neighbours the held entry locked with it.
TEST_F(ShareTableTest, EachBitOfAHeldEntryIsMetAlone) {
  const uint32_t bits[] = {R, W, D};
  for (uint32_t held_share : {0u, R, W, D, R | D}) {
    std::unique_ptr<ShareEntry> held;
    ASSERT_EQ(Take(kShareAll, held_share, &held), 0u);
    for (uint32_t bit : bits) {
      SCOPED_TRACE(::testing::Message() << "share " << held_share << ", new access " << bit);
      std::unique_ptr<ShareEntry> next;
      const DWORD expected = (held_share & bit) != 0 ? 0u : ERROR_SHARING_VIOLATION;
      EXPECT_EQ(Take(bit, kShareAll, &next), expected);
    }
    // A new open that shares nothing meets every held bit.
    std::unique_ptr<ShareEntry> none;
    EXPECT_EQ(Take(R, 0, &none), ERROR_SHARING_VIOLATION);
  }
}

// Files whose entries share a lock file never meet, and the lock files of a device stay few
// however many files were opened.
TEST_F(ShareTableTest, EntriesOfOtherFilesNeverMeet) {
  std::vector<std::unique_ptr<ShareEntry>> held;
  for (ino_t ino = 1; ino <= 300; ++ino) {
    std::unique_ptr<ShareEntry> e;
    ASSERT_EQ(ShareEntry::Acquire(runtime_, dev_, ino, kShareAll, 0, &e), 0u) << ino;
    held.push_back(std::move(e));
  }
  EXPECT_LE(LockFiles(), 64u);
  for (ino_t ino : {ino_t{1}, ino_t{65}, ino_t{300}}) {
    std::unique_ptr<ShareEntry> e;
    EXPECT_EQ(ShareEntry::Acquire(runtime_, dev_, ino, R, kShareAll, &e), ERROR_SHARING_VIOLATION);
  }
  for (ino_t ino : {ino_t{301}, ino_t{301 + 64}, ~ino_t{0}}) {
    std::unique_ptr<ShareEntry> e;
    EXPECT_EQ(ShareEntry::Acquire(runtime_, dev_, ino, R, 0, &e), 0u);
  }
  std::unique_ptr<ShareEntry> other_device;
  EXPECT_EQ(ShareEntry::Acquire(runtime_, dev_ + 1, 1, R, 0, &other_device), 0u);
}

TEST_F(ShareTableTest, ARemovedShareDirectoryIsMadeAgain) {
  std::unique_ptr<ShareEntry> a;
  ASSERT_EQ(Take(R, R, &a), 0u);
  a.reset();
  const std::string dir = runtime_ + "/share";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
    }
    closedir(d);
  }
  ASSERT_EQ(rmdir(dir.c_str()), 0);
  ASSERT_EQ(Take(R, R, &a), 0u);
  std::unique_ptr<ShareEntry> b;
  EXPECT_EQ(Take(W, kShareAll, &b), ERROR_SHARING_VIOLATION);
}

// A second process holds an exclusive open; killing it frees the file at once.
TEST_F(ShareTableTest, AnotherProcessConflictsUntilItIsKilled) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    std::unique_ptr<ShareEntry> held;
    char ok = Take(R | W | D, 0, &held) == 0 ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    for (;;) pause();
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, 'y');
  std::unique_ptr<ShareEntry> mine;
  EXPECT_EQ(Take(0, kShareAll, &mine), 0u);
  mine.reset();
  EXPECT_EQ(Take(R, kShareAll, &mine), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(ShareEntry::Check(runtime_, dev_, ino_, D, kShareAll), ERROR_SHARING_VIOLATION);
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(Take(R | W, 0, &mine), 0u);
}

// An impersonating thread acts with another account's file system ids: it must still take
// entries, and see those of other accounts.
TEST_F(ShareTableTest, EntriesOfTwoAccountsMeet) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);  // as a machine root is: others pass through
  PrepareShareTable(runtime_);
  struct stat st;
  ASSERT_EQ(lstat((runtime_ + "/share").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  std::unique_ptr<ShareEntry> mine;
  ASSERT_EQ(Take(R, R, &mine), 0u);  // root's entry, and root's lock file
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    syscall(SYS_setfsgid, 65534);
    syscall(SYS_setfsuid, 65534);
    std::unique_ptr<ShareEntry> theirs;
    int code = 0;
    if (Take(W, kShareAll, &theirs) != ERROR_SHARING_VIOLATION) code |= 1;
    if (Take(R, R, &theirs) != 0) code |= 2;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kel
