// Winsock over Linux sockets for AF_INET. This file sees both the Linux socket headers and the
// neutral stand-in headers: Linux names are written with a leading "::", the stand-in's
// structures as kel::winsock types.
#include "platform/win32/winsock/inet_provider.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/core/machine.h"
#include "platform/win32/winsock/wsa_error.h"

namespace kel::winsock {
namespace {

// SOMAXCONN of the platform's socket API, the largest backlog it takes.
constexpr int32_t kPlatformMaxBacklog = 5;

// Stores the error for WSAGetLastError and returns SOCKET_ERROR, so a method can fail in a single
// return statement. Helpers that return a WSAE code themselves do not store it; their callers pass
// it through here.
int32_t Fail(int32_t wsa_error) {
  WSASetLastError(wsa_error);
  return SOCKET_ERROR;
}
// Call it directly after the failing system call, since a later call may overwrite errno.
int32_t FailErrno() { return Fail(WsaErrorFromErrno(errno)); }
// The same for methods that return a socket, whose failure value is INVALID_SOCKET.
SOCKET FailSocket(int32_t wsa_error) {
  WSASetLastError(wsa_error);
  return INVALID_SOCKET;
}

// A SOCKET is the Linux descriptor itself, with no table in between. Nothing is checked here; a
// value that is not an open descriptor is left to the kernel to refuse.
int Fd(SOCKET s) { return static_cast<int>(s); }

constexpr int32_t kAddressSize = static_cast<int32_t>(sizeof(kel::winsock::sockaddr_in));

// Reads the platform's 16-byte IPv4 address area into a Linux address.
int32_t ToLinux(const kel::winsock::sockaddr* name, int32_t namelen, ::sockaddr_in* out) {
  // Returns 0 or a WSAE code without storing it. A longer area is accepted and only the first 16
  // bytes are read.
  if (name == nullptr || namelen < kAddressSize) return WSAEFAULT;
  kel::winsock::sockaddr_in in;
  // Copied rather than cast, because the caller's area need not be aligned for the structure.
  std::memcpy(&in, name, sizeof in);
  if (in.sin_family != kAfInet) return WSAEAFNOSUPPORT;
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  // Port and address are in network byte order on both sides, so they are copied without swapping.
  out->sin_port = in.sin_port;
  out->sin_addr.s_addr = in.sin_addr.s_addr;
  return 0;
}

// Writes a Linux IPv4 address into the caller's 16-byte area.
int32_t FromLinux(const ::sockaddr_in& address, kel::winsock::sockaddr* name, int32_t* namelen) {
  // Checked before anything is written, so a short area leaves both the address and its length
  // untouched.
  if (name == nullptr || namelen == nullptr || *namelen < kAddressSize) return WSAEFAULT;
  kel::winsock::sockaddr_in out;
  std::memset(&out, 0, sizeof out);
  out.sin_family = kAfInet;
  out.sin_port = address.sin_port;
  out.sin_addr.s_addr = address.sin_addr.s_addr;
  std::memcpy(name, &out, sizeof out);
  *namelen = kAddressSize;
  return 0;
}

// Gives the Linux SOCK_ value, or -1 with errno set when the descriptor is not a usable socket.
int LinuxSocketType(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return -1;
  return type;
}

// Port 0 means not yet bound, since binding a stream or datagram socket to port 0 makes the kernel
// choose a real port. If getsockname fails the answer is false, so the caller carries on and its
// own system call reports the error.
bool IsUnbound(int fd) {
  ::sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  socklen_t len = sizeof address;
  if (::getsockname(fd, reinterpret_cast<::sockaddr*>(&address), &len) != 0) return false;
  return address.sin_port == 0;
}

// A machine with an address of its own speaks from it: an unbound socket is bound to it before
// it connects or sends. False with errno set when that bind fails.
bool BindMachineAddressIfUnbound(int fd) {
  // An address of 0 means the machine has none of its own, and the choice of source address stays
  // with the kernel.
  const uint32_t own = MachineAddress();
  if (own == 0 || !IsUnbound(fd)) return true;
  ::sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = own;
  // The port is left at 0, so the kernel picks a free one. From then on the socket no longer
  // counts as unbound, and later sends skip the bind.
  return ::bind(fd, reinterpret_cast<::sockaddr*>(&address), sizeof address) == 0;
}

// Translates flag by flag, because the numbers need not agree between the two systems. Bits
// outside the allowed mask are dropped silently, so callers reject them first with FlagsValid and
// then pass ~0.
int LinuxFlags(int32_t flags, int32_t allowed) {
  int out = 0;
  if (flags & allowed & kMsgOob) out |= MSG_OOB;
  if (flags & allowed & kMsgPeek) out |= MSG_PEEK;
  if (flags & allowed & kMsgDontRoute) out |= MSG_DONTROUTE;
  return out;
}

// True when no bit lies outside the mask. For example, kMsgPeek passed to Send is refused, while
// the same flag passed to Recv is accepted.
bool FlagsValid(int32_t flags, int32_t allowed) { return (flags & ~allowed) == 0; }

// Errors of accept that belong to the connection being accepted, not to the listener: Linux
// reports them on accept, and the advice is to accept the next connection instead.
bool IsAcceptTransient(int err) {
  switch (err) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return true;
    // Other errors go back to the caller, among them EAGAIN from a non-blocking listener and
    // EINTR.
    default:
      return false;
  }
}

// A connect that a signal interrupted goes on in the kernel; wait for its end instead of
// starting it again (which would answer EALREADY).
int32_t FinishInterruptedConnect(int fd) {
  for (;;) {
    ::pollfd p;
    p.fd = fd;
    // A connecting socket becomes writable when the attempt ends, whether it succeeded or failed,
    // so the poll result alone does not tell which.
    p.events = POLLOUT;
    p.revents = 0;
    // No time limit: the wait lasts as long as the kernel keeps trying. A further signal just
    // restarts the poll.
    const int rc = ::poll(&p, 1, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return FailErrno();
    break;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return FailErrno();
  // The outcome of the connect is the value read from SO_ERROR, not errno, which is why FailErrno
  // would report the wrong thing here.
  if (err != 0) return Fail(WsaErrorFromErrno(err));
  return 0;
}

// Reads a 4-byte option value from a buffer that may be unaligned. Longer buffers are accepted and
// the extra bytes ignored; the returned code is for the caller to pass to Fail.
int32_t ReadInt(const char* optval, int32_t optlen, int* value) {
  if (optval == nullptr || optlen < 4) return WSAEFAULT;
  int32_t v;
  std::memcpy(&v, optval, 4);
  *value = v;
  return 0;
}

// The counterpart of ReadInt: needs room for 4 bytes and sets the length to 4, even if the caller
// offered more.
int32_t WriteInt(int32_t value, char* optval, int32_t* optlen) {
  if (optval == nullptr || optlen == nullptr || *optlen < 4) return WSAEFAULT;
  std::memcpy(optval, &value, 4);
  *optlen = 4;
  return 0;
}

// Linux counterpart of a SOL_SOCKET option that holds an int, or -1.
int LinuxIntOption(int32_t optname) {
  // Only options whose value passes through as an int belong here. Linger, timeouts, the pending
  // error and the socket type need conversion and have their own cases in SetSockOpt and
  // GetSockOpt.
  switch (optname) {
    case kSoDebug: return SO_DEBUG;
    case kSoReuseAddr: return SO_REUSEADDR;
    case kSoKeepAlive: return SO_KEEPALIVE;
    case kSoDontRoute: return SO_DONTROUTE;
    case kSoBroadcast: return SO_BROADCAST;
    case kSoOobInline: return SO_OOBINLINE;
    case kSoSndBuf: return SO_SNDBUF;
    case kSoRcvBuf: return SO_RCVBUF;
    default: return -1;
  }
}

// Has no fields: all state lives in the kernel behind the descriptor, so one instance serves all
// sockets. Methods check the arguments first, translate them to Linux terms, make the system call
// and translate the result or errno back.
class InetSocketProvider final : public SocketProvider {
 public:
  SOCKET Socket(int32_t af, int32_t type, int32_t protocol) override {
    if (af != kAfInet) return FailSocket(WSAEAFNOSUPPORT);
    int linux_type;
    switch (type) {
      case kSockStream: linux_type = SOCK_STREAM; break;
      case kSockDgram: linux_type = SOCK_DGRAM; break;
      case kSockRaw: linux_type = SOCK_RAW; break;
      default: return FailSocket(WSAESOCKTNOSUPPORT);
    }
    // SOCK_CLOEXEC keeps the socket out of programs that this process starts. The protocol number
    // is passed on unchanged.
    const int fd = ::socket(AF_INET, linux_type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return FailSocket(WsaErrorFromErrno(errno));
    if (linux_type == SOCK_STREAM) {
      // The platform lets a stream socket bind a port that closed connections still hold in
      // TIME_WAIT; Linux does so only with SO_REUSEADDR (which still refuses a second listener).
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    return static_cast<SOCKET>(fd);
  }

  int32_t Bind(SOCKET s, const kel::winsock::sockaddr* name, int32_t namelen) override {
    ::sockaddr_in address;
    if (int32_t e = ToLinux(name, namelen, &address)) return Fail(e);
    // Binding to "any address" is narrowed to the machine's own, so machines with different
    // addresses on one host can each use the same port. For a machine without an address
    // MachineAddress gives 0, which is INADDR_ANY again.
    if (address.sin_addr.s_addr == htonl(INADDR_ANY)) address.sin_addr.s_addr = MachineAddress();
    if (::bind(Fd(s), reinterpret_cast<::sockaddr*>(&address), sizeof address) != 0)
      return FailErrno();
    return 0;
  }

  int32_t Listen(SOCKET s, int32_t backlog) override {
    // Linux would give an unbound socket a port of its own choosing and listen there; here the
    // caller must bind first.
    if (IsUnbound(Fd(s))) return Fail(WSAEINVAL);
    // The platform's maximum backlog (SOMAXCONN, 5) asks for the longest queue there is; here
    // that is the kernel's, which caps what it is given at net.core.somaxconn. A queue of 5
    // would drop the SYNs of a burst of connects, each then waiting a second for a retransmit.
    if (backlog >= kPlatformMaxBacklog) backlog = INT32_MAX;
    // A request for 4 reaches the kernel as 4, while 5 or more arrives as INT32_MAX.
    if (::listen(Fd(s), backlog) != 0) return FailErrno();
    return 0;
  }

  SOCKET Accept(SOCKET s, kel::winsock::sockaddr* addr, int32_t* addrlen) override {
    // Checked before accepting: once accept4 has returned, the connection is off the queue and a
    // failure would lose it. Without addr, addrlen is not looked at.
    if (addr != nullptr && (addrlen == nullptr || *addrlen < kAddressSize))
      return FailSocket(WSAEFAULT);
    for (;;) {
      ::sockaddr_in peer;
      std::memset(&peer, 0, sizeof peer);
      socklen_t len = sizeof peer;
      const int fd = ::accept4(Fd(s), reinterpret_cast<::sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        // Drops the failed connection and tries the next. On a non-blocking listener the loop ends
        // with EAGAIN when the queue is empty; a blocking one waits.
        if (IsAcceptTransient(errno)) continue;
        return FailSocket(WsaErrorFromErrno(errno));
      }
      // Cannot fail, as the area was checked on entry.
      if (addr != nullptr) FromLinux(peer, addr, addrlen);
      return static_cast<SOCKET>(fd);
    }
  }

  int32_t Connect(SOCKET s, const kel::winsock::sockaddr* name, int32_t namelen) override {
    ::sockaddr_in address;
    if (int32_t e = ToLinux(name, namelen, &address)) return Fail(e);
    // Linux would treat this destination as the local host, so it is refused before the system
    // call.
    if (address.sin_addr.s_addr == htonl(INADDR_ANY)) return Fail(WSAEADDRNOTAVAIL);
    // Must come before connect, which would otherwise let the kernel choose the source address.
    if (!BindMachineAddressIfUnbound(Fd(s))) return FailErrno();
    if (::connect(Fd(s), reinterpret_cast<::sockaddr*>(&address), sizeof address) == 0) return 0;
    // The attempt is still running after EINTR, so the result is collected rather than reported as
    // an error.
    if (errno == EINTR) return FinishInterruptedConnect(Fd(s));
    return FailErrno();
  }

  int32_t Send(SOCKET s, const char* buf, int32_t len, int32_t flags) override {
    // A negative length would turn into a huge size_t in the cast below.
    if (len < 0) return Fail(WSAEINVAL);
    if (!FlagsValid(flags, kMsgOob | kMsgDontRoute)) return Fail(WSAEOPNOTSUPP);
    // MSG_NOSIGNAL makes sending on a connection closed by the peer return EPIPE as an ordinary
    // error; otherwise SIGPIPE would by default end the process.
    const ssize_t n =
        ::send(Fd(s), buf, static_cast<size_t>(len), LinuxFlags(flags, ~0) | MSG_NOSIGNAL);
    if (n < 0) return FailErrno();
    // The count may be less than len on a stream, and the caller has to send the rest. It fits in
    // 32 bits because it cannot exceed len.
    return static_cast<int32_t>(n);
  }

  int32_t Recv(SOCKET s, char* buf, int32_t len, int32_t flags) override {
    if (len < 0) return Fail(WSAEINVAL);
    if (!FlagsValid(flags, kMsgOob | kMsgPeek)) return Fail(WSAEOPNOTSUPP);
    const ssize_t n = ::recv(Fd(s), buf, static_cast<size_t>(len), LinuxFlags(flags, ~0));
    if (n < 0) return FailErrno();
    // On a stream, 0 for a nonzero len means that the peer has finished sending.
    return static_cast<int32_t>(n);
  }

  int32_t SendTo(SOCKET s, const char* buf, int32_t len, int32_t flags,
                 const kel::winsock::sockaddr* to, int32_t tolen) override {
    if (len < 0) return Fail(WSAEINVAL);
    if (!FlagsValid(flags, kMsgOob | kMsgDontRoute)) return Fail(WSAEOPNOTSUPP);
    const int linux_flags = LinuxFlags(flags, ~0) | MSG_NOSIGNAL;
    ssize_t n;
    // Without a destination this is a plain send to the connected peer, and tolen is ignored.
    if (to == nullptr) {
      n = ::send(Fd(s), buf, static_cast<size_t>(len), linux_flags);
    } else {
      ::sockaddr_in address;
      if (int32_t e = ToLinux(to, tolen, &address)) return Fail(e);
      if (address.sin_addr.s_addr == htonl(INADDR_ANY)) return Fail(WSAEADDRNOTAVAIL);
      // The same step as in Connect: the first datagram from an unbound socket must already carry
      // the machine's address as its source.
      if (!BindMachineAddressIfUnbound(Fd(s))) return FailErrno();
      n = ::sendto(Fd(s), buf, static_cast<size_t>(len), linux_flags,
                   reinterpret_cast<::sockaddr*>(&address), sizeof address);
    }
    if (n < 0) return FailErrno();
    return static_cast<int32_t>(n);
  }

  int32_t RecvFrom(SOCKET s, char* buf, int32_t len, int32_t flags,
                   kel::winsock::sockaddr* from, int32_t* fromlen) override {
    if (len < 0) return Fail(WSAEINVAL);
    if (!FlagsValid(flags, kMsgOob | kMsgPeek)) return Fail(WSAEOPNOTSUPP);
    // Checked before receiving, because a datagram that has been read is gone from the queue.
    if (from != nullptr && (fromlen == nullptr || *fromlen < kAddressSize)) return Fail(WSAEFAULT);
    int linux_flags = LinuxFlags(flags, ~0);
    // Only for datagrams: on a stream MSG_TRUNC would throw the bytes away.
    const bool datagram = LinuxSocketType(Fd(s)) == SOCK_DGRAM;
    // With this flag Linux returns the datagram's full length instead of the number of bytes
    // copied, which is how truncation is noticed below.
    if (datagram) linux_flags |= MSG_TRUNC;
    ::sockaddr_in peer;
    std::memset(&peer, 0, sizeof peer);
    socklen_t peer_len = sizeof peer;
    const ssize_t n = ::recvfrom(Fd(s), buf, static_cast<size_t>(len), linux_flags,
                                 reinterpret_cast<::sockaddr*>(&peer), &peer_len);
    if (n < 0) return FailErrno();
    // On a connected stream the kernel need not supply an address. Then from and fromlen stay as
    // the caller left them.
    if (from != nullptr && peer_len >= sizeof peer && peer.sin_family == AF_INET)
      FromLinux(peer, from, fromlen);
    // A 1500-byte datagram read into 512 bytes gives n = 1500: the buffer holds the first 512
    // bytes and the sender's address is filled in, but the call reports WSAEMSGSIZE.
    if (datagram && n > len) return Fail(WSAEMSGSIZE);
    return static_cast<int32_t>(n);
  }

  int32_t Shutdown(SOCKET s, int32_t how) override {
    int linux_how;
    switch (how) {
      case kSdReceive: linux_how = SHUT_RD; break;
      case kSdSend: linux_how = SHUT_WR; break;
      case kSdBoth: linux_how = SHUT_RDWR; break;
      default: return Fail(WSAEINVAL);
    }
    if (::shutdown(Fd(s), linux_how) != 0) return FailErrno();
    return 0;
  }

  int32_t Close(SOCKET s) override {
    // Linux releases the descriptor even when close answers EINTR; never close it twice.
    if (::close(Fd(s)) != 0 && errno != EINTR) return FailErrno();
    return 0;
  }

  // An unknown option gives WSAENOPROTOOPT and an unknown level WSAEINVAL. Values are converted
  // before the system call, since layouts and units differ for linger and the timeouts.
  int32_t SetSockOpt(SOCKET s, int32_t level, int32_t optname, const char* optval,
                     int32_t optlen) override {
    const int fd = Fd(s);
    if (level == kIpprotoTcp) {
      if (optname != kTcpNoDelay) return Fail(WSAENOPROTOOPT);
      int v;
      if (int32_t e = ReadInt(optval, optlen, &v)) return Fail(e);
      // Whatever nonzero value the caller gives becomes 1.
      v = v != 0;
      if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) return FailErrno();
      return 0;
    }
    if (level != kSolSocket) return Fail(WSAEINVAL);
    switch (optname) {
      case kSoLinger: {
        if (optval == nullptr || optlen < static_cast<int32_t>(sizeof(kel::winsock::linger)))
          return Fail(WSAEFAULT);
        // The two linger structures differ in field width, so the fields are carried over one by
        // one instead of passing the caller's bytes to the kernel.
        kel::winsock::linger in;
        std::memcpy(&in, optval, sizeof in);
        ::linger l;
        l.l_onoff = in.l_onoff != 0;
        l.l_linger = in.l_linger;
        if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) return FailErrno();
        return 0;
      }
      case kSoDontLinger: {
        int v;
        if (int32_t e = ReadInt(optval, optlen, &v)) return Fail(e);
        ::linger l;
        socklen_t len = sizeof l;
        // Linux has no option for this, so the current linger setting is read first and only its
        // on/off field changed; the stored number of seconds survives.
        if (::getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len) != 0) return FailErrno();
        // The sense is inverted: a nonzero "don't linger" switches lingering off, and 0 switches
        // it on.
        l.l_onoff = v == 0;
        if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) return FailErrno();
        return 0;
      }
      case kSoSndTimeo:
      case kSoRcvTimeo: {
        int v;
        if (int32_t e = ReadInt(optval, optlen, &v)) return Fail(e);
        // Taken as unsigned, so -1 becomes 4294967295 ms, a timeout of about 49 days, rather than
        // a negative time the kernel would refuse. 0 means no timeout on both sides.
        const uint32_t ms = static_cast<uint32_t>(v);
        ::timeval tv;
        tv.tv_sec = ms / 1000;
        // The remainder goes into microseconds: 1500 ms gives 1 second and 500000 microseconds.
        tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
        const int name = optname == kSoSndTimeo ? SO_SNDTIMEO : SO_RCVTIMEO;
        if (::setsockopt(fd, SOL_SOCKET, name, &tv, sizeof tv) != 0) return FailErrno();
        return 0;
      }
      default: {
        const int name = LinuxIntOption(optname);
        if (name < 0) return Fail(WSAENOPROTOOPT);
        int v;
        if (int32_t e = ReadInt(optval, optlen, &v)) return Fail(e);
        // Buffer sizes are real numbers and pass unchanged; the other options in this group are
        // switches and become 0 or 1.
        if (name != SO_SNDBUF && name != SO_RCVBUF) v = v != 0;
        // Stream sockets keep SO_REUSEADDR on: it is how the platform's default bind behaves.
        if (name == SO_REUSEADDR && LinuxSocketType(fd) == SOCK_STREAM) v = 1;
        // Clearing kSoReuseAddr on a stream socket therefore succeeds, but leaves the option on.
        if (::setsockopt(fd, SOL_SOCKET, name, &v, sizeof v) != 0) return FailErrno();
        return 0;
      }
    }
  }

  // Mirrors SetSockOpt and adds options that can only be read. Null pointers are refused here for
  // all branches; the room in optval is checked by WriteInt or, for linger, in its own case.
  int32_t GetSockOpt(SOCKET s, int32_t level, int32_t optname, char* optval,
                     int32_t* optlen) override {
    const int fd = Fd(s);
    if (optval == nullptr || optlen == nullptr) return Fail(WSAEFAULT);
    int v = 0;
    socklen_t len = sizeof v;
    if (level == kIpprotoTcp) {
      if (optname != kTcpNoDelay) return Fail(WSAENOPROTOOPT);
      if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len) != 0) return FailErrno();
      if (int32_t e = WriteInt(v != 0, optval, optlen)) return Fail(e);
      return 0;
    }
    if (level != kSolSocket) return Fail(WSAEINVAL);
    switch (optname) {
      case kSoLinger:
      case kSoDontLinger: {
        ::linger l;
        socklen_t llen = sizeof l;
        if (::getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &llen) != 0) return FailErrno();
        if (optname == kSoDontLinger) {
          // The reverse of the setter: lingering off reads as 1.
          if (int32_t e = WriteInt(l.l_onoff == 0, optval, optlen)) return Fail(e);
          return 0;
        }
        if (*optlen < static_cast<int32_t>(sizeof(kel::winsock::linger))) return Fail(WSAEFAULT);
        kel::winsock::linger out;
        out.l_onoff = static_cast<uint16_t>(l.l_onoff != 0);
        // The platform's field is 16 bits wide, so the kernel's int is narrowed to it.
        out.l_linger = static_cast<uint16_t>(l.l_linger);
        std::memcpy(optval, &out, sizeof out);
        *optlen = sizeof out;
        return 0;
      }
      case kSoSndTimeo:
      case kSoRcvTimeo: {
        ::timeval tv;
        socklen_t tlen = sizeof tv;
        const int name = optname == kSoSndTimeo ? SO_SNDTIMEO : SO_RCVTIMEO;
        if (::getsockopt(fd, SOL_SOCKET, name, &tv, &tlen) != 0) return FailErrno();
        // Back to milliseconds: 1 second and 500000 microseconds give 1500.
        const int32_t ms = static_cast<int32_t>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
        if (int32_t e = WriteInt(ms, optval, optlen)) return Fail(e);
        return 0;
      }
      case kSoError: {
        // Reading SO_ERROR also clears it in the kernel, so a second read returns 0 unless a new
        // error has occurred.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &v, &len) != 0) return FailErrno();
        // The pending error is a Linux errno and is translated before the caller sees it; 0 stays
        // 0.
        if (int32_t e = WriteInt(v == 0 ? 0 : WsaErrorFromErrno(v), optval, optlen)) return Fail(e);
        return 0;
      }
      case kSoType: {
        const int type = LinuxSocketType(fd);
        if (type < 0) return FailErrno();
        // A type outside these three is returned as its Linux number.
        int32_t out = type == SOCK_STREAM ? kSockStream
                      : type == SOCK_DGRAM ? kSockDgram
                      : type == SOCK_RAW   ? kSockRaw
                                           : type;
        if (int32_t e = WriteInt(out, optval, optlen)) return Fail(e);
        return 0;
      }
      case kSoAcceptConn: {
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &v, &len) != 0) return FailErrno();
        if (int32_t e = WriteInt(v != 0, optval, optlen)) return Fail(e);
        return 0;
      }
      default: {
        const int name = LinuxIntOption(optname);
        if (name < 0) return Fail(WSAENOPROTOOPT);
        if (::getsockopt(fd, SOL_SOCKET, name, &v, &len) != 0) return FailErrno();
        // Switches are reduced to 0 or 1. Buffer sizes are returned as the kernel reports them,
        // and Linux reports twice the requested size.
        if (name != SO_SNDBUF && name != SO_RCVBUF) v = v != 0;
        if (int32_t e = WriteInt(v, optval, optlen)) return Fail(e);
        return 0;
      }
    }
  }

  // Differs from GetPeerName only in the system call handed to NameCall, which does the checks and
  // the conversion for both.
  int32_t GetSockName(SOCKET s, kel::winsock::sockaddr* name, int32_t* namelen) override {
    return NameCall(s, name, namelen, ::getsockname);
  }

  int32_t GetPeerName(SOCKET s, kel::winsock::sockaddr* name, int32_t* namelen) override {
    return NameCall(s, name, namelen, ::getpeername);
  }

  int32_t IoctlSocket(SOCKET s, int32_t cmd, ULONG* argp) override {
    if (argp == nullptr) return Fail(WSAEFAULT);
    const int fd = Fd(s);
    if (cmd == kFionBio) {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags < 0) return FailErrno();
      // Only the O_NONBLOCK bit changes; the descriptor's other status flags are read first and
      // written back as they were.
      const int wanted = *argp != 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
      if (::fcntl(fd, F_SETFL, wanted) != 0) return FailErrno();
      return 0;
    }
    if (cmd == kFionRead) {
      // The kernel writes an int, so it goes through a local variable of that type before being
      // widened into the caller's ULONG.
      int n = 0;
      if (::ioctl(fd, FIONREAD, &n) != 0) return FailErrno();
      *argp = static_cast<ULONG>(n);
      return 0;
    }
    return Fail(WSAEINVAL);
  }

 private:
  using NameFunction = int (*)(int, ::sockaddr*, socklen_t*);
  // Checks the caller's area, asks the kernel through the given function and converts the answer.
  // Both system calls have the same signature, which is what makes the shared body possible.
  static int32_t NameCall(SOCKET s, kel::winsock::sockaddr* name, int32_t* namelen,
                          NameFunction call) {
    if (name == nullptr || namelen == nullptr || *namelen < kAddressSize) return Fail(WSAEFAULT);
    ::sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    socklen_t len = sizeof address;
    if (call(Fd(s), reinterpret_cast<::sockaddr*>(&address), &len) != 0) return FailErrno();
    if (int32_t e = FromLinux(address, name, namelen)) return Fail(e);
    return 0;
  }
};

}  // namespace

