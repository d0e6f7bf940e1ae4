// Fuzzes the OS/2 agent's restore stream: the input is a record, written into a data set of a
// temporary drive E: in pieces whose sizes the first bytes choose, then closed. The first byte
// also chooses how the data set is opened (with a name, under a parent, or with neither). A
// restore never writes outside its drive: a file beside the drive must never change.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "os2agent/agent_config.h"
#include "os2agent/agent_state.h"
#include "os2agent/data_set.h"
#include "os2agent/restore.h"
#include "platform/core/machine.h"

namespace {

bool g_ready = false;
std::string g_drive, g_beside;
int g_runs = 0;

void Setup() {
  char dir[] = "/tmp/kel-os2-restore-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  const std::string root = std::string(dir) + "/machine";
  g_drive = std::string(dir) + "/e";
  g_beside = std::string(dir) + "/beside";
  mkdir(root.c_str(), 0700);
  mkdir(g_drive.c_str(), 0700);
  std::ofstream(g_beside) << "untouched";
  std::ofstream(root + "/machine.ini") << "[machine]\nname = FUZZ\n[drives]\nE = " << g_drive << "\n";
  setenv("KEL_MACHINE", root.c_str(), 1);
  setenv("KEL_NETWORK", (std::string(dir) + "/network").c_str(), 1);
  kel::ReloadMachineForTesting();
  os2agent::SetStatusSinkForTesting([](const std::string&) {});
  os2agent::InitConfig((std::string(dir) + "/none").c_str());
  g_ready = true;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW* ftw) {
  if (ftw->level > 0) remove(path);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!g_ready) Setup();
  if (size < 2) return 0;
  if (++g_runs % 256 == 0) nftw(g_drive.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  const uint8_t how = data[0], step = data[1];
  data += 2;
  size -= 2;
  uint32_t parent = 0, handle = 0;
  const std::string dir = "E:T", name = "E:T/F";
  if (how % 3 == 1) os2agent::OpenDataSetForRestore(1, 0, &name, 4, how >> 2, &handle);
  if (how % 3 == 2) {
    os2agent::OpenDataSetForRestore(1, 0, &dir, 4, 0, &parent);
    os2agent::OpenDataSetForRestore(1, parent, nullptr, 4, how >> 2, &handle);
  }
  if (how % 3 == 0) os2agent::OpenDataSetForRestore(1, 0, nullptr, 4, how >> 2, &handle);
  uint32_t connection = 0;
  const os2agent::SessionIdentity session{1, &connection};
  size_t at = 0;
  uint32_t piece = 1 + step % 97;
  while (at < size) {
    const size_t n = std::min<size_t>(piece, size - at);
    std::vector<uint8_t> copy(data + at, data + at + n);  // exactly the piece
    if (os2agent::WriteDataSet(session, handle, static_cast<uint32_t>(n), copy.data()) != 0) break;
    at += n;
    piece = 1 + (piece * 31 + step) % 16384;
  }
  os2agent::CloseDataSet(1, &handle);
  if (parent != 0) os2agent::CloseDataSet(1, &parent);
  os2agent::ReleaseSessionRestores(1);  // the session's end writes the kept directory times
  std::ifstream in(g_beside, std::ios::binary);
  const std::string beside((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (beside != "untouched") std::abort();
  return 0;
}
