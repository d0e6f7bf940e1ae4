// LogonUserA over the machine's logon backend (security.h).
#include <strings.h>

#include <cstring>

#include "platform/core/machine.h"
#include "platform/core/win_error.h"
#include "platform/win32/security/accounts_file.h"
#include "platform/win32/security/pam_logon.h"
#include "platform/win32/security/security.h"
#include "platform/win32/security/token.h"

namespace {

// Returns FALSE so that a failing path can set the error and leave in one statement.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// A null domain counts as local, like an empty one.
bool IsLocalDomain(const char* domain, const std::string& computer_name) {
  if (domain == nullptr || *domain == 0) return true;
  if (strcmp(domain, ".") == 0) return true;
  return strcasecmp(domain, computer_name.c_str()) == 0;
}

}  // namespace

// *token is written only on success; on every failure the caller's handle keeps its value.
BOOL LogonUserA(LPCSTR user, LPCSTR domain, LPCSTR password, DWORD logon_type,
                DWORD logon_provider, PHANDLE token) {
  if (user == nullptr || password == nullptr || token == nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // The range test relies on the logon types being consecutive, 2 to 5.
  if (logon_type < LOGON32_LOGON_INTERACTIVE || logon_type > LOGON32_LOGON_SERVICE ||
      logon_provider != LOGON32_PROVIDER_DEFAULT) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // The injected fault has already set the last error, so Fail must not overwrite it. Asking after
  // the argument checks keeps a malformed call from using up a fault.
  if (kel::SecurityCallShouldFail(kel::SecurityCall::kLogonUser)) return FALSE;
  auto machine = kel::CurrentMachine();
  if (!IsLocalDomain(domain, machine->name())) return Fail(ERROR_NO_SUCH_DOMAIN);

  kel::TokenIdentity identity;
  DWORD error;
  // Any value other than "pam" selects the accounts file.
  if (machine->logon_backend() == "pam") {
    error = kel::PamAuthenticate(machine->ini().Get("logon", "pam_service", "login"), user,
                                 password, machine->ini().Get("logon", "backup_group", ""),
                                 &identity);
  } else {
    error = kel::AuthenticateWithAccountsFile(kel::AccountsFilePath(), user, password, &identity);
  }
  if (error != 0) return Fail(error);

  // The privileges are held, not enabled: the caller enables what it needs.
  identity.backup_enabled = false;
  // Cleared here for both backends, so the token does not depend on what a backend left in these
  // flags.
  identity.restore_enabled = false;
  HANDLE h = kel::NewTokenHandle(identity, TokenPrimary, TOKEN_ALL_ACCESS);
  if (h == 0) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  *token = h;
  return TRUE;
}
