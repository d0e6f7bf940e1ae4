// SIDs of tokens and the accounts they name (security.h).
#include <pwd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/core/machine.h"
#include "platform/core/win_error.h"
#include "platform/win32/security/accounts_file.h"
#include "platform/win32/security/security.h"
#include "platform/win32/security/token.h"

namespace kel {
namespace {

constexpr BYTE kUnixAuthority = 22;
constexpr BYTE kNtAuthority = 5;
constexpr DWORD kLocalSystemRid = 18;

// Reads the 32-bit sub-authority at index i. They start after an 8-byte header (revision, count,
// six authority bytes) and are little-endian, so bytes E1 10 00 00 give 0x10E1, or 4321. The count
// in sid[1] is not checked here, so the caller tests it first.
DWORD SubAuthority(const BYTE* sid, int i) {
  const BYTE* p = sid + 8 + 4 * i;
  return DWORD{p[0]} | (DWORD{p[1]} << 8) | (DWORD{p[2]} << 16) | (DWORD{p[3]} << 24);
}

// The authority is a six-byte big-endian number in sid[2] to sid[7]. A value that fits one byte
// therefore has five zero bytes before it.
bool AuthorityIs(const BYTE* sid, BYTE value) {
  static const BYTE zeros[5] = {};
  return std::memcmp(sid + 2, zeros, 5) == 0 && sid[7] == value;
}

// The name the machine knows a uid by: its accounts file first (the names users log on with),
// then the Linux account.
bool AccountNameOf(uint32_t uid, std::string* name) {
  std::vector<AccountEntry> entries;
  // The system answers the lookup, whoever asks: an impersonating thread reads the file (which
  // only the machine's owner may read) as the process, then takes its token back.
  const std::shared_ptr<Token> impersonated = CurrentThreadToken();
  if (impersonated) RevertCurrentThread();
  const DWORD read = ReadAccountsFile(AccountsFilePath(), &entries);
  if (impersonated) ImpersonateOnCurrentThread(impersonated);
  // An accounts file that cannot be read, a missing one included, does not fail the lookup; the
  // Linux account is tried instead.
  if (read == 0) {
    for (const AccountEntry& entry : entries) {
      uint32_t entry_uid = entry.uid;
      if (!entry.linux_account.empty()) {
        TokenIdentity identity;
        // An entry tied to a Linux account has its uid resolved at lookup time. If that account
        // cannot be resolved, the entry is passed over and the search goes on.
        if (!LinuxAccountIdentity(entry.linux_account, &identity)) continue;
        entry_uid = identity.uid;
      }
      if (entry_uid == uid) {
        *name = entry.name;
        return true;
      }
    }
  }
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  *name = found->pw_name;
  return true;
}

bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

}  // namespace

void WriteUnixUserSid(uint32_t uid, uint8_t* sid) {
  std::memset(sid, 0, kUnixUserSidSize);
  sid[0] = 1;  // revision
  sid[1] = 2;  // sub-authorities
  sid[7] = kUnixAuthority;
  sid[8] = 1;  // users
  // Least significant byte first, the order SubAuthority reads back. The last byte written is
  // sid[15], so the caller's buffer must hold kUnixUserSidSize bytes.
  for (int b = 0; b < 4; ++b) sid[12 + b] = static_cast<uint8_t>(uid >> (8 * b));
}

}  // namespace kel

BOOL LookupAccountSidA(LPCSTR system_name, PSID sid, LPSTR name, LPDWORD name_size, LPSTR domain,
                       LPDWORD domain_size, SID_NAME_USE* use) {
  if (sid == nullptr || name_size == nullptr || domain_size == nullptr) {
    return kel::Fail(ERROR_INVALID_PARAMETER);
  }
  // A null or empty system name means this machine; another name is refused before the SID is
  // read.
  if (system_name != nullptr && *system_name != '\0') return kel::Fail(ERROR_NONE_MAPPED);
  const auto* bytes = static_cast<const BYTE*>(sid);
  if (bytes[0] != 1) return kel::Fail(ERROR_INVALID_PARAMETER);
  std::string account, account_domain;
  // The count is tested before SubAuthority runs, so a short SID is not read past its end.
  if (bytes[1] == 1 && kel::AuthorityIs(bytes, kel::kNtAuthority) &&
      kel::SubAuthority(bytes, 0) == kel::kLocalSystemRid) {
    account = "SYSTEM";
  } else if (bytes[1] == 2 && kel::AuthorityIs(bytes, kel::kUnixAuthority) &&
             kel::SubAuthority(bytes, 0) == 1) {
    const uint32_t uid = kel::SubAuthority(bytes, 1);
    // Uid 0 skips the lookup, so it reads as SYSTEM whatever the accounts file says.
    if (uid != 0 && !kel::AccountNameOf(uid, &account)) return kel::Fail(ERROR_NONE_MAPPED);
    if (uid == 0) account = "SYSTEM";
  } else {
    return kel::Fail(ERROR_NONE_MAPPED);
  }
  account_domain = account == "SYSTEM" ? "NT AUTHORITY" : kel::CurrentMachine()->name();
  // The sizes must exceed the text lengths to leave room for the terminator: "SYSTEM" needs 7. If
  // either buffer is short or null, both needed sizes are returned, so one retry can satisfy both.
  // On success the sizes leave the terminator out.
  if (name == nullptr || domain == nullptr || *name_size <= account.size() ||
      *domain_size <= account_domain.size()) {
    *name_size = static_cast<DWORD>(account.size() + 1);
    *domain_size = static_cast<DWORD>(account_domain.size() + 1);
    return kel::Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(name, account.c_str(), account.size() + 1);
  std::memcpy(domain, account_domain.c_str(), account_domain.size() + 1);
  *name_size = static_cast<DWORD>(account.size());
  *domain_size = static_cast<DWORD>(account_domain.size());
  if (use != nullptr) *use = account == "SYSTEM" ? SidTypeWellKnownGroup : SidTypeUser;
  return TRUE;
}
