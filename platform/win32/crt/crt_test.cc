/*
 * Exercises the run time's path, file, share-mode and text calls, with two temporary directories
 * serving as drives C and D. The fixture makes C:\work the current directory, so relative names
 * resolve there. Results are checked through the calls themselves and, in several tests, through
 * the host's own stat or a plain read of the file. ShareModeTest reuses the fixture for opens that
 * conflict within one process and across a fork. The message and strftime tests need no drives and
 * run without it.
 */
#include "platform/win32/crt/crt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/core/win_error.h"
#include "testing/temp_machine.h"

namespace {

// The current directory belongs to the whole process, so SetUp saves it and TearDown puts it back;
// a test may change it freely in between.
class CrtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kel::testing::MachineOptions options;
    options.extra["drives.C"] = c_.path();
    // One drive's directory is given with a trailing slash and the other without, so both
    // spellings are covered; the root of D must still come out as 'D:\'.
    options.extra["drives.D"] = d_.path() + "/";
    machine_ = std::make_unique<kel::testing::TempMachine>(options);
    ASSERT_EQ(mkdir((c_.path() + "/work").c_str(), 0755), 0);
    ASSERT_EQ(getcwd(saved_cwd_, sizeof(saved_cwd_)), saved_cwd_);
    ASSERT_EQ(chdir((c_.path() + "/work").c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(saved_cwd_), 0); }

