/*
 * Counts failures in a row and turns that count into a wait that doubles.
 */
#include "tsaresp/kelsmapi/connect_throttle.h"

#include "platform/core/clock.h"

uint32_t ConnectThrottle::DelayMs(uint32_t n) {
  if (n == 0) return 0;
  // The shift stops at 16, since 500 << 16 (32,768,000) still fits 32 bits.
  const uint32_t shift = n - 1 < 16 ? n - 1 : 16;
  return kFirstDelayMs << shift;
}

bool ConnectThrottle::OnFailure() {
  if (failures_ < kMaxFailures) ++failures_;
  if (failures_ >= kMaxFailures) return true;
  Sleep(DelayMs(failures_));
  return false;
}
