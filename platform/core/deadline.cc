#include "platform/core/deadline.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/core/clock.h"

namespace kel {

// The process's armed deadlines and the thread that calls them.
struct DeadlineTimer {
  std::mutex mu;
  std::condition_variable_any changed;
  std::set<Deadline*> armed;
  bool started = false;

  static DeadlineTimer*& Current() {
    static DeadlineTimer* timer = nullptr;
    return timer;
  }
  static DeadlineTimer& Get() {
    static std::once_flag once;
    std::call_once(once, [] {
      // Never destroyed: the thread runs until the process ends.
      Current() = new DeadlineTimer;
      pthread_atfork([] { Current()->mu.lock(); }, [] { Current()->mu.unlock(); },
                     [] {
                       // A fork child has no timer thread, and its lock and condition may
                       // hold state of threads it does not have: it starts afresh with a
                       // timer of its own, and deadlines armed before the fork never fire in
                       // it. The parent's timer is left as it stands.
                       Current() = new DeadlineTimer;
                     });
    });
    return *Current();
  }

  // REQUIRES: mu held.
  void StartLocked() {
    if (started) return;
    started = true;
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      uint64_t next = UINT64_MAX;
      const uint64_t now = NowMs();
      for (auto it = armed.begin(); it != armed.end();) {
        Deadline* d = *it;
        if (d->at_ms_ <= now) {
          it = armed.erase(it);
          d->armed_ = false;
          d->expired_ = true;
          d->expire_();
        } else {
          if (d->at_ms_ < next) next = d->at_ms_;
          ++it;
        }
      }
      if (next == UINT64_MAX) {
        changed.wait(lock);
      } else {
        changed.wait_for(lock, RealSliceFor(next - now));
      }
    }
  }
};

Deadline::Deadline(std::function<void()> expire) : expire_(std::move(expire)) {}

Deadline::~Deadline() { Cancel(); }

void Deadline::ArmAt(uint64_t at_ms) {
  DeadlineTimer& timer = DeadlineTimer::Get();
  std::lock_guard<std::mutex> lock(timer.mu);
  if (expired_) return;
  at_ms_ = at_ms;
  armed_ = true;
  timer.armed.insert(this);
  timer.StartLocked();
  timer.changed.notify_all();
}

void Deadline::Cancel() {
  DeadlineTimer& timer = DeadlineTimer::Get();
  std::lock_guard<std::mutex> lock(timer.mu);
  if (armed_) timer.armed.erase(this);
  armed_ = false;
}

bool Deadline::expired() const {
  DeadlineTimer& timer = DeadlineTimer::Get();
  std::lock_guard<std::mutex> lock(timer.mu);
  return expired_;
}

size_t ArmedDeadlinesUntil(uint64_t at_ms) {
  DeadlineTimer& timer = DeadlineTimer::Get();
  std::lock_guard<std::mutex> lock(timer.mu);
  size_t count = 0;
  for (const Deadline* d : timer.armed) count += d->at_ms_ <= at_ms ? 1 : 0;
  return count;
}

}  // namespace kel
