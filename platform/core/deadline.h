// Deadline: a call made once a point of the platform clock has passed, by one timer thread of
// the process.
//
// What it is for: ending a blocking wait that another thread is in (closing a connection whose
// peer stopped halfway), where the waiting thread cannot time itself out. The time is virtual
// (platform/core/clock.h), so tests step it.
//
// The timer thread starts with the first armed deadline and lives as long as the process; it
// belongs to this shared library, so the libraries that arm deadlines may be unloaded once
// their deadlines are destroyed.
//
// Thread safety: Arm, Cancel and the destructor may be called from any thread. `expire` runs on
// the timer thread under the timer's lock: it must be quick and must not use any Deadline. After
// Cancel or the destructor returns, `expire` is not running and will not run.
#ifndef PLATFORM_CORE_DEADLINE_H_
#define PLATFORM_CORE_DEADLINE_H_

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kel {

size_t ArmedDeadlinesUntil(uint64_t at_ms);

class Deadline {
 public:
  explicit Deadline(std::function<void()> expire);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Calls `expire` once NowMs() reaches `at_ms` (replacing an earlier time). A deadline that
  // already expired stays expired and is not armed again.
  void ArmAt(uint64_t at_ms);
  // Disarms it; `expire` will not run unless armed again.
  void Cancel();
  // Whether `expire` has run.
  bool expired() const;

 private:
  friend struct DeadlineTimer;
  friend size_t ArmedDeadlinesUntil(uint64_t at_ms);
  std::function<void()> expire_;
  uint64_t at_ms_ = 0;
  bool armed_ = false;
  bool expired_ = false;
};

// Test hook: how many deadlines are armed for `at_ms` or earlier (a test waits for every
// connection to be waiting before it steps the clock).
size_t ArmedDeadlinesUntil(uint64_t at_ms);

}  // namespace kel

#endif  // PLATFORM_CORE_DEADLINE_H_