  // Reads the raw bytes by host path, past the run time, so that a stray carriage return would
  // show.
  static std::string Read(const std::string& host) {
    std::ifstream in(host, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Declared before machine_ and so destroyed after it: the directories outlast the machine
  // configured with them.
  kel::testing::TempDir c_, d_;
  std::unique_ptr<kel::testing::TempMachine> machine_;
  char saved_cwd_[4096];
};

// A drive-relative name uses the current directory only when that lies on the same drive: from
// C:\work, 'C:rel' gives 'C:\work\rel' but 'D:rel' gives 'D:\rel'. A path that is already full
// keeps its case and slashes, and '..' stays in the result unresolved.
TEST_F(CrtTest, PathsBecomeFullDrivePaths) {
  const struct {
    const char* path;
    const char* full;  // null: refused with ENOENT
  } cases[] = {
      {"C:\\a\\b", "C:\\a\\b"},
      {"c:/a", "c:/a"},
      {"\\top", "C:\\top"},
      {"x\\y", "C:\\work\\x\\y"},
      {"C:rel", "C:\\work\\rel"},
      {"c:rel", "C:\\work\\rel"},
      {"D:rel", "D:\\rel"},
      {"..\\z", "C:\\work\\..\\z"},
      {"\\\\SRV\\SHARE\\x", nullptr},
      {"", nullptr},
  };
  for (const auto& t : cases) {
    std::string full;
    // Cleared for each case, so an ENOENT left by an earlier one cannot satisfy the check.
    errno = 0;
    bool ok = kel::crt::FullDrivePath(t.path, &full);
    if (t.full == nullptr) {
      EXPECT_FALSE(ok) << t.path;
      EXPECT_EQ(errno, ENOENT) << t.path;
    } else {
      EXPECT_TRUE(ok) << t.path;
      EXPECT_EQ(full, t.full) << t.path;
    }
  }
  // The host's root lies on no drive, so a plain relative name has nothing to start from, while
  // 'D:rel' names its drive and still resolves.
  ASSERT_EQ(chdir("/"), 0);
  std::string full;
  EXPECT_FALSE(kel::crt::FullDrivePath("rel", &full));
  EXPECT_TRUE(kel::crt::FullDrivePath("D:rel", &full));
  EXPECT_EQ(full, "D:\\rel");
}

TEST_F(CrtTest, FilesStayOnTheirDriveAndAreFoundWithoutCase) {
  // Climbing stops at the drive's root: after two '..' the file still lands directly in C's
  // directory, where the stat below finds it.
  FILE* out = kel::crt::fopen("C:\\..\\..\\escape", "wt");
  ASSERT_NE(out, nullptr);
  std::fclose(out);
  struct stat st;
  EXPECT_EQ(stat((c_.path() + "/escape").c_str(), &st), 0);
  out = kel::crt::fopen("D:\\Mixed.Txt", "wt");
  ASSERT_NE(out, nullptr);
  std::fputs("x", out);
  std::fclose(out);
  FILE* in = kel::crt::fopen("d:\\MIXED.TXT", "rt");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(std::fgetc(in), 'x');
  std::fclose(in);
  EXPECT_EQ(_access("D:\\mixed.txt", _A_EXIST), 0);
  EXPECT_EQ(kel::crt::remove("D:\\MIXED.txt"), 0);
  // The host sees the name as it was created, Mixed.Txt; its absence shows that the remove,
  // spelled differently, reached that file.
  EXPECT_NE(stat((d_.path() + "/Mixed.Txt").c_str(), &st), 0);
  EXPECT_EQ(kel::crt::fopen("Q:\\x", "wt"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(CrtTest, CurrentDirectoryIsADrivePath) {
  char buffer[64];
  ASSERT_EQ(_getcwd(buffer, sizeof(buffer)), buffer);
  EXPECT_STREQ(buffer, "C:\\work");
  errno = 0;
  // 'C:\work' has 7 characters and needs 8 bytes with its terminator, so 7 is the largest size
  // that must fail.
  EXPECT_EQ(_getcwd(buffer, 7), nullptr);
  EXPECT_EQ(errno, ERANGE);
  ASSERT_EQ(chdir(d_.path().c_str()), 0);
  ASSERT_EQ(_getcwd(buffer, sizeof(buffer)), buffer);
  EXPECT_STREQ(buffer, "D:\\");
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(_getcwd(buffer, sizeof(buffer)), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(CrtTest, TextModesWritePlainLineFeeds) {
  FILE* out = kel::crt::fopen("C:\\log.txt", "wt");
  ASSERT_NE(out, nullptr);
  std::fputs("one\ntwo\n", out);
  std::fclose(out);
  out = kel::crt::fopen("C:\\log.txt", "at");
  ASSERT_NE(out, nullptr);
  std::fputs("three\n", out);
  std::fclose(out);
  EXPECT_EQ(Read(c_.path() + "/log.txt"), "one\ntwo\nthree\n");
  FILE* in = kel::crt::fopen("C:\\log.txt", "rt");
  ASSERT_NE(in, nullptr);
  char line[16];
  ASSERT_NE(std::fgets(line, sizeof(line), in), nullptr);
  EXPECT_STREQ(line, "one\n");
  std::fclose(in);
  EXPECT_EQ(kel::crt::fopen("C:\\log.txt", "q"), nullptr);
  EXPECT_EQ(kel::crt::fopen("C:\\missing\\x", "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);

  EXPECT_EQ(_access("C:\\log.txt", _A_EXIST), 0);
  EXPECT_EQ(_access("C:\\log.txt", _A_READ | _A_WRITE), 0);
  struct _stat st;
  ASSERT_EQ(_stat("C:\\log.txt", &st), 0);
  // 4 + 4 + 6 bytes for the three lines; with carriage returns it would be 17.
  EXPECT_EQ(st.st_size, 14);
  EXPECT_TRUE(st.st_mode & _S_IFREG);
  ASSERT_EQ(_stat("C:\\work", &st), 0);
  EXPECT_TRUE(st.st_mode & _S_IFDIR);
  EXPECT_EQ(kel::crt::remove("C:\\log.txt"), 0);
  EXPECT_EQ(_access("C:\\log.txt", _A_EXIST), -1);
  EXPECT_EQ(kel::crt::remove("C:\\work"), -1);  // never a directory
}

TEST_F(CrtTest, OpeningNeverFollowsALinkInTheLastComponent) {
  const std::string target = d_.path() + "/elsewhere";
  // The link's target does not exist, so a call that followed the link would create it on D, and
  // the stat below would find it.
  ASSERT_EQ(symlink(target.c_str(), (c_.path() + "/link").c_str()), 0);
  EXPECT_EQ(kel::crt::fopen("C:\\link", "wt"), nullptr);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(_open("C:\\link", _O_CREAT | _O_RDWR), -1);
  struct stat st;
  EXPECT_NE(stat(target.c_str(), &st), 0);

  int fd = _open("C:\\new", _O_CREAT | _O_EXCL | _O_RDWR, _S_IREAD | _S_IWRITE);
  ASSERT_GE(fd, 0);
  _close(fd);
  ASSERT_EQ(stat((c_.path() + "/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(_open("C:\\new", _O_CREAT | _O_EXCL | _O_RDWR), -1);
  EXPECT_EQ(errno, EEXIST);
}

}  // namespace

namespace {

class ShareModeTest : public CrtTest {};

// A second open is checked both ways: its access against what the standing open denies, and what
// it denies against the access the standing open has. The first open here reads and writes, and
// denies others writing.
TEST_F(ShareModeTest, ConflictingOpensFailWithinAProcess) {
  int first = _sopen("C:\\jqnx.KVD", _O_CREAT | _O_RDWR, _SH_DENYWR, _S_IREAD | _S_IWRITE);
  ASSERT_GE(first, 0);
  ASSERT_EQ(_write(first, "abcdef", 6), 6);
  const struct {
    int flags, share;
    bool opens;
  } cases[] = {
      {_O_RDONLY, _SH_DENYNO, true},    // reading is shared
      {_O_RDWR, _SH_DENYNO, false},     // writing is denied
      {_O_RDONLY, _SH_DENYRD, false},   // would deny the standing open its reading
      {_O_RDONLY, _SH_DENYWR, false},   // would deny the standing open its writing
      {_O_WRONLY | _O_TRUNC, _SH_DENYNO, false},
  };
  for (const auto& c : cases) {
    errno = 0;
    int fd = _sopen("C:\\JQNX.kvd", c.flags, c.share);  // found without case
    EXPECT_EQ(fd >= 0, c.opens) << c.flags << "/" << c.share;
    if (fd >= 0) {
      _close(fd);
    } else {
      EXPECT_EQ(errno, EACCES);
    }
  }
  // The refused truncating open truncated nothing; removing a held file is refused too.
  char bytes[8] = {};
  // The write left the position at 6, so it is moved back first. Asking for 8 bytes and getting 6
  // shows that the length is unchanged.
  ASSERT_EQ(_lseek(first, 0, SEEK_SET), 0);
  EXPECT_EQ(_read(first, bytes, sizeof(bytes)), 6);
  EXPECT_EQ(kel::crt::remove("C:\\jqnx.kvd"), -1);
  EXPECT_EQ(errno, EACCES);
  // Closed and reopened deny-read/write: now nothing else gets in.
  ASSERT_EQ(_close(first), 0);
  int exclusive = _sopen("c:\\jqnx.kvd", _O_RDWR, _SH_DENYRW);
  ASSERT_GE(exclusive, 0);
  EXPECT_EQ(_sopen("C:\\jqnx.kvd", _O_RDONLY, _SH_DENYNO), -1);
  ASSERT_EQ(_close(exclusive), 0);
  EXPECT_EQ(kel::crt::remove("C:\\jqnx.kvd"), 0);
}

TEST_F(ShareModeTest, AnotherProcessIsRefusedAndAKilledOneHoldsNothing) {
  // The child sends one byte once its open has returned, so the parent never tries the file too
  // early.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = _sopen("C:\\held.dat", _O_CREAT | _O_RDWR, _SH_DENYRW, _S_IREAD | _S_IWRITE);
    char byte = fd >= 0 ? 'y' : 'n';
    if (write(ready[1], &byte, 1) != 1) _exit(2);
    pause();
    // _exit ends the child without running the test framework's or the fixture's cleanup a second
    // time.
    _exit(0);
  }
  // With the parent's copy of the write end closed, a child that dies before writing makes the
  // read return 0 instead of blocking.
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  ASSERT_EQ(byte, 'y');
  errno = 0;
  EXPECT_EQ(_sopen("C:\\held.dat", _O_RDONLY, _SH_DENYNO), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(kel::crt::remove("C:\\held.dat"), -1);
  // SIGKILL cannot be caught, so no code of the child runs to release its hold.
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  // Waiting makes sure the child is gone before the file is opened again, this time denying
  // everything.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  int fd = _sopen("C:\\held.dat", _O_RDWR, _SH_DENYRW);
  EXPECT_GE(fd, 0);
  _close(fd);
}

TEST(SystemTextTest, EveryCodeThePlatformSetsHasItsText) {
  // The codes the stand-ins set most, from each area: files, pipes, registry, services, logons.
  const DWORD codes[] = {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION,
                         ERROR_BROKEN_PIPE, ERROR_PIPE_BUSY, ERROR_MORE_DATA,
                         ERROR_NO_MORE_ITEMS, ERROR_BADKEY, ERROR_KEY_DELETED,
                         ERROR_SERVICE_DOES_NOT_EXIST, ERROR_SERVICE_EXISTS,
                         ERROR_ALREADY_REGISTERED, ERROR_LOGON_FAILURE, ERROR_PRIVILEGE_NOT_HELD,
                         ERROR_TIMEOUT, ERROR_NO_BROWSER_SERVERS_FOUND};
  for (DWORD code : codes) {
    char text[256] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0, text, sizeof(text),
                                   nullptr);
    EXPECT_GT(n, 0u) << code;
    EXPECT_EQ(n, std::strlen(text)) << code;
  }
  char text[64];
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, text, sizeof(text), nullptr),
            17u);
  EXPECT_STREQ(text, "Access is denied.");
  struct Failure {
    DWORD flags, code, size, last_error;
  } failures[] = {
      {FORMAT_MESSAGE_FROM_SYSTEM, 5, 17, ERROR_INSUFFICIENT_BUFFER},  // no room for the NUL
      {FORMAT_MESSAGE_FROM_SYSTEM, 4242, 64, 317},
      {0, 5, 64, ERROR_INVALID_PARAMETER},
  };
  for (const Failure& f : failures) {
    // Cleared so that the expected code must come from this call.
    SetLastError(0);
    EXPECT_EQ(FormatMessageA(f.flags, nullptr, f.code, 0, text, f.size, nullptr), 0u) << f.code;
    EXPECT_EQ(GetLastError(), f.last_error) << f.code;
  }
}

TEST(SystemTextTest, StrftimeNamesStayEnglish) {
  // Months count from 0 and years from 1900, so 2 and 95 mean March 1995. The weekday name comes
  // from tm_wday, which strftime does not work out from the date, so it has to be set too.
  std::tm tm{};
  tm.tm_year = 95;
  tm.tm_mon = 2;
  tm.tm_mday = 15;
  tm.tm_wday = 3;
  tm.tm_hour = 14;
  tm.tm_min = 25;
  char text[64];
  ASSERT_GT(kel::crt::strftime(text, sizeof(text), "%A %B %d, %Y at %H:%M:%S", &tm), 0u);
  EXPECT_STREQ(text, "Wednesday March 15, 1995 at 14:25:00");
  // 'Wednesday' and a terminator would just fill 10 bytes; the month after it does not fit, and
  // the result is 0.
  EXPECT_EQ(kel::crt::strftime(text, 10, "%A %B", &tm), 0u);  // does not fit
}

}  // namespace
