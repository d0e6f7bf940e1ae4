#include "nttsa/sms/crc32.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(SmsCrc32Test, KnownValue) {
  // The standard check value of "123456789" is 0xCBF43926 with the value inverted before and
  // after; the running form leaves both inversions to the caller.
  const char data[] = "123456789";
  EXPECT_EQ(~ComputeCrc32(9, 0xFFFFFFFF, data), 0xCBF43926u);
  EXPECT_EQ(ComputeCrc32(0, 0x1234, data), 0x1234u);
  EXPECT_EQ(ComputeCrc32(9, 0x1234, nullptr), 0x1234u);
  EXPECT_EQ(ComputeCrc32(1, 0, "\x01"), 0x77073096u);  // T[1]
}

TEST(SmsCrc32Test, StepsDoNotChangeTheResult) {
  std::vector<uint8_t> data(200000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
  const uint32_t whole = ComputeCrc32(static_cast<uint32_t>(data.size()), 0, data.data());
  uint32_t running = 0;
  for (size_t at = 0; at < data.size();) {
    const size_t n = std::min<size_t>(7777, data.size() - at);
    running = ComputeCrc32(static_cast<uint32_t>(n), running, data.data() + at);
    at += n;
  }
  EXPECT_EQ(running, whole);
}

}  // namespace
