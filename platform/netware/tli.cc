/*
 * Carries the TLI transport calls over TCP sockets, with 12-byte SPX addresses translated to and
 * from IPv4 endpoints. T_OPEN creates an Endpoint in a process-wide table and hands out its
 * number; T_BIND gives it a socket, after which it either connects or, with a queue length,
 * listens. T_LISTEN parks each incoming connection under a sequence number until T_ACCEPT moves it
 * to another bound endpoint or T_SNDDIS refuses it. Failing calls go through Fail, which leaves
 * the error code in a per-thread variable. Timed waits follow the virtual clock in short real
 * slices.
 */
#include "platform/netware/tli.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/machine.h"
#include "platform/ipx/ipx_address.h"

namespace kel::netware {
namespace {

// Each thread sees its own last error. Successful calls do not clear it, so it has meaning only
// right after a failure.
thread_local int32_t t_errno_value = 0;

// How long a connect may take before it counts as failed.
constexpr uint64_t kConnectLimitMs = 10000;

// The socket is -1 until T_BIND and again after T_UNBIND or an abort, and most calls use that to
// detect a wrong state. `nonblocking` is remembered here because it can be set before a socket
// exists. A tsdu of -1 means no limit on one send.
struct Endpoint {
  int sock = -1;
  bool nonblocking = false;
  bool listening = false;
  int32_t tsdu = -1;
  std::map<int32_t, int> indications;  // sequence -> accepted socket, not yet accepted
  int32_t next_sequence = 1;
};

// Guards the table, the number counter and the test hooks, but not the fields of an Endpoint.
std::mutex g_mu;
// The map is never freed, so calls made while static objects are destroyed at exit still find it.
std::map<int32_t, std::shared_ptr<Endpoint>>& Table() {
  static auto* table = new std::map<int32_t, std::shared_ptr<Endpoint>>;
  return *table;
}
int32_t g_next_fd = 3;  // guarded by g_mu
int32_t g_tsdu_override = 0;
std::function<void(int32_t, uint32_t)>* g_send_observer = nullptr;  // guarded by g_mu

int32_t Fail(int32_t error) {
  t_errno_value = error;
  return -1;
}

// Returns a shared pointer, so the Endpoint outlives a T_CLOSE from another thread while a call is
// using it. Takes g_mu, so it must not be called with that lock held.
std::shared_ptr<Endpoint> Find(int32_t fd) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = Table().find(fd);
  return it == Table().end() ? nullptr : it->second;
}

// The test override wins unless it is 0. Otherwise the ini value counts if it lies in 1 to 65535:
// "1024" gives 1024, while "0" and "70000" give -1. T_OPEN calls this with g_mu held, so it must
// not lock.
int32_t MachineTsdu() {
  if (g_tsdu_override != 0) return g_tsdu_override;
  const std::string text = CurrentMachine()->ini().Get("netware", "tsdu", "");
  if (text.empty()) return -1;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  return value > 0 && value <= 65535 ? static_cast<int32_t>(value) : -1;
}

// The IPv4 address this machine's sockets bind (network order): its own, or all interfaces.
uint32_t BindAddress() {
  const std::string& address = CurrentMachine()->address();
  in_addr a{};
  if (!address.empty() && inet_pton(AF_INET, address.c_str(), &a) == 1) return a.s_addr;
  return htonl(INADDR_ANY);
}

}  // namespace

// Writes exactly 12 bytes: the network high byte first, two zero bytes and the IPv4 address as the
// node, then the port. Network 0x12345678 and port 0x5001 give 12 34 56 78 at the front and 50 01
// at the end. `ipv4` and `port_be` are already in network order and are copied as they lie.
void MakeSpxAddress(uint32_t ipv4, uint16_t port_be, char* out) {
  const uint32_t network = ipx::LocalNetworkNumber();
  out[0] = static_cast<char>(network >> 24);
  out[1] = static_cast<char>(network >> 16);
  out[2] = static_cast<char>(network >> 8);
  out[3] = static_cast<char>(network);
  out[4] = out[5] = 0;
  // A socket bound to all interfaces has no address a peer could use, so the machine's own node
  // takes its place.
  if (ipv4 == htonl(INADDR_ANY)) ipv4 = ipx::LocalNodeIpv4();
  std::memcpy(out + 6, &ipv4, 4);
  std::memcpy(out + 10, &port_be, 2);
}

