// libkelfaketsa.so: a target service agent for tests. Every entry of the table records its
// arguments in a log, one line per call, and answers from fixed tables, so that each procedure
// can be driven end to end and a test can see exactly what reached the agent.
//
// Log lines read "<entry> <arguments> = <code>"; a connection argument is written "c" when it
// is a live connection of the fake, "0" for zero and "x" for anything else, so that logs of two
// processes compare equal. With the environment variable KEL_FAKE_TSA_LOG naming a file, every
// line is also appended to that file (how a test sees the calls made in another process).
//
// The control functions below are exported by their plain names for tests that load the
// library in their own process (LoadLibraryA, GetProcAddress).
#ifndef TSARESP_KELSMAPI_TESTDATA_FAKE_TSA_H_
#define TSARESP_KELSMAPI_TESTDATA_FAKE_TSA_H_

#include <cstddef>
#include <cstdint>

inline constexpr char kFakeTsaLibrary[] = "KELFAKETSA.DLL";
// The decorated name of SMTsaApiTable, as the service record spells it.
inline constexpr char kFakeTsaApiTableEntry[] = "?SMTsaApiTable@@YAPAU_SMServiceApi@@XZ";
inline constexpr char kFakeTsaLogEnv[] = "KEL_FAKE_TSA_LOG";

// The only account the fake lets connect.
inline constexpr char kFakeTsaUser[] = "backup";
inline constexpr char kFakeTsaPassword[] = "secret";

// Data sets: OpenDataSetForBackup gives handle 0x100 + the scan sequence for sequences below
// 0x80000000 and the sequence itself above; the handle decides what ReadDataSet delivers.
inline constexpr uint32_t kFakeDataSetBase = 0x100;
inline constexpr uint32_t kFakeSmallDataSet = 0x101;      // 100,000 bytes
inline constexpr uint32_t kFakeFailingDataSet = 0x102;    // one full piece, then a read error
inline constexpr uint32_t kFakeEndlessDataSet = 0xE0000000;  // never ends
inline constexpr uint32_t kFakeSmallDataSetSize = 100000;
// Every other handle below kFakeEndlessDataSet holds (handle & 0xFFFF) bytes.
// A handle every handle entry refuses with 0xFFFDFFE5.
inline constexpr uint32_t kFakeBadHandle = 0xBAD;

// The byte at `offset` of data set `handle`.
inline uint8_t FakeDataSetByte(uint32_t handle, uint64_t offset) {
  return static_cast<uint8_t>((offset + handle) % 251);
}

// Control functions (extern "C").
using KelFakeTsaResetFn = void (*)();
// Copies the log (terminated, cut to `size`) and answers its whole length.
using KelFakeTsaLogFn = size_t (*)(char* buffer, size_t size);
// From now on entry `id` answers `code` without doing anything (0: behave normally again).
using KelFakeTsaSetAnswerFn = void (*)(uint32_t id, uint32_t code);
using KelFakeTsaLiveConnectionsFn = int (*)();
// Bytes WriteDataSet has taken for `handle`, and their CRC-32.
using KelFakeTsaWrittenFn = uint64_t (*)(uint32_t handle, uint32_t* crc);

#endif  // TSARESP_KELSMAPI_TESTDATA_FAKE_TSA_H_
