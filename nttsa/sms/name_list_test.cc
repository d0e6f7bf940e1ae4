/*
 * Checks that name lists are built, read and refused as their layout demands. The builder tests
 * create lists through NameListMakeSingle, or through NameListStart, NameListReserve and
 * NameListWriteEntry in that order, and mostly read them back with NameListGetFirst. The reader
 * tests walk lists packed by hand, so they do not depend on the writer. Built lists are heap
 * blocks released with FreeNameList; the hand-packed ones live in a vector or array and must not
 * be given to it or to a builder that may reallocate them.
 */
#include "nttsa/sms/name_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "nttsa/sms/sms_codes.h"

namespace {

// Reads through the accessors because the packed arrays may lie at odd addresses. With no
// positions the loop does not run, so the null arrays are not touched.
std::vector<uint16_t> Positions(const DataSetNameEntry& e, bool separators) {
  std::vector<uint16_t> v;
  for (uint32_t i = 0; i < e.positionCount; ++i) {
    v.push_back(separators ? SeparatorPosition(e, i) : NamePosition(e, i));
  }
  return v;
}

// `names` and `separators` each hold k offsets, so both are empty when k is 0.
struct SplitCase {
  const char* name;
  uint32_t k;
  std::vector<uint16_t> names;
  std::vector<uint16_t> separators;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SplitCase.
void PrintTo(const SplitCase& c, std::ostream* os) {
  *os << "k" << c.k << "_len" << strlen(c.name);
}

class SmsNameSplitTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SmsNameSplitTest, CountsAndPlacesComponents) {
  const SplitCase& c = GetParam();
  // The count is checked on its own first, then again as NameListMakeSingle stored it.
  EXPECT_EQ(CountNameComponents(":", "\\", c.name, strlen(c.name)), c.k);
  DataSetNameList* list = nullptr;
  ASSERT_EQ(NameListMakeSingle(&list, 0, 0, ":", "\\", c.name), 0u);
  DataSetNameEntry e;
  ASSERT_EQ(NameListGetFirst(list, &e), 0u);
  EXPECT_EQ(e.positionCount, c.k);
  EXPECT_EQ(Positions(e, false), c.names);
  EXPECT_EQ(Positions(e, true), c.separators);
  EXPECT_EQ(c.k == 0, e.namePositions == nullptr);
  EXPECT_EQ(c.k == 0, e.separatorPositions == nullptr);
  EXPECT_STREQ(e.name, c.name);
  FreeNameList(list);
}

// The last case is C:A\\B with two real backslashes, at 3 and 4. They enclose an empty component
// at 4, so the names start at 0, 2, 4 and 5, and "B" has no separator after it.
INSTANTIATE_TEST_SUITE_P(Names, SmsNameSplitTest,
                         testing::Values(SplitCase{"C:\\DIR\\FILE", 4, {0, 2, 3, 7}, {1, 2, 6, 0}},
                                         SplitCase{"C:", 1, {0}, {1}},
                                         SplitCase{"C:\\", 2, {0, 2}, {1, 2}},
                                         SplitCase{"NOCOLON\\X", 0, {}, {}},
                                         SplitCase{"", 0, {}, {}},
                                         SplitCase{"C:A\\\\B", 4, {0, 2, 4, 5}, {1, 3, 4, 0}}));

TEST(SmsNameListTest, SingleListLayoutByteForByte) {
  DataSetNameList* list = nullptr;
  ASSERT_EQ(NameListMakeSingle(&list, -2, 7, ":", "\\", "C:\\A"), 0u);
  // Written from the layout: head, then one entry of 12 + 4k + length bytes.
  const uint8_t expected[] = {0x00, 0x04,  // bufferSize 1024
                              0x20, 0x00,  // dataSize: itself, the counts, 12 + 4k + 4 bytes
                              0x01, 0x00,  // nameCount 1, extraDataSize 0
                              0xFE, 0xFF, 0xFF, 0xFF,  // nameSpaceType -2
                              0x07, 0x00, 0x00, 0x00,  // selectionType 7
                              0x03,                    // k: "C", the empty text after ':', "A"
                              0x00, 0x00, 0x02, 0x00, 0x03, 0x00,  // namePositions 0, 2, 3
                              0x01, 0x00, 0x02, 0x00, 0x00, 0x00,  // separatorPositions 1, 2, none
                              0x04, 0x00,                          // nameLength
                              'C',  ':',  '\\', 'A',  0x00};
  // Stops before the comparison if the allocation has another size. The comparison then covers the
  // 34 bytes in use, not the rest of the buffer.
  ASSERT_EQ(list->bufferSize, 1024);
  EXPECT_EQ(memcmp(list, expected, sizeof(expected)), 0);
  FreeNameList(list);
}

TEST(SmsNameListTest, StartOnGivenListKeepsExtraDataAndReplacesEntries) {
  DataSetNameList* list = nullptr;
  ASSERT_EQ(NameListMakeSingle(&list, 0, 0, ":", "\\", "C:\\OLD\\NAME"), 0u);
  // This overwrites the start of the old entry, which does no harm because the next call rewrites
  // all entries behind the three extra bytes.
  list->extraDataSize = 3;
  memcpy(NameListExtraData(list), "abc", 3);
  ASSERT_EQ(NameListMakeSingle(&list, 4, 0, ":", "\\", "D:"), 0u);
  EXPECT_EQ(list->nameCount, 1);
  EXPECT_EQ(memcmp(NameListExtraData(list), "abc", 3), 0);
  // 25 in all: 4 head bytes from dataSize on, 3 extra, 12 fixed, 4 for the one component's
  // positions and 2 for the name.
  EXPECT_EQ(list->dataSize, 4 + 3 + 12 + 4 + 2);
  DataSetNameEntry e;
  ASSERT_EQ(NameListGetFirst(list, &e), 0u);
  EXPECT_EQ(e.nameSpaceType, 4);
  EXPECT_STREQ(e.name, "D:");
  FreeNameList(list);
}

// A list of several entries, packed by hand, for the readers.
std::vector<uint8_t> ThreeEntryList() {
  // The head has both sizes still 0, three names and one extra byte, so a reader must skip to
  // offset 7 for the first entry.
  std::vector<uint8_t> b = {0, 0, 0, 0, 3, 1, 0xAA};
  auto entry = [&](int32_t ns, const std::string& name) {
    for (int i = 0; i < 4; ++i)
      b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(ns) >> (8 * i)));
    for (int i = 0; i < 4; ++i) b.push_back(0);
    b.push_back(0);  // k = 0
    // Only the low byte of the length is filled in, so names here must stay under 256 bytes.
    b.push_back(static_cast<uint8_t>(name.size()));
    b.push_back(0);
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
  };
  entry(0, "DOSNAME");
  entry(4, "Long Name");
  entry(-2, "TSA");
  // Low bytes are enough while the list stays under 256 bytes: 7 + 3 x 12 + 7 + 9 + 3 = 62, which
  // makes dataSize 60.
  b[0] = static_cast<uint8_t>(b.size());
  b[2] = static_cast<uint8_t>(b.size() - 2);
  return b;
}

