/*
 * Tests the token table with a logon function that knows a few fixed passwords, while tokens,
 * handles and process start times come from the platform layer. Most tests share a fixture that
 * counts open handles before the test and again after destroying the table, so a token leaked on
 * any path they take fails them. The clients are this very process, or copies of it with an
 * altered process id or start time that stand for others. The version test stands apart because
 * each of its cases needs a machine of its own.
 */
#include "cmgr/logon/logon_token_table.h"

#include <unistd.h>

#include <cstring>
#include <set>

#include "cmgr/logon/logon_pipe_message.h"
#include "gtest/gtest.h"
#include "platform/core/handle_table.h"
#include "platform/core/win_error.h"
#include "platform/win32/pipe/peer_process.h"
#include "platform/win32/security/security.h"
#include "platform/win32/security/token.h"
#include "testing/temp_machine.h"

namespace {

DWORD g_last_logon_type = 0;

// Knows one password; every user holds both privileges.
BOOL FakeLogon(LPCSTR user, LPCSTR, LPCSTR password, DWORD type, DWORD, HANDLE* token) {
  g_last_logon_type = type;
  if (strcmp(password, "restricted") == 0) {
    SetLastError(ERROR_ACCOUNT_RESTRICTION);
    return FALSE;
  }
  if (strcmp(password, "no-server") == 0) {
    SetLastError(ERROR_NO_LOGON_SERVERS);
    return FALSE;
  }
  if (strcmp(password, "good") != 0) {
    SetLastError(ERROR_LOGON_FAILURE);
    return FALSE;
  }
  kel::TokenIdentity identity;
  // The uid tells which user a token belongs to by the length of the name: "alice" becomes 5000 +
  // 5 = 5005. The user "plain" is the exception that holds neither privilege.
  identity.uid = static_cast<uint32_t>(strlen(user)) + 5000;
  identity.gid = identity.uid;
  identity.holds_backup = identity.holds_restore = strcmp(user, "plain") != 0;
  *token = kel::NewTokenHandle(identity, TokenPrimary, TOKEN_ALL_ACCESS);
  return TRUE;
}

// The pipe stays 0, so a SetToken that passes the id and owner checks still ends in
// kLogonErrAccessDenied when it tries to open the thread.
LogonClient Self() {
  LogonClient client;
  client.pid = static_cast<uint32_t>(getpid());
  client.start_time = kel::ProcessStartTime(client.pid);
  client.uid = static_cast<uint32_t>(geteuid());
  return client;
}

class LogonTokenTableTest : public ::testing::Test {
 protected:
  // The members are already built here, so handles opened by the machine or the empty table are
  // part of the starting count.
  void SetUp() override { handles_before_ = kel::HandleCount(); }
  void TearDown() override {
    // The table has to go before the count is taken, since its destructor closes the tokens a test
    // left in it.
    table_.reset();
    EXPECT_EQ(kel::HandleCount(), handles_before_);  // every token closed
  }
  kel::testing::TempMachine machine_;
  std::unique_ptr<LogonTokenTable> table_ = std::make_unique<LogonTokenTable>(&FakeLogon);
  size_t handles_before_ = 0;
};

TEST_F(LogonTokenTableTest, ALogonKeepsAnImpersonationTokenWithThePrivilegesEnabled) {
  uint32_t id = 0;
  ASSERT_EQ(table_->Logon("alice", "HOST", "good", Self(), &id), 0u);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(g_last_logon_type, LOGON32_LOGON_INTERACTIVE);
  HANDLE token = table_->TokenForTesting(id);
  ASSERT_NE(token, 0u);
  auto identity = kel::TokenIdentityOf(token);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->uid, 5005u);
  EXPECT_TRUE(identity->backup_enabled);
  EXPECT_TRUE(identity->restore_enabled);
  // The kept copy can be put on a thread and nothing else.
  BYTE buffer[64];
  DWORD length = 0;
  EXPECT_FALSE(GetTokenInformation(token, TokenPrivileges, buffer, sizeof buffer, &length));

  ASSERT_EQ(table_->Logon("plain", "HOST", "good", Self(), &id), 0u);  // holds no privilege
  identity = kel::TokenIdentityOf(table_->TokenForTesting(id));
  EXPECT_FALSE(identity->holds_backup || identity->backup_enabled);
}

