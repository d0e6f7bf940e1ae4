// The service side: the dispatcher, the handler registration and the status reports.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/service/service.h"
#include "platform/win32/service/service_channel.h"

namespace kel {
namespace {

// Status handles: a fixed tag and the dispatcher's generation, so a handle of an earlier run
// of the dispatcher in this process is refused.
constexpr SERVICE_STATUS_HANDLE kStatusHandleTag = 0x53430000u;

// How long the dispatcher waits for the supervisor's start request.
constexpr int kStartRequestWaitMs = 30000;

struct Fault {
  int skip = 0;
  int count = 0;
  DWORD error = 0;
};

std::mutex g_fault_mu;
Fault g_faults[3];

// True (with *error) when this call is to fail.
bool TakeFault(ServiceCall call, DWORD* error) {
  std::lock_guard<std::mutex> lock(g_fault_mu);
  Fault& f = g_faults[static_cast<int>(call)];
  if (f.count <= 0) return false;
  if (f.skip > 0) {
    --f.skip;
    return false;
  }
  --f.count;
  *error = f.error;
  return true;
}

struct Dispatcher {
  std::mutex mu;  // guards everything below
  bool active = false;
  int channel = -1;
  LPHANDLER_FUNCTION handler = nullptr;
  SERVICE_STATUS_HANDLE handle = 0;
  uint32_t generation = 0;
  int wake_write = -1;
};

Dispatcher& TheDispatcher() {
  static Dispatcher* d = new Dispatcher;
  return *d;
}

std::atomic<int> g_test_channel{-1};
// The write end of the wake-up pipe, for the SIGTERM handler.
std::atomic<int> g_signal_fd{-1};

// Bytes on the wake-up pipe.
constexpr char kWakeSignal = 'T';
constexpr char kWakeRegistered = 'R';
constexpr char kWakeMainEnded = 'E';

void Wake(int fd, char what) {
  if (fd < 0) return;
  ssize_t n;
  do {
    n = write(fd, &what, 1);
  } while (n < 0 && errno == EINTR);
}

void OnTerminateSignal(int) {
  const int saved = errno;
  Wake(g_signal_fd.load(), kWakeSignal);
  errno = saved;
}

// The wake-up pipe, empty, in `fds`. It lives as long as the process: a SIGTERM handler that
// runs while a dispatcher ends may still write to it, and must never write to a descriptor
// that was closed and given to something else.
bool WakePipe(int fds[2]) {
  static int pipe_fds[2] = {-1, -1};
  static std::once_flag once;
  std::call_once(once, [] {
    if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) pipe_fds[0] = pipe_fds[1] = -1;
  });
  if (pipe_fds[0] < 0) return false;
  // What an earlier dispatcher of this process left there is not for this one.
  char bytes[64];
  while (read(pipe_fds[0], bytes, sizeof bytes) > 0) {
  }
  fds[0] = pipe_fds[0];
  fds[1] = pipe_fds[1];
  return true;
}

// The channel descriptor: the test hook's, or the one the environment names.
int TakeChannel() {
  int fd = g_test_channel.exchange(-1);
  if (fd >= 0) return fd;
  const char* text = getenv(kServiceChannelVariable);
  if (text == nullptr || *text == 0) return -1;
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  if (*end != 0 || value < 0 || value > 1 << 20) return -1;
  fd = static_cast<int>(value);
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET)
    return -1;
  // The descriptor is the dispatcher's now; the service's own children do not get it.
  unsetenv(kServiceChannelVariable);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

bool WaitReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int rc = poll(&p, 1, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

const SERVICE_TABLE_ENTRYA* ChooseEntry(const SERVICE_TABLE_ENTRYA* table,
                                        const std::string& name) {
  size_t count = 0;
  while (table[count].lpServiceName != nullptr) ++count;
  if (count == 1) return table;
  for (size_t i = 0; i < count; ++i)
    if (strcasecmp(table[i].lpServiceName, name.c_str()) == 0) return &table[i];
  return nullptr;
}

}  // namespace

const char* ServiceStateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
    default: return "UNKNOWN";
  }
}

void FailServiceCalls(ServiceCall call, int skip, int count, DWORD error) {
  std::lock_guard<std::mutex> lock(g_fault_mu);
  g_faults[static_cast<int>(call)] = Fault{skip, count, error};
}

void SetServiceChannelForTesting(int fd) {
  int old = g_test_channel.exchange(fd);
  if (old >= 0) close(old);
}

}  // namespace kel

