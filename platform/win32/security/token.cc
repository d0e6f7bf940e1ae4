// Token handles, privileges and impersonation (security.h).
#include "platform/win32/security/token.h"

#include <strings.h>

#include <cstddef>
#include <cstring>

#include "platform/core/win_error.h"
#include "platform/win32/security/call_faults.h"

namespace kel {
namespace {

// Win32 token calls over shared token data: a handle resolves to a TokenObject, whose access mask
// gates the call, and its Token holds the identity under a lock. Opening the thread's token wraps
// the very Token the thread runs under, so privileges adjusted through that handle reach the
// thread; opening the process token or duplicating one builds a separate Token. Impersonating and
// reverting are delegated to ImpersonateOnCurrentThread and RevertCurrentThread, while a thread
// elsewhere is reached through ThreadTarget. A failing call leaves its reason in the last error.
CallFaults<SecurityCall>& Faults() {
  static auto* faults = new CallFaults<SecurityCall>;  // never destroyed: threads may outlive exit
  return *faults;
}

std::shared_ptr<TokenObject> LookupToken(HANDLE handle) {
  return LookupHandleAs<TokenObject>(handle);
}

// Sets the last error and yields false in one expression, which converts to FALSE, so bool helpers
// and BOOL functions alike can return it directly.
bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

// Writes the privileges the token holds, with their state, as a TOKEN_PRIVILEGES into `buffer`
// of `length` bytes (which may be null when too small); *needed is the size that takes. False
// when it does not fit.
bool WritePrivileges(const TokenIdentity& identity, void* buffer, DWORD length, DWORD* needed) {
  // Two slots are enough because the identity models two privileges. One that is not held is left
  // out, so the entries stay packed from index 0, backup before restore.
  LUID_AND_ATTRIBUTES entries[2];
  DWORD count = 0;
  if (identity.holds_backup) {
    entries[count++] = {{kSeBackupPrivilegeValue, 0},
                        identity.backup_enabled ? SE_PRIVILEGE_ENABLED : 0};
  }
  if (identity.holds_restore) {
    entries[count++] = {{kSeRestorePrivilegeValue, 0},
                        identity.restore_enabled ? SE_PRIVILEGE_ENABLED : 0};
  }
  *needed = static_cast<DWORD>(sizeof(DWORD) + count * sizeof(LUID_AND_ATTRIBUTES));
  // *needed is set before this test, so a caller with no buffer, or a short one, still learns the
  // size to allocate.
  if (buffer == nullptr || length < *needed) return false;
  auto* out = static_cast<BYTE*>(buffer);
  // memcpy puts no alignment demand on the caller's buffer, which arrives as plain bytes.
  std::memcpy(out, &count, sizeof count);
  std::memcpy(out + offsetof(TOKEN_PRIVILEGES, Privileges), entries,
              count * sizeof(LUID_AND_ATTRIBUTES));
  return true;
}

}  // namespace

void FailNextSecurityCalls(SecurityCall call, int count, DWORD error) {
  Faults().FailNext(call, count, error);
}

bool SecurityCallShouldFail(SecurityCall call) { return Faults().ShouldFail(call); }

// The new Token has its own copy of the identity and its own lock, so it shares no state with the
// token the identity came from.
HANDLE NewTokenHandle(const TokenIdentity& identity, TOKEN_TYPE type, DWORD access) {
  auto token = std::make_shared<Token>(identity, type);
  return InsertHandle(std::make_shared<TokenObject>(std::move(token), access));
}

// Returns a snapshot copied under the token's lock, without looking at the handle's access mask;
// later changes to the token do not show in it.
std::optional<TokenIdentity> TokenIdentityOf(HANDLE handle) {
  auto object = LookupToken(handle);
  if (!object) return std::nullopt;
  return object->token()->identity();
}

}  // namespace kel

HANDLE GetCurrentProcess() { return kCurrentProcessPseudoHandle; }
HANDLE GetCurrentThread() { return kCurrentThreadPseudoHandle; }

