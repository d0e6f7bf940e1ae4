// Bounded waits for tests: a test waits for the event it means, never a fixed sleep, and a wait
// that runs out fails loudly instead of passing without testing anything.
#ifndef TESTING_WAIT_UNTIL_H_
#define TESTING_WAIT_UNTIL_H_

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace kel::testing {

// Polls `done` every millisecond until it holds (true) or `limit` of real time has passed
// (false). The limit is generous: a loaded machine may be slow, never this slow.
template <class Pred>
bool WaitUntil(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Whether thread `tid` of this process is asleep in the kernel (state S), as a thread blocked in
// a receive is: what a test waits for before it wakes the call from another thread.
inline bool ThreadIsAsleep(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  char line[512] = {};
  const bool read = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  if (!read) return false;
  // "tid (name) S ...": the state follows the last ')'.
  const std::string text = line;
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

}  // namespace kel::testing

#endif  // TESTING_WAIT_UNTIL_H_
