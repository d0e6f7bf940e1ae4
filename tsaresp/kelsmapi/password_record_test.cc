/*
 * Feeds PasswordRecord records with matching, short and misleading counts and compares both of its
 * outputs byte for byte. MakeRecord builds the input, and Agent and Wire read the results back by
 * their own counts.
 */
#include "tsaresp/kelsmapi/password_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nttsa/sms/sms_codes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A caller's record in a heap block of exactly its size, so that reading past it shows under
// AddressSanitizer.
std::unique_ptr<uint8_t[]> MakeRecord(uint16_t count, const std::string& bytes) {
  // The block follows the size of bytes, not count, so a test can state a count that differs from
  // the text.
  std::unique_ptr<uint8_t[]> record(new uint8_t[2 + bytes.size()]);
  record[0] = static_cast<uint8_t>(count);
  record[1] = static_cast<uint8_t>(count >> 8);
  memcpy(record.get() + 2, bytes.data(), bytes.size());
  return record;
}

// Takes one byte more than the count covers, to check the extra zero too: for "ab" the count is 3
// and the result has 6 bytes. It must not be called after Wipe, when the record is null.
Bytes Agent(const PasswordRecord& p) {
  const uint8_t* r = static_cast<const uint8_t*>(p.agent_record());
  const size_t n = r[0] | (r[1] << 8);
  return Bytes(r, r + 2 + n + 1);
}

Bytes Wire(const PasswordRecord& p) {
  const uint8_t* r = static_cast<const uint8_t*>(p.wire_record());
  const size_t n = r[0] | (r[1] << 8);
  return Bytes(r, r + 2 + n);
}

struct Case {
  const char* what;
  uint16_t count;
  std::string bytes;  // exactly what the caller's record holds after the count
  Bytes agent;        // what the agent receives
  Bytes wire;         // what goes to the encoder
};

// For "ab\0xyz" with count 6 the text ends at 2 characters, so the agent's count is 3 and the wire
// count 2.
TEST(PasswordRecordTest, TheTextIsCutAtItsTerminatorAndNeverReadBeyondTheCount) {
  const Case cases[] = {
      {"count with terminator", 7, std::string("secret\0", 7),
       {7, 0, 's', 'e', 'c', 'r', 'e', 't', 0, 0}, {6, 0, 's', 'e', 'c', 'r', 'e', 't'}},
      {"count without terminator", 6, "secret", {7, 0, 's', 'e', 'c', 'r', 'e', 't', 0, 0},
       {6, 0, 's', 'e', 'c', 'r', 'e', 't'}},
      {"terminator inside the count", 6, std::string("ab\0xyz", 6), {3, 0, 'a', 'b', 0, 0},
       {2, 0, 'a', 'b'}},
      {"count shorter than the text", 2, "ab", {3, 0, 'a', 'b', 0, 0}, {2, 0, 'a', 'b'}},
      {"empty", 0, "", {1, 0, 0, 0}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto record = MakeRecord(c.count, c.bytes);
    PasswordRecord password;
    ASSERT_EQ(password.Copy(record.get()), 0u);
    EXPECT_EQ(Agent(password), c.agent);
    EXPECT_EQ(Wire(password), c.wire);
  }
}

// The empty password still has an agent count of 1, for its terminator.
TEST(PasswordRecordTest, NullIsTheEmptyPasswordAndWipeForgetsIt) {
  PasswordRecord password;
  ASSERT_EQ(password.Copy(nullptr), 0u);
  EXPECT_EQ(Agent(password), (Bytes{1, 0, 0, 0}));
  password.Wipe();
  EXPECT_EQ(password.agent_record(), nullptr);
  EXPECT_EQ(password.wire_record(), nullptr);
}

TEST(PasswordRecordTest, ATextNoCountCanCarryWithItsTerminatorIsRefused) {
  // No terminator lies within the count, so the measured length is 65,535, and one more for the
  // terminator would not fit 16 bits.
  auto record = MakeRecord(0xFFFF, std::string(0xFFFF, 'p'));
  PasswordRecord password;
  EXPECT_EQ(password.Copy(record.get()), kSmsErrInvalidParameter);
  EXPECT_EQ(password.agent_record(), nullptr);
}

}  // namespace
