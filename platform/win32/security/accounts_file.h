// The accounts file: the machine's own user accounts, the embedded logon backend.
//
// "<machine root>/accounts", mode 0600, owned by the account that runs the service. One account a
// line, fields separated by ':' ('#' starts a comment line):
//
//   name:hash:uid:gid:groups:privileges
//
//   name        the user name; compared case-insensitively, never empty, no ':' or blanks
//   hash        the password's yescrypt hash ($y$...); a hash starting with '!' is a disabled
//               account (the rest is the hash it had)
//   uid         the Linux uid the token carries, decimal; or the name of an existing Linux
//               account, whose uid, primary gid and groups the token takes at logon (gid and
//               groups are then left empty)
//   gid         the Linux primary gid, decimal
//   groups      supplementary gids, decimal, separated by ','; may be empty
//   privileges  "SeBackupPrivilege" and/or "SeRestorePrivilege", separated by ','; may be empty
//
// Malformed lines are skipped (they never authenticate anyone). Writers take an exclusive lock
// on "<file>.lock" and replace the file whole (a new file, mode 0600, renamed over it), so a
// reader always sees one complete version without a lock.
//
// Thread safety: every function may be called from any thread.
#ifndef PLATFORM_WIN32_SECURITY_ACCOUNTS_FILE_H_
#define PLATFORM_WIN32_SECURITY_ACCOUNTS_FILE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/win_types.h"
#include "platform/win32/security/token.h"

namespace kel {

struct AccountEntry {
  std::string name;
  std::string hash;
  // Set: the token takes this Linux account's ids; uid, gid and groups below are unused.
  std::string linux_account;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;
  bool backup = false;
  bool restore = false;

  bool operator==(const AccountEntry&) const = default;
};

// "<machine root>/accounts" of the current machine.
std::string AccountsFilePath();

std::vector<AccountEntry> ParseAccounts(const std::string& text);
std::string FormatAccounts(const std::vector<AccountEntry>& entries);
// Whether a name can be stored (non-empty, at most 256 bytes, no ':', blank, control character).
bool IsValidAccountName(const std::string& name);

// Reads the file. 0; ERROR_FILE_NOT_FOUND when it does not exist; ERROR_ACCESS_DENIED when it is
// not a regular file owned by the calling account with no rights for group or others (it is not
// trusted then).
DWORD ReadAccountsFile(const std::string& path, std::vector<AccountEntry>* entries);
// Adds the entry, or replaces the one of the same name (any case). 0 or a Win32 error
// (ERROR_INVALID_PARAMETER for a name or hash that cannot be stored).
DWORD PutAccount(const std::string& path, const AccountEntry& entry);
// ERROR_NO_SUCH_USER when no entry has the name.
DWORD RemoveAccount(const std::string& path, const std::string& name);

// A yescrypt hash of the password with a fresh random salt; empty on failure.
std::string HashPassword(const char* password);
// Whether the password matches the hash (compared in constant time).
bool PasswordMatches(const char* password, const std::string& hash);

// Checks user and password against the file and answers the identity the token carries (no
// privilege enabled). 0; ERROR_LOGON_FAILURE (no such user, wrong password, a Linux account that
// no longer exists); ERROR_ACCOUNT_DISABLED; ERROR_ACCESS_DENIED (an untrusted file). A missing
// file knows no user. An unknown user costs as much time as a wrong password.
DWORD AuthenticateWithAccountsFile(const std::string& path, const char* user,
                                   const char* password, TokenIdentity* identity);

// The ids of a Linux account (uid, primary gid, every group it belongs to). False when the
// account does not exist.
bool LinuxAccountIdentity(const std::string& login, TokenIdentity* identity);

}  // namespace kel

#endif  // PLATFORM_WIN32_SECURITY_ACCOUNTS_FILE_H_
