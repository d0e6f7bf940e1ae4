/*
 * Lets a test see, through Linux's /proc files, what another thread of the process is doing.
 * WaitUntilBlockedIn polls until the thread is asleep and its current system call is one of those
 * that the wanted socket operation can use.
 */
#include "cmgr/transport/transport_test_util.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace transport_testing {
namespace {

// The state letter of /proc/self/task/<tid>/stat (after the parenthesised name).
char ThreadState(uint32_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The name may itself contain ')' or spaces, so the last ')' is the one that counts: in "12 (a)
  // b) S 1" the state is two places after it.
  const size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return '?';
  return line[close + 2];
}

// The system call the thread sleeps in, or -1.
long CurrentSyscall(uint32_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  in >> first;
  if (first.empty() || first == "running") return -1;
  try {
    return std::stol(first);
  } catch (...) {
    return -1;
  }
}

// The C library may carry out recv through recvfrom, for example, and not every architecture has
// each call, hence the alternatives and the #ifdef.
bool IsCall(long number, BlockingCall call) {
  switch (call) {
    case BlockingCall::kAccept:
#ifdef SYS_accept
      if (number == SYS_accept) return true;
#endif
      return number == SYS_accept4;
    case BlockingCall::kReceive:
#ifdef SYS_recv
      if (number == SYS_recv) return true;
#endif
      return number == SYS_recvfrom || number == SYS_recvmsg;
    case BlockingCall::kSend:
#ifdef SYS_send
      if (number == SYS_send) return true;
#endif
      return number == SYS_sendto || number == SYS_sendmsg;
  }
  return false;
}

}  // namespace

bool WaitUntilBlockedIn(uint32_t tid, BlockingCall call) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    // Both tests are needed: a thread may also sleep in some other call.
    if (ThreadState(tid) == 'S' && IsCall(CurrentSyscall(tid), call)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

int32_t OpenDescriptorCount() {
  int32_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

}  // namespace transport_testing
