// The OS/2 agent's scan against find on the same tree, in one run: one iteration walks a tree of
// 5,000 files in 100 directories, the agent through ScanDataSetBegin and ScanNextDataSet with
// scan information (in process), find with -printf '%s %T@ %p\n' into /dev/null. The figure
// is entries per second (goal: at least 0.5 of find's).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "bench/comparison.h"
#include "os2agent/agent_config.h"
#include "os2agent/agent_state.h"
#include "os2agent/scan.h"
#include "testing/temp_machine.h"

namespace {

constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 50;

bool ScanOnce(uint64_t n, std::string* why) {
  for (uint64_t i = 0; i < n; ++i) {
    uint32_t seq = 0;
    os2agent::ScanResult r;
    if (os2agent::ScanDataSetBegin(1, 4, "C:", nullptr, 0, nullptr, true, &seq, &r) != 0)
      return kel::bench::Fail(why, "the scan did not begin");
    uint64_t steps = 1;
    while (os2agent::ScanNextDataSet(1, seq, true, &r) == 0) ++steps;
    if (steps != 1 + kDirectories * (1 + kFilesPerDirectory))
      return kel::bench::Fail(why, "the scan missed entries: " + std::to_string(steps));
  }
  return true;
}

bool FindOnce(const std::string& tree, uint64_t n, std::string* why) {
  for (uint64_t i = 0; i < n; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      const int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1);
      execlp("find", "find", tree.c_str(), "-printf", "%s %T@ %p\n", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
      return kel::bench::Fail(why, "find failed");
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  kel::bench::Comparisons run(argc, argv);
  kel::testing::TempDir tree, config;
  for (int d = 0; d < kDirectories; ++d) {
    const std::string dir = tree.path() + "/DIR" + std::to_string(d);
    mkdir(dir.c_str(), 0755);
    for (int f = 0; f < kFilesPerDirectory; ++f)
      std::ofstream(dir + "/FILE" + std::to_string(f) + ".DAT") << std::string(f * 10, 'x');
  }
  kel::testing::MachineOptions options;
  options.address = "";
  options.extra = {{"drives.C", tree.path()}};
  kel::testing::TempMachine machine(options);
  os2agent::SetStatusSinkForTesting([](const std::string&) {});
  os2agent::InitConfig((config.path() + "/none").c_str());

  kel::bench::Comparison c;
  c.name = "os2_scan";
  c.what = "scan steps of a 5,000-file tree in process, against find -printf on the same tree";
  c.unit = "entries";
  c.units_per_iteration = 1 + kDirectories * (1 + kFilesPerDirectory);
  c.goal = 0.5;
  c.project = {"scan", ScanOnce};
  c.baseline = {"find", [&](uint64_t n, std::string* why) { return FindOnce(tree.path(), n, why); }};
  run.Run(c);
  return run.Finish();
}
