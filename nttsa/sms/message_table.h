// The agent's message table: the texts of the SMS completion codes (0xFFFDxxxx, 0xFFFAxxxx) and
// the fixed words the agent reports as data (type and version texts, option, resource and
// name-space names), and the conversion behind the ConvertTSAError entry.
//
// The table is constant and shared by every thread; nothing here keeps state.
#ifndef NTTSA_SMS_MESSAGE_TABLE_H_
#define NTTSA_SMS_MESSAGE_TABLE_H_

#include <cstddef>
#include <cstdint>

// One row of the table. `size` is the text's length with its terminator.
struct SMMessage {
  uint32_t id;
  uint32_t size;
  const char* text;
};

// The text given for an identifier the table does not hold.
inline constexpr char kNoStringAvailable[] = "!No String Available!";
// Size of the buffer the allocating form of LookupMessage makes for kNoStringAvailable.
inline constexpr size_t kNoStringBufferSize = 100;
// Least size of the caller's buffer of ConvertTSAError, and the most characters it receives.
inline constexpr size_t kConvertTextBufferSize = 255;
inline constexpr size_t kConvertTextMaxChars = 254;

// The row with identifier `id`, or null. Identifier 0 ends the table and is never found.
const SMMessage* FindMessage(uint32_t id);

// Fetches the text of `id`; an identifier without a row gives kNoStringAvailable.
// - *text not null: the caller's buffer of `size` bytes receives the text, cut to size - 1
//   characters and always terminated (nothing is written when size is 0).
// - *text null: a buffer just large enough for the text (kNoStringBufferSize bytes for
//   kNoStringAvailable) is allocated with malloc, filled and stored in *text; the caller frees
//   it with free. `size` is not used.
// Answers 0, or kSmsErrOutOfMemory when the new buffer cannot be allocated (*text stays null).
// REQUIRES: text is not null.
uint32_t LookupMessage(char** text, uint32_t id, size_t size);

// The conversion of ConvertTSAError: the text of `code` in the caller's buffer of `size` bytes,
// with tags ("<...>" and one blank after them) removed and at most
// min(size - 1, kConvertTextMaxChars) characters kept, always terminated. Codes outside the
// 0xFFFA and 0xFFFD families (0 among them) leave the text empty. Answers 0, or
// kSmsErrOutOfMemory (text empty).
// REQUIRES: text is not null and size >= 1 (callers of the entry pass kConvertTextBufferSize).
uint32_t ConvertTsaErrorText(uint32_t code, char* text, size_t size);

#endif  // NTTSA_SMS_MESSAGE_TABLE_H_
