/*
 * Checks the byte layout of the SID reported for a token, and the names, domains and errors that
 * LookupAccountSidA gives for SIDs. The lookup tests first set up a temporary machine, because the
 * domain of an ordinary account is the machine's name and its accounts file lies under the
 * machine's root. Lookup turns the call's output buffers into one value that the table of cases
 * can compare.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/core/win_error.h"
#include "platform/win32/security/security.h"
#include "platform/win32/security/test_accounts.h"
#include "platform/win32/security/token.h"
#include "testing/temp_machine.h"

namespace {

using kel::testing::MachineOptions;
using kel::testing::TempMachine;

MachineOptions Named(const char* name) {
  MachineOptions options;
  options.name = name;
  return options;
}

kel::TokenIdentity Uid(uint32_t uid) {
  kel::TokenIdentity identity;
  identity.uid = uid;
  identity.gid = uid;
  return identity;
}

struct Account {
  DWORD result;
  std::string name;
  std::string domain;
};

// On failure the error code is in result and both strings are empty. On success the returned sizes
// must equal the string lengths, terminator left out.
Account Lookup(const uint8_t* sid) {
  char name[100] = {};
  char domain[100] = {};
  DWORD name_size = sizeof name;
  DWORD domain_size = sizeof domain;
  SID_NAME_USE use{};
  if (!LookupAccountSidA(nullptr, const_cast<uint8_t*>(sid), name, &name_size, domain,
                         &domain_size, &use)) {
    return {GetLastError(), "", ""};
  }
  EXPECT_EQ(name_size, strlen(name));
  EXPECT_EQ(domain_size, strlen(domain));
  return {0, name, domain};
}

TEST(TokenUserTest, TheTokenUserIsTheUnixUserSidOfItsUid) {
  HANDLE token = kel::NewTokenHandle(Uid(4321), TokenPrimary, TOKEN_QUERY);
  ASSERT_NE(token, 0u);
  DWORD needed = 0;
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The result begins with a TOKEN_USER, which holds a pointer, hence the alignment. The copy made
  // below still points into this buffer for its SID.
  alignas(8) uint8_t buffer[512];
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &needed));
  TOKEN_USER user;
  memcpy(&user, buffer, sizeof user);
  // S-1-22-1-4321, written out by hand.
  const uint8_t expected[16] = {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0xE1, 0x10, 0, 0};
  ASSERT_NE(user.User.Sid, nullptr);
  EXPECT_EQ(memcmp(user.User.Sid, expected, sizeof expected), 0);
  // The SID has to lie inside the caller's buffer, with its 16 bytes within the size reported as
  // needed.
  EXPECT_GE(static_cast<uint8_t*>(user.User.Sid), buffer);
  EXPECT_LE(static_cast<uint8_t*>(user.User.Sid) + 16, buffer + needed);
  CloseHandle(token);

  // The buffer is large enough here, so the refusal comes from the handle lacking TOKEN_QUERY.
  HANDLE no_query = kel::NewTokenHandle(Uid(1), TokenPrimary, TOKEN_DUPLICATE);
  EXPECT_FALSE(GetTokenInformation(no_query, TokenUser, buffer, sizeof buffer, &needed));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(no_query);
}

TEST(LookupAccountSidTest, NamesTheAccountsOfTheMachine) {
  TempMachine machine(Named("SIDHOST"));
  const uint32_t uid = kel::testing::UnusedId(0);
  // This id gets no accounts entry. It must have no Linux account either, since the lookup falls
  // back to those.
  const uint32_t unknown = kel::testing::UnusedId(1);
  ASSERT_TRUE(kel::testing::AddTestAccount("backup", "pw", uid, uid));
  uint8_t sid[16];
  const struct {
    uint32_t uid;
    Account want;
  } cases[] = {
      {0, {0, "SYSTEM", "NT AUTHORITY"}},
      {uid, {0, "backup", "SIDHOST"}},
      {unknown, {ERROR_NONE_MAPPED, "", ""}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.uid);
    kel::WriteUnixUserSid(t.uid, sid);
    const Account got = Lookup(sid);
    EXPECT_EQ(got.result, t.want.result);
    EXPECT_EQ(got.name, t.want.name);
    EXPECT_EQ(got.domain, t.want.domain);
  }
  // The Linux account's name when the accounts file has none for the uid.
  if (passwd* pw = getpwuid(getuid()); pw != nullptr && getuid() != 0) {
    kel::WriteUnixUserSid(getuid(), sid);
    // The lookup uses the reentrant passwd calls with buffers of its own, so the static record
    // behind pw is still intact here. Uid 0 is left out because it reads as SYSTEM.
    EXPECT_EQ(Lookup(sid).name, pw->pw_name);
  }
  const uint8_t local_system[12] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  EXPECT_EQ(Lookup(local_system).name, "SYSTEM");
  // S-1-1-0 is well formed, but its authority is neither of the two that the lookup handles.
  const uint8_t world[12] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(Lookup(world).result, ERROR_NONE_MAPPED);
}

TEST(LookupAccountSidTest, SmallBuffersGetTheSizesNeeded) {
  TempMachine machine(Named("SIDHOST"));
  uint8_t sid[16];
  kel::WriteUnixUserSid(0, sid);
  // Too short for "SYSTEM", while the domain buffer is large enough; both sizes must still be
  // reported.
  char name[3];
  char domain[100];
  DWORD name_size = sizeof name;
  DWORD domain_size = sizeof domain;
  EXPECT_FALSE(LookupAccountSidA(nullptr, sid, name, &name_size, domain, &domain_size, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(name_size, 7u);     // "SYSTEM" and its terminator
  EXPECT_EQ(domain_size, 13u);  // "NT AUTHORITY"
  // Raised so that the sizes cannot cause the failure; the foreign system name must.
  name_size = domain_size = 100;
  EXPECT_FALSE(LookupAccountSidA("OTHER", sid, name, &name_size, domain, &domain_size, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
}

}  // namespace
