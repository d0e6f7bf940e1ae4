/*
 * Checks backup and restore against real files in a temporary directory that serves as drives C
 * and D. Byte-exact cases pin the stream header, the EA list and the security descriptor, and the
 * round trips read a file into one string of streams, write that to a second file and compare what
 * the file system reports for both. The remaining cases cover refused input, link streams,
 * injected faults and the ownership of contexts. Tests that go through handles depend on the
 * fixture's helpers, which carry one context through a series of calls and end it with an abort
 * call. Cases that give files to other owners are skipped without root.
 */
#include "platform/win32/files/backup.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/core/file_xattrs.h"
#include "platform/core/win_error.h"
#include "platform/win32/files/ea_list.h"
#include "platform/win32/files/files.h"
#include "platform/win32/security/security_descriptor.h"
#include "testing/temp_machine.h"

namespace kel {
namespace {

using kel::testing::MachineOptions;
using kel::testing::TempDir;
using kel::testing::TempMachine;

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Sets up the drives before the machine that maps them, so paths such as "C:\ten" and Path("ten")
// name the same file: tests prepare and inspect files through the host path and run the calls
// through the drive path.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drive_ = top_.path() + "/c";
    mkdir(drive_.c_str(), 0755);
    mkdir((top_.path() + "/d").c_str(), 0755);
    MachineOptions options;
    options.address = "";
    options.extra["drives.C"] = drive_;
    // A second drive that really exists, so that the link test is refused for crossing drives and
    // not for an unknown letter.
    options.extra["drives.D"] = top_.path() + "/d";
    machine_ = std::make_unique<TempMachine>(options);
  }
  // The faults are process-wide. Clearing them here also covers a test that left early through a
  // failed ASSERT, which would otherwise break the tests after it.
  void TearDown() override {
    SetBackupReadFaultForTesting(-1);
    SetBackupWriteFaultForTesting(-1);
  }
  std::string Path(const std::string& rel) { return drive_ + "/" + rel; }
  void Put(const std::string& rel, const std::string& text) { std::ofstream(Path(rel)) << text; }
  std::string Get(const std::string& rel) {
    std::ifstream in(Path(rel));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Backup semantics are what let CreateFileA open a directory. Read sharing lets one test hold
  // two such handles to a single file.
  HANDLE OpenForBackup(const char* name) {
    return CreateFileA(name, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, 0);
  }
  // WRITE_OWNER and WRITE_DAC are asked for because the streams may carry security. CREATE_NEW
  // fails on an existing name, so callers that restore onto a file or directory already there pass
  // another disposition.
  HANDLE CreateForRestore(const char* name, DWORD disposition = CREATE_NEW) {
    return CreateFileA(name, GENERIC_WRITE | WRITE_OWNER | WRITE_DAC, 0, nullptr, disposition,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, 0);
  }
  // Every byte BackupRead gives, `chunk` bytes a call.
  std::string ReadAll(HANDLE h, bool security, DWORD chunk = 65536) {
    std::string out;
    std::vector<BYTE> buf(chunk);
    void* context = nullptr;
    for (;;) {
      DWORD got = 0;
      EXPECT_TRUE(BackupRead(h, buf.data(), chunk, &got, FALSE, security, &context));
      // Success with no bytes marks the end. A failed call also ends the loop as long as it leaves
      // `got` at the 0 set above, so a broken read cannot spin here.
      if (got == 0) break;
      out.append(reinterpret_cast<char*>(buf.data()), got);
    }
    // The abort call frees the context and must reset the pointer, which the next line checks.
    EXPECT_TRUE(BackupRead(h, nullptr, 0, nullptr, TRUE, FALSE, &context));
    EXPECT_EQ(context, nullptr);
    return out;
  }
  // Feeds the streams in pieces of `chunk` bytes through one context, so a header or a block may
  // be split between calls. Stops at the first failure and returns its error code, or 0.
  DWORD WriteAll(HANDLE h, const std::string& streams, DWORD chunk = 65536) {
    void* context = nullptr;
    DWORD result = 0;
    for (size_t at = 0; at < streams.size() && result == 0; at += chunk) {
      std::string piece = streams.substr(at, chunk);
      DWORD written = 0;
      if (!BackupWrite(h, reinterpret_cast<BYTE*>(piece.data()), static_cast<DWORD>(piece.size()),
                       &written, FALSE, TRUE, &context)) {
        result = GetLastError();
      }
    }
    // Runs after success and failure alike, as the context must be freed either way. The error
    // code was saved before, since this call may change the last error.
    BackupWrite(h, nullptr, 0, nullptr, TRUE, FALSE, &context);
    return result;
  }

  // Writes a security stream holding `d` to an existing file; BackupWrite's failure or 0.
  DWORD RestoreSecurity(const char* name, const DescriptorValue& d) {
    const std::string sd = EncodeSelfRelativeDescriptor(d);
    std::string streams;
    auto put32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) streams.push_back(static_cast<char>(v >> (8 * i))); };
    // The 20-byte header as five 32-bit values: id, attributes, low and high half of the size,
    // name size.
    put32(BACKUP_SECURITY_DATA); put32(0); put32(static_cast<uint32_t>(sd.size())); put32(0); put32(0);
    streams += sd;
    HANDLE h = CreateForRestore(name, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    const DWORD result = WriteAll(h, streams);
    CloseHandle(h);
    return result;
  }

