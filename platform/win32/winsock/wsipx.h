// IPX and SPX socket addresses and protocol numbers of the Winsock IPX family (AF_IPX, 6).
//
// The IPX layer provides these sockets (socket_provider.h); until it is registered, socket()
// answers WSAEAFNOSUPPORT for them. Neutral like winsock_types.h: may share a translation unit
// with the Linux socket headers.
#ifndef PLATFORM_WIN32_WINSOCK_WSIPX_H_
#define PLATFORM_WIN32_WINSOCK_WSIPX_H_

#include <cstdint>

#include "platform/win32/winsock/winsock_types.h"

inline constexpr int32_t NSPROTO_IPX = kel::winsock::kNsprotoIpx;
inline constexpr int32_t NSPROTO_SPX = kel::winsock::kNsprotoSpx;
inline constexpr int32_t NSPROTO_SPXII = kel::winsock::kNsprotoSpxII;

namespace kel::winsock {

// 14 bytes: family 6, network number, node number, socket number in network byte order.
struct sockaddr_ipx {
  int16_t sa_family;
  char sa_netnum[4];
  char sa_nodenum[6];
  uint16_t sa_socket;
};
static_assert(sizeof(sockaddr_ipx) == 14);

}  // namespace kel::winsock

using SOCKADDR_IPX = kel::winsock::sockaddr_ipx;
using PSOCKADDR_IPX = kel::winsock::sockaddr_ipx*;
using LPSOCKADDR_IPX = kel::winsock::sockaddr_ipx*;

#endif  // PLATFORM_WIN32_WINSOCK_WSIPX_H_
