// Backup over SPX against tar, in one run: one iteration backs up a tree of 10,000 files of
// 0-16 KiB in 100 directories, the agent (in a process of its own) through scan, open,
// ReadDataSet and RAW_DATA_OUT in 16 KiB pieces and close on one session, tar through
// `tar -cf - TREE | cat >/dev/null`. The figure is files per second (goal: at least tar's). A
// data set costs six round trips on one session (open, read, raw data, the empty read, close,
// next), so one session is bound by the round-trip time; the same backup over eight sessions at
// once is measured beside it.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/comparison.h"
#include "nttsa/sms/le_bytes.h"
#include "os2agent/agent_config.h"
#include "os2agent/agent_state.h"
#include "os2agent/dispatcher.h"
#include "os2agent/session.h"
#include "testing/temp_machine.h"
#include "tools/os2_agent_client.h"

namespace {

constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 100;

std::vector<uint8_t> U32s(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> out;
  for (uint32_t v : values)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

// One session of an engine: logs on once, then backs the tree up per iteration.
class Engine {
 public:
  bool Start(const uint8_t address[12], std::string* why) {
    if (!client_.Connect(address)) return kel::bench::Fail(why, "the agent cannot be reached");
    std::vector<uint8_t> body;
    for (const std::string& text : {std::string("WS1"), std::string("FRED"), std::string("SECRET")}) {
      body.push_back(static_cast<uint8_t>(text.size() + 1));
      body.push_back(0);
      body.insert(body.end(), text.begin(), text.end());
      body.push_back(0);
    }
    uint32_t code = 1;
    if (!client_.Call(0, body, &code) || code != 0) return kel::bench::Fail(why, "logon refused");
    return true;
  }

  bool Run(uint64_t n, std::string* why) {
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t files = 0;
      if (!BackUp("C:", &files, why)) return false;
      if (files != 1 + kDirectories * (1 + kFilesPerDirectory))
        return kel::bench::Fail(why, "the backup missed data sets: " + std::to_string(files));
    }
    return true;
  }

  // Backs up one scan of `name` (a drive or a directory); counts its data sets.
  bool BackUp(const std::string& name, uint64_t* sets, std::string* why) {
    // ScanDataSetBegin without scan information, control or selection: a one-name list.
    std::vector<uint8_t> list = {0, 0, 0, 0, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0,
                                 static_cast<uint8_t>(name.size()), 0};
    list.insert(list.end(), name.begin(), name.end());
    list.push_back(0);
    list[2] = static_cast<uint8_t>(list.size() - 2);
    std::vector<uint8_t> body(2 + list.size() + 6, 0);  // want, the list, two absent blocks
    std::copy(list.begin(), list.end(), body.begin() + 2);
    uint32_t code = 0, seq = 0;
    std::vector<uint8_t> b;
    if (!client_.Call(2, body, &code) || code != 0 || !client_.Receive(4, &b))
      return kel::bench::Fail(why, "the scan did not begin");
    seq = LoadLe32(b.data());
    while (code == 0) {
      if (!client_.Receive(2, &b)) return kel::bench::Fail(why, "no name list");
      const uint16_t n = LoadLe16(b.data());
      if (n > 2 && !client_.Receive(n - 2u, &b)) return kel::bench::Fail(why, "no name list");
      uint32_t handle = 0;
      if (!client_.Call(6, U32s({seq, 0}), &code) || code != 0 || !client_.Receive(4, &b))
        return kel::bench::Fail(why, "open failed");
      handle = LoadLe32(b.data());
      for (;;) {
        if (!client_.Call(10, U32s({handle, 16384}), &code) || code != 0 ||
            !client_.Receive(4, &b))
          return kel::bench::Fail(why, "read failed");
        const uint32_t got = LoadLe32(b.data());
        if (got == 0) break;
        uint32_t raw = 1;
        if (!client_.Call(0xF003, {}, &raw) || !client_.Receive(got, &b))
          return kel::bench::Fail(why, "raw data failed");
      }
      if (!client_.Call(27, U32s({handle}), &code) || code != 0)
        return kel::bench::Fail(why, "close failed");
      ++*sets;
      std::vector<uint8_t> next = U32s({seq});
      next.insert(next.end(), {0, 0});
      if (!client_.Call(3, next, &code)) return kel::bench::Fail(why, "next failed");
      if (code == 0 && !client_.Receive(4, &b)) return kel::bench::Fail(why, "next failed");
    }
    return code == 0xFFFDFFD1 ? true : kel::bench::Fail(why, "the scan ended with an error");
  }

  kel::tools::Os2AgentClient client_;
};

// Eight engine sessions at once, each backing up its share of the directories.
class Engines {
 public:
  static constexpr int kSessions = 8;
  bool Start(const uint8_t address[12], std::string* why) {
    for (Engine& e : engines_)
      if (!e.Start(address, why)) return false;
    return true;
  }
  bool Run(uint64_t n, std::string* why) {
    for (uint64_t i = 0; i < n; ++i) {
      std::vector<std::thread> threads;
      std::vector<uint64_t> counts(kSessions, 0);
      std::vector<std::string> errors(kSessions);
      std::vector<char> ok(kSessions, 1);
      for (int k = 0; k < kSessions; ++k) {
        threads.emplace_back([&, k] {
          for (int d = k; d < kDirectories && ok[k]; d += kSessions)
            ok[k] = engines_[k].BackUp("C:DIR" + std::to_string(d), &counts[k], &errors[k]);
        });
      }
      uint64_t total = 0;
      for (int k = 0; k < kSessions; ++k) {
        threads[k].join();
        if (!ok[k]) return kel::bench::Fail(why, errors[k]);
        total += counts[k];
      }
      if (total != kDirectories * (1 + kFilesPerDirectory))
        return kel::bench::Fail(why, "the backup missed data sets: " + std::to_string(total));
    }
    return true;
  }

