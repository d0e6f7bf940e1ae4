// Fuzzes the decoders of dialog templates, menus, accelerator tables and version information.
// The first byte picks the kind, the rest is the resource. Besides not crashing or reading past
// the exact-size input, a resource that decodes encodes back to the very same bytes (the forms
// have one spelling each).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/ui/resource/resource_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::vector<uint8_t> bytes(data + 1, data + size);
  const uint8_t* p = bytes.empty() ? nullptr : bytes.data();
  std::vector<uint8_t> again;
  bool decoded = false;
  switch (data[0] % 4) {
    case 0: {
      kel::DialogTemplate d;
      if ((decoded = kel::DecodeDialog(p, bytes.size(), &d))) again = kel::EncodeDialog(d);
      break;
    }
    case 1: {
      std::vector<kel::MenuItemTemplate> m;
      if ((decoded = kel::DecodeMenu(p, bytes.size(), &m))) again = kel::EncodeMenu(m);
      break;
    }
    case 2: {
      std::vector<kel::AcceleratorEntry> a;
      if ((decoded = kel::DecodeAccelerators(p, bytes.size(), &a))) again = kel::EncodeAccelerators(a);
      break;
    }
    case 3: {
      kel::VersionInfo v;
      if ((decoded = kel::DecodeVersion(p, bytes.size(), &v))) again = kel::EncodeVersion(v);
      break;
    }
  }
  if (decoded && again != bytes) std::abort();
  return 0;
}
