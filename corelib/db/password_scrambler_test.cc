/*
 * Checks both directions of the password scrambler against ScrambleBuffer, called directly on a
 * zero-padded copy of the text, and then the null and unterminated cases.
 */
#include "corelib/db/password_scrambler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "cmgr/util/pipe_scrambler.h"

namespace corelib {
namespace {

TEST(PasswordScrambler, FieldsAreTheScrambledZeroPaddedText) {
  const std::string long_text(140, 'p');
  const std::string exact(128, 'q');
  // Lengths 0, 6, 128 and 140 cover pure padding, a short text, an exact fit and a cut to 128.
  for (const std::string& text : {std::string(), std::string("secret"), exact, long_text}) {
    uint8_t field[kPasswordFieldSize];
    ASSERT_EQ(ScramblePassword(text.c_str(), field), field);
    uint8_t expected[kPasswordFieldSize] = {};
    std::memcpy(expected, text.data(), std::min<size_t>(text.size(), 128));
    ScrambleBuffer(expected, kPasswordFieldSize);
    EXPECT_EQ(std::memcmp(field, expected, kPasswordFieldSize), 0) << text.size();
    char back[kPasswordFieldSize];
    ASSERT_EQ(UnscramblePassword(field, back), back);
    EXPECT_EQ(std::string(back), text.substr(0, 128));
  }
  // A field without a terminator in its first 128 positions still gives a terminated text.
  uint8_t raw[kPasswordFieldSize];
  // Even the bytes past position 128 hold 'r', so the 128-letter result shows that
  // UnscramblePassword ends the text itself.
  std::memset(raw, 'r', sizeof(raw));
  ScrambleBuffer(raw, kPasswordFieldSize);
  char text[kPasswordFieldSize];
  UnscramblePassword(raw, text);
  EXPECT_EQ(std::string(text), std::string(128, 'r'));
  EXPECT_EQ(ScramblePassword(nullptr, raw), nullptr);
  EXPECT_EQ(UnscramblePassword(raw, nullptr), nullptr);
}

}  // namespace
}  // namespace corelib