namespace {

// The IPv4 endpoint of a 12-byte SPX address; false for a node that is no machine.
bool DecodeAddress(const char* in, sockaddr_in* out) {
  // The two leading node bytes must be zero, as MakeSpxAddress writes them. The network number is
  // not looked at.
  if (in[4] != 0 || in[5] != 0) return false;
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  std::memcpy(&out->sin_addr.s_addr, in + 6, 4);
  std::memcpy(&out->sin_port, in + 10, 2);
  return out->sin_addr.s_addr != 0;
}

void TuneConnection(int sock) {
  const int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
}

void SetNonBlocking(int sock, bool on) {
  const int flags = fcntl(sock, F_GETFL);
  if (flags >= 0) fcntl(sock, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

// With a zero linger time close sends a TCP reset, which is how a TLI disconnect reaches the peer.
void Reset(int sock) {
  const linger l{1, 0};
  setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(sock);
}

// How long one real poll may block when the virtual deadline is `deadline` (0 with timeout -1:
// no deadline): at most a second, so a stepped or scaled clock is noticed.
int SliceMs(int64_t timeout_ms, uint64_t deadline) {
  if (timeout_ms < 0) return 1000;
  const uint64_t now = NowMs();
  if (now >= deadline) return 0;
  const auto real =
      std::chrono::duration_cast<std::chrono::milliseconds>(RealSliceFor(deadline - now));
  // A remainder under one millisecond is rounded up to 1, so the caller does not spin on
  // zero-length polls; a remainder of 5000 ms is cut to 1000.
  return static_cast<int>(std::min<int64_t>(1000, std::max<int64_t>(1, real.count())));
}

// Waits for `events` on `sock` for at most `timeout_ms` of virtual time (-1: no limit). Answers
// poll's revents, 0 on time-out, -1 on failure.
int WaitFor(int sock, short events, int64_t timeout_ms) {
  // With a timeout of 0 the deadline is already reached, so the loop polls once without blocking;
  // T_LOOK relies on that.
  const uint64_t deadline = timeout_ms < 0 ? 0 : NowMs() + static_cast<uint64_t>(timeout_ms);
  for (;;) {
    pollfd p{sock, events, 0};
    const int n = poll(&p, 1, SliceMs(timeout_ms, deadline));
    if (n < 0 && errno != EINTR) return -1;
    if (n > 0) return p.revents;
    // Reached after an empty slice or an interrupted poll; the virtual clock, not the slice,
    // decides whether time is up.
    if (timeout_ms >= 0 && NowMs() >= deadline) return 0;
  }
}

}  // namespace

// T_SND runs the observer with g_mu held, so the old one cannot be deleted in mid-call. For the
// same reason an observer must not call back into the T_ functions, which would wait for that lock
// for good.
void SetSendObserverForTesting(std::function<void(int32_t fd, uint32_t count)> observer) {
  std::lock_guard<std::mutex> lock(g_mu);
  delete g_send_observer;
  g_send_observer = observer ? new std::function<void(int32_t, uint32_t)>(std::move(observer))
                             : nullptr;
}

void SetTsduForTesting(int32_t tsdu) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_tsdu_override = tsdu;
}

int OpenEndpointCount() {
  std::lock_guard<std::mutex> lock(g_mu);
  return static_cast<int>(Table().size());
}

}  // namespace kel::netware

using kel::netware::Endpoint;
using kel::netware::Fail;
using kel::netware::Find;

