/*
 * Exercises SegmentedArray through its public calls and checks the block chain behind it, because
 * the same contents can be spread over blocks in many ways. Small helpers turn an array into plain
 * vectors, one of contents by index and one of block sizes, which the tests compare with
 * hand-worked lists or with a model vector changed in step. The number tests share a fixture whose
 * array has ten elements per block, so the expected splits follow from that ten. Tests of memory
 * failure switch failing allocations on for a few calls and must switch them off again before the
 * calls that are meant to succeed.
 */
#include "cmgr/util/segmented_array.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "cmgr/util/util_alloc.h"

namespace {

// Elements of the value arrays below are 32-bit numbers.
std::vector<uint32_t> Contents(const SegmentedArray& array) {
  // Reads by index through GetAt rather than by following the blocks, so a wrong step from one
  // block to the next shows up as a wrong value. The checks are EXPECT because a fatal ASSERT
  // needs a function that returns void.
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < array.GetCount(); ++i) {
    uint32_t value = 0;
    EXPECT_EQ(array.GetAt(i, &value), 0u) << "index " << i;
    out.push_back(value);
  }
  // The index equal to the count is the first invalid one, so each use of this helper also checks
  // the upper bound. On an empty array that index is 0.
  uint32_t beyond = 0;
  EXPECT_EQ(array.GetAt(array.GetCount(), &beyond), kSaErrBadIndex);
  return out;
}

std::vector<uint32_t> BlockSizes(const SegmentedArray& array) {
  std::vector<uint32_t> sizes;
  for (const SegmentedArrayBlock* b = array.FirstBlock(); b != nullptr; b = b->next) {
    // last_index is the element count minus 1, so a block with last_index 4 has size 5. An array
    // without blocks gives an empty list.
    sizes.push_back(b->last_index + 1);
  }
  return sizes;
}

// The chain's links, block sizes and the count agree.
void ExpectSoundChain(const SegmentedArray& array) {
  // The sum is 64 bits wide so that adding up 32-bit block sizes cannot wrap round and match the
  // count by accident.
  uint64_t total = 0;
  const SegmentedArrayBlock* previous = nullptr;
  for (const SegmentedArrayBlock* b = array.FirstBlock(); b != nullptr; b = b->next) {
    // For the first block the expected link is null; after that it is the block just visited. A
    // block linked in or taken out with one direction left stale fails here even when the forward
    // walk still looks right.
    ASSERT_EQ(b->previous, previous);
    ASSERT_EQ(b->capacity, array.GetElementsPerBlock());
    // Keeps the last element within the block's data area. As the index is unsigned, a block
    // emptied by counting down from 0 would wrap to a huge value and fail here too.
    ASSERT_LT(b->last_index, b->capacity);
    total += b->last_index + 1;
    previous = b;
  }
  ASSERT_EQ(total, array.GetCount());
}

// Half-open like the loops that fill the arrays: Range(0, 3) gives 0, 1, 2, and equal bounds give
// an empty list.
std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> out;
  for (uint32_t v = from; v < to; ++v) out.push_back(v);
  return out;
}

// A value array of 32-bit numbers 0 .. n-1, 10 per block.
class SegmentedArrayNumbersTest : public ::testing::Test {
 protected:
  // The hint of 20 is halved to 10 elements per block. The splits expected in the tests, such as
  // 10, 10, 5 for 25 numbers, depend on it, so a changed hint changes them as well.
  void SetUp() override { array_.InitValues(kSaUnlimited, 20, sizeof(uint32_t)); }
  void AddNumbers(uint32_t from, uint32_t to) {
    for (uint32_t v = from; v < to; ++v) ASSERT_EQ(array_.Add(&v), 0u);
  }
  SegmentedArray array_;
};

TEST(SegmentedArrayTest, ElementsPerBlockFromCapacityAndHint) {
  struct Row {
    uint32_t capacity;
    uint32_t hint;
    uint32_t per_block;
  };
  // The rows sit on the edges of the rule. Hints 101 and 102 halve to 50 and 51, and both end at
  // 50. Capacity 9 with hint 19 halves to 9, which is below 10, so the capacity 9 is taken.
  // Capacity 7 with hint 100 keeps 50, because the small-capacity case applies only when the
  // halved hint is below 10.
  const Row rows[] = {
      {100, 10, 10}, {5, 4, 5},     {1000, 300, 50}, {255, 16, 10}, {100, 40, 20},
      {100, 101, 50}, {100, 102, 50}, {7, 100, 50},  {9, 19, 9},    {0, 4, 0},
      {kSaUnlimited, 20, 10}, {65535, 15, 10}, {65535, 48, 24}, {1000, 30, 15},
  };
  for (const Row& row : rows) {
    SegmentedArray array;
    array.InitPointers(row.capacity, row.hint);
    EXPECT_EQ(array.GetElementsPerBlock(), row.per_block) << row.capacity << "/" << row.hint;
    EXPECT_EQ(array.GetCapacity(), row.capacity);
  }
}