  // Declared first and so destroyed last: the machine goes away before the directory its drives
  // live in.
  TempDir top_;
  std::string drive_;
  std::unique_ptr<TempMachine> machine_;
};

TEST_F(BackupTest, DataStreamHeaderBytes) {
  Put("ten", "0123456789");
  HANDLE h = OpenForBackup("C:\\ten");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The size field holds 10, the count of data bytes; neither the header nor the name is counted
  // in it.
  const std::string expected = Bytes({1, 0, 0, 0,  0, 0, 0, 0,  10, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0}) +
                               "0123456789";
  EXPECT_EQ(ReadAll(h, false), expected);
  EXPECT_EQ(ReadAll(h, false, 1), expected);  // one byte a call gives the same sequence
  CloseHandle(h);
}

TEST(EaListTest, LayoutBothWays) {
  // An entry is the offset of the next one (4 bytes), flags (1), name length without the NUL (1),
  // value length (2), the name with its NUL, then the value. The first takes 8 + 1 + 1 + 2 = 12
  // bytes, hence its offset of 12; an offset of 0 marks the last.
  const std::string golden = Bytes({12, 0, 0, 0, 0, 1, 2, 0, 'A', 0, 'x', 'y',
                                    0, 0, 0, 0, 0, 6, 1, 0, 'L', 'O', 'N', 'G', 'E', 'R', 0, '1'});
  EXPECT_EQ(EncodeEaList({{"A", "xy"}, {"LONGER", "1"}}), golden);
  std::vector<ExtendedAttribute> eas;
  ASSERT_EQ(DecodeEaList(golden, &eas), 0u);
  ASSERT_EQ(eas.size(), 2u);
  EXPECT_EQ(eas[1].name, "LONGER");
  EXPECT_EQ(eas[1].value, "1");

  struct Bad {
    const char* why;
    std::string bytes;
  } bad[] = {
      {"next past the end", Bytes({40, 0, 0, 0, 0, 1, 0, 0, 'A', 0})},
      {"next inside the entry", Bytes({4, 0, 0, 0, 0, 1, 0, 0, 'A', 0, 0, 0})},
      {"value past the end", Bytes({0, 0, 0, 0, 0, 1, 9, 0, 'A', 0, 'x'})},
      {"name without its NUL", Bytes({0, 0, 0, 0, 0, 1, 1, 0, 'A', 'x', 'y'})},
      {"a name that is the system's own", Bytes({0, 0, 0, 0, 0, 3, 0, 0, 'k', ':', 'a', 0})},
      {"an empty name", Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"a short header", Bytes({0, 0, 0})},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(DecodeEaList(b.bytes, &eas), ERROR_INVALID_DATA) << b.why;
    // `eas` still holds the two entries of the good list on the first pass, so this shows that a
    // failed decode clears its output.
    EXPECT_TRUE(eas.empty()) << b.why;
  }
}

