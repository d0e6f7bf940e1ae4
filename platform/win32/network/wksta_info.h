// The workstation information of the LAN Manager network calls: NetWkstaGetInfo at level 100
// and NetApiBufferFree.
//
// Level 100 describes this computer: platform 500 (NT), its computer name, the LAN group it
// belongs to (machine.ini [machine] lan_group, default "WORKGROUP") and the NT version it claims.
// The record and its texts are one block that the caller frees with NetApiBufferFree.
//
// Thread safety: any thread.
#ifndef PLATFORM_WIN32_NETWORK_WKSTA_INFO_H_
#define PLATFORM_WIN32_NETWORK_WKSTA_INFO_H_

#include "platform/core/win_types.h"

using WCHAR = char16_t;  // UTF-16 code unit
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using NET_API_STATUS = DWORD;

inline constexpr NET_API_STATUS NERR_Success = 0;
inline constexpr DWORD PLATFORM_ID_NT = 500;
inline constexpr char kDefaultLanGroup[] = "WORKGROUP";

struct WKSTA_INFO_100 {
  DWORD wki100_platform_id;
  LPWSTR wki100_computername;
  LPWSTR wki100_langroup;
  DWORD wki100_ver_major;
  DWORD wki100_ver_minor;
};

// `server_name` null or empty (or this computer's name, with or without "\\"): this computer;
// any other: ERROR_BAD_NETPATH. Levels other than 100: ERROR_INVALID_LEVEL. *buffer receives
// the record.
NET_API_STATUS NetWkstaGetInfo(LPCWSTR server_name, DWORD level, BYTE** buffer);
NET_API_STATUS NetApiBufferFree(void* buffer);

#endif  // PLATFORM_WIN32_NETWORK_WKSTA_INFO_H_
