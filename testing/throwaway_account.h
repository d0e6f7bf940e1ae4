// A Linux account made for one test with the system's tools and removed afterwards.
//
// Only root can make one; tests check geteuid() == 0 first and skip otherwise. The account has
// no home directory and no login shell, and its own group.
#ifndef TESTING_THROWAWAY_ACCOUNT_H_
#define TESTING_THROWAWAY_ACCOUNT_H_

#include <sys/types.h>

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

}  // namespace kel::testing

#endif  // TESTING_THROWAWAY_ACCOUNT_H_
