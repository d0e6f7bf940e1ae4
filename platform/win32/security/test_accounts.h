// Helpers for tests that log users on: ids no account of the system uses, processes that become
// such an account, and accounts in the current machine's accounts file.
#ifndef PLATFORM_WIN32_SECURITY_TEST_ACCOUNTS_H_
#define PLATFORM_WIN32_SECURITY_TEST_ACCOUNTS_H_

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/security/accounts_file.h"

namespace kel::testing {

// The n-th uid (and gid) above 2,000,000,000 that no user and no group has; the same n gives the
// same id within a run.
inline uint32_t UnusedId(uint32_t n) {
  uint32_t id = 2000000000u + 7919u * (static_cast<uint32_t>(getpid()) % 100000u);
  for (uint32_t found = 0;; ++id) {
    if (getpwuid(id) == nullptr && getgrgid(id) == nullptr) {
      if (found == n) return id;
      ++found;
    }
  }
}

// Makes the whole calling process that account (uid and gid `uid`, no other group) for good, as a
// child process of a test does to act as another account. False when the process may not.
inline bool BecomeAccount(uint32_t uid) {
  return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0;
}

// Adds (or replaces) an account of the current machine's accounts file.
inline bool AddTestAccount(const std::string& name, const char* password, uint32_t uid,
                           uint32_t gid, std::vector<uint32_t> groups = {}, bool backup = false,
                           bool restore = false) {
  AccountEntry entry;
  entry.name = name;
  entry.hash = HashPassword(password);
  entry.uid = uid;
  entry.gid = gid;
  entry.groups = std::move(groups);
  entry.backup = backup;
  entry.restore = restore;
  return !entry.hash.empty() && PutAccount(AccountsFilePath(), entry) == 0;
}

}  // namespace kel::testing

#endif  // PLATFORM_WIN32_SECURITY_TEST_ACCOUNTS_H_
