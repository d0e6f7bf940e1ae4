/*
 * Exercises the list through its public calls and, where the layout matters, by reading the block
 * chain directly. Most tests on lists of 32-bit integers build a list with IntList, change it,
 * then pass it to CheckedContents, which checks the chain's structure and returns the elements for
 * comparison with the expected ones. The random test runs the same check after every step against
 * a plain vector that receives the same changes. Each test frees its own list, and error chains
 * are consumed by CodeOf, so an error can be inspected only once.
 */
#include "corelib/base/list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "corelib/errors/error_object.h"

namespace corelib {
namespace {

// Gives the error up to EH_FreeAndGetCode, so the pointer must not be used afterwards. A null
// error yields 0, which the random test relies on as the code for success.
uint32_t CodeOf(ErrorObject* error) { return EH_FreeAndGetCode(error); }

// Walks the block chain and checks what every list must keep: links both ways, no empty block,
// no block over its capacity, counts that add up. Returns the elements in chain order.
std::vector<int32_t> CheckedContents(const ListRecord* list) {
  std::vector<int32_t> out;
  const ListBlock* previous = nullptr;
  for (const ListBlock* block = list->first; block != nullptr; block = block->next) {
    // On the first pass previous is null, so this also requires that the first block has no
    // predecessor.
    EXPECT_EQ(block->previous, previous);
    // last_index is the count minus one, so an empty block would show -1 here and the element loop
    // below would skip it.
    EXPECT_GE(block->last_index, 0) << "empty block";
    EXPECT_LT(block->last_index, static_cast<int32_t>(block->capacity));
    EXPECT_EQ(block->capacity, list->elements_per_block);
    for (int32_t i = 0; i <= block->last_index; ++i) {
      int32_t value;
      // Copying the bytes avoids assuming that the block's data is aligned for an int32_t.
      std::memcpy(&value, block->data + i * sizeof(int32_t), sizeof(value));
      out.push_back(value);
    }
    previous = block;
  }
  EXPECT_EQ(out.size(), list->count);
  EXPECT_LE(list->count, list->capacity);
  return out;
}

// Reads only the first four bytes of each cell, which lets the sorted test use it on larger
// elements. It compares instead of subtracting, as a difference could overflow.
int CompareInt(const void* stored, const void* key) {
  int32_t a, b;
  std::memcpy(&a, stored, sizeof(a));
  std::memcpy(&b, key, sizeof(b));
  return a < b ? -1 : a > b ? 1 : 0;
}

ListRecord* IntList(uint32_t capacity, uint32_t hint) {
  return CL_NewValueList(capacity, hint, sizeof(int32_t));
}

// Appends from up to but not including to. A failed ASSERT returns from this helper only; the
// calling test carries on.
void AppendAll(ListRecord* list, int from, int to) {
  for (int32_t v = from; v < to; ++v) ASSERT_EQ(CL_Append(list, &v), nullptr);
}

// The table expects half the hint, held between 10 and 50: 60 gives 30, 19 gives 10, and 102 gives
// 50 rather than 51. With a capacity of 4 the block shrinks to 4, below the usual minimum.
TEST(List, ElementsPerBlockFromTheHint) {
  const struct {
    uint32_t capacity, hint, expected;
  } cases[] = {{1000, 0, 10},  {1000, 19, 10}, {1000, 20, 10}, {1000, 100, 50},
               {1000, 101, 50}, {1000, 102, 50}, {1000, 60, 30}, {4, 0, 4}};
  for (const auto& c : cases) {
    ListRecord* list = CL_NewPointerList(c.capacity, c.hint);
    EXPECT_EQ(list->elements_per_block, c.expected) << c.capacity << "/" << c.hint;
    EXPECT_EQ(list->element_size, static_cast<int32_t>(sizeof(void*)));
    CL_Free(list);
  }
}

TEST(List, CapacityAndIndexErrors) {
  ListRecord* list = IntList(2, 0);
  int32_t v = 1;
  uint32_t index = 99;
  EXPECT_EQ(CodeOf(CL_Find(list, &v, &index)), kListEmpty);
  // The failed read must leave v alone, because the insertion at index 0 below stores it and the
  // final contents expect 1 there.
  EXPECT_EQ(CodeOf(CL_GetAt(list, 0, &v)), kListBeyondEnd);
  EXPECT_EQ(CodeOf(CL_InsertAt(list, 1, &v)), kListBeyondEnd);
  EXPECT_EQ(CL_InsertAt(list, 0, &v), nullptr);
  v = 2;
  EXPECT_EQ(CL_InsertAt(list, 1, &v), nullptr);  // at count: appends
  EXPECT_EQ(CodeOf(CL_Append(list, &v)), kListFull);
  EXPECT_EQ(CodeOf(CL_InsertSorted(list, &v)), kListFull);
  // Index 0 would be valid, so this shows that a full list refuses an insertion at any position
  // with kListFull.
  EXPECT_EQ(CodeOf(CL_InsertAt(list, 0, &v)), kListFull);
  EXPECT_EQ(CodeOf(CL_ReplaceAt(list, 2, &v)), kListBeyondEnd);
  EXPECT_EQ(CodeOf(CL_RemoveAt(list, 2, &v)), kListBeyondEnd);
  EXPECT_EQ(CheckedContents(list), (std::vector<int32_t>{1, 2}));
  v = 3;
  EXPECT_EQ(CodeOf(CL_Find(list, &v, &index)), kListNotFound);
  // A search without a match still writes the index, setting it to the element count.
  EXPECT_EQ(index, 2u);
  CL_Free(list);
}

TEST(List, AppendAfterARemovalFillsTheEarlierBlock) {
  ListRecord* list = IntList(1000, 0);
  // Blocks of 10 end up holding 10, 10 and 5 elements. Removing index 3 leaves 9 in the first
  // block, so the appended 100 lands at index 9 and not at the end of the list.
  AppendAll(list, 0, 25);
  int32_t removed;
  ASSERT_EQ(CL_RemoveAt(list, 3, &removed), nullptr);
  EXPECT_EQ(removed, 3);
  int32_t v = 100;
  ASSERT_EQ(CL_Append(list, &v), nullptr);
  int32_t at9;
  ASSERT_EQ(CL_GetAt(list, 9, &at9), nullptr);
  EXPECT_EQ(at9, 100);
  v = 200;
  // Inserting at index count, unlike CL_Append, does put the element last even when an earlier
  // block has room.
  ASSERT_EQ(CL_InsertAt(list, list->count, &v), nullptr);
  std::vector<int32_t> contents = CheckedContents(list);
  EXPECT_EQ(contents.back(), 200);
  CL_Free(list);
}

TEST(List, InsertIntoAFullBlockKeepsTheOrder) {
  // Each case fills blocks of 10 and removes some elements to leave room where the case
  // needs it, then inserts into the middle of a full block.
  struct Case {
    const char* name;
    std::vector<uint32_t> removals;  // indexes removed after appending 30 elements
    uint32_t insert_at;
    size_t blocks_after;
  };
  // Removing index 0 leaves the blocks covering indexes 0-8, 9-18 and 19-28, so 14 falls inside
  // the full second block and 9 is its first element. Removing index 19 leaves 9 elements in the
  // second block, and 5 falls in the full first one. With no removal all three blocks are full, so
  // only a fourth can make room.
  const Case cases[] = {
      {"moves to the previous block", {0}, 14, 3},  // first block has room
      {"moves to the next block", {19}, 5, 3},       // second block has room
      {"splits into a new block", {}, 15, 4},
      {"at a block start goes to the previous block", {0}, 9, 3},
  };
  for (const Case& c : cases) {
    ListRecord* list = IntList(1000, 0);
    AppendAll(list, 0, 30);
    std::vector<int32_t> model = CheckedContents(list);
    for (uint32_t r : c.removals) {
      ASSERT_EQ(CL_RemoveAt(list, r, nullptr), nullptr);
      model.erase(model.begin() + r);
    }
    int32_t v = 1000;
    ASSERT_EQ(CL_InsertAt(list, c.insert_at, &v), nullptr) << c.name;
    model.insert(model.begin() + c.insert_at, v);
    EXPECT_EQ(CheckedContents(list), model) << c.name;
    size_t blocks = 0;
    for (ListBlock* b = list->first; b != nullptr; b = b->next) ++blocks;
    // The contents come out the same whether an element moved to a neighbour or the block was
    // split, so only the block count tells which path ran.
    EXPECT_EQ(blocks, c.blocks_after) << c.name;
    CL_Free(list);
  }
}

TEST(List, RemovingEveryElementFreesEveryBlock) {
  ListRecord* list = IntList(100, 0);
  AppendAll(list, 0, 15);
  // The 15 elements fill one block of 10 and put 5 in a second. Later elements shift down after
  // each removal, so index 10 is the second block's first element all five times. A null output
  // discards the removed element.
  ASSERT_EQ(CL_RemoveAt(list, 10, nullptr), nullptr);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(CL_RemoveAt(list, 10, nullptr), nullptr);
  ASSERT_NE(list->first, nullptr);
  EXPECT_EQ(list->first->next, nullptr);  // the second block went with its last element
  while (list->count > 0) ASSERT_EQ(CL_RemoveAt(list, 0, nullptr), nullptr);
  EXPECT_EQ(list->first, nullptr);
  CL_Free(list);
}

TEST(List, SortedInsertGoesInFrontOfEqualsAndFindUsesTheCallback) {
  // Pairs (key, tag) compared by key only: the tag tells equal elements apart.
  ListRecord* list = CL_NewValueList(100, 0, 2 * sizeof(int32_t));
  CL_SetCompare(list, CompareInt);
  // When (5, 1) arrives the list holds (1, 0) and (5, 0), and it goes in at index 1, ahead of the
  // equal key already there.
  const int32_t elements[][2] = {{5, 0}, {1, 0}, {5, 1}, {3, 0}};
  for (const auto& e : elements) ASSERT_EQ(CL_InsertSorted(list, e), nullptr);
  const int32_t expected[][2] = {{1, 0}, {3, 0}, {5, 1}, {5, 0}};
  for (uint32_t i = 0; i < 4; ++i) {
    int32_t got[2];
    ASSERT_EQ(CL_GetAt(list, i, got), nullptr);
    EXPECT_EQ(got[0], expected[i][0]);
    EXPECT_EQ(got[1], expected[i][1]) << i;
  }
  // The tag 99 matches no element, so the search succeeds only because the callback ignores the
  // tag.
  int32_t key[2] = {3, 99};
  uint32_t index = 0;
  EXPECT_EQ(CL_Find(list, key, &index), nullptr);
  EXPECT_EQ(index, 1u);
  CL_Free(list);
}

TEST(List, PointerListsStoreThePointersThemselves) {
  ListRecord* list = CL_NewPointerList(10, 0);
  int a = 1, b = 2;
  ASSERT_EQ(CL_Append(list, &a), nullptr);
  ASSERT_EQ(CL_Append(list, &b), nullptr);
  void* got = nullptr;
  ASSERT_EQ(CL_GetAt(list, 1, &got), nullptr);
  EXPECT_EQ(got, &b);
  uint32_t index = 9;
  // No compare callback has been set on this list, so the pointer itself is what has to match.
  ASSERT_EQ(CL_Find(list, &b, &index), nullptr);
  EXPECT_EQ(index, 1u);
  std::vector<void*> visited;
  // For a pointer list the callback receives the stored pointer, not the address of the cell that
  // holds it.
  CL_ForEachWithData(list, [](void* element, void* data) {
    static_cast<std::vector<void*>*>(data)->push_back(element);
  }, &visited);
  EXPECT_EQ(visited, (std::vector<void*>{&a, &b}));
  CL_Free(list);
}

TEST(List, CursorAndScans) {
  ListRecord* list = IntList(100, 0);
  AppendAll(list, 0, 3);
  int32_t v;
  for (int32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(CL_GetNext(list, &v), nullptr);
    EXPECT_EQ(v, i);
  }
  // Reading past the end fails without moving the cursor, which stays at the count.
  EXPECT_EQ(CodeOf(CL_GetNext(list, &v)), kListBeyondEnd);
  EXPECT_EQ(list->cursor, 3u);

  int calls = 0;
  int stop = 1;
  // The index is both the starting position on entry and the stopping position on return. Starting
  // at 3, the count, leaves nothing to visit, yet stop must still be reset from 1 to 0.
  uint32_t index = 3;
  EXPECT_EQ(CL_ScanUntil(list, [](void*, int*, void* data) -> ErrorObject* {
    ++*static_cast<int*>(data);
    return nullptr;
  }, &stop, &calls, &index, &v), nullptr);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(stop, 0);

  index = 0;
  EXPECT_EQ(CL_ScanUntil(list, [](void* element, int* stop_flag, void*) -> ErrorObject* {
    if (*static_cast<int32_t*>(element) == 1) *stop_flag = 1;
    return nullptr;
  }, &stop, nullptr, &index, &v), nullptr);
  EXPECT_EQ(stop, 1);
  EXPECT_EQ(index, 1u);

  index = 0;
  // Elements 0 and 1 return 7 and the scan goes on; element 2 returns 1 and ends it. A nonzero
  // result is therefore not enough to stop.
  EXPECT_EQ(CL_ScanWithData(list, [](void* element, void*) {
    return *static_cast<int32_t*>(element) == 2 ? 1 : 7;
  }, nullptr, &index, &v), 1);
  EXPECT_EQ(index, 2u);

  int32_t sum = 0;
  EXPECT_EQ(CL_ApplyUntilError(list, [](void* element, void* data) -> ErrorObject* {
    *static_cast<int32_t*>(data) += *static_cast<int32_t*>(element);
    *static_cast<int32_t*>(element) = -1;  // a copy: the list keeps its element
    return nullptr;
  }, &sum), nullptr);
  EXPECT_EQ(sum, 3);
  EXPECT_EQ(CheckedContents(list), (std::vector<int32_t>{0, 1, 2}));
  // The callback's own error comes back to the caller, who then has to free it.
  ErrorObject* error = CL_ApplyUntilError(list, [](void*, void*) -> ErrorObject* {
    return EH_Create(0x42, nullptr, nullptr);
  }, nullptr);
  EXPECT_EQ(CodeOf(error), 0x42u);
  CL_Free(list);
}

TEST(List, ModelOfRandomOperations) {
  for (uint32_t hint : {0u, 24u, 102u}) {
    // The seed is fixed for each hint, so a failure repeats at the same step number.
    std::mt19937 random(hint + 7);
    ListRecord* list = IntList(400, hint);
    CL_SetCompare(list, CompareInt);
    std::vector<int32_t> model;
    for (int step = 0; step < 4000; ++step) {
      // Only 200 distinct values for up to 400 elements make duplicates common, which tests which
      // of several equal elements is chosen.
      int32_t value = static_cast<int32_t>(random() % 200);
      // Four of the six choices insert and one removes, so the list tends to grow to its capacity
      // of 400 and the full-list errors are reached.
      switch (random() % 6) {
        case 0:
        case 1: {
          // The range runs one past the valid insertion positions: with 5 elements, 6 can be drawn
          // and must be refused.
          uint32_t at = static_cast<uint32_t>(random() % (model.size() + 2));
          uint32_t code = CodeOf(CL_InsertAt(list, at, &value));
          // Fullness is tested before the index, so a full list reports kListFull even for an
          // index beyond the end.
          uint32_t expected = model.size() >= 400 ? kListFull : at > model.size() ? kListBeyondEnd : 0;
          ASSERT_EQ(code, expected);
          if (code == 0) model.insert(model.begin() + at, value);
          break;
        }
        case 2: {
          // Appending lands at the end of the first block with room (or of the last block).
          size_t position = 0;
          // The position has to be worked out before the append changes the blocks. With blocks of
          // 10 holding 10, 9 and 5 elements it is 19; with every block full it is the total count.
          for (ListBlock* b = list->first; b != nullptr; b = b->next) {
            position += static_cast<size_t>(b->last_index) + 1;
            if (b->last_index < static_cast<int32_t>(b->capacity) - 1) break;
          }
          uint32_t code = CodeOf(CL_Append(list, &value));
          if (code == 0) {
            model.insert(model.begin() + static_cast<ptrdiff_t>(position), value);
          } else {
            ASSERT_EQ(code, kListFull);
          }
          break;
        }
        case 3: {
          if (CodeOf(CL_InsertSorted(list, &value)) == 0) {
            // The other operations leave the list unsorted, so a binary search would not do. The
            // model takes the first element not less than the value: 5 goes in front of 7 in 7, 2,
            // 9.
            auto it = std::find_if(model.begin(), model.end(), [&](int32_t e) { return e >= value; });
            model.insert(it, value);
          }
          break;
        }
        case 4: {
          // Adding 1 lets the index equal the size, which must fail, and keeps the modulus above
          // zero when the model is empty.
          uint32_t at = static_cast<uint32_t>(random() % (model.size() + 1));
          int32_t out = -1;
          uint32_t code = CodeOf(CL_RemoveAt(list, at, &out));
          if (at < model.size()) {
            ASSERT_EQ(code, 0u);
            ASSERT_EQ(out, model[at]);
            model.erase(model.begin() + at);
          } else {
            ASSERT_EQ(code, kListBeyondEnd);
          }
          break;
        }
        case 5: {
          uint32_t index = 0;
          uint32_t code = CodeOf(CL_Find(list, &value, &index));
          auto it = std::find(model.begin(), model.end(), value);
          // Must come before the not-found case, since the iterator also equals end() for an empty
          // model.
          if (model.empty()) {
            ASSERT_EQ(code, kListEmpty);
          } else if (it == model.end()) {
            ASSERT_EQ(code, kListNotFound);
            ASSERT_EQ(index, model.size());
          } else {
            ASSERT_EQ(code, 0u);
            ASSERT_EQ(index, static_cast<uint32_t>(it - model.begin()));
          }
          break;
        }
      }
      // Runs after refused operations too, so it also proves that they left the list unchanged.
      ASSERT_EQ(CheckedContents(list), model) << "step " << step;
      if (!model.empty()) {
        // Reads through CL_GetAt because CheckedContents walks the chain itself and never uses the
        // index lookup.
        uint32_t at = static_cast<uint32_t>(random() % model.size());
        int32_t got;
        ASSERT_EQ(CL_GetAt(list, at, &got), nullptr);
        ASSERT_EQ(got, model[at]);
      }
    }
    CL_Free(list);
  }
}

TEST(ListHolder, OwnsOrBorrows) {
  {
    ListHolder holder(100, 0, sizeof(int32_t));
    int32_t v = 5;
    ASSERT_EQ(holder.Append(&v), nullptr);
    v = 6;
    ASSERT_EQ(holder.Append(&v), nullptr);
    EXPECT_EQ(holder.Count(), 2u);
    int32_t out;
    ASSERT_EQ(holder.RemoveLast(&out), nullptr);
    EXPECT_EQ(out, 6);
    ASSERT_EQ(holder.GetNext(&out), nullptr);
    // The read above moved the cursor past the only remaining element, so without the rewind the
    // next read would find nothing.
    holder.Rewind();
    ASSERT_EQ(holder.GetNext(&out), nullptr);
    EXPECT_EQ(out, 5);
  }
  ListRecord* borrowed = CL_NewPointerList(10, 0);
  {
    ListHolder holder(borrowed, 0);
    EXPECT_EQ(holder.GetOwns(), 0);
    ListHolder empty;
    EXPECT_EQ(empty.Count(), 0u);
    EXPECT_NE(empty.GetList(), borrowed);
    int32_t out;
    // The default holder must answer with an error here; the test does not depend on which code it
    // is.
    EXPECT_NE(CodeOf(empty.RemoveFirst(&out)), 0u);
  }
  EXPECT_EQ(borrowed->count, 0u);  // still alive: the holder only borrowed it
  ListHolder holder;
  holder.Attach(borrowed, 1);  // freed with the holder
}

}  // namespace
}  // namespace corelib
