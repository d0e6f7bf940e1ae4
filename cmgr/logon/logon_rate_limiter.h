// LogonRateLimiter: a short, growing delay between failed logons of one client account, so that
// no account can try passwords through the logon pipe at full speed.
//
// After n failures of an account (the Linux uid the kernel gives for the pipe's client), its next
// logon may run kFirstDelayMs × 2^(n−1) later, at most kMaxDelayMs. Only kForgetAfterMs without a
// failure forgets them: a good logon does not, or an account that knows one password of its own
// could log on between its tries at another and keep every delay at the first. Times are the
// platform clock's (kel::NowMs), so tests can step them.
//
// Thread safety: none; the pipe server's thread alone uses it.
#ifndef CMGR_LOGON_LOGON_RATE_LIMITER_H_
#define CMGR_LOGON_LOGON_RATE_LIMITER_H_

#include <cstddef>
#include <cstdint>
#include <map>

class LogonRateLimiter {
 public:
  static constexpr uint64_t kFirstDelayMs = 250;
  static constexpr uint64_t kMaxDelayMs = 16000;
  static constexpr uint64_t kForgetAfterMs = 10 * 60 * 1000;
  static constexpr size_t kMaxAccounts = 4096;

  // When the account's next logon may run (kel::NowMs time); at or before now: at once.
  uint64_t AllowedAt(uint32_t uid) const;
  void RecordFailure(uint32_t uid);

 private:
  struct Account {
    uint32_t failures = 0;
    uint64_t allowed_at = 0;
    uint64_t last = 0;  // the latest failure
  };
  void Prune(uint64_t now);

  std::map<uint32_t, Account> accounts_;
};

#endif  // CMGR_LOGON_LOGON_RATE_LIMITER_H_
