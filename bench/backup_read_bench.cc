// Throughput of BackupRead over a 1 GiB file (its data stream and its security stream), against
// `cat FILE >/dev/null` of the same file. BackupRead is called as a backup data set calls it
// (each stream header alone, then the data) with 128 KiB, the size cat reads with, so both make
// as many calls; both read from the page cache once the warm-up has been through the file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/comparison.h"
#include "platform/win32/files/backup.h"
#include "platform/win32/files/files.h"
#include "testing/temp_machine.h"

extern char** environ;

namespace {

constexpr uint64_t kFileSize = 1ull << 30;

bool MakeFile(const std::string& path, std::string* why) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return kel::bench::Fail(why, "cannot create " + path);
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  for (uint64_t at = 0; at < kFileSize; at += block.size()) {
    block[0] = static_cast<char>(at >> 20);  // no two blocks alike
    if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      close(fd);
      return kel::bench::Fail(why, "cannot write " + path);
    }
  }
  close(fd);
  return true;
}

struct Reading {
  // Page-aligned, as cat's own buffer is: a copy into an unaligned buffer costs the kernel more,
  // whoever reads.
  static constexpr size_t kBufferSize = 128 * 1024;
  std::unique_ptr<BYTE, decltype(&free)> buffer{
      static_cast<BYTE*>(aligned_alloc(4096, kBufferSize)), &free};
  bool Run(uint64_t n, std::string* why) {
    for (uint64_t i = 0; i < n; ++i) {
      HANDLE h = CreateFileA("C:\\big", GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN,
                             0);
      if (h == INVALID_HANDLE_VALUE) return kel::bench::Fail(why, "CreateFileA failed");
      // As a backup data set reads: each stream's 20-byte header on its own, then its data.
      void* context = nullptr;
      uint64_t total = 0;
      DWORD got = 0;
      bool ok = true;
      for (;;) {
        BYTE header[20];
        ok = BackupRead(h, header, sizeof header, &got, FALSE, TRUE, &context);
        if (!ok || got < sizeof header) break;
        uint64_t size = 0;
        for (int b = 15; b >= 8; --b) size = (size << 8) | header[b];
        while (ok && size > 0) {
          const DWORD want = static_cast<DWORD>(std::min<uint64_t>(size, kBufferSize));
          ok = BackupRead(h, buffer.get(), want, &got, FALSE, TRUE, &context) && got == want;
          size -= want;
          total += got;
        }
      }
      BackupRead(h, nullptr, 0, nullptr, TRUE, FALSE, &context);
      CloseHandle(h);
      if (!ok || total < kFileSize) return kel::bench::Fail(why, "BackupRead stopped early");
    }
    return true;
  }
};

struct Cat {
  std::string path;
  bool Run(uint64_t n, std::string* why) {
    for (uint64_t i = 0; i < n; ++i) {
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      char* argv[] = {const_cast<char*>("cat"), const_cast<char*>(path.c_str()), nullptr};
      pid_t pid = 0;
      int rc = posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ);
      posix_spawn_file_actions_destroy(&actions);
      int status = 0;
      if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
          WEXITSTATUS(status) != 0) {
        return kel::bench::Fail(why, "cat failed");
      }
    }
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  kel::bench::Comparisons run(argc, argv);
  if (run.Selected("backup_read")) {
    kel::testing::TempDir dir;
    kel::testing::MachineOptions options;
    options.address = "";
    options.extra["drives.C"] = dir.path();
    kel::testing::TempMachine machine(options);
    Reading reading;
    Cat cat{dir.path() + "/big"};
    std::string why;
    kel::bench::Comparison c;
    c.name = "backup_read";
    c.what = "BackupRead of a 1 GiB file in 128 KiB calls, over cat FILE >/dev/null";
    c.unit = "B";
    c.units_per_iteration = static_cast<double>(kFileSize);
    c.iterations = 1;
    c.repetitions = 11;
    c.goal = 0.95;
    c.above_one = "cat's time includes starting its process, about a millisecond of each pass";
    c.project = {"BackupRead", kel::bench::WorkOf(reading)};
    c.baseline = {"cat", kel::bench::WorkOf(cat)};
    if (!MakeFile(cat.path, &why)) {
      std::fprintf(stderr, "backup_read: %s\n", why.c_str());
      return 1;
    }
    run.Run(c);
  }
  return run.Finish();
}
