/*
 * Turns a password into a fixed-size scrambled field and back, zero-filling whatever the text
 * leaves unused.
 */
#include "corelib/db/password_scrambler.h"

#include <cstring>

#include "cmgr/util/pipe_scrambler.h"

namespace corelib {

uint8_t* ScramblePassword(const char* text, uint8_t* field) {
  if (text == nullptr || field == nullptr) return nullptr;
  std::memset(field, 0, kPasswordFieldSize);
  std::memcpy(field, text, strnlen(text, kPasswordFieldSize - 1));
  ScrambleBuffer(field, kPasswordFieldSize);
  return field;
}

char* UnscramblePassword(const uint8_t* field, char* text) {
  if (field == nullptr || text == nullptr) return nullptr;
  // The last byte is left out and set to zero below, so even a field without a terminator gives a
  // text of at most 128 characters.
  std::memcpy(text, field, kPasswordFieldSize - 1);
  UnscrambleBuffer(text, kPasswordFieldSize - 1);
  text[kPasswordFieldSize - 1] = '\0';
  // What follows the text's terminator is not part of it.
  const size_t length = strnlen(text, kPasswordFieldSize - 1);
  std::memset(text + length, 0, kPasswordFieldSize - length);
  return text;
}

}  // namespace corelib
