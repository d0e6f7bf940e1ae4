/*
 * Runs one service from the controlling side: it launches the program or adopts a channel, sends
 * the start request, then tracks statuses and relays controls. Start and Attach both claim the
 * object and meet in Begin, which sends the request and starts the monitor thread. That thread
 * alone reads the channel; it stores what arrives under mu_ and wakes callers waiting on cv_.
 * Control sends a packet and sleeps until the monitor has stored the answer or the end. An object
 * begins at most once, and ended_ is set last, after the final status is recorded.
 */
#include "platform/win32/service/service_supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/core/clock.h"
#include "platform/win32/service/service_channel.h"
#include "platform/win32/service/service_database.h"

extern char** environ;

namespace kel {
namespace {

// No controls are accepted and the check point is 0, which tells this status apart from a
// service's own first report with check point 1.
SERVICE_STATUS InitialStatus() {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = SERVICE_START_PENDING;
  s.dwWaitHint = 2000;
  return s;
}

DWORD ErrorFromErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    // Also takes errors without a case of their own, such as E2BIG.
    default: return ERROR_NOT_ENOUGH_MEMORY;
  }
}

// Starts `argv` with `channel` inherited under its own number and named in the environment.
// The child gets its own process group (a terminal's signals are the supervisor's), and its
// standard input is /dev/null. 0 with *pid, or the reason exec failed.
DWORD Spawn(const std::vector<std::string>& argv, int channel, pid_t* pid) {
  // Environment and arguments are built before fork, because allocating memory in the child of a
  // multithreaded process could deadlock.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    // Drops an inherited channel number so that the child finds just the new one. The test for '='
    // spares longer names: for a variable X, "X=5" is dropped and "XY=5" is kept.
    if (strncmp(*e, kServiceChannelVariable, strlen(kServiceChannelVariable)) == 0 &&
        (*e)[strlen(kServiceChannelVariable)] == '=')
      continue;
    env_strings.emplace_back(*e);
  }
  env_strings.push_back(std::string(kServiceChannelVariable) + "=" + std::to_string(channel));
  std::vector<char*> envp, args;
  // Pointers are taken only once env_strings is complete; growing the vector later would move the
  // strings and leave the pointers dangling.
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (std::string& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  // Tells the parent why exec failed; closed by a successful exec.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return ERROR_NOT_ENOUGH_MEMORY;
  pid_t child = fork();
  if (child < 0) {
    close(report[0]);
    close(report[1]);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    setpgid(0, 0);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      // If the parent had no standard input, open returns 0 itself, and closing it would undo the
      // redirection.
      if (null_fd != 0) close(null_fd);
    }
    // Clears close-on-exec in the child only, so the parent's descriptor stays hidden from other
    // programs it starts.
    fcntl(channel, F_SETFD, 0);
    sigset_t none;
    sigemptyset(&none);
    // A blocked signal mask survives exec; without this the service could start with SIGTERM
    // blocked.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(args[0], args.data(), envp.data());
    int err = errno;
    ssize_t ignored = write(report[1], &err, sizeof err);
    (void)ignored;
    // Unlike exit, this neither runs the parent's exit handlers nor flushes its copied stdio
    // buffers.
    _exit(127);
  }
  // While the parent held this end open, the read below would never see end of file after a
  // successful exec.
  close(report[1]);
  int err = 0;
  ssize_t n;
  do {
    n = read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  // A whole errno means exec failed, and the child is reaped here; 0 bytes mean that exec closed
  // the pipe. ENOENT, for example, comes back as ERROR_FILE_NOT_FOUND.
  if (n == sizeof err) {
    waitpid(child, nullptr, 0);
    return ErrorFromErrno(err);
  }
  *pid = child;
  return 0;
}

}  // namespace

ServiceSupervisor::ServiceSupervisor(std::string service_name) : name_(std::move(service_name)) {}

// The zero wait only asks whether the service has ended. If not, the kill and the shutdown make
// the monitor's receive return so that the join can finish. The descriptor is closed after the
// join, since the monitor reads from it until then.
ServiceSupervisor::~ServiceSupervisor() {
  if (begun_) {
    if (!WaitForEnd(0)) {
      Signal(SIGKILL);
      // Closing our end makes an in-process dispatcher give up as well.
      shutdown(fd_, SHUT_RDWR);
    }
    if (monitor_.joinable()) monitor_.join();
  }
  if (fd_ >= 0) close(fd_);
}