int32_t* TERRNO_FUNC() { return &kel::netware::t_errno_value; }

int32_t T_OPEN(const char* path, int32_t oflag, t_info* info) {
  if (path == nullptr || std::strcmp(path, kSpxDevice) != 0) return Fail(TSYSERR);
  if ((oflag & kTliReadWrite) == 0) return Fail(TBADFLAG);
  auto endpoint = std::make_shared<Endpoint>();
  endpoint->nonblocking = (oflag & kTliNonBlocking) != 0;
  int32_t fd;
  {
    std::lock_guard<std::mutex> lock(kel::netware::g_mu);
    endpoint->tsdu = kel::netware::MachineTsdu();
    fd = kel::netware::g_next_fd++;
    // Numbers run from 3 to 0x7FFF and then start at 3 again. They are keys of the table, not
    // descriptors of the operating system.
    if (kel::netware::g_next_fd > 0x7FFF) kel::netware::g_next_fd = 3;
    kel::netware::Table()[fd] = endpoint;
  }
  // Called after the lock's block has ended, since T_GETINFO takes g_mu again through Find.
  if (info != nullptr) T_GETINFO(fd, info);
  return fd;
}

int32_t T_GETINFO(int32_t fd, t_info* info) {
  auto endpoint = Find(fd);
  if (!endpoint) return Fail(TBADF);
  *info = t_info{static_cast<int32_t>(kSpxAddressSize), -2, endpoint->tsdu, -2, -2, -2,
                 T_COTS_ORD};
  return 0;
}

// Only the port, the last two bytes of the requested address, is used; the IPv4 address comes from
// the machine. Without a requested address the port is 0 and the system picks one. A queue length
// above 0 makes a listening endpoint, which can neither connect nor carry data.
int32_t T_BIND(int32_t fd, t_bind* req, t_bind* ret) {
  auto endpoint = Find(fd);
  if (!endpoint) return Fail(TBADF);
  if (endpoint->sock >= 0) return Fail(TOUTSTATE);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = kel::netware::BindAddress();
  uint32_t qlen = 0;
  if (req != nullptr) {
    qlen = req->qlen;
    if (req->addr.len != 0) {
      if (req->addr.len != kSpxAddressSize || req->addr.buf == nullptr) return Fail(TBADADDR);
      std::memcpy(&sin.sin_port, req->addr.buf + 10, 2);
    }
  }
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return Fail(TSYSERR);
  const int one = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(sock, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    close(sock);
    return Fail(error == EADDRINUSE ? TNOADDR : error == EACCES ? TACCES : TSYSERR);
  }
  if (qlen > 0 && listen(sock, static_cast<int>(qlen)) != 0) {
    close(sock);
    return Fail(TSYSERR);
  }
  if (endpoint->nonblocking) kel::netware::SetNonBlocking(sock, true);
  endpoint->sock = sock;
  endpoint->listening = qlen > 0;
  if (ret != nullptr) {
    socklen_t len = sizeof sin;
    // Reads back the real port, which matters when the system chose it.
    getsockname(sock, reinterpret_cast<sockaddr*>(&sin), &len);
    // The bind is already complete here, so an endpoint that reports TBUFOVFLW stays bound.
    if (ret->addr.maxlen < kSpxAddressSize || ret->addr.buf == nullptr) return Fail(TBUFOVFLW);
    kel::netware::MakeSpxAddress(sin.sin_addr.s_addr, sin.sin_port, ret->addr.buf);
    ret->addr.len = kSpxAddressSize;
    ret->qlen = qlen;
  }
  return 0;
}

int32_t T_UNBIND(int32_t fd) {
  auto endpoint = Find(fd);
  if (!endpoint) return Fail(TBADF);
  if (endpoint->sock < 0) return Fail(TOUTSTATE);
  // Connections listed but not yet accepted belong to this endpoint, so they are reset before
  // their numbers are forgotten.
  for (auto& [sequence, sock] : endpoint->indications) kel::netware::Reset(sock);
  endpoint->indications.clear();
  close(endpoint->sock);
  endpoint->sock = -1;
  endpoint->listening = false;
  return 0;
}