// Owner S-1-22-1-1000, group S-1-22-2-100, mode 0640.
const std::string& KnownDescriptor() {
  // The 20-byte header puts the owner at 0x14, the group at 0x24 and the DACL at 0x34, with no
  // SACL. The DACL takes 0x4C = 76 bytes: its own 8, two entries of 8 + 16 and the World entry of
  // 8 + 12. The whole is 52 + 76 = 128 bytes, and the offsets patched in
  // MalformedDescriptorsAreRefused rely on this layout.
  static const std::string d =
      Bytes({1, 0, 0x04, 0x80, 0x14, 0, 0, 0, 0x24, 0, 0, 0, 0, 0, 0, 0, 0x34, 0, 0, 0}) +
      Bytes({1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0xE8, 3, 0, 0}) +
      Bytes({1, 2, 0, 0, 0, 0, 0, 22, 2, 0, 0, 0, 100, 0, 0, 0}) +
      Bytes({2, 0, 0x4C, 0, 3, 0, 0, 0}) +
      Bytes({0, 0, 0x18, 0, 0x9F, 0x01, 0x12, 0}) +
      Bytes({1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0xE8, 3, 0, 0}) +
      Bytes({0, 0, 0x18, 0, 0x89, 0x00, 0x12, 0}) +
      Bytes({1, 2, 0, 0, 0, 0, 0, 22, 2, 0, 0, 0, 100, 0, 0, 0}) +
      Bytes({0, 0, 0x14, 0, 0, 0, 0, 0}) + Bytes({1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0});
  return d;
}

TEST(SecurityDescriptorTest, KnownDescriptorBothWays) {
  DescriptorValue value;
  value.owner = UnixUserSid(1000);
  value.group = UnixGroupSid(100);
  value.has_dacl = true;
  // 0x12019F is read and write, 0x120089 is read, and World has an entry with an empty mask:
  // together mode 0640.
  value.dacl = {{0, 0, 0x12019F, UnixUserSid(1000)},
                {0, 0, 0x120089, UnixGroupSid(100)},
                {0, 0, 0, MakeSid(1, {0})}};
  EXPECT_EQ(EncodeSelfRelativeDescriptor(value), KnownDescriptor());
  DescriptorValue decoded;
  ASSERT_EQ(DecodeSelfRelativeDescriptor(KnownDescriptor(), &decoded), 0u);
  EXPECT_EQ(decoded, value);
  uint32_t kind = 0, id = 0;
  ASSERT_TRUE(ParseUnixSid(decoded.group, &kind, &id));
  EXPECT_EQ(kind, 2u);
  EXPECT_EQ(id, 100u);
}