// Tests and sets under one lock, so of two simultaneous starts only one gets true.
bool ServiceSupervisor::Claim() {
  std::lock_guard<std::mutex> lock(mu_);
  if (begun_ || claimed_) return false;
  claimed_ = true;
  return true;
}

void ServiceSupervisor::Unclaim() {
  std::lock_guard<std::mutex> lock(mu_);
  claimed_ = false;
}

DWORD ServiceSupervisor::Start(const std::vector<std::string>& args) {
  if (!Claim()) return ERROR_SERVICE_ALREADY_RUNNING;
  ServiceConfig config;
  DWORD rc = ReadServiceConfig(name_, &config);
  if (rc == 0 && config.start == kServiceStartDisabled) rc = ERROR_SERVICE_DISABLED;
  std::vector<std::string> argv;
  if (rc == 0) rc = ResolveImagePath(config.image_path, &argv);
  int pair[2];
  if (rc == 0 && socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    rc = ERROR_NOT_ENOUGH_MEMORY;
  if (rc != 0) {
    Unclaim();
    return rc;
  }
  pid_t pid = 0;
  rc = Spawn(argv, pair[1], &pid);
  // With this copy left open, the monitor would not see the channel close when the child dies.
  close(pair[1]);
  if (rc != 0) {
    close(pair[0]);
    Unclaim();
    return rc;
  }
  // From here the claim is kept whatever Begin returns, so a later Start answers
  // ERROR_SERVICE_ALREADY_RUNNING even after a timeout.
  rc = Begin(pair[0], pid, args);
  if (rc == ERROR_SERVICE_REQUEST_TIMEOUT) Signal(SIGKILL);
  return rc;
}

DWORD ServiceSupervisor::Attach(int fd, const std::vector<std::string>& args) {
  if (!Claim()) {
    close(fd);
    return ERROR_SERVICE_ALREADY_RUNNING;
  }
  return Begin(fd, 0, args);
}

DWORD ServiceSupervisor::Begin(int fd, pid_t pid, const std::vector<std::string>& args) {
  // Set before the monitor thread exists, because it reads both without taking mu_.
  fd_ = fd;
  pid_ = pid;
  {
    std::lock_guard<std::mutex> lock(mu_);
    begun_ = true;
    status_ = InitialStatus();
    history_.push_back(status_);
  }
  ChannelMessage start;
  start.kind = kChannelStart;
  start.args.push_back(name_);
  start.args.insert(start.args.end(), args.begin(), args.end());
  SendChannelMessage(fd_, start);
  monitor_ = std::thread([this] { Monitor(); });

  std::unique_lock<std::mutex> lock(mu_);
  WaitWithTimeout(cv_, lock, kStartWaitMs, [this] { return started_ || ended_; });
  // Checked before ended_, so a service that started and ended at once still counts as started.
  if (started_) return 0;
  if (ended_) return kServiceProcessAborted;
  return ERROR_SERVICE_REQUEST_TIMEOUT;
}

// The callback runs without mu_, so it may call Status or History. It must not call Control, which
// would wait for an answer that only this blocked thread can receive.
void ServiceSupervisor::Record(const SERVICE_STATUS& status) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    history_.push_back(status);
  }
  cv_.notify_all();
  if (callback_) callback_(status);
}

void ServiceSupervisor::Monitor() {
  for (;;) {
    ChannelMessage message;
    int got = ReceiveChannelMessage(fd_, &message);
    if (got == -2) continue;  // a malformed packet is dropped
    if (got <= 0) break;
    switch (message.kind) {
      case kChannelStatus:
        Record(message.status);
        break;
      case kChannelStarted: {
        std::lock_guard<std::mutex> lock(mu_);
        started_ = true;
        cv_.notify_all();
        break;
      }
      case kChannelControlDone: {
        std::lock_guard<std::mutex> lock(mu_);
        done_ = true;
        done_control_ = message.control;
        done_result_ = message.result;
        cv_.notify_all();
        break;
      }
      default:
        break;
    }
  }
  int wait_status = 0;
  // A process that closes its channel but runs on holds the monitor here, and ended_ stays false
  // until it exits.
  if (pid_ > 0) {
    // Wait without reaping first, so that Signal never reaches a process that took the id.
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Signal tests this under the same lock, so a kill goes out while the unreaped process still
      // holds its id, or not at all.
      reaped_ = true;
    }
    while (waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
    }
  }
  SERVICE_STATUS final_status;
  bool report = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    wait_status_ = wait_status;
    // A stopped status from the service is kept with its own exit code; any other last state is
    // replaced. Running, for example, becomes stopped with kServiceProcessAborted.
    if (status_.dwCurrentState != SERVICE_STOPPED) {
      final_status = status_;
      final_status.dwCurrentState = SERVICE_STOPPED;
      final_status.dwControlsAccepted = 0;
      final_status.dwWin32ExitCode = kServiceProcessAborted;
      final_status.dwServiceSpecificExitCode = 0;
      final_status.dwCheckPoint = 0;
      final_status.dwWaitHint = 0;
      report = true;
    }
  }
  if (report) Record(final_status);
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

