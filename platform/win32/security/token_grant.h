// The record in which a token travels to a thread of another process.
//
// Linux lets a thread change only its own credentials, so a server that puts a token on a
// client's thread sends the token's identity along with its reply, and the client thread applies
// it to itself when it reads that reply (pipe.h). The record names the thread it is for; any other
// thread refuses it.
//
// Layout, little-endian 32-bit words: "KTG1" (0x3147544B), thread id, uid, gid, flags (bit 0
// SeBackupPrivilege held, bit 1 enabled, bit 2 SeRestorePrivilege held, bit 3 enabled), group
// count (at most kMaxGrantGroups), then the groups.
#ifndef PLATFORM_WIN32_SECURITY_TOKEN_GRANT_H_
#define PLATFORM_WIN32_SECURITY_TOKEN_GRANT_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/core/win_types.h"
#include "platform/win32/security/token.h"

namespace kel {

inline constexpr uint32_t kTokenGrantMagic = 0x3147544B;
inline constexpr uint32_t kMaxGrantGroups = 65536;
inline constexpr size_t kMaxTokenGrantSize = 24 + 4 * kMaxGrantGroups;

std::vector<uint8_t> EncodeTokenGrant(const TokenIdentity& identity, uint32_t thread_id);
// False for anything but one well-formed record of exactly `size` bytes.
bool DecodeTokenGrant(const uint8_t* data, size_t size, TokenIdentity* identity,
                      uint32_t* thread_id);

// Applies a received record to the calling thread as its impersonation token. 0;
// ERROR_INVALID_DATA for a malformed record; ERROR_ACCESS_DENIED when the record is for another
// thread or the process may not take the identity (the thread is then unchanged).
DWORD AcceptTokenGrant(const uint8_t* data, size_t size);

}  // namespace kel

#endif  // PLATFORM_WIN32_SECURITY_TOKEN_GRANT_H_
