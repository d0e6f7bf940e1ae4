/*
 * Runs SMFileScan over small file trees and checks which names, codes and sizes come back, and in
 * what order. Scan() drives one scan from ScanBegin through ScanNext until a nonzero code and
 * gathers the long names; the table tests compare that walk with an expected list. Tests that look
 * at name spaces, positions or the scan information call ScanBegin and ScanNext themselves. The
 * lists handed to Scan() are freed there, so each serves one call.
 */
#include "nttsa/kelsmant/sm_file_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "nttsa/kelsmant/sm_file_data_set.h"
#include "nttsa/kelsmant/testdata/file_tree.h"
#include "nttsa/sms/le_bytes.h"
#include "nttsa/sms/sms_codes.h"
#include "platform/win32/files/file_names.h"
#include "tsaresp/protocol/sms_records.h"

namespace {

// When ScanBegin fails, both codes are equal and `names` stays empty; otherwise `end_code` is the
// code that stopped ScanNext.
struct Walk {
  uint32_t begin_code = 0;
  uint32_t end_code = 0;
  std::vector<std::string> names;
};

// Scans from `start` and collects the long names the scan returns.
Walk Scan(DataSetNameList* start, const std::vector<uint8_t>* control = nullptr,
          DataSetNameList* selection = nullptr) {
  Walk walk;
  SMFileScan scan;
  ScanInformation* info = nullptr;
  DataSetNameList* names = nullptr;
  // ScanBegin takes a non-const pointer, so the constness of the test's bytes is cast away; a null
  // control stands for no filter.
  auto* c = control ? reinterpret_cast<ScanControl*>(const_cast<uint8_t*>(control->data()))
                    : nullptr;
  walk.begin_code = scan.ScanBegin(start, c, selection, &info, &names);
  uint32_t code = walk.begin_code;
  // ScanBegin already delivers the first data set, so the name is stored before ScanNext is asked
  // for another. Any nonzero code ends the loop, an error as well as the normal end.
  while (code == 0) {
    walk.names.push_back(LongName(names));
    code = scan.ScanNext(&info, &names);
  }
  walk.end_code = code;
  // The scan is over, so both lists can go; free() accepts the null selection of most callers.
  free(start);
  free(selection);
  return walk;
}

using Names = std::vector<std::string>;

class FileScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made in an order unlike the walk's: the walk goes by name.
    tree_.Make("d2/");
    tree_.Make("b", "bb");
    tree_.Make("d1/x", "xxx");
    tree_.Make("a", "a");
  }
  FileTreeMachine tree_;
};

// A directory comes before its contents, and its files come before its subdirectories: "C:" gives
// a and b, then d1/ with x below it, then d2/. Directory names end in "/", the drive's does not.
TEST_F(FileScanTest, WalksDepthFirstFilesBeforeSubdirectories) {
  const Walk walk = Scan(SingleName(-2, "C:"));
  ASSERT_EQ(walk.begin_code, 0u);
  EXPECT_EQ(walk.names, (Names{"C:", "C:a", "C:b", "C:d1/", "C:d1/x", "C:d2/"}));
  EXPECT_EQ(walk.end_code, kSmsErrNoMoreDataSets);
}

