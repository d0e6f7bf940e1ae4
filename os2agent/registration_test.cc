/*
 * The registration record is checked from both ends. One test compares BuildRegistrationRecord
 * byte for byte with a record put together by hand, once for registering and once for withdrawing.
 * The other passes a built record to DecodeRegistrationRecord, the reader on the server's side,
 * and looks at what comes back. Neither needs a listener thread or a connection.
 */
#include "os2agent/registration.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/netware/registration_table.h"

namespace os2agent {
namespace {

// The registration of workstation "WS1" listening at network 00000001, node 00 00 7F 00 00 05,
// socket 7C 90, written out field by field.
std::vector<uint8_t> GoldenRecord(uint8_t request) {
  // The pieces add up to 4+4+64+32+48+12+8+16+8 = 196 bytes, so a wrong count in one zeros() call
  // shifts everything after it.
  std::vector<uint8_t> r;
  auto put = [&](std::initializer_list<uint8_t> bytes) { r.insert(r.end(), bytes); };
  auto zeros = [&](size_t n) { r.insert(r.end(), n, 0); };
  put({request, 0, 0, 0});                       // request
  zeros(4);                                      // reserved
  put({'W', 'S', '1'}); zeros(61);               // workstation name, 64
  put({'O', 'S', '2'}); zeros(29);               // target type, 32
  put({'v', '2', '.', '0'}); zeros(44);          // version, 48
  put({0, 0, 0, 1, 0, 0, 0x7F, 0, 0, 5, 0x7C, 0x90});  // agent address
  zeros(8);                                      // reserved
  put({12, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0});  // constants 12, 0, 1, 1
  zeros(8);                                      // reserved
  return r;
}

// The cast is needed because 0x90 is above 127 and a braced list does not narrow it to a signed
// char.
const char kAddress[12] = {0, 0, 0, 1, 0, 0, 0x7F, 0, 0, 5, 0x7C, static_cast<char>(0x90)};

TEST(RegistrationRecordTest, MatchesTheRecordWrittenOutByHand) {
  for (uint8_t request : {0, 1}) {
    uint8_t record[kRegistrationRecordSize];
    BuildRegistrationRecord(request, "WS1", "OS2", "v2.0", kAddress, record);
    const std::vector<uint8_t> golden = GoldenRecord(request);
    ASSERT_EQ(golden.size(), kRegistrationRecordSize);
    EXPECT_EQ(std::vector<uint8_t>(record, record + sizeof record), golden) << int(request);
  }
}

TEST(RegistrationRecordTest, TheServerDecodesWhatTheAgentSends) {
  uint8_t record[kRegistrationRecordSize];
  const std::string long_name(98, 'N');  // longer than the record's field
  BuildRegistrationRecord(0, long_name.c_str(), "OS2", "v2.0", kAddress, record);
  kel::netware::Registration decoded;
  ASSERT_TRUE(kel::netware::DecodeRegistrationRecord(record, sizeof record, &decoded));
  EXPECT_EQ(decoded.workstation, std::string(63, 'N'));
  EXPECT_EQ(decoded.target_type, "OS2");
  EXPECT_EQ(std::memcmp(decoded.address, kAddress, 12), 0);
  // The name field starts at byte 8 and is 64 bytes long, so byte 71 is its last one, the
  // terminator after 63 characters.
  record[8 + 63] = 'X';  // no terminator in the name field
  EXPECT_FALSE(kel::netware::DecodeRegistrationRecord(record, sizeof record, &decoded));
  EXPECT_FALSE(kel::netware::DecodeRegistrationRecord(record, sizeof record - 1, &decoded));
}

}  // namespace
}  // namespace os2agent
