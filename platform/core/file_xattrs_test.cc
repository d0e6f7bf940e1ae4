/*
 * Checks the attribute, creation-time and extended-attribute calls against real files in a
 * temporary directory, so the file system there must accept user xattrs. Values written by one
 * call are read back through another call or descriptor, or as raw xattr bytes, which pins the
 * stored layout as well as the meaning. The last test walks a table of entry kinds and holds the
 * one-look metadata reads to the results of the separate descriptor reads.
 */
#include "platform/core/file_xattrs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "testing/temp_machine.h"

namespace kel {
namespace {

// GoogleTest builds a new fixture for each test, so a test starts with an empty file that carries
// no record from an earlier one.
class FileXattrsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/f";
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { close(fd_); }
  // Successive calls extend the file because the descriptor's offset moves on with each write; fd_
  // is not opened with O_APPEND. A failed assertion here only leaves this helper, not the test
  // that called it.
  void Append(const char* text) { ASSERT_GT(write(fd_, text, strlen(text)), 0); }

  kel::testing::TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

TEST_F(FileXattrsTest, WithoutRecordFilesAreArchiveAndUnwritableOnesReadOnly) {
  uint32_t bits = 0;
  ASSERT_EQ(ReadDosAttributes(fd_, &bits), 0);
  EXPECT_EQ(bits, kDosArchive);
  // fd_ was opened for writing and stays writable after this, so READONLY below can only come from
  // the mode having no write bit left.
  fchmod(fd_, 0444);
  ASSERT_EQ(ReadDosAttributes(fd_, &bits), 0);
  EXPECT_EQ(bits, kDosArchive | kDosReadOnly);
  int dir = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(ReadDosAttributes(dir, &bits), 0);
  EXPECT_EQ(bits, 0u);
  close(dir);
}

TEST_F(FileXattrsTest, RecordLayoutIsFieldByField) {
  // HIDDEN 0x02, SYSTEM 0x04 and ARCHIVE 0x20 add up to the 0x26 expected below; 0x100 lies
  // outside kDosStoredBits and must not reach the record.
  ASSERT_EQ(WriteDosAttributes(fd_, kDosHidden | kDosSystem | kDosArchive | 0x100), 0);
  // Larger than the record, so one that grew would show as a wrong length instead of failing with
  // ERANGE.
  uint8_t raw[64];
  ASSERT_EQ(fgetxattr(fd_, "user.kel:attributes", raw, sizeof raw), 28);
  const uint8_t expected_head[8] = {0x26, 0, 0, 0, 0, 0, 0, 0};  // bits kept, no stamp
  EXPECT_EQ(0, memcmp(raw, expected_head, 8));
  uint8_t ct[8];
  ASSERT_EQ(WriteCreationTime(fd_, 0x01D2030405060708ULL), 0);
  ASSERT_EQ(fgetxattr(fd_, "user.kel:created", ct, sizeof ct), 8);
  const uint8_t expected_ct[8] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0xD2, 0x01};
  EXPECT_EQ(0, memcmp(ct, expected_ct, 8));
}

TEST_F(FileXattrsTest, ArchiveClearedStaysClearUntilTheDataChanges) {
  Append("one");
  // Leaving ARCHIVE out stamps the file as it stands, here 3 bytes long, so the text has to be
  // written first.
  ASSERT_EQ(WriteDosAttributes(fd_, kDosHidden), 0);
  uint32_t bits = 0;
  ASSERT_EQ(ReadDosAttributes(fd_, &bits), 0);
  EXPECT_EQ(bits, kDosHidden);
  // A reopen by another descriptor sees the same.
  int other = open(path_.c_str(), O_RDONLY);
  ASSERT_EQ(ReadDosAttributes(other, &bits), 0);
  EXPECT_EQ(bits, kDosHidden);
  // Same-second writes of equal length still move the nanosecond stamp or the size.
  Append("two");
  // The size has gone from the stamped 3 to 6, so ARCHIVE reads as set even if both writes fell
  // within one tick of the file system's clock. HIDDEN comes from the stored bits and is
  // unaffected.
  ASSERT_EQ(ReadDosAttributes(other, &bits), 0);
  EXPECT_EQ(bits, kDosHidden | kDosArchive);
  close(other);
}

TEST_F(FileXattrsTest, PathOnlyDescriptorsReachTheSameRecord) {
  // Linux refuses fgetxattr and fsetxattr on an O_PATH descriptor with EBADF, so these calls
  // succeed only by the detour through /proc/self/fd.
  int opath = open(path_.c_str(), O_PATH);
  ASSERT_GE(opath, 0);
  ASSERT_EQ(WriteDosAttributes(opath, kDosSystem), 0);
  uint32_t bits = 0;
  ASSERT_EQ(ReadDosAttributes(fd_, &bits), 0);
  EXPECT_EQ(bits, kDosSystem);
  uint64_t created = 0;
  ASSERT_EQ(WriteCreationTime(opath, 1234567890123ULL), 0);
  ASSERT_EQ(ReadCreationTime(fd_, &created), 0);
  EXPECT_EQ(created, 1234567890123ULL);
  close(opath);
}

TEST(FileTimeTest, UnixEpochAndBack) {
  // 1601 to 1970 is 11644473600 seconds, times 10000000 units a second. In the next line one
  // second adds 10000000 units and 500 ns add 5.
  EXPECT_EQ(FileTimeFromUnix(0, 0), 116444736000000000ULL);
  EXPECT_EQ(FileTimeFromUnix(1, 500), 116444736010000005ULL);
  EXPECT_EQ(FileTimeFromUnix(-11644473601LL, 0), 0u);  // before 1601 saturates
  int64_t s;
  uint32_t ns;
  UnixFromFileTime(116444736010000005ULL, &s, &ns);
  EXPECT_EQ(s, 1);
  EXPECT_EQ(ns, 500u);
}

TEST_F(FileXattrsTest, CreationTimeFallsBackToTheFileSystem) {
  uint64_t created = 0;
  ASSERT_EQ(ReadCreationTime(fd_, &created), 0);
  // time() drops the fraction of the second, so the file may seem up to a second newer than now;
  // the 10000000 units allowed below are that second. The lower bound of an hour only catches a
  // time that is far off.
  uint64_t now = FileTimeFromUnix(time(nullptr), 0);
  EXPECT_LE(created, now + 10000000ULL);
  EXPECT_GT(created, now - 3600ULL * 10000000ULL);
}

TEST_F(FileXattrsTest, ExtendedAttributesCompareWithoutCaseAndHideTheSystemsOwn) {
  ASSERT_EQ(WriteDosAttributes(fd_, kDosHidden), 0);
  ASSERT_EQ(WriteCreationTime(fd_, 1), 0);
  ASSERT_EQ(WriteExtendedAttribute(fd_, ".LONGNAME", "first"), 0);
  ASSERT_EQ(WriteExtendedAttribute(fd_, ".longname", "second"), 0);  // same EA, case kept
  // The explicit length keeps the leading NUL, which a plain C string would end at; EA values are
  // raw bytes.
  ASSERT_EQ(WriteExtendedAttribute(fd_, "Icon", std::string("\0\1\2", 3)), 0);
  std::vector<ExtendedAttribute> eas;
  ASSERT_EQ(ListExtendedAttributes(fd_, &eas), 0);
  // The listing comes in the file system's order, so it is sorted before indexing; '.' sorts ahead
  // of 'I'.
  std::sort(eas.begin(), eas.end(),
            [](const ExtendedAttribute& a, const ExtendedAttribute& b) { return a.name < b.name; });
  // Five writes leave two EAs: the two spellings of .LONGNAME are one, and the attribute and
  // creation-time records are not listed.
  ASSERT_EQ(eas.size(), 2u);
  EXPECT_EQ(eas[0].name, ".LONGNAME");
  EXPECT_EQ(eas[0].value, "second");
  EXPECT_EQ(eas[1].name, "Icon");
  EXPECT_EQ(eas[1].value, std::string("\0\1\2", 3));
  EXPECT_EQ(FindExtendedAttribute(fd_, "ICON").value_or(""), "Icon");
  // An empty value removes, as in an EA list.
  ASSERT_EQ(WriteExtendedAttribute(fd_, "icon", ""), 0);
  EXPECT_FALSE(FindExtendedAttribute(fd_, "Icon").has_value());
  EXPECT_EQ(RemoveExtendedAttribute(fd_, "Icon"), ENODATA);
}

TEST_F(FileXattrsTest, NamesThatCouldReachTheSystemsOwnAreRefused) {
  // One name for each refusal: a ':', an empty name, an embedded NUL (hence the explicit length)
  // and 251 bytes, one over the limit that is accepted below.
  for (std::string name : {std::string("kel:attributes"), std::string(""),
                           std::string("a\0b", 3), std::string(251, 'x')}) {
    EXPECT_EQ(WriteExtendedAttribute(fd_, name, "v"), EINVAL) << name.size();
  }
  EXPECT_EQ(WriteExtendedAttribute(fd_, std::string(250, 'x'), "v"), 0);
  uint8_t raw[64];
  // Had "kel:attributes" been let through, its value would have landed in this very xattr; a
  // negative result shows that nothing was written.
  EXPECT_LT(fgetxattr(fd_, "user.kel:attributes", raw, sizeof raw), 0);
}

// A scan reads each entry by name beneath its directory, an open file's information reads it
// in one look; both must give what the separate descriptor reads give, for every kind of entry
// and record.
TEST_F(FileXattrsTest, EntryMetadataByNameEqualsTheDescriptorReads) {
  // The lambdas below capture nothing, so they convert to this plain function pointer.
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
  };
  const Case cases[] = {
      {"plain", [](const std::string& p) { close(open(p.c_str(), O_WRONLY | O_CREAT, 0644)); }},
      {"unwritable", [](const std::string& p) { close(open(p.c_str(), O_WRONLY | O_CREAT, 0444)); }},
      {"stored", [](const std::string& p) {
         int fd = open(p.c_str(), O_RDWR | O_CREAT, 0644);
         WriteDosAttributes(fd, kDosHidden | kDosSystem);  // archive cleared: stamped
         WriteCreationTime(fd, 0x01D2030405060708ULL);
         close(fd);
       }},
      {"changed since", [](const std::string& p) {
         int fd = open(p.c_str(), O_RDWR | O_CREAT, 0644);
         WriteDosAttributes(fd, kDosReadOnly);
         EXPECT_EQ(write(fd, "x", 1), 1);  // archive reads as set again
         close(fd);
       }},
      {"foreign record", [](const std::string& p) {
         close(open(p.c_str(), O_WRONLY | O_CREAT, 0644));
         // Neither record has its proper size (28 and 8 bytes). The reads below must still return
         // 0, and both routes must settle on the same substitute values.
         setxattr(p.c_str(), kAttributesXattr, "abc", 3, 0);
         setxattr(p.c_str(), kCreatedXattr, "abc", 3, 0);
       }},
      {"only created", [](const std::string& p) {
         int fd = open(p.c_str(), O_RDWR | O_CREAT, 0644);
         WriteCreationTime(fd, 42);
         close(fd);
       }},
      {"many EAs", [](const std::string& p) {  // a listing longer than the first read holds
         int fd = open(p.c_str(), O_RDWR | O_CREAT, 0644);
         // With "user." and the closing NUL a name takes 67 or 68 bytes, so the forty come to 2710
         // bytes in the listing.
         for (int i = 0; i < 40; ++i) {
           WriteExtendedAttribute(fd, std::string(60, 'a') + std::to_string(i), "v");
         }
         WriteDosAttributes(fd, kDosHidden);
         WriteCreationTime(fd, 7);
         close(fd);
       }},
      {"directory", [](const std::string& p) {
         mkdir(p.c_str(), 0755);
         int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY);
         WriteDosAttributes(fd, kDosHidden);
         close(fd);
       }},
  };
  int dir = open(dir_.path().c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.path() + "/" + c.name;
    c.make(path);
    EntryMetadata meta;
    int err = ReadEntryMetadata(dir, c.name, &meta);
    // ENOSYS is the documented answer of a kernel without the by-name xattr calls, so the test is
    // skipped rather than failed.
    if (err == ENOSYS) GTEST_SKIP() << "the kernel reads no xattrs beneath a descriptor";
    ASSERT_EQ(err, 0);
    // O_PATH needs no read or write permission on the entry and works for directories too, so one
    // open serves the whole table.
    int fd = open(path.c_str(), O_PATH);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    uint32_t bits = 0;
    uint64_t created = 0;
    // These two calls supply the expected values; the one-look reads are compared with them rather
    // than with constants, so the cases need no expected results of their own.
    ASSERT_EQ(ReadDosAttributes(fd, &bits), 0);
    ASSERT_EQ(ReadCreationTime(fd, &created), 0);
    EntryMetadata by_fd;
    ASSERT_EQ(ReadFileMetadata(fd, &by_fd), 0);
    close(fd);
    EXPECT_EQ(by_fd.attributes, bits);
    EXPECT_EQ(by_fd.created, created);
    EXPECT_EQ(by_fd.stat.stx_ino, static_cast<uint64_t>(st.st_ino));
    EXPECT_EQ(by_fd.stat.stx_nlink, static_cast<uint32_t>(st.st_nlink));
    EXPECT_EQ(meta.attributes, bits);
    EXPECT_EQ(meta.created, created);
    EXPECT_EQ(meta.stat.stx_mode, st.st_mode);
    EXPECT_EQ(meta.stat.stx_size, static_cast<uint64_t>(st.st_size));
    EXPECT_EQ(meta.stat.stx_mtime.tv_sec, st.st_mtim.tv_sec);
    EXPECT_EQ(meta.stat.stx_mtime.tv_nsec, static_cast<uint32_t>(st.st_mtim.tv_nsec));
  }
  // A symbolic link is not followed: its target's record is not read as its own.
  ASSERT_EQ(symlink("stored", (dir_.path() + "/link").c_str()), 0);
  EntryMetadata meta;
  ASSERT_EQ(ReadEntryMetadata(dir, "link", &meta), 0);
  // The link points at "stored", a regular file with a record; seeing the link's own type proves
  // that the lookup stopped at the link.
  EXPECT_TRUE(S_ISLNK(meta.stat.stx_mode));
  EXPECT_EQ(ReadEntryMetadata(dir, "missing", &meta), ENOENT);
  close(dir);
}

}  // namespace
}  // namespace kel