using kel::ChannelMessage;

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
  if (table == nullptr || table[0].lpServiceName == nullptr ||
      table[0].lpServiceProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD fault = 0;
  if (kel::TakeFault(kel::ServiceCall::kStartDispatcher, &fault)) {
    SetLastError(fault);
    return FALSE;
  }
  kel::Dispatcher& d = kel::TheDispatcher();
  int channel;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    if (d.active) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return FALSE;
    }
    channel = kel::TakeChannel();
    if (channel < 0) {
      SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
      return FALSE;
    }
    d.active = true;  // the channel is ours; no second dispatcher may take it
  }

  auto give_up = [&](DWORD error) {
    close(channel);
    std::lock_guard<std::mutex> lock(d.mu);
    d.active = false;
    SetLastError(error);
    return FALSE;
  };

  // The start request comes first.
  ChannelMessage start;
  if (!kel::WaitReadable(channel, kel::kStartRequestWaitMs) ||
      kel::ReceiveChannelMessage(channel, &start) != 1 || start.kind != kel::kChannelStart ||
      start.args.empty())
    return give_up(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  const SERVICE_TABLE_ENTRYA* entry = kel::ChooseEntry(table, start.args[0]);
  if (entry == nullptr) return give_up(ERROR_SERVICE_DOES_NOT_EXIST);

  int wake[2];
  if (!kel::WakePipe(wake)) return give_up(ERROR_NOT_ENOUGH_MEMORY);

  {
    std::lock_guard<std::mutex> lock(d.mu);
    d.channel = channel;
    d.handler = nullptr;
    d.handle = 0;
    ++d.generation;
    d.wake_write = wake[1];
  }
  kel::g_signal_fd.store(wake[1]);
  struct sigaction action = {}, previous = {};
  action.sa_handler = kel::OnTerminateSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, &previous);

  // The supervisor learns that the service runs before the service can report anything.
  ChannelMessage started;
  started.kind = kel::kChannelStarted;
  kel::SendChannelMessage(channel, started);

  // The service main function runs on a thread of its own; controls come to this one.
  std::vector<std::string> args = start.args;
  std::thread main_thread([entry, &args, wake_fd = wake[1]] {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    entry->lpServiceProc(static_cast<DWORD>(args.size()), argv.data());
    kel::Wake(wake_fd, kel::kWakeMainEnded);
  });
  bool channel_open = true;
  bool main_ended = false;
  int stops_wanted = 0;  // SIGTERMs and the loss of the supervisor, not yet delivered
  while (!main_ended) {
    pollfd fds[2] = {{wake[0], POLLIN, 0}, {channel_open ? channel : -1, POLLIN, 0}};
    int rc = poll(fds, 2, -1);
    if (rc < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      char bytes[64];
      ssize_t n;
      while ((n = read(wake[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
          if (bytes[i] == kel::kWakeSignal) ++stops_wanted;
          if (bytes[i] == kel::kWakeMainEnded) main_ended = true;
        }
      }
    }
    if (channel_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ChannelMessage message;
      int got = kel::ReceiveChannelMessage(channel, &message);
      if (got == 0 || got == -1) {
        // Without its supervisor the service has nobody to answer to: it stops.
        channel_open = false;
        ++stops_wanted;
      } else if (got == 1 && message.kind == kel::kChannelControl) {
        LPHANDLER_FUNCTION handler;
        {
          std::lock_guard<std::mutex> lock(d.mu);
          handler = d.handler;
        }
        ChannelMessage done;
        done.kind = kel::kChannelControlDone;
        done.control = message.control;
        if (handler == nullptr) {
          done.result = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        } else {
          handler(message.control);
        }
        std::lock_guard<std::mutex> lock(d.mu);
        kel::SendChannelMessage(channel, done);
      }
    }
    if (stops_wanted > 0 && !main_ended) {
      LPHANDLER_FUNCTION handler;
      {
        std::lock_guard<std::mutex> lock(d.mu);
        handler = d.handler;
      }
      // Held until the service has registered its handler.
      if (handler != nullptr) {
        stops_wanted = 0;
        handler(SERVICE_CONTROL_STOP);
      }
    }
  }
  main_thread.join();

  sigaction(SIGTERM, &previous, nullptr);
  kel::g_signal_fd.store(-1);
  {
    std::lock_guard<std::mutex> lock(d.mu);
    d.active = false;
    d.channel = -1;
    d.handler = nullptr;
    d.handle = 0;
    d.wake_write = -1;
  }
  close(channel);
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR service_name,
                                                  LPHANDLER_FUNCTION handler) {
  if (service_name == nullptr || handler == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DWORD fault = 0;
  if (kel::TakeFault(kel::ServiceCall::kRegisterHandler, &fault)) {
    SetLastError(fault);
    return 0;
  }
  kel::Dispatcher& d = kel::TheDispatcher();
  std::lock_guard<std::mutex> lock(d.mu);
  if (!d.active || d.channel < 0) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return 0;
  }
  d.handler = handler;
  d.handle = kel::kStatusHandleTag | (d.generation & 0xFFFF);
  kel::Wake(d.wake_write, kel::kWakeRegistered);
  return d.handle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status) {
  if (status == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD fault = 0;
  if (kel::TakeFault(kel::ServiceCall::kSetStatus, &fault)) {
    SetLastError(fault);
    return FALSE;
  }
  kel::Dispatcher& d = kel::TheDispatcher();
  std::lock_guard<std::mutex> lock(d.mu);
  if (!d.active || d.channel < 0 || handle == 0 || handle != d.handle) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED ||
      (status->dwServiceType & SERVICE_WIN32_OWN_PROCESS) == 0) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  ChannelMessage message;
  message.kind = kel::kChannelStatus;
  message.status = *status;
  if (!kel::SendChannelMessage(d.channel, message)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
