// The file-system scan and backup of the agent, in process, against the standard tools on the
// same trees in the same run:
//   - scanning a tree of 10,000 files of 0-16 KiB in 100 directories against
//     `find DIR -printf '%p %s %T@\n'` (find reporting the size and time a scan reports; goal
//     1.0 or more);
//   - backing the same tree up (scan, open, read to the end, close each data set) against
//     `tar -cf - DIR | cat >/dev/null` in files per second (goal 1.0 or more);
//   - the memory a scan of a tree of KEL_BENCH_SCAN_ENTRIES entries (default 1,000,000) adds to
//     the process (goal: under 64 MiB; the walk is streamed, not held).
// The trees live in /dev/shm when there is one, so that the disk does not set the pace.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/comparison.h"
#include "bench/file_trees.h"
#include "nttsa/kelsmant/sm_data_set.h"
#include "nttsa/kelsmant/sm_file_scan.h"
#include "nttsa/sms/name_list.h"
#include "testing/temp_machine.h"
#include "tsaresp/protocol/sms_records.h"

namespace {

using kel::bench::ResidentKib;
using kel::bench::TreeBase;

constexpr int kFiles = 10000;
constexpr int kDirectories = 100;

// The trees and the machine whose drive C: holds them.
struct Trees {
  std::string base = TreeBase();
  std::unique_ptr<kel::testing::TempMachine> machine;
  Trees() {
    kel::bench::MakeSmallTree(base + "/small", kFiles, kDirectories);
    kel::testing::MachineOptions options;
    options.address = "";
    options.extra["drives.C"] = base;
    machine = std::make_unique<kel::testing::TempMachine>(options);
  }
  ~Trees() {
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
  }
};

Trees& SharedTrees() {
  static Trees* trees = new Trees();
  return *trees;
}

DataSetNameList* Start(const char* name) {
  DataSetNameList* list = nullptr;
  NameListMakeSingle(&list, 4, 0, ":", "\\", name);
  return list;
}

// Scans C:\<dir>; with `read`, opens, reads and closes every data set. Answers the data sets.
int64_t Walk(const char* dir, bool read, uint64_t* bytes) {
  SMFileScan scan;
  ScanInformation* info = nullptr;
  DataSetNameList* names = nullptr;
  DataSetNameList* start = Start(dir);
  uint32_t code = scan.ScanBegin(start, nullptr, nullptr, &info, &names);
  free(start);
  static std::vector<uint8_t> buffer(65536);
  int64_t count = 0;
  while (code == 0) {
    ++count;
    if (read) {
      SMDataSet* data_set = scan.current_data_set();
      if (data_set->OpenForBackup(2) == 0) {
        uint32_t got = 0;
        do {
          if (data_set->Read(static_cast<uint32_t>(buffer.size()), &got, buffer.data()) != 0) break;
          *bytes += got;
        } while (got != 0);
        data_set->Close();
      }
    }
    code = scan.ScanNext(&info, &names);
  }
  return count;
}

bool Shell(const std::string& command, uint64_t n, std::string* why) {
  for (uint64_t i = 0; i < n; ++i) {
    if (system(command.c_str()) != 0) return kel::bench::Fail(why, command + " failed");
  }
  return true;
}


// A tree of `entries` files in directories of 1,000, scanned once; the growth of the resident
// memory while it is walked.
void ScanMemory(kel::bench::Comparisons* run) {
  const char* env = getenv("KEL_BENCH_SCAN_ENTRIES");
  const long entries = env != nullptr ? strtol(env, nullptr, 10) : 1000000;
  const std::string large = SharedTrees().base + "/large";
  mkdir(large.c_str(), 0755);
  fprintf(stderr, "making a tree of %ld entries...\n", entries);
  for (long n = 0; n < entries; ++n) {
    const std::string dir = large + "/d" + std::to_string(n / 1000);
    if (n % 1000 == 0) mkdir(dir.c_str(), 0755);
    const int fd = open((dir + "/f" + std::to_string(n % 1000)).c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd >= 0) close(fd);
    if (n % 100000 == 99999) fprintf(stderr, "  %ld made\n", n + 1);
  }
  const long before = ResidentKib();
  long peak = before;
  SMFileScan scan;
  ScanInformation* info = nullptr;
  DataSetNameList* names = nullptr;
  DataSetNameList* start = Start("C:\\large");
  uint32_t code = scan.ScanBegin(start, nullptr, nullptr, &info, &names);
  free(start);
  long seen = 0;
  while (code == 0) {
    if (++seen % 50000 == 0) {
      const long now = ResidentKib();
      if (now > peak) peak = now;
    }
    code = scan.ScanNext(&info, &names);
  }
  run->Note("scan of %ld entries: the process grew by %ld KiB (goal: under 65536)", seen,
            peak - before);
}

}  // namespace

int main(int argc, char** argv) {
  kel::bench::Comparisons run(argc, argv);
  const std::string small = SharedTrees().base + "/small";
  uint64_t bytes = 0;

  kel::bench::Comparison scan;
  scan.name = "file_scan";
  scan.what = "the agent's scan of 10,100 entries, over find printing their sizes and times";
  scan.unit = "entries";
  scan.units_per_iteration = kFiles + kDirectories + 1;
  scan.goal = 1.0;
  scan.above_one = "find formats and writes a line per entry that the scan does not";
  scan.project = {"SMFileScan", [&](uint64_t n, std::string* why) {
                    for (uint64_t i = 0; i < n; ++i) {
                      if (Walk("C:\\small", false, &bytes) != kFiles + kDirectories + 1) {
                        return kel::bench::Fail(why, "the scan missed entries");
                      }
                    }
                    return true;
                  }};
  scan.baseline = {"find -printf", [&](uint64_t n, std::string* why) {
                     return Shell("find " + small + " -printf '%p %s %T@\\n' >/dev/null", n, why);
                   }};
  run.Run(scan);

  kel::bench::Comparison backup;
  backup.name = "file_backup_small";
  backup.what = "the agent's backup of 10,000 files of 0-16 KiB in process, over tar | cat";
  backup.unit = "files";
  backup.units_per_iteration = kFiles;
  backup.goal = 1.0;
  backup.iterations = 1;
  backup.repetitions = 5;
  backup.project = {"scan, open, read, close", [&](uint64_t n, std::string* why) {
                      for (uint64_t i = 0; i < n; ++i) {
                        if (Walk("C:\\small", true, &bytes) != kFiles + kDirectories + 1) {
                          return kel::bench::Fail(why, "the backup missed entries");
                        }
                      }
                      return true;
                    }};
  backup.baseline = {"tar -cf - | cat", [&](uint64_t n, std::string* why) {
                       return Shell("tar -cf - -C " + SharedTrees().base + " small | cat >/dev/null",
                                    n, why);
                     }};
  run.Run(backup);

  if (run.Selected("file_scan_memory")) ScanMemory(&run);
  delete &SharedTrees();
  return run.Finish();
}
