#include "cmgr/util/pipe_scrambler.h"

// The sum runs over the scrambled bytes in both directions, so both sides compute the same key
// at every position.

void ScrambleBuffer(void* buffer, uint32_t length) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  uint32_t key = kScrambleSeed;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < length; ++i) {
    key = (key + sum) * kScrambleMultiplier;
    bytes[i] = static_cast<uint8_t>(bytes[i] ^ (key & 0xFF));
    sum += bytes[i] & 0x7F;
  }
}

void UnscrambleBuffer(void* buffer, uint32_t length) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  uint32_t key = kScrambleSeed;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < length; ++i) {
    key = (key + sum) * kScrambleMultiplier;
    sum += bytes[i] & 0x7F;
    bytes[i] = static_cast<uint8_t>(bytes[i] ^ (key & 0xFF));
  }
}
