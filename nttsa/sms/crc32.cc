// CRC-32 over data in steps.
#include "nttsa/sms/crc32.h"

#include <array>

namespace {

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

// Large buffers are taken in steps of this size; the result does not depend on it.
constexpr uint32_t kStep = 65536;

}  // namespace

uint32_t ComputeCrc32(uint32_t length, uint32_t crc, const void* data) {
  if (data == nullptr) return crc;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const uint32_t step = length < kStep ? length : kStep;
    for (uint32_t i = 0; i < step; ++i) crc = (crc >> 8) ^ kTable[(crc ^ p[i]) & 0xFF];
    p += step;
    length -= step;
  }
  return crc;
}
