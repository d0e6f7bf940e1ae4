/*
 * Exercises the growable text buffer through its public functions, with capacities worked out by
 * hand from the sizes requested. The tests hold the buffer through one pointer that starts null,
 * let the calls create and replace the block behind it, and free it at the end. Refused calls are
 * followed by a check that the earlier text survived. Capacity is the size asked for less two,
 * which gives the expected numbers.
 */
#include "tsaresp/protocol/string_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(TsaStringBufferTest, CopyIntoEmptyPointerSizesTheBuffer) {
  StringBuffer* b = nullptr;
  const std::string text(300, 'a');
  char* out = CopyToStringBuffer(&b, text.c_str(), -1);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out, StringBufferText(b));
  EXPECT_EQ(b->capacity, 554);  // requested 300 + 256, capacity two less
  EXPECT_EQ(std::string(out), text);
  FreeStringBuffer(&b);
  EXPECT_EQ(b, nullptr);
  FreeStringBuffer(&b);  // already null: nothing happens
}

TEST(TsaStringBufferTest, AppendEmptyToEmptyPointer) {
  StringBuffer* b = nullptr;
  char* out = AppendToStringBuffer(&b, "", -1);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "");
  // Append asks for one byte more than copy does: 0 + 0 + 256 + 1.
  EXPECT_EQ(b->capacity, 255);  // requested 257
  FreeStringBuffer(&b);
}

TEST(TsaStringBufferTest, CopyAndAppendWithLengths) {
  StringBuffer* b = nullptr;
  ASSERT_NE(CopyToStringBuffer(&b, "parent-and-more", 6), nullptr);
  ASSERT_NE(AppendToStringBuffer(&b, "\\child", -1), nullptr);
  ASSERT_NE(AppendToStringBuffer(&b, "XYZ", 1), nullptr);
  EXPECT_STREQ(StringBufferText(b), "parent\\childX");
  ASSERT_NE(CopyToStringBuffer(&b, "new", -1), nullptr);
  EXPECT_STREQ(StringBufferText(b), "new");
  FreeStringBuffer(&b);
}

TEST(TsaStringBufferTest, AppendGrowsPastCapacity) {
  StringBuffer* b = nullptr;
  std::string expected;
  // The first append makes capacity 11 + 257 - 2 = 266. The buffer then grows at the 21st part,
  // when 242 bytes of text plus 33 pass that, to 497.
  for (int i = 0; i < 100; ++i) {
    const std::string part = "component" + std::to_string(i) + "\\";
    ASSERT_NE(AppendToStringBuffer(&b, part.c_str(), -1), nullptr);
    expected += part;
    ASSERT_GE(b->capacity, static_cast<int>(expected.size()));
  }
  EXPECT_EQ(std::string(StringBufferText(b)), expected);
  FreeStringBuffer(&b);
}

TEST(TsaStringBufferTest, CopyStringsSkipsNullTexts) {
  StringBuffer* b = nullptr;
  // The null counts as one of the three texts but adds nothing.
  char* out = CopyStringsToBuffer(3, &b, "C:", static_cast<const char*>(nullptr), "\\DIR");
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "C:\\DIR");
  FreeStringBuffer(&b);
  // A null first text fails before any buffer is made, whereas later nulls are skipped.
  EXPECT_EQ(CopyStringsToBuffer(2, &b, static_cast<const char*>(nullptr), "x"), nullptr);
  EXPECT_EQ(b, nullptr);
}

TEST(TsaStringBufferTest, FailuresKeepTheBuffer) {
  StringBuffer* b = nullptr;
  ASSERT_NE(CopyToStringBuffer(&b, "kept", -1), nullptr);
  StringBuffer* before = b;
  EXPECT_EQ(CopyToStringBuffer(&b, nullptr, -1), nullptr);
  EXPECT_EQ(AppendToStringBuffer(&b, nullptr, -1), nullptr);
  EXPECT_EQ(CopyToStringBuffer(nullptr, "x", -1), nullptr);
  EXPECT_EQ(AllocStringBuffer(nullptr, 10), nullptr);
  // -1 is the one negative length with a meaning; others are refused.
  EXPECT_EQ(CopyToStringBuffer(&b, "x", -5), nullptr);
  EXPECT_EQ(b, before);
  EXPECT_STREQ(StringBufferText(b), "kept");
  FreeStringBuffer(&b);
}

TEST(TsaStringBufferTest, TextsBeyondSixteenBitsAreRefusedNotWrapped) {
  StringBuffer* b = nullptr;
  ASSERT_NE(CopyToStringBuffer(&b, "kept", -1), nullptr);
  const std::string big(32600, 'z');  // + 256 passes 32,767
  EXPECT_EQ(CopyToStringBuffer(&b, big.c_str(), -1), nullptr);
  EXPECT_STREQ(StringBufferText(b), "kept");
  const std::string half(20000, 'y');
  ASSERT_NE(CopyToStringBuffer(&b, half.c_str(), -1), nullptr);
  // 20,000 + 20,000 + 257 passes 32,767 although each half alone fits.
  EXPECT_EQ(AppendToStringBuffer(&b, half.c_str(), -1), nullptr);
  EXPECT_EQ(std::string(StringBufferText(b)), half);
  EXPECT_EQ(AllocStringBuffer(&b, 40000), nullptr);
  FreeStringBuffer(&b);

  // The largest text that can be held.
  const std::string most(32767 - 256, 'w');
  ASSERT_NE(CopyToStringBuffer(&b, most.c_str(), -1), nullptr);
  EXPECT_EQ(b->capacity, 32765);
  FreeStringBuffer(&b);
}

TEST(TsaStringBufferTest, AllocBelowTheHeldTextKeepsItsRoom) {
  StringBuffer* b = nullptr;
  const std::string text(500, 'q');
  ASSERT_NE(CopyToStringBuffer(&b, text.c_str(), -1), nullptr);
  // The size of 10 is raised to 500 + 2, which gives a capacity of exactly 500.
  ASSERT_NE(AllocStringBuffer(&b, 10), nullptr);
  EXPECT_GE(b->capacity, 500);
  EXPECT_EQ(std::string(StringBufferText(b)), text);
  FreeStringBuffer(&b);
}

TEST(TsaStringBufferTest, AllocDefaults) {
  StringBuffer* b = nullptr;
  ASSERT_NE(AllocStringBuffer(&b, 0), nullptr);
  EXPECT_EQ(b->capacity, 254);
  EXPECT_STREQ(StringBufferText(b), "");
  // With a buffer in place, zero or less means its capacity plus 256: 254 + 256 = 510, hence 508.
  ASSERT_NE(AllocStringBuffer(&b, -3), nullptr);
  EXPECT_EQ(b->capacity, 254 + 256 - 2);
  FreeStringBuffer(&b);
}

}  // namespace
