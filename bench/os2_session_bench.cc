// The OS/2 agent's sessions against a plain TCP peer on the same loopback address, each server in
// a process of its own:
//   - os2_negotiate: NEGOTIATE_BUFFER round trips against a peer that answers the same 6 bytes
//     with the same 8 (goal: at least 0.8);
//   - os2_raw_data_in: RAW_DATA_IN of 16 KiB against a peer that answers each 16 KiB with 4
//     bytes (goal: at least 0.8).
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/comparison.h"
#include "nttsa/sms/le_bytes.h"
#include "os2agent/agent_state.h"
#include "os2agent/session.h"
#include "platform/netware/tli.h"

namespace {

// Payload size of the raw-data case. It sizes that request's body and its byte count, and the
// plain peer's buffer and largest accepted body, so both sides change together.
constexpr size_t kRawSize = 16384;

// A stream may hand over fewer bytes than asked, so this loops until n have arrived. End of stream
// and errors both give false; n of 0 gives true without touching the socket, which is how an empty
// body passes.
bool ReadAll(int fd, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// The plain peer: reads a 6-byte header and its body; answers 8 bytes to an empty body and 4 to
// any other, as the agent does.
void ServePlain(int listener) {
  // Connections are served one at a time: the next is accepted only once the current client closes
  // or sends something unusable.
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    // Sends each small reply at once instead of letting TCP hold it back to merge with later data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> buf(kRawSize + 6);
    for (;;) {
      if (!ReadAll(fd, buf.data(), 6)) break;
      // The length field counts its own 6-byte header: 6 gives an empty body, 16390 gives 16384. A
      // length under 6 wraps to a huge unsigned value and is refused by the size check below.
      const uint32_t body = LoadLe32(buf.data()) - 6;
      if (body > kRawSize || !ReadAll(fd, buf.data() + 6, body)) break;
      const uint8_t reply[8] = {0, 0, 0, 0, 0, 0x40, 0, 0};
      if (send(fd, reply, body == 0 ? 8 : 4, MSG_NOSIGNAL) <= 0) break;
    }
    close(fd);
  }
}

// The agent's listener and sessions in a child process on the current machine.
class AgentProcess {
 public:
  // The endpoint is opened before the fork, so the parent learns the address and the child
  // inherits the open listener. If opening or forking fails, pid_ stays -1 and ok() is false.
  AgentProcess() {
    os2agent::ListenEndpoint listen{};
    if (os2agent::OpenListenEndpoint(&listen) != 0) return;
    std::memcpy(address_, listen.own_address, 12);
    pid_ = fork();
    if (pid_ == 0) {
      // Has the kernel kill the child when its parent dies, so an aborted run leaves no agent
      // behind.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      os2agent::SetStatusSinkForTesting([](const std::string&) {});
      os2agent::ListeningLoop(&listen);
      // Leaves without running the destructors and exit handlers inherited from the parent, whose
      // objects are not the child's to clean up.
      _exit(0);
    }
    os2agent::CloseListenEndpoint(&listen);
  }
  ~AgentProcess() {
    // The guard matters: kill with a pid of -1 would signal every process this user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0; }
  const char* address() const { return address_; }

 private:
  // Twelve raw bytes, not a terminated string; copy by length.
  char address_[12] = {};
  pid_t pid_ = -1;
};

// Builds header and body in one buffer: the total length at offset 0, the function at 4, then
// filler. A 16384-byte body gives a length field of 16390.
std::vector<uint8_t> Request(uint16_t function, size_t body) {
  std::vector<uint8_t> r(6 + body, 0x5A);
  StoreLe32(r.data(), static_cast<uint32_t>(6 + body));
  StoreLe16(r.data() + 4, function);
  return r;
}

// A session with the agent: one request and its reply, `n` times.
class AgentClient {
 public:
  // A constructor cannot return failure, so the outcome of connecting is kept for Rounds to
  // report.
  explicit AgentClient(const char* address) {
    fd_ = T_OPEN(kSpxDevice, kTliReadWrite, nullptr);
    T_BIND(fd_, nullptr, nullptr);
    char to[12];
    std::memcpy(to, address, 12);
    t_call call{};
    call.addr = {12, 12, to};
    connected_ = T_CONNECT(fd_, &call, nullptr) == 0;
  }
  ~AgentClient() { T_CLOSE(fd_); }
  bool Rounds(const std::vector<uint8_t>& request, size_t reply_size, uint64_t n,
              std::string* why) {
    if (!connected_) return kel::bench::Fail(why, "the agent cannot be reached");
    // Bounds reply_size: callers may ask for at most 8 bytes.
    char reply[8];
    for (uint64_t i = 0; i < n; ++i) {
      if (T_SND(fd_, reinterpret_cast<const char*>(request.data()),
                static_cast<uint32_t>(request.size()), 0) != static_cast<int32_t>(request.size()))
        return kel::bench::Fail(why, "send failed");
      // The reply may arrive in parts. The next request waits for all of it, so only one is ever
      // outstanding and leftovers cannot be taken for the next reply.
      for (size_t got = 0; got < reply_size;) {
        const int32_t r = T_RCV(fd_, reply + got, static_cast<uint32_t>(reply_size - got), nullptr);
        if (r <= 0) return kel::bench::Fail(why, "the agent did not answer");
        got += static_cast<size_t>(r);
      }
    }
    return true;
  }

