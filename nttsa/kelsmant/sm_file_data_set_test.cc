/*
 * Runs the file-system data sets against a real directory tree that stands in for drive C: and
 * compares the record bytes they hand out. A test makes entries in the tree, starts a scan at a
 * path through Scanned, opens the current data set, and drains it with ReadAll, which keeps the
 * code of the last call. Whole records are compared with hand-written hex, and single fields are
 * looked up by their leading bytes. Entries must be made, and their times settled, before the scan
 * starts, because the data set compares and restores times against what the scan and the open saw.
 */
#include "nttsa/kelsmant/sm_file_data_set.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "nttsa/kelsmant/sm_file_scan.h"
#include "nttsa/kelsmant/testdata/file_tree.h"
#include "nttsa/kelsmant/testdata/record_bytes.h"
#include "nttsa/record/sidf_test_util.h"
#include "nttsa/sms/le_bytes.h"
#include "nttsa/sms/sms_codes.h"
#include "platform/core/file_xattrs.h"
#include "platform/core/win_error.h"
#include "platform/win32/files/backup.h"
#include "platform/win32/files/files.h"
#include "tsaresp/protocol/sms_records.h"

namespace {

using sidf_test::Bytes;
using sidf_test::Cat;
using sidf_test::Hex;
using sidf_test::Text;
using namespace record_bytes;

// A scan begun at `start`, standing at its first data set.
struct Scanned {
  SMFileScan scan;
  ScanInformation* info = nullptr;
  DataSetNameList* names = nullptr;
  uint32_t code = 0;
  Scanned(int32_t ns, const std::string& start) {
    DataSetNameList* list = SingleName(ns, start);
    // The code is stored rather than asserted, because gtest's ASSERT macros return from the
    // function and cannot be used in a constructor. The name list is needed only for this call and
    // is freed right after it.
    code = scan.ScanBegin(list, nullptr, nullptr, &info, &names);
    free(list);
  }
  SMDataSet* current() { return scan.current_data_set(); }
  // Moves to the data set named `long_name` (record form).
  bool SeekTo(const std::string& long_name) {
    // A scan that already stands at the wanted name does not move. The search only goes forward,
    // so a name that lies before the current data set ends in false once ScanNext answers a
    // non-zero code.
    while (LongName(names) != long_name) {
      if (scan.ScanNext(&info, &names) != 0) return false;
    }
    return true;
  }
};

// Reads the open data set to its end in pieces of `count`; *last gets the last call's code.
Bytes ReadAll(SMDataSet* data_set, uint32_t count, uint32_t* last) {
  Bytes out;
  std::vector<uint8_t> piece(count);
  // The cap on calls turns a data set that never reports its end into a failed comparison instead
  // of a test that hangs.
  for (int calls = 0; calls < 1000000; ++calls) {
    uint32_t got = 0;
    *last = data_set->Read(count, &got, piece.data());
    // The bytes are kept before the code is looked at, because the call that reports a failed read
    // also hands out the end of the record.
    out.insert(out.end(), piece.begin(), piece.begin() + got);
    if (*last != 0 || got == 0) break;
  }
  return out;
}

// gtest builds a new fixture object for each test, so each test starts with its own tree.
class FileDataSetTest : public ::testing::Test {
 protected:
  FileTreeMachine tree_;
};

TEST_F(FileDataSetTest, ASmallFileReadsAsItsRecordWhateverThePieces) {
  tree_.Make("a", "hello");
  Settle("a", FILE_ATTRIBUTE_ARCHIVE);
  const Bytes security = SecurityOf(tree_.Path("a"));
  const Bytes golden = FileRecord("a", "A", "hello", security);
  // Pieces of one byte split each field of several bytes, and pieces of 7 cut sections at uneven
  // places. The joined bytes must be the same as with a buffer of 65535.
  for (uint32_t count : {1u, 7u, 65535u}) {
    SCOPED_TRACE(count);
    Scanned s(4, "C:\\a");
    ASSERT_EQ(s.code, 0u);
    ASSERT_EQ(s.current()->OpenForBackup(0), 0u);
    // Starting from 1 makes the later check for 0 prove that a Read call set the code.
    uint32_t last = 1;
    EXPECT_EQ(ReadAll(s.current(), count, &last), golden);
    EXPECT_EQ(last, 0u);
    EXPECT_EQ(s.current()->Close(), 0u);
  }
}

TEST_F(FileDataSetTest, DirectoryAndScanRootRecords) {
  tree_.Make("d1/");
  Settle("d1", FILE_ATTRIBUTE_HIDDEN);
  // The root is settled after d1 is made, because adding an entry changes the modification time of
  // the directory that holds it.
  SettleRoot(tree_.drive());
  // The three entries are name spaces 4, 0 and 5. Positions count bytes, so the separator of "C:"
  // stands at 1 in the first two, and at 2 in name space 5, where the letter takes two bytes (43
  // 00).
  const Bytes root_names =
      NamesSection(Cat({Hex("11 04 04 00 00 00 27 02 00 00 28 02 01 00 12 02"), Text("C:"),
                        Hex("11 04 00 00 00 00 27 02 00 00 28 02 01 00 12 02"), Text("C:"),
                        Hex("11 04 05 00 00 00 27 02 00 00 28 02 02 00 12 04 43 00 3A 00")}));
  // The root's record goes from its characteristics straight to its end mark: it has no stream
  // sections (1D and 1E), unlike the directory's record below.
  const Bytes root_golden = Cat({
      Hex("81 EF FC 02 A5 5A 81 EF FC 00"), root_names,
      Hex("13 02 A5 5A 01 04 35 00 00 00"),
      Hex("64"), Hex(kEcmaWhen), Hex("44"), Hex(kEcmaRootAccess), Hex("74"), Hex(kEcmaWhen),
      Hex("14 C1 13 00"),
      Hex("81 EF FB 02 A5 5A 81 EF FB 00"),
  });
  const Bytes security = SecurityOf(tree_.Path("d1"));
  // A directory has no data stream. Its one stream is the security stream, with type 12 (0C) in
  // field 43 (2B) and the length of the security bytes in field 32 (20), followed by an empty
  // trailer (1E) and the end section (0F).
  const Bytes directory_golden = Cat({
      Hex("0C 02 A5 5A 0C 00"),
      NamesSection(NamesOf("d1/", "D1/")),
      Hex("13 02 A5 5A 01 04 37 00 00 00"),
      Hex("64"), Hex(kEcmaWhen), Hex("44"), Hex(kEcmaNextDay), Hex("74"), Hex(kEcmaWhen),
      Hex("14 C1 15 C1 13 00"),
      Hex("1D 02 A5 5A 2B 04 0C 00 00 00 2C 04 00 00 00 00 20 04"),
      Le32(static_cast<uint32_t>(security.size())), Hex("1D 00"), security,
      Hex("1E 02 A5 5A 1E 00"),
      Hex("0F 02 A5 5A 0F 00"),
  });
  for (uint32_t count : {1u, 7u, 65535u}) {
    SCOPED_TRACE(count);
    Scanned s(-2, "C:");
    ASSERT_EQ(s.code, 0u);
    ASSERT_EQ(s.current()->OpenForBackup(0), 0u);
    uint32_t last = 1;
    EXPECT_EQ(ReadAll(s.current(), count, &last), root_golden);
    EXPECT_EQ(s.current()->Close(), 0u);
    ASSERT_TRUE(s.SeekTo("C:d1/"));
    ASSERT_EQ(s.current()->OpenForBackup(0), 0u);
    EXPECT_EQ(ReadAll(s.current(), count, &last), directory_golden);
    EXPECT_EQ(last, 0u);
  }
}

bool Contains(const Bytes& stream, const Bytes& part) {
  return std::search(stream.begin(), stream.end(), part.begin(), part.end()) != stream.end();
}

// The root's record carries the root's own times, also when its first entry's differ (a restore
// that replaces older items compares them).
TEST_F(FileDataSetTest, TheScanRootCarriesItsOwnTimesNotItsFirstEntrys) {
  tree_.Make("a.txt", "first entry, written now");
  SettleRoot(tree_.drive());
  Scanned s(-2, "C:");
  ASSERT_EQ(s.code, 0u);
  ASSERT_EQ(s.current()->OpenForBackup(0), 0u);
  uint32_t last = 1;
  const Bytes record = ReadAll(s.current(), 65535, &last);
  EXPECT_TRUE(Contains(record, Cat({Hex("64"), Hex(kEcmaWhen), Hex("44"), Hex(kEcmaRootAccess),
                                    Hex("74"), Hex(kEcmaWhen)})));
  EXPECT_EQ(s.current()->Close(), 0u);
}

// The bytes of `stream` that follow the first occurrence of `marker`, `n` of them.
Bytes After(const Bytes& stream, const Bytes& marker, size_t n) {
  auto it = std::search(stream.begin(), stream.end(), marker.begin(), marker.end());
  // A missing marker, or too few bytes behind it, gives an empty result. The comparison with the
  // expected bytes then fails instead of reading past the end.
  if (it == stream.end() || static_cast<size_t>(stream.end() - it) < marker.size() + n) return {};
  return Bytes(it + marker.size(), it + marker.size() + n);
}

TEST_F(FileDataSetTest, TwoLinksOfOneFileCarryTheLinkFields) {
  tree_.Make("one", "shared");
  tree_.Make("single", "alone");
  ASSERT_EQ(link(tree_.Path("one").c_str(), tree_.Path("two").c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(tree_.Path("one").c_str(), &st), 0);
  Bytes index(8);
  // The file index is the inode number as 64 bits, low half first. Both names must carry the same
  // index, since it ties the two records together at restore.
  StoreLe32(index.data(), static_cast<uint32_t>(st.st_ino));
  StoreLe32(index.data() + 4, static_cast<uint32_t>(static_cast<uint64_t>(st.st_ino) >> 32));
  for (const char* name : {"one", "two"}) {
    SCOPED_TRACE(name);
    Scanned s(4, std::string("C:\\") + name);
    ASSERT_EQ(s.current()->OpenForBackup(0), 0u);
    uint32_t last = 0;
    const Bytes bytes = ReadAll(s.current(), 65535, &last);
    EXPECT_EQ(After(bytes, Hex("80 F2 0D"), 4), Hex("02 00 00 00"));
    EXPECT_EQ(After(bytes, Hex("80 80 46 08"), 8), index);
    EXPECT_EQ(After(bytes, Hex("80 F2 0F"), 4), Hex("CD AB 34 12"));
  }
  Scanned s(4, "C:\\single");
  ASSERT_EQ(s.current()->OpenForBackup(0), 0u);
  uint32_t last = 0;
  // A file with one name has a link count of 1, and its record must leave the link count field out
  // altogether.
  EXPECT_FALSE(Contains(ReadAll(s.current(), 65535, &last), Hex("80 F2 0D")));
}

TEST_F(FileDataSetTest, AFiveGibSparseFileIsAnnouncedInEightBytesWithoutReadingIt) {
  tree_.Make("sparse");
  // truncate only sets the length, so the file is one hole and takes almost no room on the test
  // machine. Its 5368709120 bytes do not fit the 32-bit sizes of the scan information, which then
  // show 0xFFFFFFFF.
  ASSERT_EQ(truncate(tree_.Path("sparse").c_str(), 5ll << 30), 0);
  Scanned s(4, "C:\\sparse");
  ASSERT_EQ(s.code, 0u);
  EXPECT_EQ(s.info->primarySize, 0xFFFFFFFFu);
  EXPECT_EQ(s.info->allocatedSize, 0xFFFFFFFFu);
  ASSERT_EQ(s.current()->OpenForBackup(0), 0u);
  std::vector<uint8_t> head(4096);
  uint32_t got = 0;
  ASSERT_EQ(s.current()->Read(4096, &got, head.data()), 0u);
  ASSERT_EQ(got, 4096u);
  // 5 GiB = 0x140000000.
  EXPECT_EQ(After(Bytes(head.begin(), head.end()), Hex("2C 04 00 00 00 00 20 08"), 8),
            Hex("00 00 00 40 01 00 00 00"));
  EXPECT_EQ(s.current()->Close(), 0u);
}

TEST_F(FileDataSetTest, AReadFailingPartWayGivesZerosTheFailureFieldAndTheCode) {
  std::string data(1000, 'd');
  tree_.Make("f", data);
  Scanned s(4, "C:\\f");
  ASSERT_EQ(s.current()->OpenForBackup(0), 0u);
  // The fault is armed after the open. The 1000-byte file gives 100 real bytes and then 900 zeros,
  // so the announced size E8 03 00 00 still holds. The fault is switched off before the checks,
  // because a failing ASSERT would leave the test with it still armed.
  kel::SetBackupReadFaultForTesting(100);
  uint32_t last = 0;
  const Bytes bytes = ReadAll(s.current(), 300, &last);
  kel::SetBackupReadFaultForTesting(-1);
  EXPECT_EQ(last, kSmsErrReadFile);
  const Bytes expected_tail = Cat({Hex("20 04 E8 03 00 00 1D 00"), Bytes(100, 'd'), Bytes(900, 0),
                                   Hex("1E 02 A5 5A 21 C1 1E 00 0F 02 A5 5A 0F 00")});
  ASSERT_GE(bytes.size(), expected_tail.size());
  EXPECT_EQ(Bytes(bytes.end() - static_cast<long>(expected_tail.size()), bytes.end()),
            expected_tail);
  // Nothing after the failure is read: no security stream.
  EXPECT_FALSE(Contains(bytes, Hex("2B 04 0C 00 00 00")));
}

TEST_F(FileDataSetTest, OpenModesAgainstAFileOthersHoldOpenForWriting) {
  tree_.Make("held", "busy");
  const std::u16string path = Wide("held");
  // The holder shares the file for reading only and has it open for writing. Mode 0 must answer
  // "in use", modes 1 to 3 read the file all the same, and 0x104 opens it but hands out no data.
  HANDLE holder = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, 0);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  struct Case {
    uint32_t mode;
    uint32_t code;
  };
  const Case cases[] = {{0, kSmsErrDataSetInUse}, {1, 0}, {2, 0}, {3, 0},
                        {4, kSmsErrInvalidOpenMode}, {0x104, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Scanned s(4, "C:\\held");
    EXPECT_EQ(s.current()->OpenForBackup(c.mode), c.code);
    if (c.code == 0) {
      uint32_t last = 1;
      const Bytes bytes = ReadAll(s.current(), 65535, &last);
      EXPECT_EQ(last, 0u);
      EXPECT_EQ(Contains(bytes, Text("busy")), c.mode != 0x104);
    }
    // Close is called after a refused open as well.
    s.current()->Close();
  }
  CloseHandle(holder);
  // Without data streams: the header with field 41, names, characteristics and the end only.
  Scanned s(4, "C:\\held");
  ASSERT_EQ(s.current()->OpenForBackup(0x104), 0u);
  uint32_t last = 0;
  const Bytes bytes = ReadAll(s.current(), 65535, &last);
  ASSERT_GE(bytes.size(), 16u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), Hex("0E 02 A5 5A 29 C1 0E 00"));
  EXPECT_EQ(Bytes(bytes.end() - 6, bytes.end()), Hex("0F 02 A5 5A 0F 00"));
  EXPECT_FALSE(Contains(bytes, Hex("1D 02 A5 5A")));
}

TEST_F(FileDataSetTest, ArchiveStatusClearsTheArchiveBitOfNowOnly) {
  tree_.Make("f", "x");
  tree_.Make("d/");
  const std::u16string file = Wide("f"), dir = Wide("d");
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_ARCHIVE));
  ASSERT_TRUE(SetFileAttributesW(dir.c_str(), FILE_ATTRIBUTE_ARCHIVE));
  Scanned s(4, "C:\\f");
  EXPECT_EQ(s.current()->SetArchiveStatus(0, 0), 0u);
  EXPECT_EQ(GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE);
  // Hidden since the scan: the change stays.
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(s.current()->SetArchiveStatus(1, 0), 0u);
  // The mask 0x27 covers read-only (1), hidden (2), system (4) and archive (0x20), so the check
  // proves that hidden stayed, archive went and nothing else was added.
  EXPECT_EQ(GetFileAttributesW(file.c_str()) & 0x27u, FILE_ATTRIBUTE_HIDDEN);
  Scanned d(4, "C:\\d");
  EXPECT_EQ(d.current()->SetArchiveStatus(1, 0), 0u);
  EXPECT_EQ(GetFileAttributesW(dir.c_str()) & FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE);
  // A file gone since the scan: the failure is reported.
  ASSERT_EQ(unlink(tree_.Path("f").c_str()), 0);
  EXPECT_NE(s.current()->SetArchiveStatus(1, 0), 0u);
}

