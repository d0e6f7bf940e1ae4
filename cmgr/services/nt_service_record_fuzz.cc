// Stored service records come from the registry store; no value may make decoding misbehave,
// and whatever decodes must be sound and encode back to the same bytes.
//
// Hardly any input is exactly a record long, so each one is also laid into a record-sized value
// whose size field says 940 (the rest zero): that reaches the checks of every text field.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cmgr/services/nt_service_record.h"

namespace {

void DecodeAndCheck(const uint8_t* data, size_t size) {
  NtServiceRecord record;
  if (!DecodeNtRecord(data, size, &record)) return;
  if (size != kNtRecordSize || !NtRecordIsSound(record)) abort();
  uint8_t again[kNtRecordSize];
  EncodeNtRecord(record, again);
  if (memcmp(again, data, kNtRecordSize) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DecodeAndCheck(data, size);
  uint8_t value[kNtRecordSize] = {};
  if (size > 0) memcpy(value, data, std::min(size, sizeof value));
  const uint8_t size_field[4] = {0xAC, 0x03, 0x00, 0x00};  // 940, little-endian
  memcpy(value, size_field, sizeof size_field);
  DecodeAndCheck(value, sizeof value);
  return 0;
}
