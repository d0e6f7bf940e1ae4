// Password checks through the system's PAM stack, the logon backend of a real machine.
#ifndef PLATFORM_WIN32_SECURITY_PAM_LOGON_H_
#define PLATFORM_WIN32_SECURITY_PAM_LOGON_H_

#include <string>

#include "platform/core/win_types.h"
#include "platform/win32/security/token.h"

namespace kel {

// Authenticates `user` with `password` under the PAM service `service` and checks the account
// (pam_authenticate, then pam_acct_mgmt); no session is opened. On success the identity is the
// Linux account's (uid, primary gid, groups; PAM may have renamed the user), with both privileges
// held when the account is root or a member of `backup_group` (empty: none). Answers 0,
// ERROR_LOGON_FAILURE, ERROR_PASSWORD_MUST_CHANGE, ERROR_ACCOUNT_DISABLED (expired),
// ERROR_ACCOUNT_RESTRICTION (refused by the account stack) or ERROR_NO_LOGON_SERVERS (PAM
// itself failed). PAM's own delay after a failure is switched off: the caller rate-limits.
DWORD PamAuthenticate(const std::string& service, const char* user, const char* password,
                      const std::string& backup_group, TokenIdentity* identity);

}  // namespace kel

#endif  // PLATFORM_WIN32_SECURITY_PAM_LOGON_H_
