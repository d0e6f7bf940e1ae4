/*
 * Parses literal INI text and checks the lookups: comments, case folding, fallbacks, key order and
 * repeated keys.
 */
#include "platform/core/ini_file.h"

#include <gtest/gtest.h>

namespace kel {
namespace {

TEST(IniFileTest, SectionsKeysCommentsAndCase) {
  IniFile ini = IniFile::Parse(
      "; leading comment\n"
      "[Machine]\n"
      "Name = Alpha   ; the name\n"
      "address=127.0.0.2\n"
      "\n"
      "[drives]\n"
      "C = /srv/c\n"
      "d = /srv/d#x\n"
      "[protocols]\n"
      "spx = yes\n"
      "tcp = off\n"
      "broken line\n");
  EXPECT_EQ(ini.Get("machine", "name"), "Alpha");
  EXPECT_EQ(ini.Get("MACHINE", "ADDRESS"), "127.0.0.2");
  // The key was written "d", and the '#' stays in the value because no blank precedes it.
  EXPECT_EQ(ini.Get("drives", "D"), "/srv/d#x");
  EXPECT_TRUE(ini.GetBool("protocols", "spx", false));
  EXPECT_FALSE(ini.GetBool("protocols", "tcp", true));
  EXPECT_TRUE(ini.GetBool("protocols", "missing", true));
  EXPECT_EQ(ini.Get("nowhere", "x", "fallback"), "fallback");
  std::vector<std::string> keys = ini.Keys("drives");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], "C");
  EXPECT_EQ(keys[1], "d");
}

TEST(IniFileTest, LaterKeyReplacesEarlier) {
  IniFile ini = IniFile::Parse("[a]\nk = 1\nK = 2\n");
  EXPECT_EQ(ini.Get("a", "k"), "2");
  // "K" overwrote the entry of "k" instead of adding a second one.
  EXPECT_EQ(ini.Keys("a").size(), 1u);
}

}  // namespace
}  // namespace kel
