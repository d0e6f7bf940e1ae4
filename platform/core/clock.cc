#include "platform/core/clock.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/core/sync.h"

namespace kel {
namespace {

using Steady = std::chrono::steady_clock;

// Virtual time = base_virtual + (real elapsed since base_real) * scale, or frozen in manual mode.
//
// Every message, timer and wait reads the clock, and the clock changes only when a test steps
// or rescales it, so reads take no lock: writers (serialised by `mu`) make `seq` odd while they
// change the segment, and a reader that saw an odd or changed `seq` reads again. The real
// instant is taken inside the read, so a read that did not overlap a change lies wholly before
// or after it and time never goes back.
struct ClockState {
  std::mutex mu;
  std::atomic<uint32_t> seq{0};
  std::atomic<int64_t> base_real_ns{RealNs()};
  std::atomic<uint64_t> base_virtual_ms{0};
  std::atomic<uint32_t> scale{1};
  std::atomic<bool> manual{false};
  const time_t wall_origin = time(nullptr);

  static int64_t RealNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
  }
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

// One consistent reading of the clock's segment.
struct Reading {
  uint64_t now_ms;
  uint64_t base_virtual_ms;
  uint32_t scale;
  bool manual;
};

Reading Read(const ClockState& s) {
  for (;;) {
    const uint32_t before = s.seq.load(std::memory_order_acquire);
    if (before & 1) {
      std::this_thread::yield();
      continue;
    }
    Reading r;
    r.base_virtual_ms = s.base_virtual_ms.load(std::memory_order_relaxed);
    r.scale = s.scale.load(std::memory_order_relaxed);
    r.manual = s.manual.load(std::memory_order_relaxed);
    const int64_t base_real = s.base_real_ns.load(std::memory_order_relaxed);
    r.now_ms = r.base_virtual_ms;
    if (!r.manual) {
      const int64_t real_ms = (ClockState::RealNs() - base_real) / 1'000'000;
      r.now_ms += static_cast<uint64_t>(real_ms > 0 ? real_ms : 0) * r.scale;
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if (s.seq.load(std::memory_order_relaxed) == before) return r;
  }
}

// Changes the segment under `mu`: starts a new one at the present instant (so a change of mode
// keeps time continuous) and lets `change` adjust it.
template <class Change>
void Rebase(ClockState& s, Change change) {
  std::lock_guard<std::mutex> lock(s.mu);
  const uint32_t seq = s.seq.load(std::memory_order_relaxed);
  s.seq.store(seq + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  const int64_t real = ClockState::RealNs();
  const uint64_t base_real = static_cast<uint64_t>(s.base_real_ns.load(std::memory_order_relaxed));
  uint64_t virtual_ms = s.base_virtual_ms.load(std::memory_order_relaxed);
  if (!s.manual.load(std::memory_order_relaxed))
    virtual_ms += (static_cast<uint64_t>(real) - base_real) / 1'000'000 * s.scale.load(std::memory_order_relaxed);
  s.base_virtual_ms.store(virtual_ms, std::memory_order_relaxed);
  s.base_real_ns.store(real, std::memory_order_relaxed);
  change(s);
  s.seq.store(seq + 2, std::memory_order_release);
}

}  // namespace

uint64_t NowMs() { return Read(State()).now_ms; }

time_t WallNow() {
  const ClockState& s = State();
  const Reading r = Read(s);
  if (r.scale == 1 && !r.manual && r.base_virtual_ms == 0) return time(nullptr);
  return s.wall_origin + static_cast<time_t>(r.now_ms / 1000);
}

std::chrono::nanoseconds RealSliceFor(uint64_t virtual_ms) {
  const Reading r = Read(State());
  const uint32_t scale = r.scale;
  if (r.manual) return std::chrono::milliseconds(1);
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
  Rebase(State(), [scale](ClockState& s) { s.scale.store(scale == 0 ? 1 : scale, std::memory_order_relaxed); });
}

void SetManualClock(bool manual) {
  Rebase(State(), [manual](ClockState& s) { s.manual.store(manual, std::memory_order_relaxed); });
}

void AdvanceClock(uint64_t milliseconds) {
  Rebase(State(), [milliseconds](ClockState& s) {
    s.base_virtual_ms.store(s.base_virtual_ms.load(std::memory_order_relaxed) + milliseconds,
                            std::memory_order_relaxed);
  });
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
