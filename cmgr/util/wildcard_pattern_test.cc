#include "cmgr/util/wildcard_pattern.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cmgr/util/util_alloc.h"

namespace {

int16_t Matches(const std::string& pattern, const std::string& text) {
  uint32_t code = 1;
  WildcardPattern wildcard(pattern.c_str(), &code);
  EXPECT_EQ(code, 0u);
  return wildcard.Match(text.c_str());
}

struct Case {
  const char* pattern;
  const char* text;
  int16_t expected;
};

void ExpectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(Matches(c.pattern, c.text), c.expected)
        << "pattern \"" << c.pattern << "\" text \"" << c.text << "\"";
  }
}

TEST(WildcardPatternTest, StarsAndQuestionMarks) {
  ExpectCases({
      {"*", "", 1},
      {"*", "anything at all", 1},
      {"", "", 1},
      {"", "a", 0},
      {"windows*", "WINDOWS", 1},
      {"windows*", "Windows2", 1},
      {"windows*", "Window", 0},
      {"*nt*", "WINNT", 1},
      {"*nt*", "WINXP", 0},
      {"s?a", "SMA", 1},
      {"s?a", "SA", 0},
      {"ab", "abc", 0},
      {"ab*", "abc", 1},
      {"ab**", "abc", 1},
      {"ab**", "ab", 1},
      {"*?", "x", 1},
      {"*?", "xyz", 1},
      {"a*b*c", "aXbYc", 1},
      {"a*b*c", "aXbYcZ", 0},
      {"*.dll", "kelsmant.DLL", 1},
      {"*a", "bab", 0},
      {"*a", "aba", 1},
      {"*ab", "aab", 1},
      {"a*a", "a", 0},
      {"??", "a", 0},
      {"??", "ab", 1},
      {"*x*", "", 0},
  });
}

// Consecutive stars count as one, and a '?' after a star still takes a character of its own.
TEST(WildcardPatternTest, StarRunsCollapseAndQuestionMarksNeedACharacter) {
  ExpectCases({
      {"a**b", "ab", 1},
      {"a**b", "aXYb", 1},
      {"a***", "a", 1},
      {"*?", "", 0},
      {"**?", "", 0},
      {"*?*", "", 0},
      {"*??", "a", 0},
      {"*??", "ab", 1},
      {"*?b", "b", 0},
      {"*?b", "ab", 1},
      {"a*?*?c", "abc", 0},
      {"a*?*?c", "abbc", 1},
      {"*?*", "q", 1},
  });
}

TEST(WildcardPatternTest, SetsAndRanges) {
  ExpectCases({
      {"[a-c]x", "Bx", 1},
      {"[a-c]x", "dx", 0},
      {"[^a-c]x", "bx", 0},
      {"[^a-c]x", "dx", 1},
      {"[abc]", "C", 1},
      {"[abc]", "", 0},
      {"[A-C]", "b", 1},
      {"[]a]", "]", 1},
      {"[]a]", "a", 1},
      {"[]a]", "b", 0},
      {"[^]a]", "]", 0},
      {"[^]a]", "b", 1},
      {"[a-]", "-", 1},
      {"[a-]", "a", 1},
      {"[a-]", "b", 0},
      {"[!-/]", "+", 1},
      {"[0-9][0-9]", "42", 1},
      {"[0-9][0-9]", "4x", 0},
      {"[\\]]", "]", 1},
      {"[a\\]]", "a", 1},
      {"[a\\]]", "]", 1},
      {"[a\\-c]", "-", 1},
      {"[a\\-c]", "b", 0},
      {"[a-\\]]", "\\", 0},  // '\' (0x5C) is below 'a' (0x61)
      {"[Z-a]", "_", 1},     // 0x5A .. 0x61 by bytes for a non-letter
      // A letter of the text is lower-cased and compared with the lower-cased bounds, so the
      // range 'z' .. 'a' holds no letter at all.
      {"[Z-a]", "Z", 0},
      {"[Z-a]", "a", 0},
      {"*[0-9]", "abc7", 1},
      {"*[0-9]x", "a1b2x", 1},
      {"[*]", "*", 1},
      {"[*]", "a", 0},
      {"[?]", "?", 1},
      {"[?]", "a", 0},
  });
}

TEST(WildcardPatternTest, RangesCompareAsSignedBytes) {
  ExpectCases({
      {"[\x01-\x7f]", "\x80", 0},
      {"[\x01-\x7f]", "A", 1},
      {"[\x80-\x01]", "\xff", 1},
      {"[\x80-\x01]", "\x80", 1},
      {"[\x80-\x01]", "\x02", 0},
      {"[\x90-\xa0]", "\x95", 1},
  });
}

