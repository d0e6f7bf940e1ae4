/*
 * Turns a chain of error objects into text and delivers it to a log file, a callback or a standard
 * stream. EHMGR_Report stamps the errors, loads their header and severity records, then runs
 * hooks, log and display in a fixed order. EH_WriteChainReport walks back from the last error and
 * calls EH_WriteReport, whose flag word picks the sections and decides whether the walk goes on.
 * Texts come from the current resource file by record type and id, with built-in records and the
 * error's own format as fallbacks. The current manager and the log's wait function are
 * process-wide.
 */
#include "corelib/errors/error_manager.h"

#include <cctype>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "corelib/base/memory.h"
#include "corelib/base/path_record.h"
#include "corelib/base/time_record.h"
#include "corelib/db/ct_engine.h"
#include "corelib/errors/error_context.h"
#include "corelib/errors/error_object.h"
#include "corelib/errors/resource_file.h"
#include "platform/core/clock.h"
#include "platform/win32/crt/crt.h"

namespace corelib {
namespace {

ErrorManager* g_current = nullptr;

const MessageHeader kDefaultHeader = {3, 0xD0001, 0xD0001, 0xD0001};
// The flag words choose report sections bit by bit. 0x106 is 0x0100 + 0x0004 + 0x0002: title line,
// description, and go on to the previous error. 0xC4F lacks 0x0100, so an alternate-form report
// stops after the last error.
const SeverityRecord kDefaultSeverity = {3, 2, 0x106, 0x1B47, 0xC4F};
// With an alternate word of 0, that form writes just a line feed for such an error.
const SeverityRecord kForeignSeverity = {3, 2, 0x106, 0x1B47, 0};

// Compares addresses, not contents: a loaded record with equal values is an allocated copy and
// must not count as built in.
bool IsDefault(const void* record) {
  return record == &kDefaultHeader || record == &kDefaultSeverity || record == &kForeignSeverity;
}

// Polls until the clock's second changes, so a call lasts up to about a second, depending on where
// in the second it starts.
void WaitForNextSecond() {
  const time_t start = std::time(nullptr);
  while (std::time(nullptr) == start) Sleep(10);
}
void (*g_log_wait)() = WaitForNextSecond;

// Builds the value from bytes, lowest first, so neither alignment nor the host's byte order
// matters: 47 1B 00 00 gives 0x1B47.
uint32_t Get32(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// A record of the current message database: its bytes, or false.
bool ReadRecord(int16_t type, uint32_t id, std::vector<uint8_t>* out) {
  ResourceFile* rsc = RSC_GetCurrent();
  if (rsc == nullptr) return false;
  void* copy = nullptr;
  int16_t length = 0;
  ErrorObject* error = RSC_ReadCopy(rsc, &copy, type, id, &length);
  // A failed lookup is itself an error object. It is freed here and becomes a plain false, so that
  // fetching texts for a report does not add to the chain being reported.
  if (error != nullptr) {
    EH_Free(error);
    return false;
  }
  const auto* bytes = static_cast<const uint8_t*>(copy);
  out->assign(bytes, bytes + (length > 0 ? length : 0));
  FreeMemory(copy);
  return true;
}

char* ReadText(int16_t type, uint32_t id) {
  std::vector<uint8_t> data;
  if (!ReadRecord(type, id, &data)) return nullptr;
  // Ends the text even if the record has no terminator; one already in the record just ends the
  // copy sooner. The caller frees the result.
  data.push_back(0);
  return DuplicateText(reinterpret_cast<const char*>(data.data()));
}

// Loading first guarantees that message_header is set, if only to the default.
const MessageHeader* HeaderOf(ErrorObject* e) {
  EH_LoadMessageRecords(e);
  return static_cast<const MessageHeader*>(e->message_header);
}

// The conversion letters of a message text: for each conversion (but "%%") its first letter
// after flags, width and precision. A conversion that takes its width or precision from the
// arguments ('*') or writes through one ('n') gets '*', which no captured argument fits.
std::vector<char> FoundLetters(const char* text) {
  std::vector<char> letters;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != '%') continue;
    if (p[1] == '%') {
      ++p;
      continue;
    }
    // q stops at the first letter, which may be a length modifier: "%5.2f" gives 'f' but "%lu"
    // gives 'l', and that is the letter Fits compares.
    const char* q = p + 1;
    bool unsafe = false;
    while (*q != '\0' && !std::isalpha(static_cast<unsigned char>(*q))) unsafe |= *q++ == '*';
    // r looks past length modifiers to the conversion itself, so that "%ln" is caught as well as
    // "%n".
    const char* r = q;
    while (*r != '\0' && std::strchr("hlLqjzt", *r) != nullptr) ++r;
    unsafe |= *r == 'n';
    letters.push_back(unsafe ? '*' : *q);
    // The loop's own increment follows. When the text ends inside a conversion, stepping back one
    // makes it land on the terminator, not beyond it.
    p = *q != '\0' ? q : q - 1;
  }
  return letters;
}

// Tells whether an argument, known by the character after '%' in the error's own format, can be
// printed by a conversion of the database text. 'd' accepts 'u' or 'x', which also take an int,
// but not 'l' or 's', which would read the argument as another type. A character such as the '5'
// of "%5d" fits nothing.
bool Fits(char own, char found) {
  switch (own) {
    case 'c':
    case 'd':
    case 'h':
      // strchr also finds the terminator, so a conversion cut off by the end of the text has to be
      // ruled out separately.
      return std::strchr("Xcdhioux", found) != nullptr && found != '\0';
    case 'g':
      return std::strchr("EGefg", found) != nullptr && found != '\0';
    case 'l':
    case 's':
      return own == found;
    default:
      return false;
  }
}

// The error's own format cut before each '%' after its first character, each piece in "<...> ".
std::string ArgumentList(const char* format) {
  std::string out;
  const char* start = format;
  // Starting at the second character lets a leading '%' open the first piece instead of leaving an
  // empty one. The pieces keep their conversions: "Cannot open %s: %d" becomes "<Cannot open >
  // <%s: > <%d> ", which Fill then formats.
  for (const char* p = format + 1;; ++p) {
    if (*p == '%' || *p == '\0') {
      out += "<" + std::string(start, p) + "> ";
      start = p;
      if (*p == '\0') break;
    }
  }
  return out;
}

// Without captured arguments, or when formatting fails, the format goes out as plain text through
// "%s", so its conversions read no arguments.
void Fill(const ErrorObject* e, const std::string& format, char* buffer) {
  if (e->arguments_not_captured || !EH_FormatArguments(e, format.c_str(), buffer, kDescriptionSize)) {
    std::snprintf(buffer, kDescriptionSize, "%s", format.c_str());
  }
}

// Takes the first that applies: the database text filled with the arguments, that text with its
// conversions disabled plus the argument list, the text as it stands, the argument list alone, the
// system's message, or an empty string. Type is 48 for the normal text and 112 for the alternate
// one, and code_space is added to select the record set. Returns the caller's buffer, which must
// hold kDescriptionSize characters.
char* Describe(ErrorObject* e, int16_t type, char* buffer) {
  buffer[0] = '\0';
  const MessageHeader* header = HeaderOf(e);
  char* found = ReadText(static_cast<int16_t>(type + e->code_space), header->description);
  std::string format;
  bool have_format = false;
  if (found != nullptr && !e->arguments_not_captured) {
    std::vector<char> theirs = FoundLetters(found);
    std::vector<char> own;
    for (const char* p = e->format != nullptr ? e->format : ""; *p != '\0'; ++p) {
      if (*p == '%') own.push_back(p[1]);
    }
    // Both the number and the kinds of conversions must agree, because the database text is about
    // to be formatted with arguments captured for e->format.
    bool fit = theirs.size() == own.size();
    for (size_t i = 0; fit && i < own.size(); ++i) fit = Fits(own[i], theirs[i]);
    if (fit) {
      format = found;
    } else {
      char* heading = ReadText(1, 0xD0100);
      format = heading != nullptr ? heading : "";
      FreeMemory(heading);
      for (const char* p = found; *p != '\0'; ++p) {
        // "%%" stays doubled because Fill formats the result once more. A lone '%' turns into '_'
        // so that it takes no argument: "Value %s here" becomes "Value _s here", and the appended
        // list alone consumes the arguments.
        if (*p == '%' && p[1] == '%') {
          format += "%%";
          ++p;
        } else {
          format += *p == '%' ? '_' : *p;
        }
      }
      format += "\n\n";
      if (e->format != nullptr) format += ArgumentList(e->format);
    }
    have_format = true;
  } else if (found != nullptr) {
    // Not captured: the text is written as it stands, never as a format.
    std::snprintf(buffer, kDescriptionSize, "%s", found);
    FreeMemory(found);
    return buffer;
  } else if (!e->arguments_not_captured && e->format != nullptr) {
    format = ArgumentList(e->format);
    have_format = true;
  }
  FreeMemory(found);
  if (have_format) {
    Fill(e, format, buffer);
  } else if ((e->code >> 16) == kModuleNt && e->code_space == 0) {
    // The low 16 bits of the code serve as the system's message number, so a code ending in 0005
    // asks for message 5.
    FormatMessageA(0x1000, nullptr, e->code & 0xFFFF, 0, buffer, kDescriptionSize, nullptr);
  }
  return buffer;
}

// Cuts a text into lines of at most 56 columns; `ended_at_newline` tells, per line, whether it
// ended at a carriage return or line feed of the text.
std::vector<std::string> Wrap(const char* text, std::vector<bool>* ended_at_newline) {
  std::vector<std::string> lines;
  const char* p = text;
  // Each pass builds one line. Its leading spaces are skipped, and spaces at the very end of the
  // text make no line of their own.
  while (*p != '\0') {
    while (*p == ' ') ++p;
    if (*p == '\0') break;
    std::string line;
    bool newline = false;
    while (*p != '\0') {
      // Each carriage return or line feed ends a line by itself, so two line feeds after a word
      // give that word's line and then an empty one.
      if (*p == '\r' || *p == '\n') {
        ++p;
        newline = true;
        break;
      }
      if (*p == '\t') {
        // Tab stops lie every 4 columns: at length 5 a tab fills to 8. At length 53 the next stop
        // is 56, the full width, so the tab is used up as a line break.
        const size_t next = (line.size() / 4 + 1) * 4;
        ++p;
        if (next >= static_cast<size_t>(kWrapWidth)) break;
        line.append(next - line.size(), ' ');
        continue;
      }
      if (*p == ' ') {
        size_t n = 0;
        while (p[n] == ' ') ++n;
        // A run of spaces that reaches the width ends the line and is dropped, as nothing could
        // follow it there.
        if (line.size() + n >= static_cast<size_t>(kWrapWidth)) {
          p += n;
          break;
        }
        line.append(p, n);
        p += n;
        continue;
      }
      size_t n = 0;
      // A piece ends after a slash, backslash, hyphen or comma, so long paths can break there with
      // the mark left on the earlier line.
      while (p[n] != '\0' && !std::isspace(static_cast<unsigned char>(p[n]))) {
        const char c = p[n++];
        if (c == '/' || c == '\\' || c == '-' || c == ',') break;
      }
      if (line.size() + n <= static_cast<size_t>(kWrapWidth)) {
        line.append(p, n);
        p += n;
        continue;
      }
      // A piece wider than a whole line is cut at the width: 60 letters give 56 and then 4. A
      // shorter piece that does not fit is left for the next line.
      if (n > static_cast<size_t>(kWrapWidth) || line.empty()) {
        const size_t room = kWrapWidth - line.size();
        line.append(p, room);
        p += room;
      }
      break;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
    ended_at_newline->push_back(newline);
  }
  return lines;
}

void WriteWrapped(FILE* file, const char* label, const char* text) {
  if (text == nullptr || text[0] == '\0') return;
  std::vector<bool> newlines;
  std::vector<std::string> lines = Wrap(text, &newlines);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Pads or cuts the label to 16 columns and indents the following lines equally. The line feed
    // comes first, so the last line stays open for whatever is written next.
    std::fprintf(file, "\n%-16.16s%s", i == 0 ? label : "", lines[i].c_str());
  }
}

void WriteTagged(FILE* file, const char* tag, const char* text) {
  if (text == nullptr || text[0] == '\0') return;
  std::vector<bool> newlines;
  std::vector<std::string> lines = Wrap(text, &newlines);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == 0) {
      std::fprintf(file, "\n%s%s", tag, lines[i].c_str());
      continue;
    }
    const std::string& line = lines[i];
    // The wrapped lines are joined again into one physical line. "<r>" marks a break the text
    // itself had, or a line that starts like "1."; a break made by wrapping becomes a space.
    const bool numbered = line.size() >= 2 && std::isdigit(static_cast<unsigned char>(line[0])) && line[1] == '.';
    std::fprintf(file, "%s%s", newlines[i - 1] || numbered ? "<r>" : " ", line.c_str());
  }
}

