// NtServiceRecord (SMNtServiceSummary::_NtRecord): the fixed-size service record, and its
// 940-byte stored form.
//
// The stored form is the registry value "Data" of the service's subkey, little-endian, every
// text NUL-terminated inside its field and zero-padded by those who write it:
//
//   offset size field
//        0    4 size               940
//        4   65 serviceName        at most 64 characters
//       69   65 serviceType        "SMA"
//      134   34 version            "major.minor"
//      168    4 useCount           live responders and requesters made from the record
//      172  256 serviceLibrary     file name of the target service agent library
//      428  256 responderLibrary   file name of the responder library
//      684  128 responderEntry     entry name of the responder factory (decorated)
//      812  128 apiTableEntry      entry name of the API-table function (decorated), may be empty
//
// The record is encoded and decoded field by field; texts keep their bytes exactly, also those
// after the terminator.
#ifndef CMGR_SERVICES_NT_SERVICE_RECORD_H_
#define CMGR_SERVICES_NT_SERVICE_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr uint32_t kNtRecordSize = 940;

struct NtServiceRecord {
  uint32_t size;
  char serviceName[65];
  char serviceType[65];
  char version[34];
  uint32_t useCount;
  char serviceLibrary[256];
  char responderLibrary[256];
  char responderEntry[128];
  char apiTableEntry[128];
};

// Writes the stored form of `record` into `out`.
void EncodeNtRecord(const NtServiceRecord& record, uint8_t out[kNtRecordSize]);

// Reads a stored value. False, leaving *record unchanged, unless the value is exactly 940 bytes,
// its size field is 940 and every text has its terminator inside its field.
bool DecodeNtRecord(const uint8_t* data, size_t length, NtServiceRecord* record);

// Whether a record may be stored: size 940 and every text terminated inside its field.
bool NtRecordIsSound(const NtServiceRecord& record);

// The text of a field up to its terminator or the field's end, whichever comes first.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n] != 0) ++n;
  return std::string(field, n);
}

// Copies `text` (null: empty) into a field: at most N-1 characters, the rest zero.
template <size_t N>
void SetFieldText(char (&field)[N], const char* text) {
  size_t n = 0;
  if (text != nullptr)
    for (; n + 1 < N && text[n] != 0; ++n) field[n] = text[n];
  for (; n < N; ++n) field[n] = 0;
}

#endif  // CMGR_SERVICES_NT_SERVICE_RECORD_H_
