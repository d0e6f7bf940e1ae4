// IPX over the AF_INET provider: every call translates the IPX socket address to the IPv4
// endpoint it stands for (or back) and hands the socket to the AF_INET provider, whose
// descriptor numbers are this provider's SOCKET values too.
#include "platform/ipx/ipx_provider.h"

#include <arpa/inet.h>

#include <cstring>
#include <mutex>

#include "platform/core/machine.h"
#include "platform/ipx/ipx_address.h"
#include "platform/win32/winsock/inet_provider.h"
#include "platform/win32/winsock/wsa_error.h"
#include "platform/win32/winsock/wsipx.h"

namespace kel::ipx {
namespace {

using kel::winsock::SocketProvider;
namespace ws = kel::winsock;

// Sets the error and returns the failure value in one expression, so each check in the provider
// can be a single return.
int32_t Fail(int32_t wsa_error) {
  WSASetLastError(wsa_error);
  return SOCKET_ERROR;
}
// For calls that return a socket, where failure is INVALID_SOCKET and not SOCKET_ERROR.
SOCKET FailSocket(int32_t wsa_error) {
  WSASetLastError(wsa_error);
  return INVALID_SOCKET;
}

// Signed to match the length arguments. Against the unsigned constant a length of -1 would convert
// to 0xFFFFFFFF and pass the minimum-size checks.
constexpr int32_t kIpxAreaSize = static_cast<int32_t>(kIpxAddressSize);

// Both arguments are already in network byte order and are stored unswapped.
ws::sockaddr_in InetAddress(uint32_t ipv4, uint16_t port) {
  ws::sockaddr_in in;
  std::memset(&in, 0, sizeof in);
  in.sin_family = static_cast<int16_t>(ws::kAfInet);
  in.sin_port = port;
  in.sin_addr.s_addr = ipv4;
  return in;
}

// Accepts the range from kNsprotoIpx up to, but not including, kNsprotoSpx. The exact number is
// not kept, since Socket opens plain UDP for all of them.
bool IsDatagramProtocol(int32_t protocol) {
  return protocol == 0 || (protocol >= ws::kNsprotoIpx && protocol < ws::kNsprotoSpx);
}

// Zero passes here and in the datagram check alike, because the socket type has already picked the
// transport.
bool IsStreamProtocol(int32_t protocol) {
  return protocol == 0 || protocol == ws::kNsprotoSpx || protocol == ws::kNsprotoSpxII;
}

// Writes the IPX form of an IPv4 endpoint into the caller's area.
int32_t WriteIpx(const ws::sockaddr_in& in, ws::sockaddr* area, int32_t* length) {
  // Checked before anything is written, so on failure both the area and the length stay as the
  // caller left them.
  if (area == nullptr || length == nullptr || *length < kIpxAreaSize) return WSAEFAULT;
  const SOCKADDR_IPX ipx = MakeIpxAddress(in.sin_addr.s_addr, in.sin_port);
  std::memcpy(area, &ipx, sizeof ipx);
  *length = kIpxAreaSize;
  return 0;
}

// The IPv4 endpoint of a unicast destination; broadcast is the caller's to handle.
int32_t UnicastTarget(const ws::sockaddr* name, int32_t length, ws::sockaddr_in* out,
                      bool* broadcast) {
  // Testing the length first means that a failed ReadIpxAddress below can only be a wrong family,
  // which has its own error.
  if (name == nullptr || length < kIpxAreaSize) return WSAEFAULT;
  IpxDestination destination;
  if (!ReadIpxAddress(name, length, &destination)) return WSAEAFNOSUPPORT;
  *broadcast = destination.kind == NodeKind::kBroadcast;
  // A broadcast passes this check and returns 0 with address 0 and the port filled in. Callers
  // must test the flag before using the address; SendTo takes only the port from it.
  if (destination.kind == NodeKind::kInvalid) return WSAEHOSTUNREACH;
  *out = InetAddress(destination.ipv4, destination.port);
  return 0;
}

// Holds no state of its own. Since its sockets are the AF_INET provider's descriptors, calls
// without an address pass straight through, and only those that carry one translate it.
class IpxSocketProvider final : public SocketProvider {
 public:
  SOCKET Socket(int32_t af, int32_t type, int32_t protocol) override {
    if (af != ws::kAfIpx) return FailSocket(WSAEAFNOSUPPORT);
    // A machine without IPX/SPX installed has no sockets of the family.
    if (!CurrentMachine()->has_spx()) return FailSocket(WSAEAFNOSUPPORT);
    switch (type) {
      case ws::kSockDgram:
        if (!IsDatagramProtocol(protocol)) return FailSocket(WSAEPROTONOSUPPORT);
        // The caller's IPX protocol number means nothing to AF_INET, so UDP is named instead.
        return inet()->Socket(ws::kAfInet, ws::kSockDgram, ws::kIpprotoUdp);
      case ws::kSockStream:
      // Both types open the same TCP socket, so later calls need not know which one was asked for.
      case ws::kSockSeqpacket:
        if (!IsStreamProtocol(protocol)) return FailSocket(WSAEPROTONOSUPPORT);
        return inet()->Socket(ws::kAfInet, ws::kSockStream, ws::kIpprotoTcp);
      default:
        return FailSocket(WSAESOCKTNOSUPPORT);
    }
  }

