// The protocol list of the Windows NT name-space extensions (EnumProtocolsA).
//
// The protocols a machine has come from its machine.ini: [protocols] tcp (TCP/IP and UDP/IP)
// and spx (SPX II, SPX and IPX, listed only while the IPX layer has registered its provider, so
// that a listed protocol can always make sockets). Neutral header: may share a translation
// unit with the Linux socket headers.
#ifndef PLATFORM_WIN32_WINSOCK_NSPAPI_H_
#define PLATFORM_WIN32_WINSOCK_NSPAPI_H_

#include <cstdint>

#include "platform/core/win_types.h"
#include "platform/win32/winsock/winsock_types.h"

inline constexpr DWORD XP_CONNECTIONLESS = 0x00000001;
inline constexpr DWORD XP_GUARANTEED_DELIVERY = 0x00000002;
inline constexpr DWORD XP_GUARANTEED_ORDER = 0x00000004;
inline constexpr DWORD XP_MESSAGE_ORIENTED = 0x00000008;
inline constexpr DWORD XP_PSEUDO_STREAM = 0x00000010;
inline constexpr DWORD XP_GRACEFUL_CLOSE = 0x00000020;
inline constexpr DWORD XP_EXPEDITED_DATA = 0x00000040;
inline constexpr DWORD XP_CONNECT_DATA = 0x00000080;
inline constexpr DWORD XP_DISCONNECT_DATA = 0x00000100;
inline constexpr DWORD XP_SUPPORTS_BROADCAST = 0x00000200;
inline constexpr DWORD XP_SUPPORTS_MULTICAST = 0x00000400;
inline constexpr DWORD XP_BANDWIDTH_ALLOCATION = 0x00000800;
inline constexpr DWORD XP_FRAGMENTATION = 0x00001000;
inline constexpr DWORD XP_ENCRYPTS = 0x00002000;

struct PROTOCOL_INFOA {
  DWORD dwServiceFlags;
  INT iAddressFamily;
  INT iMaxSockAddr;
  INT iMinSockAddr;
  INT iSocketType;
  INT iProtocol;
  DWORD dwMessageSize;
  LPSTR lpProtocol;  // points into the caller's buffer, after the entries
};

// Fills `buffer` with one PROTOCOL_INFOA per protocol of this machine whose number is in the
// zero-ended list `protocols` (null: all), followed by their names, and returns the count.
// When `*buffer_length` is too small (or `buffer` is null) it answers SOCKET_ERROR with
// ERROR_INSUFFICIENT_BUFFER and sets `*buffer_length` to the size needed. A null
// `buffer_length` answers SOCKET_ERROR with ERROR_INVALID_PARAMETER.
INT EnumProtocolsA(INT* protocols, LPVOID buffer, LPDWORD buffer_length);

#endif  // PLATFORM_WIN32_WINSOCK_NSPAPI_H_