DWORD ServiceSupervisor::Control(DWORD control, SERVICE_STATUS* status) {
  // Held for the whole exchange, as there is one slot for an answer. It is taken before mu_, never
  // after.
  std::lock_guard<std::mutex> one_at_a_time(control_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!begun_ || ended_ || status_.dwCurrentState == SERVICE_STOPPED)
      return ERROR_SERVICE_NOT_ACTIVE;
    if (control != SERVICE_CONTROL_INTERROGATE) {
      const DWORD state = status_.dwCurrentState;
      if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)
        return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
      DWORD needed = 0;
      switch (control) {
        case SERVICE_CONTROL_STOP: needed = SERVICE_ACCEPT_STOP; break;
        case SERVICE_CONTROL_SHUTDOWN: needed = SERVICE_ACCEPT_SHUTDOWN; break;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE: needed = SERVICE_ACCEPT_PAUSE_CONTINUE; break;
        default:
          // 128 to 255 pass with needed still 0, so the accepted mask is not consulted; 127 and
          // 256 are refused.
          if (control < 128 || control > 255) return ERROR_INVALID_SERVICE_CONTROL;
          break;  // user-defined controls go to the handler
      }
      if (needed != 0 && (status_.dwControlsAccepted & needed) == 0)
        return ERROR_INVALID_SERVICE_CONTROL;
    }
    // Cleared before sending, so that a quick answer is not wiped out.
    done_ = false;
  }
  ChannelMessage message;
  message.kind = kChannelControl;
  message.control = control;
  if (!SendChannelMessage(fd_, message)) return ERROR_SERVICE_NOT_ACTIVE;
  std::unique_lock<std::mutex> lock(mu_);
  WaitWithTimeout(cv_, lock, kControlWaitMs,
                  [&] { return (done_ && done_control_ == control) || ended_; });
  if (!(done_ && done_control_ == control)) {
    // A service that ended before answering counts as success, with its final status.
    if (ended_) {
      if (status) *status = status_;
      return 0;
    }
    return ERROR_SERVICE_REQUEST_TIMEOUT;
  }
  if (done_result_ != 0) return done_result_;
  // Packets arrive in order, so a status the handler sent before returning has been recorded by
  // now.
  if (status) *status = status_;
  return 0;
}

SERVICE_STATUS ServiceSupervisor::Status() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

std::vector<SERVICE_STATUS> ServiceSupervisor::History() const {
  std::lock_guard<std::mutex> lock(mu_);
  return history_;
}

bool ServiceSupervisor::WaitForState(DWORD state, DWORD timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  // Looks at the current status only: a state that came and went between two wakeups is missed
  // here, though History keeps it.
  return WaitWithTimeout(cv_, lock, timeout_ms, [&] { return status_.dwCurrentState == state; });
}

bool ServiceSupervisor::WaitForEnd(DWORD timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!begun_) return true;
  return WaitWithTimeout(cv_, lock, timeout_ms, [&] { return ended_; });
}

bool ServiceSupervisor::ended() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ended_;
}

int ServiceSupervisor::wait_status() const {
  std::lock_guard<std::mutex> lock(mu_);
  return wait_status_;
}

void ServiceSupervisor::Signal(int signal_number) {
  std::lock_guard<std::mutex> lock(mu_);
  // Once ended the process id may belong to someone else.
  if (pid_ > 0 && !reaped_) kill(pid_, signal_number);
}

}  // namespace kel
