// Fuzz target: arbitrary start names, scan controls and selection lists handed to the file-system
// scan of the agent, which walks a small tree on a temporary drive with them.
//
// Input: three parts, each a 16-bit little-endian length and that many bytes: the start name
// list, the scan control (none when empty) and the selection list (none when empty). A list's
// bufferSize is set to the bytes it was given, as the responder's reader allocates them; every
// other byte is the input's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nttsa/kelsmant/sm_connection_base.h"
#include "nttsa/kelsmant/sm_scan.h"
#include "nttsa/sms/le_bytes.h"
#include "testing/temp_machine.h"
#include "tsaresp/protocol/sms_records.h"

namespace {

struct Drive {
  kel::testing::TempDir top;
  std::unique_ptr<kel::testing::TempMachine> machine;
  Drive() {
    const std::string c = top.path() + "/c";
    for (const char* dir : {"", "/d1", "/d1/sub", "/d2"}) mkdir((c + dir).c_str(), 0755);
    for (const char* file : {"/a", "/B.TXT", "/d1/x.tmp", "/d1/sub/y", "/d2/Long Name.text"}) {
      const int fd = open((c + file).c_str(), O_WRONLY | O_CREAT, 0644);
      if (fd >= 0) {
        (void)!write(fd, file, strlen(file));
        close(fd);
      }
    }
    kel::testing::MachineOptions options;
    options.address = "";
    options.extra["drives.C"] = c;
    machine = std::make_unique<kel::testing::TempMachine>(options);
  }
};

// The next part of the input, or false when the input ends first.
bool Part(const uint8_t** data, size_t* size, std::vector<uint8_t>* out) {
  if (*size < 2) return false;
  const size_t n = LoadLe16(*data);
  *data += 2;
  *size -= 2;
  const size_t take = n < *size ? n : *size;
  out->assign(*data, *data + take);
  *data += take;
  *size -= take;
  return true;
}

DataSetNameList* AsList(std::vector<uint8_t>* bytes) {
  if (bytes->size() < kNameListHeadSize) return nullptr;
  StoreLe16(bytes->data(), static_cast<uint16_t>(bytes->size()));
  return reinterpret_cast<DataSetNameList*>(bytes->data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Drive* drive = new Drive();
  (void)drive;
  std::vector<uint8_t> start, control, selection;
  if (!Part(&data, &size, &start)) return 0;
  Part(&data, &size, &control);
  Part(&data, &size, &selection);
  DataSetNameList* start_list = AsList(&start);
  if (start_list == nullptr) return 0;
  // A scan control from the wire has room for the bytes the agent copies.
  ScanControl* scan_control = nullptr;
  if (!control.empty()) {
    control.resize(sizeof(ScanControl) + kScanControlSpare, 0);
    scan_control = reinterpret_cast<ScanControl*>(control.data());
  }
  uint32_t code = 0;
  SMScan* scan = NewAgentScan(false, &code);
  if (scan == nullptr) return 0;
  ScanInformation* info = nullptr;
  DataSetNameList* names = nullptr;
  code = scan->ScanBegin(start_list, scan_control, AsList(&selection), &info, &names);
  for (int i = 0; code == 0 && i < 32; ++i) code = scan->ScanNext(&info, &names);
  delete scan;
  return 0;
}
