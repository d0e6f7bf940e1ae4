// Stored service records come from the registry store; no value may make decoding misbehave,
// and whatever decodes must encode back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cmgr/services/nt_service_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NtServiceRecord record;
  if (!DecodeNtRecord(data, size, &record)) return 0;
  if (!NtRecordIsSound(record)) abort();
  uint8_t again[kNtRecordSize];
  EncodeNtRecord(record, again);
  if (memcmp(again, data, kNtRecordSize) != 0) abort();
  return 0;
}
