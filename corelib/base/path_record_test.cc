/*
 * Checks path records by their text and return values and, where the layout matters, by their raw
 * offsets. Tables cover splitting, appending, prepending and counting, with a fresh record for
 * each row. Calls that fail are followed by a look at the text, because the record must keep its
 * old path. The walk tests step in both directions, since hidden components stay in the buffer and
 * must come back unchanged or, after a write, not at all.
 */
#include "corelib/base/path_record.h"

#include <gtest/gtest.h>

#include <string>

#include "corelib/base/volume_name.h"

namespace corelib {
namespace {

// A default record, freed at the end of the test.
class Path {
 public:
  // Without a text the record stays empty, so a test can make the first write itself and look at
  // its result.
  explicit Path(const char* text = nullptr, uint32_t capacity = kDefaultPathCapacity)
      : record_(PATH_New(capacity)) {
    if (text != nullptr) {
      EXPECT_EQ(PATH_SetText(record_, text), 0) << text;
    }
  }
  ~Path() { PATH_Free(record_); }
  PathRecord* operator->() const { return record_; }
  PathRecord* get() const { return record_; }
  std::string text() const { return PATH_GetText(record_); }
  std::string part() const { return PATH_GetPathPart(record_); }
  // The full text runs straight into the path part, so taking off the part's length leaves the
  // volume.
  std::string volume() const { return text().substr(0, text().size() - part().size()); }

