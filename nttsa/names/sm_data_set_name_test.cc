/*
 * Builds an editor from a list entry or from a hand-made one, appends components, and compares the
 * text with both position arrays. The cases cover the separator written late, when a component
 * follows one that had none, and names without components.
 */
#include "nttsa/names/sm_data_set_name.h"

#include <gtest/gtest.h>

#include "nttsa/sms/sms_codes.h"

namespace {

TEST(DataSetNameTest, AppendingComponentsKeepsPositionsInStep) {
  DataSetNameList* list = nullptr;
  ASSERT_EQ(NameListMakeSingle(&list, 0, 0, ":", "\\", "C:"), 0u);
  DataSetNameEntry e;
  ASSERT_EQ(NameListGetFirst(list, &e), 0u);
  SMDataSetName name(e);
  FreeNameList(list);  // the editor holds its own copy
  EXPECT_TRUE(name.HasVolume());
  EXPECT_FALSE(name.HasPathBelowVolume());
  ASSERT_EQ(name.AppendComponent("DIR", true), 0u);
  ASSERT_EQ(name.AppendComponent("FILE", false), 0u);
  EXPECT_EQ(name.Text(), "C:DIR\\FILE");
  ASSERT_EQ(name.PositionCount(), 3u);
  // In "C:DIR\FILE" the components start at 0, 2 and 6; ':' stands at 1 and '\' at 5, and the last
  // 0 means that nothing follows FILE.
  const uint16_t names[] = {0, 2, 6}, separators[] = {1, 5, 0};
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(name.NamePositionAt(i), names[i]) << i;
    EXPECT_EQ(name.SeparatorPositionAt(i), separators[i]) << i;
  }
  EXPECT_TRUE(name.HasPathBelowVolume());
  bool follows = true;
  EXPECT_EQ(name.LastComponent(&follows), "FILE");
  EXPECT_FALSE(follows);
  // A component after one without its separator gets the separator first.
  ASSERT_EQ(name.AppendComponent("MORE", true), 0u);
  EXPECT_EQ(name.Text(), "C:DIR\\FILE\\MORE\\");
  EXPECT_EQ(name.LastComponent(&follows), "MORE");
  EXPECT_TRUE(follows);
}

TEST(DataSetNameTest, NamesWithoutComponents) {
  DataSetNameEntry e{};
  e.nameSpaceType = -2;
  // The constructor copies the text and does not write through the pointer, so a literal can stand
  // here.
  e.name = const_cast<char*>("Registry");
  e.nameLength = 8;
  SMDataSetName registry(e);
  EXPECT_TRUE(registry.HasVolume());
  e.nameSpaceType = 4;
  SMDataSetName plain(e);
  EXPECT_FALSE(plain.HasVolume());
  bool follows = true;
  EXPECT_EQ(plain.LastComponent(&follows), "");
  EXPECT_FALSE(follows);
}

}  // namespace
