/*
 * Checks SplitKeyPath against a table of paths with the expected status and names, from null and
 * empty input to the length and depth limits, and checks that FoldName changes nothing but ASCII
 * capitals.
 */
#include "platform/win32/registry/registry_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/win_error.h"

namespace kel {
namespace {

struct PathCase {
  const char* path;
  DWORD status;
  std::vector<std::string> names;
};

TEST(RegistryPathTest, SplitsAsThePlatform) {
  const std::string longest(kMaxKeyNameLength, 'k');
  const std::string too_long(kMaxKeyNameLength + 1, 'k');
  const std::string with_longest = "A\\" + longest;
  const std::string with_too_long = "A\\" + too_long;
  // `deepest` ends in a separator and holds exactly 512 names; the extra "k" in `too_deep` makes a
  // 513th.
  std::string deepest, too_deep;
  for (size_t i = 0; i < kMaxPathNames; ++i) deepest += "k\\";
  too_deep = deepest + "k";
  const PathCase cases[] = {
      {nullptr, ERROR_SUCCESS, {}},
      {"", ERROR_SUCCESS, {}},
      {"SOFTWARE", ERROR_SUCCESS, {"SOFTWARE"}},
      {"Software\\Kelmarsden\\Connection Manager\\1.0", ERROR_SUCCESS,
       {"Software", "Kelmarsden", "Connection Manager", "1.0"}},
      {"A\\\\B", ERROR_SUCCESS, {"A", "B"}},
      {"A\\B\\", ERROR_SUCCESS, {"A", "B"}},
      {"A\\\\\\", ERROR_SUCCESS, {"A"}},
      {"\\A", ERROR_BAD_PATHNAME, {}},
      {"\\", ERROR_BAD_PATHNAME, {}},
      {"it's 100%; DROP TABLE keys;--", ERROR_SUCCESS, {"it's 100%; DROP TABLE keys;--"}},
      {"../..", ERROR_SUCCESS, {"../.."}},
      {with_longest.c_str(), ERROR_SUCCESS, {"A", longest}},
      {with_too_long.c_str(), ERROR_INVALID_PARAMETER, {}},
      {deepest.c_str(), ERROR_SUCCESS, std::vector<std::string>(kMaxPathNames, "k")},
      {too_deep.c_str(), ERROR_INVALID_PARAMETER, {}},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.path ? c.path : "(null)");
    std::vector<std::string_view> names;
    ASSERT_EQ(SplitKeyPath(c.path, &names), c.status);
    // Names are not compared after an error, since SplitKeyPath leaves those it found before it,
    // such as "A" in the too-long case.
    if (c.status != ERROR_SUCCESS) continue;
    std::vector<std::string> got(names.begin(), names.end());
    EXPECT_EQ(got, c.names);
  }
}

TEST(RegistryPathTest, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(FoldName("Connection Manager 1.0"), "connection manager 1.0");
  // '@' and '[' are the neighbours of 'A' and 'Z', and '`' precedes 'a', so an off-by-one in the
  // range test would show.
  EXPECT_EQ(FoldName("[AZaz@`]"), "[azaz@`]");
  // Bytes above 0x7F are not letters of any code page here: kept as they are.
  EXPECT_EQ(FoldName("\xC4\xD6x"), "\xC4\xD6x");
}

}  // namespace
}  // namespace kel
