// The connection manager's protocol over real TCP: version-request round trips per second
// against a plain TCP echo of a message of the same size on the same loopback address, and the
// memory that 100 idle connections cost the connection manager's process.
//
// kelcmsrv runs in the console on a temporary machine of its own, as a separate process. At the
// end the ratio of the version round trip's time to the echo's is printed.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/ratio_reporter.h"
#include "cmgr/rpc/socket_pair_transport.h"
#include "testing/temp_machine.h"
#include "tools/cm_protocol_client.h"

namespace {

// The version exchange: an 8-byte request and a 28-byte reply.
constexpr size_t kEchoSize = 28;

bool SendAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool RecvAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = recv(fd, p, size, 0);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

using Server = kel::bench::ConsoleManager;
std::unique_ptr<Server> g_server;

Server& TheServer() {
  if (!g_server) g_server = std::make_unique<Server>(KEL_CMSRV);
  return *g_server;
}

// One connection to the connection manager speaking its protocol.
struct ProtocolConnection {
  explicit ProtocolConnection(const std::string& address)
      : fd(kel::bench::ConnectTcp(address, 1562)) {
    if (fd < 0) return;
    transport = std::make_unique<SocketPairTransport>(fd);
    uint32_t error = 0;
    protocol = CmProtocolClient::New(transport.get(), &error);
  }
  int fd;
  std::unique_ptr<SocketPairTransport> transport;
  std::unique_ptr<CmProtocolClient> protocol;
};

void BM_CmVersionRoundTrip(benchmark::State& state) {
  Server& server = TheServer();
  if (!server.ready()) {
    state.SkipWithError("kelcmsrv did not start");
    return;
  }
  ProtocolConnection client(server.address());
  if (!client.protocol) {
    state.SkipWithError("no connection");
    return;
  }
  int one = 1;
  setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  _SMVersion block;
  for (auto _ : state) {
    if (client.protocol->Version(&block) != 0) {
      state.SkipWithError("version failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// A plain echo server on the same loopback address: every message comes back as it was.
void BM_TcpEchoRoundTrip(benchmark::State& state) {
  Server& server = TheServer();
  sockaddr_in sa;
  const int listener = kel::bench::ListenTcp(server.address(), &sa);
  if (listener < 0) {
    state.SkipWithError("no echo listener");
    return;
  }
  std::thread echo([listener] {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buffer[kEchoSize];
    while (RecvAll(fd, buffer, sizeof buffer) && SendAll(fd, buffer, sizeof buffer)) {
    }
    close(fd);
  });
  int fd = kel::bench::ConnectTcp(server.address(), ntohs(sa.sin_port));
  char message[kEchoSize] = {};
  for (auto _ : state) {
    if (!SendAll(fd, message, sizeof message) || !RecvAll(fd, message, sizeof message)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  close(fd);
  echo.join();
  close(listener);
  state.SetItemsProcessed(state.iterations());
}

// What 100 idle connections (each served once, then waiting) add to the server's memory.
void BM_HundredIdleConnections(benchmark::State& state) {
  Server& server = TheServer();
  for (auto _ : state) {
    state.PauseTiming();
    const long before = server.ResidentKib();
    std::vector<std::unique_ptr<ProtocolConnection>> clients;
    _SMVersion block;
    // A connection of an earlier benchmark may still hold its place for a moment: a refused
    // connection is tried again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (clients.size() < 100) {
      auto client = std::make_unique<ProtocolConnection>(server.address());
      if (client->protocol && client->protocol->Version(&block) == 0) {
        clients.push_back(std::move(client));
      } else if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("connection refused");
        return;
      } else {
        usleep(10000);
      }
    }
    const long after = server.ResidentKib();
    state.counters["rss_before_kib"] = static_cast<double>(before);
    state.counters["rss_100_idle_kib"] = static_cast<double>(after);
    state.counters["kib_per_connection"] = static_cast<double>(after - before) / 100.0;
    clients.clear();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_TcpEchoRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CmVersionRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HundredIdleConnections)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_CmVersionRoundTrip / BM_TcpEchoRoundTrip",
                      "BM_CmVersionRoundTrip/real_time", "BM_TcpEchoRoundTrip/real_time");
  benchmark::Shutdown();
  g_server.reset();
  return 0;
}
