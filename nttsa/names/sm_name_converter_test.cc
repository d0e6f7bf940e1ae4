/*
 * Runs the converter against a volume held in two maps, so the name lookups need no real files.
 * The code-page test does call Win32 and expects code page 1252. Where success is expected the
 * code starts at 1 or holds an earlier error, so a 0 shows that the call wrote it.
 */
#include "nttsa/names/sm_name_converter.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "nttsa/sms/sms_codes.h"

namespace {

// A volume as a table of paths (any case) to the names the volume spells.
class TableLookup : public FileNameLookup {
 public:
  // Keys must be in upper case, because FindLongName folds the path before it searches;
  // short_paths is matched exactly as given.
  std::map<std::string, std::string> long_names;
  std::map<std::string, std::string> short_paths;
  bool FindLongName(const char* path, std::string* name) override {
    auto it = long_names.find(Upper(path));
    if (it == long_names.end()) return false;
    *name = it->second;
    return true;
  }
  bool ShortPathName(const char* path, std::string* short_path) override {
    auto it = short_paths.find(path);
    if (it == short_paths.end()) return false;
    *short_path = it->second;
    return true;
  }
  static std::string Upper(std::string s) {
    // toupper is defined for unsigned char values and EOF, so a negative char has to be cast
    // first.
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
  }
};

TEST(NameConverterTest, AnsiAndWideConvertThroughTheCodePageAndTurnSlashes) {
  SMNameConverter converter;
  uint32_t code = 1;
  // e-acute and the euro sign of the code page; a slash becomes a backslash.
  EXPECT_EQ(std::u16string(converter.ToWide("C:/caf\xE9 \x80", &code)), u"C:\\caf\u00E9 \u20AC");
  EXPECT_EQ(code, 0u);
  // U+4E2D has no form in the code page and comes out as '?'.
  EXPECT_STREQ(converter.ToNarrow(u"C:/caf\u00E9 \u20AC \u4E2D", &code), "C:\\caf\xE9 \x80 ?");
  EXPECT_EQ(code, 0u);
}

TEST(NameConverterTest, LongNamesAreFoundComponentByComponent) {
  TableLookup volume;
  volume.long_names["C:/PROGRA~1"] = "Program Files";
  // The key holds the long spelling of the first component, so the lookup succeeds only if the
  // converter carried it into the second question.
  volume.long_names["C:/PROGRAM FILES/APP"] = "App";
  SMNameConverter converter(&volume);
  uint32_t code = 1;
  EXPECT_STREQ(converter.ToLongName("C:\\progra~1\\app", &code), "C:/Program Files/App");
  EXPECT_EQ(code, 0u);
  EXPECT_STREQ(converter.ToLongName("C:", &code), "C:");
  // A missing middle component.
  EXPECT_EQ(converter.ToLongName("C:/NOPE/app", &code), nullptr);
  EXPECT_EQ(code, kSmsErrInvalidPath);

  volume.short_paths["C:/Program Files/App"] = "C:\\PROGRA~1\\APP";
  EXPECT_STREQ(converter.ToShortName("C:/Program Files/App", &code), "C:/PROGRA~1/APP");
  EXPECT_EQ(converter.ToShortName("C:/none", &code), nullptr);
  EXPECT_EQ(code, kSmsErrInvalidPath);
  // No lookup is set, which has to end in a null result and not in a call through a null pointer.
  SMNameConverter without;
  EXPECT_EQ(without.ToShortName("C:/x", &code), nullptr);
}

TEST(NameConverterTest, EightDotThreeTests) {
  for (const char* ok : {"AUTOEXEC.BAT", "README", "A.B", "12345678.123", ""}) {
    EXPECT_TRUE(SMNameConverter::Is83Component(ok)) << ok;
  }
  for (const char* bad : {"README.TEXT", ".PROFILE", "A.B.C", "LONGERNAME", "NAME.", "123456789.A"}) {
    EXPECT_FALSE(SMNameConverter::Is83Component(bad)) << bad;
  }
  EXPECT_TRUE(SMNameConverter::Is83Path("C:/DOS/COMMAND.COM"));
  EXPECT_FALSE(SMNameConverter::Is83Path("C:\\DOS"));
  // "PROGRAM FILES" has 13 characters and no dot, so it is too long for a component.
  EXPECT_FALSE(SMNameConverter::Is83Path("C:/PROGRAM FILES/A"));
}

}  // namespace
