/*
 * Pins down exact results for three groups of helpers: packed DOS date conversion, wildcard
 * matching and in-place path splitting. Inputs sit mostly in tables of cases, and a failing row is
 * named by the text streamed after the expectation. Some checks go beyond plain results: long runs
 * of stars must be answered with bounded work, and SplitPath must leave the caller's buffer in a
 * precise state.
 */
#include "os2agent/agent_utilities.h"

#include <vector>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace os2agent {
namespace {

// The high word 0x1ECF is 15 << 9 | 6 << 5 | 15, giving 1980 + 15, month 6, day 15; the low word
// 0x6DAF is 13 << 11 | 45 << 5 | 15. Seconds are stored in units of two, so 31 is packed as 15 and
// comes back as 30.
TEST(DosDateTest, PacksSplitsAndBoundsDates) {
  EXPECT_EQ(MakeDosDateTime(1995, 6, 15, 13, 45, 31), 0x1ECF6DAFu);
  uint16_t y, mo, d, h, mi, s;
  SplitDosDateTime(0x1ECF6DAF, &y, &mo, &d, &h, &mi, &s);
  EXPECT_EQ((std::vector<uint16_t>{y, mo, d, h, mi, s}),
            (std::vector<uint16_t>{1995, 6, 15, 13, 45, 30}));
  EcmaTimestamp ecma;
  DosToEcmaTime(0x1ECF6DAF, &ecma);
  EXPECT_EQ(ecma.type_and_zone, 0x1801);
  EXPECT_EQ(ecma.year, 1995);
  uint32_t back = 1;
  EXPECT_EQ(EcmaToDosTime(&ecma, &back), 0u);
  EXPECT_EQ(back, 0x1ECF6DAFu);
  // Packed years count from 1980, so 1979 has no packed form: the call answers 1 and zeroes the
  // output.
  ecma.year = 1979;
  EXPECT_EQ(EcmaToDosTime(&ecma, &back), 1u);
  EXPECT_EQ(back, 0u);
  // A zero bound leaves that side open, and a zero value counts as inside even when a lower bound
  // is set.
  struct { uint32_t lower, upper, value, outside; } ranges[] = {
      {0, 0, 0x12345678, 0}, {0x20000000, 0, 0, 0}, {0x20000000, 0, 0x1FFFFFFF, 1},
      {0, 0x20000000, 0x20000001, 1}, {0x10000000, 0x20000000, 0x18000000, 0}};
  for (const auto& r : ranges)
    EXPECT_EQ(DateOutsideRange(r.lower, r.upper, r.value), r.outside) << std::hex << r.value;
}

TEST(MatchPatternTest, StarsQuestionMarksAndTheirDotForms) {
  struct { std::string pattern, name; uint32_t match; } cases[] = {
      {"*.TXT", "A.B.TXT", 1},
      {"\xAA.TXT", "A.B.TXT", 0},  // this star stops at the first '.'
      {"\xAA.TXT", "AB.TXT", 1},
      {"AB?", "AB", 0},
      {"AB\xBF", "AB", 1},
      {"A\xBF.C", "A.C", 1},
      {"A\xAE", "A", 1},
      {"*", "", 1},
      {"*X*", "ABC", 0},
      {"A*B*C", "AXXBYYC", 1},
      {"abc", "ABC", 0},  // case matters
      {"?", "", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchPattern(c.pattern.c_str(), c.name.c_str()), c.match) << c.pattern << " " << c.name;
  EXPECT_EQ(HasWildcard("C:DIR/*.TXT"), 1u);
  EXPECT_EQ(HasWildcard("C:\xAA\xBF"), 0u);  // the high-bit forms are no wildcards here
}

TEST(MatchPatternTest, APatternOfManyStarsIsAnsweredAtOnce) {
  const std::string stars(5000, '*');
  const std::string name(2047, 'A');
  EXPECT_EQ(MatchPattern(stars.c_str(), name.c_str()), 0u);  // over the cap: no match
  const std::string capped = std::string(254, '*') + "B";
  EXPECT_EQ(MatchPattern(capped.c_str(), name.c_str()), 0u);
  // Just under the cap, the work stays bounded by the two lengths (a backtracking matcher
  // would never finish this one).
  const std::string many = std::string(120, '*') + std::string(120, 'A') + "B";
  EXPECT_EQ(MatchPattern(many.c_str(), name.c_str()), 0u);
}

TEST(SplitPathTest, CutsAfterTheLastSeparatorOfTheNameSpace) {
  struct { uint32_t ns; std::string path, parent, last; bool split; } cases[] = {
      {0, "C:/DIR/FILE", "C:/DIR/", "FILE", true},
      {0, "C:FILE", "C:", "FILE", true},
      {0, "C:", "C:", "", false},
      {0, "C:\\DIR\\FILE", "C:\\DIR\\", "FILE", true},
      {4, "C:DIR/SUB/", "C:DIR/", "SUB", true},
      {5, "C:DIR/FILE", "C:DIR/FILE", "", false},
  };
  for (const auto& c : cases) {
    // SplitPath cuts the path where it stands, so each case needs its own writable copy.
    char path[64];
    std::strcpy(path, c.path.c_str());
    char last[13];
    char* end = SplitPath(c.ns, path, last, sizeof last);
    EXPECT_EQ(end != nullptr, c.split) << c.path;
    EXPECT_STREQ(path, c.parent.c_str()) << c.path;
    EXPECT_STREQ(last, c.last.c_str()) << c.path;
  }
  char path[] = "C:/DIR/";
  char last[13];
  char* end = SplitPath(0, path, last, sizeof last);
  // The returned pointer is the cut itself: the D at index 3 has become the terminating NUL.
  ASSERT_EQ(end, path + 3);
  EXPECT_STREQ(path, "C:/");
  EXPECT_STREQ(last, "DIR");
  EXPECT_EQ(path[6], '/');  // the trailing separator is back
}

}  // namespace
}  // namespace os2agent
