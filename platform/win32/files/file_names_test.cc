/*
 * Checks how file names and text pass between Linux bytes, UTF-16 and the ANSI code page, and how
 * names are compared and shortened. The first three tests push literals through the converters and
 * look at the results, the sizes and the last error. The last two cover equality without regard to
 * case and the 8.3 alias made from a long name.
 */
#include "platform/win32/files/file_names.h"

#include <gtest/gtest.h>

#include "platform/core/win_error.h"

namespace kel {
namespace {

TEST(FileNamesTest, LinuxNamesRoundTripThroughUtf16) {
  const std::string names[] = {
      "plain.txt", "caf\xC3\xA9", "\xF0\x9F\x98\x80 emoji",  // UTF-8, one outside the BMP
      "latin1-\xE9t\xE9",                                  // not UTF-8: bytes escape
      "\xC0\xAF overlong", "\xED\xA0\x80 surrogate", "\xFF\xFE", "trunc\xE2\x82",
  };
  for (const std::string& name : names) {
    std::u16string wide = WideFromLinuxName(name);
    std::string back;
    ASSERT_TRUE(LinuxNameFromWide(wide, &back)) << name;
    EXPECT_EQ(back, name);
  }
  // A byte that is not valid UTF-8 becomes the unit 0xDC00 plus the byte, so E9 gives DCE9. The
  // valid pair C3 A9 decodes as usual to 00E9.
  EXPECT_EQ(WideFromLinuxName("a\xE9"), std::u16string(u"a\xDCE9"));
  EXPECT_EQ(WideFromLinuxName("\xC3\xA9"), std::u16string(u"\x00E9"));
  std::string bytes;
  EXPECT_FALSE(LinuxNameFromWide(u"\xD800x", &bytes));  // a lone high surrogate names nothing
  EXPECT_FALSE(LinuxNameFromWide(u"\xDC20", &bytes));   // nor a low one below the byte range
}

TEST(FileNamesTest, AnsiIsCodePage1252BothWays) {
  // Euro sign, Latin-1 e acute, an undefined byte kept as its C1 control.
  const char ansi[] = "\x80\xE9\x81";
  WCHAR wide[8] = {};
  // Length -1 makes the terminator part of the input, so three characters count as 4, here and on
  // the way back.
  ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, ansi, -1, wide, 8), 4);
  EXPECT_EQ(wide[0], 0x20AC);
  EXPECT_EQ(wide[1], 0x00E9);
  EXPECT_EQ(wide[2], 0x0081);
  EXPECT_EQ(wide[3], 0);
  char back[8] = {};
  // Starts as TRUE so that the check below shows the call cleared it.
  BOOL defaulted = TRUE;
  ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, wide, -1, back, 8, nullptr, &defaulted), 4);
  EXPECT_STREQ(back, ansi);
  EXPECT_FALSE(defaulted);

  const WCHAR cyrillic[] = u"\x0416z";
  // U+0416 has no byte in code page 1252, so '?' takes its place and the flag reports it. The
  // explicit length 2 leaves out the terminator, hence the comparison by length.
  ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, cyrillic, 2, back, 8, nullptr, &defaulted), 2);
  EXPECT_EQ(std::string(back, 2), "?z");
  EXPECT_TRUE(defaulted);
}

TEST(FileNamesTest, ConversionSizesAndErrors) {
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0), 4);
  WCHAR small[2];
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 3, small, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(MultiByteToWideChar(1250, 0, "abc", 3, small, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\x00E9", 1, nullptr, 0, nullptr, nullptr), 2);
}

TEST(FileNamesTest, CaseRuleCoversLettersBeyondAscii) {
  EXPECT_TRUE(EqualsIgnoreCase(u"Readme.TXT", u"README.txt"));
  EXPECT_TRUE(EqualsIgnoreCase(u"\x00E9t\x00E9", u"\x00C9T\x00C9"));
  EXPECT_TRUE(EqualsIgnoreCase(u"\x017E\x0142", u"\x017D\x0141"));
  EXPECT_TRUE(EqualsIgnoreCase(u"\x0436", u"\x0416"));
  // This capital lies outside Latin-1, so subtracting 0x20 would not find it.
  EXPECT_TRUE(EqualsIgnoreCase(u"\x00FF", u"\x0178"));
  EXPECT_FALSE(EqualsIgnoreCase(u"\x00F7", u"\x00D7"));  // division and multiplication signs
  EXPECT_FALSE(EqualsIgnoreCase(u"a", u"ab"));
}

TEST(FileNamesTest, ShortNamesComeFromTheNameAlone) {
  struct Case {
    std::u16string name;
    bool is83;
  } cases[] = {
      {u"README.TXT", true}, {u"readme.txt", true}, {u"A", true}, {u"12345678.123", true},
      {u"123456789", false}, {u"a.b.c", false}, {u"long name.txt", false}, {u".profile", false},
      {u"x.html", false}, {u"a+b", false}, {u"ab.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    EXPECT_EQ(Is83Name(c.name), c.is83);
    std::u16string alias = ShortNameOf(c.name);
    EXPECT_TRUE(Is83Name(alias));
    EXPECT_EQ(alias, ShortNameOf(c.name));  // the same every time
    if (c.is83) {
      EXPECT_TRUE(EqualsIgnoreCase(alias, c.name));
    }
  }
  std::u16string alias = ShortNameOf(u"Long File Name.html");
  // "LO", four hash characters and "~1" make the base of 8; ".HTM" brings it to 12.
  ASSERT_EQ(alias.size(), 12u);
  EXPECT_EQ(alias.substr(0, 2), u"LO");
  EXPECT_EQ(alias.substr(6), u"~1.HTM");
  // Names that share their first characters still differ in the hash.
  EXPECT_NE(ShortNameOf(u"Program Files"), ShortNameOf(u"Program Data"));
  EXPECT_EQ(ShortNameOf(u"PROGRAM FILES"), ShortNameOf(u"Program Files"));
}

}  // namespace
}  // namespace kel
