/*
 * Backs up small files from a temporary directory that stands for drive C and compares the
 * record's bytes, the returned codes and the file's state on disk with fixed expectations. Each
 * test starts a scan, opens the data set the scan returned first, reads the record and closes the
 * handle. The fixture keeps the latest scan's sequence in seq_, so a test that opens again ends
 * the previous scan first. The calls run as session 1, apart from one read as session 2 that has
 * to be refused.
 */
#include "os2agent/data_set.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os2agent/agent_config.h"
#include "os2agent/agent_state.h"
#include "os2agent/scan.h"
#include "platform/core/file_xattrs.h"
#include "platform/core/machine.h"
#include "platform/core/share_table.h"
#include "testing/temp_machine.h"

namespace os2agent {
namespace {

using Bytes = std::vector<uint8_t>;

// Adds no terminating NUL: where the record carries one, the expectation spells it out as the 0x00
// after the text.
Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
bool Contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

class DataSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures the fixture, so TearDown has to remove it before lines_ is destroyed.
    SetStatusSinkForTesting([this](const std::string& line) { lines_.push_back(line); });
    mkdir((c_.path() + "/DIR").c_str(), 0755);
    std::ofstream(c_.path() + "/DIR/FILE");
    // 40,000 bytes are more than two reads of 16,384 can carry, so the data stream has to continue
    // across calls.
    std::ofstream(c_.path() + "/DIR/DATA") << std::string(40000, 'd');
    kel::testing::MachineOptions options;
    options.address = "";
    options.extra = {{"drives.C", c_.path()}};
    machine_ = std::make_unique<kel::testing::TempMachine>(options);
    InitConfig((cfg_.path() + "/none").c_str());
  }
  void TearDown() override {
    ReleaseSessionDataSets(1);
    ReleaseSessionScans(1);
    SetStatusSinkForTesting(nullptr);
  }

  // Opens the data set a scan of `name` returns first, with `mode`.
  uint32_t Open(const std::string& name, uint32_t mode, uint32_t* handle) {
    ScanResult r;
    // The sequence lands in seq_ before the open is tried, so a test can still end the scan after
    // the open was refused.
    const uint32_t rc = ScanDataSetBegin(1, 4, name, nullptr, 0, nullptr, false, &seq_, &r);
    if (rc != 0) return rc;
    return OpenDataSetForBackup(1, seq_, mode, handle);
  }

  // The whole record, read in pieces of `piece` bytes.
  Bytes ReadAll(uint32_t handle, uint32_t piece) {
    Bytes out;
    std::vector<uint8_t> buf(16384);
    for (int guard = 0; guard < 1000000; ++guard) {
      // Reset for each read, so a failing read that reports no bytes ends the loop instead of
      // adding old buffer contents.
      uint32_t got = 0;
      EXPECT_EQ(ReadDataSet(1, handle, piece, &got, buf.data()), 0u);
      if (got == 0) break;
      out.insert(out.end(), buf.begin(), buf.begin() + got);
    }
    return out;
  }

  // Members are destroyed in reverse order: the machine goes before the directories it was
  // configured with.
  kel::testing::TempDir c_, cfg_;
  std::unique_ptr<kel::testing::TempMachine> machine_;
  uint32_t seq_ = 0;
  std::vector<std::string> lines_;
};

