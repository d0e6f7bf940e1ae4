/*
 * Creates heap-allocated error records, joins them into doubly linked chains and turns their
 * codes, operation ids and message arguments into text. Both creating functions go through
 * CreateV, which takes over the extra data and copies the variable arguments into the record, so a
 * message can still be formatted after the creating call has returned. EH_FormatArguments later
 * replays those copies against a message text, which need not be the format used at creation.
 * Destroy releases what one record owns, and EH_Free applies it along a chain. The one file-level
 * variable, the built-in record test, must be registered before records carrying built-in message
 * data are freed.
 */
#include "corelib/errors/error_object.h"

#include <cerrno>
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "corelib/base/memory.h"
#include "corelib/base/path_record.h"
#include "corelib/base/temp_file.h"
#include "corelib/base/time_record.h"
#include "corelib/errors/error_context.h"
#include "corelib/errors/module_names.h"
#include "platform/win32/crt/crt.h"

namespace corelib {
namespace {

BuiltInRecordTest g_built_in_test = nullptr;

// With no test registered every record counts as not built in, so Destroy would free it.
bool IsBuiltIn(const void* record) {
  return g_built_in_test != nullptr && g_built_in_test(record);
}

// Only 's' entries own memory, since the other letters use the union for a plain value. Pointer
// and count are reset so that Destroy can call this again after a failed capture and find nothing
// left to free.
void FreeCapturedArguments(ErrorObject* error) {
  for (uint32_t i = 0; i < error->argument_count; ++i) {
    if (error->arguments[i].letter == 's') FreeMemory(error->arguments[i].text);
  }
  FreeMemory(error->arguments);
  error->arguments = nullptr;
  error->argument_count = 0;
}

// Takes the arguments the format names, conversion by conversion. Leaves the error's
// not-captured flag set when the format holds a conversion it cannot take.
void CaptureArguments(ErrorObject* error, const char* format, va_list ap) {
  error->format = DuplicateText(format);
  if (error->format == nullptr) return;
  size_t conversions = 0;
  for (const char* p = format; *p != '\0'; ++p) {
    // Counts each '%', which is an upper limit: the loop below visits a '%' at most once, so the
    // array cannot overflow.
    if (*p == '%') ++conversions;
  }
  CapturedArgument* arguments = nullptr;
  if (conversions > 0) {
    arguments = static_cast<CapturedArgument*>(AllocOrRetry(conversions * sizeof(CapturedArgument)));
    if (arguments == nullptr) return;
  }
  error->arguments = arguments;
  error->arguments_not_captured = 0;
  int texts = 0;
  // For "%s: %d" with "a.txt" and 5, the array gets two entries: 's' with a copy of the text, then
  // 'd' with word 5. Only the character right behind the '%' is looked at, so "%ld" is taken as
  // 'l', while "%5d" ends the capture at '5'.
  for (const char* p = std::strchr(format, '%'); p != nullptr && !error->arguments_not_captured;
       p = std::strchr(p + 1, '%')) {
    CapturedArgument& argument = arguments[error->argument_count];
    switch (p[1]) {
      case 'c':
      case 'd':
      case 'h':
      case 'l':
        argument.letter = p[1];
        argument.word = static_cast<uint32_t>(va_arg(ap, int));
        ++error->argument_count;
        break;
      case 'g':
        argument.letter = 'g';
        argument.real = va_arg(ap, double);
        ++error->argument_count;
        break;
      case 's': {
        if (++texts > kMaxCapturedTexts) {
          error->arguments_not_captured = 1;
          break;
        }
        const char* text = va_arg(ap, const char*);
        argument.letter = 's';
        argument.text = DuplicateText(text != nullptr ? text : "(null)");
        // The count has not been raised yet, so the cleanup below does not touch this entry.
        if (argument.text == nullptr) {
          error->arguments_not_captured = 1;
          break;
        }
        ++error->argument_count;
        break;
      }
      // The size of an unknown argument cannot be told, and later va_arg calls would read from the
      // wrong place, so the whole capture stops. This also covers "%%" and a '%' at the very end
      // of the format.
      default:
        error->arguments_not_captured = 1;
        break;
    }
  }
  // A partial capture is dropped as a whole. The format copy goes too if an 's' was met: "%s %u"
  // leaves no format, while "%d %u" keeps it with the flag still set.
  if (error->arguments_not_captured) {
    bool had_texts = texts > 0;
    FreeCapturedArguments(error);
    if (had_texts) {
      FreeMemory(error->format);
      error->format = nullptr;
    }
  } else if (error->argument_count == 0) {
    FreeMemory(error->arguments);
    error->arguments = nullptr;
  }
}

ErrorObject* CreateV(uint32_t code, ErrorExtraData* extra, const char* format, va_list ap) {
  // Read before anything else, because the allocation and the time call may change errno. It is
  // stored in the error and put back at the end, so the caller sees errno unchanged.
  int saved_errno = errno;
  auto* error = static_cast<ErrorObject*>(AllocOrRetry(sizeof(ErrorObject)));
  if (error == nullptr) {
    // The extra data belongs to this function from the call on, so it is released even when no
    // error can be made.
    EH_FreeExtraData(extra);
    return nullptr;
  }
  // Zeroing makes the links and all owned pointers null, which Destroy and the chain functions
  // rely on for fields that are never set.
  std::memset(static_cast<void*>(error), 0, sizeof(*error));
  error->code = code;
  error->code_space = 0;
  error->errno_value = saved_errno;
  error->extra_data = extra;
  // Starts set, so an error with a null or empty format counts as not captured and
  // EH_FormatArguments refuses it.
  error->arguments_not_captured = 1;
  TimeValue now;
  now.SetNow();
  error->time = now.GetRecord()->time;
  // The low word of the creating call's return address: enough to tell two creation sites apart
  // in a debugging report.
  error->address_word =
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
  if (format != nullptr && format[0] != '\0') CaptureArguments(error, format, ap);
  error->keep_debug_file = 0;
  error->attachment = nullptr;
  error->remove_attachment = 1;
  errno = saved_errno;
  return error;
}

// Gives the error an empty file of its own, in the program's directory or, if that is unknown, the
// current one. On failure the error simply stays without a debug file; the path is handed to the
// error only in the last step.
void AddDebugFile(ErrorObject* error) {
  PathRecord* path = PATH_New(1024);
  const char* directory = CurrentProgramDirectory();
  if (PATH_SetText(path, directory != nullptr ? directory : ".") != 0 ||
      MakeUniqueTempFile(path) != 0) {
    PATH_Free(path);
    return;
  }
  FILE* file = kel::crt::fopen(PATH_GetText(path), "wt");
  if (file == nullptr) {
    kel::crt::remove(PATH_GetText(path));
    PATH_Free(path);
    return;
  }
  std::fclose(file);
  error->debug_file = path;
}

// Releases one record and ignores its links, so the caller must have read next beforehand. Files
// are removed before their path records are freed, because the removal needs the path text. The
// debug file is deleted unless keep_debug_file is set, the attachment only if remove_attachment is
// set.
void Destroy(ErrorObject* error) {
  EH_FreeExtraData(error->extra_data);
  if (error->debug_file != nullptr) {
    if (!error->keep_debug_file) kel::crt::remove(PATH_GetText(error->debug_file));
    PATH_Free(error->debug_file);
  }
  FreeCapturedArguments(error);
  FreeMemory(error->format);
  if (error->message_header != nullptr && !IsBuiltIn(error->message_header)) {
    FreeMemory(error->message_header);
  }
  if (error->severity_record != nullptr && !IsBuiltIn(error->severity_record)) {
    FreeMemory(error->severity_record);
  }
  if (error->attachment != nullptr) {
    if (error->remove_attachment) kel::crt::remove(PATH_GetText(error->attachment));
    PATH_Free(error->attachment);
  }
  FreeMemory(error->application_name);
  EH_FreeOperationId(error->operation_id);
  FreeMemory(error);
}

bool InChain(const ErrorObject* chain, const ErrorObject* error) {
  for (const ErrorObject* e = chain; e != nullptr; e = e->next) {
    if (e == error) return true;
  }
  return false;
}

}  // namespace

void EH_SetBuiltInRecordTest(BuiltInRecordTest test) { g_built_in_test = test; }

// Takes ownership of extra, whether or not an error is returned. A null result means the error
// itself could not be allocated.
ErrorObject* EH_Create(uint32_t code, ErrorExtraData* extra, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  ErrorObject* error = CreateV(code, extra, format, ap);
  va_end(ap);
  return error;
}

ErrorObject* EH_CreateWithDebugFile(uint32_t code, ErrorExtraData* extra, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  ErrorObject* error = CreateV(code, extra, format, ap);
  va_end(ap);
  if (error != nullptr) AddDebugFile(error);
  return error;
}

void EH_Chain(ErrorObject** head, ErrorObject* error) {
  if (error == nullptr) return;
  if (*head == nullptr) {
    *head = error;
    return;
  }
  EH_ChainAfter(*head, error);
}

// Checking the followers as well catches a newcomer that stands before head in the same chain.
// With A, B, C linked and a call for head B and error A, A is not found from B onwards, but its
// follower B is, so the call is refused.
void EH_ChainAfter(ErrorObject* head, ErrorObject* error) {
  if (head == nullptr || error == nullptr) return;
  // Refused when any error behind the newcomer is already in the chain: linking it would make
  // a cycle that no free ever ends.
  for (const ErrorObject* e = error; e != nullptr; e = e->next) {
    if (InChain(head, e)) return;
  }
  ErrorObject* last = EH_LastInChain(head);
  // A newcomer taken from the middle of another chain brings its followers along, and the chain it
  // leaves now ends at its former previous error.
  if (error->previous != nullptr) error->previous->next = nullptr;
  last->next = error;
  error->previous = last;
}

ErrorObject* EH_LastInChain(ErrorObject* error) {
  if (error == nullptr) return nullptr;
  while (error->next != nullptr) error = error->next;
  return error;
}

bool EH_HasCode(const ErrorObject* chain, uint32_t code) {
  for (const ErrorObject* e = chain; e != nullptr; e = e->next) {
    // The code space is compared too, because a foreign code may have the same number as one of
    // the library's own.
    if (e->code_space == 0 && e->code == code) return true;
  }
  return false;
}

void EH_Free(ErrorObject* error) {
  if (error == nullptr) return;
  if (error->previous != nullptr) {
    error->previous->next = nullptr;
    error->previous = nullptr;
  }
  // Iterative, so that a long chain never runs the stack out.
  while (error != nullptr) {
    // Must be read before Destroy, which frees the record holding it.
    ErrorObject* next = error->next;
    Destroy(error);
    error = next;
  }
}

// Returns the code of the first error only, not of those behind it, and 0 for null.
uint32_t EH_FreeAndGetCode(ErrorObject* error) {
  uint32_t code = error != nullptr ? error->code : 0;
  EH_Free(error);
  return code;
}

ErrorExtraData* EH_NewExtraData(const void* bytes, uint16_t length) {
  auto* extra = static_cast<ErrorExtraData*>(AllocOrRetry(sizeof(ErrorExtraData)));
  if (extra == nullptr) return nullptr;
  extra->bytes = static_cast<unsigned char*>(AllocOrRetry(length));
  if (extra->bytes == nullptr) {
    FreeMemory(extra);
    return nullptr;
  }
  // With length 0 the source is not read, so bytes may then be null.
  if (length > 0) std::memcpy(extra->bytes, bytes, length);
  extra->length = length;
  extra->owns_bytes = 1;
  return extra;
}

void EH_FreeExtraData(ErrorExtraData* extra) {
  if (extra == nullptr) return;
  if (extra->owns_bytes) FreeMemory(extra->bytes);
  FreeMemory(extra);
}

// The buffer must hold 17 characters: 16 hexadecimal digits and the terminator. The value 0x1A2B
// with 8 digits gives "00001A2B".
void FormatLongPointer(uint64_t value, int digits, char* buffer) {
  std::snprintf(buffer, 17, "%0*" PRIX64, digits, value);
}

// Dumps the bytes under their real memory addresses. Data of length 4 at 0x1005 gives one row
// labelled 0x1000, with five blank positions, four bytes and seven more blanks. A blank is three
// characters wide, like a printed byte, which keeps the columns aligned.
void EH_PrintExtraData(const ErrorExtraData* extra, FILE* file) {
  if (extra == nullptr) return;
  constexpr int kDigits = static_cast<int>(sizeof(uintptr_t) * 2);
  char address[17];
  const uintptr_t start = reinterpret_cast<uintptr_t>(extra->bytes);
  const uintptr_t end = start + extra->length;
  FormatLongPointer(start, kDigits, address);
  std::fprintf(file, "\n    Starting Address = %s     Length = %#x", address,
               static_cast<unsigned>(extra->length));
  // Rows start on a 16-byte boundary; positions outside the data are shown blank, never read.
  for (uintptr_t row = start & ~uintptr_t{15}; row < end; row += 16) {
    FormatLongPointer(row, kDigits, address);
    std::fprintf(file, "\n    %s  ", address);
    for (uintptr_t at = row; at < row + 16; ++at) {
      if (at >= start && at < end) {
        std::fprintf(file, "%2.2X ", extra->bytes[at - start]);
      } else {
        std::fputs("   ", file);
      }
    }
  }
}

// In code space 0 the high half is the module and the low half the number, so 0x00880005 splits
// into module 0x88 and number 5. Module 0 prints the number alone, and a module beyond the name
// table prints in hexadecimal, as in "0xffff-5". Other code spaces print the whole code in
// hexadecimal.
char* EH_FormatCode(const ErrorObject* error, char* buffer) {
  const uint32_t code = error->code;
  const uint32_t module = code >> 16;
  const uint32_t number = code & 0xFFFF;
  if (error->code_space == 0) {
    if (module == 0) {
      std::snprintf(buffer, kCodeTextSize, "%d", static_cast<int>(number));
    } else if (module < kModuleCount) {
      std::snprintf(buffer, kCodeTextSize, "%s-%d", ModuleNameTable[module],
                    static_cast<int>(number));
    } else {
      std::snprintf(buffer, kCodeTextSize, "%#x-%d", module, static_cast<int>(number));
    }
  } else if (error->code_space < kCodeSpaceCount) {
    std::snprintf(buffer, kCodeTextSize, "%s-%x", CodeSpaceNames[error->code_space], code);
  } else {
    std::snprintf(buffer, kCodeTextSize, "%x$%x", error->code_space, code);
  }
  return buffer;
}

OperationId* EH_NewOperationId() {
  auto* id = static_cast<OperationId*>(AllocOrRetry(sizeof(OperationId)));
  if (id != nullptr) std::memset(id, 0, sizeof(*id));
  return id;
}

void EH_FreeOperationId(OperationId* id) {
  if (id == nullptr) return;
  std::memset(id, 0, sizeof(*id));
  FreeMemory(id);
}

// Null comes back both for a null id and for a failed allocation.
OperationId* EH_CopyOperationId(const OperationId* id) {
  if (id == nullptr) return nullptr;
  OperationId* copy = EH_NewOperationId();
  if (copy == nullptr) return nullptr;
  copy->job_number = id->job_number;
  copy->job_date_time = id->job_date_time;
  copy->sub_number = id->sub_number;
  return copy;
}

char* EH_FormatOperationId(const OperationId* id, char* buffer) {
  char job[32];
  FormatJobId(id, job);
  char text[64];
  // The sub-number gets at least three digits, so 7 becomes "007".
  std::snprintf(text, sizeof(text), "%s:%3.3d", job, static_cast<int>(id->sub_number));
  std::snprintf(buffer, kOperationIdTextSize, "%.*s", kOperationIdTextSize - 1, text);
  return buffer;
}

// Rebuilds each conversion from checked parts, so snprintf only sees letters listed here, with an
// argument of the matching kind. On false the buffer is untouched. Captured arguments left over at
// the end are ignored, and a result too long for the buffer is cut but still returns true.
bool EH_FormatArguments(const ErrorObject* error, const char* text, char* buffer, size_t size) {
  if (size == 0) return false;
  if (error->arguments_not_captured) return false;
  std::string out;
  uint32_t next = 0;
  for (const char* p = text; *p != '\0';) {
    if (*p != '%') {
      out.push_back(*p++);
      continue;
    }
    if (p[1] == '%') {
      out.push_back('%');
      p += 2;
      continue;
    }
    // One conversion: flags, width, precision, length, letter. Widths and precisions come
    // from the text itself, never from the arguments.
    std::string spec = "%";
    const char* q = p + 1;
    while (*q != '\0' && std::strchr("-+ 0#", *q) != nullptr) spec.push_back(*q++);
    while (*q >= '0' && *q <= '9') spec.push_back(*q++);
    if (*q == '.') {
      spec.push_back(*q++);
      while (*q >= '0' && *q <= '9') spec.push_back(*q++);
    }
    if (*q == '*') return false;
    bool long_form = false;
    // Length modifiers are dropped, because the captured word is always 32 bits wide: "%5ld" is
    // replayed as "%5d". Only the 'l' is remembered, for "%lp".
    while (*q != '\0' && std::strchr("hlLqjzt", *q) != nullptr) {
      if (*q == 'l') long_form = true;
      ++q;
    }
    const char letter = *q;
    if (letter == '\0' || spec.size() > 16) return false;
    if (next >= error->argument_count) return false;
    const CapturedArgument& argument = error->arguments[next++];
    // As wide as the whole result may be: a long text argument is cut only by the buffer.
    std::vector<char> piece(std::max<size_t>(size, 64));
    int n = -1;
    switch (letter) {
      case 'd':
      case 'i':
      case 'c':
        if (argument.letter == 'g' || argument.letter == 's') return false;
        spec.push_back(letter);
        n = std::snprintf(piece.data(), piece.size(), spec.c_str(), static_cast<int32_t>(argument.word));
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        if (argument.letter == 'g' || argument.letter == 's') return false;
        spec.push_back(letter);
        n = std::snprintf(piece.data(), piece.size(), spec.c_str(), argument.word);
        break;
      case 'p':
        if (argument.letter == 'g' || argument.letter == 's' || !long_form) return false;
        FormatLongPointer(argument.word, 8, piece.data());
        n = static_cast<int>(std::strlen(piece.data()));
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
        if (argument.letter != 'g') return false;
        spec.push_back(letter);
        n = std::snprintf(piece.data(), piece.size(), spec.c_str(), argument.real);
        break;
      case 's':
        if (argument.letter != 's') return false;
        spec.push_back('s');
        n = std::snprintf(piece.data(), piece.size(), spec.c_str(), argument.text);
        break;
      default:  // 'n' and everything unknown
        return false;
    }
    if (n < 0) return false;
    // snprintf returns the length it would have needed, which may exceed the piece, so the count
    // is limited to what was written.
    out.append(piece.data(), std::min<size_t>(static_cast<size_t>(n), piece.size() - 1));
    p = q + 1;
  }
  std::snprintf(buffer, size, "%s", out.c_str());
  return true;
}

}  // namespace corelib
