/*
 * Keeps a failure count and a next allowed time for each uid. RecordFailure alone raises them, and
 * AllowedAt only reads, so the caller has to compare its answer with the clock and hold the logon
 * back itself.
 */
#include "cmgr/logon/logon_rate_limiter.h"

#include "platform/core/clock.h"

uint64_t LogonRateLimiter::AllowedAt(uint32_t uid) const {
  auto it = accounts_.find(uid);
  return it == accounts_.end() ? 0 : it->second.allowed_at;
}

void LogonRateLimiter::RecordFailure(uint32_t uid) {
  const uint64_t now = kel::NowMs();
  if (accounts_.size() >= kMaxAccounts && accounts_.find(uid) == accounts_.end()) Prune(now);
  Account& account = accounts_[uid];
  if (account.failures > 0 && now - account.last >= kForgetAfterMs) account.failures = 0;
  if (account.failures < 32) ++account.failures;
  // The shift stops at 16, so the product cannot overflow. The 7th failure gives 250 << 6 = 16000,
  // just the maximum; the 8th gives 32000 and is cut back to it.
  uint64_t delay = kFirstDelayMs << (account.failures - 1 < 16 ? account.failures - 1 : 16);
  if (delay > kMaxDelayMs) delay = kMaxDelayMs;
  account.allowed_at = now + delay;
  account.last = now;
}

void LogonRateLimiter::Prune(uint64_t now) {
  for (auto it = accounts_.begin(); it != accounts_.end();) {
    if (now - it->second.last >= kForgetAfterMs) {
      it = accounts_.erase(it);
    } else {
      ++it;
    }
  }
  // Still full: every account is in its delay; the oldest goes.
  while (accounts_.size() >= kMaxAccounts) {
    auto oldest = accounts_.begin();
    for (auto it = accounts_.begin(); it != accounts_.end(); ++it) {
      if (it->second.last < oldest->second.last) oldest = it;
    }
    accounts_.erase(oldest);
  }
}