TEST_F(LogonTokenTableTest, FailedLogonsAnswerTheirCodesAndChangeNothing) {
  struct Case {
    const char* password;
    uint32_t status;
  } cases[] = {
      {"wrong", kLogonErrLoginDenied},
      {"restricted", kLogonErrLoginDenied},
      {"no-server", kLogonErrAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    // Starting from 99 shows that a failed logon writes 0 over the caller's id and does not just
    // leave it alone.
    uint32_t id = 99;
    EXPECT_EQ(table_->Logon("alice", "HOST", c.password, Self(), &id), c.status);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(table_->GetCount(), 0u);
  }
  // The logon itself succeeds and only the duplication fails, so the first token exists and must
  // be closed; the handle count in TearDown would show it if it were not.
  kel::FailNextSecurityCalls(kel::SecurityCall::kDuplicateToken, 1, ERROR_NOT_ENOUGH_MEMORY);
  uint32_t id = 99;
  EXPECT_EQ(table_->Logon("alice", "HOST", "good", Self(), &id), kLogonErrNoMemory);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(table_->GetCount(), 0u);
}

TEST_F(LogonTokenTableTest, AReleasedEntryIsReusedButItsOldIdNeverActsAgain) {
  uint32_t first = 0, second = 0, third = 0;
  ASSERT_EQ(table_->Logon("alice", "", "good", Self(), &first), 0u);
  ASSERT_EQ(table_->Logon("bob", "", "good", Self(), &second), 0u);
  EXPECT_EQ(table_->Release(first, Self()), 0u);
  EXPECT_EQ(table_->Release(first, Self()), 0u);  // twice: 0 both times
  EXPECT_EQ(table_->SetToken(first, 1, Self()), kLogonErrAccessDenied);  // a free entry
  ASSERT_EQ(table_->Logon("carol", "", "good", Self(), &third), 0u);
  EXPECT_EQ(third & 0xFF, first & 0xFF);  // the first's entry again
  EXPECT_NE(third, first);                // under another id
  // The same call answered kLogonErrAccessDenied while the entry was free. Now the entry holds
  // carol's logon, so the id is compared and found stale.
  EXPECT_EQ(table_->SetToken(first, 1, Self()), kLogonErrInvalidSequence);
  EXPECT_EQ(table_->Release(first, Self()), kLogonErrInvalidSequence);
  EXPECT_EQ(table_->LiveCount(), 2u);  // carol's logon survived the stale release
  EXPECT_NE(table_->TokenForTesting(third), 0u);
}

TEST_F(LogonTokenTableTest, IdsAreBoundToTheProcessThatLoggedOn) {
  uint32_t id = 0;
  ASSERT_EQ(table_->Logon("alice", "", "good", Self(), &id), 0u);
  LogonClient other = Self();
  // One process id further is enough: the start time still matches, but both must.
  other.pid += 1;
  EXPECT_EQ(table_->SetToken(id, 1, other), kLogonErrInvalidSequence);
  EXPECT_EQ(table_->Release(id, other), kLogonErrInvalidSequence);
  LogonClient reborn = Self();  // the same process id, another process
  reborn.start_time += 1;
  EXPECT_EQ(table_->Release(id, reborn), kLogonErrInvalidSequence);
  EXPECT_EQ(table_->LiveCount(), 1u);
  // The owner gets past the checks; with no pipe to reach its thread the token is not put on.
  EXPECT_EQ(table_->SetToken(id, 1, Self()), kLogonErrAccessDenied);
  EXPECT_EQ(table_->Release(id, Self()), 0u);
}

TEST_F(LogonTokenTableTest, IdsOutsideTheTableOrAlteredAreRefused) {
  uint32_t id = 0;
  ASSERT_EQ(table_->Logon("alice", "", "good", Self(), &id), 0u);
  // Only entry 0 is in use, so index 7 is refused although the capacity would allow it. Index
  // 0xFF, tried next, is past the last possible entry, 254.
  EXPECT_EQ(table_->SetToken((id & ~0xFFu) | 7, 1, Self()), 0xFFFA0305u);  // beyond the count
  EXPECT_EQ(table_->Release(0xFF, Self()), 0xFFFA0305u);
  // The flipped bit lies above the index byte, so the lookup still reaches alice's entry and fails
  // on the comparison of the whole id.
  EXPECT_EQ(table_->SetToken(id ^ 0x00010000u, 1, Self()), kLogonErrInvalidSequence);
  EXPECT_EQ(table_->SetToken(id ^ 0x00000100u, 1, Self()), kLogonErrInvalidSequence);
}

TEST_F(LogonTokenTableTest, IdsDifferFromLogonToLogon) {
  std::set<uint32_t> upper_halves;
  for (int i = 0; i < 20; ++i) {
    uint32_t id = 0;
    ASSERT_EQ(table_->Logon("alice", "", "good", Self(), &id), 0u);
    EXPECT_NE(id, 0u);
    upper_halves.insert(id >> 16);
    ASSERT_EQ(table_->Release(id, Self()), 0u);
  }
  // Twenty draws from 65536 values may now and then repeat one, so the test leaves room for a few
  // and does not ask for 20.
  EXPECT_GT(upper_halves.size(), 15u);  // random, not a fixed tag
}

// However often one entry is taken and freed again, an id it had never names a later logon.
TEST_F(LogonTokenTableTest, AnEntryNeverGivesTheSameIdTwice) {
  std::set<uint32_t> ids;
  // Far below 2^24, where the entry's count wraps round and ids would begin to repeat.
  constexpr int kLogons = 20000;
  for (int i = 0; i < kLogons; ++i) {
    uint32_t id = 0;
    ASSERT_EQ(table_->Logon("alice", "", "good", Self(), &id), 0u);
    // The entry is released in each round, so each logon takes entry 0 again and all the ids come
    // from one counter.
    ASSERT_EQ(id & 0xFF, 0u);
    ASSERT_NE(id, 0u);
    ids.insert(id);
    ASSERT_EQ(table_->Release(id, Self()), 0u);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kLogons));
}

