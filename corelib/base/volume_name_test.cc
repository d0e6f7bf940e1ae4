/*
 * Tests the volume names from recognition through reading and changing parts to building. A
 * parameterised test runs each text through the parser and checks the type and the stored form,
 * while the other tests walk through tables of cases. Many cases sit exactly on a length limit or
 * one character past it. Refused calls are also checked for leaving the record as it was.
 */
#include "corelib/base/volume_name.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

namespace corelib {
namespace {

// A type of 0 stands for a text that must be refused; stored is not looked at then.
struct ParseCase {
  const char* text;
  uint32_t type;
  const char* stored;  // null: as given
};

class VolumeParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(VolumeParse, RecognisesTheFormAndNormalisesTheSeparator) {
  const ParseCase& c = GetParam();
  VolumeName volume;
  // Gives the record known contents first: a refused text must leave them in place, and an
  // accepted one must replace both type and text.
  ASSERT_EQ(VOL_Parse(&volume, "OLD:"), 2u);
  EXPECT_EQ(VOL_Parse(&volume, c.text), c.type) << c.text;
  if (c.type == 0) {
    // A text that matches no form leaves the record as it was.
    EXPECT_EQ(volume.type, 2u);
    EXPECT_STREQ(volume.text, "OLD:");
  } else {
    EXPECT_EQ(volume.type, c.type);
    EXPECT_STREQ(volume.text, c.stored != nullptr ? c.stored : c.text);
  }
}

// Server parts of 49 and 48 characters and volume parts of 31 and 30 lie on either side of the
// limits. The cases keep only the c_str() pointers of the strings built here, so the strings have
// to live as long as the tests, which namespace scope ensures.
const std::string k49(49, 'S');
const std::string k48(48, 'S');
const std::string k31(31, 'V');
const std::string k30(30, 'V');
const std::string kServer49Slash = k49 + "/SYS";
const std::string kServer48Slash = k48 + "/SYS";
const std::string kShare49 = "\\\\" + k49 + "\\SHARE";
const std::string kTree49 = "[T]" + k49 + "/VOL";
const std::string kVolume31 = "SRV/" + k31;
const std::string kVolume30 = "SRV/" + k30;
const std::string kShareVolume31 = "\\\\SRV\\" + k31;
const std::string kTreeVolume31 = "[T]SRV/" + k31;
const std::string kNameSpace49 = k49 + "/SYS:,4";
// 31 letters and the colon make 32 characters, one more than the plain form accepts; the next
// string has 31 and just fits.
const std::string kColon32 = std::string(31, 'V') + ":";
const std::string kColon31 = std::string(30, 'V') + ":";

// "[:" and "`:" count as drives because the characters between 'Z' and 'a' are accepted as
// letters, while "1:" falls through to a plain volume. "SRV/SYS\X" fails on its second separator,
// ",1234567890123" on a 13th digit and ",G" on a character that is not hexadecimal. A stored text
// is given where a '\' between server and volume must turn into '/'.
INSTANTIATE_TEST_SUITE_P(
    Forms, VolumeParse,
    ::testing::Values(
        ParseCase{"C:", 5, nullptr}, ParseCase{"[:", 5, nullptr}, ParseCase{"`:", 5, nullptr},
        ParseCase{"1:", 2, nullptr}, ParseCase{"SYS:", 2, nullptr},
        ParseCase{kColon31.c_str(), 2, nullptr}, ParseCase{kColon32.c_str(), 0, nullptr},
        ParseCase{"SRV\\SYS:", 1, "SRV/SYS:"}, ParseCase{"SRV/SYS", 1, nullptr},
        ParseCase{"SRV/SYS::", 1, nullptr}, ParseCase{"SRV/SYS:,4", 3, nullptr},
        ParseCase{"SRV/SYS:,,4", 3, nullptr}, ParseCase{"SRV\\SYS:,1f,2", 3, "SRV/SYS:,1f,2"},
        ParseCase{"SRV/SYS:,1,2,3", 0, nullptr}, ParseCase{"SRV/SYS:,1234567890123", 0, nullptr},
        ParseCase{"SRV/SYS:,G", 0, nullptr}, ParseCase{"SRV/SYS:X", 0, nullptr},
        ParseCase{"SRV/SYS\\X", 0, nullptr}, ParseCase{"\\\\SRV\\SHARE", 4, nullptr},
        ParseCase{"\\\\SRV\\SHARE\\dir", 4, nullptr}, ParseCase{"\\\\SRV", 0, nullptr},
        ParseCase{"\\SRV\\SHARE", 0, nullptr}, ParseCase{"[TREE]SRV/VOL", 6, nullptr},
        ParseCase{"[TREE]SRV\\VOL", 6, "[TREE]SRV/VOL"}, ParseCase{"[TREE]SRV", 0, nullptr},
        ParseCase{kServer48Slash.c_str(), 1, nullptr}, ParseCase{kServer49Slash.c_str(), 0, nullptr},
        ParseCase{kNameSpace49.c_str(), 0, nullptr}, ParseCase{kShare49.c_str(), 0, nullptr},
        ParseCase{kTree49.c_str(), 0, nullptr}, ParseCase{kVolume30.c_str(), 1, nullptr},
        ParseCase{kVolume31.c_str(), 0, nullptr}, ParseCase{kShareVolume31.c_str(), 0, nullptr},
        ParseCase{kTreeVolume31.c_str(), 0, nullptr}, ParseCase{"", 0, nullptr},
        ParseCase{"PLAIN", 0, nullptr}));

TEST(VolumeName, PartsOfEachForm) {
  struct Case {
    const char* text;
    const char* server;
    const char* volume;
  };
  // A plain volume has no server, and a freshly parsed drive has neither server nor label, so
  // those parts are expected as empty texts.
  const Case cases[] = {
      {"SRV/SYS:", "SRV", "SYS:"}, {"SYS:", "", "SYS:"},       {"SRV/SYS:,4", "SRV", "SYS"},
      {"\\\\SRV\\C$", "SRV", "C$"}, {"[TREE]SRV/VOL", "SRV", "VOL"}, {"C:", "", ""},
  };
  for (const Case& c : cases) {
    VolumeName volume;
    ASSERT_NE(VOL_Parse(&volume, c.text), 0u) << c.text;
    char buffer[kVolumePartSize];
    EXPECT_STREQ(VOL_GetServer(&volume, buffer), c.server) << c.text;
    EXPECT_STREQ(VOL_GetVolume(&volume, buffer), c.volume) << c.text;
  }
  VolumeName name_space;
  VOL_Parse(&name_space, "SRV/SYS:,4");
  // The name space is returned with its leading comma, as everything behind the colon.
  char buffer[kVolumePartSize] = "unchanged";
  EXPECT_STREQ(VOL_GetNameSpace(&name_space, buffer), ",4");
  VolumeName drive;
  VOL_Parse(&drive, "C:");
  // The earlier text must survive, because a drive has no name space and the getter then writes
  // nothing.
  std::strcpy(buffer, "unchanged");
  EXPECT_STREQ(VOL_GetNameSpace(&drive, buffer), "unchanged");
}

TEST(VolumeName, SetServerAndVolume) {
  struct Case {
    const char* text;
    const char* server;  // null: set the volume part instead
    const char* part;
    int result;
    // The type after the call, which differs from the parsed one only where a plain volume is
    // given a server.
    uint32_t type;
    const char* after;
  };
  // The drive refuses a server and keeps its type and text. Setting the share to "C:" works
  // because only the length of a new part is checked.
  const Case cases[] = {
      {"SYS:", "SRV", nullptr, 0, 1, "SRV/SYS:"},
      {"OLD/SYS:,4", "NEW", nullptr, 0, 3, "NEW/SYS:,4"},
      {"\\\\OLD\\SHARE", "NEW", nullptr, 0, 4, "\\\\NEW\\SHARE"},
      {"[T]OLD/VOL", "NEW", nullptr, 0, 6, "[T]NEW/VOL"},
      {"C:", "SRV", nullptr, -1, 5, "C:"},
      {"SYS:", nullptr, "DATA", 0, 2, "DATA:"},
      {"SRV/SYS", nullptr, "DATA", 0, 1, "SRV/DATA"},
      // The name space survives behind a doubled comma.
      {"SRV/SYS:,4", nullptr, "DATA", 0, 3, "SRV/DATA:,,4"},
      {"\\\\SRV\\C$", nullptr, "C:", 0, 4, "\\\\SRV\\C:"},
      {"[T]SRV/VOL", nullptr, "X", 0, 6, "[T]SRV/X"},
  };
  for (const Case& c : cases) {
    VolumeName volume;
    ASSERT_NE(VOL_Parse(&volume, c.text), 0u) << c.text;
    int result = c.server != nullptr ? VOL_SetServer(&volume, c.server) : VOL_SetVolume(&volume, c.part);
    EXPECT_EQ(result, c.result) << c.text;
    EXPECT_EQ(volume.type, c.type) << c.text;
    EXPECT_STREQ(volume.text, c.after) << c.text;
  }
  VolumeName volume;
  VOL_Parse(&volume, "SRV/SYS");
  // Both parts are one character over their limits, and the text compared afterwards shows that
  // neither call changed it.
  EXPECT_EQ(VOL_SetServer(&volume, k49.c_str()), -1);
  EXPECT_EQ(VOL_SetVolume(&volume, k31.c_str()), -1);
  EXPECT_STREQ(volume.text, "SRV/SYS");

  VolumeName drive;
  VOL_Parse(&drive, "D:");
  EXPECT_EQ(VOL_SetVolume(&drive, "LABEL"), 0);
  char buffer[kVolumePartSize];
  EXPECT_STREQ(VOL_GetVolume(&drive, buffer), "LABEL");
  // The comparison ends at the NUL behind the colon, so this shows that the label has not become
  // part of the drive text.
  EXPECT_STREQ(drive.text, "D:");
  VolumeName none;
  // Type 0 has no part to replace; the call still returns 0, and the record stays empty.
  EXPECT_EQ(VOL_SetVolume(&none, "X"), 0);
  EXPECT_EQ(none.type, 0u);
}

TEST(VolumeName, Build) {
  struct Case {
    const char *first, *second, *third;
    uint32_t type;
    int result;
    const char* text;
  };
  // The failing cases cover a missing part, a server and a volume one character too long, and the
  // types 5 and 0, which cannot be built whatever the parts are.
  const Case cases[] = {
      {"SRV", "C$", nullptr, 4, 0, "\\\\SRV\\C$"},
      {"SRV", "SYS", nullptr, 1, 0, "SRV/SYS"},
      {nullptr, "SYS", nullptr, 2, 0, "SYS:"},
      {"SRV", "SYS", "4", 3, 0, "SRV/SYS:,4"},
      {"TREE", "SRV", "VOL", 6, 0, "[TREE]SRV/VOL"},
      {"SRV", nullptr, nullptr, 4, -1, ""},
      {k49.c_str(), "C$", nullptr, 4, -1, ""},
      {"SRV", k31.c_str(), nullptr, 1, -1, ""},
      {"C", "x", nullptr, 5, -1, ""},
      {"C", "x", nullptr, 0, -1, ""},
  };
  for (const Case& c : cases) {
    VolumeName volume;
    EXPECT_EQ(volume.Build(c.first, c.second, c.third, c.type), c.result) << c.text;
    // A new object starts cleared and a refused build stores nothing, so the failing cases expect
    // an empty text and type 0.
    EXPECT_STREQ(volume.text, c.text);
    EXPECT_EQ(volume.type, c.result == 0 ? c.type : 0u);
  }
}

TEST(VolumeName, DriveLetters) {
  for (int c = 0; c < 256; ++c) {
    // isalpha depends on the locale above 127, so letters are limited to ASCII; the six characters
    // from '[' to '`' are expected as well.
    bool expected = std::isalpha(c) && c < 128 ? true : (c >= '[' && c <= '`');
    EXPECT_EQ(VOL_IsDriveLetter(c), expected ? 1 : 0) << c;
  }
}

}  // namespace
}  // namespace corelib
