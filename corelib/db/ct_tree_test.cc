/*
 * Checks a tree index engine and its fixed and variable record files against expected bytes,
 * positions and state codes. The tests drive the CT_ calls over files held in memory, so a file
 * can be compared byte by byte, written by hand or damaged in place. Searches answer a record
 * position, with 0 for nothing found, and CT_State tells an empty answer from a failure.
 * CT_NextKey and CT_PrevKey continue from the cursor that an earlier search left, so a walk has to
 * begin with a search. The random test compares the engine with a std::map and then reads the raw
 * chain of leaves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "corelib/db/ct_engine.h"
#include "corelib/db/engine_files.h"

namespace corelib {
namespace {

using Bytes = std::vector<uint8_t>;

// Numbers in file headers and nodes are stored low byte first: 512 is written as 00 02. Keys go
// the other way, see Key2.
void Put16(Bytes* b, size_t at, uint16_t v) {
  (*b)[at] = static_cast<uint8_t>(v);
  (*b)[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}

// Gives each test a fresh engine over its own in-memory files. TearDown closes the open files
// while the engine can still reach files_, and detaches it before the member is destroyed.
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CT_Free();
    ASSERT_EQ(CT_Init(3, 40, 4), 0);
    CT_SetFiles(&files_);
  }
  void TearDown() override {
    // The bound repeats the 40 passed to CT_Init; change the two together.
    for (int16_t i = 0; i < 40; ++i) {
      CtFileView v = CT_ViewFile(i);
      if (v.status == 'y' && v.header.member_number == 0) CT_CloseFile(i);
    }
    CT_SetFiles(nullptr);
    CT_Free();
  }
  // Refers to the stored bytes, not a copy, so a write through it changes what the engine reads.
  // Copy the result, as the damage test does, to keep a state of the file.
  Bytes& File(const char* name) { return *files_.Contents(name); }

  MemoryEngineFiles files_;
};

// High byte first, so that byte order equals number order: 300 is 01 2C and sorts after 83, 00 53.
// Low byte first would reverse the two.
Bytes Key2(int i) { return Bytes{static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}; }

TEST_F(TreeTest, TheEightyThirdKeySplitsTheLeaf41And42UnderANewRoot) {
  ASSERT_EQ(CT_CreateIndexFile(0, "C:\\T.IDX", 2, 0, 0, 0, 0, 0x0003), 0);
  for (int i = 1; i <= 83; ++i) ASSERT_EQ(CT_InsertKey(0, Key2(i).data(), 1000 + i), 0) << i;

  // Written from the formats: header area of one node, the first leaf at 512, the new right
  // leaf at 1024 and the new root at 1536.
  Bytes expected(2048, 0);
  Put16(&expected, 0, 0x61);
  Put16(&expected, 2, 512);
  Put16(&expected, 8, 0x0003);
  Put16(&expected, 10, 1);
  Put32(&expected, 28, 2047);
  Put32(&expected, 32, 2047);
  Put32(&expected, 40, 1536);
  // 496 is the 512-byte node less its 14-byte head and the 2-byte high key, which therefore sits
  // at node + 14 + 496. An entry takes 4 + 2 bytes, so 82 entries (492 bytes) fit and key 83
  // forces the split.
  Put16(&expected, 50, 496);
  Put16(&expected, 52, 498);
  Put16(&expected, 54, 83);
  Put16(&expected, 56, 83);
  Put16(&expected, 58, 2);
  // Slots count from 1, and the position comes before the key: slot 2 of the node at 512 starts at
  // 512 + 14 + 6 = 532. Key 42 is slot 1 of the right leaf, hence k - 41 below.
  auto leaf_entry = [&](size_t node, int slot, int key) {
    const size_t at = node + 14 + (slot - 1) * 6;
    Put32(&expected, at, 1000 + key);
    expected[at + 4] = static_cast<uint8_t>(key >> 8);
    expected[at + 5] = static_cast<uint8_t>(key);
  };
  // Left leaf: keys 1..41, right link 1024, high key 00 29 (the separator).
  Put32(&expected, 512 + 0, 1024);
  // The node head holds the right link at +0, the left link at +4, the entry count at +8, the
  // bytes in use at +10 (41 * 6 = 246) and the leaf flag at +12, which stays 0 in the root.
  Put16(&expected, 512 + 8, 41);
  Put16(&expected, 512 + 10, 41 * 6);
  expected[512 + 12] = 1;
  for (int k = 1; k <= 41; ++k) leaf_entry(512, k, k);
  expected[512 + 14 + 496] = 0x00;
  expected[512 + 14 + 497] = 41;
  // Right leaf: keys 42..83, left link 512, high key FF FF.
  Put32(&expected, 1024 + 4, 512);
  Put16(&expected, 1024 + 8, 42);
  Put16(&expected, 1024 + 10, 42 * 6);
  expected[1024 + 12] = 1;
  for (int k = 42; k <= 83; ++k) leaf_entry(1024, k - 41, k);
  expected[1024 + 14 + 496] = 0xFF;
  expected[1024 + 14 + 497] = 0xFF;
  // Root: (512, 00 29), (1024, FF FF).
  Put16(&expected, 1536 + 8, 2);
  Put16(&expected, 1536 + 10, 12);
  Put32(&expected, 1536 + 14, 512);
  expected[1536 + 18] = 0;
  expected[1536 + 19] = 41;
  Put32(&expected, 1536 + 20, 1024);
  // The last separator is FF FF, so keys above 41 have a child to go to however large they are.
  expected[1536 + 24] = 0xFF;
  expected[1536 + 25] = 0xFF;
  // Compares the whole file, so bytes not set above must be zero. That includes the slots of the
  // left leaf whose entries moved to the right one.
  EXPECT_EQ(File("C:\\T.IDX"), expected);

  // The engine reads the bytes written by hand the same way.
  ASSERT_EQ(CT_CloseFile(0), 0);
  files_.SetContents("C:\\HAND.IDX", expected);
  ASSERT_EQ(CT_OpenFile(0, "C:\\HAND.IDX", 0x0003), 0);
  for (int i = 1; i <= 83; ++i) EXPECT_EQ(CT_FindKey(0, Key2(i).data()), 1000u + i) << i;
  EXPECT_EQ(CT_FindKey(0, Key2(84).data()), 0u);
}

TEST_F(TreeTest, KeysOfAMemberWithDuplicatesCarryTheirPosition) {
  ASSERT_EQ(CT_CreateIndexFile(0, "C:\\D.IDX", 2, 0, 1, 0, 0, 0x0003), 0);
  // The 2 value bytes plus 4 position bytes.
  ASSERT_EQ(CT_ViewFile(0).header.key_length, 6);
  Bytes key = {0x12, 0x34, 0, 0, 0, 0};
  ASSERT_EQ(CT_InsertKey(0, key.data(), 512), 0);
  // Inserted after 512 but found first below, because the position bytes take part in the order.
  // The same value with the same position is a true duplicate and answers 2.
  ASSERT_EQ(CT_InsertKey(0, key.data(), 256), 0);
  EXPECT_EQ(CT_InsertKey(0, key.data(), 256), 2);
  Bytes found(6);
  // The position bytes of the search key are zero, which sorts before both entries, so the search
  // lands on the lowest position.
  EXPECT_EQ(CT_FindKeyAtLeast(0, key.data(), found.data()), 256u);
  EXPECT_EQ(found, (Bytes{0x12, 0x34, 0, 0, 1, 0}));
  EXPECT_EQ(CT_NextKey(0, found.data()), 512u);
  EXPECT_EQ(found, (Bytes{0x12, 0x34, 0, 0, 2, 0}));
  EXPECT_EQ(CT_NextKey(0, found.data()), 0u);
  // Format 0: the key alone, its last 4 bytes the position, most significant first.
  const Bytes& file = File("C:\\D.IDX");
  EXPECT_EQ(Bytes(file.begin() + 512 + 14, file.begin() + 512 + 26),
            (Bytes{0x12, 0x34, 0, 0, 1, 0, 0x12, 0x34, 0, 0, 2, 0}));
  // A delete by value alone is refused with state 5, since several entries may share the value.
  // The caller has to name the position, and one that is not there (300) answers 4.
  EXPECT_EQ(CT_DeleteUniqueKey(0, key.data()), 5);
  EXPECT_EQ(CT_DeleteKey(0, key.data(), 300), 4);
  EXPECT_EQ(CT_DeleteKey(0, key.data(), 256), 0);
  EXPECT_EQ(CT_FindKeyAtLeast(0, key.data(), found.data()), 512u);
}

TEST_F(TreeTest, EdgesOfTheSearches) {
  ASSERT_EQ(CT_CreateIndexFile(0, "C:\\E.IDX", 2, 0, 0, 0, 0, 0x0003), 0);
  Bytes result(2);
  // An empty tree is no failure: the search answers 0 with state 0. Deleting from it does answer a
  // state, 4.
  EXPECT_EQ(CT_FindKey(0, Key2(5).data()), 0u);
  EXPECT_EQ(CT_State, 0);
  EXPECT_EQ(CT_DeleteKey(0, Key2(5).data(), 1), 4);
  for (int i = 10; i <= 30; i += 10) ASSERT_EQ(CT_InsertKey(0, Key2(i).data(), i), 0);
  EXPECT_EQ(CT_InsertKey(0, Key2(10).data(), 99), 2);
  // Position 0 is refused, as a search that returned it would look like one that found nothing.
  EXPECT_EQ(CT_InsertKey(0, Key2(11).data(), 0), 28);
  // The key exists but with position 10, so the mismatch answers 3 and the entry stays for the
  // searches below.
  EXPECT_EQ(CT_DeleteKey(0, Key2(10).data(), 99), 3);
  const struct {
    const char* what;
    uint32_t (*call)(int16_t, const uint8_t*, uint8_t*);
    int key;
    uint32_t position;
  } cases[] = {
      {"at least, equal", CT_FindKeyAtLeast, 20, 20}, {"at least, between", CT_FindKeyAtLeast, 15, 20},
      {"at least, above all", CT_FindKeyAtLeast, 31, 0}, {"above, equal", CT_FindKeyAbove, 20, 30},
      {"above, between", CT_FindKeyAbove, 15, 20},      {"below, equal", CT_FindKeyBelow, 20, 10},
      {"below, between", CT_FindKeyBelow, 25, 20},      {"below, under all", CT_FindKeyBelow, 10, 0},
      {"at most, equal", CT_FindKeyAtMost, 20, 20},     {"at most, between", CT_FindKeyAtMost, 25, 20},
      {"at most, under all", CT_FindKeyAtMost, 5, 0},   {"at most, above all", CT_FindKeyAtMost, 99, 30},
  };
  // The tree holds 10, 20 and 30 with equal positions, so the expected position also names the key
  // found. State 0 is required for the misses too.
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(0, Key2(c.key).data(), result.data()), c.position) << c.what;
    EXPECT_EQ(CT_State, 0) << c.what;
  }
  // Above every key: nothing, and the cursor is cleared.
  EXPECT_EQ(CT_FindKeyAtLeast(0, Key2(31).data(), result.data()), 0u);
  EXPECT_EQ(result[0], 0);
  EXPECT_EQ(CT_NextKey(0, result.data()), 0u);
  EXPECT_EQ(CT_PrevKey(0, result.data()), 0u);
  EXPECT_EQ(CT_DeleteUniqueKey(0, Key2(20).data()), 0);
  EXPECT_EQ(CT_DeleteUniqueKey(0, Key2(20).data()), 4);
}

TEST_F(TreeTest, WalksPassOverEmptyLeaves) {
  ASSERT_EQ(CT_CreateIndexFile(0, "C:\\W.IDX", 2, 0, 0, 0, 0, 0x0003), 0);
  // Ascending inserts leave 41 keys behind at each split: 1..41, 42..82, 83..123, and the rest in
  // the last leaf.
  for (int i = 1; i <= 83 * 2; ++i) ASSERT_EQ(CT_InsertKey(0, Key2(i).data(), i), 0);
  // The first leaf holds 1..41: empty it.
  for (int i = 1; i <= 41; ++i) ASSERT_EQ(CT_DeleteKey(0, Key2(i).data(), i), 0);
  Bytes result(2);
  EXPECT_EQ(CT_FindKeyAtLeast(0, Key2(0).data(), result.data()), 42u);
  // The leaf to the left is empty and has no left neighbour, so the walk ends with 0 instead of
  // stopping on a slot without a key.
  EXPECT_EQ(CT_PrevKey(0, result.data()), 0u);
  // Empty the second leaf too and walk backwards from the third.
  for (int i = 42; i <= 82; ++i) CT_DeleteUniqueKey(0, Key2(i).data());
  EXPECT_EQ(CT_FindKeyAtLeast(0, Key2(0).data(), result.data()), 83u);
  EXPECT_EQ(CT_PrevKey(0, result.data()), 0u);
  EXPECT_EQ(CT_State, 0);
  EXPECT_EQ(CT_FindKeyAtLeast(0, Key2(0).data(), result.data()), 83u);
  uint32_t count = 1;
  while (CT_NextKey(0, result.data()) != 0) ++count;
  // Keys 83 to 166 remain, 84 in all; count starts at 1 for the key found by the search.
  EXPECT_EQ(count, 166u - 82u);
}

TEST_F(TreeTest, APreviousKeyWalkFollowsAStaleLeftLinkToTheTrueNeighbour) {
  ASSERT_EQ(CT_CreateIndexFile(0, "C:\\S.IDX", 2, 0, 0, 0, 0, 0x0003), 0);
  // Multiples of 3 leave gaps for later keys. The 41 keys 1, 4, ... 121 fill the first leaf to its
  // 82 entries, and key 2 then splits it.
  for (int i = 1; i <= 83; ++i) ASSERT_EQ(CT_InsertKey(0, Key2(3 * i).data(), 3 * i), 0);
  // Leaves: 512 (3..123), 1024 (126..249). Forty-two keys between the first leaf's split it
  // again: the new leaf sits between 512 and 1024.
  for (int i = 0; i < 41; ++i) ASSERT_EQ(CT_InsertKey(0, Key2(3 * i + 1).data(), 3 * i + 1), 0);
  ASSERT_EQ(CT_InsertKey(0, Key2(2).data(), 2), 0);
  Bytes& file = File("C:\\S.IDX");
  // Make 1024's left link skip its new neighbour, as a split ended before it was set.
  uint32_t first_left = Get32(file, 1024 + 4);
  // Proves that the second split took place and 1024 pointed to the new leaf; otherwise the write
  // below would change nothing.
  ASSERT_NE(first_left, 512u);
  Put32(&file, 1024 + 4, 512);
  Bytes result(2);
  ASSERT_EQ(CT_FindKey(0, Key2(126).data()), 126u);
  // The stale link leads from 1024 to 512, whose last key is no longer the neighbour of 126. The
  // walk has to follow right links from there to the new leaf, which ends with 123.
  uint32_t previous = CT_PrevKey(0, result.data());
  EXPECT_EQ(CT_State, 0);
  EXPECT_EQ(previous, 123u);
  EXPECT_EQ(result, Key2(123));
}

TEST_F(TreeTest, DamagedNodesAnswerAStateAndChangeNothing) {
  ASSERT_EQ(CT_CreateIndexFile(0, "C:\\X.IDX", 2, 0, 0, 0, 0, 0x0003), 0);
  for (int i = 1; i <= 83; ++i) ASSERT_EQ(CT_InsertKey(0, Key2(i).data(), i), 0);
  const Bytes good = File("C:\\X.IDX");
  // Each row overwrites width bytes at a file offset: 512 and 1024 are the leaves, 1536 is the
  // root, 40 is the root's position in the header. The key order row makes the first key 77 77,
  // larger than the one after it.
  const struct {
    const char* what;
    size_t offset;
    uint32_t value;
    int width;
  } damage[] = {
      {"count", 512 + 8, 200, 2},          {"negative count", 512 + 8, 0xFFFF, 2},
      {"bytes in use", 512 + 10, 7, 2},     {"member byte", 1536 + 13, 3, 1},
      {"leaf flag", 512 + 12, 7, 1},        {"right link outside", 512 + 0, 999999, 4},
      {"child outside", 1536 + 14, 4096, 4}, {"child zero", 1536 + 14, 0, 4},
      {"key order", 512 + 14 + 4, 0x7777, 2}, {"root outside", 40, 77777, 4},
      {"right link to itself", 1024 + 0, 1024, 4},
  };
  for (const auto& d : damage) {
    Bytes bad = good;
    if (d.width == 1) {
      bad[d.offset] = static_cast<uint8_t>(d.value);
    } else if (d.width == 2) {
      Put16(&bad, d.offset, static_cast<uint16_t>(d.value));
    } else {
      Put32(&bad, d.offset, d.value);
    }
    // The file is closed before its bytes are replaced and reopened after, so the engine starts
    // from the damaged copy.
    ASSERT_EQ(CT_CloseFile(0), 0);
    files_.SetContents("C:\\X.IDX", bad);
    ASSERT_EQ(CT_OpenFile(0, "C:\\X.IDX", 0x0003), 0) << d.what;
    Bytes result(2);
    std::vector<int16_t> states;
    // Key 3 leads to the left leaf and key 60 to the right one. With the insert and the full walk,
    // the probes touch both leaves and the root.
    CT_FindKey(0, Key2(3).data());
    states.push_back(CT_State);
    CT_FindKey(0, Key2(60).data());
    states.push_back(CT_State);
    states.push_back(CT_InsertKey(0, Key2(200).data(), 200));
    CT_FindKeyAtLeast(0, Key2(0).data(), result.data());
    states.push_back(CT_State);
    // The tree has 83 keys, so 100 steps cover a full walk, and the bound ends the loop if a leaf
    // linked to itself is followed round.
    for (int i = 0; i < 100 && CT_NextKey(0, result.data()) != 0; ++i) {
    }
    states.push_back(CT_State);
    // One probe that reports the damage is enough, since a probe may take a path that never meets
    // the damaged bytes. The file must stay open afterwards.
    EXPECT_TRUE(std::any_of(states.begin(), states.end(), [](int16_t s) { return s != 0; }))
        << d.what;
    EXPECT_EQ(CT_ViewFile(0).status, 'y') << d.what;
  }
}

// Walks the leaf level from the first leaf: keys ascend, every key lies at or below its leaf's
// high key, and every leaf's left link names the leaf before it.
void VerifyLeaves(const Bytes& file, size_t key_length, std::vector<Bytes>* keys) {
  // Offset 40 holds the root's position; 0 means a tree without nodes, which leaves keys empty.
  const uint32_t root = Get32(file, 40);
  if (root == 0) return;
  uint32_t at = root;
  while (file[at + 12] == 0) at = Get32(file, at + 14);  // leftmost child
  const uint16_t limit = static_cast<uint16_t>(file[50] | file[51] << 8);
  const size_t entry = key_length + 4;
  uint32_t previous = 0;
  Bytes last;
  while (at != 0) {
    // A failed ASSERT here leaves this helper but not the calling test, which goes on to compare
    // the keys gathered so far.
    ASSERT_EQ(Get32(file, at + 4), previous) << "left link of " << at;
    const int count = file[at + 8] | file[at + 9] << 8;
    Bytes high(file.begin() + at + 14 + limit, file.begin() + at + 14 + limit + key_length);
    for (int i = 0; i < count; ++i) {
      Bytes key(file.begin() + at + 14 + i * entry + 4, file.begin() + at + 14 + i * entry + 4 + key_length);
      // Vectors of unsigned bytes compare byte by byte from the front, the same order as the
      // index. The test is strict, so a repeated key fails too.
      ASSERT_TRUE(last.empty() || last < key) << "order at " << at;
      ASSERT_LE(key, high) << "high key of " << at;
      keys->push_back(key);
      last = key;
    }
    previous = at;
    at = Get32(file, at + 0);
  }
}

TEST_F(TreeTest, ModelOfRandomInsertsDeletesAndWalks) {
  ASSERT_EQ(CT_CreateIndexFile(0, "C:\\M.IDX", 4, 0, 0, 0, 0, 0x0003), 0);
  std::map<Bytes, uint32_t> model;
  // The fixed seed makes a failing step repeatable.
  std::mt19937 random(11);
  for (int step = 0; step < 6000; ++step) {
    Bytes key(4);
    uint32_t v = random() % 3000;
    for (int i = 0; i < 4; ++i) key[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    switch (random() % 4) {
      case 0:
      case 1: {
        // The position follows from the key, so a delete can give the right one without asking the
        // model, and v + 1 avoids the refused position 0.
        int16_t state = CT_InsertKey(0, key.data(), v + 1);
        ASSERT_EQ(state, model.count(key) ? 2 : 0);
        model[key] = v + 1;
        break;
      }
      case 2: {
        int16_t state = CT_DeleteKey(0, key.data(), v + 1);
        ASSERT_EQ(state, model.count(key) ? 0 : 4);
        model.erase(key);
        break;
      }
      default: {
        Bytes found(4);
        uint32_t position = CT_FindKeyAtLeast(0, key.data(), found.data());
        auto it = model.lower_bound(key);
        ASSERT_EQ(position, it == model.end() ? 0u : it->second);
        if (it != model.end()) {
          ASSERT_EQ(found, it->first);
          uint32_t next = CT_NextKey(0, found.data());
          auto after = std::next(it);
          ASSERT_EQ(next, after == model.end() ? 0u : after->second);
          uint32_t back = CT_PrevKey(0, found.data());
          // When the step forward ran off the end, the answer of the step back is left unchecked.
          if (after != model.end()) {
            ASSERT_EQ(back, it->second);
          }
        }
        break;
      }
    }
  }
  std::vector<Bytes> keys;
  VerifyLeaves(File("C:\\M.IDX"), 4, &keys);
  std::vector<Bytes> expected;
  for (const auto& [k, v] : model) expected.push_back(k);
  EXPECT_EQ(keys, expected);
}

TEST_F(TreeTest, FixedRecordsAndTheirFreeChain) {
  ASSERT_EQ(CT_CreateDataFile(0, "C:\\F.DAT", 60, 0, 0x0003), 0);
  Bytes record(60, 0x41);
  const uint32_t a = CT_NewFixedRecord(0);
  const uint32_t b = CT_NewFixedRecord(0);
  // Records sit at multiples of their length: the first is at 3 * 60 and the next at 4 * 60.
  EXPECT_EQ(a, 180u);
  EXPECT_EQ(b, 240u);
  ASSERT_EQ(CT_WriteFixedRecord(0, a, record.data()), 0);
  ASSERT_EQ(CT_FreeFixedRecord(0, a), 0);
  EXPECT_EQ(CT_FreeFixedRecord(0, a), 32);
  ASSERT_EQ(CT_FreeFixedRecord(0, b), 0);
  // The chain: b -> a -> end, each freed record {FF, next}.
  const Bytes& file = File("C:\\F.DAT");
  EXPECT_EQ(Get32(file, 24), 240u);
  EXPECT_EQ(file[240], 0xFF);
  EXPECT_EQ(Get32(file, 241), 180u);
  EXPECT_EQ(file[180], 0xFF);
  EXPECT_EQ(Get32(file, 181), 0u);
  EXPECT_EQ(Get32(file, 20), 0u);
  // Freed records come back last freed first, 240 then 180. With the chain empty, the file grows
  // to 300.
  EXPECT_EQ(CT_NewFixedRecord(0), 240u);
  EXPECT_EQ(CT_NewFixedRecord(0), 180u);
  EXPECT_EQ(CT_NewFixedRecord(0), 300u);
  const struct {
    uint32_t position;
    int16_t state;
  } bad[] = {{0, 29}, {120, 199}, {181, 199}, {360, 30}};
  Bytes out(60);
  for (const auto& c : bad) EXPECT_EQ(CT_ReadFixedRecord(0, c.position, out.data()), c.state) << c.position;
  EXPECT_EQ(CT_ReadFixedRecord(0, 180, nullptr), 33);
  // A broken chain is a state.
  ASSERT_EQ(CT_FreeFixedRecord(0, 300), 0);
  Bytes& writable = File("C:\\F.DAT");
  // Clears the FF mark of the record at the head of the chain. Allocation must then fail with
  // state 31 and not hand out a record that seems to be in use.
  writable[300] = 0x00;
  EXPECT_EQ(CT_NewFixedRecord(0), 0u);
  EXPECT_EQ(CT_State, 31);
}

TEST_F(TreeTest, VariableSlotsAreCutMergedAndFoundByCapacity) {
  ASSERT_EQ(CT_CreateDataFile(0, "C:\\V.DAT", 2, 0, 0x0007), 0);
  const uint32_t big = CT_NewVarRecord(0, 100);
  // A slot starts with a 6-byte head: two mark bytes, the capacity and the length in use.
  // Positions name the data after the head.
  EXPECT_EQ(big, 512u + 6);
  Bytes data(10, 0x5A);
  ASSERT_EQ(CT_WriteVarRecord(0, big, data.data(), 10), 0);
  // Cut: the record keeps capacity 10; a free slot of 84 follows it, with its key in the index.
  const Bytes& file = File("C:\\V.DAT");
  EXPECT_EQ(Bytes(file.begin() + 512, file.begin() + 518), (Bytes{0xFA, 0xFA, 10, 0, 10, 0}));
  // The cut leaves 100 - 10 = 90 bytes, of which 6 become the new head, so 84 are free. The new
  // head is at 518 + 10 = 528 and its data at 534.
  EXPECT_EQ(Bytes(file.begin() + 528, file.begin() + 534), (Bytes{0xFD, 0xFD, 84, 0, 0, 0}));
  EXPECT_EQ(CT_VarRecordLength(0, big), 10);
  Bytes read(10);
  EXPECT_EQ(CT_ReadVarRecord(0, big, read.data(), 10), 0);
  EXPECT_EQ(read, data);
  EXPECT_EQ(CT_ReadVarRecord(0, big, read.data(), 9), 153);
  // The free slot is found for a record that fits it.
  EXPECT_EQ(CT_NewVarRecord(0, 50), 534u);
  ASSERT_EQ(CT_WriteVarRecord(0, 534, data.data(), 10), 0);  // remainder 74 - 6: cut again
  EXPECT_EQ(CT_VarRecordLength(0, 534), 10);
  // 70 - 10 = 60 is not above 64: no cut.
  const uint32_t seventy = CT_NewVarRecord(0, 70);
  ASSERT_EQ(CT_WriteVarRecord(0, seventy, data.data(), 10), 0);
  EXPECT_EQ(File("C:\\V.DAT")[seventy - 6 + 2], 70);
  EXPECT_EQ(CT_WriteVarRecord(0, seventy, Bytes(71).data(), 71), 148);
  // Freeing merges with a free slot that follows.
  ASSERT_EQ(CT_FreeVarRecord(0, 534), 0);
  // Reading a freed slot answers 160. The length call has no state to return, so it gives 0 and
  // leaves 158 in CT_State.
  EXPECT_EQ(CT_ReadVarRecord(0, 534, read.data(), 10), 160);
  EXPECT_EQ(CT_VarRecordLength(0, 534), 0);
  EXPECT_EQ(CT_State, 158);
  EXPECT_EQ(CT_NewVarRecord(0, 84), 534u);  // 10 + 68 + 6 merged
  EXPECT_EQ(CT_WriteVarRecord(0, 0, data.data(), 1), 159);
  EXPECT_EQ(CT_WriteVarRecord(0, 515, data.data(), 1), 199);
}

}  // namespace
}  // namespace corelib