TEST(SegmentedArrayTest, FreshAndZeroCapacityArraysAreFull) {
  SegmentedArray fresh;
  EXPECT_EQ(fresh.GetCount(), 0u);
  EXPECT_FALSE(fresh.IsByValue());
  EXPECT_EQ(fresh.GetElementSize(), static_cast<int32_t>(sizeof(void*)));
  // With capacity 0 a count of 0 already equals the capacity, so the array is full before the
  // first element. The null argument is a legal pointer value here, not the cause of the refusal.
  EXPECT_EQ(fresh.Add(nullptr), kSaErrFull);

  SegmentedArray zero;
  zero.InitValues(0, 4, 8);
  uint64_t element = 7;
  EXPECT_EQ(zero.Add(&element), kSaErrFull);
  EXPECT_EQ(zero.InsertAt(0, &element), kSaErrFull);
  EXPECT_EQ(zero.GetCount(), 0u);
  EXPECT_EQ(zero.FirstBlock(), nullptr);
}

TEST_F(SegmentedArrayNumbersTest, AddFillsTheGapThatARemovalLeft) {
  AddNumbers(0, 25);
  EXPECT_EQ(BlockSizes(array_), (std::vector<uint32_t>{10, 10, 5}));
  // Removing index 3 leaves nine elements in the first block. The next Add takes the free place
  // behind them, which is index 9, although the last block has room too.
  ASSERT_EQ(array_.RemoveAt(3, nullptr), 0u);
  uint32_t fresh = 100;
  ASSERT_EQ(array_.Add(&fresh), 0u);
  uint32_t at9 = 0;
  ASSERT_EQ(array_.GetAt(9, &at9), 0u);
  EXPECT_EQ(at9, 100u);
  std::vector<uint32_t> expected = {0, 1, 2, 4, 5, 6, 7, 8, 9, 100};
  for (uint32_t v = 10; v < 25; ++v) expected.push_back(v);
  EXPECT_EQ(Contents(array_), expected);

  // AddAtEnd lands at the very end whatever the gaps.
  ASSERT_EQ(array_.RemoveAt(0, nullptr), 0u);
  uint32_t last = 200;
  ASSERT_EQ(array_.AddAtEnd(&last), 0u);
  uint32_t end = 0;
  ASSERT_EQ(array_.GetAt(array_.GetCount() - 1, &end), 0u);
  EXPECT_EQ(end, 200u);
}

TEST_F(SegmentedArrayNumbersTest, InsertAtFrontOfFullBlockMovesItsLastIntoTheNextBlock) {
  AddNumbers(0, 15);
  uint32_t fresh = 100;
  ASSERT_EQ(array_.InsertAt(0, &fresh), 0u);
  // The split was 10 and 5. The insertion pushes 9 out of the full first block to the front of the
  // second, which had room, so no third block appears.
  EXPECT_EQ(BlockSizes(array_), (std::vector<uint32_t>{10, 6}));
  std::vector<uint32_t> expected = {100};
  for (uint32_t v = 0; v < 15; ++v) expected.push_back(v);
  EXPECT_EQ(Contents(array_), expected);
  uint32_t moved = 0;
  std::memcpy(&moved, array_.FirstBlock()->next->data, sizeof(moved));
  EXPECT_EQ(moved, 9u);  // the first block's old last element
}

