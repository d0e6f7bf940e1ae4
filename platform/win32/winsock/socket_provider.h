// The one dispatch point behind the Winsock calls: each address family has a provider that
// implements the socket calls for its sockets.
//
// The stand-in has a provider for AF_INET (BSD sockets) built in. The IPX layer registers one
// for AF_IPX; socket() sends family AF_IPX, and the IPX protocol numbers (NSPROTO_IPX to
// NSPROTO_SPXII, 1000-1257) whatever the family, to it. Until one is registered those sockets
// answer WSAEAFNOSUPPORT. Every later call on a socket goes to the provider that made it (an
// accepted socket belongs to its listener's provider), so callers never see the difference.
//
// Contract for providers: each operation has the platform call's meaning and result convention
// (SOCKET_ERROR or INVALID_SOCKET with WSASetLastError). Addresses are the platform's layouts;
// the dispatcher checks neither lengths nor pointers. A provider's SOCKET values must be unique
// among the process's open sockets (a Linux descriptor number of the provider's own is the
// natural choice). Close is called exactly once per socket, after the dispatcher has forgotten
// it. The fault hooks (socket_faults.h) are applied before a provider is called.
//
// This header names nothing the Linux socket headers name, so a provider's implementation can
// include both.
#ifndef PLATFORM_WIN32_WINSOCK_SOCKET_PROVIDER_H_
#define PLATFORM_WIN32_WINSOCK_SOCKET_PROVIDER_H_

#include <cstdint>

#include "platform/win32/winsock/winsock_types.h"

namespace kel::winsock {

class SocketProvider {
 public:
  virtual ~SocketProvider() = default;

  virtual SOCKET Socket(int32_t af, int32_t type, int32_t protocol) = 0;
  virtual int32_t Bind(SOCKET s, const sockaddr* name, int32_t namelen) = 0;
  virtual int32_t Listen(SOCKET s, int32_t backlog) = 0;
  virtual SOCKET Accept(SOCKET s, sockaddr* addr, int32_t* addrlen) = 0;
  virtual int32_t Connect(SOCKET s, const sockaddr* name, int32_t namelen) = 0;
  virtual int32_t Send(SOCKET s, const char* buf, int32_t len, int32_t flags) = 0;
  virtual int32_t Recv(SOCKET s, char* buf, int32_t len, int32_t flags) = 0;
  virtual int32_t SendTo(SOCKET s, const char* buf, int32_t len, int32_t flags,
                         const sockaddr* to, int32_t tolen) = 0;
  virtual int32_t RecvFrom(SOCKET s, char* buf, int32_t len, int32_t flags, sockaddr* from,
                           int32_t* fromlen) = 0;
  virtual int32_t Shutdown(SOCKET s, int32_t how) = 0;
  virtual int32_t Close(SOCKET s) = 0;
  virtual int32_t SetSockOpt(SOCKET s, int32_t level, int32_t optname, const char* optval,
                             int32_t optlen) = 0;
  virtual int32_t GetSockOpt(SOCKET s, int32_t level, int32_t optname, char* optval,
                             int32_t* optlen) = 0;
  virtual int32_t GetSockName(SOCKET s, sockaddr* name, int32_t* namelen) = 0;
  virtual int32_t GetPeerName(SOCKET s, sockaddr* name, int32_t* namelen) = 0;
  virtual int32_t IoctlSocket(SOCKET s, int32_t cmd, ULONG* argp) = 0;
};

// Installs `provider` for address family `af` (0..31) and returns the one it replaces (null if
// none). The provider is not owned and must outlive every socket it makes; null removes it.
// Sockets already made keep the provider that made them.
SocketProvider* RegisterSocketProvider(int32_t af, SocketProvider* provider);

// The provider registered for `af`, or null.
SocketProvider* ProviderForFamily(int32_t af);

// True for the protocol numbers that belong to the IPX family whatever family the caller gave.
constexpr bool IsIpxProtocol(int32_t protocol) {
  return protocol >= kNsprotoIpx && protocol <= kNsprotoSpxII;
}

}  // namespace kel::winsock

#endif  // PLATFORM_WIN32_WINSOCK_SOCKET_PROVIDER_H_