TEST_F(FileDataSetTest, DeleteAndItsFailure) {
  tree_.Make("ro", "x");
  tree_.Make("full/inside", "y");
  ASSERT_TRUE(SetFileAttributesW(Wide("ro").c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(SetFileAttributesW(Wide("full").c_str(), FILE_ATTRIBUTE_READONLY));
  {
    Scanned s(4, "C:\\ro");
    EXPECT_EQ(s.current()->Delete(), 0u);
    EXPECT_NE(access(tree_.Path("ro").c_str(), F_OK), 0);
  }
  {
    // The directory still holds an entry, so its removal fails after it was made writable for the
    // attempt. The read-only attribute must then be back.
    Scanned s(4, "C:\\full");
    EXPECT_EQ(s.current()->Delete(), kSmsErrDeleteDataSet);
    // Still there, still read-only.
    EXPECT_EQ(GetFileAttributesW(Wide("full").c_str()) & FILE_ATTRIBUTE_READONLY,
              FILE_ATTRIBUTE_READONLY);
  }
  Scanned root(-2, "C:");
  EXPECT_EQ(root.current()->Delete(), kSmsErrDeleteDataSet);
}

TEST_F(FileDataSetTest, AfterCloseTheAccessTimeIsTheScansUnlessTheFileChanged) {
  for (bool written : {false, true}) {
    SCOPED_TRACE(written);
    tree_.Make("t", std::string(5000, 't'));
    Settle("t", FILE_ATTRIBUTE_ARCHIVE);
    struct stat before;
    ASSERT_EQ(stat(tree_.Path("t").c_str(), &before), 0);
    Scanned s(4, "C:\\t");
    ASSERT_EQ(s.current()->OpenForBackup(0), 0u);
    uint32_t last = 0;
    ReadAll(s.current(), 65535, &last);
    // The append falls between the last Read and Close, so the last write time is no longer the
    // one the open saw. Close must still answer 0 and must not put the old write time back.
    if (written) {
      const int fd = open(tree_.Path("t").c_str(), O_WRONLY | O_APPEND);
      ASSERT_EQ(write(fd, "more", 4), 4);
      close(fd);
    }
    ASSERT_EQ(s.current()->Close(), 0u);
    struct stat after;
    ASSERT_EQ(stat(tree_.Path("t").c_str(), &after), 0);
    EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
    if (written) {
      EXPECT_NE(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    } else {
      EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    }
  }
}

}  // namespace