TEST_F(SegmentedArrayNumbersTest, IndexesCountThroughBlocksOfDifferentSizes) {
  AddNumbers(0, 30);
  // Index 10 is removed seven times because the elements behind move down after each removal. The
  // values 10 to 16 go, and the middle block keeps 17, 18 and 19.
  for (int i = 0; i < 7; ++i) ASSERT_EQ(array_.RemoveAt(10, nullptr), 0u);
  EXPECT_EQ(BlockSizes(array_), (std::vector<uint32_t>{10, 3, 10}));
  std::vector<uint32_t> expected = Range(0, 10);
  for (uint32_t v = 17; v < 30; ++v) expected.push_back(v);
  EXPECT_EQ(Contents(array_), expected);

  // Insertions into the short middle block stay there; indexes stay in order.
  uint32_t a = 500;
  uint32_t b = 501;
  ASSERT_EQ(array_.InsertAt(11, &a), 0u);
  // Index 10 is the border between the full first block and the short middle one. The element has
  // to go in front of 17 in the middle block; putting it into the first block would push an
  // element out of it.
  ASSERT_EQ(array_.InsertAt(10, &b), 0u);
  EXPECT_EQ(BlockSizes(array_), (std::vector<uint32_t>{10, 5, 10}));
  // The model repeats the two insertions in the same order, since the second shifts the first: 500
  // goes in at index 11 and ends at index 12, giving 501, 17, 500, 18, 19 from index 10 on.
  expected.insert(expected.begin() + 11, 500);
  expected.insert(expected.begin() + 10, 501);
  EXPECT_EQ(Contents(array_), expected);
}

TEST_F(SegmentedArrayNumbersTest, RemovingWholeBlocks) {
  AddNumbers(0, 11);
  // Leave the first block with one element, then remove it: the second block becomes first.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(array_.RemoveAt(1, nullptr), 0u);
  EXPECT_EQ(BlockSizes(array_), (std::vector<uint32_t>{1, 1}));
  // The address is kept before the removal so that the later comparison shows the second block
  // itself becoming the first one, rather than its element being copied into the old block.
  const SegmentedArrayBlock* second = array_.FirstBlock()->next;
  uint32_t removed = 0;
  ASSERT_EQ(array_.RemoveAt(0, &removed), 0u);
  EXPECT_EQ(removed, 0u);
  EXPECT_EQ(array_.FirstBlock(), second);
  // The new first block must drop its link to the freed one, or a later step backwards would reach
  // released memory.
  EXPECT_EQ(array_.FirstBlock()->previous, nullptr);
  EXPECT_EQ(Contents(array_), (std::vector<uint32_t>{10}));
  // Removing the last element of the last block must leave no block behind, because a block holds
  // at least one element and last_index cannot express a count of 0.
  ASSERT_EQ(array_.RemoveAt(0, &removed), 0u);
  EXPECT_EQ(removed, 10u);
  EXPECT_EQ(array_.FirstBlock(), nullptr);
  EXPECT_EQ(array_.GetCount(), 0u);
  EXPECT_EQ(array_.RemoveAt(0, nullptr), kSaErrBadIndex);
}

TEST_F(SegmentedArrayNumbersTest, IndexErrors) {
  uint32_t v = 1;
  // On an empty array the only valid insertion index is 0, the count, while SetAt, GetAt and
  // RemoveAt have no valid index at all.
  EXPECT_EQ(array_.InsertAt(1, &v), kSaErrBadIndex);
  EXPECT_EQ(array_.SetAt(0, &v), kSaErrBadIndex);
  EXPECT_EQ(array_.GetAt(0, &v), kSaErrBadIndex);
  AddNumbers(0, 12);
  EXPECT_EQ(array_.InsertAt(13, &v), kSaErrBadIndex);
  v = 77;
  // Index 12 equals the count, so this insertion appends. It raises the count to 13, which is why
  // 13 is then the first bad index for SetAt and RemoveAt.
  ASSERT_EQ(array_.InsertAt(12, &v), 0u);
  uint32_t last = 0;
  ASSERT_EQ(array_.GetAt(12, &last), 0u);
  EXPECT_EQ(last, 77u);
  EXPECT_EQ(array_.SetAt(13, &v), kSaErrBadIndex);
  EXPECT_EQ(array_.RemoveAt(13, nullptr), kSaErrBadIndex);
  v = 42;
  ASSERT_EQ(array_.SetAt(11, &v), 0u);
  EXPECT_EQ(Contents(array_), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 42, 77}));
}

TEST(SegmentedArrayTest, AtCapacityNothingChanges) {
  SegmentedArray array;
  array.InitValues(12, 10, sizeof(uint32_t));  // 10 per block
  for (uint32_t v = 0; v < 12; ++v) ASSERT_EQ(array.Add(&v), 0u);
  uint32_t v = 99;
  EXPECT_EQ(array.Add(&v), kSaErrFull);
  EXPECT_EQ(array.InsertAt(0, &v), kSaErrFull);
  EXPECT_EQ(array.InsertAt(12, &v), kSaErrFull);
  EXPECT_EQ(array.GetCount(), 12u);
  EXPECT_EQ(Contents(array), Range(0, 12));
  ASSERT_EQ(array.RemoveAt(5, nullptr), 0u);
  // The removal freed exactly one place. The insertion uses it up, so the Add that follows is
  // refused again.
  EXPECT_EQ(array.InsertAt(5, &v), 0u);
  EXPECT_EQ(array.Add(&v), kSaErrFull);
}