TEST(SecurityDescriptorTest, MalformedDescriptorsAreRefused) {
  // Overwrites bytes of a good descriptor from offset `at`, so a case differs from valid input in
  // one field.
  auto with = [](size_t at, std::initializer_list<int> bytes) {
    std::string d = KnownDescriptor();
    for (int b : bytes) d[at++] = static_cast<char>(b);
    return d;
  };
  // Offsets 0 to 19 are the header. 21 is the owner's sub-authority count, for which 15 is the
  // highest value allowed. 54 and 56 are the size and entry count of the DACL at 52, and 62 is the
  // size of its first entry at 60. A DACL offset of 0x7E = 126 leaves 2 of the 128 bytes, too few
  // for the 8-byte ACL header.
  const std::string bad[] = {
      KnownDescriptor().substr(0, 19),       // short header
      with(0, {2}),                          // revision
      with(2, {0x04, 0x00}),                 // not self-relative
      with(4, {0xF0, 0, 0, 0}),              // owner past the end
      with(4, {0x02, 0, 0, 0}),              // owner inside the header
      with(21, {16}),                        // 16 sub-authorities
      with(16, {0x7E, 0, 0, 0}),             // DACL runs past the end
      with(54, {0xFF, 0}),                   // DACL size past the end
      with(56, {9, 0}),                      // more entries than bytes
      with(62, {0x04, 0}),                   // an entry shorter than its header
      KnownDescriptor().substr(0, 100),      // the DACL cut short
  };
  for (size_t i = 0; i < std::size(bad); ++i) {
    DescriptorValue out;
    EXPECT_EQ(DecodeSelfRelativeDescriptor(bad[i], &out), ERROR_INVALID_SECURITY_DESCR) << i;
  }
}

TEST_F(BackupTest, KnownFileGivesTheKnownDescriptor) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file its owner";
  Put("known", "x");
  ASSERT_EQ(chown(Path("known").c_str(), 1000, 100), 0);
  ASSERT_EQ(chmod(Path("known").c_str(), 0640), 0);
  int fd = open(Path("known").c_str(), O_RDONLY);
  std::string descriptor;
  // Called without a name list, so the ACL is asked for even though none is stored, and the result
  // must still be the three entries of the mode.
  ASSERT_EQ(ReadFileSecurity(fd, &descriptor), 0u);
  close(fd);
  EXPECT_EQ(descriptor, KnownDescriptor());
}

// What a round trip must keep of a file.
struct FileFacts {
  std::string data;
  std::vector<std::pair<off_t, off_t>> data_runs;  // SEEK_DATA .. SEEK_HOLE
  std::vector<ExtendedAttribute> eas;
  uid_t uid;
  gid_t gid;
  mode_t mode;
  std::string access_acl, default_acl;
};

// Collects the facts straight from the file system, without the code under test except for the EA
// listing, so that a mistake made alike in backup and restore still shows.
FileFacts FactsOf(const std::string& path) {
  FileFacts f;
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << path;
  struct stat st;
  fstat(fd, &st);
  f.uid = st.st_uid;
  f.gid = st.st_gid;
  f.mode = st.st_mode & 07777;
  if (S_ISREG(st.st_mode)) {
    f.data.resize(static_cast<size_t>(st.st_size));
    EXPECT_EQ(pread(fd, f.data.data(), f.data.size(), 0), st.st_size);
    // SEEK_DATA fails once no data follows, which ends the loop. The end of the file counts as a
    // hole, so a run that reaches it still gets an end.
    for (off_t at = 0;;) {
      off_t data = lseek(fd, at, SEEK_DATA);
      if (data < 0) break;
      off_t hole = lseek(fd, data, SEEK_HOLE);
      f.data_runs.push_back({data, hole});
      at = hole;
    }
  }
  ListExtendedAttributes(fd, &f.eas);
  // The order in which a file system lists xattrs is not fixed, so the lists are sorted before
  // they are compared by index.
  std::sort(f.eas.begin(), f.eas.end(),
            [](const ExtendedAttribute& a, const ExtendedAttribute& b) { return a.name < b.name; });
  for (acl_type_t type : {ACL_TYPE_ACCESS, ACL_TYPE_DEFAULT}) {
    // Default ACLs exist for directories alone.
    if (type == ACL_TYPE_DEFAULT && !S_ISDIR(st.st_mode)) continue;
    acl_t acl = acl_get_file(path.c_str(), type);
    if (acl == nullptr) continue;
    char* text = acl_to_any_text(acl, nullptr, ',', 0);
    (type == ACL_TYPE_ACCESS ? f.access_acl : f.default_acl) = text ? text : "";
    acl_free(text);
    acl_free(acl);
  }
  close(fd);
  return f;
}

