// Passwords in 129-byte fields of the control databases' records, scrambled by the connection
// manager's scrambler (its 8-bit key sequence: the low bytes of the same seed and multiplier, and
// the mask 0x7F). The scramble hides nothing from anyone who looks: treat fields as clear text.
#ifndef CORELIB_DB_PASSWORD_SCRAMBLER_H_
#define CORELIB_DB_PASSWORD_SCRAMBLER_H_

#include <cstdint>

namespace corelib {

inline constexpr int kPasswordFieldSize = 129;

// A text of at most 128 characters (longer ones are cut), its terminator and zeros to the end,
// scrambled; null when either pointer is null.
uint8_t* ScramblePassword(const char* text, uint8_t* field);
// The text of a field, always terminated within 129 characters; null when either pointer is null.
char* UnscramblePassword(const uint8_t* field, char* text);

}  // namespace corelib

#endif  // CORELIB_DB_PASSWORD_SCRAMBLER_H_
