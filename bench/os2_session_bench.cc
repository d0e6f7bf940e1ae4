// The OS/2 agent's sessions against plain TCP on the same loopback address, in one run:
//   - NEGOTIATE_BUFFER round trips against a TCP echo of the same sizes (goal: at least 0.8);
//   - RAW_DATA_IN of 16 KiB against a TCP peer that answers each 16 KiB with 4 bytes (goal: at
//     least 0.8).
// The agent's listener and sessions run in this process on a machine of their own.
#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/ratio_reporter.h"
#include "nttsa/sms/le_bytes.h"
#include "os2agent/agent_state.h"
#include "os2agent/session.h"
#include "platform/netware/tli.h"

namespace {

constexpr size_t kRawSize = 16384;

struct Fixture {
  Fixture() {
    os2agent::ResetFlagsForTesting();
    os2agent::SetStatusSinkForTesting([](const std::string&) {});
    if (os2agent::OpenListenEndpoint(&listen) != 0) std::abort();
    listener = std::thread([this] { os2agent::ListeningLoop(&listen); });
    tcp_listener = kel::bench::ListenTcp(machine.address(), &tcp_address);
    tcp_peer = std::thread([this] { ServeTcp(); });
  }

  // The plain peer: reads a 6-byte header and its body; answers 8 bytes to an empty body and 4
  // to any other, as the agent does.
  void ServeTcp() {
    const int fd = accept4(tcp_listener, nullptr, nullptr, SOCK_CLOEXEC);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> buf(kRawSize + 6);
    for (;;) {
      if (!ReadAll(fd, buf.data(), 6)) break;
      const uint32_t body = LoadLe32(buf.data()) - 6;
      if (body > kRawSize || !ReadAll(fd, buf.data() + 6, body)) break;
      uint8_t reply[8] = {0, 0, 0, 0, 0, 0x40, 0, 0};
      if (send(fd, reply, body == 0 ? 8 : 4, MSG_NOSIGNAL) <= 0) break;
    }
    close(fd);
  }

  static bool ReadAll(int fd, uint8_t* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      const ssize_t r = recv(fd, buf + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  kel::testing::TempMachine machine;
  os2agent::ListenEndpoint listen{};
  std::thread listener;
  sockaddr_in tcp_address{};
  int tcp_listener = -1;
  std::thread tcp_peer;
};

Fixture* g_fixture = nullptr;

int32_t ConnectAgent() {
  const int32_t fd = T_OPEN(kSpxDevice, kTliReadWrite, nullptr);
  T_BIND(fd, nullptr, nullptr);
  char to[12];
  std::memcpy(to, g_fixture->listen.own_address, 12);
  t_call call{};
  call.addr = {12, 12, to};
  return T_CONNECT(fd, &call, nullptr) == 0 ? fd : -1;
}

bool AgentRound(int32_t fd, const std::vector<uint8_t>& request, size_t reply_size) {
  if (T_SND(fd, reinterpret_cast<const char*>(request.data()),
            static_cast<uint32_t>(request.size()), 0) != static_cast<int32_t>(request.size()))
    return false;
  char reply[8];
  size_t got = 0;
  while (got < reply_size) {
    const int32_t n = T_RCV(fd, reply + got, static_cast<uint32_t>(reply_size - got), nullptr);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool TcpRound(int fd, const std::vector<uint8_t>& request, size_t reply_size) {
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return false;
  uint8_t reply[8];
  return Fixture::ReadAll(fd, reply, reply_size);
}

std::vector<uint8_t> Request(uint16_t function, size_t body) {
  std::vector<uint8_t> r(6 + body, 0x5A);
  StoreLe32(r.data(), static_cast<uint32_t>(6 + body));
  StoreLe16(r.data() + 4, function);
  return r;
}

int g_tcp = -1;
int TcpClient() {
  if (g_tcp < 0)
    g_tcp = kel::bench::ConnectTcp(g_fixture->machine.address(),
                                   ntohs(g_fixture->tcp_address.sin_port));
  return g_tcp;
}

void BM_AgentNegotiate(benchmark::State& state) {
  const int32_t fd = ConnectAgent();
  const auto request = Request(os2agent::kNegotiateBuffer, 0);
  for (auto _ : state)
    if (!AgentRound(fd, request, 8)) state.SkipWithError("the agent did not answer");
  T_CLOSE(fd);
}

void BM_TcpEcho(benchmark::State& state) {
  const int fd = TcpClient();
  const auto request = Request(0, 0);
  for (auto _ : state)
    if (!TcpRound(fd, request, 8)) state.SkipWithError("the peer did not answer");
}

void BM_AgentRawDataIn16K(benchmark::State& state) {
  const int32_t fd = ConnectAgent();
  const auto request = Request(os2agent::kRawDataIn, kRawSize);
  for (auto _ : state)
    if (!AgentRound(fd, request, 4)) state.SkipWithError("the agent did not answer");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRawSize));
  T_CLOSE(fd);
}

void BM_TcpRaw16K(benchmark::State& state) {
  const int fd = TcpClient();
  const auto request = Request(os2agent::kRawDataIn, kRawSize);
  for (auto _ : state)
    if (!TcpRound(fd, request, 4)) state.SkipWithError("the peer did not answer");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRawSize));
}

BENCHMARK(BM_AgentNegotiate)->UseRealTime();
BENCHMARK(BM_TcpEcho)->UseRealTime();
BENCHMARK(BM_AgentRawDataIn16K)->UseRealTime();
BENCHMARK(BM_TcpRaw16K)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_fixture = new Fixture;  // lives for the whole run; its threads end with the process
  kel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("negotiate round trips, agent vs tcp echo", "BM_TcpEcho/real_time",
                      "BM_AgentNegotiate/real_time", " (goal >= 0.8)");
  reporter.PrintRatio("raw data in 16 KiB, agent vs tcp peer", "BM_TcpRaw16K/real_time",
                      "BM_AgentRawDataIn16K/real_time", " (goal >= 0.8)");
  std::fflush(stdout);
  _exit(0);
}