// Each call builds a fresh primary token from ProcessIdentity(), so two handles opened this way do
// not share privilege state. *token is written only on success.
BOOL OpenProcessToken(HANDLE process, DWORD desired_access, PHANDLE token) {
  if (token == nullptr) return kel::Fail(ERROR_INVALID_PARAMETER);
  if (process != kCurrentProcessPseudoHandle) return kel::Fail(ERROR_INVALID_HANDLE);
  HANDLE h = kel::NewTokenHandle(kel::ProcessIdentity(), TokenPrimary, desired_access);
  if (h == 0) return kel::Fail(ERROR_NOT_ENOUGH_MEMORY);
  *token = h;
  return TRUE;
}

BOOL OpenThreadToken(HANDLE thread, DWORD desired_access, BOOL /*open_as_self*/, PHANDLE token) {
  if (token == nullptr) return kel::Fail(ERROR_INVALID_PARAMETER);
  if (thread != kCurrentThreadPseudoHandle) return kel::Fail(ERROR_INVALID_HANDLE);
  // The thread's own Token is wrapped, not copied: AdjustTokenPrivileges through the new handle
  // changes the token this thread runs under.
  std::shared_ptr<kel::Token> current = kel::CurrentThreadToken();
  if (!current) return kel::Fail(ERROR_NO_TOKEN);
  HANDLE h = kel::InsertHandle(std::make_shared<kel::TokenObject>(current, desired_access));
  if (h == 0) return kel::Fail(ERROR_NOT_ENOUGH_MEMORY);
  *token = h;
  return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS information_class, LPVOID buffer,
                         DWORD length, LPDWORD return_length) {
  auto object = kel::LookupToken(token);
  if (!object) return kel::Fail(ERROR_INVALID_HANDLE);
  if ((object->access() & TOKEN_QUERY) == 0) return kel::Fail(ERROR_ACCESS_DENIED);
  if (return_length == nullptr) return kel::Fail(ERROR_INVALID_PARAMETER);
  // One snapshot serves the whole query, so the privileges reported belong together even if
  // another thread adjusts the token meanwhile.
  const kel::TokenIdentity identity = object->token()->identity();
  switch (information_class) {
    case TokenPrivileges:
      if (!kel::WritePrivileges(identity, buffer, length, return_length)) {
        return kel::Fail(ERROR_INSUFFICIENT_BUFFER);
      }
      return TRUE;
    case TokenUser: {
      // The SID follows the record, aligned as the record is.
      constexpr DWORD kSidOffset = sizeof(TOKEN_USER);
      // A SID is 8 bytes of revision, sub-authority count and authority, then 4 bytes per
      // sub-authority. S-1-22-1-uid has two, 1 and uid, which gives 16.
      constexpr DWORD kSidSize = 8 + 4 * 2;
      *return_length = kSidOffset + kSidSize;
      if (buffer == nullptr || length < *return_length) return kel::Fail(ERROR_INSUFFICIENT_BUFFER);
      auto* out = static_cast<BYTE*>(buffer);
      BYTE* sid = out + kSidOffset;
      kel::WriteUnixUserSid(identity.uid, sid);
      // The record points at the SID inside the caller's own buffer, so the result holds only
      // while that buffer stays in place.
      TOKEN_USER user{{sid, 0}};
      std::memcpy(out, &user, sizeof user);
      return TRUE;
    }
    case TokenType: {
      // Widened to DWORD so that the size reported and the bytes written do not depend on how the
      // enum is stored.
      const DWORD type = object->token()->type();
      *return_length = sizeof type;
      if (buffer == nullptr || length < sizeof type) return kel::Fail(ERROR_INSUFFICIENT_BUFFER);
      std::memcpy(buffer, &type, sizeof type);
      return TRUE;
    }
    default:
      return kel::Fail(ERROR_INVALID_PARAMETER);
  }
}