TEST(SmsNameListTest, WalksEveryEntryThenFreesTheIterator) {
  std::vector<uint8_t> bytes = ThreeEntryList();
  DataSetNameList* list = reinterpret_cast<DataSetNameList*>(bytes.data());
  DataSetNameEntry e;
  NameListIterator* it = nullptr;
  std::vector<std::string> names;
  uint32_t rc = NameListFirst(list, &e, &it);
  while (rc == 0) {
    // Copies the text into a string, as e.name points into `bytes`.
    names.push_back(e.name);
    rc = NameListNext(&it, &e);
  }
  EXPECT_EQ(rc, kSmsErrNoMoreEntries);
  EXPECT_EQ(it, nullptr);
  EXPECT_EQ(names, (std::vector<std::string>{"DOSNAME", "Long Name", "TSA"}));
  // After the end the caller's pointer is null.
  EXPECT_EQ(NameListNext(&it, &e), kSmsErrNullPointer);
}

TEST(SmsNameListTest, FindByNameSpace) {
  std::vector<uint8_t> bytes = ThreeEntryList();
  DataSetNameList* list = reinterpret_cast<DataSetNameList*>(bytes.data());
  DataSetNameEntry e;
  ASSERT_EQ(NameListFind(list, 4, &e), 0u);
  EXPECT_STREQ(e.name, "Long Name");
  ASSERT_EQ(NameListFind(list, -2, &e), 0u);
  EXPECT_STREQ(e.name, "TSA");
  // An absent name space makes the search pass all three entries.
  EXPECT_EQ(NameListFind(list, 5, &e), kSmsErrNoMoreEntries);
}

