// ReadDataSet raw data through the whole road: the remote requester asks kelcmsrv (a separate
// process on a temporary machine of its own, over TCP 1562), whose connection hands the request
// to the responder it loaded by name, which asks the fake agent for the bytes. Measured against
// a plain TCP stream of the same bytes from a thread on the same loopback address, in the same
// run; the ratio of the two throughputs is printed at the end (the road's goal: 0.8 or more).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/ratio_reporter.h"
#include "cmgr/client/cm_client.h"
#include "cmgr/net/tcp_protocol.h"
#include "cmgr/services/services_registry.h"
#include "cmgr/services/sm_nt_service_summary.h"
#include "testing/temp_machine.h"
#include "tsaresp/kelsmapi/sm_new_tsa_service_requestor.h"
#include "tsaresp/kelsmapi/testdata/fake_tsa_loader.h"

namespace {

// Bytes asked for by one ReadDataSet, and read per iteration of the plain stream.
constexpr uint32_t kReadSize = 4u << 20;
constexpr uint32_t kPiece = 65535;

// The bytes the fake agent delivers for the endless data set, as a table to copy from.
const uint8_t* Pattern() {
  static std::vector<uint8_t> pattern = [] {
    std::vector<uint8_t> p(kPiece + 251);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i % 251);
    return p;
  }();
  return pattern.data();
}

// kelcmsrv in the console on a machine of its own that offers the fake agent's service.
bool AddFakeService() {
  uint32_t code = 0;
  std::unique_ptr<ServicesRegistry> registry(ServicesRegistry::New(&code));
  if (registry == nullptr) return false;
  SMNtServiceSummary* summary =
      SMNtServiceSummary::New(new NtServiceRecord(MakeFakeTsaRecord()), &code);
  code = registry->Add(summary, 1);
  delete summary;
  return code == 0;
}

using Server = kel::bench::ConsoleManager;
std::unique_ptr<Server> g_server;

Server& TheServer() {
  if (!g_server) g_server = std::make_unique<Server>(KEL_CMSRV, AddFakeService);
  return *g_server;
}

void BM_ReadDataSetThroughTheConnectionManager(benchmark::State& state) {
  Server& server = TheServer();
  if (!server.ready()) {
    state.SkipWithError("kelcmsrv did not start");
    return;
  }
  uint32_t code = 0;
  std::unique_ptr<TcpProtocol> tcp(TcpProtocol::New(&code));
  NetProtocol* protocols[10] = {tcp.get()};
  char name[] = "BENCH";
  char* computer_name = name;
  ServicesRegistry* registry = nullptr;
  const _SMVersion own = {1, 0, 0, 4, 0, 0, "Windows NT"};
  CmClient client(&computer_name, protocols, 10, &registry, &own);
  SMTsaRequestorBase* base = nullptr;
  const std::string service = server.name() + ".Fake File System";
  if (client.Connect(service.c_str(), "SMA", "1.0", &SMNewTsaServiceRequestor, &base) != 0) {
    state.SkipWithError("no connection to the service");
    return;
  }
  SMTsaServiceRequestor* requester = AsTsaServiceRequestor(base);
  const auto auth = FakeTsaAuthentication();
  uint32_t handle = 0;
  if (requester->ConnectToTargetService("FAKE", kFakeTsaUser, auth.data()) != 0 ||
      requester->OpenDataSetForBackup(kFakeEndlessDataSet, 0, &handle) != 0) {
    client.Disconnect(base);
    state.SkipWithError("the agent refused");
    return;
  }
  std::vector<uint8_t> buffer(kReadSize);
  for (auto _ : state) {
    uint32_t read = 0;
    if (requester->ReadDataSet(handle, kReadSize, &read, buffer.data()) != 0 ||
        read != kReadSize) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kReadSize);
  client.Disconnect(base);
}

// The same bytes as a plain TCP stream from a thread that cuts them from the same table.
void BM_PlainTcpStream(benchmark::State& state) {
  Server& server = TheServer();
  sockaddr_in sa;
  const int listener = kel::bench::ListenTcp(server.address(), &sa);
  if (listener < 0) {
    state.SkipWithError("no stream listener");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread stream([listener, &stop] {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::vector<uint8_t> piece(kPiece);
    uint64_t offset = 0;
    while (!stop) {
      memcpy(piece.data(), Pattern() + offset % 251, kPiece);
      const uint8_t* p = piece.data();
      size_t left = kPiece;
      while (left > 0) {
        const ssize_t n = send(fd, p, left, MSG_NOSIGNAL);
        if (n <= 0) {
          close(fd);
          return;
        }
        p += n;
        left -= static_cast<size_t>(n);
      }
      offset += kPiece;
    }
    close(fd);
  });
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    state.SkipWithError("no stream connection");
  }
  std::vector<uint8_t> buffer(kReadSize);
  for (auto _ : state) {
    size_t got = 0;
    while (got < kReadSize) {
      const ssize_t n = recv(fd, buffer.data() + got, kReadSize - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < kReadSize) {
      state.SkipWithError("stream ended");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kReadSize);
  stop = true;
  shutdown(fd, SHUT_RDWR);
  close(fd);
  stream.join();
  close(listener);
}

BENCHMARK(BM_PlainTcpStream)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadDataSetThroughTheConnectionManager)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Both move the same bytes per iteration: the throughput ratio is the inverse time ratio.
  reporter.PrintRatio("BM_ReadDataSetThroughTheConnectionManager / BM_PlainTcpStream (throughput)",
                      "BM_PlainTcpStream/real_time",
                      "BM_ReadDataSetThroughTheConnectionManager/real_time", " (goal 0.80)");
  benchmark::Shutdown();
  g_server.reset();
  return 0;
}