BOOL LookupPrivilegeValueA(LPCSTR system_name, LPCSTR name, LUID* luid) {
  if (name == nullptr || luid == nullptr) return kel::Fail(ERROR_INVALID_PARAMETER);
  // Only the local machine can be asked, named by a null or empty string; the name comparisons
  // below ignore case.
  if (system_name != nullptr && *system_name != 0) return kel::Fail(ERROR_NO_SUCH_PRIVILEGE);
  if (strcasecmp(name, SE_BACKUP_NAME) == 0) {
    *luid = {kel::kSeBackupPrivilegeValue, 0};
    return TRUE;
  }
  if (strcasecmp(name, SE_RESTORE_NAME) == 0) {
    *luid = {kel::kSeRestorePrivilegeValue, 0};
    return TRUE;
  }
  return kel::Fail(ERROR_NO_SUCH_PRIVILEGE);
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, TOKEN_PRIVILEGES* new_state,
                           DWORD buffer_length, TOKEN_PRIVILEGES* previous_state,
                           LPDWORD return_length) {
  auto object = kel::LookupToken(token);
  if (!object) return kel::Fail(ERROR_INVALID_HANDLE);
  if ((object->access() & TOKEN_ADJUST_PRIVILEGES) == 0) return kel::Fail(ERROR_ACCESS_DENIED);
  if (!disable_all && new_state == nullptr) return kel::Fail(ERROR_INVALID_PARAMETER);

  DWORD count = 0;
  // With disable_all set, new_state is not read and may be null; count then stays 0. Otherwise the
  // request is copied out before previous_state is written, so both pointers may name the same
  // buffer.
  if (!disable_all) std::memcpy(&count, new_state, sizeof count);
  std::vector<LUID_AND_ATTRIBUTES> asked(count);
  if (count > 0) {
    std::memcpy(asked.data(),
                reinterpret_cast<const BYTE*>(new_state) + offsetof(TOKEN_PRIVILEGES, Privileges),
                count * sizeof(LUID_AND_ATTRIBUTES));
  }

  const kel::TokenIdentity before = object->token()->identity();
  // The old state is reported before anything changes, so a buffer that is too short fails the
  // call with the token untouched.
  if (previous_state != nullptr) {
    DWORD needed = 0;
    const bool fits = kel::WritePrivileges(before, previous_state, buffer_length, &needed);
    if (return_length) *return_length = needed;
    if (!fits) return kel::Fail(ERROR_INSUFFICIENT_BUFFER);
  }

  bool all_assigned = true;
  // The whole request is applied under one lock, so no reader of the identity sees half of it.
  object->token()->Modify([&](kel::TokenIdentity& identity) {
    if (disable_all) {
      identity.backup_enabled = false;
      identity.restore_enabled = false;
      return;
    }
    for (const LUID_AND_ATTRIBUTES& entry : asked) {
      // An entry without the enabled bit switches its privilege off; held privileges that are not
      // listed keep their state.
      const bool enable = (entry.Attributes & SE_PRIVILEGE_ENABLED) != 0;
      if (entry.Luid.HighPart == 0 && entry.Luid.LowPart == kel::kSeBackupPrivilegeValue &&
          identity.holds_backup) {
        identity.backup_enabled = enable;
      } else if (entry.Luid.HighPart == 0 &&
                 entry.Luid.LowPart == kel::kSeRestorePrivilegeValue && identity.holds_restore) {
        identity.restore_enabled = enable;
      } else {
        // A privilege that is unknown or not held is skipped, and the other entries still take
        // effect.
        all_assigned = false;
      }
    }
  });
  // Has to follow Modify: the token's mutex is not recursive, so reading the identity from inside
  // the callback would lock it twice.
  kel::ReapplyIfCurrentThreadToken(object->token());
  // The call returns TRUE even when some entries were skipped, so the last error is the caller's
  // only sign of it. It is set last so that nothing above can overwrite it.
  SetLastError(all_assigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}

BOOL DuplicateTokenEx(HANDLE existing, DWORD desired_access, SECURITY_ATTRIBUTES* /*attributes*/,
                      SECURITY_IMPERSONATION_LEVEL /*level*/, TOKEN_TYPE type,
                      PHANDLE new_token) {
  if (new_token == nullptr) return kel::Fail(ERROR_INVALID_PARAMETER);
  auto object = kel::LookupToken(existing);
  if (!object) return kel::Fail(ERROR_INVALID_HANDLE);
  if ((object->access() & TOKEN_DUPLICATE) == 0) return kel::Fail(ERROR_ACCESS_DENIED);
  if (type != TokenPrimary && type != TokenImpersonation) {
    return kel::Fail(ERROR_INVALID_PARAMETER);
  }
  // Asked after the argument checks, so a call refused for its arguments never gets here. The last
  // error is already set, hence the plain FALSE.
  if (kel::SecurityCallShouldFail(kel::SecurityCall::kDuplicateToken)) return FALSE;
  // Zero asks for the same access as the existing handle.
  const DWORD access = desired_access != 0 ? desired_access : object->access();
  HANDLE h = kel::NewTokenHandle(object->token()->identity(), type, access);
  if (h == 0) return kel::Fail(ERROR_NOT_ENOUGH_MEMORY);
  *new_token = h;
  return TRUE;
}

namespace {

// An impersonation token needs TOKEN_IMPERSONATE; a primary token needs both query and duplicate
// rights, so a primary handle opened with TOKEN_QUERY alone is denied.
BOOL ImpersonateToken(const std::shared_ptr<kel::TokenObject>& object) {
  const DWORD needed = object->token()->type() == TokenImpersonation
                           ? TOKEN_IMPERSONATE
                           : (TOKEN_QUERY | TOKEN_DUPLICATE);
  if ((object->access() & needed) != needed) return kel::Fail(ERROR_ACCESS_DENIED);
  DWORD error = kel::ImpersonateOnCurrentThread(object->token());
  if (error != 0) return kel::Fail(error);
  return TRUE;
}

}  // namespace

BOOL ImpersonateLoggedOnUser(HANDLE token) {
  auto object = kel::LookupToken(token);
  if (!object) return kel::Fail(ERROR_INVALID_HANDLE);
  return ImpersonateToken(object);
}

// Runs the thread under a separate Token with the process's identity, so its privileges can be
// adjusted for this thread alone.
BOOL ImpersonateSelf(SECURITY_IMPERSONATION_LEVEL /*level*/) {
  auto token = std::make_shared<kel::Token>(kel::ProcessIdentity(), TokenImpersonation);
  DWORD error = kel::ImpersonateOnCurrentThread(token);
  if (error != 0) return kel::Fail(error);
  return TRUE;
}

BOOL SetThreadToken(PHANDLE thread, HANDLE token) {
  // Checked before any argument, so an injected failure hides whatever else may be wrong with the
  // call.
  if (kel::SecurityCallShouldFail(kel::SecurityCall::kSetThreadToken)) return FALSE;
  const bool current = thread == nullptr || *thread == kCurrentThreadPseudoHandle;
  std::shared_ptr<kel::ThreadTarget> target;
  if (!current) {
    // Any other handle must name a ThreadTarget; a token handle passed here, for instance, is an
    // invalid thread.
    target = kel::LookupHandleAs<kel::ThreadTarget>(*thread);
    if (!target) return kel::Fail(ERROR_INVALID_HANDLE);
  }
  if (token == 0) {
    if (current) return RevertToSelf();
    return kel::Fail(ERROR_NOT_SUPPORTED);  // a thread elsewhere reverts itself
  }
  auto object = kel::LookupToken(token);
  if (!object) return kel::Fail(ERROR_INVALID_HANDLE);
  if ((object->access() & TOKEN_IMPERSONATE) == 0) return kel::Fail(ERROR_ACCESS_DENIED);
  // The calling thread shares the Token and follows later adjustments. A thread elsewhere is given
  // a snapshot of the identity and does not.
  const DWORD error = current ? kel::ImpersonateOnCurrentThread(object->token())
                              : target->PutToken(object->token()->identity());
  if (error != 0) return kel::Fail(error);
  return TRUE;
}

BOOL RevertToSelf() {
  DWORD error = kel::RevertCurrentThread();
  if (error != 0) return kel::Fail(error);
  return TRUE;
}
