#include "cmgr/util/string_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmgr/util/util_alloc.h"

namespace {

std::vector<std::string> Texts(const StringList* head) {
  std::vector<std::string> out;
  for (const StringList* node = head; node != nullptr; node = node->next) {
    out.emplace_back(node->text);
  }
  return out;
}

TEST(StringListTest, AddingAtTheHeadGivesLastAddedFirst) {
  StringList* head = nullptr;
  for (const char* text : {"one", "two", "three"}) ASSERT_EQ(AddToStringList(&head, text), 0u);
  EXPECT_EQ(Texts(head), (std::vector<std::string>{"three", "two", "one"}));
  FreeStringList(head);
}

// The client side keeps the last node added to build a list in order, then hangs the previous
// contents of the list behind the new nodes.
TEST(StringListTest, AddingBehindTheLastNodeKeepsTheOrder) {
  StringList* old_head = nullptr;
  ASSERT_EQ(AddToStringList(&old_head, "older"), 0u);

  StringList* head = nullptr;
  StringList** tail = &head;
  for (const char* text : {"HOST.a", "HOST.b", "HOST.c"}) {
    ASSERT_EQ(AddToStringList(tail, text), 0u);
    tail = &(*tail)->next;
  }
  *tail = old_head;
  EXPECT_EQ(Texts(head), (std::vector<std::string>{"HOST.a", "HOST.b", "HOST.c", "older"}));

  // The node form links right behind the given node.
  ASSERT_EQ(AddToStringList(head, "between"), 0u);
  EXPECT_EQ(Texts(head),
            (std::vector<std::string>{"HOST.a", "between", "HOST.b", "HOST.c", "older"}));
  FreeStringList(head);
}

// The receiver owns the nodes and their texts and frees them with the C run time's free().
TEST(StringListTest, TheReceiverFreesWithFree) {
  char text[] = "service";
  StringList* head = nullptr;
  ASSERT_EQ(AddToStringList(&head, text), 0u);
  ASSERT_EQ(AddToStringList(&head, nullptr), 0u);
  std::strcpy(text, "changed");
  EXPECT_EQ(Texts(head), (std::vector<std::string>{"", "service"}));
  while (head != nullptr) {
    StringList* next = head->next;
    std::free(head->text);
    std::free(head);
    head = next;
  }
  FreeStringList(nullptr);
}

// A name-space entry: the 4-byte type (little-endian, type 0 is all zeros) and the name.
TEST(StringListTest, ByteTextsMayHoldNuls) {
  const uint8_t entry[] = {0x00, 0x00, 0x00, 0x00, 'D', 'O', 'S'};
  StringList* head = nullptr;
  ASSERT_EQ(AddBytesToStringList(&head, entry, sizeof(entry)), 0u);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(std::memcmp(head->text, entry, sizeof(entry)), 0);
  EXPECT_EQ(head->text[sizeof(entry)], '\0');
  FreeStringList(head);
}

TEST(StringListTest, OutOfMemoryLinksNothing) {
  StringList* head = nullptr;
  ASSERT_EQ(AddToStringList(&head, "kept"), 0u);
  StringList* before = head;
  // The node, then the copy of the text (the node already taken is freed again).
  for (int32_t successes : {0, 1}) {
    util_testing::FailAllocationsAfter(successes);
    EXPECT_EQ(AddToStringList(&head, "lost"), kStringListErrNoMemory);
    EXPECT_EQ(AddToStringList(head, "lost"), kStringListErrNoMemory);
    util_testing::StopFailingAllocations();
    EXPECT_EQ(head, before);
    EXPECT_EQ(Texts(head), (std::vector<std::string>{"kept"}));
  }
  FreeStringList(head);
}

}  // namespace
