#include "cmgr/util/pipe_scrambler.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Scrambled(Bytes bytes) {
  ScrambleBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return bytes;
}

Bytes Unscrambled(Bytes bytes) {
  UnscrambleBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return bytes;
}

// Worked by hand. Only the lowest 8 bits of key, sum, seed (0x1D = 29) and multiplier
// (0x0D = 13) reach the output, so everything below is modulo 256.
//
// Four zero bytes:
//   key = (29 + 0) × 13 = 377 = 0x79      out 00^79 = 79   sum = 0x79 = 121
//   key = (121 + 121) × 13 = 3146 → 0x4A  out 4A           sum = 121 + 74 = 195
//   key = (74 + 195) × 13 = 3497 → 0xA9   out A9           sum = 195 + 0x29 = 236
//   key = (169 + 236) × 13 = 5265 → 0x91  out 91
// "Pw" and its terminator (50 77 00):
//   key = 0x79                            out 50^79 = 29   sum = 0x29 = 41
//   key = (121 + 41) × 13 = 2106 → 0x3A   out 77^3A = 4D   sum = 41 + 77 = 118
//   key = (58 + 118) × 13 = 2288 → 0xF0   out 00^F0 = F0
// 80 00: out 80^79 = F9, and sum grows by F9 AND 7F = 79, as for a zero byte, so the second
// byte scrambles as in the first vector: 4A.
TEST(PipeScramblerTest, GoldenVectors) {
  EXPECT_EQ(Scrambled({0x00, 0x00, 0x00, 0x00}), (Bytes{0x79, 0x4A, 0xA9, 0x91}));
  EXPECT_EQ(Scrambled({0x50, 0x77, 0x00}), (Bytes{0x29, 0x4D, 0xF0}));
  EXPECT_EQ(Scrambled({0x80, 0x00}), (Bytes{0xF9, 0x4A}));
  EXPECT_EQ(Unscrambled({0x79, 0x4A, 0xA9, 0x91}), (Bytes{0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Unscrambled({0x29, 0x4D, 0xF0}), (Bytes{0x50, 0x77, 0x00}));
}

TEST(PipeScramblerTest, UnscrambleRestoresEveryBuffer) {
  std::mt19937 random(1115);
  for (uint32_t length : {1u, 2u, 3u, 16u, 127u, 128u, 4096u}) {
    for (int round = 0; round < 20; ++round) {
      Bytes plain(length);
      for (uint8_t& b : plain) b = static_cast<uint8_t>(random());
      Bytes scrambled = Scrambled(plain);
      EXPECT_EQ(scrambled.size(), plain.size());
      if (length >= 16) {
        EXPECT_NE(scrambled, plain);
      }
      EXPECT_EQ(Unscrambled(scrambled), plain) << "length " << length;
    }
  }
  Bytes same(300, 0xFF);
  EXPECT_EQ(Unscrambled(Scrambled(same)), same);
}

TEST(PipeScramblerTest, PrefixesScrambleAlike) {
  std::mt19937 random(7);
  Bytes plain(200);
  for (uint8_t& b : plain) b = static_cast<uint8_t>(random());
  Bytes whole = Scrambled(plain);
  for (size_t n : {0u, 1u, 2u, 50u, 199u}) {
    Bytes prefix(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(Scrambled(prefix),
              Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)));
  }
}

// A change in one byte changes that byte and never the bytes before it. (The bytes after it may
// stay the same: the sum only sees the low 7 bits, so a change of bit 7 alone does not reach
// them.)
TEST(PipeScramblerTest, AChangeNeverReachesTheBytesBefore) {
  std::mt19937 random(99);
  Bytes plain(64);
  for (uint8_t& b : plain) b = static_cast<uint8_t>(random());
  Bytes base = Scrambled(plain);
  for (size_t at : {0u, 1u, 31u, 63u}) {
    for (uint8_t flip : {0x01, 0x40, 0x80, 0xFF}) {
      Bytes changed = plain;
      changed[at] ^= flip;
      Bytes other = Scrambled(changed);
      for (size_t i = 0; i < at; ++i) ASSERT_EQ(other[i], base[i]) << at << " " << i;
      EXPECT_NE(other[at], base[at]);
    }
  }
}

TEST(PipeScramblerTest, ZeroLengthChangesNothing) {
  Bytes bytes = {1, 2, 3};
  ScrambleBuffer(bytes.data(), 0);
  UnscrambleBuffer(bytes.data(), 0);
  EXPECT_EQ(bytes, (Bytes{1, 2, 3}));
  ScrambleBuffer(nullptr, 0);
  UnscrambleBuffer(nullptr, 0);
}

}  // namespace
