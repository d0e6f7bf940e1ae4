// The Winsock 1.1 types and values, declared so that they can share a translation unit with the
// Linux socket headers.
//
// Everything lower-case (sockaddr, in_addr, hostent, linger) lives in namespace kel::winsock,
// because Linux declares structures of the same names; winsock.h brings them into the global
// namespace for the code that speaks Winsock. Upper-case names (SOCKET, SOCKADDR, SOCKADDR_IN,
// HOSTENT, LINGER, WSADATA) are global here, as Linux has none of them. The platform's numeric
// values appear here under neutral names (kel::winsock::kSolSocket ...), because Linux defines
// AF_INET, SOL_SOCKET, SO_LINGER ... as macros with other values; winsock.h gives them their
// platform names.
//
// Layouts: the socket addresses are the platform's 16-byte areas (family as a 16-bit field in
// host order, little-endian here, port and address in network byte order). These are in-memory
// structures; nothing copies them to a wire or file as a whole.
#ifndef PLATFORM_WIN32_WINSOCK_WINSOCK_TYPES_H_
#define PLATFORM_WIN32_WINSOCK_WINSOCK_TYPES_H_

#include <cstdint>

#include "platform/core/win_types.h"

// A socket is a 32-bit value, as the system stores it in 32-bit fields.
using SOCKET = uint32_t;
inline constexpr SOCKET INVALID_SOCKET = 0xFFFFFFFFu;
inline constexpr int32_t SOCKET_ERROR = -1;

namespace kel::winsock {

// Address families, socket types and protocols.
inline constexpr int32_t kAfUnspec = 0;
inline constexpr int32_t kAfInet = 2;
inline constexpr int32_t kAfIpx = 6;
inline constexpr int32_t kSockStream = 1;
inline constexpr int32_t kSockDgram = 2;
inline constexpr int32_t kSockRaw = 3;
inline constexpr int32_t kSockRdm = 4;
inline constexpr int32_t kSockSeqpacket = 5;
inline constexpr int32_t kIpprotoIp = 0;
inline constexpr int32_t kIpprotoTcp = 6;
inline constexpr int32_t kIpprotoUdp = 17;
// IPX protocol numbers: 1000 + packet type for IPX, then SPX and SPX II.
inline constexpr int32_t kNsprotoIpx = 1000;
inline constexpr int32_t kNsprotoSpx = 1256;
inline constexpr int32_t kNsprotoSpxII = 1257;

// Addresses (host byte order values; store with htonl).
inline constexpr uint32_t kInaddrAny = 0x00000000u;
inline constexpr uint32_t kInaddrLoopback = 0x7F000001u;
inline constexpr uint32_t kInaddrBroadcast = 0xFFFFFFFFu;
inline constexpr uint32_t kInaddrNone = 0xFFFFFFFFu;

// Socket options.
inline constexpr int32_t kSolSocket = 0xFFFF;
inline constexpr int32_t kSoDebug = 0x0001;
inline constexpr int32_t kSoAcceptConn = 0x0002;
inline constexpr int32_t kSoReuseAddr = 0x0004;
inline constexpr int32_t kSoKeepAlive = 0x0008;
inline constexpr int32_t kSoDontRoute = 0x0010;
inline constexpr int32_t kSoBroadcast = 0x0020;
inline constexpr int32_t kSoUseLoopback = 0x0040;
inline constexpr int32_t kSoLinger = 0x0080;
inline constexpr int32_t kSoOobInline = 0x0100;
inline constexpr int32_t kSoDontLinger = ~0x0080;
inline constexpr int32_t kSoSndBuf = 0x1001;
inline constexpr int32_t kSoRcvBuf = 0x1002;
inline constexpr int32_t kSoSndLowat = 0x1003;
inline constexpr int32_t kSoRcvLowat = 0x1004;
inline constexpr int32_t kSoSndTimeo = 0x1005;
inline constexpr int32_t kSoRcvTimeo = 0x1006;
inline constexpr int32_t kSoError = 0x1007;
inline constexpr int32_t kSoType = 0x1008;
inline constexpr int32_t kTcpNoDelay = 0x0001;  // level IPPROTO_TCP

// Flags of send and receive calls.
inline constexpr int32_t kMsgOob = 0x1;
inline constexpr int32_t kMsgPeek = 0x2;
inline constexpr int32_t kMsgDontRoute = 0x4;

// shutdown directions.
inline constexpr int32_t kSdReceive = 0;
inline constexpr int32_t kSdSend = 1;
inline constexpr int32_t kSdBoth = 2;

// ioctlsocket commands (the platform's values are long; the bit patterns are kept).
inline constexpr int32_t kFionRead = static_cast<int32_t>(0x4004667Fu);
inline constexpr int32_t kFionBio = static_cast<int32_t>(0x8004667Eu);

inline constexpr int32_t kWsaDescriptionLen = 256;
inline constexpr int32_t kWsaSysStatusLen = 128;

// 4 bytes, network byte order.
struct in_addr {
  uint32_t s_addr;
};

// The generic 16-byte socket address.
struct sockaddr {
  uint16_t sa_family;
  char sa_data[14];
};

// IPv4 socket address, 16 bytes.
struct sockaddr_in {
  int16_t sin_family;
  uint16_t sin_port;  // network byte order
  in_addr sin_addr;
  char sin_zero[8];
};

struct linger {
  uint16_t l_onoff;
  uint16_t l_linger;  // seconds
};

// A resolved host. Owned by the stand-in; valid until the same thread's next gethostbyname.
struct hostent {
  char* h_name;
  char** h_aliases;       // null-terminated list (empty)
  int16_t h_addrtype;     // AF_INET
  int16_t h_length;       // 4
  char** h_addr_list;     // null-terminated list of 4-byte addresses, network byte order
};

struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[kWsaDescriptionLen + 1];
  char szSystemStatus[kWsaSysStatusLen + 1];
  uint16_t iMaxSockets;
  uint16_t iMaxUdpDg;
  char* lpVendorInfo;
};

static_assert(sizeof(sockaddr) == 16);
static_assert(sizeof(sockaddr_in) == 16);
static_assert(sizeof(in_addr) == 4);
static_assert(sizeof(linger) == 4);

}  // namespace kel::winsock

using SOCKADDR = kel::winsock::sockaddr;
using PSOCKADDR = kel::winsock::sockaddr*;
using LPSOCKADDR = kel::winsock::sockaddr*;
using SOCKADDR_IN = kel::winsock::sockaddr_in;
using PSOCKADDR_IN = kel::winsock::sockaddr_in*;
using LPSOCKADDR_IN = kel::winsock::sockaddr_in*;
using IN_ADDR = kel::winsock::in_addr;
using HOSTENT = kel::winsock::hostent;
using LPHOSTENT = kel::winsock::hostent*;
using LINGER = kel::winsock::linger;
using WSADATA = kel::winsock::WSAData;
using LPWSADATA = kel::winsock::WSAData*;

#endif  // PLATFORM_WIN32_WINSOCK_WINSOCK_TYPES_H_
