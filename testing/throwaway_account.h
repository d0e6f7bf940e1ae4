// A Linux account made for one test with the system's tools and removed afterwards.
//
// Only root can make one; tests check geteuid() == 0 first and skip otherwise. The account has
// no home directory and no login shell, and its own group.
#ifndef TESTING_THROWAWAY_ACCOUNT_H_
#define TESTING_THROWAWAY_ACCOUNT_H_

#include <sys/types.h>

#include <functional>
#include <string>

namespace kel::testing {

class ThrowawayAccount {
 public:
  // `prefix` plus this process's id and a counter names the account.
  explicit ThrowawayAccount(const std::string& prefix);
  ~ThrowawayAccount();
  ThrowawayAccount(const ThrowawayAccount&) = delete;
  ThrowawayAccount& operator=(const ThrowawayAccount&) = delete;

  // Whether the account exists (the tools are there and useradd succeeded).
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // In a child process: drops every group and becomes the account for good. False on failure.
  bool BecomeInChild() const;

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool ok_ = false;
};

// A forked child acting as `account` for a test: it runs `hold` (what it keeps holding while the
// test goes on; non-zero: the child's exit code at once), tells the parent, waits for Release,
// then runs `after` and exits with its code. Held descriptors stay open until the child ends.
class AccountChild {
 public:
  AccountChild(const ThrowawayAccount& account, std::function<int()> hold,
               std::function<int()> after = {});
  ~AccountChild();
  AccountChild(const AccountChild&) = delete;
  AccountChild& operator=(const AccountChild&) = delete;

  // Waits until `hold` has returned 0 in the child (false: the child ended first).
  bool WaitHolding();
  // Lets the child go on, waits for it and answers its exit code (-1: it did not exit).
  int Release();

 private:
  int ready_ = -1, go_ = -1;
  pid_t pid_ = -1;
};

}  // namespace kel::testing

#endif  // TESTING_THROWAWAY_ACCOUNT_H_