TEST(SegmentedArrayTest, SmallCapacityIsOneBlock) {
  SegmentedArray array;
  array.InitValues(5, 4, sizeof(uint32_t));
  // Inserting at the front each time reverses the order. Half of hint 4 is below 10, so the
  // capacity of 5 becomes the block size and the five elements share one block.
  for (uint32_t v = 0; v < 5; ++v) ASSERT_EQ(array.InsertAt(0, &v), 0u);
  EXPECT_EQ(BlockSizes(array), (std::vector<uint32_t>{5}));
  EXPECT_EQ(Contents(array), (std::vector<uint32_t>{4, 3, 2, 1, 0}));
}

// Random insertions, additions, removals and overwrites against a plain vector. Short blocks
// with many neighbours make every insertion rule (into a neighbour, shifting into a neighbour, a
// new block before or after) come up many times.
TEST(SegmentedArrayTest, AgreesWithAVectorUnderRandomChanges) {
  SegmentedArray array;
  array.InitValues(200, 0, sizeof(uint32_t));
  ASSERT_EQ(array.GetElementsPerBlock(), 10u);
  // The fixed seed makes each run take the same steps, so a failure can be repeated.
  std::mt19937 random(7);
  std::vector<uint32_t> model;
  uint32_t next_value = 1;
  for (int step = 0; step < 20000; ++step) {
    // Alternate phases of growth and shrinkage, so the array passes through every size.
    const bool growing = (step / 1000) % 2 == 0;
    const uint32_t roll = random() % 100;
    // Out of 100 rolls, a growing phase inserts or adds about 60 times and removes 30, while a
    // shrinking phase adds 30 and removes 60. A phase of 1000 steps thus drifts by about 300
    // elements, enough to reach the capacity of 200 or the empty array and stay near it for a
    // while.
    const uint32_t op = growing ? (roll < 40 ? 0 : roll < 60 ? 1 : roll < 90 ? 2 : 3)
                                : (roll < 20 ? 0 : roll < 30 ? 1 : roll < 90 ? 2 : 3);
    uint32_t count = static_cast<uint32_t>(model.size());
    if (op == 0) {
      // The modulus is count + 1 so that the index can equal the count and append. It also avoids
      // a modulus of 0 on an empty array.
      uint32_t index = random() % (count + 1);
      // Each new element gets a fresh number, so two elements are never equal and a swapped or
      // doubled one cannot pass unnoticed.
      uint32_t value = next_value++;
      uint32_t code = array.InsertAt(index, &value);
      if (count >= 200) {
        ASSERT_EQ(code, kSaErrFull);
      } else {
        ASSERT_EQ(code, 0u);
        model.insert(model.begin() + index, value);
      }
    } else if (op == 1) {
      // Where Add puts the element: behind the first block that has room, or at the end.
      uint32_t expected_index = 0;
      // Sums the block sizes up to and including the first block with room. With blocks of 10, 7
      // and 10 it stops at 17, the index behind the second block. When the blocks are full the sum
      // is the count, which is the end.
      for (const SegmentedArrayBlock* b = array.FirstBlock(); b != nullptr; b = b->next) {
        expected_index += b->last_index + 1;
        if (b->last_index + 1 < b->capacity) break;
      }
      uint32_t value = next_value++;
      uint32_t code = array.Add(&value);
      if (count >= 200) {
        ASSERT_EQ(code, kSaErrFull);
      } else {
        ASSERT_EQ(code, 0u);
        model.insert(model.begin() + expected_index, value);
      }
    } else if (op == 2) {
      // An empty model has no index to pick, and the modulus below would divide by zero.
      if (count == 0) continue;
      uint32_t index = random() % count;
      uint32_t removed = 0;
      ASSERT_EQ(array.RemoveAt(index, &removed), 0u);
      ASSERT_EQ(removed, model[index]);
      model.erase(model.begin() + index);
    } else {
      if (count == 0) continue;
      uint32_t index = random() % count;
      uint32_t value = next_value++;
      ASSERT_EQ(array.SetAt(index, &value), 0u);
      model[index] = value;
    }
    // A fatal failure inside the helper returns only from the helper, so this wrapper is needed to
    // stop the loop at the first broken chain. The contents are compared less often because that
    // reads the whole array by index.
    ASSERT_NO_FATAL_FAILURE(ExpectSoundChain(array));
    if (step % 50 == 0) {
      ASSERT_EQ(Contents(array), model);
    }
  }
  // The last step, 19999, is not a multiple of 50, so the final state needs its own comparison.
  EXPECT_EQ(Contents(array), model);
}

