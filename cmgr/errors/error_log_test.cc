#include "cmgr/errors/error_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "cmgr/errors/cm_errors.h"
#include "platform/core/win_error.h"
#include "platform/win32/registry/registry.h"
#include "testing/temp_machine.h"

namespace {

constexpr char kManagerKey[] = "SOFTWARE\\Kelmarsden\\Connection Manager\\1.0";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// One entry as the log writes it, with the date left to a pattern.
std::string EntryPattern(const std::string& code, const std::string& description) {
  return "\nERROR: 0x" + code +
         "           [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} "
         "[0-9]{4}\n\n\nDESCRIPTION\n    " +
         description + "\n";
}

std::string Escaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

class ErrorLogTest : public ::testing::Test {
 protected:
  std::string LogPath() const { return dir_.path() + "/kelcm.log"; }

  kel::testing::TempDir dir_;
};

TEST_F(ErrorLogTest, EntriesAreAppendedInOrder) {
  ASSERT_EQ(AppendErrorLog(kCmErrNoProtocols, LogPath().c_str()), 0u);
  ASSERT_EQ(AppendErrorLog(kCmErrNoServiceName, LogPath().c_str()), 0u);
  const std::regex expected(
      EntryPattern("fffe0602", Escaped("No transport protocols have been initialized.")) +
      EntryPattern("fffe0605", Escaped("No service name was defined. The format required is "
                                       "\"host.service\".")));
  const std::string content = ReadFile(LogPath());
  EXPECT_TRUE(std::regex_match(content, expected)) << content;
}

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
    unlink(LogPath().c_str());
    ASSERT_EQ(AppendErrorLog(c.code, LogPath().c_str()), 0u);
    const std::string content = ReadFile(LogPath());
    EXPECT_TRUE(std::regex_match(content, std::regex(EntryPattern(c.hex, Escaped(c.description)))))
        << content;
  }
}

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
    std::ofstream(victim) << "keep";
  }
  ASSERT_EQ(symlink(victim.c_str(), LogPath().c_str()), 0);
  EXPECT_EQ(AppendErrorLog(kCmErrNoProtocols, LogPath().c_str()), kCmErrErrorLogOpen);
  ClearErrorLog(LogPath().c_str());
  EXPECT_EQ(ReadFile(victim), "keep");
  unlink(LogPath().c_str());

  ASSERT_EQ(mkfifo(LogPath().c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(AppendErrorLog(kCmErrNoProtocols, LogPath().c_str()), kCmErrErrorLogOpen);
  ClearErrorLog(LogPath().c_str());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  unlink(LogPath().c_str());

  ASSERT_EQ(mkdir(LogPath().c_str(), 0700), 0);
  EXPECT_EQ(AppendErrorLog(kCmErrNoProtocols, LogPath().c_str()), kCmErrErrorLogOpen);
  rmdir(LogPath().c_str());

  const std::string missing_dir = dir_.path() + "/no/such/dir/kelcm.log";
  EXPECT_EQ(AppendErrorLog(kCmErrNoProtocols, missing_dir.c_str()), kCmErrErrorLogOpen);
}

// ---- With the registry of a machine of the test's own ----

class ErrorLogRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_dir_ = machine_.root() + "/install";
    ASSERT_EQ(mkdir(install_dir_.c_str(), 0755), 0);
  }

  void CreateKey() {
    HKEY key = 0;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kManagerKey, 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                              &disposition),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // Stores `size` bytes of `value` (its terminator included when size says so).
  void SetInstallationPath(const std::string& value, DWORD size) {
    HKEY key = 0;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kManagerKey, 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                              &disposition),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "InstallationPath", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(value.c_str()), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  void SetInstallationPath(const std::string& value) {
    SetInstallationPath(value, static_cast<DWORD>(value.size() + 1));
  }

  kel::testing::TempMachine machine_;
  std::string install_dir_;
};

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
  char path[kErrorLogPathSize] = "stale";
  EXPECT_EQ(ReadLogPath(path, sizeof(path)), kCmErrNoInstallationPath);  // no key
  EXPECT_STREQ(path, "");
  CreateKey();
  EXPECT_EQ(ReadLogPath(path, sizeof(path)), kCmErrNoInstallationPath);  // no value
  SetInstallationPath("");
  EXPECT_EQ(ReadLogPath(path, sizeof(path)), kCmErrNoInstallationPath);  // empty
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
  SetInstallationPath(unterminated, 256);
  std::memset(path, 'z', sizeof(path));
  ASSERT_EQ(ReadLogPath(path, sizeof(path)), 0u);
  EXPECT_EQ(std::string(path), unterminated.substr(0, 255));

  // A short value stored without its terminator.
  SetInstallationPath(install_dir_, static_cast<DWORD>(install_dir_.size()));
  ASSERT_EQ(ReadLogPath(path, sizeof(path)), 0u);
  EXPECT_EQ(std::string(path), install_dir_ + "/kelcm.log");

  // A smaller buffer cuts the path to fit.
  char small[12];
  SetInstallationPath("/opt/kel");
  ASSERT_EQ(ReadLogPath(small, sizeof(small)), 0u);
  EXPECT_STREQ(small, "/opt/kel/ke");
}

TEST_F(ErrorLogRegistryTest, FailedStartsAppendAndASuccessfulStartEmpties) {
  SetInstallationPath(install_dir_);
  const std::string log = install_dir_ + "/kelcm.log";
  LogStartFailure(kCmErrNoListener);
  LogStartFailure(kCmErrWinsockStart);
  const std::regex expected(
      EntryPattern("fffe0603", Escaped("No transport could be configured to accept incoming "
                                       "calls.")) +
      EntryPattern("fffe0609", Escaped("Winsock could NOT be started.")));
  const std::string content = ReadFile(log);
  EXPECT_TRUE(std::regex_match(content, expected)) << content;

  LogStartSuccess();
  ASSERT_TRUE(Exists(log));
  EXPECT_EQ(ReadFile(log), "");
}

TEST_F(ErrorLogRegistryTest, NoInstallationPathWritesNothing) {
  LogStartFailure(kCmErrNoListener);
  LogStartSuccess();
  EXPECT_FALSE(Exists(install_dir_ + "/kelcm.log"));
}

}  // namespace
