/*
 * Tests the error log at two levels. The ErrorLogTest cases pass a path in a temporary directory
 * straight to AppendErrorLog and ClearErrorLog, and check the entry format and which kinds of file
 * are refused. The ErrorLogRegistryTest cases store an installation path in the registry first,
 * then check the path that ReadLogPath builds and what the two start calls do with it.
 * HoldsEntries does the format checks for both, matching a whole file and leaving only the date
 * variable.
 */
#include "cmgr/errors/error_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmgr/errors/cm_errors.h"
#include "platform/core/win_error.h"
#include "platform/win32/registry/registry.h"
#include "testing/temp_machine.h"

namespace {

constexpr char kManagerKey[] = "SOFTWARE\\Kelmarsden\\Connection Manager\\1.0";

// A file that cannot be opened also reads as "", so a test that expects an empty log checks Exists
// as well.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// lstat looks at the name itself, so a symbolic link counts as existing even when its target does
// not.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// An entry as the log writes it, the date aside.
struct Entry {
  std::string code;  // lower-case hexadecimal, no leading zeros
  std::string description;
};

// True when `date` has the C library's asctime form without its line end:
// "Www Mmm dd hh:mm:ss yyyy", the day padded with a space.
bool IsAscDate(const std::string& date) {
  static const char kShape[] = "Aaa Aaa 9d 99:99:99 9999";
  // Rejects a slice cut short by the end of the file, and keeps the index into kShape in range
  // below.
  if (date.size() != sizeof(kShape) - 1) return false;
  for (size_t i = 0; i < date.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(date[i]);
    switch (kShape[i]) {
      case 'A': if (!std::isupper(c)) return false; break;
      case 'a': if (!std::islower(c)) return false; break;
      case '9': if (!std::isdigit(c)) return false; break;
      case 'd': if (!std::isdigit(c) && c != ' ') return false; break;
      // The spaces and colons of the shape stand for themselves.
      default: if (c != static_cast<unsigned char>(kShape[i])) return false; break;
    }
  }
  return true;
}

// Checks that `content` is exactly these entries, in this order.
::testing::AssertionResult HoldsEntries(const std::string& content,
                                        const std::vector<Entry>& entries) {
  // Offset of the first character not yet matched. It moves only past text that was found, so it
  // never exceeds the size of the content and compare and substr cannot throw.
  size_t at = 0;
  for (const Entry& e : entries) {
    const std::string head = "\nERROR: 0x" + e.code + "           ";
    if (content.compare(at, head.size(), head) != 0)
      return ::testing::AssertionFailure() << "no entry for " << e.code << " at " << at << " in\n"
                                           << content;
    at += head.size();
    // 24 is the length of an asctime text without its line end.
    const std::string date = content.substr(at, 24);
    if (!IsAscDate(date)) return ::testing::AssertionFailure() << "bad date \"" << date << "\"";
    at += date.size();
    // The first of the three line ends belongs to the asctime text; the other two come from the
    // entry format.
    const std::string tail = "\n\n\nDESCRIPTION\n    " + e.description + "\n";
    if (content.compare(at, tail.size(), tail) != 0)
      return ::testing::AssertionFailure() << "bad description for " << e.code << " in\n"
                                           << content;
    at += tail.size();
  }
  // Without this check, leftover or duplicate entries after the expected ones would go unnoticed.
  if (at != content.size())
    return ::testing::AssertionFailure() << "more after the entries: " << content.substr(at);
  return ::testing::AssertionSuccess();
}

class ErrorLogTest : public ::testing::Test {
 protected:
  std::string LogPath() const { return dir_.path() + "/kelcm.log"; }

