// Winsock 1.1, over BSD sockets.
//
// The calls keep the platform's names, argument order and result conventions: SOCKET_ERROR or
// INVALID_SOCKET with the reason in WSAGetLastError(), a WSAE* code of the platform's number.
// What the system relies on beyond plain BSD behaviour:
//   - A machine with an `address` in machine.ini binds that address wherever a caller binds
//     INADDR_ANY, and an AF_INET socket that connects (or sends a datagram) before it is bound
//     is first bound to that address, so peers see the machine's own address.
//   - send and sendto never raise SIGPIPE; a send to a closed connection answers an error.
//   - Descriptors are close-on-exec.
//   - Stream sockets may bind a port that old connections still hold in TIME_WAIT, as on the
//     platform (a restarted listener gets its fixed port back at once); two listeners on one
//     port still answer WSAEADDRINUSE.
//   - listen on an unbound socket answers WSAEINVAL (Linux would bind a port silently); a
//     backlog of SOMAXCONN (the platform's maximum, 5) or more gets the kernel's longest queue.
//   - A datagram longer than the receive buffer answers WSAEMSGSIZE, the buffer holding its
//     first bytes.
//   - A blocking call that a signal interrupts answers WSAEINTR (connect completes instead),
//     so callers can tell it from real failures and retry.
//   - gethostbyname resolves the machine's own computer name to its address, then the network
//     directory's hosts table, then the system resolver (IPv4).
//   - AF_IPX sockets (and the IPX/SPX protocol numbers) go to the provider that the IPX layer
//     registers (socket_provider.h); without one they answer WSAEAFNOSUPPORT.
//   - WSAStartup is counted but not required: calls work before it, so that libraries that
//     share a process need not agree on who starts the layer.
//
// Names: this header gives the platform's names (AF_INET, SOL_SOCKET, sockaddr_in, socket,
// bind ...) in the global namespace by using-declarations from namespace kel::winsock, so a
// translation unit that includes it must not include the Linux socket headers (<sys/socket.h>,
// <netinet/in.h>, <arpa/inet.h>, <netdb.h>), whose macros and declarations use the same names.
// Code that must see both includes winsock_types.h (neutral names) instead. gethostname stays
// in kel::winsock only: <unistd.h> declares one taking size_t, and an overload would silently
// pick the Linux host name for a size_t length.
//
// Thread safety: every call may be made from any thread. A socket may be closed while another
// thread is blocked in it only after that thread has been woken with shutdown; the transports
// of the connection manager follow that rule.
#ifndef PLATFORM_WIN32_WINSOCK_WINSOCK_H_
#define PLATFORM_WIN32_WINSOCK_WINSOCK_H_

#include <bit>
#include <cstdint>

#include "platform/core/win_types.h"
#include "platform/win32/winsock/winsock_types.h"
#include "platform/win32/winsock/wsa_error.h"

