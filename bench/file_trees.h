// What the file benchmarks share: where their trees live, the tree of small files they all
// walk, and the process's resident memory.
#ifndef BENCH_FILE_TREES_H_
#define BENCH_FILE_TREES_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace kel::bench {

// A fresh directory in /dev/shm when there is one (the disk does not set the pace), else /tmp.
inline std::string TreeBase() {
  struct stat st;
  std::string base = (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) ? "/dev/shm" : "/tmp";
  base += "/kel-bench-XXXXXX";
  if (mkdtemp(base.data()) == nullptr) std::abort();
  return base;
}

// `directories` directories d0, d1, ... under `top` (made), each with `files` / `directories`
// files f0, f1, ... of 0-16 KiB.
inline void MakeSmallTree(const std::string& top, int files, int directories) {
  mkdir(top.c_str(), 0755);
  std::vector<char> bytes(16384, 'k');
  for (int d = 0; d < directories; ++d) {
    const std::string dir = top + "/d" + std::to_string(d);
    mkdir(dir.c_str(), 0755);
    for (int f = 0; f < files / directories; ++f) {
      const std::string path = dir + "/f" + std::to_string(f);
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
      const size_t size = static_cast<size_t>((d * 7919 + f * 104729) % 16385);
      if (fd < 0 || write(fd, bytes.data(), size) != static_cast<ssize_t>(size)) std::abort();
      close(fd);
    }
  }
}

// VmRSS of this process in KiB, -1 when unknown.
inline long ResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace kel::bench

#endif  // BENCH_FILE_TREES_H_
