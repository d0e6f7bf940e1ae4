// ServiceSupervisor: the machine's service control manager, for one service.
//
// It starts a registered service's program (service_database.h) with a control channel
// (service_channel.h), hands the dispatcher the start request, passes controls to the service's
// handler, and keeps the status the service reports. When the program ends without having
// reported that it stopped, the status becomes stopped with Win32 exit code 1067
// (kServiceProcessAborted).
//
// Controls follow the platform's rules: none to a stopped service (ERROR_SERVICE_NOT_ACTIVE);
// only interrogate while a start or stop is pending (ERROR_SERVICE_CANNOT_ACCEPT_CTRL); stop,
// shutdown, pause and continue only when the last status accepts them
// (ERROR_INVALID_SERVICE_CONTROL). A control returns once the handler has returned, or after
// 30,000 ms (ERROR_SERVICE_REQUEST_TIMEOUT, the service going on).
//
// Times are the platform clock's (clock.h), so tests can shorten them.
//
// Thread safety: every member may be called from any thread; controls are sent one at a time.
#ifndef PLATFORM_WIN32_SERVICE_SERVICE_SUPERVISOR_H_
#define PLATFORM_WIN32_SERVICE_SERVICE_SUPERVISOR_H_

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/service/service.h"

namespace kel {

class ServiceSupervisor {
 public:
  // Called on the supervisor's own thread for every status the service reports, and for the
  // final one when its process ends.
  using StatusCallback = std::function<void(const SERVICE_STATUS&)>;

  static constexpr DWORD kStartWaitMs = 30000;
  static constexpr DWORD kControlWaitMs = 30000;

  explicit ServiceSupervisor(std::string service_name);
  // Kills a service process that still runs and waits for it.
  ~ServiceSupervisor();
  ServiceSupervisor(const ServiceSupervisor&) = delete;
  ServiceSupervisor& operator=(const ServiceSupervisor&) = delete;

  // REQUIRES: before Start or Attach.
  void SetStatusCallback(StatusCallback callback) { callback_ = std::move(callback); }

  // Starts the service's program and hands it the start request with the service name and
  // `args`. 0 once its dispatcher runs the service (status: start pending until the service
  // reports); ERROR_SERVICE_DOES_NOT_EXIST, ERROR_SERVICE_DISABLED, ERROR_INVALID_DATA (no
  // usable image path), ERROR_FILE_NOT_FOUND or ERROR_ACCESS_DENIED (the program cannot be
  // run), ERROR_SERVICE_ALREADY_RUNNING (this object started it already),
  // ERROR_SERVICE_REQUEST_TIMEOUT (its dispatcher did not start in time; the process is
  // killed), kServiceProcessAborted (it ended first).
  DWORD Start(const std::vector<std::string>& args = {});
  // The same for a dispatcher of this process (tests): supervises the service behind `fd`, one
  // end of a SOCK_SEQPACKET pair (taken over), whose other end the dispatcher serves.
  DWORD Attach(int fd, const std::vector<std::string>& args = {});

  // Sends a control and answers 0 with the status after the handler returned.
  DWORD Control(DWORD control, SERVICE_STATUS* status);

  SERVICE_STATUS Status() const;
  // Every status in the order it came, the supervisor's initial start-pending one first.
  std::vector<SERVICE_STATUS> History() const;
  // True once the status is `state` (within `timeout_ms`, INFINITE: no limit).
  bool WaitForState(DWORD state, DWORD timeout_ms);
  // True once the service's process has ended and its channel is closed.
  bool WaitForEnd(DWORD timeout_ms);
  bool ended() const;

  pid_t pid() const { return pid_; }
  // The process's wait status (waitpid), valid once ended.
  int wait_status() const;
  // Sends a signal to the service's process.
  void Signal(int signal_number);

 private:
  // Claim: false when a Start or Attach came first (one that failed before its program ran
  // gives its claim back with Unclaim), so that only one ever begins.
  bool Claim();
  void Unclaim();
  DWORD Begin(int fd, pid_t pid, const std::vector<std::string>& args);
  void Monitor();
  void Record(const SERVICE_STATUS& status);

  const std::string name_;
  StatusCallback callback_;
  int fd_ = -1;
  pid_t pid_ = 0;
  std::thread monitor_;
  std::mutex control_mu_;  // one control at a time

  mutable std::mutex mu_;  // guards what follows
  std::condition_variable_any cv_;
  bool claimed_ = false;  // a Start or Attach is under way or has begun
  bool begun_ = false;
  bool started_ = false;  // the dispatcher runs the service
  bool ended_ = false;
  bool reaped_ = false;   // the process has ended; its id is no longer ours
  bool done_ = false;     // a control's answer came
  DWORD done_control_ = 0;
  DWORD done_result_ = 0;
  int wait_status_ = 0;
  SERVICE_STATUS status_{};
  std::vector<SERVICE_STATUS> history_;
};

}  // namespace kel

#endif  // PLATFORM_WIN32_SERVICE_SERVICE_SUPERVISOR_H_
