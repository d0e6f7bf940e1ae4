#include "platform/win32/pipe/peer_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kel {

uint64_t ProcessStartTime(uint32_t pid) {
  if (pid == 0) return 0;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  // The command name may hold anything, ')' included: the fields start after the last ')'.
  char* p = strrchr(buf, ')');
  if (p == nullptr) return 0;
  ++p;
  // Fields from here: 3 state, 4 ppid, ... 22 starttime.
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ') ++p;
    while (*p != ' ' && *p != 0) ++p;
    if (*p == 0) return 0;
  }
  while (*p == ' ') ++p;
  char* end = nullptr;
  unsigned long long start = strtoull(p, &end, 10);
  if (end == p) return 0;
  return start == 0 ? 1 : start;  // 0 means "no process"
}

bool ThreadBelongsToProcess(uint32_t tid, uint32_t pid, uint64_t start_time) {
  if (tid == 0 || pid == 0 || start_time == 0) return false;
  const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  // Checked after the thread: had the process ended and its id been reused meanwhile, the start
  // time would differ.
  return ProcessStartTime(pid) == start_time;
}

}  // namespace kel
