// SIDs, allow-only ACLs and security descriptors (security.h), and what they grant.
#include "platform/win32/security/security_descriptor.h"

#include <cstdlib>
#include <cstring>

#include "platform/core/win_error.h"

namespace {

// Two families of code meet here. The first builds SIDs, allow entries and descriptors in memory
// through Win32-style calls: an ACL must pass InitializeAcl before entries are added, and a
// descriptor must pass InitializeSecurityDescriptor before a DACL is attached; WorldAccessOf then
// reads that structure back through its pointers. The second, in namespace kel, converts
// DescriptorValue to and from a flat byte string, writing fields through the Put and Set helpers
// and reading them through the Get helpers. SidLengthIn is the gate that SIDs from such bytes
// pass. The calls returning BOOL report failure through SetLastError.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// A SID's binary form: revision 1, sub-authority count, 6-byte authority, then 32-bit
// little-endian sub-authorities.
DWORD SidLength(const BYTE* sid) { return 8 + 4u * sid[1]; }

// Comparing 12 bytes is an exact match: the count byte of 1 inside the prefix already fixes the
// SID's length at 8 + 4 * 1 = 12.
bool IsWorldSid(const BYTE* sid) {
  static const BYTE kWorld[12] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  return std::memcmp(sid, kWorld, sizeof kWorld) == 0;
}

}  // namespace

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD sub0,
                              DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5,
                              DWORD sub6, DWORD sub7, PSID* sid) {
  // Of sub0 to sub7, those at or beyond count are ignored.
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
    // Lowest byte first: a sub-authority of 544 (0x220) is stored as 20 02 00 00.
    for (int b = 0; b < 4; ++b) bytes[8 + 4 * i + b] = static_cast<BYTE>(subs[i] >> (8 * b));
  }
  *sid = bytes;
  return TRUE;
}

// Pairs with the calloc in AllocateAndInitializeSid, so it must not be given a SID from other
// storage. A null sid is harmless, and the result is null in every case.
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
  // A larger buffer gains nothing: the recorded size is sizeof(ACL) whatever length was passed.
  acl->AclSize = static_cast<WORD>(sizeof(ACL));
  return TRUE;
}

BOOL AddAccessAllowedAce(ACL* acl, DWORD revision, DWORD mask, PSID sid) {
  if (acl == nullptr || sid == nullptr || revision != ACL_REVISION ||
      acl->AclRevision != ACL_REVISION) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (acl->AceCount >= kAclMaxEntries) return Fail(ERROR_INSUFFICIENT_BUFFER);
  // The length comes from the SID's own count byte and is checked before AceCount moves, so a
  // rejected SID leaves the ACL unchanged.
  const DWORD length = SidLength(static_cast<const BYTE*>(sid));
  if (length > kSidMaxLength) return Fail(ERROR_INVALID_PARAMETER);
  ACL_ENTRY_RECORD& entry = acl->entries[acl->AceCount++];
  entry.mask = mask;
  // Clears the slot first, so a shorter SID is followed by zeros and not by leftover bytes.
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

// Keeps the pointer and does not copy the ACL, so the ACL must outlive every use of the
// descriptor. When present is false, the dacl argument is dropped.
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
  // A missing DACL differs from an empty one: an ACL with no entries skips the loop below and
  // grants 0.
  if (!sd->dacl_present || sd->Dacl == nullptr) return GENERIC_ALL;
  DWORD mask = 0;
  // Clamps the stored count so that the loop stays within the entries an ACL can hold.
  const WORD count = sd->Dacl->AceCount < kAclMaxEntries ? sd->Dacl->AceCount : kAclMaxEntries;
  for (WORD i = 0; i < count; ++i) {
    if (IsWorldSid(sd->Dacl->entries[i].sid)) mask |= sd->Dacl->entries[i].mask;
  }
  return mask;
}

}  // namespace kel