  int32_t Bind(SOCKET s, const ws::sockaddr* name, int32_t namelen) override {
    if (name == nullptr || namelen < kIpxAreaSize) return Fail(WSAEFAULT);
    IpxDestination local;
    if (!ReadIpxAddress(name, namelen, &local)) return Fail(WSAEAFNOSUPPORT);
    // Network 0 stands for the local network; any other number must be the machine's own.
    if (local.network != 0 && local.network != LocalNetworkNumber()) return Fail(WSAEADDRNOTAVAIL);
    if (local.kind != NodeKind::kHost) return Fail(WSAEADDRNOTAVAIL);
    if (local.ipv4 != 0 && local.ipv4 != LocalNodeIpv4()) return Fail(WSAEADDRNOTAVAIL);
    // All interfaces: the AF_INET provider binds the machine's own address in their place.
    const ws::sockaddr_in in = InetAddress(0, local.port);
    return inet()->Bind(s, reinterpret_cast<const ws::sockaddr*>(&in), sizeof in);
  }

  int32_t Listen(SOCKET s, int32_t backlog) override { return inet()->Listen(s, backlog); }

  SOCKET Accept(SOCKET s, ws::sockaddr* addr, int32_t* addrlen) override {
    // Checked before accepting; a failure found afterwards would leave an open connection whose
    // socket the caller never received.
    if (addr != nullptr && (addrlen == nullptr || *addrlen < kIpxAreaSize))
      return FailSocket(WSAEFAULT);
    ws::sockaddr_in peer;
    std::memset(&peer, 0, sizeof peer);
    int32_t peer_length = sizeof peer;
    const SOCKET accepted =
        inet()->Accept(s, addr != nullptr ? reinterpret_cast<ws::sockaddr*>(&peer) : nullptr,
                       addr != nullptr ? &peer_length : nullptr);
    // The result can be ignored because the area and its length were checked at the top.
    if (accepted != INVALID_SOCKET && addr != nullptr) WriteIpx(peer, addr, addrlen);
    return accepted;
  }

  int32_t Connect(SOCKET s, const ws::sockaddr* name, int32_t namelen) override {
    ws::sockaddr_in target;
    bool broadcast = false;
    if (int32_t e = UnicastTarget(name, namelen, &target, &broadcast)) return Fail(e);
    // A connection needs one peer, and the address left in target for a broadcast is 0.
    if (broadcast) return Fail(WSAEADDRNOTAVAIL);
    return inet()->Connect(s, reinterpret_cast<const ws::sockaddr*>(&target), sizeof target);
  }

  int32_t Send(SOCKET s, const char* buf, int32_t len, int32_t flags) override {
    return inet()->Send(s, buf, len, flags);
  }

  int32_t Recv(SOCKET s, char* buf, int32_t len, int32_t flags) override {
    return inet()->Recv(s, buf, len, flags);
  }

  int32_t SendTo(SOCKET s, const char* buf, int32_t len, int32_t flags, const ws::sockaddr* to,
                 int32_t tolen) override {
    // Without a destination there is nothing to translate, so a connected socket sends to its
    // peer.
    if (to == nullptr) return inet()->SendTo(s, buf, len, flags, nullptr, 0);
    ws::sockaddr_in target;
    bool broadcast = false;
    if (int32_t e = UnicastTarget(to, tolen, &target, &broadcast)) return Fail(e);
    if (!broadcast)
      return inet()->SendTo(s, buf, len, flags, reinterpret_cast<const ws::sockaddr*>(&target),
                            sizeof target);
    return Broadcast(s, buf, len, flags, target.sin_port);
  }

  int32_t RecvFrom(SOCKET s, char* buf, int32_t len, int32_t flags, ws::sockaddr* from,
                   int32_t* fromlen) override {
    // Checked before receiving, so a bad address area does not cost the caller a datagram.
    if (from != nullptr && (fromlen == nullptr || *fromlen < kIpxAreaSize)) return Fail(WSAEFAULT);
    ws::sockaddr_in peer;
    // The zeroed family shows below whether the AF_INET provider filled in a sender at all.
    std::memset(&peer, 0, sizeof peer);
    int32_t peer_length = sizeof peer;
    const int32_t n = inet()->RecvFrom(s, buf, len, flags,
                                       reinterpret_cast<ws::sockaddr*>(&peer), &peer_length);
    // A datagram cut to the buffer (WSAEMSGSIZE) still names its sender.
    if (from != nullptr && peer.sin_family == ws::kAfInet &&
        (n != SOCKET_ERROR || WSAGetLastError() == WSAEMSGSIZE)) {
      // Kept across WriteIpx and set again, so the caller still reads WSAEMSGSIZE whatever the
      // translation did to the last error.
      const int32_t error = n == SOCKET_ERROR ? WSAGetLastError() : 0;
      WriteIpx(peer, from, fromlen);
      if (error != 0) WSASetLastError(error);
    }
    return n;
  }