TEST_F(SegmentedArrayNumbersTest, FindScansByBytes) {
  // The start value 99 shows that a search of the empty array really writes 0 to the index.
  uint32_t index = 99;
  uint32_t work = 0;
  uint32_t key = 5;
  EXPECT_EQ(array_.Find(&key, &index, &work), kSaErrNotFound);
  EXPECT_EQ(index, 0u);
  AddNumbers(0, 25);
  key = 17;
  EXPECT_EQ(array_.Find(&key, &index, &work), 0u);
  EXPECT_EQ(index, 17u);
  EXPECT_EQ(work, 17u);
  key = 1000;
  EXPECT_EQ(array_.Find(&key, &index, &work), kSaErrNotFound);
  EXPECT_EQ(index, 25u);
  EXPECT_EQ(work, 24u);  // the last element compared
  key = 3;
  EXPECT_EQ(array_.Find(&key, &index, nullptr), 0u);
  EXPECT_EQ(index, 3u);
}

// Compares instead of subtracting, because a 32-bit difference can have the wrong sign: 0 minus
// 0xFFFFFFFF wraps to 1 and would sort 0 after it. The element is copied out with memcpy, so its
// address need not be aligned for a number.
int32_t CompareNumbers(const void* element, const void* key) {
  uint32_t a = 0;
  std::memcpy(&a, element, sizeof(a));
  uint32_t b = *static_cast<const uint32_t*>(key);
  return a < b ? -1 : (a > b ? 1 : 0);
}

TEST_F(SegmentedArrayNumbersTest, SortedFindHalvesAndGivesTheInsertionPlace) {
  for (uint32_t v = 0; v < 40; ++v) {
    // Even numbers leave gaps between neighbours, so an odd key has a definite insertion place.
    // They are appended in rising order because a halving search relies on the order and the array
    // does not sort.
    uint32_t even = v * 2;
    ASSERT_EQ(array_.AddAtEnd(&even), 0u);
  }
  array_.SetCompareFunction(CompareNumbers);
  array_.SetSorted(1);
  uint32_t index = 0;
  uint32_t key = 30;
  EXPECT_EQ(array_.Find(&key, &index, nullptr), 0u);
  EXPECT_EQ(index, 15u);
  key = 31;
  EXPECT_EQ(array_.Find(&key, &index, nullptr), kSaErrNotFound);
  // 31 belongs between 30 at index 15 and 32 at index 16. A key above the largest element gives
  // the count, 40, which InsertAt accepts as an append.
  EXPECT_EQ(index, 16u);
  key = 1000;
  EXPECT_EQ(array_.Find(&key, &index, nullptr), kSaErrNotFound);
  EXPECT_EQ(index, 40u);
  // A new set-up clears the sorted flag: back to scanning.
  array_.InitValues(kSaUnlimited, 20, sizeof(uint32_t));
  AddNumbers(0, 3);
  key = 2;
  EXPECT_EQ(array_.Find(&key, &index, nullptr), 0u);
  EXPECT_EQ(index, 2u);
}

// Entries compared by a function that looks at part of the element only.
struct LinkEntry {
  uint32_t volume;
  uint32_t file_index;
  const char* path;
};

// Answers 0 or 1 and so tells equal from different but gives no order. It suits a scan, not a
// search with the sorted flag set.
int32_t SameFile(const void* element, const void* key) {
  LinkEntry a;
  std::memcpy(&a, element, sizeof(a));
  const auto* b = static_cast<const LinkEntry*>(key);
  return (a.volume == b->volume && a.file_index == b->file_index) ? 0 : 1;
}

