// Connect/close cycles per second against the connection manager (kelcmsrv in the console on a
// temporary machine of its own) and against a plain accept loop in a separate process on the same
// loopback address: 10,000 measured cycles each, in interleaved repetitions, and the worst single
// connect of each (the goal: none over 100 ms).
//
// A client that connects and closes at once is what every probe of the service does; each
// repetition ends with one exchange the server answers only after it has accepted every earlier
// connection, so a server that falls behind pays for its queue within the repetition.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "bench/comparison.h"
#include "cmgr/rpc/socket_pair_transport.h"
#include "tools/cm_protocol_client.h"

namespace {

constexpr uint64_t kCyclesPerRepetition = 400;
constexpr int kRepetitions = 25;  // 10,000 measured cycles a side
constexpr double kSlowConnectSeconds = 0.1;
// A repetition that takes longer has missed the goal by far; the run stops there instead of
// waiting out thousands of retransmitted connects.
constexpr double kRepetitionBudgetSeconds = 30;

// The worst connects of one side over the whole run.
struct ConnectTimes {
  double worst = 0;
  uint64_t slow = 0;  // over kSlowConnectSeconds
  uint64_t count = 0;
};

// `n` cycles of connect and close to address:port, each connect timed into *times.
bool Cycles(const std::string& address, uint16_t port, uint64_t n, ConnectTimes* times,
            std::string* why) {
  const auto begin = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (std::chrono::duration<double>(start - begin).count() > kRepetitionBudgetSeconds) {
      return kel::bench::Fail(why, std::to_string(i) + " of " + std::to_string(n) +
                                       " cycles took over " +
                                       std::to_string(static_cast<int>(kRepetitionBudgetSeconds)) + " s");
    }
    const int fd = kel::bench::ConnectTcp(address, port);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (fd < 0) return kel::bench::Fail(why, "connect failed: " + std::string(strerror(errno)));
    close(fd);
    times->worst = std::max(times->worst, seconds);
    times->slow += seconds > kSlowConnectSeconds;
    ++times->count;
  }
  return true;
}

// Waits until the connection manager answers a version request on a fresh connection: it
// accepts in order, so by then it has taken every connection made before. A full table resets
// the connection; that is tried again.
bool ManagerCaughtUp(const std::string& address, std::string* why) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const int fd = kel::bench::ConnectTcp(address, 1562);
    if (fd >= 0) {
      SocketPairTransport transport(fd);
      uint32_t error = 0;
      std::unique_ptr<CmProtocolClient> protocol = CmProtocolClient::New(&transport, &error);
      _SMVersion block;
      if (protocol && protocol->Version(&block) == 0) return true;
    }
    if (std::chrono::steady_clock::now() > deadline)
      return kel::bench::Fail(why, "no version answer within 30 s");
    usleep(1000);
  }
}

// The plain accept loop closes every connection as it takes it; the end of the stream on a
// fresh connection says it has taken every earlier one.
bool AcceptLoopCaughtUp(const std::string& address, uint16_t port, std::string* why) {
  const int fd = kel::bench::ConnectTcp(address, port);
  if (fd < 0) return kel::bench::Fail(why, "connect failed");
  char byte;
  const ssize_t n = recv(fd, &byte, 1, 0);
  close(fd);
  return n == 0 || kel::bench::Fail(why, "the accept loop did not close");
}

void AcceptLoop(int listener) {
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd >= 0) close(fd);
  }
}

void NoteTimes(kel::bench::Comparisons& run, const char* label, const ConnectTimes& times) {
  run.Note("   %-28s worst connect %.1f ms of %llu, %llu over %.0f ms\n", label,
           times.worst * 1e3, static_cast<unsigned long long>(times.count),
           static_cast<unsigned long long>(times.slow), kSlowConnectSeconds * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  kel::bench::Comparisons run(argc, argv);
  if (!run.Selected("cm_connect_close")) return run.Finish();

  kel::bench::ConsoleManager server(KEL_CMSRV);
  kel::bench::PlainServer loop(server.address(), AcceptLoop);
  if (!kel::bench::BothStarted("cm_connect_close", server, loop)) return 1;
  const std::string address = server.address();
  ConnectTimes manager_times, loop_times;

  kel::bench::Comparison c;
  c.name = "cm_connect_close";
  c.what = "connect/close cycles to kelcmsrv over those to a plain accept loop";
  c.unit = "cycles";
  c.iterations = kCyclesPerRepetition;
  c.repetitions = kRepetitions;
  c.goal = 0.5;
  c.pinned = false;
  c.project = {"kelcmsrv", [&](uint64_t n, std::string* why) {
                 return Cycles(address, 1562, n, &manager_times, why) &&
                        ManagerCaughtUp(address, why);
               }};
  c.baseline = {"plain accept loop", [&](uint64_t n, std::string* why) {
                  return Cycles(address, loop.port(), n, &loop_times, why) &&
                         AcceptLoopCaughtUp(address, loop.port(), why);
                }};
  // The warm-up is left out of the connect times.
  c.measuring = [&] { manager_times = loop_times = ConnectTimes{}; };
  c.above_one =
      "the client's own connect and close bound both rates, so pairs spread around parity "
      "when both servers keep up";
  run.Run(c);
  NoteTimes(run, "kelcmsrv", manager_times);
  NoteTimes(run, "plain accept loop", loop_times);
  run.Note("   goal: no connect over %.0f ms: %s\n", kSlowConnectSeconds * 1e3,
           manager_times.slow == 0 && manager_times.count > 0 ? "met" : "MISSED");
  return run.Finish();
}
