// ReadDataSet raw data through the whole road: the remote requester asks kelcmsrv (a separate
// process on a temporary machine of its own, over TCP 1562), whose connection hands the request
// to the responder it loaded by name, which asks the fake agent for the bytes. The baseline moves
// the same number of bytes the best plain way: a TCP stream on the same loopback address from a
// separate process writing a table it filled once, in writes of the read's size. The road's
// goal is 0.8 of the plain stream's throughput.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/comparison.h"
#include "cmgr/client/cm_client.h"
#include "cmgr/net/tcp_protocol.h"
#include "cmgr/services/services_registry.h"
#include "cmgr/services/sm_nt_service_summary.h"
#include "tsaresp/kelsmapi/sm_new_tsa_service_requestor.h"
#include "tsaresp/kelsmapi/testdata/fake_tsa_loader.h"

namespace {

// Bytes asked for by one ReadDataSet, and written by one write of the plain stream.
constexpr uint32_t kReadSize = 4u << 20;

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

// A requester connected through the manager to the fake agent, with its endless data set open.
class Road {
 public:
  explicit Road(const std::string& machine)
      : tcp_(TcpProtocol::New(&code_)), buffer_(kReadSize) {
    protocols_[0] = tcp_.get();
    client_ = std::make_unique<CmClient>(&computer_name_, protocols_, 10, &registry_, &own_);
    const std::string service = machine + ".Fake File System";
    if (client_->Connect(service.c_str(), "SMA", "1.0", &SMNewTsaServiceRequestor, &base_) != 0) {
      error_ = "no connection to the service";
      return;
    }
    requester_ = AsTsaServiceRequestor(base_);
    const auto auth = FakeTsaAuthentication();
    if (requester_->ConnectToTargetService("FAKE", kFakeTsaUser, auth.data()) != 0 ||
        requester_->OpenDataSetForBackup(kFakeEndlessDataSet, 0, &handle_) != 0) {
      error_ = "the agent refused";
    }
  }
  ~Road() {
    if (base_ != nullptr) client_->Disconnect(base_);
  }
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  bool Run(uint64_t n, std::string* why) {
    if (!error_.empty()) return kel::bench::Fail(why, error_);
    for (uint64_t i = 0; i < n; ++i) {
      uint32_t read = 0;
      if (requester_->ReadDataSet(handle_, kReadSize, &read, buffer_.data()) != 0 ||
          read != kReadSize) {
        return kel::bench::Fail(why, "read failed");
      }
      benchmark::DoNotOptimize(buffer_.data());
    }
    return true;
  }

 private:
  uint32_t code_ = 0;
  std::unique_ptr<TcpProtocol> tcp_;
  NetProtocol* protocols_[10] = {};
  char name_[6] = "BENCH";
  char* computer_name_ = name_;
  ServicesRegistry* registry_ = nullptr;
  const _SMVersion own_ = {1, 0, 0, 4, 0, 0, "Windows NT"};
  std::unique_ptr<CmClient> client_;
  SMTsaRequestorBase* base_ = nullptr;
  SMTsaServiceRequestor* requester_ = nullptr;
  uint32_t handle_ = 0;
  std::string error_;
  std::vector<uint8_t> buffer_;
};

// The plain stream's server: one table written again and again until the reader goes.
void Stream(int listener) {
  std::vector<uint8_t> block(kReadSize);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i % 251);
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    while (kel::bench::SendAll(fd, block.data(), block.size())) {
    }
    close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  kel::bench::Comparisons run(argc, argv);
  if (!run.Selected("tsa_read_data_set")) return run.Finish();

  kel::bench::ConsoleManager server(KEL_CMSRV, AddFakeService);
  kel::bench::PlainServer stream(server.address(), Stream);
  if (!kel::bench::BothStarted("tsa_read_data_set", server, stream)) return 1;
  Road road(server.name());
  const int stream_fd = kel::bench::ConnectTcp(server.address(), stream.port());
  std::vector<uint8_t> buffer(kReadSize);

  kel::bench::Comparison c;
  c.name = "tsa_read_data_set";
  c.what = "ReadDataSet through kelcmsrv and the responder over a plain TCP stream of the same "
           "bytes from a separate process";
  c.unit = "B";
  c.units_per_iteration = kReadSize;
  c.goal = 0.8;
  c.project = {"ReadDataSet, 4 MiB a call",
               kel::bench::WorkOf(road)};
  c.baseline = {"plain TCP stream, 4 MiB writes", [&](uint64_t n, std::string* why) {
                  for (uint64_t i = 0; i < n; ++i) {
                    if (!kel::bench::RecvAll(stream_fd, buffer.data(), buffer.size()))
                      return kel::bench::Fail(why, "the stream ended");
                    benchmark::DoNotOptimize(buffer.data());
                  }
                  return true;
                }};
  // Two CPUs for the servers, so that the machine's other work on one of them does not hold the
  // server up alone.
  c.partner_cpus = 2;
  c.partners = [&](const cpu_set_t& cpus) {
    kel::bench::PinProcess(server.pid(), cpus);
    kel::bench::PinProcess(stream.pid(), cpus);
  };
  run.Run(c);
  close(stream_fd);
  return run.Finish();
}
