// Fuzz target: registry restore streams, cut into pieces, written to a restore session of the
// agent on a temporary machine, so that the record parser, the registry restore and the hive
// file decoder all meet the input.
//
// Input: a mode byte, a piece-size byte, then the stream. Bit 0 of the mode puts a sound
// registry header, file header and names section (HKEY_LOCAL_MACHINE\SOFTWARE\Fuzz, a key no
// hive of the machine's runs on) before the stream, so that the input's own bytes reach the
// hive's stream header, data and trailer; bit 1 opens the data set without data streams
// (0x100); bit 2 asks for the CRC check. A piece is 1 + the piece-size byte long.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nttsa/kelsmant/sm_restore_session.h"
#include "nttsa/record/sidf_ids.h"
#include "nttsa/record/sidf_writer.h"
#include "nttsa/sms/name_list.h"
#include "platform/win32/registry/registry.h"
#include "testing/temp_machine.h"

namespace {

struct Machine {
  kel::testing::TempDir drive;
  std::unique_ptr<kel::testing::TempMachine> machine;
  std::vector<uint8_t> prefix;
  Machine() {
    kel::testing::MachineOptions options;
    options.address = "";
    options.extra["drives.C"] = drive.path();
    machine = std::make_unique<kel::testing::TempMachine>(options);
    HKEY key = 0;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Fuzz", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &key, nullptr);
    RegCloseKey(key);
    SMSidfWriter w(SMSidfWriter::kMaxCapacity);
    w.BeginSection(sidf::kRegistryHeader, true);
    w.PutString(sidf::kOsRelease, "NT Registry - 4 - 0");
    w.EndSection();
    w.BeginSection(sidf::kHeader, false);
    w.EndSection();
    DataSetNameList* list = nullptr;
    NameListMakeSingle(&list, -2, 0, ":", "\\", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Fuzz");
    w.PutNamesSection(list);
    FreeNameList(list);
    prefix.resize(w.Available());
    w.ReadOut(static_cast<uint32_t>(prefix.size()), prefix.data());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Machine* machine = new Machine();
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const size_t piece = size_t{data[1]} + 1;
  std::vector<uint8_t> stream;
  if (mode & 1) stream = machine->prefix;
  stream.insert(stream.end(), data + 2, data + size);

  SMRestoreSession session;
  session.SetRestoreOptions((mode & 4) ? 1 : 0, 1, nullptr);
  uint32_t handle = 0;
  if (session.OpenDataSetForRestore(0, nullptr, (mode & 2) ? 0x100 : 0, &handle) != 0) return 0;
  for (size_t at = 0; at < stream.size(); at += piece) {
    const size_t n = piece < stream.size() - at ? piece : stream.size() - at;
    if (session.WriteDataSet(handle, static_cast<uint32_t>(n), stream.data() + at) != 0) break;
  }
  session.Close(handle);
  return 0;
}