namespace kel {
namespace {

// 1 + 1 + 2 bytes of revision, zero and control, then four 4-byte offsets.
constexpr size_t kHeaderSize = 20;
constexpr size_t kAclHeaderSize = 8;
constexpr size_t kAceHeaderSize = 8;  // type, flags, size, mask
constexpr BYTE kAclRevision = 2;
// Accepted when decoding; the encoder writes kAclRevision.
constexpr BYTE kAclRevisionDs = 4;

void Put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>(v >> 8));
}
void Put32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Overwrites four bytes that must already exist in the string; the encoder uses it to fill in
// offsets once they are known.
void Set32(std::string* out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
// The casts to uint8_t matter: where char is signed, a byte of 0x80 or more would otherwise
// sign-extend and spoil the high half. Bounds are the caller's duty, here and in Get32.
uint16_t Get16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}
uint32_t Get32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

// A SID standing alone at `offset` of the descriptor.
bool SidAt(std::string_view bytes, uint32_t offset, std::string* sid) {
  if (offset == 0) {
    sid->clear();
    return true;
  }
  // An offset under 20 would point back into the header.
  if (offset < kHeaderSize || offset >= bytes.size()) return false;
  size_t n = SidLengthIn(bytes.substr(offset));
  if (n == 0) return false;
  sid->assign(bytes.substr(offset, n));
  return true;
}

bool AclAt(std::string_view bytes, uint32_t offset, std::vector<AceValue>* aces) {
  // The offset is compared with the size before the subtraction, which would wrap around for an
  // offset past the end.
  if (offset < kHeaderSize || offset > bytes.size() || bytes.size() - offset < kAclHeaderSize) {
    return false;
  }
  std::string_view acl = bytes.substr(offset);
  const BYTE revision = static_cast<BYTE>(acl[0]);
  if (revision != kAclRevision && revision != kAclRevisionDs) return false;
  const uint16_t size = Get16(acl, 2);
  const uint16_t count = Get16(acl, 4);
  if (size < kAclHeaderSize || size > acl.size()) return false;
  // Narrows the view to the ACL's declared size, so no entry can reach into bytes that follow it.
  acl = acl.substr(0, size);
  size_t at = kAclHeaderSize;
  for (uint16_t i = 0; i < count; ++i) {
    if (acl.size() - at < kAceHeaderSize) return false;
    const uint16_t ace_size = Get16(acl, at + 2);
    // The lower bound makes each step advance; the upper bound keeps `at` within the ACL, so the
    // subtraction at the top of the loop cannot wrap.
    if (ace_size < kAceHeaderSize || ace_size > acl.size() - at) return false;
    AceValue ace;
    ace.type = static_cast<BYTE>(acl[at]);
    ace.flags = static_cast<BYTE>(acl[at + 1]);
    ace.mask = Get32(acl, at + 4);
    std::string_view body = acl.substr(at + kAceHeaderSize, ace_size - kAceHeaderSize);
    size_t sid_len = SidLengthIn(body);
    // Entry types with more than a mask and a SID keep their body whole, as their SID field.
    ace.sid.assign(sid_len != 0 && ace.type <= ACCESS_DENIED_ACE_TYPE ? body.substr(0, sid_len)
                                                                      : body);
    // Allow and deny entries need a valid SID, and bytes after it are dropped: an entry of size 24
    // holding a 12-byte SID has a 16-byte body, of which 12 are kept.
    if (ace.type <= ACCESS_DENIED_ACE_TYPE && sid_len == 0) return false;
    aces->push_back(std::move(ace));
    at += ace_size;
  }
  return true;
}

}  // namespace

// 0 can serve as the failure value because a valid SID takes at least 8 bytes. Bytes beyond the
// SID are allowed.
size_t SidLengthIn(std::string_view bytes) {
  if (bytes.size() < 8 || static_cast<BYTE>(bytes[0]) != 1) return 0;
  const size_t count = static_cast<BYTE>(bytes[1]);
  if (count > 15) return 0;
  const size_t length = 8 + 4 * count;
  return bytes.size() >= length ? length : 0;
}

std::string MakeSid(uint64_t authority, std::initializer_list<uint32_t> sub_authorities) {
  std::string sid;
  sid.push_back(1);
  sid.push_back(static_cast<char>(sub_authorities.size()));
  // The authority is big-endian, unlike the sub-authorities: 22 becomes 00 00 00 00 00 16. Bits
  // above the low 48 are not written.
  for (int i = 5; i >= 0; --i) sid.push_back(static_cast<char>((authority >> (8 * i)) & 0xFF));
  for (uint32_t sub : sub_authorities) Put32(&sid, sub);
  return sid;
}

