// The file-system scan and backup through the whole road: the remote requester asks kelcmsrv (a
// separate process on a temporary machine of its own, run by root: the system account), whose
// responder calls kelsmant, which reads the files. Trees the benchmark makes (in /dev/shm when
// there is one), reached on the server's drive C: (the whole file system) by their paths:
//   - file_backup_road_small: 10,000 files of 0-16 KiB in 100 directories. Each file costs
//     round trips the protocol does not pipeline (next data set, open, read, close): the plain
//     form is as many TCP echo round trips per file on the same loopback address (goal 0.7);
//   - file_scan_road: the scan of that tree, one round trip an entry, against the same echo
//     (goal 0.7);
//   - file_backup_road_large: four files of 256 MiB, bytes per second against
//     `tar -cf - DIR | cat >/dev/null` (goal 0.9).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/comparison.h"
#include "cmgr/client/cm_client.h"
#include "cmgr/kelcmnt/testdata/cm_test_machine.h"
#include "cmgr/net/tcp_protocol.h"
#include "cmgr/services/services_registry.h"
#include "nttsa/kelsmant/sm_entries.h"
#include "nttsa/sms/le_bytes.h"
#include "nttsa/sms/name_list.h"
#include "platform/win32/security/test_accounts.h"
#include "tsaresp/kelsmapi/sm_new_tsa_service_requestor.h"
#include "tsaresp/kelsmapi/sm_tsa_responder.h"
#include "tsaresp/protocol/sms_records.h"

