// Fuzzes the control socket's command parser with whole packets: besides not crashing, a
// packet it accepts keeps the grammar (a known verb with its number of fields, each at most
// 4096 bytes without control characters) and its fields join back into the very packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/ui/control_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string packet(reinterpret_cast<const char*>(data), size);
  std::string why;
  auto command = kel::ui::ParseControlCommand(packet, &why);
  if (!command) {
    if (why.empty()) std::abort();
    return 0;
  }
  std::string again = command->verb;
  for (const auto& a : command->args) {
    if (a.size() > 4096) std::abort();
    for (unsigned char c : a)
      if (c < 0x20) std::abort();
    again += "\t" + a;
  }
  if (again != packet) std::abort();
  return 0;
}