TEST(WildcardPatternTest, OpenBracketsAndPatternsEndingInsideASet) {
  ExpectCases({
      {"[abc", "[abc", 1},
      {"[abc", "[ABC", 1},
      {"[abc", "a", 0},
      {"[abc", "[abcd", 0},
      {"[", "[", 1},
      {"x[", "x[", 1},
      {"*[", "ab[", 1},
      // A ']' somewhere after makes the '[' open a set; when the pattern ends inside it, nothing
      // matches.
      {"[]", "]", 0},
      {"[]", "", 0},
      {"[\\]", "]", 0},
      {"[a-\\]", "a", 0},
      {"[^]", "x", 0},
      {"*[a\\]", "xa", 0},
      {"*[a]*[b", "a[b", 1},  // the last '[' has no ']' after it
      {"]", "]", 1},
      {"a]", "A]", 1},
  });
}

TEST(WildcardPatternTest, Escapes) {
  ExpectCases({
      {"a\\*b", "a*b", 1},
      {"a\\*b", "axb", 0},
      {"a\\*b", "a\\xb", 0},
      {"ab\\", "ab\\", 1},
      {"ab\\", "ab", 0},
      {"\\", "\\", 1},
      {"\\?", "?", 1},
      {"\\?", "a", 0},
      {"\\[a]", "[a]", 1},
      {"\\[a]", "a", 0},
      {"\\A", "a", 1},      // an escaped letter still compares without regard to case
      {"*\\*", "abc*", 1},
      {"*\\*", "abc", 0},
      {"*\\\\", "a\\", 1},
  });
}

TEST(WildcardPatternTest, LettersIgnoreCaseOtherBytesDoNot) {
  ExpectCases({
      {"KELMARSDEN", "kelmarsden", 1},
      {"kelmarsden", "KELMARSDEN", 1},
      {"@", "`", 0},  // 0x40 and 0x60 differ by the case bit but are not letters
      {"[", "{", 0},
      {"\xc4", "\xe4", 0},  // bytes above 0x7F are not letters
      {"*X", "abcx", 1},
  });
}

// Patterns from the network with many stars against long texts: backtracking that tries every
// split would not finish.
TEST(WildcardPatternTest, ManyStarsAgainstLongTexts) {
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "*a";
  std::string text(20000, 'a');
  EXPECT_EQ(Matches(pattern + "*b", text), 0);
  EXPECT_EQ(Matches(pattern, text), 1);
  EXPECT_EQ(Matches(pattern + "*b", text + "b"), 1);

  std::string questions;
  for (int i = 0; i < 30; ++i) questions += "*?";
  EXPECT_EQ(Matches(questions + "x", std::string(5000, 'y')), 0);
  EXPECT_EQ(Matches(questions, std::string(29, 'y')), 0);
  EXPECT_EQ(Matches(questions, std::string(30, 'y')), 1);

  std::string sets;
  for (int i = 0; i < 30; ++i) sets += "*[a-c]";
  EXPECT_EQ(Matches(sets + "d", std::string(8000, 'b')), 0);
}

// The text ends at its terminator or at the end of the view; nothing past it is read (the
// sanitizer build catches a read past these exact-size heap buffers).
TEST(WildcardPatternTest, NeverReadsPastTheText) {
  const std::vector<std::string> patterns = {"*",    "abcd", "abcd?", "abcd*", "*e",
                                             "????", "?????", "[a-d]*[e]", "abcd\\", "*?*?*?*?*?"};
  const std::vector<int16_t> expected = {1, 1, 0, 1, 0, 1, 0, 0, 0, 0};
  auto exact = std::make_unique<char[]>(4);
  std::memcpy(exact.get(), "abcd", 4);
  for (size_t i = 0; i < patterns.size(); ++i) {
    WildcardPattern wildcard(patterns[i].c_str(), nullptr);
    EXPECT_EQ(wildcard.Match(std::string_view(exact.get(), 4)), expected[i]) << patterns[i];
  }

  // A NUL inside the view ends the text there.
  WildcardPattern ab("ab", nullptr);
  EXPECT_EQ(ab.Match(std::string_view("ab\0cd", 5)), 1);
  WildcardPattern star("*d", nullptr);
  EXPECT_EQ(star.Match(std::string_view("ab\0cd", 5)), 0);

  WildcardPattern empty("", nullptr);
  EXPECT_EQ(empty.Match(static_cast<const char*>(nullptr)), 1);
  EXPECT_EQ(empty.Match(std::string_view()), 1);
}

TEST(WildcardPatternTest, KeepsItsOwnCopy) {
  char text[] = "abc*";
  WildcardPattern wildcard(text, nullptr);
  std::strcpy(text, "xyz");
  EXPECT_STREQ(wildcard.Pattern(), "abc*");
  EXPECT_EQ(wildcard.Match("ABCDEF"), 1);
  WildcardPattern none(nullptr, nullptr);
  EXPECT_EQ(none.Match(""), 1);
  EXPECT_EQ(none.Match("a"), 0);
}

