// ConnectThrottle: slows down guessing of passwords over one connection.
//
// Each failed ConnectToTargetService on a connection waits before it is answered, twice as long
// as the one before it (500 ms, 1 s, 2 s, 4 s, through the platform's clock, so tests can
// shorten it), and the connection is closed once kMaxFailures connects in a row have failed. A
// successful connect starts the count again.
//
// Thread safety: one connection's thread uses it.
#ifndef TSARESP_KELSMAPI_CONNECT_THROTTLE_H_
#define TSARESP_KELSMAPI_CONNECT_THROTTLE_H_

#include <cstdint>

class ConnectThrottle {
 public:
  static constexpr uint32_t kMaxFailures = 5;
  static constexpr uint32_t kFirstDelayMs = 500;

  // Counts a failed connect and waits its delay. Answers true when this failure ends the
  // connection (it is then answered at once, without a delay).
  bool OnFailure();
  void OnSuccess() { failures_ = 0; }

  uint32_t failures() const { return failures_; }
  // The wait before answering the `n`-th failure in a row (n >= 1) that leaves the connection
  // open.
  static uint32_t DelayMs(uint32_t n);

 private:
  uint32_t failures_ = 0;
};

#endif  // TSARESP_KELSMAPI_CONNECT_THROTTLE_H_
