#include "platform/core/clock.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/core/sync.h"

namespace kel {
namespace {

using Steady = std::chrono::steady_clock;

// Virtual time = base_virtual + (real elapsed since base_real) * scale, or frozen in manual mode.
struct ClockState {
  std::mutex mu;
  Steady::time_point base_real = Steady::now();
  uint64_t base_virtual_ms = 0;
  time_t wall_origin = time(nullptr);
  uint32_t scale = 1;
  bool manual = false;
};

ClockState& State() {
  static ClockState* state = [] {
    auto* s = new ClockState;
    if (const char* env = getenv("KEL_TIME_SCALE")) {
      long v = strtol(env, nullptr, 10);
      if (v >= 1 && v <= 1000000) s->scale = static_cast<uint32_t>(v);
    }
    return s;
  }();
  return *state;
}

uint64_t NowLocked(ClockState& s) {
  if (s.manual) return s.base_virtual_ms;
  auto real = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - s.base_real);
  return s.base_virtual_ms + static_cast<uint64_t>(real.count()) * s.scale;
}

// Starts a new segment at the present instant so that a change of mode keeps time continuous.
void Rebase(ClockState& s) {
  s.base_virtual_ms = NowLocked(s);
  s.base_real = Steady::now();
}

}  // namespace

uint64_t NowMs() {
  ClockState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  return NowLocked(s);
}

time_t WallNow() {
  ClockState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.scale == 1 && !s.manual && s.base_virtual_ms == 0) return time(nullptr);
  return s.wall_origin + static_cast<time_t>(NowLocked(s) / 1000);
}

std::chrono::nanoseconds RealSliceFor(uint64_t virtual_ms) {
  ClockState& s = State();
  uint32_t scale;
  bool manual;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    scale = s.scale;
    manual = s.manual;
  }
  if (manual) return std::chrono::milliseconds(1);
  auto ns = std::chrono::nanoseconds(std::chrono::milliseconds(virtual_ms)) / scale;
  // At least a little, so a scaled wait does not spin; at most a second, so a change of mode
  // is noticed.
  if (ns < std::chrono::microseconds(100)) ns = std::chrono::microseconds(100);
  if (ns > std::chrono::seconds(1)) ns = std::chrono::seconds(1);
  return ns;
}

void SleepMs(uint64_t milliseconds) {
  const uint64_t deadline = NowMs() + milliseconds;
  for (;;) {
    const uint64_t now = NowMs();
    if (now >= deadline) return;
    std::this_thread::sleep_for(RealSliceFor(deadline - now));
  }
}

void SetTimeScale(uint32_t scale) {
  ClockState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  Rebase(s);
  s.scale = scale == 0 ? 1 : scale;
}

void SetManualClock(bool manual) {
  ClockState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  Rebase(s);
  s.manual = manual;
}

void AdvanceClock(uint64_t milliseconds) {
  {
    ClockState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    Rebase(s);
    s.base_virtual_ms += milliseconds;
  }
  WakeAllWaiters();
}

}  // namespace kel

DWORD GetTickCount() { return static_cast<DWORD>(kel::NowMs()); }

void Sleep(DWORD milliseconds) { kel::SleepMs(milliseconds); }

namespace {
void FillSystemTime(const struct tm& tm, SYSTEMTIME* out) {
  out->wYear = static_cast<WORD>(tm.tm_year + 1900);
  out->wMonth = static_cast<WORD>(tm.tm_mon + 1);
  out->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  out->wDay = static_cast<WORD>(tm.tm_mday);
  out->wHour = static_cast<WORD>(tm.tm_hour);
  out->wMinute = static_cast<WORD>(tm.tm_min);
  out->wSecond = static_cast<WORD>(tm.tm_sec);
  out->wMilliseconds = 0;
}
}  // namespace

void GetSystemTime(SYSTEMTIME* time) {
  time_t now = kel::WallNow();
  struct tm tm;
  gmtime_r(&now, &tm);
  FillSystemTime(tm, time);
}

void GetLocalTime(SYSTEMTIME* time) {
  time_t now = kel::WallNow();
  struct tm tm;
  localtime_r(&now, &tm);
  FillSystemTime(tm, time);
}

void GetSystemTimeAsFileTime(FILETIME* time) {
  // 100-ns intervals since 1601-01-01.
  const uint64_t ticks = (static_cast<uint64_t>(kel::WallNow()) + 11644473600ull) * 10000000ull;
  time->dwLowDateTime = static_cast<DWORD>(ticks);
  time->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}
