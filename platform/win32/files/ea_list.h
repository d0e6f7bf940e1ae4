// The extended-attribute list of backup streams: entries of a 32-bit offset to the next entry
// (0 on the last), a flags byte, the name's length in a byte, the value's length in 16 bits, the
// name with a NUL, then the value; each entry but the last padded to a multiple of 4 bytes.
// Little-endian, field by field.
#ifndef PLATFORM_WIN32_FILES_EA_LIST_H_
#define PLATFORM_WIN32_FILES_EA_LIST_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/file_xattrs.h"
#include "platform/core/win_types.h"

namespace kel {

// Names over 255 bytes or values over 65,535 bytes cannot be listed and are left out.
std::string EncodeEaList(const std::vector<ExtendedAttribute>& eas);
// Checks every offset and length against the bytes, each name against IsExtendedAttributeName
// and its NUL; ERROR_INVALID_DATA (13) for anything malformed (`out` then holds nothing).
DWORD DecodeEaList(std::string_view bytes, std::vector<ExtendedAttribute>* out);

}  // namespace kel

#endif  // PLATFORM_WIN32_FILES_EA_LIST_H_