TEST_F(LogonTokenTableTest, TheTableHoldsAtMost255TokensAndClosesTheOneThatFindsItFull) {
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < kLogonTableCapacity; ++i) {
    uint32_t id = 0;
    ASSERT_EQ(table_->Logon("alice", "", "good", Self(), &id), 0u);
    ids.push_back(id);
  }
  // Taken with the table full, so that a token opened and not closed by the next logon would raise
  // it by one. All owners are this running process, so there is nothing to reclaim.
  const size_t handles = kel::HandleCount();
  uint32_t id = 99;
  EXPECT_EQ(table_->Logon("alice", "", "good", Self(), &id), 0xFFFA0302u);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(kel::HandleCount(), handles);  // the 256th token was closed
  ASSERT_EQ(table_->Release(ids[100], Self()), 0u);
  EXPECT_EQ(table_->Logon("alice", "", "good", Self(), &id), 0u);
  // Entry 100 is the only free one, so the new logon must land there.
  EXPECT_EQ(id & 0xFF, 100u);
}

TEST_F(LogonTokenTableTest, TheEntriesOfEndedProcessesMakeRoomWhenTheTableIsFull) {
  LogonClient gone = Self();
  gone.start_time += 12345;  // a process that no longer exists
  for (uint32_t i = 0; i < kLogonTableCapacity; ++i) {
    uint32_t id = 0;
    // Entry 17 alone records a start time that the kernel does not give for this process id, so it
    // alone counts as abandoned.
    ASSERT_EQ(table_->Logon("alice", "", "good", i == 17 ? gone : Self(), &id), 0u);
  }
  uint32_t id = 0;
  // Nobody released anything: Store finds no free entry, reclaims number 17 and puts the new token
  // there.
  EXPECT_EQ(table_->Logon("alice", "", "good", Self(), &id), 0u);
  EXPECT_EQ(id & 0xFF, 17u);
}

TEST(LogonTokenTableVersionTest, TheSystemVersionChoosesTheWayToLogOn) {
  struct Case {
    const char* version;
    const char* password;
    uint32_t status;
    // The type the fake logon was called with; 0 means it was never called, as for version 3.10.
    DWORD logon_type;
  } cases[] = {
      {"4.0", "good", 0, LOGON32_LOGON_INTERACTIVE},
      {"3.51", "good", 0, LOGON32_LOGON_INTERACTIVE},
      {"3.50", "good", 0, LOGON32_LOGON_NETWORK},
      {"3.50", "no-server", kLogonErrLoginDenied, LOGON32_LOGON_NETWORK},
      {"3.10", "good", kLogonErrAccessDenied, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    kel::testing::MachineOptions options;
    options.extra["machine.nt_version"] = c.version;
    // Declared before the table, so the version is in place when Logon asks for it and the machine
    // outlives the table's tokens.
    kel::testing::TempMachine machine(options);
    LogonTokenTable table(&FakeLogon);
    // Cleared for each case, or the 3.10 case would see the type left by the one before it.
    g_last_logon_type = 0;
    uint32_t id = 0;
    EXPECT_EQ(table.Logon("alice", "", c.password, Self(), &id), c.status);
    EXPECT_EQ(g_last_logon_type, c.logon_type);
    if (c.status == 0) {
      auto identity = kel::TokenIdentityOf(table.TokenForTesting(id));
      ASSERT_TRUE(identity.has_value());
      EXPECT_TRUE(identity->backup_enabled && identity->restore_enabled);
    }
  }
}

}  // namespace
