// Fuzzes the decoder of the extended-attribute lists of backup streams. An accepted list holds
// only names that can be EA names, and encodes to a list that decodes to the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/win32/files/ea_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<kel::ExtendedAttribute> eas;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (kel::DecodeEaList(bytes, &eas) != 0) {
    if (!eas.empty()) abort();
    return 0;
  }
  for (const kel::ExtendedAttribute& ea : eas) {
    if (!kel::IsExtendedAttributeName(ea.name)) abort();
  }
  std::vector<kel::ExtendedAttribute> again;
  if (kel::DecodeEaList(kel::EncodeEaList(eas), &again) != 0 || again.size() != eas.size()) abort();
  for (size_t i = 0; i < eas.size(); ++i) {
    if (again[i].name != eas[i].name || again[i].value != eas[i].value) abort();
  }
  return 0;
}