namespace {

// Prepare registers the service under this name and Agent connects to it as the machine's name, a
// dot and this name, so both must use the same string.
constexpr char kService[] = "Windows NT Workstation File System";
constexpr char kPassword[] = "bench password";
// Must be a multiple of kDirectories: Trees makes kFiles / kDirectories files in each directory
// (10,000 / 100 = 100), and a remainder would be dropped while the rates still counted kFiles.
constexpr int kFiles = 10000;
constexpr int kDirectories = 100;
constexpr int kLargeFiles = 4;
// Must be a multiple of 1 MiB, because Trees writes these files in whole 1 MiB buffers; 256 MiB
// takes 256 writes.
constexpr uint64_t kLargeSize = 256ull << 20;
// Round trips a small file costs: the next data set, the open, one read, the close.
constexpr int kTripsPerFile = 4;
// Far above the largest small file (16 KiB), so the first read of a small file comes back short
// and ends it; the single read counted in kTripsPerFile rests on that.
constexpr uint32_t kReadSize = 1u << 20;
constexpr size_t kEchoSize = 64;

// Sets up what Agent needs to log on: the service record that ties kService to the kelsmant and
// responder libraries, and the account "backup" with kPassword. Handed to ConsoleManager in main;
// the first step that fails makes it answer false and the later ones are not tried.
bool Prepare() {
  uint32_t code = 0;
  std::unique_ptr<ServicesRegistry> registry(ServicesRegistry::New(&code));
  if (registry == nullptr) return false;
  TestRecordSpec spec;
  spec.name = kService;
  spec.service_library = "KELSMANT.DLL";
  spec.responder_library = "KELSMAPI.DLL";
  spec.responder_entry = kSmTsaResponderNewEntry;
  spec.api_table_entry = kSmTsaApiTableEntry;
  const uint32_t uid = kel::testing::UnusedId(0);
  return AddServiceRecord(registry.get(), spec) == 0 &&
         kel::testing::AddTestAccount("backup", kPassword, uid, uid, {}, true, true);
}

// Owns the temporary directory with both trees: the constructor makes them and aborts on a failed
// write, the destructor removes the lot.
struct Trees {
  std::string base;
  Trees() {
    struct stat st;
    base = (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) ? "/dev/shm" : "/tmp";
    base += "/kel-road-XXXXXX";
    // mkdtemp replaces the X's in place, so from here on base holds the real name.
    if (mkdtemp(base.data()) == nullptr) std::abort();
    // mkdtemp makes the directory with mode 0700; without the wider mode an account other than
    // root could not pass through it to the trees.
    chmod(base.c_str(), 0755);
    std::vector<char> bytes(1 << 20, 'r');
    mkdir((base + "/small").c_str(), 0755);
    for (int d = 0; d < kDirectories; ++d) {
      const std::string dir = base + "/small/d" + std::to_string(d);
      mkdir(dir.c_str(), 0755);
      for (int f = 0; f < kFiles / kDirectories; ++f) {
        const int fd = open((dir + "/f" + std::to_string(f)).c_str(), O_WRONLY | O_CREAT, 0644);
        // Sizes are spread over 0 to 16384 but are the same in each run: d=0, f=0 gives an empty
        // file, d=0, f=1 gives 104729 % 16385 = 6419. The largest sum, at d=99, f=99, is
        // 11,152,152, well inside an int.
        const size_t size = static_cast<size_t>((d * 7919 + f * 104729) % 16385);
        if (fd < 0 || write(fd, bytes.data(), size) != static_cast<ssize_t>(size)) std::abort();
        close(fd);
      }
    }
    mkdir((base + "/large").c_str(), 0755);
    for (int n = 0; n < kLargeFiles; ++n) {
      const int fd = open((base + "/large/l" + std::to_string(n)).c_str(), O_WRONLY | O_CREAT, 0644);
      for (uint64_t done = 0; done < kLargeSize; done += bytes.size()) {
        // Also catches a failed open: fd is then -1 and the write fails.
        if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
      }
      close(fd);
    }
  }
  ~Trees() {
    // The overload with an error code is used so that a failed removal does not throw out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
  }
  // The tree's name on the server's drive C: (the whole file system).
  std::string Drive(const char* tree) const {
    // For example, base /tmp/kel-road-Ab12Cd and tree "small" give C:\tmp\kel-road-Ab12Cd\small.
    std::string name = "C:" + base + "/" + tree;
    for (char& c : name) {
      if (c == '/') c = '\\';
    }
    return name;
  }
};

// A requester logged on to the agent through kelcmsrv.
class Agent {
 public:
  // Connects to the service first, then logs on to the agent behind it. A failure of either leaves
  // r_ null, which is what ok() reports; Walk may be called only when ok() is true.
  explicit Agent(const std::string& machine) : tcp_(TcpProtocol::New(&code_)) {
    protocols_[0] = tcp_.get();
    client_ = std::make_unique<CmClient>(&computer_name_, protocols_, 10, &registry_, &own_);
    const std::string name = machine + "." + kService;
    if (client_->Connect(name.c_str(), "SMA", "1.0", &SMNewTsaServiceRequestor, &base_) != 0) {
      return;
    }
    r_ = AsTsaServiceRequestor(base_);
    // The logon data is a 16-bit little-endian length followed by the password with its
    // terminating zero, which sizeof counts: 14 characters give the length 15 and 17 bytes in all.
    std::vector<uint8_t> auth(2 + sizeof kPassword, 0);
    StoreLe16(auth.data(), sizeof kPassword);
    memcpy(auth.data() + 2, kPassword, sizeof kPassword);
    // A refused logon clears r_ but keeps base_, so the destructor skips the release and still
    // disconnects.
    if (r_->ConnectToTargetService(machine.c_str(), "backup", auth.data()) != 0) r_ = nullptr;
  }
  ~Agent() {
    // Released while the connection is still up, since r_ was obtained from base_.
    if (r_ != nullptr) r_->ReleaseTargetService();
    if (base_ != nullptr) client_->Disconnect(base_);
  }
  bool ok() const { return r_ != nullptr; }

