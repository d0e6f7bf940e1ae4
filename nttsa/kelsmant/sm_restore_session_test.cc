/*
 * Tests how a restore session hands out handles, opens data sets under parents, passes on its
 * options, keeps links and treats the bytes written to it. The fixture installs a factory, so the
 * session builds fakes that keep the arguments of their opening and count themselves in static
 * members; the tests reach the fakes through the session's handles. The last test swaps in a
 * second factory, whose restores react to the sections found in the stream.
 */
#include "nttsa/kelsmant/sm_restore_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nttsa/kelsmant/sm_restore_data_set.h"
#include "nttsa/sms/le_bytes.h"
#include "nttsa/sms/name_list.h"
#include "nttsa/sms/sms_codes.h"

namespace {

// A restore data set that records how it was opened.
class FakeRestore : public SMRestoreDataSet {
 public:
  FakeRestore(SMRestoreSession* session, bool registry)
      : SMRestoreDataSet(session), registry_(registry) {
    ++live;
    made.push_back(this);
  }
  ~FakeRestore() override { --live; }
  uint32_t ValidateAsParent() override { return accepts_children ? 0 : 0xFFFDFFDC; }
  uint32_t IsRegistry() override { return registry_ ? 1 : 0; }
  uint32_t Open(SMRestoreDataSet* parent, DataSetNameList*, uint32_t mode,
                uint32_t check_crc) override {
    parent_ = parent;
    mode_ = mode;
    check_crc_ = check_crc;
    return next_open_code;
  }
  bool registry_;
  SMRestoreDataSet* parent_ = nullptr;
  bool accepts_children = true;
  uint32_t mode() const { return mode_; }
  uint32_t crc() const { return check_crc_; }

