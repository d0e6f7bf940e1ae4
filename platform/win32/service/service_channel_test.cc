#include "platform/win32/service/service_channel.h"

#include <gtest/gtest.h>

#include <vector>

namespace kel {
namespace {

TEST(ServiceChannelTest, StatusMessageHasItsFixedLayout) {
  ChannelMessage m;
  m.kind = kChannelStatus;
  m.status = {0x10, 4, 5, 1066, 0xFFFE0603u, 7, 5000};
  const std::vector<uint8_t> expected = {
      0x03, 0x00, 0x00, 0x00,  // kind
      0x10, 0x00, 0x00, 0x00,  // service type
      0x04, 0x00, 0x00, 0x00,  // running
      0x05, 0x00, 0x00, 0x00,  // stop and shutdown
      0x2A, 0x04, 0x00, 0x00,  // 1066
      0x03, 0x06, 0xFE, 0xFF,  // service-specific code
      0x07, 0x00, 0x00, 0x00,  // check point
      0x88, 0x13, 0x00, 0x00,  // 5,000 ms
  };
  EXPECT_EQ(EncodeChannelMessage(m), expected);
  ChannelMessage back;
  ASSERT_TRUE(DecodeChannelMessage(expected.data(), expected.size(), &back));
  EXPECT_EQ(back.status.dwServiceSpecificExitCode, 0xFFFE0603u);
  EXPECT_EQ(back.status.dwWaitHint, 5000u);
}

TEST(ServiceChannelTest, StartMessageCarriesCountedArguments) {
  ChannelMessage m;
  m.kind = kChannelStart;
  m.args = {"ab", ""};
  const std::vector<uint8_t> expected = {0x01, 0, 0, 0, 0x02, 0, 0, 0, 0x02, 0, 0, 0,
                                         'a',  'b', 0, 0, 0, 0};
  EXPECT_EQ(EncodeChannelMessage(m), expected);
  ChannelMessage back;
  ASSERT_TRUE(DecodeChannelMessage(expected.data(), expected.size(), &back));
  EXPECT_EQ(back.args, m.args);
}

TEST(ServiceChannelTest, MalformedPacketsAreRefused) {
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      {0x03, 0, 0},                                    // kind cut short
      {0x09, 0, 0, 0},                                 // unknown kind
      {0x02, 0, 0, 0},                                 // control without its code
      {0x02, 0, 0, 0, 1, 0, 0, 0, 0},                  // a byte too many
      {0x01, 0, 0, 0, 0xFF, 0, 0, 0},                  // too many arguments
      {0x01, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 'a'},    // argument longer than the packet
      {0x01, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 'a', 0}, // NUL inside an argument
      {0x04, 0, 0, 0, 1, 0, 0, 0},                     // control done without its result
  };
  for (const auto& packet : bad) {
    ChannelMessage m;
    m.kind = 77;
    EXPECT_FALSE(DecodeChannelMessage(packet.data(), packet.size(), &m)) << packet.size();
    EXPECT_EQ(m.kind, 77u);
  }
}

}  // namespace
}  // namespace kel