namespace kel::winsock {

inline constexpr int32_t AF_UNSPEC = kAfUnspec;
inline constexpr int32_t AF_INET = kAfInet;
inline constexpr int32_t AF_IPX = kAfIpx;
inline constexpr int32_t PF_UNSPEC = kAfUnspec;
inline constexpr int32_t PF_INET = kAfInet;
inline constexpr int32_t PF_IPX = kAfIpx;

inline constexpr int32_t SOCK_STREAM = kSockStream;
inline constexpr int32_t SOCK_DGRAM = kSockDgram;
inline constexpr int32_t SOCK_RAW = kSockRaw;
inline constexpr int32_t SOCK_RDM = kSockRdm;
inline constexpr int32_t SOCK_SEQPACKET = kSockSeqpacket;

inline constexpr int32_t IPPROTO_IP = kIpprotoIp;
inline constexpr int32_t IPPROTO_TCP = kIpprotoTcp;
inline constexpr int32_t IPPROTO_UDP = kIpprotoUdp;

inline constexpr ULONG INADDR_ANY = kInaddrAny;
inline constexpr ULONG INADDR_LOOPBACK = kInaddrLoopback;
inline constexpr ULONG INADDR_BROADCAST = kInaddrBroadcast;
inline constexpr ULONG INADDR_NONE = kInaddrNone;

inline constexpr int32_t SOMAXCONN = 5;

inline constexpr int32_t SOL_SOCKET = kSolSocket;
inline constexpr int32_t SO_DEBUG = kSoDebug;
inline constexpr int32_t SO_ACCEPTCONN = kSoAcceptConn;
inline constexpr int32_t SO_REUSEADDR = kSoReuseAddr;
inline constexpr int32_t SO_KEEPALIVE = kSoKeepAlive;
inline constexpr int32_t SO_DONTROUTE = kSoDontRoute;
inline constexpr int32_t SO_BROADCAST = kSoBroadcast;
inline constexpr int32_t SO_USELOOPBACK = kSoUseLoopback;
inline constexpr int32_t SO_LINGER = kSoLinger;
inline constexpr int32_t SO_OOBINLINE = kSoOobInline;
inline constexpr int32_t SO_DONTLINGER = kSoDontLinger;
inline constexpr int32_t SO_SNDBUF = kSoSndBuf;
inline constexpr int32_t SO_RCVBUF = kSoRcvBuf;
inline constexpr int32_t SO_SNDLOWAT = kSoSndLowat;
inline constexpr int32_t SO_RCVLOWAT = kSoRcvLowat;
inline constexpr int32_t SO_SNDTIMEO = kSoSndTimeo;
inline constexpr int32_t SO_RCVTIMEO = kSoRcvTimeo;
inline constexpr int32_t SO_ERROR = kSoError;
inline constexpr int32_t SO_TYPE = kSoType;
inline constexpr int32_t TCP_NODELAY = kTcpNoDelay;

inline constexpr int32_t MSG_OOB = kMsgOob;
inline constexpr int32_t MSG_PEEK = kMsgPeek;
inline constexpr int32_t MSG_DONTROUTE = kMsgDontRoute;

inline constexpr int32_t SD_RECEIVE = kSdReceive;
inline constexpr int32_t SD_SEND = kSdSend;
inline constexpr int32_t SD_BOTH = kSdBoth;

inline constexpr int32_t FIONREAD = kFionRead;
inline constexpr int32_t FIONBIO = kFionBio;

inline constexpr int32_t WSADESCRIPTION_LEN = kWsaDescriptionLen;
inline constexpr int32_t WSASYS_STATUS_LEN = kWsaSysStatusLen;

// Starts the layer for a caller: 0 and `data` filled (version 1.1, or 1.0 when asked for),
// WSAVERNOTSUPPORTED for a version below 1.0 (major 0), WSAEFAULT for a null `data`.
// The result is the error itself, as on the platform.
int32_t WSAStartup(WORD version_requested, WSADATA* data);
// Ends one WSAStartup: 0, or SOCKET_ERROR with WSANOTINITIALISED when none is outstanding.
// Sockets stay open.
int32_t WSACleanup();

SOCKET socket(int32_t af, int32_t type, int32_t protocol);
int32_t bind(SOCKET s, const sockaddr* name, int32_t namelen);
int32_t listen(SOCKET s, int32_t backlog);
SOCKET accept(SOCKET s, sockaddr* addr, int32_t* addrlen);
int32_t connect(SOCKET s, const sockaddr* name, int32_t namelen);
// Returns the bytes taken (possibly fewer than `len`), or SOCKET_ERROR.
int32_t send(SOCKET s, const char* buf, int32_t len, int32_t flags);
// Returns the bytes received, 0 when the peer closed, or SOCKET_ERROR.
int32_t recv(SOCKET s, char* buf, int32_t len, int32_t flags);
int32_t sendto(SOCKET s, const char* buf, int32_t len, int32_t flags, const sockaddr* to,
               int32_t tolen);
int32_t recvfrom(SOCKET s, char* buf, int32_t len, int32_t flags, sockaddr* from,
                 int32_t* fromlen);
int32_t closesocket(SOCKET s);
int32_t shutdown(SOCKET s, int32_t how);
// Options: SOL_SOCKET: SO_REUSEADDR, SO_KEEPALIVE, SO_DONTROUTE, SO_BROADCAST, SO_OOBINLINE,
// SO_LINGER (LINGER), SO_DONTLINGER, SO_SNDBUF, SO_RCVBUF, SO_SNDTIMEO and SO_RCVTIMEO
// (milliseconds), SO_ERROR, SO_TYPE, SO_ACCEPTCONN (the last three read only); IPPROTO_TCP:
// TCP_NODELAY. Integer options are 4 bytes. Others answer WSAENOPROTOOPT.
int32_t setsockopt(SOCKET s, int32_t level, int32_t optname, const char* optval, int32_t optlen);
int32_t getsockopt(SOCKET s, int32_t level, int32_t optname, char* optval, int32_t* optlen);
int32_t getsockname(SOCKET s, sockaddr* name, int32_t* namelen);
int32_t getpeername(SOCKET s, sockaddr* name, int32_t* namelen);
// FIONBIO (non-zero *argp: calls answer WSAEWOULDBLOCK instead of blocking) and FIONREAD
// (bytes waiting; for a datagram socket, the size of the next datagram).
int32_t ioctlsocket(SOCKET s, int32_t cmd, ULONG* argp);

// Resolves a host name (or dotted address) to its IPv4 addresses. Null with WSAHOST_NOT_FOUND
// (or WSATRY_AGAIN, WSANO_RECOVERY) when there is none. A null or empty name is this machine.
// The result belongs to the calling thread and stays valid until its next gethostbyname.
hostent* gethostbyname(const char* name);
// The machine's computer name with its terminator; SOCKET_ERROR with WSAEFAULT when `namelen`
// cannot hold it.
int32_t gethostname(char* name, int32_t namelen);

// A dotted address ("a.b.c.d", or the shorter a.b.c, a.b and a forms; parts decimal, octal
// with a leading 0 or hexadecimal with 0x) in network byte order; INADDR_NONE when malformed.
ULONG inet_addr(const char* cp);
// "a.b.c.d" in a buffer of the calling thread, valid until its next inet_ntoa.
char* inet_ntoa(in_addr in);

inline constexpr uint16_t htons(uint16_t v) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap16(v);
  return v;
}
inline constexpr uint32_t htonl(uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(v);
  return v;
}
inline constexpr uint16_t ntohs(uint16_t v) { return htons(v); }
inline constexpr uint32_t ntohl(uint32_t v) { return htonl(v); }

}  // namespace kel::winsock

