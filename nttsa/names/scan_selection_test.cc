/*
 * Checks the matcher, the selection decision and the list checks against tables of inputs and
 * expected results. MakeList builds selection and start lists through the list routines with '\'
 * as separator, while DataSet takes the names of one data set from SMNameSpacePath, which joins
 * them with '/', so a match here also has to bridge the two spellings. The refusal test starts
 * from a list that passes and damages one field in a fresh copy, so each refusal can be put down
 * to that field.
 */
#include "nttsa/names/scan_selection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nttsa/names/sm_name_space_path.h"
#include "nttsa/sms/le_bytes.h"
#include "nttsa/sms/sms_codes.h"

namespace {

TEST(MatchWildcardTest, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    int32_t match;
  };
  // Several rows differ in one point of a rule. "*?" needs at least one character, so it takes "X"
  // but not the empty text; "*.TMP" fails on "X.TMP.BAK" because the match has to reach the end of
  // the text.
  const Case cases[] = {
      {"A?C", "abc", 1},       {"A?C", "abbc", 0},      {"*.TXT", "A.TXT", 1},
      {"*.txt", "a.TXT", 1},   {"*A*", "XAY", 1},       {"ABC", "abc", 1},
      {"ABC", "abcd", 0},      {"*?", "X", 1},          {"*?", "XY", 1},
      {"*?", "", 0},           {"*AB?", "XABY", 1},     {"*AB?", "XYZ", 0},
      {"?A*", "XAB", 1},       {"?A*", "XBA", 0},       {"*", "", 1},
      {"", "", 1},             {"", "A", 0},            {"**", "abc", 1},
      // A literal that first occurs too early must be found again later.
      {"*A?C", "XAAAC", 1},    {"*AB", "AAB", 1},       {"A*B*C", "AXBXBXC", 1},
      {"A*B*C", "AXBXBX", 0},  {"*.TMP", "X.TMP.BAK", 0}, {"?", "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchWildcard(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
  }
}

TEST(MatchWildcardTest, HostilePatternsStayLinear) {
  // With backtracking over every star this pattern takes exponential time on this text.
  const std::string pattern = std::string(30, '*').insert(0, "A") + std::string(30, 'A') + "B";
  std::string mixed;
  for (int i = 0; i < 60; ++i) mixed += "*A";
  const std::string text(4000, 'A');
  // The text holds no B, so the first two patterns must fail after all their stars have been
  // considered. The third has 60 letters to place among 4,000, and its stars together absorb the
  // other 3,940.
  EXPECT_EQ(MatchWildcard(pattern, text), 0);
  EXPECT_EQ(MatchWildcard(mixed + "B", text), 0);
  EXPECT_EQ(MatchWildcard(mixed, text), 1);
}

// A list of (name space, selection type, name) entries, built by the list routines with the
// separators every builder passes.
struct Name {
  int32_t ns;
  int32_t type;
  std::string text;
};

// REQUIRES: at least one name, since names[0] opens the list. Each further name is reserved and
// then written with the same length and component count. NameListReserve takes the address of
// `list` and may change the pointer, so it is returned only after the last call.
DataSetNameList* MakeList(const std::vector<Name>& names) {
  DataSetNameList* list = nullptr;
  NameListIterator* it = nullptr;
  EXPECT_EQ(NameListStart(&list, names[0].ns, names[0].type, ":", "\\", names[0].text.c_str(), &it),
            0u);
  for (size_t i = 1; i < names.size(); ++i) {
    const std::string& t = names[i].text;
    const uint32_t k = CountNameComponents(":", "\\", t.c_str(), t.size());
    EXPECT_EQ(NameListReserve(&list, it, t.size(), k), 0u);
    EXPECT_EQ(NameListWriteEntry(it, names[i].ns, names[i].type, ":", "\\", t.c_str(), t.size(), k),
              0u);
  }
  NameListEnd(&it);
  return list;
}

// Owns one list and frees it once. A copy of the holder would free the list again, so holders are
// initialised straight from a returned value, which makes no copy.
struct ListHolder {
  DataSetNameList* list;
  explicit ListHolder(DataSetNameList* l) : list(l) {}
  ~ListHolder() { FreeNameList(list); }
};

// The names the scan returns for a data set: long and 8.3 narrow names in record form, a
// directory with its trailing separator.
ListHolder DataSet(const std::string& long_name, bool directory) {
  SMNameSpacePath path;
  // Both name spaces get the same text, but name space 0 comes out in upper case, so one argument
  // yields two spellings of the data set.
  EXPECT_EQ(path.SetName(long_name.c_str(), 4), 0u);
  EXPECT_EQ(path.SetName(long_name.c_str(), 0), 0u);
  path.SetTrailingSeparator(directory);
  const int32_t spaces[] = {4, 0};
  DataSetNameList* built = nullptr;
  EXPECT_EQ(path.BuildNameList(spaces, 2, &built), 0u);
  // BuildNameList returns a pointer into the path's own buffer, which ends with `path`; the holder
  // needs a block of its own to free.
  DataSetNameList* copy = static_cast<DataSetNameList*>(std::malloc(built->bufferSize));
  std::memcpy(copy, built, built->bufferSize);
  return ListHolder(copy);
}

TEST(SelectionListTest, DecisionsTable) {
  struct Case {
    const char* what;
    std::vector<Name> selection;
    std::vector<std::pair<std::string, bool>> data_sets;  // record-form name, directory
    // One result for each element of data_sets, matched by index.
    std::vector<int32_t> returned;
  };
  // C:TEMPLATES begins with the letters of C:TEMP but is another component, which tells a
  // component test from a plain prefix test.
  const std::vector<std::pair<std::string, bool>> tree = {
      {"C:", true},          {"C:TEMP", true},          {"C:TEMP/a.tmp", false},
      {"C:TEMPLATES", true}, {"C:TEMPLATES/b.doc", false}, {"C:DOC/x.TXT", false},
      {"C:DOC", true},       {"C:DOC/sub/y.txt", false},
  };
  // With the list {exclude C:\TEMP, include C:}, C:TEMP and C:TEMP/a.tmp meet the exclude first
  // and give 0, while C:TEMPLATES passes it and is returned by the include. In the row with types
  // 2 and 3 for name spaces 1 and 0, the data sets have no name in name space 1, so the second
  // entry decides, and "c:doc" matches the upper-case name.
  const Case cases[] = {
      {"include the volume", {{4, 3, "C:"}}, tree, {1, 1, 1, 1, 1, 1, 1, 1}},
      {"excludes only, nothing included", {{4, 2, "C:\\TEMP"}}, tree, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"exclude stops at the component boundary",
       {{4, 2, "C:\\TEMP"}, {4, 3, "C:"}},
       tree,
       {1, 0, 0, 1, 1, 1, 1, 1}},
      {"record form of the exclude", {{4, 2, "C:TEMP"}, {4, 3, "C:"}}, tree, {1, 0, 0, 1, 1, 1, 1, 1}},
      {"children by last component, any case",
       {{4, 8, "*.TMP"}, {4, 3, "C:"}},
       tree,
       {1, 1, 0, 1, 1, 1, 1, 1}},
      {"parents by full name", {{4, 4, "C:TEMP*"}, {4, 3, "C:"}}, tree, {1, 0, 1, 0, 1, 1, 1, 1}},
      {"include children only", {{4, 9, "*.txt"}}, tree, {0, 0, 0, 0, 0, 1, 0, 1}},
      {"full name at the entry's depth",
       {{4, 17, "C:\\DOC\\*.TXT"}},
       tree,
       {0, 0, 0, 0, 0, 1, 0, 0}},
      {"first decider wins", {{4, 3, "C:DOC"}, {4, 2, "C:"}}, tree, {0, 0, 0, 0, 0, 1, 1, 1}},
      {"entries of an absent name space pass", {{1, 2, "C:"}, {0, 3, "c:doc"}}, tree,
       {0, 0, 0, 0, 0, 1, 1, 1}},
      {"unknown types never hold", {{4, 6, "C:"}, {4, 40, "C:"}}, tree, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ListHolder selection(MakeList(c.selection));
    // MatchSelectionList relies on a checked list, so a list that fails ends the test here.
    ASSERT_EQ(CheckNameList(selection.list), 0u);
    for (size_t i = 0; i < c.data_sets.size(); ++i) {
      ListHolder names = DataSet(c.data_sets[i].first, c.data_sets[i].second);
      EXPECT_EQ(MatchSelectionList(selection.list, names.list), c.returned[i])
          << c.data_sets[i].first;
    }
  }
}

TEST(SelectionListTest, NoSelectionReturnsEverything) {
  ListHolder names = DataSet("C:A", false);
  EXPECT_EQ(MatchSelectionList(nullptr, names.list), 1);
  // A list without entries acts like a null selection. That differs from a list whose entries all
  // fail to hold, which returns nothing.
  DataSetNameList empty{8, 4, 0, 0};
  EXPECT_EQ(MatchSelectionList(&empty, names.list), 1);
}

TEST(CheckNameListTest, ListsThatLieAboutTheirSizesOrPositionsAreRefused) {
  ListHolder good(MakeList({{4, 3, "C:\\DIR\\A"}, {0, 2, "C:\\X"}}));
  ASSERT_EQ(CheckNameList(good.list), 0u);
  const uint32_t size = good.list->bufferSize;
  std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(good.list),
                             reinterpret_cast<uint8_t*>(good.list) + size);
  const uint32_t first = kNameListHeadSize;  // first entry
  const uint32_t k = bytes[first + 8];       // 4 positions
  struct Corruption {
    const char* what;
    void (*apply)(std::vector<uint8_t>*, uint32_t first, uint32_t k);
  };
  // Offsets follow the entry layout: 8 bytes of types, the count k at 8, k name positions from 9,
  // k separator positions from 9 + 2k, and the name length at 9 + 4k. With k = 4 the length stands
  // 25 bytes into the entry. C:\DIR\A has 8 characters, so position 8 is the first value out of
  // range.
  const Corruption corruptions[] = {
      {"data size past the buffer",
       [](std::vector<uint8_t>* b, uint32_t, uint32_t) { StoreLe16(b->data() + 2, 0xFFF0); }},
      {"one name more than there are",
       [](std::vector<uint8_t>* b, uint32_t, uint32_t) { (*b)[4] = 3; }},
      {"extra data past the end",
       [](std::vector<uint8_t>* b, uint32_t, uint32_t) { (*b)[5] = 250; }},
      {"name length past the end",
       [](std::vector<uint8_t>* b, uint32_t f, uint32_t n) {
         StoreLe16(b->data() + f + 9 + 4 * n, 9000);
       }},
      {"name position at the name's length",
       [](std::vector<uint8_t>* b, uint32_t f, uint32_t) { StoreLe16(b->data() + f + 9 + 2, 8); }},
      {"separator position past the name",
       [](std::vector<uint8_t>* b, uint32_t f, uint32_t n) {
         StoreLe16(b->data() + f + 9 + 2 * n + 2, 400);
       }},
      {"more positions than bytes",
       [](std::vector<uint8_t>* b, uint32_t f, uint32_t) { (*b)[f + 8] = 200; }},
  };
  for (const Corruption& c : corruptions) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> copy = bytes;
    c.apply(&copy, first, k);
    EXPECT_EQ(CheckNameList(reinterpret_cast<DataSetNameList*>(copy.data())), kSmsErrInvalidPath);
  }
  EXPECT_EQ(CheckNameList(nullptr), kSmsErrInvalidPath);
}