 private:
  int32_t fd_ = -1;
  bool connected_ = false;
};

class PlainClient {
 public:
  PlainClient(const std::string& address, uint16_t port)
      : fd_(kel::bench::ConnectTcp(address, port)) {}
  ~PlainClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool Rounds(const std::vector<uint8_t>& request, size_t reply_size, uint64_t n,
              std::string* why) {
    if (fd_ < 0) return kel::bench::Fail(why, "the plain peer cannot be reached");
    uint8_t reply[8];
    for (uint64_t i = 0; i < n; ++i) {
      if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(request.size()) ||
          !ReadAll(fd_, reply, reply_size))
        return kel::bench::Fail(why, "the plain peer did not answer");
    }
    return true;
  }

 private:
  int fd_;
};

}  // namespace

int main(int argc, char** argv) {
  kel::bench::Comparisons run(argc, argv);
  // Declared before the agent, so it exists when the agent forks and is destroyed after the agent
  // has been killed.
  kel::testing::TempMachine machine;
  AgentProcess agent;
  kel::bench::PlainServer plain(machine.address(), ServePlain);
  if (!agent.ok() || !plain.ok()) {
    std::fprintf(stderr, "os2_session: failed: %s did not start\n",
                 agent.ok() ? "the plain server" : "the agent");
    return 1;
  }
  // Both connections are made once and reused by both comparisons, which keeps connection setup
  // out of the measured rounds.
  AgentClient agent_client(agent.address());
  PlainClient plain_client(machine.address(), plain.port());

  const auto negotiate = Request(os2agent::kNegotiateBuffer, 0);
  kel::bench::Comparison c;
  c.name = "os2_negotiate";
  c.what = "NEGOTIATE_BUFFER round trips with the agent over SPX, against a plain TCP peer";
  c.unit = "round trips";
  c.goal = 0.8;
  // The work captures the client and request by reference, so both must outlive the run.
  c.project = {"agent", [&](uint64_t n, std::string* why) {
                 return agent_client.Rounds(negotiate, 8, n, why);
               }};
  c.baseline = {"plain peer", [&](uint64_t n, std::string* why) {
                  return plain_client.Rounds(negotiate, 8, n, why);
                }};
  run.Run(c);

  const auto raw = Request(os2agent::kRawDataIn, kRawSize);
  kel::bench::Comparison r;
  r.name = "os2_raw_data_in";
  r.what = "RAW_DATA_IN of 16 KiB to the agent over SPX, against a plain TCP peer";
  r.unit = "B";
  // Counts payload only; the 6 header bytes of each request are left out on both sides.
  r.units_per_iteration = kRawSize;
  r.goal = 0.8;
  r.project = {"agent", [&](uint64_t n, std::string* why) {
                 return agent_client.Rounds(raw, 4, n, why);
               }};
  r.baseline = {"plain peer", [&](uint64_t n, std::string* why) {
                  return plain_client.Rounds(raw, 4, n, why);
                }};
  run.Run(r);
  return run.Finish();
}
