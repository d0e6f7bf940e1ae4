// SIDs, allow-only ACLs and security descriptors (security.h), and what they grant.
#include "platform/win32/security/security_descriptor.h"

#include <cstdlib>
#include <cstring>

#include "platform/core/win_error.h"

namespace {

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// A SID's binary form: revision 1, sub-authority count, 6-byte authority, then 32-bit
// little-endian sub-authorities.
DWORD SidLength(const BYTE* sid) { return 8 + 4u * sid[1]; }

bool IsWorldSid(const BYTE* sid) {
  static const BYTE kWorld[12] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  return std::memcmp(sid, kWorld, sizeof kWorld) == 0;
}

}  // namespace

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD sub0,
                              DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5,
                              DWORD sub6, DWORD sub7, PSID* sid) {
  if (authority == nullptr || sid == nullptr || count == 0 || count > 8) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  auto* bytes = static_cast<BYTE*>(calloc(1, 8 + 4u * count));
  if (bytes == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  bytes[0] = 1;
  bytes[1] = count;
  std::memcpy(bytes + 2, authority->Value, 6);
  const DWORD subs[8] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
  for (BYTE i = 0; i < count; ++i) {
    for (int b = 0; b < 4; ++b) bytes[8 + 4 * i + b] = static_cast<BYTE>(subs[i] >> (8 * b));
  }
  *sid = bytes;
  return TRUE;
}

void* FreeSid(PSID sid) {
  free(sid);
  return nullptr;
}

DWORD GetLengthSid(PSID sid) { return sid ? SidLength(static_cast<const BYTE*>(sid)) : 0; }

BOOL InitializeAcl(ACL* acl, DWORD length, DWORD revision) {
  if (acl == nullptr || length < sizeof(ACL) || revision != ACL_REVISION) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  std::memset(acl, 0, sizeof(ACL));
  acl->AclRevision = static_cast<BYTE>(revision);
  acl->AclSize = static_cast<WORD>(sizeof(ACL));
  return TRUE;
}

BOOL AddAccessAllowedAce(ACL* acl, DWORD revision, DWORD mask, PSID sid) {
  if (acl == nullptr || sid == nullptr || revision != ACL_REVISION ||
      acl->AclRevision != ACL_REVISION) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (acl->AceCount >= kAclMaxEntries) return Fail(ERROR_INSUFFICIENT_BUFFER);
  const DWORD length = SidLength(static_cast<const BYTE*>(sid));
  if (length > kSidMaxLength) return Fail(ERROR_INVALID_PARAMETER);
  ACL_ENTRY_RECORD& entry = acl->entries[acl->AceCount++];
  entry.mask = mask;
  std::memset(entry.sid, 0, sizeof entry.sid);
  std::memcpy(entry.sid, sid, length);
  return TRUE;
}

BOOL InitializeSecurityDescriptor(void* descriptor, DWORD revision) {
  if (descriptor == nullptr || revision != SECURITY_DESCRIPTOR_REVISION) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  *sd = {};
  sd->Revision = static_cast<BYTE>(revision);
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(void* descriptor, BOOL present, ACL* dacl, BOOL defaulted) {
  if (descriptor == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_INVALID_PARAMETER);
  sd->dacl_present = present ? 1 : 0;
  sd->Dacl = present ? dacl : nullptr;
  sd->dacl_defaulted = defaulted ? 1 : 0;
  return TRUE;
}

namespace kel {

std::optional<DWORD> WorldAccessOf(const SECURITY_ATTRIBUTES* attributes) {
  if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) return std::nullopt;
  const auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(attributes->lpSecurityDescriptor);
  if (!sd->dacl_present || sd->Dacl == nullptr) return GENERIC_ALL;
  DWORD mask = 0;
  const WORD count = sd->Dacl->AceCount < kAclMaxEntries ? sd->Dacl->AceCount : kAclMaxEntries;
  for (WORD i = 0; i < count; ++i) {
    if (IsWorldSid(sd->Dacl->entries[i].sid)) mask |= sd->Dacl->entries[i].mask;
  }
  return mask;
}

}  // namespace kel
