/*
 * Converts a token identity and a thread id to a flat record and back, and applies a received
 * record to the calling thread. AcceptTokenGrant decodes, checks the thread id, then impersonates
 * a new token, so a refused record changes nothing.
 */
#include "platform/win32/security/token_grant.h"

#include "platform/core/thread.h"
#include "platform/core/win_error.h"

namespace kel {
namespace {

// Lowest byte first whatever the host's byte order: 0x01020304 is written as 04 03 02 01.
void Put32(std::vector<uint8_t>* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

std::vector<uint8_t> EncodeTokenGrant(const TokenIdentity& identity, uint32_t thread_id) {
  std::vector<uint8_t> out;
  // Capped so that the decoder's limit on groups is never exceeded.
  const size_t groups = identity.groups.size() < kMaxGrantGroups ? identity.groups.size()
                                                                  : kMaxGrantGroups;
  out.reserve(24 + 4 * groups);
  Put32(&out, kTokenGrantMagic);
  Put32(&out, thread_id);
  Put32(&out, identity.uid);
  Put32(&out, identity.gid);
  uint32_t flags = 0;
  if (identity.holds_backup) flags |= 1;
  if (identity.backup_enabled) flags |= 2;
  if (identity.holds_restore) flags |= 4;
  if (identity.restore_enabled) flags |= 8;
  Put32(&out, flags);
  Put32(&out, static_cast<uint32_t>(groups));
  for (size_t i = 0; i < groups; ++i) Put32(&out, identity.groups[i]);
  return out;
}

bool DecodeTokenGrant(const uint8_t* data, size_t size, TokenIdentity* identity,
                      uint32_t* thread_id) {
  // The six fixed words must be present before any is read; 24 is their size in bytes.
  if (data == nullptr || size < 24 || size > kMaxTokenGrantSize) return false;
  if (Get32(data) != kTokenGrantMagic) return false;
  const uint32_t flags = Get32(data + 16);
  const uint32_t count = Get32(data + 20);
  // The size must match the count exactly: two groups need 24 + 4 * 2 = 32 bytes, no more and no
  // fewer.
  if ((flags & ~0xFu) != 0 || count > kMaxGrantGroups || size != 24 + 4 * size_t{count}) {
    return false;
  }
  TokenIdentity id;
  *thread_id = Get32(data + 4);
  id.uid = Get32(data + 8);
  id.gid = Get32(data + 12);
  id.holds_backup = (flags & 1) != 0;
  // Enabled without held is dropped, so flags of 2 alone decode to no privilege.
  id.backup_enabled = id.holds_backup && (flags & 2) != 0;
  id.holds_restore = (flags & 4) != 0;
  id.restore_enabled = id.holds_restore && (flags & 8) != 0;
  id.groups.reserve(count);
  for (uint32_t i = 0; i < count; ++i) id.groups.push_back(Get32(data + 24 + 4 * size_t{i}));
  *identity = std::move(id);
  return true;
}

DWORD AcceptTokenGrant(const uint8_t* data, size_t size) {
  TokenIdentity identity;
  uint32_t thread_id = 0;
  if (!DecodeTokenGrant(data, size, &identity, &thread_id)) return ERROR_INVALID_DATA;
  // Checked before impersonating, so a record for another thread leaves this one as it was.
  if (thread_id != GetCurrentThreadId()) return ERROR_ACCESS_DENIED;
  return ImpersonateOnCurrentThread(std::make_shared<Token>(identity, TokenImpersonation));
}

}  // namespace kel
