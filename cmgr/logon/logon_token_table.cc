/*
 * Logs users on for client processes and keeps the resulting tokens in an array whose index is the
 * low byte of the id handed out. Logon picks a way to log on by system version, then passes the
 * token to Store, which finds an entry, records the owner and takes a new id from NextId. SetToken
 * and Release both go through Lookup, which checks id and owner before a token is touched. The
 * table owns a stored token until Release, ReclaimAbandoned or the destructor closes it.
 */
#include "cmgr/logon/logon_token_table.h"

#include <sys/random.h>

#include <cstring>

#include "cmgr/logon/logon_pipe_message.h"
#include "platform/core/handle_table.h"
#include "platform/core/system_info.h"
#include "platform/core/win_error.h"
#include "platform/win32/pipe/peer_process.h"
#include "platform/win32/pipe/pipe.h"
#include "platform/win32/security/security.h"

namespace {

// Store finds a free entry by handing this value to Find, so freeing writes the whole value back,
// not the token alone.
constexpr LogonTokenEntry kFreeEntry{INVALID_HANDLE_VALUE, 0, 0, 0, 0};

bool IsFree(const LogonTokenEntry& entry) { return entry.token == INVALID_HANDLE_VALUE; }

void FillRandom(void* bytes, size_t size) {
  auto* out = static_cast<uint8_t*>(bytes);
  while (size > 0) {
    // The kernel's generator does not fail once it is seeded; never settle for guessable ids.
    const ssize_t n = getrandom(out, size, 0);
    // An interrupted call is simply repeated, and a short answer moves the pointer on so that the
    // next call fills the rest.
    if (n <= 0) continue;
    out += n;
    size -= static_cast<size_t>(n);
  }
}

uint64_t Mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

// A keyed permutation of 24-bit values: a Feistel network of four rounds on 12-bit halves, so
// that distinct inputs always give distinct outputs.
uint32_t Permute24(const uint64_t (&keys)[4], uint32_t value) {
  uint32_t left = (value >> 12) & 0xFFF;
  uint32_t right = value & 0xFFF;
  for (uint64_t key : keys) {
    // A round only XORs one half with a value made from the other, which it keeps. It can
    // therefore be undone with the key, and no two inputs meet whatever Mix returns.
    const uint32_t next = left ^ static_cast<uint32_t>(Mix(key ^ right) & 0xFFF);
    left = right;
    right = next;
  }
  return (left << 12) | right;
}

// Enables SeBackupPrivilege and SeRestorePrivilege where the token holds them; a user who holds
// neither is simply logged on without them, so every failure is ignored.
void EnableBackupPrivileges(HANDLE token) {
  alignas(8) BYTE buffer[512];
  DWORD length = 0;
  if (!GetTokenInformation(token, TokenPrivileges, buffer, sizeof buffer, &length)) return;
  LUID backup{}, restore{};
  if (!LookupPrivilegeValueA(nullptr, SE_BACKUP_NAME, &backup) ||
      !LookupPrivilegeValueA(nullptr, SE_RESTORE_NAME, &restore)) {
    return;
  }
  DWORD count = 0;
  memcpy(&count, buffer, sizeof count);
  const size_t first = offsetof(TOKEN_PRIVILEGES, Privileges);
  // The count is checked before the loop trusts it, so that no entry is read or written past the
  // buffer.
  if (first + size_t{count} * sizeof(LUID_AND_ATTRIBUTES) > sizeof buffer) return;
  for (DWORD i = 0; i < count; ++i) {
    LUID_AND_ATTRIBUTES entry;
    memcpy(&entry, buffer + first + i * sizeof entry, sizeof entry);
    const bool is_backup = entry.Luid.LowPart == backup.LowPart && entry.Luid.HighPart == backup.HighPart;
    const bool is_restore =
        entry.Luid.LowPart == restore.LowPart && entry.Luid.HighPart == restore.HighPart;
    if (is_backup || is_restore) {
      entry.Attributes |= SE_PRIVILEGE_ENABLED;
      memcpy(buffer + first + i * sizeof entry, &entry, sizeof entry);
    }
  }
  // The list goes back with the other privileges' attributes as they were read, so only the two
  // matched ones are switched on.
  AdjustTokenPrivileges(token, FALSE, reinterpret_cast<TOKEN_PRIVILEGES*>(buffer), 0, nullptr,
                        nullptr);
}

// An impersonation copy that can only be put on threads; 0 when it cannot be made.
HANDLE DuplicateAsImpersonation(HANDLE token) {
  HANDLE duplicate = 0;
  if (!DuplicateTokenEx(token, TOKEN_IMPERSONATE, nullptr, SecurityImpersonation,
                        TokenImpersonation, &duplicate)) {
    return 0;
  }
  return duplicate;
}

// Tells a refusal of this user or password from a failure of the logon itself, such as no logon
// server; LogonNt answers the two with different codes.
bool IsLogonRefusal(DWORD error) {
  return error == ERROR_LOGON_FAILURE || error == ERROR_ACCOUNT_RESTRICTION ||
         error == ERROR_ACCOUNT_DISABLED || error == ERROR_PASSWORD_MUST_CHANGE;
}

}  // namespace

