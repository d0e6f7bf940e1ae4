/*
 * Creates a system account through useradd and runs test code under it in a forked child. Parent
 * and child synchronise over two pipes: one byte on the first says that the hold step succeeded,
 * and closing the second lets the child finish. The account object must outlive the fork, and its
 * destructor deletes the account.
 */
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

// Answers the command's exit code, or -1 when the shell could not be started or was ended by a
// signal.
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
  // If the lookup fails, name_ stays set, so the destructor still removes the account that useradd
  // made.
  passwd* pw = getpwnam(name_.c_str());
  if (pw == nullptr) return;
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
  ok_ = true;
}

ThrowawayAccount::~ThrowawayAccount() {
  if (!name_.empty()) Run("/usr/sbin/userdel -f " + name_ + " >/dev/null 2>&1");
}

// The order matters: once the user id is given up, the process may no longer change its groups.
// Setting the real, effective and saved ids together leaves none to switch back to.
bool ThrowawayAccount::BecomeInChild() const {
  return ok_ && setgroups(0, nullptr) == 0 && setresgid(gid_, gid_, gid_) == 0 &&
         setresuid(uid_, uid_, uid_) == 0;
}

AccountChild::AccountChild(const ThrowawayAccount& account, std::function<int()> hold,
                           std::function<int()> after) {
  int ready[2], go[2];
  if (pipe(ready) != 0) return;
  if (pipe(go) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    close(go[1]);
    // Exit codes 100 to 102 tell which step failed. _exit skips the exit handlers and stdio
    // buffers inherited from the parent.
    if (!account.BecomeInChild()) _exit(100);
    const int held = hold();
    if (held != 0) _exit(held);
    char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(101);
    // The parent lets it go by closing its end.
    if (read(go[0], &byte, 1) < 0) _exit(102);
    _exit(after ? after() : 0);
  }
  // Without this close, WaitHolding would never see end of file when the child ends early.
  close(ready[1]);
  close(go[0]);
  ready_ = ready[0];
  go_ = go[1];
}

AccountChild::~AccountChild() { Release(); }

bool AccountChild::WaitHolding() {
  char byte = 0;
  return ready_ >= 0 && read(ready_, &byte, 1) == 1;
}

// Closing go_ has to come before waitpid, because the child is blocked reading it; its read then
// returns 0 and it goes on. Resetting pid_ makes a later call, including the destructor's, return
// -1 at once.
int AccountChild::Release() {
  if (pid_ <= 0) return -1;
  close(go_);
  close(ready_);
  go_ = ready_ = -1;
  int status = 0;
  const pid_t waited = waitpid(pid_, &status, 0);
  pid_ = -1;
  return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kel::testing
