// ChildProcess: a program of the system started by a test, in a process of its own.
//
// The child inherits the environment (so a TempMachine's KEL_MACHINE and KEL_NETWORK), reads
// /dev/null and writes standard output and error into a file the test can read at any time.
// The destructor kills a child that still runs and reaps it.
#ifndef TESTS_CHILD_PROCESS_H_
#define TESTS_CHILD_PROCESS_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace kel::testing {

// How a child starts beyond its arguments.
struct ChildOptions {
  std::string working_directory;  // empty: the test's own
  bool input = false;             // standard input is a pipe the test writes (WriteInput)
};

class ChildProcess {
 public:
  // Null when the program cannot be started.
  static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv);
  static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv,
                                             const ChildOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits up to `timeout_ms` for the child to end; true with its exit code (128 + the signal
  // when a signal ended it).
  bool Wait(int timeout_ms, int* exit_code);
  bool Running();
  void Signal(int signal_number);
  // Everything the child wrote so far.
  std::string Output() const;
  // Writes to the child's standard input (started with ChildOptions::input); false when it
  // cannot take the text.
  bool WriteInput(const std::string& text);
  pid_t pid() const { return pid_; }

 private:
  ChildProcess() = default;
  pid_t pid_ = 0;
  bool reaped_ = false;
  int exit_code_ = -1;
  std::string output_path_;
  int input_fd_ = -1;
};

// Waits until something accepts TCP connections on port 1562 of `address` (true), the child
// ends, or `timeout_ms` pass.
bool WaitForListener(const std::string& address, ChildProcess* child, int timeout_ms);

}  // namespace kel::testing

#endif  // TESTS_CHILD_PROCESS_H_
