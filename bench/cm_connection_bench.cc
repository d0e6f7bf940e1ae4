// The connection manager's protocol over real TCP: version-request round trips per second against
// a plain TCP echo that answers a message of the same sizes, and the memory that 100 idle
// connections cost the connection manager's process.
//
// kelcmsrv runs in the console on a temporary machine of its own; the echo is a separate process
// listening on the same loopback address, so both roads cross the same two processes.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/comparison.h"
#include "cmgr/rpc/socket_pair_transport.h"
#include "tools/cm_protocol_client.h"

namespace {

// The version exchange: an 8-byte request and a 28-byte reply.
constexpr size_t kRequestSize = 8;
constexpr size_t kReplySize = 28;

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

// The echo's server: every request of the version's size gets a reply of the version's size.
void Echo(int listener) {
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char request[kRequestSize];
    char reply[kReplySize] = {};
    while (kel::bench::RecvAll(fd, request, sizeof request) &&
           kel::bench::SendAll(fd, reply, sizeof reply)) {
    }
    close(fd);
  }
}

// What 100 idle connections (each served once, then waiting) add to the server's memory.
void NoteIdleConnections(kel::bench::Comparisons& run, const kel::bench::ConsoleManager& server) {
  const long before = server.ResidentKib();
  std::vector<std::unique_ptr<ProtocolConnection>> clients;
  _SMVersion block;
  // A connection closed just before may still hold its place for a moment: a refused
  // connection is tried again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (clients.size() < 100) {
    auto client = std::make_unique<ProtocolConnection>(server.address());
    if (client->protocol && client->protocol->Version(&block) == 0) {
      clients.push_back(std::move(client));
    } else if (std::chrono::steady_clock::now() > deadline) {
      run.Note("   100 idle connections: refused after %zu\n", clients.size());
      return;
    } else {
      usleep(10000);
    }
  }
  const long after = server.ResidentKib();
  run.Note("   100 idle connections: resident memory %ld KiB -> %ld KiB, %.1f KiB a connection\n",
           before, after, static_cast<double>(after - before) / 100.0);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  kel::bench::Comparisons run(argc, argv);
  if (!run.Selected("cm_version_round_trip")) return run.Finish();

  kel::bench::ConsoleManager server(KEL_CMSRV);
  kel::bench::PlainServer echo(server.address(), Echo);
  if (!kel::bench::BothStarted("cm_version_round_trip", server, echo)) return 1;
  auto client = std::make_unique<ProtocolConnection>(server.address());
  const int echo_fd = kel::bench::ConnectTcp(server.address(), echo.port());

  kel::bench::Comparison c;
  c.name = "cm_version_round_trip";
  c.what = "version requests to kelcmsrv over round trips to a plain TCP echo of the same sizes";
  c.unit = "round trips";
  c.project = {"kelcmsrv version request", [&](uint64_t n, std::string* why) {
                 _SMVersion block;
                 if (!client->protocol) return kel::bench::Fail(why, "no connection");
                 for (uint64_t i = 0; i < n; ++i)
                   if (client->protocol->Version(&block) != 0) return kel::bench::Fail(why, "version failed");
                 return true;
               }};
  c.baseline = {"plain TCP echo", [&](uint64_t n, std::string* why) {
                  char request[kRequestSize] = {}, reply[kReplySize];
                  for (uint64_t i = 0; i < n; ++i) {
                    if (!kel::bench::SendAll(echo_fd, request, sizeof request) ||
                        !kel::bench::RecvAll(echo_fd, reply, sizeof reply)) {
                      return kel::bench::Fail(why, "echo failed");
                    }
                  }
                  return true;
                }};
  // Two CPUs for the servers, so that the machine's other work on one of them does not hold the
  // server up alone.
  c.partner_cpus = 2;
  c.partners = [&](const cpu_set_t& cpus) {
    kel::bench::PinProcess(server.pid(), cpus);
    kel::bench::PinProcess(echo.pid(), cpus);
  };
  c.above_one =
      "a round trip is mostly the two wake-ups of the processes; the version request's extra "
      "work is small, so pairs spread around parity";
  run.Run(c);
  close(echo_fd);
  client.reset();  // the table has 100 places
  NoteIdleConnections(run, server);
  return run.Finish();
}