  int32_t Shutdown(SOCKET s, int32_t how) override { return inet()->Shutdown(s, how); }
  int32_t Close(SOCKET s) override { return inet()->Close(s); }

  int32_t SetSockOpt(SOCKET s, int32_t level, int32_t optname, const char* optval,
                     int32_t optlen) override {
    return inet()->SetSockOpt(s, level, optname, optval, optlen);
  }

  int32_t GetSockOpt(SOCKET s, int32_t level, int32_t optname, char* optval,
                     int32_t* optlen) override {
    return inet()->GetSockOpt(s, level, optname, optval, optlen);
  }

  // Shares NameCall with GetPeerName. The member pointer is called on the AF_INET provider, and
  // virtual dispatch picks that provider's override.
  int32_t GetSockName(SOCKET s, ws::sockaddr* name, int32_t* namelen) override {
    return NameCall(s, name, namelen, &SocketProvider::GetSockName);
  }

  int32_t GetPeerName(SOCKET s, ws::sockaddr* name, int32_t* namelen) override {
    return NameCall(s, name, namelen, &SocketProvider::GetPeerName);
  }

  int32_t IoctlSocket(SOCKET s, int32_t cmd, ULONG* argp) override {
    return inet()->IoctlSocket(s, cmd, argp);
  }

 private:
  static SocketProvider* inet() { return ws::InetProvider(); }

  using NameFunction = int32_t (SocketProvider::*)(SOCKET, ws::sockaddr*, int32_t*);
  // Asks for the name in a local IPv4 address first, so the caller's area is written only once the
  // lookup has succeeded.
  static int32_t NameCall(SOCKET s, ws::sockaddr* name, int32_t* namelen, NameFunction call) {
    if (name == nullptr || namelen == nullptr || *namelen < kIpxAreaSize) return Fail(WSAEFAULT);
    ws::sockaddr_in in;
    std::memset(&in, 0, sizeof in);
    int32_t length = sizeof in;
    if ((inet()->*call)(s, reinterpret_cast<ws::sockaddr*>(&in), &length) == SOCKET_ERROR)
      return SOCKET_ERROR;
    if (int32_t e = WriteIpx(in, name, namelen)) return Fail(e);
    return 0;
  }

  // One datagram to the socket number of every machine in the hosts table. Succeeds when the
  // network has no machine or at least one send succeeded.
  static int32_t Broadcast(SOCKET s, const char* buf, int32_t len, int32_t flags, uint16_t port) {
    // The datagrams go out as ordinary unicast sends, for which sockets do not demand the
    // broadcast option, so it is checked here by hand.
    int32_t allowed = 0;
    int32_t allowed_length = sizeof allowed;
    if (inet()->GetSockOpt(s, ws::kSolSocket, ws::kSoBroadcast, reinterpret_cast<char*>(&allowed),
                           &allowed_length) == SOCKET_ERROR)
      return SOCKET_ERROR;
    if (allowed == 0) return Fail(WSAEACCES);
    int32_t error = 0;
    bool delivered = false;
    for (const auto& [name, address] : ListHosts()) {
      ::in_addr ipv4;
      // Hosts entries that are not dotted IPv4 addresses are skipped and do not count as errors.
      if (::inet_pton(AF_INET, address.c_str(), &ipv4) != 1) continue;
      const ws::sockaddr_in target = InetAddress(ipv4.s_addr, port);
      if (inet()->SendTo(s, buf, len, flags, reinterpret_cast<const ws::sockaddr*>(&target),
                         sizeof target) == SOCKET_ERROR) {
        // Keeps the first failure, which is reported only if no send succeeds.
        if (error == 0) error = WSAGetLastError();
      } else {
        delivered = true;
      }
    }
    // With three hosts and one failed send the result is still len; with three failures it is the
    // first error.
    if (!delivered && error != 0) return Fail(error);
    return len;
  }
};

// Installs the provider when the library is loaded.
[[maybe_unused]] const bool g_registered = EnsureIpxProvider();

}  // namespace

SocketProvider* IpxProvider() {
  // Allocated once on first use and never deleted, so the pointer stays valid while other static
  // objects are destroyed at exit.
  static IpxSocketProvider* provider = new IpxSocketProvider;
  return provider;
}

bool EnsureIpxProvider() {
  static std::once_flag once;
  // Both the load-time initializer above and explicit callers come through here, and the flag
  // keeps registration to one time. The return value exists so that a variable can be initialized
  // from the call.
  std::call_once(once, [] { kel::winsock::RegisterSocketProvider(ws::kAfIpx, IpxProvider()); });
  return true;
}

}  // namespace kel::ipx
