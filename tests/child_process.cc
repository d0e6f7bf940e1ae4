/*
 * Runs a program as a child whose stdout and stderr go to one temporary file and whose stdin is a
 * pipe or /dev/null. Start forks and hands back an object that owns the process, the file and the
 * pipe's write end. Wait is the one place that records the exit status, and Running is built on
 * it; reaped_ then keeps the other methods from touching a process id that is no longer theirs.
 */
#include "tests/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace kel::testing {

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv) {
  return Start(argv, ChildOptions{});
}

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv,
                                                  const ChildOptions& options) {
  // The -1 stays in input_fd_ when no input was asked for, which is how WriteInput and the
  // destructor know there is no pipe.
  int input[2] = {-1, -1};
  if (options.input && pipe2(input, O_CLOEXEC) != 0) return nullptr;
  const char* base = getenv("TMPDIR");
  std::string path = std::string(base && *base ? base : "/tmp") + "/kel-child-XXXXXX";
  // A file, unlike a pipe, never fills up and blocks a child whose output nobody reads yet. The
  // close-on-exec flag does not carry over to the dup2 copies, so only those survive execv.
  int out = mkostemp(path.data(), O_CLOEXEC);
  if (out < 0) {
    if (options.input) close(input[0]), close(input[1]);
    return nullptr;
  }
  // execv takes mutable pointers and a null terminator. They point into copy, which has to stay
  // alive and unchanged until the exec; argv needs at least the program.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(out);
    unlink(path.c_str());
    if (options.input) close(input[0]), close(input[1]);
    return nullptr;
  }
  if (pid == 0) {
    int in = options.input ? input[0] : open("/dev/null", O_RDONLY);
    dup2(in, 0);
    // The directory changes before execv, so a relative program path is resolved from the new one.
    // Exit code 126 means chdir failed, 127 that the program could not be started.
    if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0)
      _exit(126);
    dup2(out, 1);
    dup2(out, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out);
  if (options.input) close(input[0]);
  std::unique_ptr<ChildProcess> child(new ChildProcess);
  child->input_fd_ = input[1];
  child->pid_ = pid;
  child->output_path_ = path;
  return child;
}

// A child still running is killed and then reaped, so that no zombie remains.
ChildProcess::~ChildProcess() {
  if (!reaped_) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  unlink(output_path_.c_str());
  if (input_fd_ >= 0) close(input_fd_);
}

bool ChildProcess::WriteInput(const std::string& text) {
  if (input_fd_ < 0) return false;
  // This setting is process-wide and stays in force; write then fails with EPIPE and the method
  // returns false.
  signal(SIGPIPE, SIG_IGN);  // a child that has ended must not end the test
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = write(input_fd_, text.data() + sent, text.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Polls at least once, so a timeout of 0 is a plain status check. A child ended by signal 9 yields
// 128 + 9 = 137. The code is kept for later calls, and on a timeout *exit_code is left untouched.
bool ChildProcess::Wait(int timeout_ms, int* exit_code) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!reaped_) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (exit_code != nullptr) *exit_code = exit_code_;
  return true;
}

bool ChildProcess::Running() { return !Wait(0, nullptr); }

void ChildProcess::Signal(int signal_number) {
  if (!reaped_) kill(pid_, signal_number);
}

std::string ChildProcess::Output() const {
  std::ifstream in(output_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each attempt makes a real connection and closes it at once, so the listener sees a client come
// and go. A new socket is used each time, as one whose connect failed cannot be relied on for
// another try. If child is given and has ended, waiting stops early.
bool WaitForListener(const std::string& address, ChildProcess* child, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(1562);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    if (connected) return true;
    if (child != nullptr && !child->Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace kel::testing