TEST(SmsNameListTest, EmptyListLeavesNoIterator) {
  uint8_t bytes[8] = {8, 0, 4, 0, 0, 0};
  DataSetNameEntry e;
  // A pointer that is neither null nor usable shows that the call overwrites it without reading
  // it.
  NameListIterator* it = reinterpret_cast<NameListIterator*>(0x1);
  EXPECT_EQ(NameListFirst(reinterpret_cast<DataSetNameList*>(bytes), &e, &it),
            kSmsErrNoMoreEntries);
  EXPECT_EQ(it, nullptr);
  EXPECT_EQ(NameListGetFirst(reinterpret_cast<DataSetNameList*>(bytes), &e), kSmsErrNoMoreEntries);
}

TEST(SmsNameListTest, RefusesNullAndStaleIterators) {
  std::vector<uint8_t> bytes = ThreeEntryList();
  DataSetNameList* list = reinterpret_cast<DataSetNameList*>(bytes.data());
  DataSetNameEntry e;
  NameListIterator* it = nullptr;
  EXPECT_EQ(NameListFirst(nullptr, &e, &it), kSmsErrNullPointer);
  EXPECT_EQ(NameListFirst(list, nullptr, &it), kSmsErrNullPointer);
  // The refused calls left `it` null, and NameListEnd answers null with the same code as a wrong
  // tag.
  EXPECT_EQ(NameListEnd(&it), kSmsErrBadIterator);
  ASSERT_EQ(NameListFirst(list, &e, &it), 0u);
  // The copy is on the stack, so NameListEnd has to refuse it by its tag before reaching free. The
  // original stays live and is ended below.
  NameListIterator copy = *it;
  copy.tag = kNameListIteratorFreed;
  NameListIterator* stale = &copy;
  EXPECT_EQ(NameListNext(&stale, &e), kSmsErrBadIterator);
  EXPECT_EQ(NameListEnd(&stale), kSmsErrBadIterator);
  EXPECT_EQ(NameListEnd(&it), 0u);
  EXPECT_EQ(it, nullptr);
}

TEST(SmsNameListTest, CorruptListIsNotReadPastItsBuffer) {
  std::vector<uint8_t> bytes = ThreeEntryList();
  // The entry starts at 7 and its name at 18, which leaves 2 bytes where "DOSNAME" and its
  // terminator need 8.
  bytes[0] = 20;  // bufferSize cuts the first entry's name
  DataSetNameEntry e;
  EXPECT_EQ(NameListGetFirst(reinterpret_cast<DataSetNameList*>(bytes.data()), &e),
            kSmsErrInvalidName);
  bytes = ThreeEntryList();
  // The fourth read starts at the very end of the buffer, so the answer is kSmsErrInvalidName and
  // not the normal end.
  bytes[4] = 4;  // one name more than the buffer holds
  NameListIterator* it = nullptr;
  uint32_t rc = NameListFirst(reinterpret_cast<DataSetNameList*>(bytes.data()), &e, &it);
  int read = 0;
  while (rc == 0) {
    ++read;
    rc = NameListNext(&it, &e);
  }
  EXPECT_EQ(read, 3);
  EXPECT_EQ(rc, kSmsErrInvalidName);
  // An invalid entry does not free the iterator, so the test has to.
  if (it != nullptr) NameListEnd(&it);
}

TEST(SmsNameListTest, LongNameGrowsTheList) {
  std::string name = "C:";
  for (int i = 0; i < 100; ++i) name += "\\DIRECTORY" + std::to_string(i);
  DataSetNameList* list = nullptr;
  ASSERT_EQ(NameListMakeSingle(&list, 0, 0, ":", "\\", name.c_str()), 0u);
  const uint32_t k = 102;  // "C", the empty text after ':', and the 100 directories
  // The name is 1,192 bytes long, so this is 1,024 + 1,192 + 408 + 1,036 = 3,660.
  EXPECT_EQ(list->bufferSize, 1024 + name.size() + 4 * k + 1036);
  DataSetNameEntry e;
  ASSERT_EQ(NameListGetFirst(list, &e), 0u);
  EXPECT_EQ(e.positionCount, k);
  EXPECT_EQ(std::string(e.name, e.nameLength), name);
  // The last component begins after the last backslash, and that backslash ends the component
  // before it.
  EXPECT_EQ(NamePosition(e, 101), name.rfind('\\') + 1);
  EXPECT_EQ(SeparatorPosition(e, 100), name.rfind('\\'));
  FreeNameList(list);
}

