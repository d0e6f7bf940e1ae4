/*
 * Writes and reads the packed extended-attribute list of backup streams. Both directions compute
 * an entry's size the same way, as header, name, NUL and value, and the offset to the next entry
 * is measured from the start of the current one. Neither keeps state, and an empty list is an
 * empty string both ways.
 */
#include "platform/win32/files/ea_list.h"

#include "platform/core/win_error.h"

namespace kel {
namespace {

constexpr size_t kEntryHeader = 8;

// Rounds up to a multiple of 4: 15 becomes 16, and 16 stays.
size_t Padded(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

}  // namespace

std::string EncodeEaList(const std::vector<ExtendedAttribute>& eas) {
  // Filtering comes first so that `last` below marks the last entry written, even if later
  // attributes are left out.
  std::vector<const ExtendedAttribute*> listed;
  for (const ExtendedAttribute& ea : eas) {
    if (ea.name.size() <= 255 && ea.value.size() <= 0xFFFF) listed.push_back(&ea);
  }
  std::string out;
  for (size_t i = 0; i < listed.size(); ++i) {
    const ExtendedAttribute& ea = *listed[i];
    const size_t size = kEntryHeader + ea.name.size() + 1 + ea.value.size();
    const bool last = i + 1 == listed.size();
    // A 4-byte name with a 2-byte value takes 8 + 4 + 1 + 2 = 15 bytes, so `next` is 16 and one
    // zero byte follows.
    const uint32_t next = last ? 0 : static_cast<uint32_t>(Padded(size));
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>((next >> (8 * b)) & 0xFF));
    out.push_back(0);  // flags
    out.push_back(static_cast<char>(ea.name.size()));
    out.push_back(static_cast<char>(ea.value.size() & 0xFF));
    out.push_back(static_cast<char>(ea.value.size() >> 8));
    out += ea.name;
    out.push_back('\0');
    out += ea.value;
    if (!last) out.append(Padded(size) - size, '\0');
  }
  return out;
}

DWORD DecodeEaList(std::string_view bytes, std::vector<ExtendedAttribute>* out) {
  out->clear();
  size_t at = 0;
  while (at < bytes.size()) {
    std::string_view entry = bytes.substr(at);
    if (entry.size() < kEntryHeader) break;
    uint32_t next = 0;
    for (int b = 3; b >= 0; --b) next = (next << 8) | static_cast<uint8_t>(entry[b]);
    const size_t name_len = static_cast<uint8_t>(entry[5]);
    const size_t value_len =
        static_cast<uint8_t>(entry[6]) | (static_cast<size_t>(static_cast<uint8_t>(entry[7])) << 8);
    const size_t size = kEntryHeader + name_len + 1 + value_len;
    // Requiring `next` to cover the entry guarantees progress and rules out overlap; capping it at
    // the remaining bytes keeps `at` within the input.
    if (size > entry.size() || (next != 0 && (next < size || next > entry.size()))) break;
    std::string_view name = entry.substr(kEntryHeader, name_len);
    if (entry[kEntryHeader + name_len] != '\0' || !IsExtendedAttributeName(name)) break;
    out->push_back({std::string(name), std::string(entry.substr(kEntryHeader + name_len + 1,
                                                                value_len))});
    if (next == 0) return ERROR_SUCCESS;
    at += next;
  }
  // Reached by a failed check or by running out of bytes before an entry with offset 0; entries
  // already decoded are dropped.
  out->clear();
  return bytes.empty() ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

}  // namespace kel
