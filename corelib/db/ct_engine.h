// The indexed file engine: its file table, the life of a file (create, open, close, virtual
// close) and file growth, over the engine's file interface.
//
// Callers name a file by its 16-bit number in the file table; an index file with n further
// members takes n + 1 consecutive numbers. Every operation sets CT_State: 0 on entry, the state
// number on failure. What a file's contents cause is answered as a state and changes nothing
// more; only the engine's own consistency failures are fatal (the handler runs once, then the
// process ends with a nonzero status).
//
// Thread safety: the engine is used by one thread.
#ifndef CORELIB_DB_CT_ENGINE_H_
#define CORELIB_DB_CT_ENGINE_H_

#include <cstdint>

#include "corelib/db/ct_header.h"

namespace corelib {

class EngineFiles;

extern int16_t CT_State;

// Open-mode bits.
inline constexpr uint16_t kCtShareAll = 0x0001;
inline constexpr uint16_t kCtPermanent = 0x0002;
inline constexpr uint16_t kCtVariable = 0x0004;
inline constexpr uint16_t kCtReadOnly = 0x0010;
inline constexpr uint16_t kCtShareRead = 0x0100;

// Names hold at most this many characters (and a terminator).
inline constexpr int kCtMaxName = 131;
// Non-permanent descriptors held at once before one file is virtually closed.
inline constexpr int kCtMaxOpenDescriptors = 20;

using CtFatalHandler = void (*)(int16_t error);

int16_t CT_Init(int16_t buffers, int16_t files, int16_t node_sectors);
void CT_Free();
void CT_SetFatalHandler(CtFatalHandler handler);
bool CT_InFatalExit();
// Where the engine's files live: the platform's files unless a test or the fuzzer says otherwise.
void CT_SetFiles(EngineFiles* files);

int16_t CT_CreateDataFile(int16_t file, const char* name, uint16_t record_length,
                          uint16_t extension, uint16_t mode);
// A member with duplicates keeps keys of key_length + 4 bytes (the record position is appended),
// and its header holds that full length.
int16_t CT_CreateIndexFile(int16_t file, const char* name, int16_t key_length, int16_t key_type,
                           int16_t duplicates, int16_t members, uint16_t extension, uint16_t mode);
int16_t CT_DefineMember(int16_t file, int16_t key_length, int16_t key_type, int16_t duplicates,
                        int16_t member);
int16_t CT_OpenFile(int16_t file, const char* name, uint16_t mode);
int16_t CT_CloseFile(int16_t file);
int16_t CT_LockRecord(int16_t file, int16_t lock, uint32_t position);

// What the key and record operations and the tests need of a file entry.
struct CtFileView {
  char status;  // 'n', 'y', 'v' or 'm'
  CtHeader header;
  uint16_t stamp;
  bool has_descriptor;
};
CtFileView CT_ViewFile(int16_t file);

// Allocates n bytes at the end of the file that owns `file` (the headers are read again first,
// another process may have grown it) and writes the headers; the position of the new space, or
// 0 with the state set.
uint32_t CT_GrowFile(int16_t file, uint16_t n);

// Ends the process after the fatal handler: for failures of the engine's own invariants.
[[noreturn]] void CT_Fatal(int16_t error);

}  // namespace corelib

#endif  // CORELIB_DB_CT_ENGINE_H_