TEST(CheckNameListTest, StartNamesMayNotStepOutOfTheirDirectory) {
  for (const char* bad : {"C:\\..", "C:\\DIR\\..\\X", "C:\\.", "..\\X", "C:.."}) {
    ListHolder list(MakeList({{4, 0, bad}}));
    EXPECT_EQ(CheckStartNames(list.list), kSmsErrInvalidPath) << bad;
  }
  // Dots are refused only as a whole component "." or "..", so longer runs of dots and dots inside
  // a name pass.
  for (const char* ok : {"C:", "C:\\DIR", "C:\\...", "C:\\.hidden", "C:\\a..b"}) {
    ListHolder list(MakeList({{4, 0, ok}}));
    EXPECT_EQ(CheckStartNames(list.list), 0u) << ok;
  }
  // The wide form is checked too.
  SMNameSpacePath path;
  ASSERT_EQ(path.SetName(u"C:\\A\\..\\B"), 0u);
  const int32_t wide[] = {5};
  // Borrowed from `path`, so it must not go to FreeNameList.
  DataSetNameList* list = nullptr;
  ASSERT_EQ(path.BuildNameList(wide, 1, &list), 0u);
  EXPECT_EQ(CheckStartNames(list), kSmsErrInvalidPath);
}

}  // namespace
