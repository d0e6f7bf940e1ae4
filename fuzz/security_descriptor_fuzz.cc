// Fuzzes the decoder of self-relative security descriptors that BackupWrite applies. Whatever it
// accepts must encode to bytes that decode to the same value again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/win32/security/security_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kel::DescriptorValue value;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (kel::DecodeSelfRelativeDescriptor(bytes, &value) != 0) return 0;
  kel::DescriptorValue again;
  if (kel::DecodeSelfRelativeDescriptor(kel::EncodeSelfRelativeDescriptor(value), &again) != 0 ||
      !(again == value)) {
    abort();
  }
  return 0;
}
