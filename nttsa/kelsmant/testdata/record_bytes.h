// Hand-written pieces of the data-set records that the file-system data sets write, and the
// fixed times and attributes that make them predictable, for the agent's tests and the system
// tests alike.
#ifndef NTTSA_KELSMANT_TESTDATA_RECORD_BYTES_H_
#define NTTSA_KELSMANT_TESTDATA_RECORD_BYTES_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "gtest/gtest.h"
#include "nttsa/record/sidf_test_util.h"
#include "nttsa/sms/le_bytes.h"
#include "platform/core/file_xattrs.h"
#include "platform/win32/files/backup.h"
#include "platform/win32/files/files.h"

namespace record_bytes {

using sidf_test::Bytes;
using sidf_test::Cat;
using sidf_test::Hex;
using sidf_test::Text;

// Timestamps in the records are UTC calendar fields with the machine's offset: the tests run in
// UTC so that the offset is 0.
inline const bool kUtc = [] {
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

// 2020-01-02 03:04:05.06 UTC and one day later.
constexpr time_t kWhen = 1577934245;
inline FILETIME FileTimeOf(time_t t, uint32_t milliseconds = 60) {
  const uint64_t v = (static_cast<uint64_t>(t) + 11644473600ull) * 10000000ull + milliseconds * 10000ull;
  return {static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}
inline constexpr char kEcmaWhen[] = "00 00 E4 07 01 02 03 04 05 06 00 00 00 00 00 00";      // 2020-01-02
inline constexpr char kEcmaNextDay[] = "00 00 E4 07 01 03 03 04 05 06 00 00 00 00 00 00";   // 2020-01-03

inline std::u16string Wide(const std::string& drive_path) {
  std::u16string out = u"C:\\";
  for (char c : drive_path) out.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  return out;
}

// Gives `name` on drive C: fixed times (creation and write kWhen, access a day later) and the
// attributes `attributes`.
inline void Settle(const std::string& name, DWORD attributes) {
  const std::u16string path = Wide(name);
  HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
  const FILETIME when = FileTimeOf(kWhen), next = FileTimeOf(kWhen + 86400);
  ASSERT_TRUE(SetFileTime(h, &when, &next, &when));
  CloseHandle(h);
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), attributes));
}

// The root's access time: in the future, so that the scan's own listing of the root (which the
// kernel may stamp, relatime) leaves it as it is.
constexpr time_t kRootAccess = 2209172645;  // 2040-01-03 03:04:05
inline constexpr char kEcmaRootAccess[] = "00 00 F8 07 01 03 03 04 05 06 00 00 00 00 00 00";

// The drive's root with fixed times (creation and write kWhen, access kRootAccess), through the
// platform's own record of the times (a drive's root is not opened by name).
inline void SettleRoot(const std::string& root) {
  const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const FILETIME when = FileTimeOf(kWhen);
  ASSERT_EQ(kel::WriteCreationTime(fd, (static_cast<uint64_t>(when.dwHighDateTime) << 32) |
                                           when.dwLowDateTime),
            0);
  const struct timespec times[2] = {{kRootAccess, 60000000}, {kWhen, 60000000}};
  ASSERT_EQ(futimens(fd, times), 0);
  close(fd);
}

// The security stream BackupRead gives for `name`: what the platform says, not the agent.
inline Bytes SecurityOf(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  std::string descriptor;
  EXPECT_EQ(kel::ReadFileSecurity(fd, &descriptor), 0u);
  close(fd);
  return Bytes(descriptor.begin(), descriptor.end());
}

inline Bytes Le32(uint32_t v) {
  Bytes b(4);
  StoreLe32(b.data(), v);
  return b;
}

// The names section of C:<name> (a directory when `name` ends with '/'), by hand: name spaces 4,
// 0 (upper case) and 5 (UTF-16), each with its positions.
inline Bytes NamesOf(const std::string& name, const std::string& upper) {
  const bool directory = !name.empty() && name.back() == '/';
  const uint8_t length = static_cast<uint8_t>(2 + name.size());
  const uint8_t separator = directory ? static_cast<uint8_t>(length - 1) : 0;
  Bytes wide;
  for (char c : "C:" + name) {
    wide.push_back(static_cast<uint8_t>(c == '/' ? '\\' : c));
    wide.push_back(0);
  }
  const Bytes positions = Cat({Hex("27 04 00 00 02 00 28 04 01 00"), Bytes{separator, 0}});
  const Bytes wide_positions =
      Cat({Hex("27 04 00 00 04 00 28 04 02 00"), Bytes{static_cast<uint8_t>(2 * separator), 0}});
  return Cat({Hex("11 04 04 00 00 00"), positions, Bytes{0x12, length}, Text("C:" + name),
              Hex("11 04 00 00 00 00"), positions, Bytes{0x12, length}, Text("C:" + upper),
              Hex("11 04 05 00 00 00"), wide_positions,
              Bytes{0x12, static_cast<uint8_t>(2 * length)}, wide});
}

inline Bytes NamesSection(const Bytes& entries) {
  return Cat({Hex("10 02 A5 5A 01 04"), Le32(static_cast<uint32_t>(entries.size() + 2)),
              Hex("50 01"), entries, Hex("10 00")});
}

// The whole record of a file C:<name> settled with Settle(name, FILE_ATTRIBUTE_ARCHIVE), holding
// `data`, whose security stream is `security`.
inline Bytes FileRecord(const std::string& name, const std::string& upper, const std::string& data,
                        const Bytes& security) {
  return Cat({
      Hex("0E 02 A5 5A 0E 00"),
      NamesSection(NamesOf(name, upper)),
      Hex("13 02 A5 5A 01 04 35 00 00 00"),
      Hex("64"), Hex(kEcmaWhen), Hex("44"), Hex(kEcmaNextDay), Hex("74"), Hex(kEcmaWhen),
      Hex("16 C1 13 00"),
      // The data stream, then the security stream.
      Hex("1D 02 A5 5A 2B 04 00 00 00 00 2C 04 00 00 00 00 20 04"),
      Le32(static_cast<uint32_t>(data.size())), Hex("1D 00"), Text(data), Hex("1E 02 A5 5A 1E 00"),
      Hex("1D 02 A5 5A 2B 04 0C 00 00 00 2C 04 00 00 00 00 20 04"),
      Le32(static_cast<uint32_t>(security.size())), Hex("1D 00"), security,
      Hex("1E 02 A5 5A 1E 00"),
      Hex("0F 02 A5 5A 0F 00"),
  });
}

}  // namespace record_bytes

#endif  // NTTSA_KELSMANT_TESTDATA_RECORD_BYTES_H_
