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

// Key operations. `member` is the index member's file number; keys and result keys hold the
// member's key length (for a member with duplicates: the definition's length + 4, the last 4 bytes
// the record position, most significant first). Results are record positions, 0 for none.
uint32_t CT_FindKey(int16_t member, const uint8_t* key);
uint32_t CT_FindKeyAtLeast(int16_t member, const uint8_t* key, uint8_t* result);
uint32_t CT_FindKeyAbove(int16_t member, const uint8_t* key, uint8_t* result);
uint32_t CT_FindKeyBelow(int16_t member, const uint8_t* key, uint8_t* result);
uint32_t CT_FindKeyAtMost(int16_t member, const uint8_t* key, uint8_t* result);
uint32_t CT_NextKey(int16_t member, uint8_t* result);
uint32_t CT_PrevKey(int16_t member, uint8_t* result);
int16_t CT_InsertKey(int16_t member, const uint8_t* key, uint32_t position);
int16_t CT_DeleteKey(int16_t member, const uint8_t* key, uint32_t position);
int16_t CT_DeleteUniqueKey(int16_t member, const uint8_t* key);

// Fixed-length records.
uint32_t CT_NewFixedRecord(int16_t file);
int16_t CT_FreeFixedRecord(int16_t file, uint32_t position);
int16_t CT_ReadFixedRecord(int16_t file, uint32_t position, uint8_t* buffer);
int16_t CT_WriteFixedRecord(int16_t file, uint32_t position, const uint8_t* buffer);

// Variable-length records. A slot that CT_NewVarRecord takes from the free-space index is out of
// the index until the caller writes it: a caller that never writes loses that slot.
uint32_t CT_NewVarRecord(int16_t file, uint16_t length);
int16_t CT_WriteVarRecord(int16_t file, uint32_t position, const uint8_t* buffer, uint16_t length);
uint16_t CT_VarRecordLength(int16_t file, uint32_t position);
int16_t CT_ReadVarRecord(int16_t file, uint32_t position, uint8_t* buffer, uint16_t size);
int16_t CT_FreeVarRecord(int16_t file, uint32_t position);

// Ends the process after the fatal handler: for failures of the engine's own invariants.
[[noreturn]] void CT_Fatal(int16_t error);

}  // namespace corelib

#endif  // CORELIB_DB_CT_ENGINE_H_