// The entry leaves the table under the lock, so of two threads closing the same number one gets
// TBADF. The sockets are closed after the lock is released.
int32_t T_CLOSE(int32_t fd) {
  std::shared_ptr<Endpoint> endpoint;
  {
    std::lock_guard<std::mutex> lock(kel::netware::g_mu);
    auto it = kel::netware::Table().find(fd);
    if (it == kel::netware::Table().end()) return Fail(TBADF);
    endpoint = it->second;
    kel::netware::Table().erase(it);
  }
  for (auto& [sequence, sock] : endpoint->indications) kel::netware::Reset(sock);
  if (endpoint->sock >= 0) close(endpoint->sock);
  return 0;
}

// Returns a zeroed structure, with an address buffer in a second block when `fields` includes
// T_ADDR. T_FREE must be given the same struct_type, as that tells it whether there is an address
// buffer to free.
void* T_ALLOC(int32_t fd, int32_t struct_type, int32_t fields) {
  if (!Find(fd)) {
    Fail(TBADF);
    return nullptr;
  }
  auto make_addr = [&](netbuf* addr) {
    if ((fields & T_ADDR) == 0) return true;
    addr->buf = static_cast<char*>(std::calloc(1, kSpxAddressSize));
    addr->maxlen = kSpxAddressSize;
    return addr->buf != nullptr;
  };
  switch (struct_type) {
    case T_BIND_STR: {
      auto* bind = static_cast<t_bind*>(std::calloc(1, sizeof(t_bind)));
      if (bind != nullptr && make_addr(&bind->addr)) return bind;
      std::free(bind);
      break;
    }
    case T_CALL_STR: {
      auto* call = static_cast<t_call*>(std::calloc(1, sizeof(t_call)));
      if (call != nullptr && make_addr(&call->addr)) return call;
      std::free(call);
      break;
    }
    case T_DIS_STR:
      return std::calloc(1, sizeof(t_discon));
    default:
      Fail(TNOTSUPPORT);
      return nullptr;
  }
  Fail(TSYSERR);
  return nullptr;
}

int32_t T_FREE(void* ptr, int32_t struct_type) {
  if (ptr == nullptr) return 0;
  if (struct_type == T_BIND_STR) std::free(static_cast<t_bind*>(ptr)->addr.buf);
  if (struct_type == T_CALL_STR) std::free(static_cast<t_call*>(ptr)->addr.buf);
  std::free(ptr);
  return 0;
}

