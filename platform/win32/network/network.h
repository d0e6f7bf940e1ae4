// The network browser: WNetOpenEnumA, WNetEnumResourceA and WNetCloseEnum over the machines of
// the network directory's hosts table.
//
// The network is a tree of resources. Its root (no container) holds one network provider,
// "Kelmarsden Network"; the provider holds one domain, "WORKGROUP"; the domain holds one server
// per machine of the hosts table, named "\\" and the machine's name (as the table gives it,
// each name once); a server holds no disk resources. Providers, domains and servers are
// containers (RESOURCEUSAGE_CONTAINER). An enumeration lists the level as it was when it was
// opened.
//
// Results are Win32 codes and also the last error: NO_ERROR; ERROR_NO_MORE_ITEMS at the end;
// ERROR_MORE_DATA when not even one entry fits (*buffer_size then says how many bytes it needs);
// ERROR_NOT_CONTAINER for a resource that is not a container of this network;
// ERROR_INVALID_HANDLE; ERROR_INVALID_PARAMETER; ERROR_NOT_ENOUGH_MEMORY.
//
// Thread safety: any thread; one enumeration handle is used by one thread at a time.
#ifndef PLATFORM_WIN32_NETWORK_NETWORK_H_
#define PLATFORM_WIN32_NETWORK_NETWORK_H_

#include "platform/core/win_types.h"

struct NETRESOURCEA {
  DWORD dwScope;
  DWORD dwType;
  DWORD dwDisplayType;
  DWORD dwUsage;
  LPSTR lpLocalName;
  LPSTR lpRemoteName;
  LPSTR lpComment;
  LPSTR lpProvider;
};

inline constexpr DWORD RESOURCE_CONNECTED = 1;
inline constexpr DWORD RESOURCE_GLOBALNET = 2;
inline constexpr DWORD RESOURCE_REMEMBERED = 3;

inline constexpr DWORD RESOURCETYPE_ANY = 0;
inline constexpr DWORD RESOURCETYPE_DISK = 1;
inline constexpr DWORD RESOURCETYPE_PRINT = 2;

inline constexpr DWORD RESOURCEUSAGE_CONNECTABLE = 1;
inline constexpr DWORD RESOURCEUSAGE_CONTAINER = 2;

inline constexpr DWORD RESOURCEDISPLAYTYPE_GENERIC = 0;
inline constexpr DWORD RESOURCEDISPLAYTYPE_DOMAIN = 1;
inline constexpr DWORD RESOURCEDISPLAYTYPE_SERVER = 2;
inline constexpr DWORD RESOURCEDISPLAYTYPE_SHARE = 3;
inline constexpr DWORD RESOURCEDISPLAYTYPE_NETWORK = 6;

inline constexpr DWORD ERROR_NOT_CONTAINER = 1207;

inline constexpr char kNetworkProviderName[] = "Kelmarsden Network";
inline constexpr char kNetworkDomainName[] = "WORKGROUP";

// Opens an enumeration of `container`'s resources (null: the root). Only the global network
// (RESOURCE_GLOBALNET) can be browsed; `type` and `usage` filter nothing here, every level
// holding only containers. *enum_handle gets the handle, which WNetCloseEnum closes.
DWORD WNetOpenEnumA(DWORD scope, DWORD type, DWORD usage, const NETRESOURCEA* container,
                    HANDLE* enum_handle);
// Writes the next entries into `buffer`: at most *count of them (0xFFFFFFFF: as many as fit),
// the NETRESOURCEA records at its start and their texts behind them, within *buffer_size
// bytes; *count says how many came.
// REQUIRES: `buffer` is aligned for NETRESOURCEA.
DWORD WNetEnumResourceA(HANDLE enum_handle, DWORD* count, void* buffer, DWORD* buffer_size);
DWORD WNetCloseEnum(HANDLE enum_handle);

#endif  // PLATFORM_WIN32_NETWORK_NETWORK_H_