TEST_F(DataSetTest, AnEmptyFileGivesItsSectionsByteForByte) {
  uint32_t handle = 0;
  ASSERT_EQ(Open("C:DIR/FILE", 0, &handle), 0u);
  const Bytes record = ReadAll(handle, 16384);
  const Bytes header = {0x0E, 0x02, 0xA5, 0x5A, 0x0E, 0x00};
  // The length 0x20 counts the bytes between the length field and the end field 10 00: 3 + 8 + 8 +
  // 2 + 11 = 32, where 11 is the ten characters of the name and its NUL.
  const Bytes names = Cat({{0x10, 0x02, 0xA5, 0x5A, 0x01, 0x04, 0x20, 0x00, 0x00, 0x00},
                           {0x11, 0x01, 0x04},
                           {0x27, 0x06, 0x00, 0x00, 0x02, 0x00, 0x06, 0x00},
                           {0x28, 0x06, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00},
                           {0x12, 0x0B}, Str("C:DIR/FILE"), {0x00, 0x10, 0x00}});
  const Bytes data_header = {0x1D, 0x02, 0xA5, 0x5A, 0x2B, 0x01, 0x00, 0x2C, 0x01, 0x00,
                             0x20, 0x01, 0x00, 0x1D, 0x00};
  const Bytes trailer_and_end = {0x1E, 0x02, 0xA5, 0x5A, 0x1E, 0x00,
                                 0x0F, 0x02, 0xA5, 0x5A, 0x0F, 0x00};
  ASSERT_GE(record.size(), header.size() + names.size());
  EXPECT_EQ(Bytes(record.begin(), record.begin() + 6), header);
  EXPECT_EQ(Bytes(record.begin() + 6, record.begin() + 6 + names.size()), names);
  // The characteristics: 19, its length, three 16-byte times, the end field.
  const size_t chars = 6 + names.size();
  EXPECT_EQ(Bytes(record.begin() + chars, record.begin() + chars + 4),
            (Bytes{0x13, 0x02, 0xA5, 0x5A}));
  // Ten bytes open the section, then each time takes 17 bytes, one tag and 16 of value: tags at
  // 10, 27 and 44, the end field at 61.
  EXPECT_EQ(record[chars + 10], 0x44);
  EXPECT_EQ(record[chars + 27], 0x64);
  EXPECT_EQ(record[chars + 44], 0x74);
  const size_t after = chars + 61 + 2;
  EXPECT_EQ(Bytes(record.begin() + after - 2, record.begin() + after), (Bytes{0x13, 0x00}));
  EXPECT_EQ(Bytes(record.begin() + after, record.end()), Cat({data_header, trailer_and_end}));
  // Preset to a value other than 0, so the 0 checked below must have been stored by the call.
  uint32_t got = 7;
  std::vector<uint8_t> buf(64);
  EXPECT_EQ(ReadDataSet(1, handle, 64, &got, buf.data()), 0u);  // complete: nothing more
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(CloseDataSet(1, &handle), 0u);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(CloseDataSet(1, &handle), kBadDataSetHandle);
}

TEST_F(DataSetTest, TheStreamIsTheSameInAnyPieces) {
  ASSERT_EQ(setxattr((c_.path() + "/DIR/DATA").c_str(), "user.COMMENT", "hi", 2, 0), 0);
  Bytes first;
  // Pieces of 1, 7 and 534 bytes make reads stop inside fields and section heads. At one byte a
  // call the record takes over 40,000 calls, well under the guard in ReadAll.
  for (uint32_t piece : {16384u, 1u, 7u, 534u}) {
    uint32_t handle = 0;
    ASSERT_EQ(Open("C:DIR/DATA", 0, &handle), 0u);
    const Bytes record = ReadAll(handle, piece);
    if (first.empty()) first = record;
    EXPECT_EQ(record, first) << piece;
    EXPECT_EQ(CloseDataSet(1, &handle), 0u);
    uint32_t seq = seq_;
    ScanDataSetEnd(1, &seq);
  }
  // The attribute as a stream of type 10 before the primary data (40,000 = 40 9C).
  const Bytes ea = Cat({{0x1D, 0x02, 0xA5, 0x5A, 0x2B, 0x01, 0x0A, 0x2C, 0x01, 0x00, 0x20, 0x01,
                         0x02, 0x1B, 0x08},
                        Str("COMMENT"), {0x00, 0x1D, 0x00}, Str("hi"),
                        {0x1E, 0x02, 0xA5, 0x5A, 0x1E, 0x00}});
  EXPECT_TRUE(Contains(first, ea));
  // The length field grows with its value: one byte was enough for the attribute's 2, while 40,000
  // takes two, low byte first.
  EXPECT_TRUE(Contains(first, {0x20, 0x02, 0x40, 0x9C, 0x1D, 0x00}));
  EXPECT_TRUE(Contains(first, Bytes(40000, 'd')));
}

TEST_F(DataSetTest, AShrunkFileIsPaddedAndItsTrailerSaysSo) {
  uint32_t handle = 0;
  ASSERT_EQ(Open("C:DIR/DATA", 0, &handle), 0u);
  // The file shrinks after the open, so the record still carries 40,000 bytes: 39,990 from the
  // file and 10 zeros. The trailer then gains the field 21 00.
  ASSERT_EQ(truncate((c_.path() + "/DIR/DATA").c_str(), 39990), 0);
  const Bytes record = ReadAll(handle, 16384);
  EXPECT_TRUE(Contains(record, Cat({Bytes(39990, 'd'), Bytes(10, 0),
                                    {0x1E, 0x02, 0xA5, 0x5A, 0x21, 0x00, 0x1E, 0x00}})));
  ASSERT_FALSE(lines_.empty());
  EXPECT_NE(lines_.back().find("C:DIR/DATA"), std::string::npos);
  CloseDataSet(1, &handle);
}

