/*
 * Drives the engine through its public calls and compares the returned states, the CT_ViewFile
 * snapshots and the stored bytes. Expected headers are written at literal offsets, not with
 * EncodeCtHeader, so an encoding mistake shows as a byte difference. EngineTest keeps its files in
 * memory; PlatformEngineTest uses a temporary directory for exclusive creation and share modes.
 * Engine state is global, so a test starts with CT_Free and CT_Init and must leave nothing open.
 */
#include "corelib/db/ct_engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "corelib/db/engine_files.h"
#include "testing/temp_machine.h"

namespace corelib {
namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian fields written by hand into a zeroed block.
void Put16(Bytes* b, size_t at, uint16_t v) {
  (*b)[at] = static_cast<uint8_t>(v);
  (*b)[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Sets up 132 table entries, so file numbers run from 0 to 131, and 512-byte nodes (4 sectors of
// 128), from which the expected limits are computed.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CT_Free();
    ASSERT_EQ(CT_Init(3, 132, 4), 0);
    CT_SetFiles(&files_);
  }
  void TearDown() override {
    // The loop visits all 132 entries, so a test that sets up a smaller table must restore this
    // size before it ends.
    for (int16_t i = 0; i < 132; ++i) {
      CtFileView view = CT_ViewFile(i);
      // Members have a nonzero member number and are skipped, since they close with their file.
      if ((view.status == 'y' || view.status == 'v') && view.header.member_number == 0) CT_CloseFile(i);
    }
    // The engine must let go of files_ before the fixture is destroyed, but only after the closes
    // above.
    CT_SetFiles(nullptr);
    CT_Free();
  }
  // Returns a reference, so a test can also alter a file behind the engine's back. A missing file
  // fails the test without stopping it.
  Bytes& File(const std::string& name) {
    Bytes* bytes = files_.Contents(name);
    EXPECT_NE(bytes, nullptr) << name;
    static Bytes empty;
    return bytes != nullptr ? *bytes : empty;
  }

  MemoryEngineFiles files_;
};

// One argument at a time is too small. Zero files is accepted, and that success makes the next
// CT_Init answer 125.
TEST(Engine, SetUp) {
  CT_Free();
  EXPECT_EQ(CT_Init(2, 10, 4), 11);
  EXPECT_EQ(CT_Init(3, -1, 4), 11);
  EXPECT_EQ(CT_Init(3, 10, 0), 11);
  EXPECT_EQ(CT_State, 11);
  EXPECT_EQ(CT_Init(3, 0, 1), 0);
  EXPECT_EQ(CT_Init(3, 10, 4), 125);
  CT_Free();
}

// The header area is whole records reaching at least 128 bytes: 60, 120, 180. The ends are offsets
// of the last byte, hence 179.
TEST_F(EngineTest, FixedFileHeaderArea) {
  ASSERT_EQ(CT_CreateDataFile(0, "C:\\F.DAT", 60, 0, 0x0003), 0);
  Bytes expected(180, 0);
  Put16(&expected, 0, 0x61);
  Put16(&expected, 4, 60);
  Put16(&expected, 8, 0x0003);
  expected[18] = 1;
  Put32(&expected, 28, 179);
  Put32(&expected, 32, 179);
  EXPECT_EQ(File("c:\\f.dat"), expected);
}

// The header area is one node of 512 bytes. The extension of 1024 is only recorded; creation does
// not claim it.
TEST_F(EngineTest, VariableFileHeaderArea) {
  ASSERT_EQ(CT_CreateDataFile(5, "C:\\V.DAT", 100, 1024, 0x0007), 0);
  Bytes expected(512, 0);
  Put16(&expected, 0, 0x61);
  Put16(&expected, 2, 512);
  Put16(&expected, 4, 100);
  Put16(&expected, 6, 1024);
  Put16(&expected, 8, 0x0007);
  Put16(&expected, 10, 2);
  expected[18] = 1;
  Put32(&expected, 28, 511);
  Put32(&expected, 32, 511);
  Put16(&expected, 50, 492);  // leaf: 498 / 6 = 83 keys, 6 x 83 - 6
  Put16(&expected, 52, 498);
  Put16(&expected, 54, 83);
  Put16(&expected, 56, 49);   // 498 / 10
  Put16(&expected, 58, 6);
  EXPECT_EQ(File("C:\\V.DAT"), expected);
}

// Fourteen headers of 64 bytes make 896, rounded up to two nodes. Member 7 alone has duplicates,
// so both leaf formulas are covered.
TEST_F(EngineTest, IndexWithThirteenMembers) {
  ASSERT_EQ(CT_CreateIndexFile(10, "C:\\QMNX.IDX", 2, 0, 0, 13, 0, 0x0003), 0);
  for (int16_t k = 1; k <= 13; ++k) {
    ASSERT_EQ(CT_DefineMember(10, k == 7 ? 37 : 4, 0, k == 7 ? 1 : 0, k), 0) << k;
  }
  Bytes expected(1024, 0);
  // The file's own header: 2-byte keys without duplicates.
  Put16(&expected, 0, 0x61);
  Put16(&expected, 2, 512);
  Put16(&expected, 8, 0x0003);
  Put16(&expected, 10, 1);
  Put32(&expected, 28, 1023);
  Put32(&expected, 32, 1023);
  Put16(&expected, 50, 496);  // 83 x 6 - 2
  Put16(&expected, 52, 498);
  Put16(&expected, 54, 83);
  Put16(&expected, 56, 83);
  Put16(&expected, 58, 2);
  Put16(&expected, 60, 13);
  for (int k = 1; k <= 13; ++k) {
    const size_t at = 64 * k;
    const bool dup = k == 7;
    const uint16_t length = dup ? 41 : 4;  // duplicates append the 4-byte position
    Put16(&expected, at + 0, 0x61);
    Put16(&expected, at + 2, 512);
    // Extension, open mode, ends and member count are kept in the file's own header; a member's
    // holds all ones there.
    Put16(&expected, at + 6, 0xFFFF);
    Put16(&expected, at + 8, 0xFFFF);
    Put16(&expected, at + 10, 1);
    expected[at + 18] = dup ? 1 : 0;
    Put32(&expected, at + 28, 0xFFFFFFFF);
    Put32(&expected, at + 32, 0xFFFFFFFF);
    // With duplicates: 498 / 41 = 12 leaf keys, limit 451, and 498 / 45 = 11 internal entries.
    // Without: 498 / 8 = 62 for both, limit 492.
    Put16(&expected, at + 50, dup ? 41 * 11 : 62 * 8 - 4);
    Put16(&expected, at + 52, 498);
    Put16(&expected, at + 54, dup ? 12 : 62);
    Put16(&expected, at + 56, dup ? 11 : 62);
    Put16(&expected, at + 58, length);
    Put16(&expected, at + 60, 0xFFFF);
    Put16(&expected, at + 62, static_cast<uint16_t>(k));
  }
  EXPECT_EQ(File("C:\\QMNX.IDX"), expected);

  // Reopened, every member is there with its own header.
  ASSERT_EQ(CT_CloseFile(10), 0);
  ASSERT_EQ(CT_OpenFile(10, "C:\\QMNX.IDX", 0x0003), 0);
  EXPECT_EQ(CT_ViewFile(17).status, 'y');
  EXPECT_EQ(CT_ViewFile(17).header.key_length, 41);
  EXPECT_EQ(CT_ViewFile(23).header.member_number, 13);
  EXPECT_EQ(CT_CloseFile(17), 23);  // a member is closed with its file
}

TEST_F(EngineTest, CreationErrors) {
  const struct {
    const char* what;
    int16_t state;
    int16_t (*call)();
  } cases[] = {
      {"record below 5", 21, [] { return CT_CreateDataFile(0, "C:\\A", 4, 0, 0); }},
      {"file beyond the table", 22, [] { return CT_CreateDataFile(132, "C:\\A", 60, 0, 0); }},
      {"negative file", 22, [] { return CT_CreateDataFile(-1, "C:\\A", 60, 0, 0); }},
      {"members beyond the table", 22, [] { return CT_CreateIndexFile(130, "C:\\I", 4, 0, 0, 2, 0, 0); }},
      {"32 members", 23, [] { return CT_CreateIndexFile(0, "C:\\I", 4, 0, 0, 32, 0, 0); }},
      {"key of 65 bytes", 45, [] { return CT_CreateIndexFile(0, "C:\\I", 65, 0, 0, 0, 0, 0); }},
      {"key type 2", 52, [] { return CT_CreateIndexFile(0, "C:\\I", 4, 2, 0, 0, 0, 0); }},
      {"long name, data", 17, [] { return CT_CreateDataFile(0, std::string(132, 'a').c_str(), 60, 0, 0); }},
      {"long name, index", 16, [] { return CT_CreateIndexFile(0, std::string(132, 'a').c_str(), 4, 0, 0, 0, 0, 0); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), c.state) << c.what;
    EXPECT_EQ(CT_State, c.state) << c.what;
    EXPECT_EQ(CT_ViewFile(0).status, 'n') << c.what;
  }
  // State 20 needs a node with room for fewer than 3 internal entries. A 512-byte node holds 7
  // even of the longest keys (498 / 68), so one-sector nodes are set up.
  CT_Free();
  ASSERT_EQ(CT_Init(3, 10, 1), 0);  // 128-byte nodes: 114 / (24 + 4) = 4 entries, 114 / 42 = 2
  EXPECT_EQ(CT_CreateIndexFile(0, "C:\\I", 38, 0, 0, 0, 0, 0), 20);
  EXPECT_EQ(CT_CreateIndexFile(0, "C:\\I", 24, 0, 0, 0, 0, 0), 0);
  CT_CloseFile(0);
  CT_Free();
  ASSERT_EQ(CT_Init(3, 132, 4), 0);
}

TEST_F(EngineTest, AnExistingNameIsNeverOverwritten) {
  files_.SetContents("C:\\KEEP.DAT", Bytes{1, 2, 3});
  EXPECT_EQ(CT_CreateDataFile(0, "c:\\keep.dat", 60, 0, 0), 19);
  EXPECT_EQ(CT_CreateIndexFile(0, "C:\\KEEP.DAT", 4, 0, 0, 0, 0, 0), 18);
  EXPECT_EQ(File("C:\\KEEP.DAT"), (Bytes{1, 2, 3}));
  EXPECT_EQ(CT_ViewFile(0).status, 'n');
}

// Each case damages one field of a valid file with two headers. Both table entries must be unused
// afterwards, even when the damage is in the member's header at 64.
TEST_F(EngineTest, OpenChecksTheHeader) {
  ASSERT_EQ(CT_CreateIndexFile(0, "C:\\GOOD.IDX", 4, 0, 0, 1, 0, 0x0003), 0);
  ASSERT_EQ(CT_DefineMember(0, 4, 0, 0, 1), 0);
  ASSERT_EQ(CT_CloseFile(0), 0);
  const Bytes good = File("C:\\GOOD.IDX");
  const struct {
    const char* what;
    size_t offset;
    uint16_t value;
    int16_t state;
  } cases[] = {
      {"kind 3", 10, 3, 13},         {"node larger than the buffers", 2, 1024, 40},
      {"format", 0, 0x60, 43},        {"key of 65", 58, 65, 45},
      {"update mark c", 16, 'c', 15}, {"32 members", 60, 32, 23},
      {"member number", 62, 1, 23},   {"update mark", 16, 1, 14},
      {"key type", 17, 2, 52},        {"member key type", 64 + 17, 2, 52},
      {"member out of place", 64 + 62, 5, 23},
  };
  for (const auto& c : cases) {
    Bytes bad = good;
    // These are single-byte fields. A 16-bit write would also change the next byte, such as the
    // duplicates flag after the key type.
    if (c.offset == 16 || c.offset == 17 || c.offset == 64 + 17) {
      bad[c.offset] = static_cast<uint8_t>(c.value);
    } else {
      Put16(&bad, c.offset, c.value);
    }
    files_.SetContents("C:\\BAD.IDX", bad);
    EXPECT_EQ(CT_OpenFile(0, "C:\\BAD.IDX", 0x0003), c.state) << c.what;
    EXPECT_EQ(CT_ViewFile(0).status, 'n') << c.what;
    EXPECT_EQ(CT_ViewFile(1).status, 'n') << c.what;
  }
  // 100 bytes hold the first header but cut the member's, which ends at 128.
  files_.SetContents("C:\\SHORT.IDX", Bytes(good.begin(), good.begin() + 100));
  EXPECT_EQ(CT_OpenFile(0, "C:\\SHORT.IDX", 0x0003), 36);
  EXPECT_EQ(CT_OpenFile(0, "C:\\NONE.IDX", 0x0003), 12);
  EXPECT_EQ(CT_OpenFile(0, std::string(132, 'a').c_str(), 0x0003), 12);
  EXPECT_EQ(CT_OpenFile(131, "C:\\GOOD.IDX", 0x0003), 22);  // its member would be 132
  ASSERT_EQ(CT_OpenFile(0, "C:\\GOOD.IDX", 0x0003), 0);
  EXPECT_EQ(CT_OpenFile(0, "C:\\GOOD.IDX", 0x0003), 46);
  // Entry 1 is the open index's member, so it is in use whatever the name.
  EXPECT_EQ(CT_OpenFile(1, "C:\\F", 0x0003), 46);
}

// The read-only open shows 0x0013 in memory while the file keeps 0x03; the writable open then
// stores 0x0102, low byte first.
TEST_F(EngineTest, TheOpenModeIsStoredOnlyByAWritableOpen) {
  ASSERT_EQ(CT_CreateDataFile(0, "C:\\D.DAT", 60, 0, 0x0003), 0);
  ASSERT_EQ(CT_CloseFile(0), 0);
  ASSERT_EQ(CT_OpenFile(0, "C:\\D.DAT", 0x0013), 0);
  EXPECT_EQ(CT_ViewFile(0).header.open_mode, 0x0013);
  EXPECT_EQ(File("C:\\D.DAT")[8], 0x03);
  ASSERT_EQ(CT_CloseFile(0), 0);
  ASSERT_EQ(CT_OpenFile(0, "C:\\D.DAT", 0x0102), 0);
  EXPECT_EQ(File("C:\\D.DAT")[8], 0x02);
  EXPECT_EQ(File("C:\\D.DAT")[9], 0x01);
  ASSERT_EQ(CT_CloseFile(0), 0);
  // A variable-length file always carries its kind's bit.
  ASSERT_EQ(CT_CreateDataFile(2, "C:\\V.DAT", 100, 0, 0x0007), 0);
  ASSERT_EQ(CT_CloseFile(2), 0);
  ASSERT_EQ(CT_OpenFile(2, "C:\\V.DAT", 0x0003), 0);
  EXPECT_EQ(CT_ViewFile(2).header.open_mode, 0x0007);
}

// The index takes entries 4 to 6. Member 0 is the file itself and 3 is past the two declared, so
// neither can be defined.
TEST_F(EngineTest, MembersAreDefinedOnceOnAnIndex) {
  ASSERT_EQ(CT_CreateDataFile(0, "C:\\D.DAT", 60, 0, 0x0003), 0);
  EXPECT_EQ(CT_DefineMember(0, 4, 0, 0, 1), 48);
  ASSERT_EQ(CT_CreateIndexFile(4, "C:\\I.IDX", 4, 0, 0, 2, 0, 0x0003), 0);
  EXPECT_EQ(CT_ViewFile(5).status, 'm');
  EXPECT_EQ(CT_DefineMember(4, 4, 0, 0, 3), 23);
  EXPECT_EQ(CT_DefineMember(4, 4, 0, 0, 0), 23);
  EXPECT_EQ(CT_DefineMember(4, 4, 0, 0, 1), 0);
  EXPECT_EQ(CT_DefineMember(4, 4, 0, 0, 1), 46);
  EXPECT_EQ(CT_DefineMember(4, 70, 0, 0, 2), 45);
  EXPECT_EQ(CT_LockRecord(4, 1, 0), 48);
  EXPECT_EQ(CT_LockRecord(0, 1, 180), 0);
  EXPECT_EQ(CT_LockRecord(9, 1, 180), 26);
}

// The first record takes offsets 180 to 239. The physical end becomes 599, so the file is 600
// bytes long, not 180 + 600.
TEST_F(EngineTest, GrowthClaimsAWholeIncrement) {
  ASSERT_EQ(CT_CreateDataFile(0, "C:\\G.DAT", 60, 600, 0x0003), 0);
  EXPECT_EQ(CT_GrowFile(0, 60), 180u);
  CtFileView view = CT_ViewFile(0);
  EXPECT_EQ(view.header.logical_end, 239u);
  EXPECT_EQ(view.header.physical_end, 599u);
  const Bytes& bytes = File("C:\\G.DAT");
  ASSERT_EQ(bytes.size(), 600u);
  for (size_t at = 180; at < 600; ++at) {
    const bool marked = (at - 180) % 60 == 0 || at == 599;
    EXPECT_EQ(bytes[at], marked ? 0xFF : 0x00) << at;
  }
  EXPECT_EQ(bytes[28], 239);  // the headers went out with the new ends
  EXPECT_EQ(bytes[32], 0x57);
  EXPECT_EQ(bytes[33], 0x02);
  // Within the claimed space nothing more is written.
  EXPECT_EQ(CT_GrowFile(0, 60), 240u);
  EXPECT_EQ(CT_ViewFile(0).header.physical_end, 599u);
  // Growth of at least the increment takes just what it asks.
  ASSERT_EQ(CT_CreateDataFile(1, "C:\\H.DAT", 60, 60, 0x0003), 0);
  EXPECT_EQ(CT_GrowFile(1, 120), 180u);
  EXPECT_EQ(CT_ViewFile(1).header.physical_end, 299u);
}

// Patching the stored ends works because growth reads the headers again first. 0x7FFFFFF0 + 60 is
// 0x8000002C, beyond a signed 32-bit offset.
TEST_F(EngineTest, GrowthStopsAtTwoGigabytes) {
  ASSERT_EQ(CT_CreateDataFile(0, "C:\\G.DAT", 60, 0, 0x0003), 0);
  Bytes& bytes = File("C:\\G.DAT");
  Put32(&bytes, 28, 0x7FFFFFF0);
  Put32(&bytes, 32, 0x7FFFFFF0);
  EXPECT_EQ(CT_GrowFile(0, 60), 0u);
  EXPECT_EQ(CT_State, 39);
}

TEST_F(EngineTest, TheLeastRecentlyUsedFileIsVirtuallyClosed) {
  // The bound is inclusive: 21 files are created, one more than may hold descriptors.
  for (int16_t i = 0; i <= kCtMaxOpenDescriptors; ++i) {
    ASSERT_EQ(CT_CreateDataFile(i, ("C:\\F" + std::to_string(i)).c_str(), 60, 0, 0x0001), 0);
  }
  EXPECT_EQ(CT_ViewFile(0).status, 'v');
  EXPECT_FALSE(CT_ViewFile(0).has_descriptor);
  for (int16_t i = 1; i <= kCtMaxOpenDescriptors; ++i) EXPECT_EQ(CT_ViewFile(i).status, 'y') << i;
  // Reaching it reopens it, and the next least recently used goes.
  EXPECT_EQ(CT_LockRecord(0, 1, 180), 0);
  EXPECT_EQ(CT_ViewFile(0).status, 'y');
  EXPECT_EQ(CT_ViewFile(1).status, 'v');
  // Permanent files do not count and are never chosen.
  ASSERT_EQ(CT_CreateDataFile(40, "C:\\P", 60, 0, 0x0003), 0);
  EXPECT_EQ(CT_ViewFile(40).stamp, 0);
  // File 2 is next in line, so its staying open shows that the permanent file displaced nothing.
  EXPECT_EQ(CT_ViewFile(2).status, 'y');
  EXPECT_EQ(CT_CloseFile(1), 0);
  EXPECT_EQ(CT_ViewFile(1).status, 'n');
}

// The platform's files: exclusive creation and share modes between two opens.
class PlatformEngineTest : public ::testing::Test {
 protected:
  // Drive C maps to a temporary directory, and without a CT_SetFiles call the engine uses the
  // platform's files.
  void SetUp() override {
    kel::testing::MachineOptions options;
    options.extra["drives.C"] = drive_.path();
    machine_ = std::make_unique<kel::testing::TempMachine>(options);
    CT_Free();
    ASSERT_EQ(CT_Init(3, 132, 4), 0);
  }
  void TearDown() override {
    CT_CloseFile(0);
    CT_CloseFile(1);
    CT_Free();
  }
  kel::testing::TempDir drive_;
  std::unique_ptr<kel::testing::TempMachine> machine_;
};

// The case of the name varies on purpose: each spelling must reach the same file, while the
// directory keeps the one used at creation.
TEST_F(PlatformEngineTest, FilesAreCreatedExclusivelyAndOpenedWithTheirShareMode) {
  ASSERT_EQ(CT_CreateDataFile(0, "C:\\jqnx.KVD", 60, 0, 0x0003), 0);
  EXPECT_EQ(CT_CloseFile(0), 0);
  EXPECT_EQ(CT_CreateDataFile(1, "C:\\JQNX.kvd", 60, 0, 0x0003), 19);
  // No share bit is set, so a second open fails. With kCtShareAll on both opens, two entries can
  // hold the same file.
  ASSERT_EQ(CT_OpenFile(0, "c:\\JQNX.KVD", 0x0002), 0);  // deny read/write
  EXPECT_EQ(CT_OpenFile(1, "C:\\jqnx.kvd", 0x0001), 12);
  EXPECT_EQ(CT_CloseFile(0), 0);
  ASSERT_EQ(CT_OpenFile(0, "C:\\jqnx.kvd", 0x0001), 0);
  EXPECT_EQ(CT_OpenFile(1, "C:\\jqnx.kvd", 0x0001), 0);
  EXPECT_EQ(access((drive_.path() + "/jqnx.KVD").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace corelib
