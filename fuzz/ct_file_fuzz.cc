// Arbitrary bytes opened as an engine file (in memory): every failure is a state, never a crash.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "corelib/db/ct_engine.h"
#include "corelib/db/engine_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corelib::MemoryEngineFiles files;
  files.SetContents("C:\\FUZZ", std::vector<uint8_t>(data, data + size));
  corelib::CT_Free();
  corelib::CT_Init(3, 40, 4);
  corelib::CT_SetFiles(&files);
  if (corelib::CT_OpenFile(2, "C:\\FUZZ", 0x0003) == 0) {
    corelib::CT_LockRecord(2, 1, 0);
    corelib::CT_GrowFile(2, size > 0 ? data[0] : 1);
    corelib::CT_CloseFile(2);
  }
  corelib::CT_SetFiles(nullptr);
  corelib::CT_Free();
  return 0;
}