TEST(SegmentedArrayTest, FindThroughACompareFunction) {
  SegmentedArray links;
  links.InitValues(65535, 48, sizeof(LinkEntry));
  links.SetCompareFunction(SameFile);
  LinkEntry first{1, 10, "\\a"};
  LinkEntry second{1, 11, "\\b"};
  ASSERT_EQ(links.Add(&first), 0u);
  ASSERT_EQ(links.Add(&second), 0u);
  // The path is null on purpose: a comparison of whole elements would miss the stored entry, whose
  // path differs. The path read back from the work buffer then shows that the stored element was
  // copied there, not the key.
  LinkEntry key{1, 11, nullptr};
  LinkEntry found{};
  uint32_t index = 0;
  ASSERT_EQ(links.Find(&key, &index, &found), 0u);
  EXPECT_EQ(index, 1u);
  EXPECT_STREQ(found.path, "\\b");
}

TEST(SegmentedArrayTest, PointerArraysHoldWholePointers) {
  SegmentedArray array;
  array.InitPointers(100, 10);
  EXPECT_EQ(array.GetElementSize(), static_cast<int32_t>(sizeof(void*)));
  // The vector owns the numbers and the array stores bare addresses, so overwriting or removing an
  // element below does not free its object.
  std::vector<std::unique_ptr<int>> objects;
  for (int i = 0; i < 25; ++i) objects.push_back(std::make_unique<int>(i));
  for (auto& object : objects) ASSERT_EQ(array.Add(object.get()), 0u);
  // A value whose upper half is not zero survives the round trip.
  void* high = reinterpret_cast<void*>(static_cast<uintptr_t>(0x12345678ABCDEF01ull));
  ASSERT_EQ(array.AddAtEnd(high), 0u);

  uint32_t index = 0;
  void* work = nullptr;
  ASSERT_EQ(array.Find(objects[17].get(), &index, &work), 0u);
  EXPECT_EQ(index, 17u);
  EXPECT_EQ(work, objects[17].get());
  ASSERT_EQ(array.Find(high, &index, &work), 0u);
  EXPECT_EQ(index, 25u);
  // This number equals the first object's value, 0, but has another address. The search must miss,
  // which shows that pointer arrays compare addresses and not what they point to.
  int other = 0;
  EXPECT_EQ(array.Find(&other, &index, &work), kSaErrNotFound);
  EXPECT_EQ(index, 26u);

  void* got = nullptr;
  ASSERT_EQ(array.GetAt(25, &got), 0u);
  EXPECT_EQ(got, high);
  ASSERT_EQ(array.SetAt(3, nullptr), 0u);
  ASSERT_EQ(array.Find(nullptr, &index, nullptr), 0u);  // a free slot holds null
  EXPECT_EQ(index, 3u);
  ASSERT_EQ(array.RemoveAt(4, &got), 0u);
  EXPECT_EQ(got, objects[4].get());
  // Shorter-element forms serve value arrays only.
  EXPECT_EQ(array.Add("x", 1), kSaErrBadIndex);
}

TEST(SegmentedArrayTest, ShortValuesAreStoredZeroFilled) {
  SegmentedArray names;
  names.InitValues(kSaUnlimited, 10, 65);
  const char* texts[] = {"SERVER1", "kelmarsden", "HOST-B"};
  for (const char* text : texts) {
    // The length includes the terminator. The bytes behind it, up to 65, are filled with zeros by
    // the array.
    ASSERT_EQ(names.Add(text, static_cast<uint32_t>(std::strlen(text) + 1)), 0u);
  }
  // Find compares all 65 bytes, so the key must be zero behind its text just as the stored element
  // is.
  char key[65] = {};
  std::strcpy(key, "kelmarsden");
  uint32_t index = 0;
  ASSERT_EQ(names.Find(key, &index, nullptr), 0u);
  EXPECT_EQ(index, 1u);
  char got[65];
  // Filling the buffer with a non-zero byte first proves that the zeros found behind the name were
  // copied from the array.
  std::memset(got, 0xAA, sizeof(got));
  ASSERT_EQ(names.GetAt(0, got), 0u);
  EXPECT_STREQ(got, "SERVER1");
  for (size_t i = std::strlen("SERVER1"); i < sizeof(got); ++i) ASSERT_EQ(got[i], 0) << i;

  ASSERT_EQ(names.SetAt(0, "A", 2), 0u);
  ASSERT_EQ(names.InsertAt(3, "Z", 2), 0u);
  // Without clearing, the rest of the earlier name would stay behind the Z and the byte comparison
  // would fail.
  std::memset(key, 0, sizeof(key));
  key[0] = 'Z';
  ASSERT_EQ(names.Find(key, &index, nullptr), 0u);
  EXPECT_EQ(index, 3u);
  EXPECT_EQ(names.Add(key, 66), kSaErrBadIndex);

  // A vacated slot is cleared, not left holding the element that moved down.
  ASSERT_EQ(names.RemoveAt(0, nullptr), 0u);
  const SegmentedArrayBlock* block = names.FirstBlock();
  // Four names filled positions 0 to 3. After the removal three remain, so position 3, starting at
  // byte 195, is the vacated slot that held Z before.
  for (uint32_t i = 0; i < 65; ++i) ASSERT_EQ(block->data[3 * 65 + i], 0) << i;
}

