// Per-thread identity: filesystem uid and gid, supplementary groups and effective capabilities,
// all set with the raw system calls, which change the calling thread alone. (glibc's setuid
// family, setgroups included, changes every thread of the process and must never be used here.)
// A thread started through the thread layer by an impersonating thread is given back the
// process's own identity before it runs (the kernel would have copied the user's).
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "platform/core/thread.h"
#include "platform/core/win_error.h"
#include "platform/win32/security/token.h"

namespace kel {
namespace {

constexpr uint64_t CapBit(int cap) { return uint64_t{1} << cap; }

constexpr uint64_t kBackupCaps = CapBit(CAP_DAC_READ_SEARCH);
constexpr uint64_t kRestoreCaps = CapBit(CAP_DAC_OVERRIDE) | CapBit(CAP_CHOWN) |
                                  CapBit(CAP_FOWNER) | CapBit(CAP_FSETID);

struct Caps {
  uint64_t effective = 0;
  uint64_t permitted = 0;
  uint64_t inheritable = 0;
};

bool GetCaps(Caps* caps) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  caps->effective = data[0].effective | (uint64_t{data[1].effective} << 32);
  caps->permitted = data[0].permitted | (uint64_t{data[1].permitted} << 32);
  caps->inheritable = data[0].inheritable | (uint64_t{data[1].inheritable} << 32);
  return true;
}

bool SetCaps(const Caps& caps) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};  // pid 0: this thread
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  data[0].effective = static_cast<uint32_t>(caps.effective);
  data[1].effective = static_cast<uint32_t>(caps.effective >> 32);
  data[0].permitted = static_cast<uint32_t>(caps.permitted);
  data[1].permitted = static_cast<uint32_t>(caps.permitted >> 32);
  data[0].inheritable = static_cast<uint32_t>(caps.inheritable);
  data[1].inheritable = static_cast<uint32_t>(caps.inheritable >> 32);
  return syscall(SYS_capset, &header, data) == 0;
}

uint32_t CurrentFsuid() { return static_cast<uint32_t>(syscall(SYS_setfsuid, -1)); }
uint32_t CurrentFsgid() { return static_cast<uint32_t>(syscall(SYS_setfsgid, -1)); }

std::vector<uint32_t> CurrentGroups() {
  for (;;) {
    long n = syscall(SYS_getgroups, 0, nullptr);
    if (n <= 0) return {};
    std::vector<gid_t> list(static_cast<size_t>(n));
    long got = syscall(SYS_getgroups, n, list.data());
    if (got < 0 && errno == EINVAL) continue;  // grew meanwhile
    if (got < 0) return {};
    list.resize(static_cast<size_t>(got));
    return std::vector<uint32_t>(list.begin(), list.end());
  }
}

bool SameGroupSet(std::vector<uint32_t> a, std::vector<uint32_t> b) {
  std::sort(a.begin(), a.end());
  a.erase(std::unique(a.begin(), a.end()), a.end());
  std::sort(b.begin(), b.end());
  b.erase(std::unique(b.begin(), b.end()), b.end());
  return a == b;
}

bool SetGroups(const std::vector<uint32_t>& groups) {
  if (SameGroupSet(groups, CurrentGroups())) return true;  // needs no CAP_SETGID
  std::vector<gid_t> list(groups.begin(), groups.end());
  return syscall(SYS_setgroups, list.size(), list.data()) == 0;
}

bool SetFsgid(uint32_t gid) {
  syscall(SYS_setfsgid, gid);
  return CurrentFsgid() == gid;  // the call reports the old value, never a failure
}

bool SetFsuid(uint32_t uid) {
  syscall(SYS_setfsuid, uid);
  return CurrentFsuid() == uid;
}

// The identity this thread had before it first impersonated.
struct SavedIdentity {
  uint32_t fsuid = 0;
  uint32_t fsgid = 0;
  std::vector<uint32_t> groups;
  Caps caps;
};

struct ThreadState {
  bool impersonating = false;
  SavedIdentity saved;
  std::shared_ptr<Token> token;
};

thread_local ThreadState t_state;

SavedIdentity CaptureOwnIdentity() {
  SavedIdentity saved;
  saved.fsuid = CurrentFsuid();
  saved.fsgid = CurrentFsgid();
  saved.groups = CurrentGroups();
  GetCaps(&saved.caps);
  return saved;
}

uint64_t PrivilegeCaps(const TokenIdentity& identity) {
  uint64_t caps = 0;
  if (identity.holds_backup && identity.backup_enabled) caps |= kBackupCaps;
  if (identity.holds_restore && identity.restore_enabled) caps |= kRestoreCaps;
  return caps;
}

// Sets the thread to `identity`; `saved` is its own identity, whose capabilities bound what it
// may take. While it impersonates, the thread's effective capabilities are the token's enabled
// privileges and nothing more: the user's work must not run with the service's other powers.
// The permitted set stays, so the thread can always take its own identity back.
DWORD SetThreadCredentials(const TokenIdentity& identity, const SavedIdentity& saved) {
  // Changing groups and filesystem ids takes CAP_SETGID and CAP_SETUID, which a thread that
  // impersonates already has no longer in effect: raise its own set first.
  if (!SetCaps(saved.caps)) return ERROR_ACCESS_DENIED;
  if (!SetGroups(identity.groups)) return ERROR_ACCESS_DENIED;
  if (!SetFsgid(identity.gid)) return ERROR_ACCESS_DENIED;
  if (!SetFsuid(identity.uid)) return ERROR_ACCESS_DENIED;
  Caps caps = saved.caps;
  caps.effective = PrivilegeCaps(identity) & saved.caps.permitted;
  if (!SetCaps(caps)) return ERROR_ACCESS_DENIED;
  return 0;
}

