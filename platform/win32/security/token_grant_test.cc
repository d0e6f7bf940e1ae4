/*
 * Pins the byte layout of the grant record, the decoder's refusal of malformed input, and the rule
 * that only the named thread may apply it. The first two tests work on bytes and never take an
 * identity; the last one impersonates and must revert.
 */
#include "platform/win32/security/token_grant.h"

#include <unistd.h>

#include <thread>

#include "gtest/gtest.h"
#include "platform/core/thread.h"
#include "platform/core/win_error.h"
#include "platform/win32/security/security.h"

namespace {

using kel::TokenIdentity;

TEST(TokenGrantTest, EncodesFieldByField) {
  TokenIdentity identity;
  // Every byte differs, so a swapped byte or field shows up in the comparison.
  identity.uid = 0x01020304;
  identity.gid = 0x0A0B0C0D;
  identity.groups = {0x11, 0x22334455};
  identity.holds_backup = true;
  identity.backup_enabled = true;
  // restore_enabled stays false, so the flags word is 1 + 2 + 4 = 7.
  identity.holds_restore = true;
  const std::vector<uint8_t> expected = {
      0x4B, 0x54, 0x47, 0x31,  // "KTG1"
      0x78, 0x56, 0x34, 0x12,  // thread id
      0x04, 0x03, 0x02, 0x01,  // uid
      0x0D, 0x0C, 0x0B, 0x0A,  // gid
      0x07, 0x00, 0x00, 0x00,  // backup held and enabled, restore held
      0x02, 0x00, 0x00, 0x00,  // two groups
      0x11, 0x00, 0x00, 0x00,  //
      0x55, 0x44, 0x33, 0x22,  //
  };
  EXPECT_EQ(kel::EncodeTokenGrant(identity, 0x12345678), expected);
  TokenIdentity decoded;
  uint32_t thread_id = 0;
  ASSERT_TRUE(kel::DecodeTokenGrant(expected.data(), expected.size(), &decoded, &thread_id));
  EXPECT_EQ(decoded, identity);
  EXPECT_EQ(thread_id, 0x12345678u);
}

TEST(TokenGrantTest, RefusesAnythingButOneWholeRecord) {
  TokenIdentity identity;
  identity.groups = {5};
  // One group makes this 28 bytes; each case below spoils one aspect of it.
  const std::vector<uint8_t> good = kel::EncodeTokenGrant(identity, 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"cut", std::vector<uint8_t>(good.begin(), good.end() - 1)});
  auto longer = good;
  longer.push_back(0);
  cases.push_back({"trailing byte", longer});
  auto magic = good;
  magic[0] ^= 1;
  cases.push_back({"magic", magic});
  auto flags = good;
  // Byte 16 is the low byte of the flags word, and 0x10 is the first bit above the four defined
  // ones.
  flags[16] = 0x10;
  cases.push_back({"unknown flag", flags});
  auto count = good;
  // Two groups would need 32 bytes, but the record still has 28.
  count[20] = 2;
  cases.push_back({"count beyond the bytes", count});
  auto huge = good;
  // Sets the top byte of the count, giving 0xFF000001, far above kMaxGrantGroups.
  huge[23] = 0xFF;
  cases.push_back({"count beyond the limit", huge});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenIdentity decoded;
    uint32_t thread_id = 0;
    EXPECT_FALSE(kel::DecodeTokenGrant(c.bytes.data(), c.bytes.size(), &decoded, &thread_id));
    EXPECT_EQ(kel::AcceptTokenGrant(c.bytes.data(), c.bytes.size()), ERROR_INVALID_DATA);
  }
}

TEST(TokenGrantTest, OnlyTheNamedThreadTakesIt) {
  TokenIdentity identity;
  identity.uid = 0;
  identity.gid = 0;
  DWORD other_thread = 0;
  // Borrows the id of a real thread that is not this one.
  std::thread([&] { other_thread = GetCurrentThreadId(); }).join();
  const auto for_other = kel::EncodeTokenGrant(identity, other_thread);
  EXPECT_EQ(kel::AcceptTokenGrant(for_other.data(), for_other.size()), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(kel::CurrentThreadImpersonation().has_value());

  identity = kel::ProcessIdentity();
  identity.backup_enabled = identity.restore_enabled = false;
  const auto for_me = kel::EncodeTokenGrant(identity, GetCurrentThreadId());
  EXPECT_EQ(kel::AcceptTokenGrant(for_me.data(), for_me.size()), 0u);
  ASSERT_TRUE(kel::CurrentThreadImpersonation().has_value());
  EXPECT_EQ(kel::CurrentThreadImpersonation()->uid, identity.uid);
  // Later tests run on this same thread and must not inherit the token.
  EXPECT_TRUE(RevertToSelf());
}

}  // namespace