uint32_t CollectValue(void* element, void* context) {
  uint32_t value = 0;
  std::memcpy(&value, element, sizeof(value));
  static_cast<std::vector<uint32_t>*>(context)->push_back(value);
  // The value is stored before the walk is ended, so 13 itself is among the collected numbers and
  // the expected list is 0 to 13.
  return value == 13 ? 0xFFFE0001 : 0;
}

// The callback form without a context has nowhere to keep a count, so it uses this global. A test
// that counts calls sets it to 0 first, since it keeps its value from one test to the next.
uint32_t g_calls = 0;
uint32_t CountCall(void*) {
  ++g_calls;
  return 0;
}

TEST_F(SegmentedArrayNumbersTest, ForEachRunsInIndexOrderUntilNonZero) {
  g_calls = 0;
  EXPECT_EQ(array_.ForEach(CountCall), 0u);
  EXPECT_EQ(g_calls, 0u);
  AddNumbers(0, 25);
  std::vector<uint32_t> seen;
  EXPECT_EQ(array_.ForEach(CollectValue, &seen), 0xFFFE0001);
  EXPECT_EQ(seen, Range(0, 14));
  EXPECT_EQ(array_.ForEach(CountCall), 0u);
  EXPECT_EQ(g_calls, 25u);
}

struct Shrinker {
  SegmentedArray* array;
  std::vector<void*> seen;
};

uint32_t RemoveFirstWhileWalking(void* element, void* context) {
  auto* shrinker = static_cast<Shrinker*>(context);
  shrinker->seen.push_back(element);
  // Passing on the removal's code lets a failed removal end the walk and become the answer of
  // ForEach, where the test would see it.
  return shrinker->array->RemoveAt(0, nullptr);
}

TEST(SegmentedArrayTest, ForEachSurvivesACallbackThatChangesTheArray) {
  SegmentedArray array;
  array.InitPointers(100, 10);
  int objects[30];
  for (int& object : objects) ASSERT_EQ(array.AddAtEnd(&object), 0u);
  Shrinker shrinker{&array, {}};
  // The first call sees object 0 and removes it, so index 1 then holds object 2, and so on. The
  // tenth removal frees the first block during the walk, so a block position remembered from
  // before must not be used again. After 15 calls the next index, 15, equals the count and the
  // walk ends.
  EXPECT_EQ(array.ForEach(RemoveFirstWhileWalking, &shrinker), 0u);
  // Each call removes index 0, so the walk sees every other element until the array runs out.
  ASSERT_EQ(shrinker.seen.size(), 15u);
  for (size_t i = 0; i < shrinker.seen.size(); ++i) EXPECT_EQ(shrinker.seen[i], &objects[2 * i]);
  EXPECT_EQ(array.GetCount(), 15u);
}

TEST_F(SegmentedArrayNumbersTest, AllocationFailuresLeaveTheArrayAsItWas) {
  uint32_t v = 1;
  // The block, then its data area.
  for (int32_t successes : {0, 1}) {
    util_testing::FailAllocationsAfter(successes);
    EXPECT_EQ(array_.Add(&v), kUtilErrNoMemory);
    util_testing::StopFailingAllocations();
    EXPECT_EQ(array_.GetCount(), 0u);
    EXPECT_EQ(array_.FirstBlock(), nullptr);
  }
  AddNumbers(0, 20);
  const std::vector<uint32_t> before = Contents(array_);
  // Every path that needs a new block: Add and AddAtEnd behind a full last block, and an
  // insertion into full blocks with full neighbours (front half and back half).
  for (int32_t successes : {0, 1}) {
    util_testing::FailAllocationsAfter(successes);
    EXPECT_EQ(array_.Add(&v), kUtilErrNoMemory);
    EXPECT_EQ(array_.AddAtEnd(&v), kUtilErrNoMemory);
    // In the second block, indexes 12 and 18 are positions 2 and 8, one in each half. Index 10
    // below is the border between the two full blocks.
    EXPECT_EQ(array_.InsertAt(12, &v), kUtilErrNoMemory);
    EXPECT_EQ(array_.InsertAt(18, &v), kUtilErrNoMemory);
    EXPECT_EQ(array_.InsertAt(10, &v), kUtilErrNoMemory);
    util_testing::StopFailingAllocations();
    EXPECT_EQ(Contents(array_), before);
    EXPECT_EQ(BlockSizes(array_), (std::vector<uint32_t>{10, 10}));
  }
  // The same insertions succeed once memory is back.
  ASSERT_EQ(array_.InsertAt(12, &v), 0u);
  ASSERT_NO_FATAL_FAILURE(ExpectSoundChain(array_));
}