// Created on first use, with initialisation that is safe between threads, and never deleted, so it
// can still be used while static objects are being destroyed at exit.
SocketProvider* InetProvider() {
  static InetSocketProvider* provider = new InetSocketProvider;
  return provider;
}

uint32_t MachineAddress() {
  // The shared pointer keeps the machine alive while its address text is read, even if another
  // machine becomes current meanwhile.
  std::shared_ptr<const Machine> machine = CurrentMachine();
  if (machine->address().empty()) return 0;
  ::in_addr address;
  // Text that is not a dotted IPv4 address counts as no address. The result is in network byte
  // order, ready for s_addr.
  if (::inet_pton(AF_INET, machine->address().c_str(), &address) != 1) return 0;
  return address.s_addr;
}

int32_t ResolveWithSystem(const std::string& name, size_t max_addresses,
                          std::vector<uint32_t>* addresses, std::string* canonical) {
  // Cleared first, so the outputs are empty whenever the lookup fails. Errors are returned as a
  // code and not stored; that is left to the caller.
  addresses->clear();
  canonical->clear();
  ::addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  // Fixing one socket type stops getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  ::addrinfo* result = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &result);
  if (rc != 0) {
    switch (rc) {
      case EAI_AGAIN: return WSATRY_AGAIN;
      case EAI_NONAME: return WSAHOST_NOT_FOUND;
#ifdef EAI_NODATA
      case EAI_NODATA: return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
      case EAI_ADDRFAMILY: return WSANO_DATA;
#endif
      // Failures without a closer match, such as a system error or lack of memory, are reported as
      // not recoverable.
      default: return WSANO_RECOVERY;
    }
  }
  // getaddrinfo puts the canonical name in the first entry only.
  if (result->ai_canonname != nullptr) *canonical = result->ai_canonname;
  // The limit counts addresses kept, not entries seen, so skipped duplicates do not use it up.
  for (::addrinfo* ai = result; ai != nullptr && addresses->size() < max_addresses;
       ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(::sockaddr_in)) continue;
    ::sockaddr_in address;
    std::memcpy(&address, ai->ai_addr, sizeof address);
    const uint32_t a = address.sin_addr.s_addr;
    // Duplicates are dropped while the resolver's order is kept, which matters to callers that try
    // the first address first.
    if (std::find(addresses->begin(), addresses->end(), a) == addresses->end())
      addresses->push_back(a);
  }
  ::freeaddrinfo(result);
  // A lookup that succeeds but leaves no address, including when max_addresses is 0, returns
  // WSANO_DATA; canonical may still be filled in then.
  return addresses->empty() ? WSANO_DATA : 0;
}

}  // namespace kel::winsock
