// Bounded waits for tests: a test waits for the event it means, never a fixed sleep, and a wait
// that runs out fails loudly instead of passing without testing anything.
#ifndef TESTING_WAIT_UNTIL_H_
#define TESTING_WAIT_UNTIL_H_

#include <chrono>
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

}  // namespace kel::testing

#endif  // TESTING_WAIT_UNTIL_H_
