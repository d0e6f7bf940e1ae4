// Error objects: what went wrong, when, and the arguments of its message, in chains.
//
// Every operation of the library that can fail returns an ErrorObject chain; null is success.
// The first error of a chain is the root cause, the last the outermost context. An error owns
// everything behind it: freeing an error frees the rest of its chain.
//
// Codes are module << 16 | number in code space 0; module 0x7C wraps a Win32 or errno value, module
// 0x88 a GetLastError() value. Code spaces 1-4 carry foreign completion codes stored whole.
//
// Argument capture: EH_Create walks its format and takes each conversion's argument with va_arg by
// the letter behind the '%': c, d, h, l a 32-bit value (callers pass 32-bit types, never long), g a
// double, s a text that is duplicated (at most ten per error). Any other letter, or an eleventh s,
// leaves the arguments not captured, and the report then prints the message text literally.
// The captured values are replayed conversion by conversion (EH_FormatArguments).
//
// Thread safety: an error is used by one thread at a time.
#ifndef CORELIB_ERRORS_ERROR_OBJECT_H_
#define CORELIB_ERRORS_ERROR_OBJECT_H_

#include <cstdint>
#include <cstdio>

namespace corelib {

struct PathRecord;

inline constexpr uint32_t kModuleNt = 0x7C;
inline constexpr uint32_t kModuleWin32 = 0x88;
inline constexpr uint32_t MakeCode(uint32_t module, uint32_t number) {
  return module << 16 | (number & 0xFFFF);
}
inline constexpr uint32_t NtCode(uint32_t value) { return 0x7C0000u | (value & 0xFFFF); }
inline constexpr uint32_t Win32Code(uint32_t value) { return 0x880000u | (value & 0xFFFF); }

inline constexpr int kMaxCapturedTexts = 10;
// The longest code text ("0xffff-65535") and the longest foreign one fit.
inline constexpr int kCodeTextSize = 24;
// "000000:000000:000000:000" fits with room for wider job numbers.
inline constexpr int kOperationIdTextSize = 40;

struct ErrorExtraData {
  unsigned char* bytes;
  uint16_t length;
  uint32_t owns_bytes;
};

struct OperationId {
  uint32_t job_number;
  uint32_t job_date_time;  // DOS file-time form: date in the high 16 bits
  int8_t sub_number;
};

// One captured argument of the message's format, in format order.
struct CapturedArgument {
  char letter;  // 'c', 'd', 'h', 'l', 'g' or 's'
  union {
    uint32_t word;
    double real;
    char* text;  // owned duplicate
  };
};

struct ErrorObject {
  char* application_name;
  OperationId* operation_id;
  uint32_t code;
  uint32_t code_space;
  int32_t errno_value;
  uint32_t time;
  uint32_t address_word;
  char* format;
  CapturedArgument* arguments;
  uint32_t argument_count;
  uint32_t arguments_not_captured;
  ErrorExtraData* extra_data;
  PathRecord* debug_file;
  uint32_t keep_debug_file;
  PathRecord* attachment;
  uint8_t remove_attachment;
  ErrorObject* previous;
  ErrorObject* next;
  // Message records attached when the error is first reported; freed with the error unless
  // they are the built-in defaults.
  void* message_header;
  void* severity_record;
};

// Built-in message records are never freed with an error; the message database registers them.
using BuiltInRecordTest = bool (*)(const void* record);
void EH_SetBuiltInRecordTest(BuiltInRecordTest test);

ErrorObject* EH_Create(uint32_t code, ErrorExtraData* extra, const char* format, ...);
ErrorObject* EH_CreateWithDebugFile(uint32_t code, ErrorExtraData* extra, const char* format, ...);

// Appends the error (and its followers) at the end of *head's chain; a null error changes
// nothing; a null head takes the error. An error already in *head's chain is refused (a cycle
// would never be freed); the chain is then unchanged.
void EH_Chain(ErrorObject** head, ErrorObject* error);
void EH_ChainAfter(ErrorObject* head, ErrorObject* error);
ErrorObject* EH_LastInChain(ErrorObject* error);
// True when this error or one behind it has code space 0 and exactly this code.
bool EH_HasCode(const ErrorObject* chain, uint32_t code);
// Frees the error and everything behind it. An error inside a chain is first unlinked from its
// previous error, which then ends the chain.
void EH_Free(ErrorObject* error);
uint32_t EH_FreeAndGetCode(ErrorObject* error);

ErrorExtraData* EH_NewExtraData(const void* bytes, uint16_t length);
void EH_FreeExtraData(ErrorExtraData* extra);
void EH_PrintExtraData(const ErrorExtraData* extra, FILE* file);

// The buffer holds kCodeTextSize characters.
char* EH_FormatCode(const ErrorObject* error, char* buffer);

OperationId* EH_NewOperationId();
void EH_FreeOperationId(OperationId* id);
OperationId* EH_CopyOperationId(const OperationId* id);
// The buffer holds kOperationIdTextSize characters.
char* EH_FormatOperationId(const OperationId* id, char* buffer);

// Formats a message text with the error's captured arguments, conversion by conversion. False
// when the text does not fit them (a '*' or 'n' conversion, more conversions than captured, a
// conversion whose letter does not take the captured kind) or the arguments were not captured;
// the caller then writes the text literally.
bool EH_FormatArguments(const ErrorObject* error, const char* text, char* buffer, size_t size);

// "%lp": upper-case hexadecimal, zero-padded to the value's width, no 0x.
void FormatLongPointer(uint64_t value, int digits, char* buffer);

}  // namespace corelib

#endif  // CORELIB_ERRORS_ERROR_OBJECT_H_
