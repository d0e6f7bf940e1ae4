// Fuzz target: arbitrary start names, scan controls and selection lists handed to the file-system
// scan of the agent, which walks a small tree on a temporary drive with them.
//
// Input: a mode byte, then three parts, each a 16-bit little-endian length and that many bytes:
// the start name list, the scan control (none when empty) and the selection list (none when
// empty). Bit 0 of the mode takes the start part as raw list bytes, else as a name (its first
// byte the name space, the rest the text) made into a list; bit 1 does the same for the
// selection (entries of type and text separated by '|'), so that both malformed lists and
// well-formed ones that walk the tree are tried. A raw list's bufferSize is set to the bytes it
// was given, as the responder's reader allocates them; every other byte is the input's.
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
#include "nttsa/sms/name_list.h"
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

// A list of the names of `text`: "<type><name>|<type><name>...", each type one byte.
std::vector<uint8_t> ListOfNames(const std::vector<uint8_t>& text, bool start) {
  DataSetNameList* list = nullptr;
  NameListIterator* it = nullptr;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = at;
    while (end < text.size() && text[end] != '|') ++end;
    if (end > at) {
      const int32_t type = static_cast<int8_t>(text[at]);
      std::string name(text.begin() + static_cast<long>(at) + 1, text.begin() + static_cast<long>(end));
      name = name.c_str();  // up to a NUL
      const int32_t ns = start ? type : 4;
      const int32_t selection = start ? 0 : type;
      if (list == nullptr || it == nullptr) {
        if (NameListStart(&list, ns, selection, ":", "\\", name.c_str(), &it) != 0) break;
      } else {
        const uint32_t k = CountNameComponents(":", "\\", name.c_str(), name.size());
        if (NameListReserve(&list, it, name.size(), k) != 0 ||
            NameListWriteEntry(it, ns, selection, ":", "\\", name.c_str(), name.size(), k) != 0) {
          break;
        }
      }
    }
    at = end + 1;
  }
  if (it != nullptr) NameListEnd(&it);
  std::vector<uint8_t> bytes;
  if (list != nullptr) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(list);
    bytes.assign(b, b + list->bufferSize);
    free(list);
  }
  return bytes;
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
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  std::vector<uint8_t> start, control, selection;
  if (!Part(&data, &size, &start)) return 0;
  Part(&data, &size, &control);
  Part(&data, &size, &selection);
  if ((mode & 1) == 0) start = ListOfNames(start, true);
  if ((mode & 2) == 0 && !selection.empty()) selection = ListOfNames(selection, false);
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
