/*
 * Checks the names a path produces against literal expected text. Each test records operations on
 * a fresh SMNameSpacePath, then reads the result back as GetName or GetWideName text, as a record
 * entry, or as a whole list. The helpers turn an entry's positions and text into vectors and
 * strings, so that gtest can compare them and print differences. Several tests change the path
 * between reads, so they also check that a cached name or list is dropped when an operation, an
 * undo or the trailing-separator flag changes the result.
 */
#include "nttsa/names/sm_name_space_path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nttsa/record/sidf_test_util.h"
#include "nttsa/sms/sms_codes.h"

namespace {

using sidf_test::Bytes;
using sidf_test::Hex;

// Both position arrays of an entry have positionCount elements, one pair per component. A
// separator position of 0 means that no separator follows that component.
std::vector<uint16_t> Names(const DataSetNameEntry& e) {
  std::vector<uint16_t> out;
  for (uint32_t i = 0; i < e.positionCount; ++i) out.push_back(NamePosition(e, i));
  return out;
}
std::vector<uint16_t> Separators(const DataSetNameEntry& e) {
  std::vector<uint16_t> out;
  for (uint32_t i = 0; i < e.positionCount; ++i) out.push_back(SeparatorPosition(e, i));
  return out;
}
// Builds from nameLength, not from the terminator, so a wrong length shows up as a wrong string.
std::string Narrow(const DataSetNameEntry& e) { return std::string(e.name, e.nameLength); }

TEST(NameSpacePathTest, ComponentsGetSeparatorsAndTheRecordFormLosesTheOneAfterTheVolume) {
  SMNameSpacePath path;
  ASSERT_EQ(path.SetName("C:", 4), 0u);
  EXPECT_STREQ(path.GetName(4), "C:/");
  ASSERT_EQ(path.AddComponent("DIR", SMNameSpacePath::kAtEnd, 4), 0u);
  EXPECT_STREQ(path.GetName(4), "C:/DIR");
  // In C:DIR the components start at bytes 0 and 2. The first separator is the colon at 1, and the
  // last is 0 because nothing follows DIR.
  DataSetNameEntry e;
  ASSERT_EQ(path.GetDataSetName(4, &e), 0u);
  EXPECT_EQ(Narrow(e), "C:DIR");
  EXPECT_EQ(Names(e), (std::vector<uint16_t>{0, 2}));
  EXPECT_EQ(Separators(e), (std::vector<uint16_t>{1, 0}));
  EXPECT_EQ(e.selectionType, kDataSetNameMarker);

  ASSERT_EQ(path.AddComponent("FILE", SMNameSpacePath::kAtEnd, 4), 0u);
  EXPECT_STREQ(path.GetName(4), "C:/DIR/FILE");
  // Inserted before the second component: the separators go around it.
  ASSERT_EQ(path.AddComponent("X", 2, 4), 0u);
  // The volume counts as component 1, so index 2 falls between C: and DIR.
  EXPECT_STREQ(path.GetName(4), "C:/X/DIR/FILE");
  ASSERT_EQ(path.AddComponent("D:", 0, 4), 0u);
  // The slash seen after C: so far came from the output form and was not part of the recorded
  // text. With D: in front, that slash goes after the first colon only, and C: now runs straight
  // into X.
  EXPECT_STREQ(path.GetName(4), "D:/C:X/DIR/FILE");
}

TEST(NameSpacePathTest, WideNamesCarryThePrefixAndTwoByteTerminators) {
  SMNameSpacePath path;
  ASSERT_EQ(path.SetName(u"C:\\A"), 0u);
  // The prefix is recorded as text at the start, yet it appears once in GetWideName and not at all
  // in the record form.
  ASSERT_EQ(path.AddComponent(u"\\\\?\\", 0), 0u);
  EXPECT_EQ(std::u16string(path.GetWideName()), u"\\\\?\\C:\\A");
  DataSetNameEntry e;
  ASSERT_EQ(path.GetDataSetName(5, &e), 0u);
  EXPECT_EQ(e.nameLength, 6);  // C:A in UTF-16
  // Reads two bytes past nameLength to cover the wide terminator: 6 bytes of name plus 2.
  EXPECT_EQ(Bytes(e.name, e.name + 8), Hex("43 00 3A 00 41 00 00 00"));
  EXPECT_EQ(Names(e), (std::vector<uint16_t>{0, 4}));  // byte offsets
  EXPECT_EQ(Separators(e), (std::vector<uint16_t>{2, 0}));
  // The root's search pattern: a component after a lone volume.
  SMNameSpacePath root;
  ASSERT_EQ(root.SetName(u"C:"), 0u);
  ASSERT_EQ(root.AddComponent(u"\\\\?\\", 0), 0u);
  ASSERT_EQ(root.AddComponent(u"*", SMNameSpacePath::kAtEnd), 0u);
  EXPECT_EQ(std::u16string(root.GetWideName()), u"\\\\?\\C:\\*");
  ASSERT_EQ(root.UndoAddComponent(5), 0u);
  EXPECT_EQ(std::u16string(root.GetWideName()), u"\\\\?\\C:\\");
}

TEST(NameSpacePathTest, DroppingAndUndoing) {
  SMNameSpacePath path;
  ASSERT_EQ(path.SetName("C:DIR/FILE", 4), 0u);
  ASSERT_EQ(path.DropLastComponent(4), 0u);
  // Dropping FILE leaves C:DIR/ as the text, so this last slash is the kept separator; the
  // trailing-separator flag is off here.
  EXPECT_STREQ(path.GetName(4), "C:/DIR/");
  ASSERT_EQ(path.UndoDropComponent(4), 0u);
  EXPECT_STREQ(path.GetName(4), "C:/DIR/FILE");

  SMNameSpacePath root;
  // A lone volume is itself the last component, so dropping it leaves nothing. The result is an
  // empty string and not null, because the journal still holds operations.
  ASSERT_EQ(root.SetName("C:", 4), 0u);
  ASSERT_EQ(root.DropLastComponent(4), 0u);
  EXPECT_STREQ(root.GetName(4), "");

  // Undo right after the insertion removes it; after a later operation of the same name space
  // it changes nothing.
  SMNameSpacePath undo;
  ASSERT_EQ(undo.SetName("C:", 4), 0u);
  ASSERT_EQ(undo.AddComponent("A", SMNameSpacePath::kAtEnd, 4), 0u);
  ASSERT_EQ(undo.UndoAddComponent(4), 0u);
  EXPECT_STREQ(undo.GetName(4), "C:/");
  // The undone insertion was the last element of the journal, so it is erased and only the SetName
  // remains.
  EXPECT_EQ(undo.OperationCount(), 1u);
  ASSERT_EQ(undo.AddComponent("A", SMNameSpacePath::kAtEnd, 4), 0u);
  ASSERT_EQ(undo.SetName("B", 4), 0u);
  ASSERT_EQ(undo.UndoAddComponent(4), 0u);
  // SetName appends without a separator: C:, A and B give C:AB, shown as C:/AB. The refused undo
  // still returns 0, so only the name tells that nothing changed.
  EXPECT_STREQ(undo.GetName(4), "C:/AB");
  // An insertion of another name space behind later operations is disabled, not removed.
  ASSERT_EQ(undo.AddComponent("X", SMNameSpacePath::kAtEnd, 0), 0u);
  ASSERT_EQ(undo.SetName("Q", 4), 0u);
  // Only operations of name space 0 decide whether this undo applies; the later SetName of name
  // space 4 does not block it, and Q must survive.
  ASSERT_EQ(undo.UndoAddComponent(0), 0u);
  EXPECT_STREQ(undo.GetName(0), "");
  EXPECT_STREQ(undo.GetName(4), "C:/ABQ");
}

TEST(NameSpacePathTest, DosNamesAreUpperCaseAndEmptyJournalGivesNull) {
  SMNameSpacePath path;
  EXPECT_EQ(path.GetName(4), nullptr);
  // EmptyName on an empty journal succeeds without recording, so the name stays null instead of
  // becoming an empty string.
  EXPECT_EQ(path.EmptyName(4), 0u);
  EXPECT_EQ(path.OperationCount(), 0u);
  ASSERT_EQ(path.SetName("c:progra~1/readme.txt", 0), 0u);
  EXPECT_STREQ(path.GetName(0), "C:/PROGRA~1/README.TXT");
  uint32_t code = 0;
  // A valid name space without text also gives an empty string, so the completion code is what
  // tells the two apart.
  EXPECT_STREQ(path.GetName(7, &code), "");
  EXPECT_EQ(code, kSmsErrInvalidNameSpace);
}

TEST(NameSpacePathTest, TrailingSeparatorNamesADirectory) {
  // `built` is the recorded text; `name` and the record fields are expected while the flag is set,
  // `plain` after it is cleared.
  struct Case {
    const char* built;
    const char* name;
    const char* record;
    std::vector<uint16_t> names, separators;
    const char* plain;
  };
  // The flag gives the last component a separator position too: C:DIR/SUB/ has one at 9 where it
  // would otherwise be 0. A volume root gets no second slash, and its record stays C: with the
  // colon as its separator.
  const Case cases[] = {
      {"C:", "C:/", "C:", {0}, {1}, "C:/"},
      {"C:DIR", "C:/DIR/", "C:DIR/", {0, 2}, {1, 5}, "C:/DIR"},
      {"C:DIR/SUB", "C:/DIR/SUB/", "C:DIR/SUB/", {0, 2, 6}, {1, 5, 9}, "C:/DIR/SUB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.built);
    SMNameSpacePath path;
    ASSERT_EQ(path.SetName(c.built, 4), 0u);
    path.SetTrailingSeparator(true);
    EXPECT_STREQ(path.GetName(4), c.name);
    DataSetNameEntry e;
    ASSERT_EQ(path.GetDataSetName(4, &e), 0u);
    EXPECT_EQ(Narrow(e), c.record);
    EXPECT_EQ(Names(e), c.names);
    EXPECT_EQ(Separators(e), c.separators);
    // The flag is not a journal operation, but changing it must still discard the cached name.
    path.SetTrailingSeparator(false);
    EXPECT_STREQ(path.GetName(4), c.plain);
  }
}

// A file's names in the order the scan returns them: long, 8.3, wide.
void BuildFile(SMNameSpacePath* path) {
  // The ASSERT macros return from the enclosing function, so this helper has to be void, and a
  // failure here does not stop the calling test. Name spaces first appear in the order 4, 0, 5.
  ASSERT_EQ(path->SetName("C:DIR", 4), 0u);
  ASSERT_EQ(path->SetName("C:DIR", 0), 0u);
  ASSERT_EQ(path->SetName(u"C:\\DIR"), 0u);
  ASSERT_EQ(path->AddComponent(u"\\\\?\\", 0), 0u);
  ASSERT_EQ(path->AddComponent(u"F.txt", SMNameSpacePath::kAtEnd), 0u);
  ASSERT_EQ(path->AddComponent("F.txt", SMNameSpacePath::kAtEnd, 4), 0u);
  ASSERT_EQ(path->AddComponent("F.txt", SMNameSpacePath::kAtEnd, 0), 0u);
}

const Bytes& GoldenFileList() {
  static const Bytes golden = Hex(
      "7B 00 79 00 03 00"
      // name space 4: C:DIR/F.txt, names 0 2 6, separators 1 5 0
      "04 00 00 00 FD FC FB FA 03 00 00 02 00 06 00 01 00 05 00 00 00 0B 00"
      "43 3A 44 49 52 2F 46 2E 74 78 74 00"
      // name space 0: upper case
      "00 00 00 00 FD FC FB FA 03 00 00 02 00 06 00 01 00 05 00 00 00 0B 00"
      "43 3A 44 49 52 2F 46 2E 54 58 54 00"
      // name space 5: C:DIR\F.txt in UTF-16, byte positions 0 4 12, separators 2 10 0
      "05 00 00 00 FD FC FB FA 03 00 00 04 00 0C 00 02 00 0A 00 00 00 16 00"
      "43 00 3A 00 44 00 49 00 52 00 5C 00 46 00 2E 00 74 00 78 00 74 00 00 00");
  return golden;
}

TEST(NameSpacePathTest, BuildNameListWritesOneEntryPerNameSpaceInOrder) {
  SMNameSpacePath path;
  BuildFile(&path);
  const int32_t spaces[] = {4, 0, 5};
  DataSetNameList* list = nullptr;
  ASSERT_EQ(path.BuildNameList(spaces, 3, &list), 0u);
  // Comparing raw bytes over bufferSize pins the layout, the terminators and the total size
  // together.
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(list);
  EXPECT_EQ(Bytes(bytes, bytes + list->bufferSize), GoldenFileList());
  // Unchanged names give the cached list itself.
  DataSetNameList* again = nullptr;
  ASSERT_EQ(path.BuildNameList(spaces, 3, &again), 0u);
  EXPECT_EQ(again, list);
  // The path caches one list, so a request for other name spaces replaces it; `list` must not be
  // read after this.
  const int32_t two[] = {4, 5};
  ASSERT_EQ(path.BuildNameList(two, 2, &again), 0u);
  EXPECT_EQ(again->nameCount, 2);
}

TEST(NameSpacePathTest, AddNameListTakesEveryNameAndTurnsBackslashesOfNarrowNames) {
  DataSetNameList* start = nullptr;
  ASSERT_EQ(NameListMakeSingle(&start, 4, 0, ":", "\\", "C:\\DIR\\A"), 0u);
  SMNameSpacePath path;
  ASSERT_EQ(path.AddNameList(start), 0u);
  EXPECT_STREQ(path.GetName(4), "C:/DIR/A");
  std::vector<int32_t> spaces;
  ASSERT_EQ(path.NameSpacesInPath(&spaces), 0u);
  EXPECT_EQ(spaces, (std::vector<int32_t>{4}));
  // The caller's list is not changed.
  DataSetNameEntry e;
  ASSERT_EQ(NameListGetFirst(start, &e), 0u);
  EXPECT_EQ(Narrow(e), "C:\\DIR\\A");
  // NameListMakeSingle's list belongs to the test and is freed after its last read. Lists from
  // BuildNameList live in their path and are not freed.
  FreeNameList(start);

  // A list the engine built goes back in whole.
  SMNameSpacePath file;
  BuildFile(&file);
  const int32_t all[] = {4, 0, 5};
  DataSetNameList* list = nullptr;
  ASSERT_EQ(file.BuildNameList(all, 3, &list), 0u);
  SMNameSpacePath copy;
  // `list` lives inside `file`, so `file` must not change before this call has taken its copy. The
  // list holds names without the prefix, and GetWideName puts it back.
  ASSERT_EQ(copy.AddNameList(list), 0u);
  EXPECT_STREQ(copy.GetName(4), "C:/DIR/F.txt");
  EXPECT_STREQ(copy.GetName(0), "C:/DIR/F.TXT");
  EXPECT_EQ(std::u16string(copy.GetWideName()), u"\\\\?\\C:\\DIR\\F.txt");
  ASSERT_EQ(copy.NameSpacesInPath(&spaces), 0u);
  EXPECT_EQ(spaces, (std::vector<int32_t>{4, 0, 5}));
  // The list still holds a name for name space 0, but the later EmptyName takes that name space
  // out of the result.
  ASSERT_EQ(copy.EmptyName(0), 0u);
  ASSERT_EQ(copy.NameSpacesInPath(&spaces), 0u);
  EXPECT_EQ(spaces, (std::vector<int32_t>{4, 5}));
}

TEST(NameSpacePathTest, CopyPathCompactsToTheSameNames) {
  SMNameSpacePath file;
  BuildFile(&file);
  file.SetTrailingSeparator(true);
  // One operation drops F.txt from all three names. SUB is then added to name space 4 only, so the
  // names differ when they are copied.
  ASSERT_EQ(file.DropLastComponent(kNameSpaceAll), 0u);
  ASSERT_EQ(file.AddComponent("SUB", SMNameSpacePath::kAtEnd, 4), 0u);
  SMNameSpacePath copy;
  ASSERT_EQ(copy.CopyPath(file), 0u);
  // Nine recorded operations shrink to one for each of the three names.
  EXPECT_EQ(copy.OperationCount(), 3u);
  for (int32_t ns : {4, 0}) EXPECT_STREQ(copy.GetName(ns), file.GetName(ns)) << ns;
  EXPECT_EQ(std::u16string(copy.GetWideName()), std::u16string(file.GetWideName()));
  EXPECT_STREQ(copy.GetName(4), "C:/DIR/SUB/");
  EXPECT_EQ(std::u16string(copy.GetWideName()), u"\\\\?\\C:\\DIR\\");
  // Further components land where they would have in the original.
  ASSERT_EQ(copy.AddComponent(u"x", SMNameSpacePath::kAtEnd), 0u);
  copy.SetTrailingSeparator(false);
  EXPECT_EQ(std::u16string(copy.GetWideName()), u"\\\\?\\C:\\DIR\\x");
}

TEST(NameSpacePathTest, VolumeTests) {
  SMNameSpacePath path;
  ASSERT_EQ(path.SetName("C:", 4), 0u);
  EXPECT_TRUE(path.HasVolume(4));
  EXPECT_TRUE(path.IsVolumeRoot(4));
  path.SetTrailingSeparator(true);
  // The separator that the flag adds does not count as something following the volume.
  EXPECT_TRUE(path.IsVolumeRoot(4));
  ASSERT_EQ(path.AddComponent("A", SMNameSpacePath::kAtEnd, 4), 0u);
  EXPECT_FALSE(path.IsVolumeRoot(4));
  SMNameSpacePath bare;
  ASSERT_EQ(bare.SetName("DIR", 4), 0u);
  EXPECT_FALSE(bare.HasVolume(4));
  // A name without a volume also answers true, so a caller that needs a real volume root has to
  // ask HasVolume too.
  EXPECT_TRUE(bare.IsVolumeRoot(4));
}

TEST(NameSpacePathTest, AFullJournalAnswersTheContainersCode) {
  SMNameSpacePath path;
  for (uint32_t i = 0; i < SMNameSpacePath::kMaxOperations; ++i) ASSERT_EQ(path.SetName("a", 4), 0u);
  EXPECT_EQ(path.SetName("a", 4), 0xFFFA0302u);
  // Each SetName added one character and no separator, so the length equals the number of accepted
  // operations and shows that the rejected one left no text.
  EXPECT_EQ(std::strlen(path.GetName(4)), SMNameSpacePath::kMaxOperations);
  // Compaction has to work on a full journal. It merges the 65535 pieces into one operation, which
  // makes room for new ones.
  ASSERT_EQ(path.CompactJournal(), 0u);
  EXPECT_EQ(path.OperationCount(), 1u);
}

}  // namespace
