// The English texts of the connection manager's completion codes.
//
// ConnectManager::GetErrorText answers with this lookup; the error log uses it for its entries.
#ifndef CMGR_ERRORS_ERROR_TEXT_H_
#define CMGR_ERRORS_ERROR_TEXT_H_

#include <cstdint>

// Copies the text of `code` into `text`, cut to `size` - 1 characters and terminated; a code
// without a text gives an empty text. Always answers 0.
//
// The group is found by bits 8 to 15 of the code alone; within it a row must equal the whole code.
// Codes outside the groups are then looked up among the fallback rows (0xFFFEFFFD).
// REQUIRES: `text` holds `size` bytes; `text` may be null only when `size` is 0.
uint32_t LookupErrorText(uint32_t code, char* text, uint32_t size);

// The text of `code`, or null when it has none. The text is static.
const char* FindErrorText(uint32_t code);

#endif  // CMGR_ERRORS_ERROR_TEXT_H_