std::string UnixUserSid(uint32_t uid) { return MakeSid(22, {1, uid}); }
std::string UnixGroupSid(uint32_t gid) { return MakeSid(22, {2, gid}); }

bool ParseUnixSid(std::string_view sid, uint32_t* kind, uint32_t* id) {
  // The explicit length is needed, since the literal starts with a NUL and would otherwise give an
  // empty view.
  static constexpr std::string_view kUnixAuthority("\0\0\0\0\0\x16", 6);  // 22
  // Two sub-authorities make 8 + 4 * 2 = 16 bytes. The outputs are written only when the whole SID
  // matches.
  if (sid.size() != 16 || SidLengthIn(sid) != 16 || sid.substr(2, 6) != kUnixAuthority) return false;
  const uint32_t k = Get32(sid, 8);
  if (k != 1 && k != 2) return false;
  *kind = k;
  *id = Get32(sid, 12);
  return true;
}

std::string EncodeSelfRelativeDescriptor(const DescriptorValue& value) {
  std::string out;
  out.push_back(1);
  out.push_back(0);
  Put16(&out, static_cast<uint16_t>(SE_SELF_RELATIVE | (value.has_dacl ? SE_DACL_PRESENT : 0)));
  // Reserves the four offsets as zeros; those of absent parts stay 0, which means none. With
  // 16-byte owner and group SIDs, the owner lands at 20, the group at 36 and the DACL at 52.
  out.append(16, '\0');
  if (!value.owner.empty()) {
    Set32(&out, 4, static_cast<uint32_t>(out.size()));
    out += value.owner;
  }
  if (!value.group.empty()) {
    Set32(&out, 8, static_cast<uint32_t>(out.size()));
    out += value.group;
  }
  // An empty list with has_dacl set still writes an 8-byte ACL, so it decodes as a present, empty
  // DACL and not as none.
  if (value.has_dacl) {
    Set32(&out, 16, static_cast<uint32_t>(out.size()));
    // The ACL header precedes its entries, so the total is summed first: one entry with a 12-byte
    // SID gives 8 + 8 + 12 = 28.
    size_t size = kAclHeaderSize;
    for (const AceValue& ace : value.dacl) size += kAceHeaderSize + ace.sid.size();
    out.push_back(static_cast<char>(kAclRevision));
    out.push_back(0);
    Put16(&out, static_cast<uint16_t>(size));
    Put16(&out, static_cast<uint16_t>(value.dacl.size()));
    Put16(&out, 0);
    for (const AceValue& ace : value.dacl) {
      out.push_back(static_cast<char>(ace.type));
      out.push_back(static_cast<char>(ace.flags));
      Put16(&out, static_cast<uint16_t>(kAceHeaderSize + ace.sid.size()));
      Put32(&out, ace.mask);
      out += ace.sid;
    }
  }
  return out;
}

// Clears *out first; after an error it may still hold the parts decoded before the failure.
DWORD DecodeSelfRelativeDescriptor(std::string_view bytes, DescriptorValue* out) {
  *out = DescriptorValue();
  if (bytes.size() < kHeaderSize || static_cast<BYTE>(bytes[0]) != 1) {
    return ERROR_INVALID_SECURITY_DESCR;
  }
  const uint16_t control = Get16(bytes, 2);
  if ((control & SE_SELF_RELATIVE) == 0) return ERROR_INVALID_SECURITY_DESCR;
  if (!SidAt(bytes, Get32(bytes, 4), &out->owner) || !SidAt(bytes, Get32(bytes, 8), &out->group)) {
    return ERROR_INVALID_SECURITY_DESCR;
  }
  const uint32_t dacl = Get32(bytes, 16);
  // A null DACL (present, offset 0) reads as none: the file's own permissions then stay.
  if ((control & SE_DACL_PRESENT) != 0 && dacl != 0) {
    out->has_dacl = true;
    if (!AclAt(bytes, dacl, &out->dacl)) return ERROR_INVALID_SECURITY_DESCR;
  }
  return ERROR_SUCCESS;
}

}  // namespace kel
