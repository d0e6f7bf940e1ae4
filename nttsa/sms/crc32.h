// The running CRC-32 that the restore side keeps over data streams.
#ifndef NTTSA_SMS_CRC32_H_
#define NTTSA_SMS_CRC32_H_

#include <cstdint>

// Folds `length` bytes of `data` into the running value `crc` with the reflected table of
// polynomial 0xEDB88320 (IEEE 802.3) and returns the new value. The value is neither inverted
// before nor after: callers pass and keep the running value, so data may be given in any steps.
// A null `data` returns `crc` unchanged.
uint32_t ComputeCrc32(uint32_t length, uint32_t crc, const void* data);

#endif  // NTTSA_SMS_CRC32_H_