TEST_F(DataSetTest, ModesLeaveOutDataOrAttributes) {
  uint32_t handle = 0;
  ASSERT_EQ(Open("C:DIR/DATA", 0x100, &handle), 0u);
  std::vector<uint8_t> buf(64);
  uint32_t got = 0;
  EXPECT_EQ(ReadDataSet(1, handle, 0, &got, buf.data()), 0u);  // builds the header only
  EXPECT_EQ(got, 0u);
  // The read of 0 bytes consumed nothing, so this one still starts at the record's first byte.
  EXPECT_EQ(ReadDataSet(1, handle, 20, &got, buf.data()), 0u);
  ASSERT_EQ(got, 20u);
  // The header is 8 bytes here instead of 6: the field 29 C1 stands before the end field, and the
  // names section follows at once.
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 12),
            (Bytes{0x0E, 0x02, 0xA5, 0x5A, 0x29, 0xC1, 0x0E, 0x00, 0x10, 0x02, 0xA5, 0x5A}));
  // ReadAll continues from byte 20, where the previous read stopped.
  EXPECT_FALSE(Contains(ReadAll(handle, 16384), Bytes(100, 'd')));
  CloseDataSet(1, &handle);
  uint32_t seq = seq_;
  ScanDataSetEnd(1, &seq);

  ASSERT_EQ(Open("C:DIR", 0x200, &handle), 0u);
  const Bytes dir = ReadAll(handle, 16384);
  // A directory's record begins with 0C and ends with 0D, where a file's has 0E and 0F.
  EXPECT_EQ(Bytes(dir.begin(), dir.begin() + 8),
            (Bytes{0x0C, 0x02, 0xA5, 0x5A, 0x29, 0xC2, 0x0C, 0x00}));
  EXPECT_EQ(Bytes(dir.end() - 6, dir.end()), (Bytes{0x0D, 0x02, 0xA5, 0x5A, 0x0D, 0x00}));
  EXPECT_FALSE(Contains(dir, {0x1D, 0x02, 0xA5, 0x5A}));
  CloseDataSet(1, &handle);
}

TEST_F(DataSetTest, HandlesSharingAndTheArchivedBit) {
  uint32_t handle = 0;
  ASSERT_EQ(Open("C:DIR/DATA", 0, &handle), 0u);
  uint32_t other = 0;
  // The same scan entry cannot be opened a second time while its first handle is open.
  EXPECT_EQ(OpenDataSetForBackup(1, seq_, 0, &other), kDataSetStillOpen);
  std::vector<uint8_t> buf(64);
  uint32_t got = 0;
  EXPECT_EQ(ReadDataSet(2, handle, 64, &got, buf.data()), kBadDataSetHandle);  // foreign
  EXPECT_EQ(SetArchiveStatus(1, handle, 1), 0u);
  struct stat before;
  // Taken before the close, because the close is what writes the attribute change to the file.
  ASSERT_EQ(stat((c_.path() + "/DIR/DATA").c_str(), &before), 0);
  EXPECT_EQ(CloseDataSet(1, &handle), 0u);
  const int fd = open((c_.path() + "/DIR/DATA").c_str(), O_RDONLY);
  uint32_t attributes = 0;
  kel::ReadDosAttributes(fd, &attributes);
  EXPECT_EQ(attributes & kel::kDosArchive, 0u);
  struct stat after;
  fstat(fd, &after);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);  // no time written back
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // Another opener that writes and denies writing keeps a deny-write open out.
  std::unique_ptr<kel::ShareEntry> writer;
  // The entry is held by `writer` until the test ends, so it is still in force when Open is tried
  // below.
  ASSERT_EQ(kel::ShareEntry::Acquire(kel::CurrentMachine()->RuntimeDir(), after.st_dev,
                                     after.st_ino, kel::kShareRead | kel::kShareWrite,
                                     kel::kShareRead, &writer),
            0u);
  close(fd);
  uint32_t seq = seq_;
  ScanDataSetEnd(1, &seq);
  EXPECT_EQ(Open("C:DIR/DATA", 0, &handle), kDataSetInUse);
  seq = seq_;
  ScanDataSetEnd(1, &seq);
}

}  // namespace
}  // namespace os2agent