TEST(SmsNameListTest, GrowthStopsAtTheSixteenBitLimit) {
  // Fits only when the list is capped at 65,535 bytes rather than grown past it.
  std::string name(64000, 'x');
  DataSetNameList* list = nullptr;
  // Without a colon k is 0, so uncapped growth would ask for 1,024 + 64,000 + 1,036 = 66,060
  // bytes.
  ASSERT_EQ(NameListMakeSingle(&list, 0, 0, ":", "\\", name.c_str()), 0u);
  EXPECT_EQ(list->bufferSize, 65535);
  EXPECT_EQ(list->dataSize, 4 + 12 + 64000);
  FreeNameList(list);
  list = nullptr;

  // A name no list can hold is refused, and the list is gone rather than overrun.
  std::string huge(65530, 'y');
  NameListIterator* it = nullptr;
  // The length still fits 16 bits, so NameListStart lets it through and NameListReserve is what
  // refuses it.
  EXPECT_EQ(NameListStart(&list, 0, 0, ":", "\\", huge.c_str(), &it), kSmsErrListNoMemory);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(it, nullptr);
}

TEST(SmsNameListTest, IteratorOfAFailedGrowthCanStillBeEnded) {
  DataSetNameList* list = nullptr;
  NameListIterator* it = nullptr;
  ASSERT_EQ(NameListStart(&list, 4, 0, ":", "\\", "C:\\A", &it), 0u);
  // A second name that no list can hold: the list is freed and the iterator loses its cursor.
  EXPECT_EQ(NameListReserve(&list, it, 65530, 0), kSmsErrListNoMemory);
  EXPECT_EQ(list, nullptr);
  ASSERT_NE(it, nullptr);
  DataSetNameEntry e;
  EXPECT_EQ(NameListNext(&it, &e), kSmsErrBadIterator);
  // The iterator's list pointer is null as well, so the refusal has to come before nameCount is
  // read.
  EXPECT_EQ(NameListWriteEntry(it, 0, 0, nullptr, nullptr, "b", 1, 0), kSmsErrBadIterator);
  // Its holder still ends it, and nothing leaks.
  EXPECT_EQ(NameListEnd(&it), 0u);
  EXPECT_EQ(it, nullptr);
}

TEST(SmsNameListTest, TooManyComponentsIsRefused) {
  // Gives 257 components: "C", the empty text after the colon, and 255 times "a".
  std::string name = "C:";
  for (int i = 0; i < 255; ++i) name += "\\a";
  DataSetNameList* list = nullptr;
  EXPECT_EQ(NameListMakeSingle(&list, 0, 0, ":", "\\", name.c_str()), kSmsErrInvalidName);
  // Still null because the count is checked before a list is allocated.
  EXPECT_EQ(list, nullptr);
}

TEST(SmsNameListTest, WriteEntryStopsAt255Names) {
  DataSetNameList* list = nullptr;
  NameListIterator* it = nullptr;
  // Null separators give k = 0, so each entry takes 13 bytes and 255 of them outgrow the initial
  // 1,024.
  ASSERT_EQ(NameListStart(&list, 0, 0, nullptr, nullptr, "a", &it), 0u);
  uint32_t rc = 0;
  int written = 1;
  while (rc == 0) {
    // Reserving must come before each write and may change `list`. It keeps succeeding on a full
    // list; the write is what ends the loop.
    rc = NameListReserve(&list, it, 1, 0);
    ASSERT_EQ(rc, 0u);
    rc = NameListWriteEntry(it, 0, 0, nullptr, nullptr, "b", 1, 0);
    if (rc == 0) ++written;
  }
  EXPECT_EQ(rc, kSmsErrNoMoreEntries);
  EXPECT_EQ(written, 255);
  EXPECT_EQ(list->nameCount, 255);
  // A refused write leaves the iterator live and the full list intact.
  EXPECT_EQ(NameListEnd(&it), 0u);
  FreeNameList(list);
}

}  // namespace