LogonTokenTable::LogonTokenTable(LogonFunction logon) : logon_(logon ? logon : &LogonUserA) {
  entries_.InitValues(kLogonTableCapacity, kLogonTableBlockHint,
                      static_cast<int32_t>(sizeof(LogonTokenEntry)));
  FillRandom(id_keys_, sizeof id_keys_);
  // No right on this process is given to any account: clients hand over no handle.
}

LogonTokenTable::~LogonTokenTable() {
  const uint32_t count = entries_.GetCount();
  for (uint32_t i = 0; i < count; ++i) {
    LogonTokenEntry entry;
    // Released entries still count towards GetCount but hold no handle, so they are passed over.
    if (entries_.GetAt(i, &entry) == 0 && !IsFree(entry)) CloseHandle(entry.token);
  }
  entries_.RemoveAll();
}

uint32_t LogonTokenTable::LiveCount() const {
  uint32_t live = 0;
  const uint32_t count = entries_.GetCount();
  for (uint32_t i = 0; i < count; ++i) {
    LogonTokenEntry entry;
    if (entries_.GetAt(i, &entry) == 0 && !IsFree(entry)) ++live;
  }
  return live;
}

HANDLE LogonTokenTable::TokenForTesting(uint32_t id) const {
  LogonTokenEntry entry;
  if (entries_.GetAt(id & 0xFF, &entry) != 0 || IsFree(entry) || entry.id != id) return 0;
  return entry.token;
}

uint32_t LogonTokenTable::LogonNt(const char* user, const char* domain, const char* password,
                                  HANDLE* stored) {
  HANDLE token = 0;
  if (!logon_(user, domain, password, LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT,
              &token)) {
    return IsLogonRefusal(GetLastError()) ? kLogonErrLoginDenied : kLogonErrAccessDenied;
  }
  // The privileges have to be enabled before the copy is made: the duplicate takes over their
  // state, and its handle, opened with TOKEN_IMPERSONATE alone, could not adjust them afterwards.
  EnableBackupPrivileges(token);
  HANDLE duplicate = DuplicateAsImpersonation(token);
  CloseHandle(token);
  if (duplicate == 0) return kLogonErrNoMemory;
  *stored = duplicate;
  return 0;
}

// The oldest systems lack LogonUserA and log on through their authentication service with a
// network logon, whose token is kept as it comes; any failure there is a refused logon.
uint32_t LogonTokenTable::LogonNt350(const char* user, const char* domain, const char* password,
                                     HANDLE* stored) {
  HANDLE token = 0;
  if (!logon_(user, domain, password, LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT, &token)) {
    return kLogonErrLoginDenied;
  }
  EnableBackupPrivileges(token);
  *stored = token;
  return 0;
}

uint32_t LogonTokenTable::Logon(const char* user, const char* domain, const char* password,
                                const LogonClient& client, uint32_t* id) {
  // This value stands when neither branch below runs: version 3.10 is refused without the logon
  // function being called.
  uint32_t status = kLogonErrAccessDenied;
  *id = 0;
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = kOsVersionInfoSize;
  if (!GetVersionExA(&version) || version.dwPlatformId != VER_PLATFORM_WIN32_NT) return status;
  HANDLE token = 0;
  const DWORD major = version.dwMajorVersion;
  const DWORD minor = version.dwMinorVersion;
  // 3.51 and 4.0 take the first branch, 3.50 alone the second.
  if (major > 3 || (major == 3 && minor > 50)) {
    status = LogonNt(user, domain, password, &token);
  } else if (major == 3 && minor == 50) {
    status = LogonNt350(user, domain, password, &token);
  }
  if (status != 0) return status;
  // Ownership of the token passes to Store, which closes it on each of its failures, so nothing is
  // left to clean up here.
  return Store(token, client, id);
}

