// Fuzzes the file server's decoder of registration records: the names it takes are terminated
// within their fields, and a record's line in the table reads back as the same registration.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/netware/registration_table.h"

namespace {
std::string g_dir;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kel::netware::Registration entry;
  if (!kel::netware::DecodeRegistrationRecord(data, size, &entry)) return 0;
  if (entry.workstation.size() > 63 || entry.target_type.size() > 31 || entry.version.size() > 47)
    std::abort();
  if (g_dir.empty()) {
    char dir[] = "/tmp/kel-nwsrv-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    g_dir = dir;
  }
  if (!kel::netware::WriteRegistrations(g_dir, {entry})) std::abort();
  const auto back = kel::netware::ReadRegistrations(g_dir);
  if (back.size() != 1 || back[0].workstation != entry.workstation || back[0].raw != entry.raw)
    std::abort();
  return 0;
}