TEST(SegmentedArrayTest, ForEachWithoutMemoryForItsWorkElementSaysSo) {
  SegmentedArray array;
  array.InitValues(10, 10, 16);
  // The initialiser fills the rest of the 16 bytes with zeros, so the element is fully written
  // before it is added.
  char element[16] = "abc";
  ASSERT_EQ(array.Add(element), 0u);
  g_calls = 0;
  util_testing::FailAllocationsAfter(0);
  EXPECT_EQ(array.ForEach(CountCall), kUtilErrNoMemory);
  util_testing::StopFailingAllocations();
  EXPECT_EQ(g_calls, 0u);
  EXPECT_EQ(array.ForEach(CountCall), 0u);
  EXPECT_EQ(g_calls, 1u);

  // A large short-element form widens its element on the heap.
  SegmentedArray big;
  big.InitValues(10, 10, 4096);
  util_testing::FailAllocationsAfter(0);
  EXPECT_EQ(big.Add("x", 2), kUtilErrNoMemory);
  util_testing::StopFailingAllocations();
  EXPECT_EQ(big.GetCount(), 0u);
  ASSERT_EQ(big.Add("x", 2), 0u);
}

TEST(SegmentedArrayTest, HeapArrays) {
  // Starts at a non-zero value so that the later check proves the success code was written.
  uint32_t code = 1;
  std::unique_ptr<SegmentedArray> names(SegmentedArray::NewValueArray(kSaUnlimited, 20, 65, &code));
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(names->IsByValue());
  EXPECT_EQ(names->GetElementSize(), 65);
  EXPECT_EQ(names->GetElementsPerBlock(), 10u);

  std::unique_ptr<SegmentedArray> pointers(SegmentedArray::NewPointerArray(100, 10, &code));
  ASSERT_NE(pointers, nullptr);
  EXPECT_FALSE(pointers->IsByValue());

  util_testing::FailAllocationsAfter(0);
  SegmentedArray* failed = SegmentedArray::NewPointerArray(100, 10, &code);
  EXPECT_EQ(failed, nullptr);
  EXPECT_EQ(code, kUtilErrNoMemory);
  // Reset so that the code left by the failed pointer array cannot pass for the answer of the
  // value array.
  code = 0;
  failed = SegmentedArray::NewValueArray(100, 10, 8, &code);
  util_testing::StopFailingAllocations();
  EXPECT_EQ(failed, nullptr);
  EXPECT_EQ(code, kUtilErrNoMemory);
}

// The logon token table's use: 8-byte entries, a free entry found by bytes and reused.
TEST(SegmentedArrayTest, TokenTableReusesFreeEntries) {
  struct Entry {
    uint32_t token;
    uint32_t thread;
  };
  // Two 32-bit fields leave no padding, so this entry can be found by comparing bytes. The other
  // entries share its thread value and differ in the token, so both fields have to match.
  const Entry kFree{0xFFFFFFFF, 0xFFFFFFFF};
  SegmentedArray table;
  table.InitValues(255, 16, sizeof(Entry));
  ASSERT_EQ(table.GetElementsPerBlock(), 10u);
  for (uint32_t i = 0; i < 255; ++i) {
    Entry entry{100 + i, 0xFFFFFFFF};
    ASSERT_EQ(table.InsertAt(table.GetCount(), &entry), 0u);
  }
  Entry entry{1, 0xFFFFFFFF};
  EXPECT_EQ(table.InsertAt(table.GetCount(), &entry), kSaErrFull);
  // Overwriting instead of removing keeps the count at 255 and leaves the other entries at their
  // indexes. The full table can still take a new entry by a SetAt at the index that Find gives.
  ASSERT_EQ(table.SetAt(200, &kFree), 0u);
  uint32_t index = 0;
  ASSERT_EQ(table.Find(&kFree, &index, nullptr), 0u);
  EXPECT_EQ(index, 200u);
}

}  // namespace
