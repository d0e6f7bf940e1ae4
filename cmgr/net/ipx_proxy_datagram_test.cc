/*
 * Checks the datagram and host record formats byte for byte, without sockets or a registry.
 * Encoders are compared with literal bytes rather than run through the decoder, so a mistake
 * shared by both directions would still show. Decoding and ageing are driven by tables of cases
 * that sit on both sides of each limit.
 */
#include "cmgr/net/ipx_proxy_datagram.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cmgr/net/testdata/net_test_util.h"

namespace cmgr {
namespace {

using net_testing::Bytes;

// Builds the datagram by hand, independently of EncodeRegistration, so that it can also make ones
// the encoder would not: an empty name or a missing NUL. The socket is 0x4001, high byte first,
// after the little-endian word 2.
std::vector<uint8_t> Registration(const std::string& name, bool terminated = true) {
  std::vector<uint8_t> d = Bytes({0x02, 0x00, 0x00, 0x00, 0x40, 0x01});
  d.insert(d.end(), name.begin(), name.end());
  if (terminated) d.push_back(0);
  return d;
}

TEST(IpxProxyDatagramTest, RegistrationOfAOneLetterHostIsEightBytes) {
  uint8_t out[kProxyDatagramBuffer];
  ASSERT_EQ(EncodeRegistration(0x4001, "A", out, sizeof out), 8u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), Bytes({0x02, 0, 0, 0, 0x40, 0x01, 'A', 0}));
  uint8_t request[4];
  ASSERT_EQ(EncodeReregisterRequest(request), 4u);
  EXPECT_EQ(std::vector<uint8_t>(request, request + 4), Bytes({0x01, 0, 0, 0}));
  EXPECT_EQ(EncodeRegistration(0x4001, "", out, sizeof out), 0u);
  // "ABC" takes 6 + 3 + 1 = 10 bytes, one more than the 9 offered.
  EXPECT_EQ(EncodeRegistration(0x4001, "ABC", out, 9), 0u);
}

// The limits covered are 64 against 65 characters, a name with and without its NUL, and a first
// word of 3 bytes. The word 00 00 00 02 reads as 0x02000000, not 2, which pins the byte order.
TEST(IpxProxyDatagramTest, DecodingByFirstWordAndName) {
  const std::string longest(kProxyMaxHostName, 'H');
  std::vector<uint8_t> trailing = Registration("HOST");
  trailing.push_back('x');  // bytes after the terminator are not part of the name
  struct Case {
    const char* what;
    std::vector<uint8_t> datagram;
    ProxyDatagramKind kind;
    std::string name;
  } cases[] = {
      {"one-letter name", Registration("A"), ProxyDatagramKind::kRegistration, "A"},
      {"longest name", Registration(longest), ProxyDatagramKind::kRegistration, longest},
      {"bytes after the name", trailing, ProxyDatagramKind::kRegistration, "HOST"},
      {"name too long", Registration(longest + "H"), ProxyDatagramKind::kMalformed, ""},
      {"empty name", Registration(""), ProxyDatagramKind::kMalformed, ""},
      {"unterminated name", Registration("HOST", false), ProxyDatagramKind::kMalformed, ""},
      {"no name at all", Bytes({2, 0, 0, 0, 0x40, 0x01}), ProxyDatagramKind::kMalformed, ""},
      {"re-register request", Bytes({1, 0, 0, 0}), ProxyDatagramKind::kReregisterRequest, ""},
      {"re-register with more", Bytes({1, 0, 0, 0, 9}), ProxyDatagramKind::kReregisterRequest, ""},
      {"another first word", Bytes({3, 0, 0, 0, 0x40, 0x01, 'A', 0}), ProxyDatagramKind::kIgnored,
       ""},
      {"word 2 in high byte", Bytes({0, 0, 0, 2, 0x40, 0x01, 'A', 0}), ProxyDatagramKind::kIgnored,
       ""},
      {"shorter than a word", Bytes({2, 0, 0}), ProxyDatagramKind::kMalformed, ""},
  };
  for (const Case& c : cases) {
    const ProxyDatagram d =
        DecodeProxyDatagram(c.datagram.data(), static_cast<uint32_t>(c.datagram.size()));
    EXPECT_EQ(d.kind, c.kind) << c.what;
    // The other fields are filled only for registrations, so other kinds are compared by kind
    // alone.
    if (c.kind != ProxyDatagramKind::kRegistration) continue;
    EXPECT_EQ(d.host_name, c.name) << c.what;
    EXPECT_EQ(d.name_length, c.name.size()) << c.what;
    EXPECT_EQ(d.spx_socket[0], 0x40);
    EXPECT_EQ(d.spx_socket[1], 0x01);
  }
}

TEST(IpxProxyDatagramTest, HostRecordLayout) {
  IpxHostRecord record;
  const uint8_t address[12] = {0, 0, 0, 1, 0, 0, 127, 0, 0, 9, 0x40, 0x01};
  std::memcpy(record.address, address, 12);
  // Four different bytes make a swapped order visible: the time must come out as 04 03 02 01 after
  // the address, whose socket stays high byte first.
  record.registered = 0x01020304;
  uint8_t out[kProxyHostRecordSize];
  EncodeHostRecord(record, out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 16),
            Bytes({0, 0, 0, 1, 0, 0, 127, 0, 0, 9, 0x40, 0x01, 0x04, 0x03, 0x02, 0x01}));
  IpxHostRecord back;
  ASSERT_TRUE(DecodeHostRecord(out, 16, &back));
  EXPECT_EQ(back.registered, 0x01020304u);
  EXPECT_EQ(std::memcmp(back.address, address, 12), 0);
  EXPECT_FALSE(DecodeHostRecord(out, 15, &back));
  EXPECT_FALSE(DecodeHostRecord(out, 17, &back));
}

// Across the wrap, 0x10 - 0xFFFFFFF0 is 0x20, an age of 32 seconds; 960 more makes 992, which is
// too old. For the future time, 1000 - 2000 wraps to 4294966296, far beyond the lifetime.
TEST(IpxProxyDatagramTest, AgesAreUnsigned32BitDifferences) {
  struct Case {
    uint32_t registered, now;
    bool current;
  } cases[] = {
      {1000, 1000, true},
      {1000, 1959, true},
      {1000, 1960, false},
      {0xFFFFFFF0u, 0x00000010u, true},       // the 32-bit clock wrapped in between
      {0xFFFFFFF0u, 0x00000010u + 960, false},
      {2000, 1000, false},                     // registered in the future: very old
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsRegistrationCurrent(c.registered, c.now), c.current)
        << c.registered << " " << c.now;
}

}  // namespace
}  // namespace cmgr
