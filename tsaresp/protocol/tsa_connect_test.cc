#include "tsaresp/protocol/tsa_connect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "nttsa/sms/sms_api.h"
#include "nttsa/sms/sms_codes.h"
#include "tsaresp/protocol/tsa_test_wire_for_test.h"

namespace {

using wire::Builder;
using wire::Bytes;
using wire::Fragment;
using wire::Side;

// An authentication record {16-bit count; text}.
Bytes Record(uint16_t count, const std::string& text) { return Builder().U16(count).Raw(text); }

// "cwx" with its terminator, scrambled from the seed 0x2F6B4E1D with the multiplier 0x0019660D:
// the second scrambled byte is zero, which the count (not a terminator) must carry.
const Bytes kScrambledCwx = {0x1A, 0x00, 0x25, 0xEC};

TEST(TsaConnectTest, RequestCarriesTheScrambledPassword) {
  const Bytes record = Record(3, std::string("cwx", 3));  // count 3: the text, no terminator
  const Bytes golden =
      Fragment(4, 0, Builder().Str("HOST.NT").Str("backup").U16(4).Raw(kScrambledCwx));
  Side requester;
  EXPECT_EQ(SendConnectRequest(requester.message(), "HOST.NT", "backup", record.data()), 0u);
  EXPECT_EQ(requester.sent(), golden);

  Side responder(golden);
  EXPECT_EQ(responder.ReceiveRequest(), 4);
  TsaConnectRequest request;
  ASSERT_EQ(ReadConnectRequest(responder.message(), &request), 0u);
  EXPECT_STREQ(request.service_name, "HOST.NT");
  EXPECT_STREQ(request.user_name, "backup");
  ASSERT_NE(request.authentication, nullptr);
  // {n = 4; "cwx" and its terminator; one more zero byte}.
  const uint8_t expected[] = {4, 0, 'c', 'w', 'x', 0, 0};
  ASSERT_EQ(request.authentication_size, sizeof(expected));
  EXPECT_EQ(memcmp(request.authentication, expected, sizeof(expected)), 0);
  EXPECT_EQ(AuthRecordCount(request.authentication), 4);
  EXPECT_STREQ(AuthRecordText(request.authentication), "cwx");
  EXPECT_TRUE(responder.AllTaken());
}

TEST(TsaConnectTest, CountWithTerminatorReadsNothingBeyondTheRecord) {
  // A record whose count includes the terminator: "pw" NUL, then a zero of our own. Kept in a
  // buffer of exactly its size, so reading past it would show under AddressSanitizer.
  const Bytes source = Record(3, std::string("pw\0", 3));
  std::unique_ptr<uint8_t[]> record(new uint8_t[source.size()]);
  memcpy(record.get(), source.data(), source.size());
  Side requester;
  EXPECT_EQ(SendConnectRequest(requester.message(), "S", "U", record.get()), 0u);
  EXPECT_EQ(requester.sent(),
            Fragment(4, 0, Builder().Str("S").Str("U").U16(4).Raw({0x09, 0xED, 0xD0, 0x9E})));
}

TEST(TsaConnectTest, OversizedOrMissingRecords) {
  const Bytes too_long = Record(0xFFFF, "");
  Side requester;
  EXPECT_EQ(SendConnectRequest(requester.message(), "S", "U", too_long.data()),
            kSmsErrInvalidParameter);
  EXPECT_TRUE(requester.sent().empty());
  Side empty;
  EXPECT_EQ(SendConnectRequest(empty.message(), "S", "U", nullptr), 0u);
  // One scrambled zero byte: the first key byte.
  EXPECT_EQ(empty.sent(), Fragment(4, 0, Builder().Str("S").Str("U").U16(1).U8(0x09 ^ 'p')));
}

TEST(TsaConnectTest, MessageBuffersAreWipedAfterUse) {
  const Bytes record = Record(6, "secret");
  Side requester;
  EXPECT_EQ(SendConnectRequest(requester.message(), "S", "U", record.data()), 0u);
  // Whatever the buffer holds now, the scrambled password is not in it: a reservation of the
  // whole payload sees zeros only.
  uint8_t* payload = nullptr;
  requester.message()->BeginMessage(1);
  ASSERT_EQ(requester.message()->Reserve(requester.message()->capacity(), &payload), 0u);
  for (uint32_t i = 0; i < requester.message()->capacity(); ++i) ASSERT_EQ(payload[i], 0) << i;

  Side responder(requester.sent());
  responder.ReceiveRequest();
  TsaConnectRequest request;
  ASSERT_EQ(ReadConnectRequest(responder.message(), &request), 0u);
  EXPECT_STREQ(AuthRecordText(request.authentication), "secret");
  responder.message()->BeginMessage(1);
  ASSERT_EQ(responder.message()->Reserve(responder.message()->capacity(), &payload), 0u);
  for (uint32_t i = 0; i < responder.message()->capacity(); ++i) ASSERT_EQ(payload[i], 0) << i;
  request.Wipe();
  EXPECT_EQ(request.authentication, nullptr);
}

struct Cut {
  const char* what;
  Bytes payload;
};

void PrintTo(const Cut& c, std::ostream* os) { *os << c.what; }

class TsaConnectCutTest : public testing::TestWithParam<Cut> {};

TEST_P(TsaConnectCutTest, RequestWithoutItsWholePasswordIsNotServed) {
  Side responder(Fragment(4, 0, GetParam().payload));
  responder.ReceiveRequest();
  TsaConnectRequest request;
  EXPECT_EQ(ReadConnectRequest(responder.message(), &request), 0xFFFE0202u);
  EXPECT_EQ(request.authentication, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TsaConnectCutTest,
    testing::Values(Cut{"no_count", Builder().Str("S").Str("U")},
                    Cut{"half_count", Builder().Str("S").Str("U").U8(4)},
                    Cut{"short_password", Builder().Str("S").Str("U").U16(4).Raw({1, 2})},
                    Cut{"count_past_payload",
                        Builder().Str("S").Str("U").U16(0xFFFF).Fill(100, 7)}));

TEST(TsaConnectTest, LongNamesAreKeptToTheirFields) {
  const Bytes golden = Fragment(
      4, 0, Builder().Str(std::string(60, 's')).Str(std::string(300, 'u')).U16(1).U8(0x79));
  Side responder(golden);
  responder.ReceiveRequest();
  TsaConnectRequest request;
  ASSERT_EQ(ReadConnectRequest(responder.message(), &request), 0u);
  EXPECT_EQ(std::string(request.service_name), std::string(48, 's'));
  EXPECT_EQ(std::string(request.user_name), std::string(256, 'u'));
  EXPECT_EQ(AuthRecordCount(request.authentication), 1);
  EXPECT_STREQ(AuthRecordText(request.authentication), "");
}

}  // namespace
