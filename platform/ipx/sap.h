// The Windows NT name-space calls of the SAP name space: SetServiceA advertises a service under
// a name and a SAP object type, GetAddressByNameA finds the IPX address advertised under a
// name. (EnumProtocolsA, the protocol list, is the Winsock stand-in's: nspapi.h.)
//
// On the simulated network the advertisements of every machine live in one table in the
// network directory (sap_table.h), safe across processes. Service types are SAP service GUIDs:
// {000Bxxxx-0000-0000-C000-000000000046} for SAP object type xxxx; other GUIDs answer
// ERROR_INVALID_PARAMETER. Service names compare without regard to case and are 1 to 47
// characters without control characters (ERROR_INVALID_PARAMETER otherwise).
//
// Results follow the platform: SetServiceA answers 0, or SOCKET_ERROR with the reason in
// GetLastError(); GetAddressByNameA answers the number of addresses written (0 when the name is
// not advertised), or SOCKET_ERROR with the reason. Asynchronous operation is not provided
// (a non-null async-info answers ERROR_NOT_SUPPORTED).
//
// Neutral header: may share a translation unit with the Linux socket headers.
#ifndef PLATFORM_IPX_SAP_H_
#define PLATFORM_IPX_SAP_H_

#include <cstdint>

#include "platform/core/win_types.h"
#include "platform/win32/winsock/winsock_types.h"

#ifndef KEL_GUID_DEFINED
#define KEL_GUID_DEFINED
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
#endif
using LPGUID = GUID*;

// Name spaces.
inline constexpr DWORD NS_DEFAULT = 0;
inline constexpr DWORD NS_SAP = 1;

// SetServiceA operations and status flags.
inline constexpr DWORD SERVICE_REGISTER = 1;
inline constexpr DWORD SERVICE_DEREGISTER = 2;
inline constexpr DWORD SET_SERVICE_PARTIAL_SUCCESS = 0x00000001;

// GetAddressByNameA resolution flags. RES_SOFT_SEARCH and RES_SERVICE are accepted and change
// nothing: the table answers at once, and the local addresses are always given.
inline constexpr DWORD RES_SOFT_SEARCH = 0x00000001;
inline constexpr DWORD RES_FIND_MULTIPLE = 0x00000002;
inline constexpr DWORD RES_SERVICE = 0x00000004;

struct BLOB {
  ULONG cbSize;
  BYTE* pBlobData;
};

struct SERVICE_ADDRESS {
  DWORD dwAddressType;  // address family: AF_IPX (6) for the SAP name space
  DWORD dwAddressFlags;
  DWORD dwAddressLength;
  DWORD dwPrincipalLength;
  BYTE* lpAddress;
  BYTE* lpPrincipal;
};

// dwAddressCount entries; the caller allocates room for more than one.
struct SERVICE_ADDRESSES {
  DWORD dwAddressCount;
  SERVICE_ADDRESS Addresses[1];
};

struct SERVICE_INFOA {
  LPGUID lpServiceType;
  LPSTR lpServiceName;
  LPSTR lpComment;
  LPSTR lpLocale;
  DWORD dwDisplayHint;
  DWORD dwVersion;
  DWORD dwTime;
  LPSTR lpMachineName;
  SERVICE_ADDRESSES* lpServiceAddress;
  BLOB ServiceSpecificInfo;
};
using LPSERVICE_INFOA = SERVICE_INFOA*;

struct SERVICE_ASYNC_INFO;
using LPSERVICE_ASYNC_INFO = SERVICE_ASYNC_INFO*;

struct SOCKET_ADDRESS {
  kel::winsock::sockaddr* lpSockaddr;
  INT iSockaddrLength;
};

struct CSADDR_INFO {
  SOCKET_ADDRESS LocalAddr;
  SOCKET_ADDRESS RemoteAddr;
  INT iSocketType;
  INT iProtocol;
};

// Register: advertises `service_info`'s name under its type at the first IPX address of its
// address list (address type AF_IPX, length at least 14); ERROR_ALREADY_REGISTERED when the
// name is advertised under that type already (by any machine), ERROR_INVALID_PARAMETER when
// the description has no IPX address. Deregister: withdraws this machine's advertisement of
// the name and type (the description's addresses are not needed); ERROR_SERVICE_NOT_FOUND
// when there is none. Other operations answer ERROR_NOT_SUPPORTED. `status_flags`, when given,
// is set to 0. The table's file failing answers the file system's error.
INT SetServiceA(DWORD name_space, DWORD operation, DWORD flags, LPSERVICE_INFOA service_info,
                LPSERVICE_ASYNC_INFO async_info, LPDWORD status_flags);

// Finds the addresses advertised under `service_name` and the type. For each advertisement and
// each protocol of the zero-ended list `protocols` that is an IPX protocol (null: NSPROTO_IPX,
// NSPROTO_SPX and NSPROTO_SPXII), one CSADDR_INFO: the local address is this machine's (socket
// 0), the remote address the advertised one, both 14-byte IPX addresses in 16-byte areas (zero
// tail) placed after the entries; socket type SOCK_DGRAM for IPX, SOCK_SEQPACKET for SPX and
// SPX II. Without RES_FIND_MULTIPLE only the first is given. When `*buffer_length` cannot hold
// them all, SOCKET_ERROR with ERROR_INSUFFICIENT_BUFFER and `*buffer_length` set to the size
// needed. The alias buffer is not used (its length, when given, is set to 0).
INT GetAddressByNameA(DWORD name_space, LPGUID service_type, LPSTR service_name, INT* protocols,
                      DWORD resolution, LPSERVICE_ASYNC_INFO async_info, LPVOID csaddr_buffer,
                      LPDWORD buffer_length, LPSTR alias_buffer, LPDWORD alias_buffer_length);

namespace kel::ipx {

// The SAP service GUID of a SAP object type, and back (false for a GUID that is not one).
GUID SapServiceGuid(uint16_t sap_type);
bool SapTypeFromGuid(const GUID& guid, uint16_t* sap_type);

}  // namespace kel::ipx

#endif  // PLATFORM_IPX_SAP_H_