DWORD RestoreThreadCredentials(const SavedIdentity& saved) {
  bool ok = SetCaps(saved.caps);
  ok = SetGroups(saved.groups) && ok;
  ok = SetFsgid(saved.fsgid) && ok;
  ok = SetFsuid(saved.fsuid) && ok;
  // Last again: a filesystem uid that returns to 0 makes the kernel raise capabilities of its own.
  ok = SetCaps(saved.caps) && ok;
  return ok ? 0 : ERROR_ACCESS_DENIED;
}

// What a thread started by an impersonating thread takes over (thread.h): its creator's own
// identity, and the token the creator runs under, should that identity not be regained.
struct InheritedIdentity {
  SavedIdentity own;
  std::shared_ptr<Token> token;
};

void* CaptureForNewThread() {
  const ThreadState& state = t_state;
  if (!state.impersonating) return nullptr;  // the new thread has its creator's own identity
  return new (std::nothrow) InheritedIdentity{state.saved, state.token};
}

void StartNewThread(void* context) {
  std::unique_ptr<InheritedIdentity> inherited(static_cast<InheritedIdentity*>(context));
  if (!inherited) return;
  if (RestoreThreadCredentials(inherited->own) == 0) return;
  // The thread still runs under the creator's token: say so, so that RevertToSelf tries again.
  ThreadState& state = t_state;
  state.impersonating = true;
  state.saved = std::move(inherited->own);
  state.token = std::move(inherited->token);
}

void DiscardForNewThread(void* context) { delete static_cast<InheritedIdentity*>(context); }

const ThreadStartHook kThreadStartHook = {&CaptureForNewThread, &StartNewThread,
                                          &DiscardForNewThread};
// Registered when the library is loaded, before any thread can impersonate.
const bool g_thread_start_hook_set = (SetThreadStartHook(&kThreadStartHook), true);

}  // namespace

DWORD ImpersonateOnCurrentThread(const std::shared_ptr<Token>& token) {
  if (!token) return ERROR_INVALID_HANDLE;
  ThreadState& state = t_state;
  const bool was_impersonating = state.impersonating;
  if (!was_impersonating) state.saved = CaptureOwnIdentity();
  DWORD error = SetThreadCredentials(token->identity(), state.saved);
  if (error != 0) {
    // Leave the thread exactly as it was.
    if (was_impersonating && state.token) {
      SetThreadCredentials(state.token->identity(), state.saved);
    } else {
      RestoreThreadCredentials(state.saved);
    }
    return error;
  }
  state.impersonating = true;
  state.token = token;
  return 0;
}

DWORD RevertCurrentThread() {
  ThreadState& state = t_state;
  if (!state.impersonating) return 0;
  DWORD error = RestoreThreadCredentials(state.saved);
  if (error != 0) return error;
  state.impersonating = false;
  state.token.reset();
  return 0;
}

// Called after a token's privileges changed: the thread that runs under it follows.
void ReapplyIfCurrentThreadToken(const std::shared_ptr<Token>& token) {
  ThreadState& state = t_state;
  if (state.impersonating && state.token == token) {
    SetThreadCredentials(token->identity(), state.saved);
  }
}

std::shared_ptr<Token> CurrentThreadToken() {
  return t_state.impersonating ? t_state.token : nullptr;
}

std::optional<TokenIdentity> CurrentThreadImpersonation() {
  if (!t_state.impersonating || !t_state.token) return std::nullopt;
  return t_state.token->identity();
}

TokenIdentity CurrentThreadKernelIdentity() {
  TokenIdentity identity;
  identity.uid = CurrentFsuid();
  identity.gid = CurrentFsgid();
  identity.groups = CurrentGroups();
  Caps caps;
  GetCaps(&caps);
  identity.holds_backup = (caps.permitted & kBackupCaps) == kBackupCaps;
  identity.backup_enabled = (caps.effective & kBackupCaps) == kBackupCaps;
  identity.holds_restore = (caps.permitted & kRestoreCaps) == kRestoreCaps;
  identity.restore_enabled = (caps.effective & kRestoreCaps) == kRestoreCaps;
  return identity;
}

TokenIdentity ProcessIdentity() {
  TokenIdentity identity;
  identity.uid = static_cast<uint32_t>(geteuid());
  identity.gid = static_cast<uint32_t>(getegid());
  Caps caps;
  if (t_state.impersonating) {
    identity.groups = t_state.saved.groups;
    caps = t_state.saved.caps;
  } else {
    identity.groups = CurrentGroups();
    GetCaps(&caps);
  }
  identity.holds_backup = (caps.permitted & kBackupCaps) == kBackupCaps;
  identity.backup_enabled = identity.holds_backup && (caps.effective & kBackupCaps) == kBackupCaps;
  identity.holds_restore = (caps.permitted & kRestoreCaps) == kRestoreCaps;
  identity.restore_enabled =
      identity.holds_restore && (caps.effective & kRestoreCaps) == kRestoreCaps;
  return identity;
}

}  // namespace kel
