// Arbitrary bytes opened as an engine file (in memory), then searched, walked, changed and read
// as what their header says they are: every failure is a state, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "corelib/db/ct_engine.h"
#include "corelib/db/engine_files.h"

namespace {

void ExerciseTree(int16_t member, int length, const uint8_t* data, size_t size) {
  std::vector<uint8_t> key(length, 0), result(length, 0);
  corelib::CT_FindKeyAtLeast(member, key.data(), result.data());
  for (int i = 0; i < 300 && corelib::CT_NextKey(member, result.data()) != 0; ++i) {
  }
  for (int i = 0; i < 300 && corelib::CT_PrevKey(member, result.data()) != 0; ++i) {
  }
  for (size_t i = 0; i + length <= size && i < 64 * static_cast<size_t>(length); i += length) {
    corelib::CT_InsertKey(member, data + i, static_cast<uint32_t>(i + 1));
    corelib::CT_FindKeyBelow(member, data + i, result.data());
    corelib::CT_DeleteKey(member, data + size - length, static_cast<uint32_t>(i + 1));
  }
}

// A sound file made by the engine itself: an index of two members with a two-level tree, or a
// variable-length file with used and free slots and its free-space index.
std::vector<uint8_t> BaseFile(bool variable) {
  corelib::MemoryEngineFiles files;
  corelib::CT_Free();
  corelib::CT_Init(3, 40, 4);
  corelib::CT_SetFiles(&files);
  if (variable) {
    corelib::CT_CreateDataFile(0, "C:\\BASE", 2, 0, 0x0007);
    std::vector<uint8_t> bytes(300, 0x42);
    for (int i = 1; i <= 120; ++i) {
      uint32_t at = corelib::CT_NewVarRecord(0, static_cast<uint16_t>(i * 2));
      corelib::CT_WriteVarRecord(0, at, bytes.data(), static_cast<uint16_t>(i));
      if (i % 3 == 0) corelib::CT_FreeVarRecord(0, at);
    }
  } else {
    corelib::CT_CreateIndexFile(0, "C:\\BASE", 2, 0, 0, 1, 0, 0x0003);
    corelib::CT_DefineMember(0, 4, 0, 1, 1);
    for (int i = 1; i <= 200; ++i) {
      const uint8_t key[8] = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 1, 2};
      corelib::CT_InsertKey(0, key, static_cast<uint32_t>(i));
      corelib::CT_InsertKey(1, key, static_cast<uint32_t>(i * 7));
    }
  }
  corelib::CT_CloseFile(0);
  corelib::CT_SetFiles(nullptr);
  corelib::CT_Free();
  return *files.Contents("C:\\BASE");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Odd first byte: the rest patches a sound file (3 bytes each: offset, offset, value), so that
  // damage reaches the nodes and slots; even: the bytes are the file.
  std::vector<uint8_t> contents;
  if (size > 0 && (data[0] & 1)) {
    static const std::vector<uint8_t> kIndex = BaseFile(false);
    static const std::vector<uint8_t> kVariable = BaseFile(true);
    contents = (data[0] & 2) ? kVariable : kIndex;
    for (size_t i = 1; i + 2 < size; i += 3) {
      size_t at = (size_t{data[i]} << 8 | data[i + 1]) % contents.size();
      contents[at] = data[i + 2];
    }
  } else {
    contents.assign(data, data + size);
  }
  corelib::MemoryEngineFiles files;
  files.SetContents("C:\\FUZZ", contents);
  corelib::CT_Free();
  corelib::CT_Init(3, 40, 4);
  corelib::CT_SetFiles(&files);
  if (corelib::CT_OpenFile(2, "C:\\FUZZ", 0x0003) == 0) {
    const corelib::CtHeader header = corelib::CT_ViewFile(2).header;
    corelib::CT_LockRecord(2, 1, 0);
    if (header.kind == corelib::kCtIndex) {
      for (int16_t k = 0; k <= header.members; ++k) {
        ExerciseTree(static_cast<int16_t>(2 + k), corelib::CT_ViewFile(2 + k).header.key_length, data,
                     size);
      }
    } else if (header.kind == corelib::kCtVariableData) {
      ExerciseTree(2, 6, data, size);
      std::vector<uint8_t> buffer(512);
      for (size_t i = 0; i + 1 < size && i < 40; i += 2) {
        uint32_t at = corelib::CT_NewVarRecord(2, data[i]);
        corelib::CT_WriteVarRecord(2, at, data, static_cast<uint16_t>(data[i + 1] % (size + 1)));
        corelib::CT_ReadVarRecord(2, at + data[i + 1], buffer.data(), 512);
        corelib::CT_FreeVarRecord(2, at);
      }
    } else {
      std::vector<uint8_t> buffer(65536);
      for (size_t i = 0; i < 20; ++i) {
        uint32_t at = corelib::CT_NewFixedRecord(2);
        corelib::CT_ReadFixedRecord(2, at, buffer.data());
        if (i % 3 == 0) corelib::CT_FreeFixedRecord(2, at);
      }
    }
    corelib::CT_CloseFile(2);
  }
  corelib::CT_SetFiles(nullptr);
  corelib::CT_Free();
  return 0;
}