 private:
  Engine engines_[kSessions];
};

bool Tar(const std::string& tree, uint64_t n, std::string* why) {
  for (uint64_t i = 0; i < n; ++i) {
    const std::string command = "tar -cf - -C '" + tree + "' . | cat >/dev/null";
    if (std::system(command.c_str()) != 0) return kel::bench::Fail(why, "tar failed");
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
      std::ofstream(dir + "/F" + std::to_string(f)) << std::string((f * 167) % 16385, 'x');
  }
  kel::testing::MachineOptions options;
  options.extra = {{"drives.C", tree.path()}};
  kel::testing::TempMachine machine(options);
  const std::string cfg = config.path() + "/OS2AGENT.CFG";
  std::ofstream(cfg) << "WSNAME WS1\nUSERNAME FRED SECRET\n";
  chmod(cfg.c_str(), 0600);
  os2agent::SetStatusSinkForTesting([](const std::string&) {});
  os2agent::InitConfig(cfg.c_str());

  os2agent::ListenEndpoint listen{};
  if (os2agent::OpenListenEndpoint(&listen) != 0) return 1;
  uint8_t address[12];
  std::memcpy(address, listen.own_address, 12);
  const pid_t agent = fork();
  if (agent == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    os2agent::InstallDispatcher();
    os2agent::ListeningLoop(&listen);
    _exit(0);
  }
  os2agent::CloseListenEndpoint(&listen);

  Engine engine;
  std::string why;
  if (!engine.Start(address, &why)) {
    std::fprintf(stderr, "os2_backup: failed: %s\n", why.c_str());
    kill(agent, SIGKILL);
    return 1;
  }
  kel::bench::Comparison c;
  c.name = "os2_backup_small_files";
  c.what = "backup over SPX of 10,000 files of 0-16 KiB in 100 directories, against tar | cat";
  c.unit = "files";
  c.units_per_iteration = kDirectories * kFilesPerDirectory;
  c.goal = 1.0;
  c.repetitions = 5;
  c.iterations = 1;
  c.project = {"agent", kel::bench::WorkOf(engine)};
  c.baseline = {"tar", [&](uint64_t n, std::string* w) { return Tar(tree.path(), n, w); }};
  run.Run(c);

  Engines engines;
  if (!engines.Start(address, &why)) {
    std::fprintf(stderr, "os2_backup: failed: %s\n", why.c_str());
  } else {
    kel::bench::Comparison m = c;
    m.name = "os2_backup_small_files_8_sessions";
    m.what = "the same backup spread over eight sessions at once, against tar | cat";
    m.project = {"agent, 8 sessions", kel::bench::WorkOf(engines)};
    run.Run(m);
  }
  const int status = run.Finish();
  kill(agent, SIGKILL);
  waitpid(agent, nullptr, 0);
  return status;
}