  kel::testing::TempDir dir_;
};

// The second append must leave the first entry intact, so both are expected in call order.
TEST_F(ErrorLogTest, EntriesAreAppendedInOrder) {
  ASSERT_EQ(AppendErrorLog(kCmErrNoProtocols, LogPath().c_str()), 0u);
  ASSERT_EQ(AppendErrorLog(kCmErrNoServiceName, LogPath().c_str()), 0u);
  EXPECT_TRUE(HoldsEntries(
      ReadFile(LogPath()),
      {{"fffe0602", "No transport protocols have been initialized."},
       {"fffe0605", "No service name was defined. The format required is \"host.service\"."}}));
}

// The first three codes have no text, for different reasons: 0x1 and 0x80000000 have group byte 0,
// which is no group, while 0xFFFD0101 has group byte 1 but differs from the group's codes in its
// upper half. The last one is found in the fallback rows.
TEST_F(ErrorLogTest, CodesAreUnsigned32BitHexadecimal) {
  const struct {
    uint32_t code;
    const char* hex;
    const char* description;
  } cases[] = {
      {0x1, "1", "Error description not found."},
      {0xFFFD0101, "fffd0101", "Error description not found."},
      {0x80000000, "80000000", "Error description not found."},
      {kCmErrOutOfMemory, "fffefffd", "Out of memory."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    // Each case starts without a file, so exactly one entry is expected. On the first pass there
    // is nothing to remove, and the result is ignored.
    unlink(LogPath().c_str());
    ASSERT_EQ(AppendErrorLog(c.code, LogPath().c_str()), 0u);
    EXPECT_TRUE(HoldsEntries(ReadFile(LogPath()), {{c.hex, c.description}}));
  }
}

// Covers both starting points: a missing file is created empty, and a file with an entry in it is
// emptied.
TEST_F(ErrorLogTest, ClearEmptiesOrCreatesTheFile) {
  ClearErrorLog(LogPath().c_str());
  ASSERT_TRUE(Exists(LogPath()));
  EXPECT_EQ(ReadFile(LogPath()), "");
  ASSERT_EQ(AppendErrorLog(kCmErrNoProtocols, LogPath().c_str()), 0u);
  ASSERT_NE(ReadFile(LogPath()), "");
  ClearErrorLog(LogPath().c_str());
  EXPECT_EQ(ReadFile(LogPath()), "");
}

// The log is only ever a regular file of its own: a link planted in its place is not followed,
// and a FIFO or directory is refused without blocking.
TEST_F(ErrorLogTest, OnlyARegularFileIsWritten) {
  const std::string victim = dir_.path() + "/victim";
  {
    // The temporary stream is destroyed at the end of the statement, so the text is on disk before
    // the link is made.
    std::ofstream(victim) << "keep";
  }
  // Following the link would add an entry to the victim or empty it; the check on its content
  // below catches either.
  ASSERT_EQ(symlink(victim.c_str(), LogPath().c_str()), 0);
  EXPECT_EQ(AppendErrorLog(kCmErrNoProtocols, LogPath().c_str()), kCmErrErrorLogOpen);
  ClearErrorLog(LogPath().c_str());
  EXPECT_EQ(ReadFile(victim), "keep");
  unlink(LogPath().c_str());

  // No process reads this FIFO, so a blocking open for writing would wait forever. The time limit
  // covers the append and the clear together.
  ASSERT_EQ(mkfifo(LogPath().c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(AppendErrorLog(kCmErrNoProtocols, LogPath().c_str()), kCmErrErrorLogOpen);
  ClearErrorLog(LogPath().c_str());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  unlink(LogPath().c_str());

  ASSERT_EQ(mkdir(LogPath().c_str(), 0700), 0);
  EXPECT_EQ(AppendErrorLog(kCmErrNoProtocols, LogPath().c_str()), kCmErrErrorLogOpen);
  rmdir(LogPath().c_str());

  // Opening with O_CREAT creates the last component only, so missing parent directories make the
  // append fail.
  const std::string missing_dir = dir_.path() + "/no/such/dir/kelcm.log";
  EXPECT_EQ(AppendErrorLog(kCmErrNoProtocols, missing_dir.c_str()), kCmErrErrorLogOpen);
}

// ---- With the registry of a machine of the test's own ----

class ErrorLogRegistryTest : public ::testing::Test {
 protected:
  // Only the directory is made here. The registry value is left to each test, so a test can also
  // run without one.
  void SetUp() override {
    install_dir_ = machine_.root() + "/install";
    ASSERT_EQ(mkdir(install_dir_.c_str(), 0755), 0);
  }

  // Creates the manager's key (or opens it) for writing; 0 on failure.
  HKEY CreateKey() {
    // EXPECT is used because the fatal ASSERT macros need a function returning void. A failure
    // therefore shows as key 0, which the caller must check; the caller also closes the key.
    HKEY key = 0;
    DWORD disposition = 0;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kManagerKey, 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                              &disposition),
              ERROR_SUCCESS);
    return key;
  }

  // Stores `size` bytes of `value` (its terminator included when size says so).
  void SetInstallationPath(const std::string& value, DWORD size) {
    HKEY key = CreateKey();
    ASSERT_NE(key, 0u);
    ASSERT_EQ(RegSetValueExA(key, "InstallationPath", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(value.c_str()), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // Counts the terminator, so even "" stores one byte.
  void SetInstallationPath(const std::string& value) {
    SetInstallationPath(value, static_cast<DWORD>(value.size() + 1));
  }

  kel::testing::TempMachine machine_;
  std::string install_dir_;
};

// The separator is added only when the stored path lacks one, so both spellings give the same log
// path.
TEST_F(ErrorLogRegistryTest, LogPathIsInTheInstallationDirectory) {
  char path[kErrorLogPathSize];
  SetInstallationPath(install_dir_);
  ASSERT_EQ(ReadLogPath(path, sizeof(path)), 0u);
  EXPECT_EQ(std::string(path), install_dir_ + "/kelcm.log");

  SetInstallationPath(install_dir_ + "/");
  ASSERT_EQ(ReadLogPath(path, sizeof(path)), 0u);
  EXPECT_EQ(std::string(path), install_dir_ + "/kelcm.log");
}

TEST_F(ErrorLogRegistryTest, LogPathWithoutAnInstallationPath) {
  // Old content in the buffer shows that a failure really empties it.
  char path[kErrorLogPathSize] = "stale";
  EXPECT_EQ(ReadLogPath(path, sizeof(path)), kCmErrNoInstallationPath);  // no key
  EXPECT_STREQ(path, "");
  // Creates the key and closes it at once, so the next read finds the key but no value.
  RegCloseKey(CreateKey());
  EXPECT_EQ(ReadLogPath(path, sizeof(path)), kCmErrNoInstallationPath);  // no value
  SetInstallationPath("");
  EXPECT_EQ(ReadLogPath(path, sizeof(path)), kCmErrNoInstallationPath);  // empty
  // 301 characters and the terminator make 302 bytes, more than the 256 the query accepts, so the
  // query itself fails.
  SetInstallationPath("/" + std::string(300, 'a'));
  EXPECT_EQ(ReadLogPath(path, sizeof(path)), kCmErrNoInstallationPath);  // longer than 256
  EXPECT_STREQ(path, "");
}

TEST_F(ErrorLogRegistryTest, LongPathsAreCutAndAlwaysTerminated) {
  char path[kErrorLogPathSize];
  // 255 characters and the terminator fill the buffer; the file name is cut away entirely.
  const std::string long_path = "/" + std::string(254, 'b');
  SetInstallationPath(long_path);
  ASSERT_EQ(ReadLogPath(path, sizeof(path)), 0u);
  EXPECT_EQ(std::string(path), long_path);

  // 256 bytes stored without a terminator still give a terminated text.
  const std::string unterminated = "/" + std::string(255, 'c');
  // With the separator and file name added, the text is 256 + 10 = 266 characters, of which the
  // buffer keeps 255.
  SetInstallationPath(unterminated, 256);
  // Filled with a non-zero byte so that a missing terminator could not pass by luck.
  std::memset(path, 'z', sizeof(path));
  ASSERT_EQ(ReadLogPath(path, sizeof(path)), 0u);
  EXPECT_EQ(std::string(path), unterminated.substr(0, 255));

  // A short value stored without its terminator.
  SetInstallationPath(install_dir_, static_cast<DWORD>(install_dir_.size()));
  ASSERT_EQ(ReadLogPath(path, sizeof(path)), 0u);
  EXPECT_EQ(std::string(path), install_dir_ + "/kelcm.log");

  // A smaller buffer cuts the path to fit.
  char small[12];
  // The full path has 8 + 10 = 18 characters; a buffer of 12 keeps 11 of them and the terminator.
  SetInstallationPath("/opt/kel");
  ASSERT_EQ(ReadLogPath(small, sizeof(small)), 0u);
  EXPECT_STREQ(small, "/opt/kel/ke");
}

// Goes through the registry on every call, and shows that failures accumulate until a start
// succeeds.
TEST_F(ErrorLogRegistryTest, FailedStartsAppendAndASuccessfulStartEmpties) {
  SetInstallationPath(install_dir_);
  const std::string log = install_dir_ + "/kelcm.log";
  LogStartFailure(kCmErrNoListener);
  LogStartFailure(kCmErrWinsockStart);
  EXPECT_TRUE(HoldsEntries(
      ReadFile(log), {{"fffe0603", "No transport could be configured to accept incoming calls."},
                      {"fffe0609", "Winsock could NOT be started."}}));

  LogStartSuccess();
  ASSERT_TRUE(Exists(log));
  EXPECT_EQ(ReadFile(log), "");
}

// The directory exists, so the missing file shows that both calls stopped for want of a registry
// value.
TEST_F(ErrorLogRegistryTest, NoInstallationPathWritesNothing) {
  LogStartFailure(kCmErrNoListener);
  LogStartSuccess();
  EXPECT_FALSE(Exists(install_dir_ + "/kelcm.log"));
}

}  // namespace