// With scan type 1 the subdirectories of the start are still returned, but not entered: "C:d1/"
// appears and "C:d1/x" does not.
TEST_F(FileScanTest, ScanControlFilters) {
  struct Case {
    const char* what;
    uint32_t scan_type;
    bool parents_only, children_only;
    Names expected;
  };
  const Case cases[] = {
      {"parents only", 0, true, false, {"C:", "C:d1/", "C:d2/"}},
      {"children only", 0, false, true, {"C:a", "C:b", "C:d1/x"}},
      {"no subdirectories", 1, false, false, {"C:", "C:a", "C:b", "C:d1/", "C:d2/"}},
      {"no data streams changes no walk", 0x1000, false, false,
       {"C:", "C:a", "C:b", "C:d1/", "C:d1/x", "C:d2/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> control = ControlOf(c.scan_type, c.parents_only, c.children_only);
    const Walk walk = Scan(SingleName(-2, "C:"), &control);
    ASSERT_EQ(walk.begin_code, 0u);
    EXPECT_EQ(walk.names, c.expected);
  }
}

// A well-formed name that is not found gives kSmsErrNoDataSets, while a dot component or a missing
// drive gives kSmsErrInvalidPath. The backslash after the drive is optional.
TEST_F(FileScanTest, StartNames) {
  struct Case {
    int32_t ns;
    const char* start;
    uint32_t begin_code;
    Names expected;
  };
  const Case cases[] = {
      {4, "C:\\d1", 0, {"C:d1/", "C:d1/x"}},
      {4, "C:d1", 0, {"C:d1/", "C:d1/x"}},
      {0, "C:\\D1", 0, {"C:d1/", "C:d1/x"}},  // found without regard to case
      {4, "C:\\d1\\x", 0, {"C:d1/x"}},
      {4, "C:\\nothing", kSmsErrNoDataSets, {}},
      {4, "C:\\d1\\..\\..\\etc", kSmsErrInvalidPath, {}},
      {4, "C:\\.", kSmsErrInvalidPath, {}},
      {4, "d1", kSmsErrInvalidPath, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    const Walk walk = Scan(SingleName(c.ns, c.start));
    EXPECT_EQ(walk.begin_code, c.begin_code);
    EXPECT_EQ(walk.names, c.expected);
  }
  // A list without names names no name space.
  DataSetNameList* empty = static_cast<DataSetNameList*>(calloc(1, 64));
  // calloc left the name count at zero; only the sizes are filled in, so the list has a valid
  // buffer but no entry to start from.
  empty->bufferSize = 64;
  empty->dataSize = 4;
  EXPECT_EQ(Scan(empty).begin_code, kSmsErrInvalidParameter);
}

// With a selection list, only what an entry includes is returned. That is why the exclude cases
// also carry an include of "C:", and why a file pattern alone returns files without their
// directories.
TEST_F(FileScanTest, SelectionListsDecideWhatIsReturned) {
  tree_.Make("TEMP/t.tmp", "t");
  tree_.Make("TEMPLATES/k.doc", "k");
  tree_.Make("d1/y.TMP", "y");
  struct Case {
    const char* what;
    std::vector<std::pair<int32_t, std::string>> selection;
    Names expected;
  };
  const Case cases[] = {
      {"exclude a directory, not its longer sibling",
       {{2, "C:\\TEMP"}, {3, "C:"}},
       {"C:", "C:a", "C:b", "C:d1/", "C:d1/x", "C:d1/y.TMP", "C:d2/", "C:TEMPLATES/",
        "C:TEMPLATES/k.doc"}},
      {"exclude files by pattern in any case",
       {{8, "*.tmp"}, {3, "C:"}},
       {"C:", "C:a", "C:b", "C:d1/", "C:d1/x", "C:d2/", "C:TEMP/", "C:TEMPLATES/",
        "C:TEMPLATES/k.doc"}},
      {"include only files of one pattern", {{9, "*.TMP"}}, {"C:d1/y.TMP", "C:TEMP/t.tmp"}},
      {"include one directory's tree", {{3, "C:\\d1"}}, {"C:d1/", "C:d1/x", "C:d1/y.TMP"}},
      {"directories by pattern", {{5, "C:TEMP*"}}, {"C:TEMP/", "C:TEMPLATES/"}},
      {"excludes alone return nothing", {{2, "C:\\TEMP"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Walk walk = Scan(SingleName(-2, "C:"), nullptr, SelectionOf(c.selection));
    // When the selection lets nothing through, ScanBegin itself reports kSmsErrNoMoreDataSets, as
    // it must deliver a first data set to succeed. A start that does not exist gives
    // kSmsErrNoDataSets instead.
    if (c.expected.empty()) {
      EXPECT_EQ(walk.begin_code, kSmsErrNoMoreDataSets);
    } else {
      EXPECT_EQ(walk.begin_code, 0u);
    }
    EXPECT_EQ(walk.names, c.expected);
  }
}

TEST_F(FileScanTest, SelectionListsFromTheWireAreCheckedBeforeUse) {
  DataSetNameList* selection = SelectionOf({{3, "C:\\d1"}});
  // A separator position past the name: the copy would be rewritten outside it.
  StoreLe16(reinterpret_cast<uint8_t*>(selection) + kNameListHeadSize + 9 + 2 * 3 + 2, 900);
  // The start name is a good one, so the error can only come from the selection list.
  EXPECT_EQ(Scan(SingleName(-2, "C:"), nullptr, selection).begin_code, kSmsErrInvalidPath);
}

// The entry of name space `ns` of `names`, as name text and both position arrays.
struct Entry {
  std::string name;
  std::vector<uint16_t> names, separators;
  // Lets one EXPECT_EQ compare the name and both position arrays together.
  bool operator==(const Entry&) const = default;
};
Entry EntryOf(DataSetNameList* list, int32_t ns) {
  DataSetNameEntry e;
  Entry out;
  // A name space the list does not hold gives an empty Entry, so the comparison fails instead of
  // reading an unset entry.
  if (NameListFind(list, ns, &e) != 0) return out;
  out.name.assign(e.name, e.nameLength);
  for (uint32_t i = 0; i < e.positionCount; ++i) {
    out.names.push_back(NamePosition(e, i));
    out.separators.push_back(SeparatorPosition(e, i));
  }
  return out;
}

TEST_F(FileScanTest, NamesInEveryNameSpaceWithTheirPositions) {
  tree_.Make("d1/Long Name.text", "L");
  // The 8.3 alias is computed rather than written out, so the test does not depend on how aliases
  // are formed.
  const std::u16string alias = kel::ShortNameOf(u"Long Name.text");
  std::string dos;
  ASSERT_TRUE(kel::AnsiFromWide(alias, &dos));
  SMFileScan scan;
  ScanInformation* info = nullptr;
  DataSetNameList* names = nullptr;
  DataSetNameList* start = SingleName(4, "C:\\d1");
  ASSERT_EQ(scan.ScanBegin(start, nullptr, nullptr, &info, &names), 0u);
  // Freed before the first ScanNext: the scan has to go on without the caller's start list.
  free(start);
  EXPECT_EQ(names->nameCount, 2);
  EXPECT_EQ(EntryOf(names, 4), (Entry{"C:d1/", {0, 2}, {1, 4}}));
  EXPECT_EQ(EntryOf(names, 0), (Entry{"C:D1/", {0, 2}, {1, 4}}));
  EXPECT_EQ(info->parentFlag, 1);
  ASSERT_EQ(scan.ScanNext(&info, &names), 0u);
  // The components "C", "d1" and the file name start at 0, 2 and 5; the separators ":" and "/"
  // stand at 1 and 4. The last component has no separator after it, which is recorded as 0.
  EXPECT_EQ(EntryOf(names, 4), (Entry{"C:d1/Long Name.text", {0, 2, 5}, {1, 4, 0}}));
  EXPECT_EQ(EntryOf(names, 0), (Entry{"C:D1/" + dos, {0, 2, 5}, {1, 4, 0}}));
  EXPECT_EQ(info->parentFlag, 0);
  EXPECT_EQ(info->primarySize, 1u);
  // One byte of data is rounded up to one block of kBlockSize, 512 bytes.
  EXPECT_EQ(info->allocatedSize, 512u);
  ASSERT_EQ(scan.ScanNext(&info, &names), 0u);
  EXPECT_EQ(EntryOf(names, 4), (Entry{"C:d1/x", {0, 2, 5}, {1, 4, 0}}));
  EXPECT_EQ(EntryOf(names, 0), (Entry{"C:D1/X", {0, 2, 5}, {1, 4, 0}}));
  // The data set's record carries the wide name too.
  DataSetNameList* record = nullptr;
  const int32_t spaces[] = {4, 0, 5};
  // The parent directory's name object holds the name of the child returned last, here x, so this
  // must come before the next ScanNext.
  ASSERT_EQ(static_cast<SMDirectoryDataSet*>(scan.parent_data_set())
                ->names()
                ->BuildNameList(spaces, 3, &record),
            0u);
  DataSetNameEntry wide;
  ASSERT_EQ(NameListFind(record, 5, &wide), 0u);
  // The length of a wide name counts bytes, so it is halved to get UTF-16 units.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(wide.name), wide.nameLength / 2),
            u"C:d1\\x");
  EXPECT_EQ(scan.ScanNext(&info, &names), kSmsErrNoMoreDataSets);
}

// The file has a long name, yet its list holds one entry, in name space 4, because HPFS gives no
// 8.3 names.
TEST(FileScanVolumeTest, AnHpfsVolumeGivesNoShortNames) {
  FileTreeMachine tree("HPFS");
  tree.Make("Long Name.text", "L");
  SMFileScan scan;
  ScanInformation* info = nullptr;
  DataSetNameList* names = nullptr;
  DataSetNameList* start = SingleName(-2, "C:");
  ASSERT_EQ(scan.ScanBegin(start, nullptr, nullptr, &info, &names), 0u);
  free(start);
  EXPECT_EQ(names->nameCount, 1);
  ASSERT_EQ(scan.ScanNext(&info, &names), 0u);
  EXPECT_EQ(names->nameCount, 1);
  EXPECT_EQ(EntryOf(names, 4).name, "C:Long Name.text");
}

TEST(FileScanVolumeTest, ADirectoryWithMoreThan65535SubdirectoriesLosesNone) {
  FileTreeMachine tree("NTFS", /*in_memory=*/true);
  // Two more than a 16-bit counter can hold: such a counter would wrap to 1 and lose the rest.
  constexpr int kDirectories = 65537;
  for (int i = 0; i < kDirectories; ++i) {
    ASSERT_EQ(mkdir(tree.Path("s" + std::to_string(i)).c_str(), 0755), 0);
  }
  const std::vector<uint8_t> control = ControlOf(1, true, false);
  const Walk walk = Scan(SingleName(-2, "C:"), &control);
  ASSERT_EQ(walk.begin_code, 0u);
  // The one extra name is the drive itself, which counts as a parent.
  EXPECT_EQ(walk.names.size(), kDirectories + 1u);
  EXPECT_EQ(walk.end_code, kSmsErrNoMoreDataSets);
}

}  // namespace