// Printed form is the log form with the recommendation forced on. Tagged form has a fixed word
// without 0x0100, so it covers just the last error of a chain.
uint32_t FlagWord(const SeverityRecord* s, int form) {
  switch (form) {
    case kDialogForm:
      return s->dialog;
    case kAlternateForm:
      return s->alternate;
    case kPrintedForm:
      return s->log | 0x0008;
    case kTaggedForm:
      return 0x000E;
    default:
      return s->log;
  }
}

void CopyFile(FILE* out, const PathRecord* path, bool by_lines) {
  FILE* in = kel::crt::fopen(PATH_GetText(path), "rt");
  if (in == nullptr) {
    if (by_lines) std::fprintf(out, "Attached file <%s> does not exist.\n", PATH_GetText(path));
    return;
  }
  char chunk[255];
  if (by_lines) {
    while (std::fgets(chunk, sizeof(chunk), in) != nullptr) std::fputs(chunk, out);
  } else {
    struct _stat st;
    // The size is taken before copying and bounds the loop, so a file that grows meanwhile cannot
    // keep it running. If the size is unknown, -1 lets it run to the end of the file.
    long long limit = _stat(PATH_GetText(path), &st) == 0 ? st.st_size : -1;
    int c;
    for (long long n = 0; (limit < 0 || n < limit) && (c = std::fgetc(in)) != EOF; ++n) std::fputc(c, out);
  }
  std::fclose(in);
}

