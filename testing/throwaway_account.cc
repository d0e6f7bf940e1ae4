#include "testing/throwaway_account.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace kel::testing {
namespace {

std::atomic<unsigned> g_accounts{0};

int Run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ThrowawayAccount::ThrowawayAccount(const std::string& prefix) {
  if (geteuid() != 0) return;
  for (const char* tool : {"/usr/sbin/useradd", "/usr/sbin/userdel"}) {
    if (access(tool, X_OK) != 0) return;
  }
  // Account names are at most 32 characters.
  name_ = (prefix + std::to_string(getpid()) + "x" + std::to_string(g_accounts++)).substr(0, 31);
  if (Run("/usr/sbin/useradd -M -U -s /usr/sbin/nologin " + name_ + " >/dev/null 2>&1") != 0) {
    name_.clear();  // never remove an account this did not make
    return;
  }
  passwd* pw = getpwnam(name_.c_str());
  if (pw == nullptr) return;
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
  ok_ = true;
}

ThrowawayAccount::~ThrowawayAccount() {
  if (!name_.empty()) Run("/usr/sbin/userdel -f " + name_ + " >/dev/null 2>&1");
}

bool ThrowawayAccount::BecomeInChild() const {
  return ok_ && setgroups(0, nullptr) == 0 && setresgid(gid_, gid_, gid_) == 0 &&
         setresuid(uid_, uid_, uid_) == 0;
}

}  // namespace kel::testing
