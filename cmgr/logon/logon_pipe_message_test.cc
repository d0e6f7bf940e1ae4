/*
 * Checks the logon records against bytes laid out by hand, so that an error shared by the writing
 * and reading helpers cannot cancel itself out. The request tests build a logon with LogonRequest,
 * whose stated lengths need not match its texts, and pass it to CheckLogonRequest. The other tests
 * fix the byte order of a word and the code and length rules of CheckLogonReply.
 */
#include "cmgr/logon/logon_pipe_message.h"

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// A logon request laid out by hand: head, three lengths, then the texts.
std::vector<uint8_t> LogonRequest(uint32_t user_length, uint32_t domain_length,
                                  uint32_t password_length, const std::string& texts) {
  std::vector<uint8_t> bytes = {
      0x10, 0x00, 0x00, 0x00,  // the client's process id
      0x01, 0x00, 0x00, 0x00,  // 1
      0x11, 0x00, 0x00, 0x00,  // 17
  };
  // Each length goes out low byte first, without PutLogonWord. Nothing compares the lengths with
  // the texts, which is what lets the malformed cases lie about them.
  for (uint32_t v : {user_length, domain_length, password_length}) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  bytes.insert(bytes.end(), texts.begin(), texts.end());
  return bytes;
}

TEST(LogonPipeMessageTest, AWellFormedLogonGivesItsThreeTexts) {
  // The one-letter user a, the one-letter domain b and an empty password: 29 bytes.
  const auto request = LogonRequest(2, 2, 1, std::string("a\0b\0\0", 5));
  ASSERT_EQ(request.size(), 29u);
  LogonCredentials credentials;
  ASSERT_EQ(CheckLogonRequest(request.data(), 29, &credentials), 0u);
  EXPECT_STREQ(credentials.user, "a");
  EXPECT_STREQ(credentials.domain, "b");
  EXPECT_STREQ(credentials.password, "");
  // The texts are not copied: the user begins at byte 24 of the request itself.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(credentials.user), request.data() + 24);
}

TEST(LogonPipeMessageTest, MalformedRequestsAreRefusedBeforeUse) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // The explicit size keeps the embedded NULs: 5 + 4 + 3 = 12 bytes, so a correct request with
  // these texts has 36.
  const std::string texts("user\0dom\0pw\0", 12);
  std::vector<Case> cases = {
      {"shorter than the head", {1, 0, 0, 0, 1, 0, 0, 0, 0x11, 0}},
      {"logon without its lengths", {1, 0, 0, 0, 1, 0, 0, 0, 0x11, 0, 0, 0, 5, 0, 0, 0, 4, 0, 0, 0}},
      {"a length of 0", LogonRequest(0, 4, 3, texts)},
      {"password length 0", LogonRequest(5, 4, 0, texts)},
      {"texts beyond the bytes", LogonRequest(5, 4, 4, texts)},
      {"a huge length that wraps", LogonRequest(5, 0xFFFFFFFFu, 4, texts)},
      {"user without its NUL", LogonRequest(4, 5, 3, texts)},
      {"an early NUL in the domain", LogonRequest(5, 5, 2, std::string("user\0d\0m\0p\0", 12))},
      {"set token too short", {1, 0, 0, 0, 1, 0, 0, 0, 18, 0, 0, 0, 5, 0, 0, 0}},
      {"release too short", {1, 0, 0, 0, 1, 0, 0, 0, 19, 0, 0, 0, 5, 0, 0}},
  };
  // Each case breaks one rule. Lengths 5, 4, 4 end at byte 37 of 36; lengths 4, 5, 3 cut the user
  // off before its NUL; in the early NUL case the domain's five bytes start with "d" and a NUL, so
  // its first NUL is not its last byte. The set token request has 16 bytes of the 20 needed, the
  // release 15 of 16.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogonCredentials credentials;
    EXPECT_EQ(CheckLogonRequest(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &credentials),
              kLogonErrInvalidMessage);
    // A refused request must leave the credentials unset, so no caller can pick up a half-checked
    // text.
    EXPECT_EQ(credentials.user, nullptr);
  }
  // Extra bytes behind the texts do no harm.
  auto padded = LogonRequest(5, 4, 3, texts + "xyz");
  EXPECT_EQ(CheckLogonRequest(padded.data(), static_cast<uint32_t>(padded.size()), nullptr), 0u);
  // Codes without a payload, known or not, pass with their head.
  const uint8_t pid_request[12] = {1, 0, 0, 0, 1, 0, 0, 0, 22, 0, 0, 0};
  EXPECT_EQ(CheckLogonRequest(pid_request, 12, nullptr), 0u);
  const uint8_t set_token[20] = {1, 0, 0, 0, 1, 0, 0, 0, 18, 0, 0, 0};
  EXPECT_EQ(CheckLogonRequest(set_token, 20, nullptr), 0u);
}

TEST(LogonPipeMessageTest, WordsAreLittleEndian) {
  uint8_t buffer[8] = {};
  PutLogonWord(buffer, 1, kLogonReplyMarker);
  const uint8_t expected[8] = {0, 0, 0, 0, 0xFE, 0xDC, 0xBA, 0x98};
  EXPECT_EQ(memcmp(buffer, expected, 8), 0);
  EXPECT_EQ(GetLogonWord(buffer, 1), kLogonReplyMarker);
}

TEST(LogonPipeMessageTest, RepliesMustAnswerTheRequestAndHoldWhatTheirCodeCarries) {
  // marker, 1, code, status 0x11223344, data 0x55667788: written out by hand.
  const uint8_t status_reply[20] = {0xFE, 0xDC, 0xBA, 0x98, 1, 0, 0, 0, 20, 0, 0, 0,
                                    0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55};
  uint8_t logon_reply[20];
  memcpy(logon_reply, status_reply, 20);
  // Byte 8 is the low byte of word 2, so this alone turns the status reply into a logon reply.
  logon_reply[8] = 21;
  uint8_t other_reply[20];
  memcpy(other_reply, status_reply, 20);
  other_reply[8] = 22;
  // The lengths 15 and 19 are one byte short of what codes 20 and 21 need. A status reply expects
  // data 0 because the check leaves *data alone for code 20.
  const struct {
    const uint8_t* reply;
    uint32_t length;
    uint32_t expected;
    uint32_t code;
    uint32_t data;
  } cases[] = {
      {status_reply, 16, 20, 0, 0},
      {status_reply, 15, 20, kLogonErrInvalidMessage, 0},
      {status_reply, 20, 21, kLogonErrInvalidMessage, 0},  // not the reply to a logon
      {logon_reply, 20, 21, 0, 0x55667788},
      {logon_reply, 19, 21, kLogonErrInvalidMessage, 0},
      {logon_reply, 20, 20, kLogonErrInvalidMessage, 0},
      {other_reply, 20, 23, kLogonErrInvalidMessage, 0},
      {other_reply, 20, 22, kLogonErrInvalidMessage, 0},  // 22 answers nothing
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.length);
    uint32_t status = 0, data = 0;
    EXPECT_EQ(CheckLogonReply(t.reply, t.length, t.expected, &status, &data), t.code);
    if (t.code == 0) {
      EXPECT_EQ(status, 0x11223344u);
      EXPECT_EQ(data, t.data);
    }
  }
}

}  // namespace