// Index into ErrorManager::counts. Classes 4 and 6 share slot 3, and unlisted classes go to slot
// 0, so the index stays within the five counters.
int CounterOf(uint16_t severity_class) {
  switch (severity_class) {
    case 1:
      return 1;
    case 2:
      return 2;
    case 4:
    case 6:
      return 3;
    case 8:
      return 4;
    default:
      return 0;
  }
}

const SeverityRecord* SeverityOf(ErrorObject* e) {
  return EH_LoadMessageRecords(e);
}

}  // namespace

const char* CurrentProgramDirectory() {
  return g_current != nullptr && g_current->program_directory != nullptr
             ? PATH_GetText(g_current->program_directory)
             : nullptr;
}

void EH_SetLogRetryWait(void (*wait)()) { g_log_wait = wait != nullptr ? wait : WaitForNextSecond; }

// Fills in the error's header and severity once; later calls return the stored record. The header
// is sought by the full code, then under a general id: 0x150001 falls back to 0x150000, while
// other code spaces fall back to id 0. The result is a built-in record or an allocated copy.
const SeverityRecord* EH_LoadMessageRecords(ErrorObject* e) {
  EH_SetBuiltInRecordTest(IsDefault);
  if (e->message_header != nullptr && e->severity_record != nullptr) {
    return static_cast<const SeverityRecord*>(e->severity_record);
  }
  std::vector<uint8_t> bytes;
  const int16_t type = static_cast<int16_t>(16 + e->code_space);
  bool found = ReadRecord(type, e->code, &bytes) && bytes.size() >= 16;
  if (!found) found = ReadRecord(type, e->code_space == 0 ? (e->code & 0xFFFF0000u) : 0, &bytes) && bytes.size() >= 16;
  if (!found) {
    e->message_header = const_cast<MessageHeader*>(&kDefaultHeader);
    const uint32_t module = e->code >> 16;
    if (e->code_space == 0 && (module == kModuleNt || module == kModuleWin32)) {
      e->severity_record = const_cast<SeverityRecord*>(&kForeignSeverity);
    } else {
      e->severity_record = const_cast<SeverityRecord*>(&kDefaultSeverity);
    }
    return static_cast<const SeverityRecord*>(e->severity_record);
  }
  auto* header = static_cast<MessageHeader*>(AllocOrExit(sizeof(MessageHeader)));
  *header = MessageHeader{Get32(bytes.data()), Get32(bytes.data() + 4), Get32(bytes.data() + 8),
                          Get32(bytes.data() + 12)};
  e->message_header = header;
  std::vector<uint8_t> s;
  // A stored severity has 20 bytes: title at 0, class at 4, two bytes skipped, then dialog, log
  // and alternate at 8, 12 and 16. If it is absent or shorter, the default severity is used but
  // the header's own texts are kept.
  if (ReadRecord(8, header->severity, &s) && s.size() >= 20) {
    auto* severity = static_cast<SeverityRecord*>(AllocOrExit(sizeof(SeverityRecord)));
    *severity = SeverityRecord{Get32(s.data()), static_cast<uint16_t>(s[4] | s[5] << 8), Get32(s.data() + 8),
                               Get32(s.data() + 12), Get32(s.data() + 16)};
    e->severity_record = severity;
  } else {
    e->severity_record = const_cast<SeverityRecord*>(&kDefaultSeverity);
  }
  return static_cast<const SeverityRecord*>(e->severity_record);
}

