// Fuzzes the parsing of Win32 paths, the form every name from the network takes before it
// reaches a file. The input is UTF-16LE. Whatever parses must name components that cannot lead
// anywhere but down: none empty, ".", "..", or holding '/' or NUL, none over 255 bytes. Besides,
// any Linux name (the input's bytes) survives the trip through UTF-16 exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/win32/files/drive_path.h"
#include "platform/win32/files/file_names.h"
#include "testing/temp_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One machine for the run, removed with its directory when the fuzzer exits.
  static const kel::testing::MachineOptions options = [] {
    kel::testing::MachineOptions o;
    o.address = "";
    o.extra["drives.C"] = "/nonexistent-drive-c";
    return o;
  }();
  static kel::testing::TempMachine machine(options);

  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string back;
  if (!kel::LinuxNameFromWide(kel::WideFromLinuxName(bytes), &back) || back != bytes) abort();

  std::u16string path;
  for (size_t i = 0; i + 1 < size; i += 2) {
    path.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  for (bool wildcards : {false, true}) {
    kel::DrivePath parsed;
    if (kel::ParseDrivePath(path, wildcards, &parsed) != 0) continue;
    if (parsed.drive.letter != 'C') abort();
    for (const std::string& c : parsed.components) {
      if (c.empty() || c == "." || c == ".." || c.size() > 255 ||
          c.find('/') != std::string::npos || c.find('\0') != std::string::npos) {
        abort();
      }
    }
  }
  return 0;
}