void ExpectSameFacts(const FileFacts& a, const FileFacts& b) {
  EXPECT_EQ(a.data, b.data);
  EXPECT_EQ(a.data_runs, b.data_runs);
  // The loop below indexes both lists by the size of the first. A failed ASSERT leaves this
  // helper, not the calling test.
  ASSERT_EQ(a.eas.size(), b.eas.size());
  for (size_t i = 0; i < a.eas.size(); ++i) {
    EXPECT_EQ(a.eas[i].name, b.eas[i].name);
    EXPECT_EQ(a.eas[i].value, b.eas[i].value);
  }
  EXPECT_EQ(a.uid, b.uid);
  EXPECT_EQ(a.gid, b.gid);
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.access_acl, b.access_acl);
  EXPECT_EQ(a.default_acl, b.default_acl);
}

// A sparse file: 8 KiB of data, a 64 KiB hole, 100 bytes, and a hole at the end.
void MakeSparse(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
  std::string head(8192, 'h');
  ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), 8192);
  // The 20 bytes start at 8192 + 65536 = 73728, and the truncate extends the file to 86016. With 4
  // KiB blocks that gives two data runs, 0 to 8192 and 73728 to 77824, and a hole at the end that
  // no write would create.
  ASSERT_EQ(pwrite(fd, "tail-of-the-data-run", 20, 8192 + 65536), 20);
  ASSERT_EQ(ftruncate(fd, 8192 + 65536 + 4096 * 3), 0);
  ASSERT_EQ(fsetxattr(fd, "user.Icon", "\x01\x02", 2, 0), 0);
  ASSERT_EQ(fsetxattr(fd, "user..LONGNAME", "a long name", 11, 0), 0);
  // A name under "user.kel:" belongs to the system and must not be backed up as an EA.
  ASSERT_EQ(fsetxattr(fd, "user.kel:attributes", std::string(28, '\0').data(), 28, 0), 0);
  close(fd);
}

TEST_F(BackupTest, RoundTripKeepsDataHolesEasAndMode) {
  MakeSparse(Path("sparse"));
  HANDLE in = OpenForBackup("C:\\sparse");
  ASSERT_NE(in, INVALID_HANDLE_VALUE);
  // Read in pieces of 1000 and written in pieces of 777, so that headers and 4 KiB blocks straddle
  // the calls on both sides. BackupWrite must still recognize blocks of zeros, or the copy's data
  // runs would differ.
  const std::string streams = ReadAll(in, true, 1000);
  CloseHandle(in);
  HANDLE out = CreateForRestore("C:\\copy");
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  EXPECT_EQ(WriteAll(out, streams, 777), 0u);
  CloseHandle(out);
  FileFacts a = FactsOf(Path("sparse")), b = FactsOf(Path("copy"));
  ExpectSameFacts(a, b);
  EXPECT_EQ(a.eas.size(), 2u);  // the system's own xattr is no EA
}