TEST(WildcardPatternTest, OutOfMemory) {
  uint32_t code = 0;
  util_testing::FailAllocationsAfter(0);
  WildcardPattern failed("a*", &code);
  util_testing::StopFailingAllocations();
  EXPECT_EQ(code, kWildcardErrNoMemory);
  EXPECT_EQ(failed.Pattern(), nullptr);
  EXPECT_EQ(failed.Match("a"), 0);

  // The object itself, then the copy of its pattern (the half-made object is deleted).
  for (int32_t successes : {0, 1}) {
    code = 0;
    util_testing::FailAllocationsAfter(successes);
    WildcardPattern* pattern = WildcardPattern::New("a*", &code);
    util_testing::StopFailingAllocations();
    EXPECT_EQ(pattern, nullptr);
    EXPECT_EQ(code, kWildcardErrNoMemory);
  }

  code = 1;
  std::unique_ptr<WildcardPattern> made(WildcardPattern::New("a*", &code));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(made->Match("Abc"), 1);
}

// An independent matcher written rule by rule, slow but plain, against which random patterns are
// checked: stars (runs counting as one), '?', sets read member by member and then skipped to their
// ']', escapes and literals.
class ReferenceMatcher {
 public:
  ReferenceMatcher(std::string pattern, std::string text)
      : p_(std::move(pattern)), t_(std::move(text)) {}

  bool Run() { return At(0, 0); }

 private:
  static char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
  static bool Letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
  static bool Literal(char pc, char tc) {
    return Letter(tc) ? Lower(pc) == Lower(tc) : pc == tc;
  }

  bool At(size_t p, size_t t) {
    auto key = std::make_pair(p, t);
    auto found = memo_.find(key);
    if (found != memo_.end()) return found->second;
    bool result = Step(p, t);
    memo_[key] = result;
    return result;
  }

  bool Step(size_t p, size_t t) {
    const size_t n = p_.size();
    if (p == n) return t == t_.size();
    char c = p_[p];
    if (c == '*') {
      size_t q = p;
      while (q < n && p_[q] == '*') ++q;
      for (size_t j = t; j <= t_.size(); ++j) {
        if (At(q, j)) return true;
      }
      return false;
    }
    if (t == t_.size()) return false;
    char tc = t_[t];
    if (c == '?') return At(p + 1, t + 1);
    if (c == '\\') {
      if (p + 1 == n) return tc == '\\' && At(p + 1, t + 1);
      return Literal(p_[p + 1], tc) && At(p + 2, t + 1);
    }
    if (c != '[') return Literal(c, tc) && At(p + 1, t + 1);
    if (p_.find(']', p + 1) == std::string::npos) return tc == '[' && At(p + 1, t + 1);
    size_t q = p + 1;
    bool negated = q < n && p_[q] == '^';
    if (negated) ++q;
    bool first = true;
    for (;;) {
      if (!first && q < n && p_[q] == ']') {
        // In no member.
        return negated && At(q + 1, t + 1);
      }
      first = false;
      if (q >= n) return false;
      char low = p_[q];
      if (low == '\\') {
        if (++q >= n) return false;
        low = p_[q];
      }
      ++q;
      char high = low;
      if (q < n && p_[q] == '-' && (q + 1 >= n || p_[q + 1] != ']')) {
        ++q;
        if (q >= n) return false;
        high = p_[q];
        if (high == '\\') {
          if (++q >= n) return false;
          high = p_[q];
        }
        ++q;
      }
      int8_t v = static_cast<int8_t>(Letter(tc) ? Lower(tc) : tc);
      int8_t lo = static_cast<int8_t>(Letter(tc) ? Lower(low) : low);
      int8_t hi = static_cast<int8_t>(Letter(tc) ? Lower(high) : high);
      if (lo <= v && v <= hi) {
        // In a member: skip to the set's ']'.
        for (;;) {
          if (q >= n) return false;
          if (p_[q] == ']') break;
          if (p_[q] == '\\') {
            if (++q >= n) return false;
          }
          ++q;
        }
        return !negated && At(q + 1, t + 1);
      }
    }
  }

  std::string p_;
  std::string t_;
  std::map<std::pair<size_t, size_t>, bool> memo_;
};

TEST(WildcardPatternTest, AgreesWithARuleByRuleMatcherOnRandomPatterns) {
  std::mt19937 random(20240611);
  const std::string pattern_alphabet = "aAbB*?[]^-\\\x90";
  const std::string text_alphabet = "aAbB[]^-\\*?\x90";
  for (int round = 0; round < 20000; ++round) {
    std::string pattern;
    std::string text;
    int pattern_length = static_cast<int>(random() % 9);
    int text_length = static_cast<int>(random() % 7);
    for (int i = 0; i < pattern_length; ++i) {
      pattern += pattern_alphabet[random() % pattern_alphabet.size()];
    }
    for (int i = 0; i < text_length; ++i) text += text_alphabet[random() % text_alphabet.size()];
    ReferenceMatcher reference(pattern, text);
    ASSERT_EQ(Matches(pattern, text), reference.Run() ? 1 : 0)
        << "pattern \"" << pattern << "\" text \"" << text << "\"";
  }
}

}  // namespace