// Severity titles are looked up without code_space, so all code spaces share them, unlike
// categories and recommendations.
char* EH_GetSeverityTitle(ErrorObject* e) { return ReadText(32, SeverityOf(e)->title); }
char* EH_GetCategoryTitle(ErrorObject* e) {
  return ReadText(static_cast<int16_t>(32 + e->code_space), HeaderOf(e)->category);
}
char* EH_GetRecommendation(ErrorObject* e) {
  return ReadText(static_cast<int16_t>(64 + e->code_space), HeaderOf(e)->recommendation);
}
char* EH_GetDescription(ErrorObject* e, char* buffer) { return Describe(e, 48, buffer); }
char* EH_GetAlternateDescription(ErrorObject* e, char* buffer) {
  // Read just to learn whether an alternate text exists; Describe reads it again under type 112.
  char* alternate = ReadText(static_cast<int16_t>(112 + e->code_space), HeaderOf(e)->description);
  if (alternate == nullptr) return Describe(e, 48, buffer);
  FreeMemory(alternate);
  return Describe(e, 112, buffer);
}

// Writes one error and returns the flag word it used, from which the chain writer learns whether
// to continue. Sections begin with their own line feed, so the extra one written first leaves a
// blank line between errors.
uint32_t EH_WriteReport(ErrorObject* e, FILE* file, int form, uint16_t chain_length, uint16_t number) {
  const SeverityRecord* severity = EH_LoadMessageRecords(e);
  const uint32_t flags = FlagWord(severity, form);
  std::fputs("\n", file);
  if (form == kTaggedForm) {
    char code[kCodeTextSize];
    std::fprintf(file, "\n@ERR = %s", EH_FormatCode(e, code));
    std::vector<char> description(kDescriptionSize);
    WriteTagged(file, "@ERRDESC = ", EH_GetDescription(e, description.data()));
    char* recommendation = EH_GetRecommendation(e);
    WriteTagged(file, "", recommendation);
    FreeMemory(recommendation);
    return flags;
  }
  if (flags & 0x0001) {
    TimeRecord record;
    TimeRecord_Init(&record);
    TimeRecord_SetTime(&record, e->time);
    char text[45];
    TimeRecord_Format(&record, text, sizeof(text), "%A %B %d, %Y at %H:%M:%S");
    std::fprintf(file, "\nTIME:           %s", text);
  }
  if (flags & 0x0800) {
    std::fprintf(file, "\nAPPLICATION:    %-15s", e->application_name != nullptr ? e->application_name : "<Unknown>");
  }
  if (flags & 0x1000) {
    char id[kOperationIdTextSize];
    // Continues the APPLICATION line if there is one, whose value is padded to 15 columns, and
    // otherwise starts a new line.
    std::fprintf(file, "%sOPERATION ID:   %s", (flags & 0x0800) ? "" : "\n",
                 e->operation_id != nullptr ? EH_FormatOperationId(e->operation_id, id)
                                            : "000000:000000:000000:000");
  }
  if (flags & 0x0002) {
    char* title = EH_GetSeverityTitle(e);
    if (title != nullptr) {
      std::string field = std::string(title) + ":";
      std::fprintf(file, "\n%-16.16s", field.c_str());
    } else {
      std::fputs("\nUNKNOWN:        ", file);
    }
    FreeMemory(title);
    char code[kCodeTextSize];
    std::fprintf(file, "(%d of %d)   %-13.13s  ", number, chain_length, EH_FormatCode(e, code));
    char* category = EH_GetCategoryTitle(e);
    if (category != nullptr) std::fputs(category, file);
    FreeMemory(category);
  }
  if (flags & 0x0004) {
    std::vector<char> description(kDescriptionSize);
    WriteWrapped(file, "DESCRIPTION:", form == kAlternateForm ? EH_GetAlternateDescription(e, description.data())
                                                              : EH_GetDescription(e, description.data()));
  }
  if (flags & 0x0008) {
    char* recommendation = EH_GetRecommendation(e);
    WriteWrapped(file, "RECOMMENDATION:", recommendation);
    FreeMemory(recommendation);
  }
  if ((flags & 0x0040) && e->extra_data != nullptr) {
    std::fputs("\nEXTRA DATA:     ", file);
    EH_PrintExtraData(e->extra_data, file);
  }
  if (flags & (0x0010 | 0x0020 | 0x0080)) {
    std::fputs("\nDEBUG:          The following debug information is for Kelmarsden Support.", file);
  }
  // 5 prints as 0x0005, but 0 prints as 0000, because '#' adds no prefix to zero.
  if (flags & 0x0020) std::fprintf(file, "\n                OS Error    : %#4.4x", static_cast<unsigned>(e->errno_value));
  if (flags & 0x0010) {
    char address[17];
    FormatLongPointer(e->address_word, 8, address);
    std::fprintf(file, "\n                Address     : %s", address);
  }
  if ((flags & 0x0080) && e->debug_file != nullptr) CopyFile(file, e->debug_file, false);
  if ((flags & 0x0200) && e->attachment != nullptr) {
    std::fputs("\n\nATTACHMENT:\n", file);
    CopyFile(file, e->attachment, true);
    std::fputs("\n", file);
  }
  return flags;
}

