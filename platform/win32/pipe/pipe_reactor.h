// The process's pipe I/O thread: it waits on every descriptor that a pending operation or a
// listening pipe needs and tells the owner when one is ready.
//
// Descriptors stay open while the thread waits on them: a watched object hands over, with each
// descriptor, a reference to whatever owns it, and the thread holds that reference until its
// wait has returned, so a number is never closed and reused under it. Objects close their
// descriptors in their destructors only.
#ifndef PLATFORM_WIN32_PIPE_PIPE_REACTOR_H_
#define PLATFORM_WIN32_PIPE_PIPE_REACTOR_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kel {

class PipeWatched {
 public:
  virtual ~PipeWatched() = default;
  struct Interest {
    int fd = -1;
    short events = 0;
    std::shared_ptr<void> keep_alive;  // owns fd
    uint64_t deadline_ms = 0;          // real monotonic ms; 0: none
  };
  // What to wait for now; false when nothing.
  virtual bool GetInterest(Interest* interest) = 0;
  // `interest` is the one this wait used; the object checks that it still applies.
  virtual void OnReady(const Interest& interest, short revents) = 0;
  // The deadline of `interest` passed without events.
  virtual void OnDeadline(const Interest& /*interest*/) {}
};

class PipeReactor {
 public:
  static PipeReactor& Get();
  // Watches the object for as long as it lives (held weakly).
  void Watch(const std::shared_ptr<PipeWatched>& object);
  // Makes the thread ask every object for its interest again.
  void Wake();

  static uint64_t MonotonicMs();

 private:
  PipeReactor();
  void Run();

  std::mutex mu_;
  std::vector<std::weak_ptr<PipeWatched>> objects_;  // guarded by mu_
  int wake_fd_ = -1;
};

}  // namespace kel

#endif  // PLATFORM_WIN32_PIPE_PIPE_REACTOR_H_
