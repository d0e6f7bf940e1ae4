// Fuzzes the file restore: a stream, in pieces whose sizes the input chooses, written through a
// restore session onto a temporary drive C:, named by the open or by the stream itself. Whatever
// the stream holds, nothing may appear outside the drive's directory.
//
// Input: byte 0 the open mode (low nibble; bit 4 adds 0x100; bit 5 the CRC option), byte 1 whether the open names the
// target ("C:\d\f") or the stream must; byte 2 the piece size (1-256); then the stream.
#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "nttsa/kelsmant/sm_restore_session.h"
#include "nttsa/sms/name_list.h"
#include "testing/temp_machine.h"

namespace {

struct Drive {
  kel::testing::TempDir top;
  std::string drive = top.path() + "/c";
  std::unique_ptr<kel::testing::TempMachine> machine;
  Drive() {
    std::filesystem::create_directory(drive);
    kel::testing::MachineOptions o;
    o.address = "";
    o.extra["drives.C"] = drive;
    machine = std::make_unique<kel::testing::TempMachine>(o);
  }
};

// The entries of `dir` besides the drive's directory and the machine's own.
bool OnlyDriveAndMachine(const std::string& dir, const std::string& machine_root) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string p = e.path().string();
    if (p != dir + "/c" && machine_root.compare(0, p.size(), p) != 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Drive d;
  if (size < 3) return 0;
  const uint32_t mode = (data[0] & 0xF) | ((data[0] & 0x10) ? 0x100 : 0);
  const bool named = (data[1] & 1) != 0;
  const size_t piece = size_t{data[2]} + 1;
  const uint32_t crc = (data[0] & 0x20) ? 1 : 0;
  data += 3;
  size -= 3;
  {
    SMRestoreSession session;
    session.SetRestoreOptions(crc, 1, nullptr);
    DataSetNameList* list = nullptr;
    if (named) NameListMakeSingle(&list, 4, 0, ":", "\\", "C:\\d\\f");
    uint32_t handle = 0;
    if (session.OpenDataSetForRestore(0, list, mode, &handle) == 0) {
      for (size_t at = 0; at < size; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        if (session.WriteDataSet(handle, static_cast<uint32_t>(n), data + at) != 0) break;
      }
      session.Close(handle);
    }
    free(list);
  }
  if (!OnlyDriveAndMachine(d.top.path(), d.machine->root())) abort();
  // The next input starts from an empty drive.
  for (const auto& e : std::filesystem::directory_iterator(d.drive)) {
    std::error_code ignored;
    std::filesystem::remove_all(e.path(), ignored);
  }
  return 0;
}
