// LogonPipeServer: the connection manager's logon service on the pipe
// "\\.\pipe\KelmarsdenConnectManager" (logon_pipe_message.h).
//
// One thread serves eight pipe instances with overlapped I/O, one request and one reply at a time
// per instance, and keeps the tokens of the users it logged on (LogonTokenTable). Every client is
// known through the kernel (process, start time and account of the connection), never through
// what it writes; every request is checked before use; the password bytes are wiped from the
// instance's buffer as soon as the logon has run, and nothing of a request is logged. Failed
// logons of one client account are slowed down (LogonRateLimiter): the instance holds the
// request until its time while the others go on.
//
// An instance that fails (a connect, read, write or disconnect the pipe refuses) is closed and
// made again a moment later; only the stop event ends the thread.
//
// No client can keep the service's own logons out: a client has 5,000 ms (platform clock) for
// each request, from its connect or the last reply, or its instance is closed and made again at
// once; and the clients of one account other than the service's own hold at most two instances
// at once (a third is disconnected as soon as it comes), so six always remain for the others.
//
// Start and Stop run on the connection manager's controlling thread; one server exists per
// process.
#ifndef CMGR_LOGON_LOGON_PIPE_SERVER_H_
#define CMGR_LOGON_LOGON_PIPE_SERVER_H_

#include <atomic>
#include <cstdint>

#include "cmgr/logon/logon_rate_limiter.h"
#include "cmgr/logon/logon_token_table.h"
#include "platform/core/win_types.h"
#include "platform/win32/pipe/pipe.h"
#include "platform/win32/security/security.h"

inline constexpr uint32_t kLogonPipeInstances = 8;
inline constexpr uint64_t kLogonRequestWithinMs = 5000;
inline constexpr uint32_t kLogonInstancesPerAccount = 2;

struct LogonPipeInstance {
  // State values.
  static constexpr uint32_t kConnecting = 0;
  static constexpr uint32_t kReading = 1;
  static constexpr uint32_t kWriting = 2;
  static constexpr uint32_t kHolding = 3;  // a logon waits for its account's delay
  static constexpr uint32_t kBroken = 4;   // closed; made again at due_ms

  OVERLAPPED overlapped;  // its event is the instance's event
  HANDLE pipe;            // INVALID_HANDLE_VALUE until created
  uint8_t buffer[128];
  uint32_t reply_length;
  uint32_t state;
  uint32_t pending;       // 1 while an overlapped operation is outstanding
  uint32_t received;      // kHolding: the length of the held request
  uint64_t due_ms;        // kHolding, kBroken: when to go on (kel::NowMs); kReading with a
                          // read pending: when the client's request must have come
  uint32_t new_client;    // 1 from a client's connect until its account was checked
};

class LogonPipeServer {
 public:
  // Creates the server and starts its thread; 0 when it runs (also when it ran already), or
  // kLogonErrOutOfMemory when the server or its thread cannot be made.
  static uint32_t Start();
  // Sets the stop event and waits until the thread has ended (a logon in progress always ends),
  // then closes everything, every token still held included. Nothing when no server runs.
  static void Stop();
  static bool IsRunning();

  // Test hooks. REQUIRES: no server runs. The logon the next server's table uses.
  static void SetLogonFunctionForTesting(LogonTokenTable::LogonFunction logon);
  // Whether any instance's buffer holds these bytes.
  static bool BuffersContainForTesting(const void* bytes, size_t size);
  // How many instances have a client of account `uid` (negative: of any account).
  static uint32_t ClientsForTesting(int64_t uid);
  // When the latest request that waits for its account's delay will be answered (0: none).
  static uint64_t HeldUntilForTesting();

 private:
  explicit LogonPipeServer(LogonTokenTable::LogonFunction logon);
  ~LogonPipeServer();
  LogonPipeServer(const LogonPipeServer&) = delete;
  LogonPipeServer& operator=(const LogonPipeServer&) = delete;

  static unsigned ThreadMain(void* server);
  uint32_t OpenInstances();
  uint32_t Serve();
  uint32_t CreateInstance(uint32_t i);
  // Waits for the instance's next client; the state becomes connecting, or reading when one has
  // come already.
  uint32_t ConnectInstance(uint32_t i);
  uint32_t Reconnect(uint32_t i);
  void MarkBroken(uint32_t i);
  // Closes the instance, with whatever is pending on it, and makes it again at once.
  void Drop(uint32_t i);
  // Whether the new client of instance i is one too many of its account; records it otherwise.
  bool OverAccountLimit(uint32_t i);
  // Steps 2 and 3 of serving the signalled instance; non-zero: the instance has failed.
  uint32_t Step(uint32_t i);
  uint32_t StartNext(uint32_t i);
  void RunDue();
  // Unscrambles and answers a request; true when the instance now holds it.
  bool HandleMessage(uint32_t i, uint32_t received);
  bool Answer(uint32_t i, uint32_t received);

  LogonPipeInstance instances_[kLogonPipeInstances];
  // The account of each instance's client, -1 while it has none (read by the test hooks too).
  std::atomic<int64_t> client_uids_[kLogonPipeInstances];
  std::atomic<uint64_t> held_until_{0};
  HANDLE events_[kLogonPipeInstances + 1];  // the instances' events, then the stop event
  LogonTokenTable table_;
  LogonRateLimiter limiter_;
  HANDLE thread_ = 0;
  // What every pipe instance is created with: every account may read and write.
  SECURITY_DESCRIPTOR descriptor_;
  ACL acl_;
  SECURITY_ATTRIBUTES attributes_;
};

#endif  // CMGR_LOGON_LOGON_PIPE_SERVER_H_