TEST_F(BackupTest, RoundTripAsRootKeepsOwnerGroupAndAcls) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
  MakeSparse(Path("owned"));
  ASSERT_EQ(chown(Path("owned").c_str(), 1234, 5678), 0);
  // The mask is the union of r-x, r-- and rw-, which is what WriteAcl computes on restore. A
  // narrower one would not survive as text, because ReadFileSecurity gives the permissions already
  // cut down to the mask.
  acl_t acl = acl_from_text("u::rw-,u:2000:r-x,g::r--,g:3000:rw-,m::rwx,o::---");
  ASSERT_NE(acl, nullptr);
  ASSERT_EQ(acl_set_file(Path("owned").c_str(), ACL_TYPE_ACCESS, acl), 0);
  acl_free(acl);
  mkdir(Path("dir").c_str(), 0750);
  ASSERT_EQ(chown(Path("dir").c_str(), 1234, 5678), 0);
  // The mask r-x is again the union of the entries it covers, for the same reason. This default
  // ACL goes out as inheritable entries and must come back as a default ACL.
  acl = acl_from_text("u::rwx,u:2000:r-x,g::r-x,m::r-x,o::---");
  ASSERT_EQ(acl_set_file(Path("dir").c_str(), ACL_TYPE_DEFAULT, acl), 0);
  acl_free(acl);

  struct Case {
    const char* from;
    const char* to;
    const char* from_path;
    const char* to_path;
  } cases[] = {{"C:\\owned", "C:\\owned-copy", "owned", "owned-copy"},
               {"C:\\dir", "C:\\dir-copy", "dir", "dir-copy"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    HANDLE in = OpenForBackup(c.from);
    ASSERT_NE(in, INVALID_HANDLE_VALUE);
    const std::string streams = ReadAll(in, true);
    CloseHandle(in);
    // CreateFileA does not create directories, so the target is made first and then opened as
    // existing.
    const bool directory = std::string(c.to) == "C:\\dir-copy";
    if (directory) {
      ASSERT_TRUE(CreateDirectoryA(c.to, nullptr));
    }
    HANDLE out = CreateForRestore(c.to, directory ? OPEN_EXISTING : CREATE_NEW);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    EXPECT_EQ(WriteAll(out, streams), 0u);
    CloseHandle(out);
    ExpectSameFacts(FactsOf(Path(c.from_path)), FactsOf(Path(c.to_path)));
  }
}