int32_t T_CONNECT(int32_t fd, t_call* sndcall, t_call* rcvcall) {
  auto endpoint = Find(fd);
  if (!endpoint) return Fail(TBADF);
  if (endpoint->sock < 0 || endpoint->listening) return Fail(TOUTSTATE);
  sockaddr_in to;
  if (sndcall == nullptr || sndcall->addr.len != kSpxAddressSize || sndcall->addr.buf == nullptr ||
      !kel::netware::DecodeAddress(sndcall->addr.buf, &to))
    return Fail(TBADADDR);
  // A connect that hangs (a node that never answers) fails after a bounded time.
  kel::netware::SetNonBlocking(endpoint->sock, true);
  // The socket is non-blocking at this point even for a blocking endpoint, so WaitFor can limit
  // the wait. A non-blocking endpoint waits here too, and the endpoint's own mode is restored
  // afterwards.
  int rc = connect(endpoint->sock, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (rc != 0 && errno == EINPROGRESS) {
    const int events =
        kel::netware::WaitFor(endpoint->sock, POLLOUT, kel::netware::kConnectLimitMs);
    // A refused connect also makes the socket writable, so SO_ERROR decides. On a time-out rc
    // stays non-zero and the call fails with TLOOK.
    int error = 0;
    socklen_t len = sizeof error;
    if (events > 0 && getsockopt(endpoint->sock, SOL_SOCKET, SO_ERROR, &error, &len) == 0 &&
        error == 0)
      rc = 0;
  }
  kel::netware::SetNonBlocking(endpoint->sock, endpoint->nonblocking);
  if (rc != 0) return Fail(TLOOK);
  kel::netware::TuneConnection(endpoint->sock);
  if (rcvcall != nullptr && rcvcall->addr.buf != nullptr &&
      rcvcall->addr.maxlen >= kSpxAddressSize) {
    std::memcpy(rcvcall->addr.buf, sndcall->addr.buf, kSpxAddressSize);
    rcvcall->addr.len = kSpxAddressSize;
  }
  return 0;
}

// Takes one connection off the kernel's queue and keeps it under a new sequence number, which the
// caller passes to T_ACCEPT or T_SNDDIS. Whether it waits for a connection depends on the
// endpoint's mode.
int32_t T_LISTEN(int32_t fd, t_call* call) {
  auto endpoint = Find(fd);
  if (!endpoint) return Fail(TBADF);
  if (!endpoint->listening) return Fail(TOUTSTATE);
  if (call == nullptr || call->addr.buf == nullptr || call->addr.maxlen < kSpxAddressSize)
    return Fail(TBUFOVFLW);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  int sock;
  do {
    sock = accept4(endpoint->sock, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
  } while (sock < 0 && errno == EINTR);
  if (sock < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(TNODATA);
    // The caller gave up before it was accepted; this is reported as if nobody had called.
    if (errno == ECONNABORTED) return Fail(TNODATA);
    return Fail(TSYSERR);
  }
  const int32_t sequence = endpoint->next_sequence++;
  endpoint->indications[sequence] = sock;
  kel::netware::MakeSpxAddress(from.sin_addr.s_addr, from.sin_port, call->addr.buf);
  call->addr.len = kSpxAddressSize;
  call->sequence = sequence;
  return 0;
}

// Moves the connection to `resfd`, which must be bound and not listening. The checks come before
// any change, so after a failure the indication is still there to be accepted or refused.
int32_t T_ACCEPT(int32_t fd, int32_t resfd, t_call* call) {
  auto endpoint = Find(fd);
  auto target = Find(resfd);
  if (!endpoint || !target || fd == resfd) return Fail(TBADF);
  if (call == nullptr) return Fail(TBADSEQ);
  auto it = endpoint->indications.find(call->sequence);
  if (it == endpoint->indications.end()) return Fail(TBADSEQ);
  if (target->sock < 0 || target->listening) return Fail(TOUTSTATE);
  // The target's own bound socket served only to put it in the right state; the accepted one
  // replaces it and takes over the target's blocking mode.
  close(target->sock);
  target->sock = it->second;
  endpoint->indications.erase(it);
  kel::netware::TuneConnection(target->sock);
  kel::netware::SetNonBlocking(target->sock, target->nonblocking);
  return 0;
}

// Returns the number of bytes taken, which can be less than asked on a non-blocking endpoint: if
// 1000 of 4096 bytes fit, the answer is 1000 and the caller sends the rest. TFLOW means that
// nothing was taken.
int32_t T_SND(int32_t fd, const char* buf, uint32_t nbytes, int32_t /*flags*/) {
  auto endpoint = Find(fd);
  if (!endpoint) return Fail(TBADF);
  if (endpoint->sock < 0 || endpoint->listening) return Fail(TOUTSTATE);
  // With a limit of 1024, a send of 1025 bytes is refused whole.
  if (endpoint->tsdu > 0 && nbytes > static_cast<uint32_t>(endpoint->tsdu)) return Fail(TBADDATA);
  {
    std::lock_guard<std::mutex> lock(kel::netware::g_mu);
    if (kel::netware::g_send_observer) (*kel::netware::g_send_observer)(fd, nbytes);
  }
  uint32_t sent = 0;
  while (sent < nbytes) {
    const ssize_t n = send(endpoint->sock, buf + sent, nbytes - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (sent == 0) return Fail(TFLOW);
        return static_cast<int32_t>(sent);
      }
      return Fail(TLOOK);
    }
    sent += static_cast<uint32_t>(n);
  }
  return static_cast<int32_t>(sent);
}

// TCP keeps no message boundaries, so one send may arrive in several pieces and `flags` is set to
// 0. On TLOOK the caller can ask T_LOOK which event is pending.
int32_t T_RCV(int32_t fd, char* buf, uint32_t nbytes, int32_t* flags) {
  auto endpoint = Find(fd);
  if (!endpoint) return Fail(TBADF);
  if (endpoint->sock < 0 || endpoint->listening) return Fail(TOUTSTATE);
  if (flags != nullptr) *flags = 0;
  for (;;) {
    const ssize_t n = recv(endpoint->sock, buf, nbytes, 0);
    if (n > 0) return static_cast<int32_t>(n);
    if (n == 0) return Fail(TLOOK);  // an orderly release is pending
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(TNODATA);
    return Fail(TLOOK);  // a disconnect is pending
  }
}

// Ends the sending direction only; data from the peer can still be received.
int32_t T_SNDREL(int32_t fd) {
  auto endpoint = Find(fd);
  if (!endpoint) return Fail(TBADF);
  if (endpoint->sock < 0 || shutdown(endpoint->sock, SHUT_WR) != 0) return Fail(TOUTSTATE);
  return 0;
}

// Consumes nothing from the socket: the end of the stream stays visible, so T_LOOK goes on
// answering T_EV_ORDREL.
int32_t T_RCVREL(int32_t fd) {
  auto endpoint = Find(fd);
  if (!endpoint) return Fail(TBADF);
  return endpoint->sock < 0 ? Fail(TOUTSTATE) : 0;
}

// On a listening endpoint this refuses the one indication named by call->sequence and keeps
// listening. On any other it aborts the connection and leaves the endpoint without a socket, so
// T_BIND must come before the next T_CONNECT.
int32_t T_SNDDIS(int32_t fd, t_call* call) {
  auto endpoint = Find(fd);
  if (!endpoint) return Fail(TBADF);
  if (endpoint->listening) {
    if (call == nullptr) return Fail(TBADSEQ);
    auto it = endpoint->indications.find(call->sequence);
    if (it == endpoint->indications.end()) return Fail(TBADSEQ);
    kel::netware::Reset(it->second);
    endpoint->indications.erase(it);
    return 0;
  }
  if (endpoint->sock < 0) return Fail(TOUTSTATE);
  kel::netware::Reset(endpoint->sock);
  endpoint->sock = -1;
  return 0;
}

int32_t T_RCVDIS(int32_t fd, t_discon* discon) {
  auto endpoint = Find(fd);
  if (!endpoint) return Fail(TBADF);
  if (discon != nullptr) discon->reason = 0;
  return 0;
}

int32_t T_LOOK(int32_t fd) {
  auto endpoint = Find(fd);
  if (!endpoint) return Fail(TBADF);
  if (endpoint->sock < 0) return 0;
  if (endpoint->listening) {
    // An indication already taken from the kernel no longer makes the socket readable, so the
    // parked ones are checked first.
    if (!endpoint->indications.empty()) return T_EV_LISTEN;
    return kel::netware::WaitFor(endpoint->sock, POLLIN, 0) > 0 ? T_EV_LISTEN : 0;
  }
  const int events = kel::netware::WaitFor(endpoint->sock, POLLIN, 0);
  if (events <= 0) return 0;
  char byte;
  // Peeks so the byte remains for T_RCV. One byte tells data, end of stream and error apart, which
  // poll's flags alone do not do reliably.
  const ssize_t n = recv(endpoint->sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return T_EV_DATA;
  if (n == 0) return T_EV_ORDREL;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  return T_EV_DISCONNECT;
}

// Stores the mode as well as applying it, so that a later T_BIND or T_ACCEPT gives it to the new
// socket.
int32_t T_BLOCKING(int32_t fd) {
  auto endpoint = Find(fd);
  if (!endpoint) return Fail(TBADF);
  endpoint->nonblocking = false;
  if (endpoint->sock >= 0) kel::netware::SetNonBlocking(endpoint->sock, false);
  return 0;
}

int32_t T_NONBLOCKING(int32_t fd) {
  auto endpoint = Find(fd);
  if (!endpoint) return Fail(TBADF);
  endpoint->nonblocking = true;
  if (endpoint->sock >= 0) kel::netware::SetNonBlocking(endpoint->sock, true);
  return 0;
}

void T_ERROR(const char* message) {
  // Indexed by error code, so the order must match the codes. The entries cover 0 to 18; 19 or a
  // negative code prints "unknown error".
  static const char* const kTexts[] = {
      "no error",          "incorrect address format", "incorrect options format",
      "illegal permissions", "illegal file descriptor", "could not allocate address",
      "out of state",      "bad call sequence number", "system error",
      "event requires attention", "illegal amount of data", "buffer not large enough",
      "flow control",      "no data",                  "no disconnect indication",
      "no unit data error", "bad flags",                "no orderly release indication",
      "not supported",
  };
  const int32_t error = kel::netware::t_errno_value;
  const char* text =
      error >= 0 && error < static_cast<int32_t>(sizeof kTexts / sizeof *kTexts) ? kTexts[error]
                                                                                  : "unknown error";
  std::fprintf(stderr, "%s: %s\n", message != nullptr ? message : "", text);
}

// Looks the endpoints up once, then polls in slices until one is ready or the virtual time is up.
// The list of sockets is rebuilt for each slice, so a socket replaced meanwhile by T_ACCEPT is
// picked up in the next one.
int32_t POLL(NwPollFd* fds, uint32_t count, int32_t timeout_ms) {
  if (fds == nullptr && count > 0) return Fail(TSYSERR);
  std::vector<std::shared_ptr<Endpoint>> endpoints(count);
  for (uint32_t i = 0; i < count; ++i) endpoints[i] = Find(fds[i].fd);
  const uint64_t deadline = timeout_ms < 0 ? 0 : kel::NowMs() + static_cast<uint64_t>(timeout_ms);
  for (;;) {
    std::vector<pollfd> real(count);
    int ready = 0;
    for (uint32_t i = 0; i < count; ++i) {
      fds[i].revents = 0;
      if (!endpoints[i] || endpoints[i]->sock < 0) {
        fds[i].revents = POLLNVAL;
        // poll skips a negative descriptor, which keeps index i the same in `real` and `fds`.
        real[i] = {-1, 0, 0};
        ++ready;
      } else if (endpoints[i]->listening && !endpoints[i]->indications.empty()) {
        fds[i].revents = static_cast<int16_t>(fds[i].events & POLLIN);
        real[i] = {-1, 0, 0};
        if (fds[i].revents) ++ready;
      } else {
        real[i] = {endpoints[i]->sock, fds[i].events, 0};
      }
    }
    // Some answers are known without polling. The call then returns at once, and the remaining
    // entries show no events even if their sockets have some.
    if (ready > 0) return ready;
    const int n = poll(real.data(), count, kel::netware::SliceMs(timeout_ms, deadline));
    if (n < 0 && errno != EINTR) return Fail(TSYSERR);
    if (n > 0) {
      for (uint32_t i = 0; i < count; ++i) {
        fds[i].revents = real[i].revents;
        if (fds[i].revents) ++ready;
      }
      return ready;
    }
    if (timeout_ms >= 0 && kel::NowMs() >= deadline) return 0;
  }
}