void EH_WriteChainReport(ErrorObject* chain, FILE* file, int form) {
  if (chain == nullptr) return;
  uint16_t m = 0;
  for (ErrorObject* e = chain; e != nullptr; e = e->next) ++m;
  uint16_t number = 1;
  // Of three errors, the last prints as 1 of 3 and the head as 3 of 3. Comparing with chain keeps
  // earlier errors out when the caller passes a later member of a longer chain.
  for (ErrorObject* e = EH_LastInChain(chain);; e = e->previous, ++number) {
    const uint32_t flags = EH_WriteReport(e, file, form, m, number);
    if (!(flags & 0x0100) || e == chain || e->previous == nullptr) break;
  }
}

// Opens nest: a file already open is shared and just counted. The count rises only on success, so
// a null result must not be matched by a close.
FILE* EH_OpenLogFile(ErrorLogFile* log) {
  if (log->file == nullptr) {
    log->file = kel::crt::fopen(PATH_GetText(log->path), "at");
    for (int retry = 0; log->file == nullptr && retry < 5; ++retry) {
      g_log_wait();
      log->file = kel::crt::fopen(PATH_GetText(log->path), "at");
    }
    if (log->file == nullptr) return nullptr;
  }
  ++log->open_count;
  return log->file;
}

void EH_CloseLogFile(ErrorLogFile* log) {
  // An unmatched close is ignored; the unsigned count would otherwise wrap to 65535.
  if (log->open_count == 0) return;
  if (--log->open_count == 0 && log->file != nullptr) {
    std::fclose(log->file);
    log->file = nullptr;
  }
}

