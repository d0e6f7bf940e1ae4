// What a security descriptor grants, for the stand-ins that turn it into file modes, and the
// self-relative form of descriptors in backup streams.
#ifndef PLATFORM_WIN32_SECURITY_SECURITY_DESCRIPTOR_H_
#define PLATFORM_WIN32_SECURITY_SECURITY_DESCRIPTOR_H_

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/security/security.h"

namespace kel {

// The access every account is granted: nullopt when the attributes or their descriptor are null
// (the object's own default applies); otherwise the union of the masks of the DACL's allow
// entries for the world SID (S-1-1-0); a descriptor without a DACL, or with a null one, grants
// GENERIC_ALL.
std::optional<DWORD> WorldAccessOf(const SECURITY_ATTRIBUTES* attributes);

// Self-relative security descriptors, the form a file's security takes in backup streams:
// a 20-byte header (revision 1, a zero byte, 16-bit control with SE_SELF_RELATIVE, then the 32-bit
// offsets of owner, group, SACL and DACL, 0 for none), the SIDs (revision 1, sub-authority count,
// 6-byte big-endian authority, 32-bit little-endian sub-authorities) and ACLs (revision 2, a zero
// byte, 16-bit size, 16-bit entry count, a zero word, then entries of type, flags, 16-bit size,
// 32-bit mask and SID). Every field is little-endian and encoded one by one.
inline constexpr WORD SE_DACL_PRESENT = 0x0004;
inline constexpr WORD SE_SACL_PRESENT = 0x0010;
inline constexpr WORD SE_SELF_RELATIVE = 0x8000;
inline constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;
inline constexpr BYTE OBJECT_INHERIT_ACE = 0x01;
inline constexpr BYTE CONTAINER_INHERIT_ACE = 0x02;
inline constexpr BYTE INHERIT_ONLY_ACE = 0x08;
inline constexpr DWORD ERROR_INVALID_SECURITY_DESCR = 1338;

struct AceValue {
  BYTE type = ACCESS_ALLOWED_ACE_TYPE;
  BYTE flags = 0;
  DWORD mask = 0;
  std::string sid;  // binary SID
  bool operator==(const AceValue&) const = default;
};

struct DescriptorValue {
  std::string owner;  // binary SIDs; empty for none
  std::string group;
  bool has_dacl = false;
  std::vector<AceValue> dacl;
  bool operator==(const DescriptorValue&) const = default;
};

// Encodes owner, group and DACL (a SACL is never written).
std::string EncodeSelfRelativeDescriptor(const DescriptorValue& value);
// Decodes a descriptor from outside: every offset, size and count is checked against the bytes;
// a SACL is passed over, a null DACL reads as none. Entries other than allow and deny keep their
// whole body in `sid`. ERROR_INVALID_SECURITY_DESCR for anything malformed.
DWORD DecodeSelfRelativeDescriptor(std::string_view bytes, DescriptorValue* out);

// A binary SID from its authority and sub-authorities (at most 15); "S-1-22-1-uid" and
// "S-1-22-2-gid" name Unix users and groups, S-1-1-0 is the world, S-1-3-0 and S-1-3-1 the
// creator owner and group of inheritable entries.
std::string MakeSid(uint64_t authority, std::initializer_list<uint32_t> sub_authorities);
std::string UnixUserSid(uint32_t uid);
std::string UnixGroupSid(uint32_t gid);
// Whether a SID is S-1-22-<kind>-<id> (kind 1: user, 2: group).
bool ParseUnixSid(std::string_view sid, uint32_t* kind, uint32_t* id);
// The length of a well-formed SID at the start of `bytes`, or 0.
size_t SidLengthIn(std::string_view bytes);

}  // namespace kel

#endif  // PLATFORM_WIN32_SECURITY_SECURITY_DESCRIPTOR_H_