 private:
  PathRecord* record_;
};

TEST(PathRecord, NewRecordIsEmpty) {
  Path path;
  EXPECT_EQ(path.text(), "");
  EXPECT_EQ(path.part(), "");
  EXPECT_EQ(path->volume_start, 81);
  EXPECT_EQ(path->end, 81);
  EXPECT_EQ(path->extent, 81);
  // 81 bytes of volume area, the path characters and one NUL.
  EXPECT_EQ(path->buffer_size, 1024 + 82);
  EXPECT_EQ(path->separator, '\\');
  EXPECT_EQ(PATH_ComponentCount(path.get()), 0);
}

// The volume and part are what the record holds after the call. Each row starts from an empty
// record, so a refused text leaves both empty.
struct SetTextCase {
  const char* text;
  int result;
  const char* volume;
  const char* part;
};

// "SYS:PUBLIC" gains a root separator while "C:dir" stays relative, because only volume types 1
// and 2 force a root. "SRV\SYS:" is stored with a slash, so the volume text need not equal the
// input. The last three rows fail when the volume is set, before a path part is written.
TEST(PathRecord, SetTextSplitsVolumeAndPathPart) {
  const SetTextCase cases[] = {
      {"C:\\dir\\file", 0, "C:", "\\dir\\file"},
      {"C:dir", 0, "C:", "dir"},
      {"C:", 0, "C:", ""},
      {"SYS:PUBLIC", 0, "SYS:", "\\PUBLIC"},
      {"SRV/SYS:", 0, "SRV/SYS:", ""},
      {"SRV\\SYS:\\x", 0, "SRV/SYS:", "\\x"},
      {"\\\\SRV\\SHARE", 0, "\\\\SRV\\SHARE", ""},
      {"\\\\SRV\\SHARE\\dir\\", 0, "\\\\SRV\\SHARE", "\\dir"},
      {"\\dir\\sub", 0, "", "\\dir\\sub"},
      {"rel\\x", 0, "", "rel\\x"},
      {"\\", 0, "", "\\"},
      {"\\\\SRV", -1, "", ""},
      {"SRV/SYS:,4\\x", -1, "", ""},
      {"[T]SRV/VOL:\\x", -1, "", ""},
  };
  for (const SetTextCase& c : cases) {
    Path path;
    EXPECT_EQ(PATH_SetText(path.get(), c.text), c.result) << c.text;
    EXPECT_EQ(path.volume(), c.volume) << c.text;
    EXPECT_EQ(path.part(), c.part) << c.text;
  }
}

TEST(PathRecord, SetTextReadsTheCallersTextOnly) {
  // A literal lives in read-only memory: the split point is never written into it.
  static const char* const kReadOnly = "\\\\SRV\\SHARE\\dir";
  Path path;
  EXPECT_EQ(PATH_SetText(path.get(), kReadOnly), 0);
  EXPECT_EQ(path.text(), kReadOnly);
}

TEST(PathRecord, SetTextLimits) {
  Path path("C:\\keep");
  // One character over kMaxPathText, so it is refused before the volume is looked at.
  std::string too_long(1106, 'a');
  EXPECT_EQ(PATH_SetText(path.get(), too_long.c_str()), -1);
  EXPECT_EQ(path.text(), "C:\\keep");
  // The volume is accepted, the path part does not fit: the new volume stays.
  std::string long_part = "D:\\" + std::string(1100, 'a');
  // 1103 characters pass the length check for the whole text, but the path part of 1101 exceeds
  // the capacity of 1024. By then "D:" has replaced "C:", and the old part remains behind it.
  EXPECT_EQ(PATH_SetText(path.get(), long_part.c_str()), -1);
  EXPECT_EQ(path.text(), "D:\\keep");
}

TEST(PathRecord, SetPathPartDropsOneTrailingSeparatorAndChecksCapacity) {
  Path path("C:\\x");
  EXPECT_EQ(PATH_SetPathPart(path.get(), "\\dir\\"), 0);
  EXPECT_EQ(path.text(), "C:\\dir");
  EXPECT_EQ(PATH_SetPathPart(path.get(), "\\"), 0);
  EXPECT_EQ(path.text(), "C:\\");
  EXPECT_TRUE(PATH_IsRootOnly(path.get()));

  // Setting and appending have different limits. With capacity 8, setting takes up to 7
  // characters, while appending "f" to the 6 of "\abcde" adds a separator and fills all 8.
  Path small(nullptr, 8);
  EXPECT_EQ(PATH_SetPathPart(small.get(), "\\abcdef"), 0);   // 7 characters
  EXPECT_EQ(PATH_SetPathPart(small.get(), "\\abcdefg"), -1);  // 8 = capacity
  EXPECT_EQ(small.part(), "\\abcdef");
  // Appending reaches exactly capacity characters.
  EXPECT_EQ(PATH_SetPathPart(small.get(), "\\abcde"), 0);
  EXPECT_EQ(PATH_Append(small.get(), "f"), 0);
  EXPECT_EQ(small.part(), "\\abcde\\f");
  EXPECT_EQ(PATH_Append(small.get(), "g"), -1);
  EXPECT_EQ(small.part(), "\\abcde\\f");
}

struct AppendCase {
  const char* start;
  const char* appended;
  int result;
  const char* part;
};

// For "\a\b" with "..\..\..\c", two steps back succeed and the third finds only the root, so both
// components are shown again. ".hidden" is a plain name, since its dot is followed by neither a
// separator, a dot nor the end.
TEST(PathRecord, AppendTable) {
  const AppendCase cases[] = {
      {"\\a\\x", "..\\b", 0, "\\a\\b"},
      {"\\a", "..", 0, "\\"},
      {"\\", "..", -1, "\\"},
      {"\\a\\b", "..\\..\\..\\c", -1, "\\a\\b"},
      {"\\a", ".", 0, "\\a"},
      {"\\a", ".\\b", 0, "\\a\\b"},
      {"\\a", ".hidden", 0, "\\a\\.hidden"},
      {"\\a", "b\\", 0, "\\a\\b"},
      {"", "\\b", 0, "\\b"},
      {"", "b", 0, "b"},
      {"\\", "b", 0, "\\b"},
      {"\\a", "\\b\\c", 0, "\\a\\b\\c"},
      {"rel", "x", 0, "rel\\x"},
      {"\\a\\b", "..\\", 0, "\\a"},
  };
  for (const AppendCase& c : cases) {
    Path path;
    ASSERT_EQ(PATH_SetPathPart(path.get(), c.start), 0);
    EXPECT_EQ(PATH_Append(path.get(), c.appended), c.result) << c.start << " + " << c.appended;
    EXPECT_EQ(path.part(), c.part) << c.start << " + " << c.appended;
    // After success and failure alike, no component may be left hidden.
    EXPECT_EQ(path->end, path->extent) << c.start << " + " << c.appended;
  }
}

// The prefix goes into the path part, drive included; the volume area is not used. A trailing
// separator on the prefix is not doubled, and a part that is empty or just the root is replaced.
TEST(PathRecord, PrependMakesAbsolute) {
  const struct {
    const char* start;
    const char* prefix;
    int result;
    const char* part;
  } cases[] = {
      {"data\\x", "C:\\work", 0, "C:\\work\\data\\x"},
      {"\\data", "C:\\work\\", 0, "C:\\work\\data"},
      {".", "C:\\work", 0, "C:\\work"},
      {"", "C:\\work", 0, "C:\\work"},
      {"\\", "\\top", 0, "\\top"},
  };
  for (const auto& c : cases) {
    Path path;
    ASSERT_EQ(PATH_SetPathPart(path.get(), c.start), 0);
    EXPECT_EQ(PATH_Prepend(path.get(), c.prefix), c.result) << c.start;
    EXPECT_EQ(path.part(), c.part) << c.start;
  }
  Path small(nullptr, 8);
  ASSERT_EQ(PATH_SetPathPart(small.get(), "abc"), 0);
  // "abc" ends at byte 84 of 90, which leaves 6; the prefix needs 7 characters and a separator.
  EXPECT_EQ(PATH_Prepend(small.get(), "\\longer"), -1);
  EXPECT_EQ(small.part(), "abc");
}

TEST(PathRecord, StepBackAndForward) {
  Path path("C:\\a\\b");
  char component[8];
  // The return value is the path part that is still visible, not the hidden component.
  EXPECT_STREQ(PATH_StepBack(path.get(), component, sizeof(component)), "\\a");
  EXPECT_STREQ(component, "b");
  EXPECT_STREQ(PATH_StepBack(path.get(), component, sizeof(component)), "\\");
  EXPECT_STREQ(component, "a");
  EXPECT_EQ(path.text(), "C:\\");
  // At the root nothing is hidden, and the component buffer is emptied so that no earlier name
  // stays in it.
  EXPECT_EQ(PATH_StepBack(path.get(), component, sizeof(component)), nullptr);
  EXPECT_STREQ(component, "");
  // The last, failed step back is not counted: only b and a were hidden.
  EXPECT_EQ(PATH_StepForwardAll(path.get()), 2);
  EXPECT_EQ(path.text(), "C:\\a\\b");

  EXPECT_NE(PATH_StepBack(path.get(), nullptr, 0), nullptr);
  EXPECT_EQ(PATH_StepForwardAll(path.get()), 1);
  EXPECT_EQ(path.text(), "C:\\a\\b");
  EXPECT_EQ(PATH_StepForward(path.get()), nullptr);
}

TEST(PathRecord, StepBackCutsTheComponentToItsBuffer) {
  Path path("\\dir\\averylongname");
  char component[5];
  PATH_StepBack(path.get(), component, sizeof(component));
  // Five bytes hold four characters and the NUL.
  EXPECT_STREQ(component, "aver");
  char removed[3];
  PATH_RemoveLast(path.get(), removed, sizeof(removed));
  EXPECT_STREQ(removed, "di");
  EXPECT_EQ(path.part(), "\\");
  // The removal also dropped "averylongname", hidden by the step before, so there is nothing to
  // return to.
  EXPECT_EQ(PATH_StepForward(path.get()), nullptr);
}

TEST(PathRecord, RewindToRootThenForwardOneByOne) {
  Path path("a\\b\\c");
  // A relative path rewinds to an empty part, a rooted one to its separator.
  EXPECT_EQ(PATH_RewindToRoot(path.get()), 3);
  EXPECT_EQ(path.part(), "");
  // The result reads as a single name because a NUL still stands in front of the next hidden
  // component.
  EXPECT_STREQ(PATH_StepForward(path.get()), "a");
  EXPECT_STREQ(PATH_StepForward(path.get()), "b");
  EXPECT_STREQ(PATH_StepForward(path.get()), "c");
  EXPECT_EQ(PATH_StepForward(path.get()), nullptr);
  EXPECT_EQ(path.part(), "a\\b\\c");

  Path rooted("C:\\x\\y");
  EXPECT_EQ(PATH_RewindToRoot(rooted.get()), 2);
  EXPECT_EQ(rooted.text(), "C:\\");
  // A second rewind hides nothing and must not disturb the saved first character, which the next
  // step puts back.
  EXPECT_EQ(PATH_RewindToRoot(rooted.get()), 0);
  EXPECT_STREQ(PATH_StepForward(rooted.get()), "x");
  EXPECT_EQ(rooted.text(), "C:\\x");
  // Asking for more steps than there are hidden components is allowed; the answer is the number
  // shown.
  EXPECT_EQ(PATH_StepForwardN(rooted.get(), 5), 1);
  EXPECT_EQ(rooted.text(), "C:\\x\\y");
}

TEST(PathRecord, WritingForgetsHiddenComponents) {
  Path path("\\a\\b\\c");
  PATH_RewindToRoot(path.get());
  // The new component overwrites the hidden ones, so a, b and c cannot be shown again.
  ASSERT_EQ(PATH_Append(path.get(), "z"), 0);
  EXPECT_EQ(path.part(), "\\z");
  EXPECT_EQ(PATH_StepForward(path.get()), nullptr);
  // A walk begun after a truncation starts afresh.
  Path relative("a\\b");
  PATH_RewindToRoot(relative.get());
  ASSERT_EQ(PATH_SetText(relative.get(), "C:"), 0);
  ASSERT_EQ(PATH_SetPathPart(relative.get(), "x\\y"), 0);
  // A saved character left over from the first walk would make this answer 0, as if the path were
  // already rewound.
  EXPECT_EQ(PATH_RewindToRoot(relative.get()), 2);
}

TEST(PathRecord, ComponentsAndRoot) {
  const struct {
    const char* part;
    int count;
    const char* last;
    int rooted;
  } cases[] = {{"\\", 0, "", 1}, {"\\a\\b", 2, "b", 1}, {"a\\b", 2, "b", 0}, {"", 0, "", 0}, {"a", 1, "a", 0}};
  for (const auto& c : cases) {
    Path path;
    ASSERT_EQ(PATH_SetPathPart(path.get(), c.part), 0);
    // The count is 0 for both a bare root and an empty part, so only PATH_IsRooted tells them
    // apart.
    EXPECT_EQ(PATH_ComponentCount(path.get()), c.count) << c.part;
    EXPECT_STREQ(PATH_GetLastComponent(path.get()), c.last) << c.part;
    EXPECT_EQ(PATH_IsRooted(path.get()), c.rooted) << c.part;
  }
}

TEST(PathRecord, CompareIgnoresCaseAndOrdersVolumePrefixesFirst) {
  Path lower("c:\\DIR");
  Path upper("C:\\dir");
  EXPECT_EQ(PATH_Compare(lower.get(), upper.get()), 0);
  // The path parts are equal here, so the volumes decide. "\\SRV\SH" is a prefix of "\\SRV\SHARE"
  // and sorts first, and no volume at all sorts before either.
  Path short_volume("\\\\SRV\\SH\\x");
  Path long_volume("\\\\SRV\\SHARE\\x");
  EXPECT_LT(PATH_Compare(short_volume.get(), long_volume.get()), 0);
  EXPECT_GT(PATH_Compare(long_volume.get(), short_volume.get()), 0);
  Path none("\\x");
  EXPECT_LT(PATH_Compare(none.get(), short_volume.get()), 0);
  Path other("C:\\other");
  EXPECT_NE(PATH_Compare(upper.get(), other.get()), 0);
}

TEST(PathRecord, CopyAndClone) {
  Path path("C:\\a\\b");
  PATH_StepBack(path.get(), nullptr, 0);
  PathRecord* clone = PATH_Clone(path.get());
  // A clone has room for one character more than its source: 1106 - 81 = 1025.
  EXPECT_EQ(clone->buffer_size - 82, 1025);
  EXPECT_STREQ(PATH_GetText(clone), "C:\\a");
  // Hidden components travel with the copy.
  EXPECT_STREQ(PATH_StepForward(clone), "b");
  EXPECT_STREQ(PATH_GetText(clone), "C:\\a\\b");
  PATH_Free(clone);

  // The source reaches byte 85 with its hidden component: a target of 85 bytes cannot hold it.
  Path small(nullptr, 3);
  ASSERT_EQ(PATH_SetText(small.get(), "C:\\x"), 0);
  EXPECT_EQ(PATH_Copy(path.get(), small.get()), -1);
  EXPECT_EQ(small.text(), "C:\\x");
}

TEST(PathRecord, VolumesInAndOut) {
  Path path("\\dir");
  VolumeName volume;
  VOL_Parse(&volume, "\\\\SRV\\SHARE");
  // The volume is written in front of the path part, which keeps its place and text.
  EXPECT_EQ(PATH_SetVolume(path.get(), &volume), 0);
  EXPECT_EQ(path.text(), "\\\\SRV\\SHARE\\dir");
  VOL_Parse(&volume, "SRV/SYS:,4");
  // A volume with a comma suffix can be parsed but not stored; the earlier volume has to survive
  // the refusal.
  EXPECT_EQ(PATH_SetVolume(path.get(), &volume), -1);
  VolumeName none;
  EXPECT_EQ(PATH_SetVolume(path.get(), &none), -1);
  EXPECT_EQ(path.text(), "\\\\SRV\\SHARE\\dir");

  VolumeName read;
  PATH_GetVolume(path.get(), &read);
  EXPECT_EQ(read.type, 4u);
  EXPECT_STREQ(read.text, "\\\\SRV\\SHARE");
  // Without a volume text the record keeps its previous contents.
  Path bare("\\x");
  PATH_GetVolume(bare.get(), &read);
  EXPECT_EQ(read.type, 4u);
}

}  // namespace
}  // namespace corelib