using kel::winsock::AF_UNSPEC;
using kel::winsock::AF_INET;
using kel::winsock::AF_IPX;
using kel::winsock::PF_UNSPEC;
using kel::winsock::PF_INET;
using kel::winsock::PF_IPX;
using kel::winsock::SOCK_STREAM;
using kel::winsock::SOCK_DGRAM;
using kel::winsock::SOCK_RAW;
using kel::winsock::SOCK_RDM;
using kel::winsock::SOCK_SEQPACKET;
using kel::winsock::IPPROTO_IP;
using kel::winsock::IPPROTO_TCP;
using kel::winsock::IPPROTO_UDP;
using kel::winsock::INADDR_ANY;
using kel::winsock::INADDR_LOOPBACK;
using kel::winsock::INADDR_BROADCAST;
using kel::winsock::INADDR_NONE;
using kel::winsock::SOMAXCONN;
using kel::winsock::SOL_SOCKET;
using kel::winsock::SO_DEBUG;
using kel::winsock::SO_ACCEPTCONN;
using kel::winsock::SO_REUSEADDR;
using kel::winsock::SO_KEEPALIVE;
using kel::winsock::SO_DONTROUTE;
using kel::winsock::SO_BROADCAST;
using kel::winsock::SO_USELOOPBACK;
using kel::winsock::SO_LINGER;
using kel::winsock::SO_OOBINLINE;
using kel::winsock::SO_DONTLINGER;
using kel::winsock::SO_SNDBUF;
using kel::winsock::SO_RCVBUF;
using kel::winsock::SO_SNDLOWAT;
using kel::winsock::SO_RCVLOWAT;
using kel::winsock::SO_SNDTIMEO;
using kel::winsock::SO_RCVTIMEO;
using kel::winsock::SO_ERROR;
using kel::winsock::SO_TYPE;
using kel::winsock::TCP_NODELAY;
using kel::winsock::MSG_OOB;
using kel::winsock::MSG_PEEK;
using kel::winsock::MSG_DONTROUTE;
using kel::winsock::SD_RECEIVE;
using kel::winsock::SD_SEND;
using kel::winsock::SD_BOTH;
using kel::winsock::FIONREAD;
using kel::winsock::FIONBIO;
using kel::winsock::WSADESCRIPTION_LEN;
using kel::winsock::WSASYS_STATUS_LEN;

using kel::winsock::in_addr;
using kel::winsock::sockaddr;
using kel::winsock::sockaddr_in;
using kel::winsock::linger;
using kel::winsock::hostent;

using kel::winsock::WSAStartup;
using kel::winsock::WSACleanup;
using kel::winsock::socket;
using kel::winsock::bind;
using kel::winsock::listen;
using kel::winsock::accept;
using kel::winsock::connect;
using kel::winsock::send;
using kel::winsock::recv;
using kel::winsock::sendto;
using kel::winsock::recvfrom;
using kel::winsock::closesocket;
using kel::winsock::shutdown;
using kel::winsock::setsockopt;
using kel::winsock::getsockopt;
using kel::winsock::getsockname;
using kel::winsock::getpeername;
using kel::winsock::ioctlsocket;
using kel::winsock::gethostbyname;
using kel::winsock::inet_addr;
using kel::winsock::inet_ntoa;
using kel::winsock::htons;
using kel::winsock::htonl;
using kel::winsock::ntohs;
using kel::winsock::ntohl;

// The first address of a hostent.
#define h_addr h_addr_list[0]

#endif  // PLATFORM_WIN32_WINSOCK_WINSOCK_H_