uint32_t LogonTokenTable::Store(HANDLE token, const LogonClient& client, uint32_t* id) {
  uint32_t index = 0;
  LogonTokenEntry work;
  bool reuse = entries_.Find(&kFreeEntry, &index, &work) == 0;
  // Processes are looked up only when there is no free entry and no room to append, as this walks
  // the whole table. One reclaimed entry is enough for the second search to succeed.
  if (!reuse && entries_.GetCount() >= kLogonTableCapacity && ReclaimAbandoned() > 0) {
    reuse = entries_.Find(&kFreeEntry, &index, &work) == 0;
  }
  if (!reuse) index = entries_.GetCount();
  if (index >= kLogonTableCapacity) {
    // Kept nowhere, so closed here: no token outlives its table.
    CloseHandle(token);
    return kSaErrFull;
  }
  LogonTokenEntry entry{};
  entry.token = token;
  entry.owner_pid = client.pid;
  entry.owner_start_time = client.start_time;
  // The number is used up even if storing fails below, which costs one id of the entry and repeats
  // none.
  entry.id = NextId(index);
  const uint32_t status = reuse ? entries_.SetAt(index, &entry) : entries_.InsertAt(index, &entry);
  if (status != 0) {
    CloseHandle(token);
    return status;
  }
  *id = entry.id;
  return 0;
}

uint32_t LogonTokenTable::NextId(uint32_t index) {
  for (;;) {
    logons_[index] = (logons_[index] + 1) & 0xFFFFFF;
    const uint32_t id = index | (Permute24(id_keys_, logons_[index]) << 8);
    // Only entry 0 can come to 0, at the one count that permutes to 0. The next count permutes to
    // something else, so the loop runs at most twice.
    if (id != 0) return id;  // 0 names no logon
  }
}

uint32_t LogonTokenTable::ReclaimAbandoned() {
  uint32_t reclaimed = 0;
  const uint32_t count = entries_.GetCount();
  for (uint32_t i = 0; i < count; ++i) {
    LogonTokenEntry entry;
    if (entries_.GetAt(i, &entry) != 0 || IsFree(entry)) continue;
    // Comparing start times as well as looking up the process id also frees an entry whose id now
    // belongs to a later process.
    if (kel::ProcessStartTime(entry.owner_pid) == entry.owner_start_time) continue;
    CloseHandle(entry.token);
    entries_.SetAt(i, &kFreeEntry);
    ++reclaimed;
  }
  return reclaimed;
}

uint32_t LogonTokenTable::Lookup(uint32_t id, const LogonClient& client, LogonTokenEntry* entry,
                                 bool* free) const {
  *free = false;
  const uint32_t status = entries_.GetAt(id & 0xFF, entry);
  if (status != 0) return status;
  // A free entry is reported before id and owner are compared, so any client gets the same answer
  // for it. The callers differ in what they make of it: SetToken refuses, Release answers 0.
  if (IsFree(*entry)) {
    *free = true;
    return 0;
  }
  // A stale id and another process's id get the same status, so the answer does not tell the
  // client which it was.
  if (entry->id != id) return kLogonErrInvalidSequence;
  if (entry->owner_pid != client.pid || entry->owner_start_time != client.start_time) {
    return kLogonErrInvalidSequence;
  }
  return 0;
}

uint32_t LogonTokenTable::SetToken(uint32_t id, uint32_t thread_id, const LogonClient& client) {
  LogonTokenEntry entry;
  bool free = false;
  uint32_t status = Lookup(id, client, &entry, &free);
  if (status != 0) return status;
  if (free) return kLogonErrAccessDenied;
  HANDLE thread = kel::OpenPipeClientThread(client.pipe, thread_id);
  if (thread == 0) return kLogonErrAccessDenied;
  // The thread handle is needed for this call only and is closed whether or not it succeeds; the
  // token stays in the table for further threads.
  const BOOL ok = SetThreadToken(&thread, entry.token);
  CloseHandle(thread);
  return ok ? 0 : kLogonErrAccessDenied;
}

uint32_t LogonTokenTable::Release(uint32_t id, const LogonClient& client) {
  LogonTokenEntry entry;
  bool free = false;
  uint32_t status = Lookup(id, client, &entry, &free);
  if (status != 0 || free) return status;
  CloseHandle(entry.token);
  // The entry is overwritten in place, not removed: removal would shift later entries, and the ids
  // clients hold carry their indexes.
  return entries_.SetAt(id & 0xFF, &kFreeEntry);
}
