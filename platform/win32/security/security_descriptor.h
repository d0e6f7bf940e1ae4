// What a security descriptor grants, for the stand-ins that turn it into file modes.
#ifndef PLATFORM_WIN32_SECURITY_SECURITY_DESCRIPTOR_H_
#define PLATFORM_WIN32_SECURITY_SECURITY_DESCRIPTOR_H_

#include <optional>

#include "platform/win32/security/security.h"

namespace kel {

// The access every account is granted: nullopt when the attributes or their descriptor are null
// (the object's own default applies); otherwise the union of the masks of the DACL's allow
// entries for the world SID (S-1-1-0); a descriptor without a DACL, or with a null one, grants
// GENERIC_ALL.
std::optional<DWORD> WorldAccessOf(const SECURITY_ATTRIBUTES* attributes);

}  // namespace kel

#endif  // PLATFORM_WIN32_SECURITY_SECURITY_DESCRIPTOR_H_
