/*
 * Converts service records between the in-memory struct and a fixed little-endian byte image.
 * Encoding copies each field to its offset without checking it, while decoding validates the whole
 * image before it writes to the caller's record. Both directions share one offset table and take
 * text widths from the struct's arrays, so the two must change together. NtRecordIsSound applies
 * the size and terminator rules of decoding to a record in memory.
 */
#include "cmgr/services/nt_service_record.h"

#include <cstring>

namespace {

constexpr size_t kSizeOffset = 0;
constexpr size_t kServiceNameOffset = 4;
constexpr size_t kServiceTypeOffset = 69;
constexpr size_t kVersionOffset = 134;
constexpr size_t kUseCountOffset = 168;
constexpr size_t kServiceLibraryOffset = 172;
constexpr size_t kResponderLibraryOffset = 428;
constexpr size_t kResponderEntryOffset = 684;
constexpr size_t kApiTableEntryOffset = 812;
// Each offset is the previous one plus that field's width, such as 4 + 65 = 69; this checks only
// that the last field ends at 812 + 128 = 940.
static_assert(kApiTableEntryOffset + sizeof(NtServiceRecord::apiTableEntry) == kNtRecordSize);

// Shifts make the byte order independent of the host: 940 (0x3AC) is stored as AC 03 00 00.
void PutLe32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v >> 16);
  out[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t GetLe32(const uint8_t* in) {
  // Widening before the shift matters: a byte promotes to signed int, which a top byte of 0x80 or
  // more would overflow.
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
         static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

template <size_t N>
void PutText(uint8_t* out, const char (&field)[N]) {
  memcpy(out, field, N);
}

template <size_t N>
void GetText(const uint8_t* in, char (&field)[N]) {
  memcpy(field, in, N);
}

template <size_t N>
bool Terminated(const char (&field)[N]) {
  return memchr(field, 0, N) != nullptr;
}

// A raw pointer carries no array size, so the caller must name N.
template <size_t N>
bool TerminatedAt(const uint8_t* in) {
  return memchr(in, 0, N) != nullptr;
}

}  // namespace

void EncodeNtRecord(const NtServiceRecord& r, uint8_t out[kNtRecordSize]) {
  PutLe32(out + kSizeOffset, r.size);
  PutText(out + kServiceNameOffset, r.serviceName);
  PutText(out + kServiceTypeOffset, r.serviceType);
  PutText(out + kVersionOffset, r.version);
  PutLe32(out + kUseCountOffset, r.useCount);
  PutText(out + kServiceLibraryOffset, r.serviceLibrary);
  PutText(out + kResponderLibraryOffset, r.responderLibrary);
  PutText(out + kResponderEntryOffset, r.responderEntry);
  PutText(out + kApiTableEntryOffset, r.apiTableEntry);
}

bool DecodeNtRecord(const uint8_t* in, size_t length, NtServiceRecord* record) {
  // The exact length keeps every fixed offset below inside the input.
  if (in == nullptr || length != kNtRecordSize) return false;
  if (GetLe32(in + kSizeOffset) != kNtRecordSize) return false;
  using R = NtServiceRecord;
  if (!TerminatedAt<sizeof(R::serviceName)>(in + kServiceNameOffset) ||
      !TerminatedAt<sizeof(R::serviceType)>(in + kServiceTypeOffset) ||
      !TerminatedAt<sizeof(R::version)>(in + kVersionOffset) ||
      !TerminatedAt<sizeof(R::serviceLibrary)>(in + kServiceLibraryOffset) ||
      !TerminatedAt<sizeof(R::responderLibrary)>(in + kResponderLibraryOffset) ||
      !TerminatedAt<sizeof(R::responderEntry)>(in + kResponderEntryOffset) ||
      !TerminatedAt<sizeof(R::apiTableEntry)>(in + kApiTableEntryOffset)) {
    return false;
  }
  R& r = *record;
  r.size = GetLe32(in + kSizeOffset);
  GetText(in + kServiceNameOffset, r.serviceName);
  GetText(in + kServiceTypeOffset, r.serviceType);
  GetText(in + kVersionOffset, r.version);
  r.useCount = GetLe32(in + kUseCountOffset);
  GetText(in + kServiceLibraryOffset, r.serviceLibrary);
  GetText(in + kResponderLibraryOffset, r.responderLibrary);
  GetText(in + kResponderEntryOffset, r.responderEntry);
  GetText(in + kApiTableEntryOffset, r.apiTableEntry);
  return true;
}

// Encoding a record that fails this test yields bytes that DecodeNtRecord rejects, for example
// when all 65 bytes of serviceName are nonzero.
bool NtRecordIsSound(const NtServiceRecord& r) {
  return r.size == kNtRecordSize && Terminated(r.serviceName) && Terminated(r.serviceType) &&
         Terminated(r.version) && Terminated(r.serviceLibrary) &&
         Terminated(r.responderLibrary) && Terminated(r.responderEntry) &&
         Terminated(r.apiTableEntry);
}
