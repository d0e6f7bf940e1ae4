// The token model behind the handles of security.h, and the interface through which a token
// reaches a thread of another process.
//
// A token's data (`Token`) is shared: the handle a caller holds (`TokenObject`) names it with the
// access the handle was opened for, and a thread that impersonates keeps a reference to the very
// token it runs under, so that adjusting that token's privileges changes the thread.
#ifndef PLATFORM_WIN32_SECURITY_TOKEN_H_
#define PLATFORM_WIN32_SECURITY_TOKEN_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/core/handle_table.h"
#include "platform/win32/security/security.h"

namespace kel {

// Who a token says its user is, in the kernel's terms.
struct TokenIdentity {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // supplementary groups, as setgroups takes them
  bool holds_backup = false;
  bool backup_enabled = false;
  bool holds_restore = false;
  bool restore_enabled = false;

  bool operator==(const TokenIdentity&) const = default;
};

// Privilege values (LookupPrivilegeValueA).
inline constexpr DWORD kSeBackupPrivilegeValue = 17;
inline constexpr DWORD kSeRestorePrivilegeValue = 18;

class Token {
 public:
  Token(TokenIdentity identity, TOKEN_TYPE type) : identity_(std::move(identity)), type_(type) {}
  TokenIdentity identity() const {
    std::lock_guard<std::mutex> lock(mu_);
    return identity_;
  }
  // Changes the identity in one step: `change` runs under the token's lock.
  template <class F>
  void Modify(F change) {
    std::lock_guard<std::mutex> lock(mu_);
    change(identity_);
  }
  TOKEN_TYPE type() const { return type_; }

 private:
  mutable std::mutex mu_;
  TokenIdentity identity_;  // guarded by mu_
  const TOKEN_TYPE type_;
};

class TokenObject : public KernelObject {
 public:
  TokenObject(std::shared_ptr<Token> token, DWORD access) : token_(std::move(token)), access_(access) {}
  const std::shared_ptr<Token>& token() const { return token_; }
  DWORD access() const { return access_; }

 private:
  const std::shared_ptr<Token> token_;
  const DWORD access_;
};

// A thread outside the calling process that a checked object reached (a logon pipe connection's
// client thread). SetThreadToken hands it the token's identity; how the identity travels is the
// object's business.
class ThreadTarget : public KernelObject {
 public:
  // 0 or a Win32 error.
  virtual DWORD PutToken(const TokenIdentity& identity) = 0;
};

// The 16 bytes of S-1-22-1-uid, the SID of a Unix user.
inline constexpr uint32_t kUnixUserSidSize = 16;
void WriteUnixUserSid(uint32_t uid, uint8_t* sid);

// Enters a new token; 0 when the handle table is full.
HANDLE NewTokenHandle(const TokenIdentity& identity, TOKEN_TYPE type, DWORD access);
// The identity a token handle names; nullopt for a handle that names no token.
std::optional<TokenIdentity> TokenIdentityOf(HANDLE token);

// The calling thread's impersonated identity, or nullopt when it runs as itself.
std::optional<TokenIdentity> CurrentThreadImpersonation();
// The identity the kernel actually checks for the calling thread's file access right now:
// filesystem uid and gid, supplementary groups, and whether each privilege's capabilities are
// effective (for tests and diagnostics).
TokenIdentity CurrentThreadKernelIdentity();
// The process's own identity (what OpenProcessToken describes).
TokenIdentity ProcessIdentity();

// Puts the token on the calling thread. 0 or a Win32 error; on failure the thread keeps the
// identity it had.
DWORD ImpersonateOnCurrentThread(const std::shared_ptr<Token>& token);
// Gives the calling thread back its own identity. 0 or a Win32 error.
DWORD RevertCurrentThread();
// The token the calling thread runs under, or null.
std::shared_ptr<Token> CurrentThreadToken();
// After `token`'s privileges changed: when the calling thread runs under it, its capabilities
// follow.
void ReapplyIfCurrentThreadToken(const std::shared_ptr<Token>& token);

// Fault injection for tests: the next `count` calls of the named kind fail with `error`.
enum class SecurityCall { kLogonUser, kDuplicateToken, kSetThreadToken };
void FailNextSecurityCalls(SecurityCall call, int count, DWORD error);
// REQUIRES: called by the stand-ins only. True (with the last error set) when a failure is due.
bool SecurityCallShouldFail(SecurityCall call);

}  // namespace kel

#endif  // PLATFORM_WIN32_SECURITY_TOKEN_H_
