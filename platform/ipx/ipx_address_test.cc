/*
 * Checks the text form of network numbers, the exact bytes of addresses that are built, and the
 * classification of addresses that are read. Tests that build an address first create a
 * TempMachine, whose options supply the node and network number. Results are compared byte by
 * byte, which pins field offsets and byte order together.
 */
#include "platform/ipx/ipx_address.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testing/temp_machine.h"

namespace kel::ipx {
namespace {

TEST(IpxAddressTest, NetworkNumberTexts) {
  struct Case {
    const char* text;
    std::optional<uint32_t> value;
  } cases[] = {
      {"00000001", 1u},          {"0000BEEF", 0xBEEFu},      {"abcdef12", 0xABCDEF12u},
      {"1", 1u},                 {"FFFFFFFF", 0xFFFFFFFFu},  {"", std::nullopt},
      {"123456789", std::nullopt}, {"0x10", std::nullopt},   {"12 34", std::nullopt},
      {"G0000000", std::nullopt},
  };
  // The text is printed on failure because the loop would otherwise not show which row failed.
  for (const Case& c : cases) EXPECT_EQ(ParseNetworkNumber(c.text), c.value) << c.text;
}

TEST(IpxAddressTest, MachineAddressBecomesTheNode) {
  kel::testing::MachineOptions options;
  options.address = "127.1.2.3";
  options.extra["ipx.network"] = "0000BEEF";
  kel::testing::TempMachine machine(options);
  // Port 0x8806 in network byte order: its bytes stand high first.
  const uint8_t port_bytes[2] = {0x88, 0x06};
  uint16_t port;
  std::memcpy(&port, port_bytes, 2);
  const uint8_t ipv4_bytes[4] = {127, 1, 2, 3};
  uint32_t ipv4;
  std::memcpy(&ipv4, ipv4_bytes, 4);

  const SOCKADDR_IPX address = MakeIpxAddress(ipv4, port);
  const uint8_t expected[14] = {0x06, 0x00, 0x00, 0x00, 0xBE, 0xEF, 0x00,
                                0x00, 127,  1,    2,    3,    0x88, 0x06};
  // With the size fixed at 14, the comparison below covers the whole structure, with no padding
  // left out.
  ASSERT_EQ(sizeof address, 14u);
  EXPECT_EQ(std::memcmp(&address, expected, 14), 0);

  // A socket bound to all interfaces reports the machine's own node.
  const SOCKADDR_IPX any = MakeIpxAddress(0, port);
  EXPECT_EQ(std::memcmp(&any, expected, 14), 0);
}

TEST(IpxAddressTest, MachineWithoutAddressIsTheLoopbackNode) {
  kel::testing::MachineOptions options;
  options.address = "";
  kel::testing::TempMachine machine(options);
  const SOCKADDR_IPX address = MakeIpxAddress(0, 0);
  const uint8_t expected[14] = {0x06, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
                                0x00, 127,  0,    0,    1,    0x00, 0x00};
  EXPECT_EQ(std::memcmp(&address, expected, 14), 0);
  EXPECT_EQ(LocalNetworkNumber(), kDefaultNetworkNumber);
}

TEST(IpxAddressTest, DestinationsByNode) {
  struct Case {
    // Two bytes longer than an address, so the row with length 16 can show that extra room is
    // accepted.
    uint8_t bytes[16];
    int32_t length;
    bool readable;
    NodeKind kind;
  } cases[] = {
      {{6, 0, 0, 0, 0, 1, 0, 0, 127, 0, 0, 9, 0x12, 0x34}, 14, true, NodeKind::kHost},
      {{6, 0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x34}, 16, true,
       NodeKind::kBroadcast},
      {{6, 0, 0, 0, 0, 1, 0, 1, 127, 0, 0, 9, 0x12, 0x34}, 14, true, NodeKind::kInvalid},
      {{2, 0, 0, 0, 0, 1, 0, 0, 127, 0, 0, 9, 0x12, 0x34}, 14, false, NodeKind::kInvalid},
      {{6, 0, 0, 0, 0, 1, 0, 0, 127, 0, 0, 9, 0x12, 0x34}, 13, false, NodeKind::kInvalid},
  };
  for (const Case& c : cases) {
    IpxDestination d;
    ASSERT_EQ(ReadIpxAddress(c.bytes, c.length, &d), c.readable);
    // A refused address leaves d at its defaults, so there are no fields to compare.
    if (!c.readable) continue;
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.network, 1u);
    // Viewed as bytes, so the check holds for network order without any conversion.
    const uint8_t* port = reinterpret_cast<const uint8_t*>(&d.port);
    EXPECT_EQ(port[0], 0x12);
    EXPECT_EQ(port[1], 0x34);
    if (c.kind == NodeKind::kHost) {
      const uint8_t* ipv4 = reinterpret_cast<const uint8_t*>(&d.ipv4);
      EXPECT_EQ(ipv4[0], 127);
      EXPECT_EQ(ipv4[3], 9);
    }
  }
}

}  // namespace
}  // namespace kel::ipx