void EH_AppendToLog(ErrorObject* chain, ErrorLogFile* log) {
  FILE* file = EH_OpenLogFile(log);
  // If the log cannot be opened, the entry is dropped and the caller is not told.
  if (file == nullptr) return;
  EH_WriteChainReport(chain, file, kLogForm);
  EH_CloseLogFile(log);
}

// Takes over program_directory, which EHMGR_Destroy frees, but only borrows log. display starts on
// while use_display_callback stays 0, so a callback passed in is not called until that switch is
// set.
void EHMGR_Init(ErrorManager* m, PathRecord* program_directory, ErrorLogFile* log, DisplayCallback display) {
  std::memset(m, 0, sizeof(*m));
  m->program_directory = program_directory;
  m->log = log;
  m->log_to_file = log != nullptr ? 1 : 0;
  m->display = 1;
  m->display_callback = display;
}

ErrorManager* EHMGR_New(PathRecord* program_directory, ErrorLogFile* log, DisplayCallback display) {
  auto* m = static_cast<ErrorManager*>(AllocOrRetry(sizeof(ErrorManager)));
  if (m == nullptr) {
    // The directory belongs to this call even on failure, so the caller must not free it.
    PATH_Free(program_directory);
    return nullptr;
  }
  EHMGR_Init(m, program_directory, log, display);
  return m;
}

