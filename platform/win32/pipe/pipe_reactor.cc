/*
 * Runs one detached thread that polls on behalf of other objects. Each round of Run locks the
 * weakly held objects, asks each what it waits for, polls those descriptors together with an
 * eventfd, then hands events or an expired deadline back to the object. Watch and Wake write to
 * the eventfd, which ends the poll so that the next round asks for interests afresh. An object
 * whose wishes change has to call Wake, or the running poll goes on with the old set.
 */
#include "platform/win32/pipe/pipe_reactor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace kel {

PipeReactor& PipeReactor::Get() {
  // Never destroyed: the thread runs until the process ends.
  static PipeReactor* reactor = new PipeReactor;
  return *reactor;
}

PipeReactor::PipeReactor() {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::thread([this] { Run(); }).detach();
}

uint64_t PipeReactor::MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void PipeReactor::Watch(const std::shared_ptr<PipeWatched>& object) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    objects_.push_back(object);
  }
  Wake();
}

void PipeReactor::Wake() {
  uint64_t one = 1;
  ssize_t ignored = write(wake_fd_, &one, sizeof one);
  (void)ignored;
}

void PipeReactor::Run() {
  struct Entry {
    std::shared_ptr<PipeWatched> object;
    PipeWatched::Interest interest;
  };
  std::vector<Entry> entries;
  std::vector<pollfd> fds;
  for (;;) {
    entries.clear();
    {
      std::lock_guard<std::mutex> lock(mu_);
      size_t kept = 0;
      for (size_t i = 0; i < objects_.size(); ++i) {
        auto object = objects_[i].lock();
        if (!object) continue;
        // Moves live entries down over dead ones, so the list shrinks as objects die.
        objects_[kept++] = objects_[i];
        entries.push_back({std::move(object), {}});
      }
      objects_.resize(kept);
    }
    // Interests are asked outside the list's lock: objects take their own locks.
    fds.clear();
    // The eventfd takes slot 0, so entry i is found at fds[i + 1] below.
    fds.push_back({wake_fd_, POLLIN, 0});
    uint64_t next_deadline = 0;
    size_t kept = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!entries[i].object->GetInterest(&entries[i].interest)) continue;
      if (entries[i].interest.deadline_ms != 0 &&
          (next_deadline == 0 || entries[i].interest.deadline_ms < next_deadline)) {
        next_deadline = entries[i].interest.deadline_ms;
      }
      entries[kept++] = std::move(entries[i]);
    }
    entries.resize(kept);
    for (const Entry& e : entries) fds.push_back({e.interest.fd, e.interest.events, 0});

    int timeout = -1;
    if (next_deadline != 0) {
      const uint64_t now = MonotonicMs();
      // A deadline at 5000 with now at 4200 waits 800 ms; one already past gives 0, since a
      // negative timeout would wait forever.
      timeout = next_deadline <= now ? 0 : static_cast<int>(next_deadline - now);
    }
    int n = poll(fds.data(), fds.size(), timeout);
    // After EINTR n is -1: no events are handed out, but expired deadlines still are.
    if (n < 0 && errno != EINTR) continue;
    if (fds[0].revents != 0) {
      uint64_t count;
      ssize_t ignored = read(wake_fd_, &count, sizeof count);
      (void)ignored;
    }
    const uint64_t now = MonotonicMs();
    for (size_t i = 0; i < entries.size(); ++i) {
      const short revents = n > 0 ? fds[i + 1].revents : 0;
      if (revents != 0) {
        entries[i].object->OnReady(entries[i].interest, revents);
      } else if (entries[i].interest.deadline_ms != 0 && entries[i].interest.deadline_ms <= now) {
        entries[i].object->OnDeadline(entries[i].interest);
      }
    }
    // Dropping the entries releases the references; descriptors may close now, after the wait.
  }
}

}  // namespace kel