  static int live;
  static uint32_t next_open_code;
  static std::vector<FakeRestore*> made;
};
int FakeRestore::live = 0;
uint32_t FakeRestore::next_open_code = 0;
std::vector<FakeRestore*> FakeRestore::made;

SMRestoreDataSet* MakeFake(SMRestoreSession* session, bool registry, uint32_t* code) {
  *code = 0;
  return new FakeRestore(session, registry);
}

FakeRestore* Fake(SMRestoreSession& s, uint32_t handle) {
  return static_cast<FakeRestore*>(s.Lookup(handle));
}

class RestoreSessionTest : public ::testing::Test {
 protected:
  // live is not reset here: a data set leaked by one test keeps failing the check in TearDown for
  // the tests after it in the same process.
  void SetUp() override {
    FakeRestore::made.clear();
    FakeRestore::next_open_code = 0;
    SMRestoreSession::SetDataSetFactoryForTesting(&MakeFake);
  }
  void TearDown() override {
    SMRestoreSession::SetDataSetFactoryForTesting(nullptr);
    EXPECT_EQ(FakeRestore::live, 0);
  }
  uint32_t Open(SMRestoreSession& s, uint32_t parent = 0, uint32_t mode = 0) {
    uint32_t handle = 0;
    EXPECT_EQ(s.OpenDataSetForRestore(parent, nullptr, mode, &handle), 0u);
    return handle;
  }
};

TEST_F(RestoreSessionTest, HandlesCarryBit31AndReuseClosedPlaces) {
  SMRestoreSession s;
  EXPECT_EQ(Open(s), 0x80000000u);
  EXPECT_EQ(Open(s), 0x80000001u);
  // A handle is bit 31 plus the index of a place. With places 0 and 1 taken and 0 closed again,
  // the next opening gets 0x80000000 once more, and two data sets are open.
  EXPECT_EQ(s.Close(0x80000000u), 0u);
  EXPECT_EQ(Open(s), 0x80000000u);
  EXPECT_EQ(s.open_count(), 2u);
  for (uint32_t bad : {0x80000005u, 0x00000001u, 0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(s.WriteDataSet(bad, 1, "x"), kSmsErrInvalidDataSetHandle);
    EXPECT_EQ(s.Close(bad), kSmsErrInvalidDataSetHandle);
    uint32_t handle = 0;
    // Zero as a parent asks for a top-level restore, which would succeed, so another handle that
    // was not issued takes its turn.
    EXPECT_EQ(s.OpenDataSetForRestore(bad == 0 ? 0x80000007u : bad, nullptr, 0, &handle),
              kSmsErrInvalidDataSetHandle);
  }
}

TEST_F(RestoreSessionTest, ParentsAreCheckedAndDecideTheKind) {
  SMRestoreSession s;
  const uint32_t file = Open(s);
  Fake(s, file)->accepts_children = false;
  uint32_t handle = 0;
  EXPECT_EQ(s.OpenDataSetForRestore(file, nullptr, 0, &handle), kSmsErrInvalidDataSetHandle);
  Fake(s, file)->accepts_children = true;
  const uint32_t child = Open(s, file, 7);
  EXPECT_EQ(Fake(s, child)->parent_, s.Lookup(file));
  EXPECT_EQ(Fake(s, child)->mode(), 7u);
  // The kind is settled when a data set is opened, from what its parent is at that moment, so
  // switching the child's flag below affects only what is opened under it afterwards.
  EXPECT_FALSE(Fake(s, child)->registry_);
  Fake(s, child)->registry_ = true;  // a registry restore's children are registry restores
  const uint32_t grandchild = Open(s, child);
  EXPECT_TRUE(Fake(s, grandchild)->registry_);
}

TEST_F(RestoreSessionTest, AFailedOpenKeepsNothing) {
  SMRestoreSession s;
  FakeRestore::next_open_code = kSmsErrCreateFile;
  uint32_t handle = 0;
  EXPECT_EQ(s.OpenDataSetForRestore(0, nullptr, 0, &handle), kSmsErrCreateFile);
  // The factory had already made the fake when its Open failed, so the session has to delete it
  // and leave its place free.
  EXPECT_EQ(FakeRestore::live, 0);
  EXPECT_EQ(s.open_count(), 0u);
}

TEST_F(RestoreSessionTest, CrcOptionReachesEveryOpen) {
  SMRestoreSession s;
  EXPECT_EQ(s.crc_check(), 0u);
  EXPECT_EQ(s.option_flag(), 1u);
  // 0x10001 has 1 in its low 16 bits, and that is the value crc_check reports and the fake
  // receives.
  ASSERT_EQ(s.SetRestoreOptions(0x10001, 0, nullptr), 0u);  // 16-bit values, widened
  EXPECT_EQ(s.crc_check(), 1u);
  EXPECT_EQ(s.option_list(), nullptr);
  EXPECT_EQ(Fake(s, Open(s))->crc(), 1u);

  DataSetNameList* list = nullptr;
  ASSERT_EQ(NameListMakeSingle(&list, 0, 3, ":", "\\", "C:\\KEEP"), 0u);
  ASSERT_EQ(s.SetRestoreOptions(0, 5, list), 0u);
  ASSERT_NE(s.option_list(), nullptr);
  EXPECT_EQ(memcmp(s.option_list(), list, list->bufferSize), 0);
  FreeNameList(list);
  ASSERT_EQ(s.SetRestoreOptions(0, 5, nullptr), 0u);
  EXPECT_EQ(s.option_list(), nullptr);
}

TEST_F(RestoreSessionTest, LinkMapFindsOnlyTheSameFile) {
  SMRestoreSession s;
  ASSERT_EQ(s.AddLink(0x1234, 0x500000007ull, 99, u"\\\\?\\C:\\A"), 0u);
  std::u16string path;
  EXPECT_EQ(s.FindLink(0x1234, 0x500000007ull, 99, &path), 0u);
  EXPECT_EQ(path, u"\\\\?\\C:\\A");
  EXPECT_EQ(s.FindLink(0x9999, 0x500000007ull, 99, &path), kRestoreErrNoLink);  // other volume
  // 0x500000007 and 0x7 share their low 32 bits, so a comparison cut to 32 bits would find a link
  // here.
  EXPECT_EQ(s.FindLink(0x1234, 0x7ull, 99, &path), kRestoreErrNoLink);
  EXPECT_EQ(s.FindLink(0x1234, 0x500000007ull, 98, &path), kRestoreErrNoLink);
}

TEST_F(RestoreSessionTest, SessionEndDestroysWhatIsStillOpen) {
  {
    SMRestoreSession s;
    Open(s);
    Open(s);
    EXPECT_EQ(FakeRestore::live, 2);
  }
  EXPECT_EQ(FakeRestore::live, 0);
}

TEST_F(RestoreSessionTest, AStreamTheParserRefusedStaysRefused) {
  SMRestoreSession s;
  const uint32_t handle = Open(s);
  // A top-level field that begins no section.
  const uint8_t not_a_section[] = {0x21, 0x01, 0x00};
  EXPECT_EQ(s.WriteDataSet(handle, sizeof not_a_section, not_a_section), kSmsErrNoHeader);
  EXPECT_EQ(s.WriteDataSet(handle, sizeof not_a_section, not_a_section), kSmsErrNoHeader);
  // The refusal stays with the data set: even a write of no bytes reports it, while Close still
  // succeeds.
  EXPECT_EQ(s.WriteDataSet(handle, 0, ""), kSmsErrNoHeader);
  EXPECT_EQ(s.Close(handle), 0u);
}

// A file restore that hands over at the registry header, and a registry restore that records
// the sections it sees.
class HandingOver : public FakeRestore {
 public:
  using FakeRestore::FakeRestore;
  // The file restore stops its own reading and has the session put a registry restore in its
  // place, passing on its mode. The registry restore logs fid * 2 + phase, so section 0x81EFF3
  // gives 0x103DFE6 in phase 0 and 0x103DFE7 in phase 1.
  uint32_t OnSection(const FieldInfo& field, uint32_t phase, bool* stop) override {
    if (registry_) {
      seen.push_back(field.fid * 2 + phase);
      return 0;
    }
    if (field.fid == 0x81EFF3 && phase == 0) {
      *stop = true;
      return session()->ReplaceWithRegistryRestore(mode(), this);
    }
    return 0;
  }
  // Static, because the handle changes from one object to another during a write and the log must
  // not hang on which of them is looked up.
  static std::vector<uint32_t> seen;
};
std::vector<uint32_t> HandingOver::seen;

SMRestoreDataSet* MakeHandingOver(SMRestoreSession* session, bool registry, uint32_t* code) {
  *code = 0;
  return new HandingOver(session, registry);
}

TEST_F(RestoreSessionTest, TheRegistryRestoreGetsAHeaderSplitOverTwoWritesWhole) {
  SMRestoreSession::SetDataSetFactoryForTesting(&MakeHandingOver);
  // The header field is the first six bytes, 81 EF F3 02 A5 5A. Splits 1 to 5 each cut inside it,
  // so the first write always ends before the header is complete.
  for (uint32_t split = 1; split < 6; ++split) {
    SCOPED_TRACE(split);
    HandingOver::seen.clear();
    SMRestoreSession s;
    const uint32_t handle = Open(s);
    const uint8_t stream[] = {0x81, 0xEF, 0xF3, 0x02, 0xA5, 0x5A, 0x81, 0xEF, 0xF3, 0x00};
    ASSERT_EQ(s.WriteDataSet(handle, split, stream), 0u);
    ASSERT_EQ(s.WriteDataSet(handle, sizeof stream - split, stream + split), 0u);
    ASSERT_NE(s.Lookup(handle), nullptr);
    EXPECT_TRUE(Fake(s, handle)->registry_);
    EXPECT_EQ(HandingOver::seen, (std::vector<uint32_t>{0x81EFF3 * 2, 0x81EFF3 * 2 + 1}));
    EXPECT_EQ(s.Close(handle), 0u);
  }
}

}  // namespace
