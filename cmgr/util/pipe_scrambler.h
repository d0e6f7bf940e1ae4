// The scrambler of the logon pipe's messages and of a TSA connect request's password.
//
// Every copy (kelcmnt, kelsmapi, kelsmant, and the backup engine across the wire) uses the same
// two constants, so any copy unscrambles what another scrambled. The scramble hides a password
// from a casual look at the bytes and nothing more: treat scrambled bytes as clear text (never log
// them, wipe them after use).
//
// Each buffer is scrambled on its own from the seed. For each byte, in order, with 32-bit
// wrap-around arithmetic: key = (key + sum) × multiplier; the byte is XORed with key's lowest 8
// bits; sum grows by the scrambled byte AND 0x7F. Scrambling the first n bytes of a buffer gives
// the first n bytes of scrambling the whole buffer.
#ifndef CMGR_UTIL_PIPE_SCRAMBLER_H_
#define CMGR_UTIL_PIPE_SCRAMBLER_H_

#include <cstdint>

// Fixed by what the peers already speak; they must be the same in every copy.
inline constexpr uint32_t kScrambleSeed = 0x2F6B4E1D;
inline constexpr uint32_t kScrambleMultiplier = 0x0019660D;

// Scrambles `length` bytes in place; length 0 leaves the buffer untouched.
void ScrambleBuffer(void* buffer, uint32_t length);
// Restores in place `length` bytes scrambled by ScrambleBuffer.
void UnscrambleBuffer(void* buffer, uint32_t length);

#endif  // CMGR_UTIL_PIPE_SCRAMBLER_H_