  // Scans `start` (a directory); with `read` every data set is opened, read and closed. Answers
  // the data sets, *bytes the bytes read; -1 on a failure.
  int64_t Walk(const std::string& start, bool read, uint64_t* bytes) {
    DataSetNameList* list = nullptr;
    if (NameListMakeSingle(&list, 4, 0, ":", "\\", start.c_str()) != 0) return -1;
    uint32_t sequence = 0;
    ScanInformation* info = nullptr;
    DataSetNameList* names = nullptr;
    uint32_t code = r_->ScanDataSetBegin(list, nullptr, nullptr, &sequence, &info, &names);
    // The start list serves only the call that begins the scan, so it goes here whether or not
    // that succeeded.
    free(list);
    int64_t count = 0;
    // ScanDataSetBegin already delivers the first entry, so the body handles an entry before it
    // asks for the next one.
    while (code == 0) {
      ++count;
      if (read) {
        uint32_t handle = 0;
        if (r_->OpenDataSetForBackup(sequence, 2, &handle) != 0) return -1;
        uint32_t got = 0;
        // A read that gives less than asked has given the end.
        do {
          if (r_->ReadDataSet(handle, kReadSize, &got, buffer_.data()) != 0) return -1;
          *bytes += got;
        } while (got == kReadSize);
        r_->CloseDataSet(&handle);
      }
      code = r_->ScanNextDataSet(&sequence, &info, &names);
    }
    free(info);
    free(names);
    // 0xFFFDFFD1 is the one code taken as the regular end of the scan; any other code that stopped
    // the loop makes the walk a failure, even if entries were counted.
    return code == 0xFFFDFFD1 ? count : -1;
  }

 private:
  // Declared before tcp_ because TcpProtocol::New writes to it while tcp_ is initialised; declared
  // later, its own initialiser would run afterwards and wipe the code.
  uint32_t code_ = 0;
  std::unique_ptr<TcpProtocol> tcp_;
  NetProtocol* protocols_[10] = {};
  char name_[6] = "BENCH";
  char* computer_name_ = name_;
  ServicesRegistry* registry_ = nullptr;
  const _SMVersion own_ = {1, 0, 0, 4, 0, 0, "Windows NT"};
  // Declared after the members whose addresses it is given, so it is destroyed before them.
  std::unique_ptr<CmClient> client_;
  SMTsaRequestorBase* base_ = nullptr;
  SMTsaServiceRequestor* r_ = nullptr;
  // Allocated once with the agent, so that the measured walks do not pay for it; it must hold
  // kReadSize bytes, the amount each read asks for.
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kReadSize);
};

// Serves one connection at a time and never returns; when the peer closes or an exchange fails, it
// goes back to accept.
void Echo(int listener) {
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    int one = 1;
    // Without this, Nagle's algorithm could hold back the small replies and make the baseline
    // slower than a bare round trip.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char message[kEchoSize];
    while (kel::bench::RecvAll(fd, message, sizeof message) &&
           kel::bench::SendAll(fd, message, sizeof message)) {
    }
    close(fd);
  }
}

