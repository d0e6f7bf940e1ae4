// The platform's clock: tick counts, wall time, sleeps and timed waits.
//
// Every time-out and interval of the system (960 s expiries, 300,000 ms intervals, 60,000 ms
// mutex waits) goes through this clock, so tests can shorten or step time without changing the
// system's values:
//   - scaled: virtual time runs `scale` times faster than real time (environment
//     KEL_TIME_SCALE, inherited by child processes, or SetTimeScale);
//   - manual: virtual time stands still until a test calls AdvanceClock.
// By default the clock is real time.
#ifndef PLATFORM_CORE_CLOCK_H_
#define PLATFORM_CORE_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "platform/core/win_types.h"

namespace kel {

// Milliseconds of virtual time since an arbitrary origin; never goes back.
uint64_t NowMs();
// Virtual wall-clock time in seconds since 1970 (UTC).
time_t WallNow();

// Sleeps for the given virtual milliseconds.
void SleepMs(uint64_t milliseconds);

// How long to block in one real wait when `virtual_ms` of virtual time remain: the scaled real
// duration, or a short poll in manual mode (AdvanceClock also wakes dispatcher waits).
std::chrono::nanoseconds RealSliceFor(uint64_t virtual_ms);

// Waits on `cv` until `pred` holds or `milliseconds` of virtual time pass (INFINITE: no limit).
// Returns pred's final value.
template <class Lock, class Pred>
bool WaitWithTimeout(std::condition_variable_any& cv, Lock& lock, DWORD milliseconds, Pred pred) {
  if (milliseconds == INFINITE) {
    cv.wait(lock, pred);
    return true;
  }
  const uint64_t deadline = NowMs() + milliseconds;
  while (!pred()) {
    const uint64_t now = NowMs();
    if (now >= deadline) return pred();
    cv.wait_for(lock, RealSliceFor(deadline - now));
  }
  return true;
}

// Test hooks.
void SetTimeScale(uint32_t scale);  // 1 = real time
void SetManualClock(bool manual);
void AdvanceClock(uint64_t milliseconds);  // manual mode only; wakes timed waits

}  // namespace kel

DWORD GetTickCount();
void Sleep(DWORD milliseconds);
void GetSystemTime(SYSTEMTIME* time);
void GetLocalTime(SYSTEMTIME* time);
void GetSystemTimeAsFileTime(FILETIME* time);

#endif  // PLATFORM_CORE_CLOCK_H_
