/*
 * Checks a password through PAM and turns the accepted account into a token identity.
 * PamAuthenticate passes the password to Converse through the conversation's data pointer, and PAM
 * calls Converse back during the checks. The PAM result is mapped to a Win32 error, and only a
 * success goes on to look up the Linux ids and decide the privileges.
 */
#include "platform/win32/security/pam_logon.h"

#include <grp.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/core/win_error.h"
#include "platform/win32/security/accounts_file.h"
#include "platform/win32/security/security.h"

namespace kel {
namespace {

// Wipes and frees the first `count` answers (copies of the password) and the array.
void DropAnswers(pam_response* answers, int count) {
  for (int j = 0; j < count; ++j) {
    if (answers[j].resp) {
      // explicit_bzero is used because a plain memset just before free may be optimized away,
      // leaving the password in the heap.
      explicit_bzero(answers[j].resp, strlen(answers[j].resp));
      free(answers[j].resp);
    }
  }
  free(answers);
}

// Answers every hidden prompt with the password; PAM frees the answers.
int Converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  // Zeroed memory gives messages that need no answer a null resp, which DropAnswers skips.
  auto* answers = static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (answers == nullptr) return PAM_BUF_ERR;
  const char* password = static_cast<const char*>(data);
  for (int i = 0; i < count; ++i) {
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) {
      answers[i].resp = strdup(password);
      if (answers[i].resp == nullptr) {
        // Only the entries before i can hold an answer.
        DropAnswers(answers, i);
        return PAM_BUF_ERR;
      }
    } else if (messages[i]->msg_style == PAM_PROMPT_ECHO_ON) {
      // Nobody is there to answer a question a module asks in the clear.
      DropAnswers(answers, i);
      return PAM_CONV_ERR;
    }
    // Information and error texts are dropped.
  }
  *responses = answers;
  return PAM_SUCCESS;
}

// PAM calls this function in place of its own wait after a failure, so doing nothing removes the
// delay.
void NoDelay(int, unsigned, void*) {}

DWORD MapPamError(int rc) {
  switch (rc) {
    case PAM_SUCCESS:
      return 0;
    case PAM_AUTH_ERR:
    case PAM_USER_UNKNOWN:
    case PAM_MAXTRIES:
    case PAM_CRED_INSUFFICIENT:
      return ERROR_LOGON_FAILURE;
    case PAM_NEW_AUTHTOK_REQD:
    case PAM_AUTHTOK_EXPIRED:
      return ERROR_PASSWORD_MUST_CHANGE;
    case PAM_ACCT_EXPIRED:
      return ERROR_ACCOUNT_DISABLED;
    case PAM_PERM_DENIED:
      return ERROR_ACCOUNT_RESTRICTION;
    // Whatever is not listed, such as a module that cannot reach its data, counts as a failure of
    // the service and not of the password.
    default:
      return ERROR_NO_LOGON_SERVERS;
  }
}

bool IsMemberOf(const TokenIdentity& identity, const std::string& group) {
  if (group.empty()) return false;
  std::vector<char> buffer(16384);
  struct group gr;
  struct group* found = nullptr;
  // ERANGE means the group's member list did not fit. The buffer doubles from 16 KiB up to 4 MiB,
  // at most eight times; a group still too large then counts as not found, which grants nothing.
  while (getgrnam_r(group.c_str(), &gr, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 22)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return false;
  if (identity.gid == gr.gr_gid) return true;
  return std::find(identity.groups.begin(), identity.groups.end(), gr.gr_gid) !=
         identity.groups.end();
}

}  // namespace

DWORD PamAuthenticate(const std::string& service, const char* user, const char* password,
                      const std::string& backup_group, TokenIdentity* identity) {
  if (user == nullptr || password == nullptr || identity == nullptr || *user == 0) {
    return ERROR_LOGON_FAILURE;
  }
  pam_conv conversation{Converse, const_cast<char*>(password)};
  pam_handle_t* pam = nullptr;
  int rc = pam_start(service.c_str(), user, &conversation, &pam);
  if (rc != PAM_SUCCESS) return ERROR_NO_LOGON_SERVERS;
  pam_set_item(pam, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&NoDelay));
  rc = pam_authenticate(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  // The account check runs only after the password was accepted, so an expired account is not
  // revealed to someone with a wrong password.
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  std::string name = user;
  if (rc == PAM_SUCCESS) {
    const void* item = nullptr;
    if (pam_get_item(pam, PAM_USER, &item) == PAM_SUCCESS && item != nullptr) {
      // The item belongs to the PAM handle, so the name is copied before pam_end releases it.
      name = static_cast<const char*>(item);
    }
  }
  pam_end(pam, rc);
  DWORD error = MapPamError(rc);
  if (error != 0) return error;

  // Filled locally, so the caller's identity stays untouched when the lookup fails.
  TokenIdentity id;
  if (!LinuxAccountIdentity(name, &id)) return ERROR_LOGON_FAILURE;
  const bool privileged = id.uid == 0 || IsMemberOf(id, backup_group);
  id.holds_backup = privileged;
  id.holds_restore = privileged;
  *identity = std::move(id);
  return 0;
}

}  // namespace kel