// Sends the next message only after the last one has come back, so the trips are strictly one
// after another, like the requests they are compared with.
bool EchoTrips(int fd, uint64_t trips, std::string* why) {
  char message[kEchoSize] = {};
  for (uint64_t i = 0; i < trips; ++i) {
    if (!kel::bench::SendAll(fd, message, sizeof message) ||
        !kel::bench::RecvAll(fd, message, sizeof message)) {
      return kel::bench::Fail(why, "the echo failed");
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a connection the other side has closed then returns an error that can be reported,
  // instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  kel::bench::Comparisons run(argc, argv);
  const bool any = run.Selected("file_backup_road_small") || run.Selected("file_scan_road") ||
                   run.Selected("file_backup_road_large");
  // Leaves before the costly part: the large tree alone takes 1 GiB.
  if (!any) return run.Finish();
  if (geteuid() != 0) {
    std::fprintf(stderr, "file_backup_road: skipped: needs root (the system account)\n");
    return run.Finish();
  }
  std::fprintf(stderr, "making the trees (10,000 small files, 4 x 256 MiB)...\n");
  // Declared before the server and the agent, so it is destroyed after them and the trees outlast
  // their users.
  Trees trees;
  kel::bench::ConsoleManager server(KEL_CMSRV, Prepare);
  kel::bench::PlainServer echo(server.address(), Echo);
  if (!kel::bench::BothStarted("file_backup_road", server, echo)) return 1;
  // One logon serves all three comparisons, which keeps its cost out of the measured work.
  Agent agent(server.name());
  if (!agent.ok()) {
    std::fprintf(stderr, "file_backup_road: failed: no logon to the agent\n");
    return 1;
  }
  const int echo_fd = kel::bench::ConnectTcp(server.address(), echo.port());
  // Runs on over all the walks and is never reset; the comparisons are given their amounts through
  // units_per_iteration instead.
  uint64_t bytes = 0;
  const std::string small = trees.Drive("small");

  kel::bench::Comparison backup;
  backup.name = "file_backup_road_small";
  backup.what = "backup of 10,000 small files through kelcmsrv, over 4 TCP echo round trips a file";
  backup.unit = "files";
  backup.units_per_iteration = kFiles;
  backup.goal = 0.7;
  backup.iterations = 1;
  backup.repetitions = 5;
  backup.project = {"kelcmsrv -> kelsmant", [&](uint64_t n, std::string* why) {
                      for (uint64_t i = 0; i < n; ++i) {
                        if (agent.Walk(small, true, &bytes) < 0) return kel::bench::Fail(why, "the backup failed");
                      }
                      return true;
                    }};
  backup.baseline = {"TCP echo round trips", [&](uint64_t n, std::string* why) {
                       // One iteration is 10,000 * 4 = 40,000 echoes.
                       return EchoTrips(echo_fd, n * kFiles * kTripsPerFile, why);
                     }};
  run.Note("requests a small file costs: %d (next data set, open, read, close)", kTripsPerFile);
  run.Run(backup);

  kel::bench::Comparison scan;
  scan.name = "file_scan_road";
  scan.what = "scan of 10,101 entries through kelcmsrv, over one TCP echo round trip an entry";
  scan.unit = "entries";
  // The files, their directories and the top directory itself: 10,000 + 100 + 1 = 10,101. The
  // baseline below must use the same sum.
  scan.units_per_iteration = kFiles + kDirectories + 1;
  scan.goal = 0.7;
  scan.iterations = 1;
  scan.repetitions = 5;
  scan.project = {"kelcmsrv -> kelsmant", [&](uint64_t n, std::string* why) {
                    for (uint64_t i = 0; i < n; ++i) {
                      if (agent.Walk(small, false, &bytes) < 0) return kel::bench::Fail(why, "the scan failed");
                    }
                    return true;
                  }};
  scan.baseline = {"TCP echo round trips", [&](uint64_t n, std::string* why) {
                     return EchoTrips(echo_fd, n * (kFiles + kDirectories + 1), why);
                   }};
  run.Run(scan);

  kel::bench::Comparison large;
  large.name = "file_backup_road_large";
  large.what = "backup of 4 x 256 MiB through kelcmsrv, over tar -cf - | cat";
  large.unit = "B";
  // kLargeSize is 64 bits wide, so the product, 1,073,741,824 bytes, is formed in 64 bits before
  // the conversion.
  large.units_per_iteration = static_cast<double>(kLargeFiles * kLargeSize);
  large.goal = 0.9;
  large.iterations = 1;
  large.repetitions = 3;
  large.above_one = "tar writes its headers and every byte goes through a pipe to cat; the road "
                    "reads each file once into the socket";
  const std::string large_tree = trees.Drive("large");
  large.project = {"kelcmsrv -> kelsmant", [&](uint64_t n, std::string* why) {
                     for (uint64_t i = 0; i < n; ++i) {
                       if (agent.Walk(large_tree, true, &bytes) < 0) return kel::bench::Fail(why, "the backup failed");
                     }
                     return true;
                   }};
  large.baseline = {"tar -cf - | cat", [&](uint64_t n, std::string* why) {
                      // The pipe matters: GNU tar skips reading the files' contents when its
                      // archive is /dev/null itself.
                      const std::string command = "tar -cf - -C " + trees.base + " large | cat >/dev/null";
                      for (uint64_t i = 0; i < n; ++i) {
                        if (system(command.c_str()) != 0) return kel::bench::Fail(why, "tar failed");
                      }
                      return true;
                    }};
  run.Run(large);
  close(echo_fd);
  return run.Finish();
}