// Pointers are cleared after freeing, so a second call finds nothing left to release. The log and
// g_current are not touched; EHMGR_Free is what drops a current manager.
void EHMGR_Destroy(ErrorManager* m) {
  PATH_Free(m->program_directory);
  m->program_directory = nullptr;
  FreeMemory(m->application_name);
  m->application_name = nullptr;
  EH_FreeOperationId(m->operation_id);
  m->operation_id = nullptr;
}

void EHMGR_Free(ErrorManager* m) {
  if (m == nullptr) return;
  if (g_current == m) g_current = nullptr;
  EHMGR_Destroy(m);
  FreeMemory(m);
}

ErrorManager* EHMGR_GetCurrent() { return g_current; }
void EHMGR_SetCurrent(ErrorManager* m) { g_current = m; }

void EHMGR_SetApplicationName(ErrorManager* m, const char* name) {
  FreeMemory(m->application_name);
  m->application_name = name != nullptr ? DuplicateText(name) : nullptr;
}

void EHMGR_SetOperationId(ErrorManager* m, const OperationId* id) {
  EH_FreeOperationId(m->operation_id);
  m->operation_id = EH_CopyOperationId(id);
}

uint32_t EHMGR_Report(ErrorManager* m, ErrorObject* chain) {
  if (chain == nullptr) return 0;
  if (m == nullptr) {
    EH_WriteChainReport(chain, stderr, kDialogForm);
    std::fputs("\n", stderr);
    return chain->code;
  }
  // New stamps replace those of an earlier report, so a chain can be reported again after the
  // manager's name or id has changed. Loading the records here is what lets the severity be read
  // directly below.
  for (ErrorObject* e = chain; e != nullptr; e = e->next) {
    FreeMemory(e->application_name);
    e->application_name = m->application_name != nullptr ? DuplicateText(m->application_name) : nullptr;
    EH_FreeOperationId(e->operation_id);
    e->operation_id = EH_CopyOperationId(m->operation_id);
    EH_LoadMessageRecords(e);
  }
  // The last error alone selects the counter and decides about display, although the head's code
  // is returned. A chain adds one to a single counter, whatever its length.
  ErrorObject* last = EH_LastInChain(chain);
  const SeverityRecord* severity = static_cast<const SeverityRecord*>(last->severity_record);
  ++m->counts[CounterOf(severity->severity_class)];
  // The before hook precedes the log and is skipped during a fatal exit; the after hook runs once
  // the log is written but ahead of the display.
  if (m->before_report_enabled && m->before_report != nullptr && !CT_InFatalExit()) m->before_report(m, chain);
  if (m->log_to_file && m->log != nullptr) EH_AppendToLog(chain, m->log);
  if (m->after_report_enabled && m->after_report != nullptr) m->after_report(m, chain);
  // A dialog word of 0 means the chain is not shown. The display callback's answer is not used.
  if (m->display && severity->dialog != 0) {
    if (m->use_display_callback && m->display_callback != nullptr) {
      m->display_callback(m, chain, kChoicesId);
    } else {
      EH_WriteChainReport(chain, stdout, kDialogForm);
      std::fputs("\n", stdout);
      std::fflush(stdout);
    }
  }
  return chain->code;
}

uint32_t EHMGR_ReportAndFree(ErrorManager* m, ErrorObject* chain) {
  const uint32_t code = EHMGR_Report(m, chain);
  EH_Free(chain);
  return code;
}

uint32_t EHMGR_ReportFreeAndHook(ErrorManager* m, ErrorObject* chain) { return EHMGR_ReportAndFree(m, chain); }

}  // namespace corelib
