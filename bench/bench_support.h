// What the whole-process benchmarks share: the connection manager in the console on a machine of
// its own, and plain TCP sockets and servers on that machine's loopback address to compare
// against.
#ifndef BENCH_BENCH_SUPPORT_H_
#define BENCH_BENCH_SUPPORT_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "testing/temp_machine.h"

namespace kel::bench {

// A connected TCP socket with TCP_NODELAY, or -1.
inline int ConnectTcp(const std::string& address, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A listening TCP socket on a free port of `address`, its address in *bound; or -1. The baselines
// listen with the kernel's largest backlog, as the best plain server would.
inline int ListenTcp(const std::string& address, sockaddr_in* bound, int backlog = SOMAXCONN) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  *bound = sockaddr_in{};
  bound->sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &bound->sin_addr);
  socklen_t length = sizeof *bound;
  if (bind(listener, reinterpret_cast<sockaddr*>(bound), sizeof *bound) != 0 ||
      listen(listener, backlog) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(bound), &length) != 0) {
    close(listener);
    return -1;
  }
  return listener;
}

inline bool SendAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline bool RecvAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = recv(fd, p, size, 0);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A baseline's plain server: a child process that runs `serve(listener)` on a listening socket
// of `address` until it is stopped, as the project's server runs in a process of its own. The
// child ends with this process.
class PlainServer {
 public:
  PlainServer(const std::string& address, const std::function<void(int listener)>& serve) {
    const int listener = ListenTcp(address, &bound_);
    if (listener < 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      serve(listener);
      _exit(0);
    }
    close(listener);
  }
  ~PlainServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  PlainServer(const PlainServer&) = delete;
  PlainServer& operator=(const PlainServer&) = delete;

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  uint16_t port() const { return ntohs(bound_.sin_port); }

 private:
  sockaddr_in bound_{};
  pid_t pid_ = -1;
};

// `program` (kelcmsrv) in the console on a temporary machine of its own, for the whole run.
// `prepare` runs on that machine before the program starts (service records and the like); a
// false answer leaves the manager not ready.
class ConsoleManager {
 public:
  explicit ConsoleManager(const char* program, const std::function<bool()>& prepare = {}) {
    machine_ = std::make_unique<kel::testing::TempMachine>();
    if (prepare && !prepare()) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      execl(program, program, "console", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 1000 && !ready_; ++i) {
      int fd = ConnectTcp(address(), 1562);
      ready_ = fd >= 0;
      if (ready_) close(fd);
      else usleep(10000);
    }
  }
  ~ConsoleManager() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  ConsoleManager(const ConsoleManager&) = delete;
  ConsoleManager& operator=(const ConsoleManager&) = delete;

  const std::string& address() const { return machine_->address(); }
  const std::string& name() const { return machine_->name(); }
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  // The manager process's resident memory in KiB, or -1.
  long ResidentKib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmRSS:", 0) == 0) return strtol(line.c_str() + 6, nullptr, 10);
    return -1;
  }

 private:
  std::unique_ptr<kel::testing::TempMachine> machine_;
  pid_t pid_ = 0;
  bool ready_ = false;
};

// Whether the manager and the baseline's server both started; if not, says which did not.
inline bool BothStarted(const char* comparison, const ConsoleManager& manager,
                        const PlainServer& plain) {
  if (manager.ready() && plain.ok()) return true;
  std::fprintf(stderr, "%s: failed: %s did not start\n", comparison,
               manager.ready() ? "the plain server" : "kelcmsrv");
  return false;
}

}  // namespace kel::bench

#endif  // BENCH_BENCH_SUPPORT_H_