TEST_F(BackupTest, ForeignSidsAreKeptAndGrantNothing) {
  Put("target", "t");
  chmod(Path("target").c_str(), 0600);
  const std::string foreign = MakeSid(5, {21, 1, 2, 3, 500});
  DescriptorValue d;
  d.owner = UnixUserSid(geteuid());
  d.group = UnixGroupSid(getegid());
  d.has_dacl = true;
  // An allow entry for the owner, one for a SID Linux cannot name, and a deny (type 1) for the
  // group. Taken as an allow, the deny would give the group write access and make the mode 0620.
  d.dacl = {{0, 0, 0x12019F, d.owner}, {0, 0, GENERIC_ALL, foreign}, {1, 0, FILE_GENERIC_WRITE, d.group}};
  EXPECT_EQ(RestoreSecurity("C:\\target", d), 0u);
  struct stat st;
  ASSERT_EQ(stat(Path("target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the foreign grant opened nothing

  int fd = open(Path("target").c_str(), O_RDONLY);
  std::string back;
  ASSERT_EQ(ReadFileSecurity(fd, &back), 0u);
  close(fd);
  DescriptorValue again;
  ASSERT_EQ(DecodeSelfRelativeDescriptor(back, &again), 0u);
  auto has = [&](const AceValue& ace) {
    return std::find(again.dacl.begin(), again.dacl.end(), ace) != again.dacl.end();
  };
  // Both come back with type, flags, mask and SID unchanged; GENERIC_ALL is not translated, as
  // kept entries bypass the POSIX conversion.
  EXPECT_TRUE(has(d.dacl[1]));
  EXPECT_TRUE(has(d.dacl[2]));
}

// BackupRead reads only the security xattrs its one listing names; its security stream must
// be the descriptor read without that shortcut, with and without each of those xattrs.
TEST_F(BackupTest, SecurityStreamIsTheWholeDescriptor) {
  Put("plain", "p");
  Put("acl", "a");
  acl_t acl = acl_from_text("u::rw-,u:2000:r-x,g::r--,m::rwx,o::---");
  ASSERT_NE(acl, nullptr);
  ASSERT_EQ(acl_set_file(Path("acl").c_str(), ACL_TYPE_ACCESS, acl), 0);
  acl_free(acl);
  mkdir(Path("dir").c_str(), 0750);
  acl = acl_from_text("u::rwx,u:2000:r-x,g::r-x,m::r-x,o::---");
  ASSERT_EQ(acl_set_file(Path("dir").c_str(), ACL_TYPE_DEFAULT, acl), 0);
  acl_free(acl);
  Put("foreign", "f");
  {
    DescriptorValue d;
    d.owner = UnixUserSid(geteuid());
    d.group = UnixGroupSid(getegid());
    d.has_dacl = true;
    d.dacl = {{0, 0, 0x12019F, d.owner}, {1, 0, FILE_GENERIC_WRITE, MakeSid(5, {21, 1, 2, 3, 500})}};
    ASSERT_EQ(RestoreSecurity("C:\\foreign", d), 0u);
  }
  for (const char* name : {"plain", "acl", "dir", "foreign"}) {
    SCOPED_TRACE(name);
    int fd = open(Path(name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string whole;
    // No name list here, so each security xattr is looked for whether or not it exists.
    ASSERT_EQ(ReadFileSecurity(fd, &whole), 0u);
    close(fd);
    HANDLE h = OpenForBackup(("C:\\" + std::string(name)).c_str());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::string streams = ReadAll(h, true);
    CloseHandle(h);
    // Keeps the subtractions below from wrapping round.
    ASSERT_GE(streams.size(), whole.size() + 20);
    // Security is the last stream and has no name, so its header fills the 20 bytes right before
    // the descriptor.
    EXPECT_EQ(streams.substr(streams.size() - whole.size() - 20, 4),
              Bytes({BACKUP_SECURITY_DATA, 0, 0, 0}));
    EXPECT_EQ(streams.substr(streams.size() - whole.size()), whole);
  }
}

TEST_F(BackupTest, ReadFaultAfterSomeBytes) {
  Put("thousand", std::string(1000, 'k'));
  HANDLE h = OpenForBackup("C:\\thousand");
  SetBackupReadFaultForTesting(100);
  BYTE buf[4096];
  void* context = nullptr;
  DWORD got = 0;
  // Takes exactly the header, which does not count towards the 100 data bytes of the fault.
  ASSERT_TRUE(BackupRead(h, buf, 20, &got, FALSE, FALSE, &context));
  EXPECT_EQ(got, 20u);
  ASSERT_TRUE(BackupRead(h, buf, 1000, &got, FALSE, FALSE, &context));
  EXPECT_EQ(got, 100u);  // what came before the fault
  // The fault shows on the call after the short one: data already at hand is given with success
  // first, and the failing call reports 0 bytes.
  EXPECT_FALSE(BackupRead(h, buf, 900, &got, FALSE, FALSE, &context));
  EXPECT_EQ(GetLastError(), ERROR_READ_FAULT);
  EXPECT_EQ(got, 0u);
  BackupRead(h, nullptr, 0, nullptr, TRUE, FALSE, &context);
  CloseHandle(h);
}

TEST_F(BackupTest, WriteFaultIsDiskFull) {
  std::string streams = Bytes({1, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) +
                        "0123456789";
  HANDLE h = CreateForRestore("C:\\full");
  // The stream carries 10 data bytes, so the fault falls inside it, and the 4 written before it
  // stay in the file.
  SetBackupWriteFaultForTesting(4);
  EXPECT_EQ(WriteAll(h, streams), ERROR_DISK_FULL);
  CloseHandle(h);
  EXPECT_EQ(Get("full"), "0123");
}

TEST_F(BackupTest, LinkStreamNamesTheFileAgainWithinItsDrive) {
  Put("first", "shared");
  mkdir(Path("sub").c_str(), 0755);
  // Builds id 5, no attributes, the low half of the size, then 8 zero bytes for its high half and
  // the name size. The size counts bytes, not characters: "C:\sub\second" has 13 characters and
  // gives 26.
  auto link_stream = [](std::u16string path) {
    std::string s = Bytes({5, 0, 0, 0, 0, 0, 0, 0});
    uint32_t size = static_cast<uint32_t>(path.size() * 2);
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(size >> (8 * i)));
    s += Bytes({0, 0, 0, 0, 0, 0, 0, 0});
    for (char16_t c : path) s += Bytes({c & 0xFF, c >> 8});
    return s;
  };
  // The order matters: the fourth case expects the name that the first one created.
  struct Case {
    std::u16string path;
    DWORD expected;
  } cases[] = {
      {u"C:\\sub\\second", 0},
      {u"C:\\sub\\..\\..\\escape", ERROR_INVALID_NAME},
      {u"D:\\other", ERROR_NOT_SAME_DEVICE},
      {u"C:\\sub\\second", ERROR_ALREADY_EXISTS},
      {u"C:\\missing\\third", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    HANDLE h = OpenForBackup("C:\\first");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(WriteAll(h, link_stream(c.path)), c.expected);
    CloseHandle(h);
  }
  struct stat a, b;
  ASSERT_EQ(stat(Path("first").c_str(), &a), 0);
  ASSERT_EQ(stat(Path("sub/second").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  // The path would climb from c/sub through c into the directory above the drive, so that is where
  // a stray link would show.
  EXPECT_NE(access((top_.path() + "/escape").c_str(), F_OK), 0);
}

TEST_F(BackupTest, MalformedStreamsAndContexts) {
  // The 4 GiB name and the 5 GiB security stream end with their headers, so the refusal must come
  // from the sizes alone, before anything is gathered. The 5 GiB are 0x40000000 in the low half
  // plus 1 in the high half, which a 32-bit size would take for 1 GiB.
  struct Case {
    const char* why;
    std::string streams;
  } cases[] = {
      {"stream id 0", Bytes({0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'x'})},
      {"a name of 4 GiB", Bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"an EA list that lies", Bytes({2, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9})},
      {"a descriptor that lies", Bytes({3, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0})},
      {"a security stream of 5 GiB", Bytes({3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 1, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    // CREATE_ALWAYS lets the cases share one file name.
    HANDLE h = CreateForRestore("C:\\bad", CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(WriteAll(h, c.streams), ERROR_INVALID_DATA) << c.why;
    CloseHandle(h);
  }
  // A context belongs to its call and its handle.
  Put("one", "1");
  HANDLE a = OpenForBackup("C:\\one");
  // A second handle to the same file: the context is tied to the handle, not to the file behind
  // it.
  HANDLE b = OpenForBackup("C:\\one");
  BYTE buf[64];
  DWORD got;
  void* context = nullptr;
  // Four bytes of the 20-byte header leave the read unfinished, so the context is live for the
  // calls below.
  ASSERT_TRUE(BackupRead(a, buf, 4, &got, FALSE, FALSE, &context));
  EXPECT_FALSE(BackupRead(b, buf, 4, &got, FALSE, FALSE, &context));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(BackupWrite(a, buf, 4, &got, FALSE, FALSE, &context));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Points at a plain buffer, which must be turned down as no context of these calls.
  void* bogus = buf;
  EXPECT_FALSE(BackupRead(a, buf, 4, &got, FALSE, FALSE, &bogus));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Still accepted after the refusals above; the context is freed through the handle it belongs
  // to.
  BackupRead(a, nullptr, 0, nullptr, TRUE, FALSE, &context);
  CloseHandle(a);
  CloseHandle(b);
}

TEST_F(BackupTest, DirectoriesHaveNoDataStream) {
  mkdir(Path("d").c_str(), 0755);
  HANDLE h = OpenForBackup("C:\\d");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const std::string streams = ReadAll(h, true);
  CloseHandle(h);
  ASSERT_GE(streams.size(), 20u);
  // The first byte is the low byte of the first stream's id. The new directory has no EAs, so
  // security comes first; a data stream would put a 1 here.
  EXPECT_EQ(streams[0], BACKUP_SECURITY_DATA);
}

}  // namespace
}  // namespace kel
