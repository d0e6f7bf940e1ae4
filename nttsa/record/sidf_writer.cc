/*
 * Assembles sections and fields in one growable heap buffer and hands the bytes out from the
 * front. The typed puts turn their values into little-endian bytes and end in PutField, which
 * encodes at write_pos_ and moves it only on success. BeginSection notes the identifier and the
 * place of the length field; EndSection uses both to patch the length and close the section, so
 * those bytes must still be unread. ReadOut moves read_pos_ but frees no room: only Reset makes
 * the front of the buffer usable again. Name lists are walked with an iterator and written through
 * the same puts.
 */
#include "nttsa/record/sidf_writer.h"

#include <cstdlib>
#include <cstring>

#include "nttsa/record/ecma_time.h"
#include "nttsa/record/sidf_ids.h"
#include "nttsa/sms/name_list.h"
#include "nttsa/sms/sms_codes.h"

namespace {

// The flag table: fields put with length 0 that are flags (present: 0xC1), and fields that
// carry a small bit set inline (0xC0 | bits 0-2 of the first data byte).
constexpr uint32_t kFlagFields[] = {20,       21,       22,       23,      24,     25,
                                    33,       0x8115,   0x8116,   0x8135,  0x8136, 0x813B,
                                    0x81EFE6, 0x81EFE7, 0x81EFE8, 0x81EFF8};
constexpr uint32_t kBitSetFields[] = {41, 0x8139, 0x813A, 0x813C};

// Size byte of a field put with length 0; any other field is an empty field.
uint8_t ZeroLengthSizeByte(uint32_t id, const void* data) {
  for (uint32_t flag : kFlagFields) {
    if (id == flag) return sidf::kFlagPresent;
  }
  for (uint32_t bit_set : kBitSetFields) {
    if (id != bit_set) continue;
    // Only bits 0-2 fit in the size byte: 0x0F gives 7 and so 0xC7, while 0xF8 gives 0 and so an
    // empty field.
    const uint8_t bits = data != nullptr ? (*static_cast<const uint8_t*>(data) & 0x07) : 0;
    return bits != 0 ? static_cast<uint8_t>(sidf::kInlineBits | bits) : 0x00;
  }
  return 0x00;
}

// Shifting makes the result independent of the host's byte order: 0x12345678 in 4 bytes is 78 56
// 34 12.
void StoreLe(uint8_t* out, uint64_t value, uint32_t bytes) {
  for (uint32_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

SMSidfWriter::SMSidfWriter(uint32_t capacity) {
  if (capacity > kMaxCapacity) capacity = kMaxCapacity;
  if (capacity != 0) {
    buffer_ = static_cast<uint8_t*>(std::malloc(capacity));
    if (buffer_ != nullptr) capacity_ = capacity;
  }
}

SMSidfWriter::~SMSidfWriter() { std::free(buffer_); }

// Keeps the buffer and its capacity for reuse. The state of an open section is not touched, so
// this belongs between sections.
void SMSidfWriter::Reset() {
  read_pos_ = 0;
  write_pos_ = 0;
}

uint32_t SMSidfWriter::ReadOut(uint32_t count, uint8_t* dest) {
  const uint32_t n = count < Available() ? count : Available();
  // With nothing to copy, the buffer or `dest` may be null, so memcpy is not called.
  if (n != 0) std::memcpy(dest, buffer_ + read_pos_, n);
  read_pos_ += n;
  return n;
}

bool SMSidfWriter::Grow(uint64_t need) {
  // Counted from write_pos_, not from the unread bytes: what has been handed out still takes up
  // room until Reset. The 64-bit sum cannot wrap.
  const uint64_t wanted = static_cast<uint64_t>(write_pos_) + need;
  if (wanted <= capacity_) return true;
  if (wanted > kMaxCapacity) return false;
  // Doubles from at least 5,120: 6,000 wanted bytes give 10,240. From 655,360 the next step would
  // pass the limit and is cut to 1,048,576, which still suffices because `wanted` was checked
  // above.
  uint64_t new_capacity = capacity_ < kRecordBufferSize ? kRecordBufferSize : capacity_;
  while (new_capacity < wanted) new_capacity *= 2;
  if (new_capacity > kMaxCapacity) new_capacity = kMaxCapacity;
  // If this fails, the old block stays valid and owned by the writer. If it succeeds, the block
  // may have moved, and pointers from unread() no longer hold.
  void* grown = std::realloc(buffer_, new_capacity);
  if (grown == nullptr) return false;
  buffer_ = static_cast<uint8_t*>(grown);
  capacity_ = static_cast<uint32_t>(new_capacity);
  return true;
}

uint32_t SMSidfWriter::PutField(uint32_t id, uint32_t length, const void* data) {
  FieldInfo field;
  field.fid = id;
  field.size = length;
  field.data = static_cast<const uint8_t*>(data);
  uint8_t size_byte;
  if (length >= 0x80) {
    size_byte = 0x80;
  } else if (length != 0) {
    size_byte = static_cast<uint8_t>(length);
  } else {
    size_byte = ZeroLengthSizeByte(id, data);
  }
  const uint32_t data_length = length;

  uint32_t code = buffer_ != nullptr ? EncodeField(buffer_ + write_pos_, free_bytes(), &field,
                                                   size_byte, data_length)
                                     : kSidfErrBufferFull;
  // Lack of room shows either as an error or as a field encoded only in part. Both lead to one
  // retry, after Grow has made room for the whole header and data; a header length of 0 means the
  // codec refused the field.
  if (code == kSidfErrBufferFull || (code == 0 && field.remaining != 0)) {
    uint8_t header[kSidfMaxFieldHeader];
    const uint32_t header_length = EncodeFieldHeader(id, length, size_byte, header);
    if (header_length == 0 || !Grow(static_cast<uint64_t>(header_length) + data_length)) {
      return kSidfErrBufferFull;
    }
    // The first attempt had `field` by pointer and may have changed the size, so it is set again.
    field.size = length;
    code = EncodeField(buffer_ + write_pos_, free_bytes(), &field, size_byte, data_length);
  }
  if (code != 0 || field.remaining != 0) return kSidfErrBufferFull;
  // The one place where a field becomes part of the record. Bytes left behind by a failed attempt
  // lie beyond write_pos_, and the next put overwrites them.
  write_pos_ += field.consumed;
  return 0;
}

uint32_t SMSidfWriter::PutU16(uint32_t id, uint16_t value) {
  uint8_t bytes[2];
  StoreLe(bytes, value, 2);
  return PutField(id, 2, bytes);
}

uint32_t SMSidfWriter::PutU32(uint32_t id, uint32_t value) {
  uint8_t bytes[4];
  StoreLe(bytes, value, 4);
  return PutField(id, 4, bytes);
}

uint32_t SMSidfWriter::PutU64(uint32_t id, uint64_t value) {
  uint8_t bytes[8];
  StoreLe(bytes, value, 8);
  return PutField(id, 8, bytes);
}

uint32_t SMSidfWriter::PutBytes(uint32_t id, const void* data, uint32_t length) {
  return PutField(id, length, data);
}

uint32_t SMSidfWriter::PutString(uint32_t id, const char* text) {
  const size_t length = std::strlen(text);
  // Checked before the cast, which would otherwise cut a huge length down to 32 bits.
  if (length > kMaxCapacity) return kSidfErrBufferFull;
  return PutField(id, static_cast<uint32_t>(length), text);
}

uint32_t SMSidfWriter::PutU16Array(uint32_t id, const uint16_t* values, uint32_t count) {
  // Also keeps count * 2 from overflowing below.
  if (count > kMaxCapacity / 2) return kSidfErrBufferFull;
  if (count == 0) return PutField(id, 0, nullptr);
  // Name positions have at most 255 entries: they fit the block on the stack.
  uint8_t local[512];
  uint8_t* scratch = local;
  if (count > sizeof local / 2) {
    scratch = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(count) * 2));
    if (scratch == nullptr) return kSidfErrBufferFull;
  }
  for (uint32_t i = 0; i < count; ++i) StoreLe(scratch + 2 * i, values[i], 2);
  const uint32_t code = PutField(id, count * 2, scratch);
  if (scratch != local) std::free(scratch);
  return code;
}

uint32_t SMSidfWriter::PutEcmaTime(uint32_t id, const SMEcmaTime& time) {
  uint8_t bytes[SMEcmaTime::kFieldWidth] = {};
  time.GetBytes(bytes);
  return PutField(id, SMEcmaTime::kFieldWidth, bytes);
}

uint32_t SMSidfWriter::BeginSection(uint32_t id, bool sized) {
  section_id_ = id;
  section_sized_ = sized;
  length_field_pos_ = kNoLengthField;
  uint32_t code = PutU16(id, sidf::kSectionSignature);
  if (code == 0 && sized) {
    // Taken before the put, which moves write_pos_; remembered only if the placeholder was really
    // written.
    const uint32_t at = write_pos_;
    code = PutU32(sidf::kSectionLength, 0);
    if (code == 0) length_field_pos_ = at;
  }
  return code;
}

uint32_t SMSidfWriter::EndSection() {
  if (section_sized_) {
    // Field 1 is 01 04 and four length bytes; the length counts what follows it.
    constexpr uint32_t kLengthFieldBytes = 6;
    if (length_field_pos_ == kNoLengthField || length_field_pos_ < read_pos_ ||
        write_pos_ - length_field_pos_ < kLengthFieldBytes) {
      return kSidfErrBufferFull;
    }
    // The end field is not counted, as it is written afterwards. With one 6-byte field in section
    // 16, the length field is at 4 and write_pos_ at 16: 16 - 4 - 6 = 6.
    const uint32_t length = write_pos_ - length_field_pos_ - kLengthFieldBytes;
    uint8_t* field = buffer_ + length_field_pos_;
    field[0] = static_cast<uint8_t>(sidf::kSectionLength);
    field[1] = 4;
    StoreLe(field + 2, length, 4);
  }
  // The end field is the section's identifier with size byte 00. This needs an identifier outside
  // the flag table, which would give C1.
  const uint32_t code = PutField(section_id_, 0, nullptr);
  if (code != 0) return code;
  section_id_ = 0;
  section_sized_ = false;
  length_field_pos_ = kNoLengthField;
  return 0;
}

uint32_t SMSidfWriter::EmptySection(uint32_t id) {
  const uint32_t code = BeginSection(id, false);
  if (code != 0) return code;
  return EndSection();
}

uint32_t SMSidfWriter::PutNameEntry(const DataSetNameEntry& entry) {
  uint32_t code = PutU32(sidf::kNameSpaceType, static_cast<uint32_t>(entry.nameSpaceType));
  if (code != 0) return code;
  const uint32_t n = entry.positionCount;
  if (n > 0) {
    // The list holds the positions as packed little-endian 16-bit values already: the field's
    // bytes exactly.
    code = PutBytes(sidf::kNamePositions, entry.namePositions, 2 * n);
    if (code != 0) return code;
    code = PutBytes(sidf::kSeparatorPositions, entry.separatorPositions, 2 * n);
    if (code != 0) return code;
  }
  return PutBytes(sidf::kName, entry.name, entry.nameLength);
}

uint32_t SMSidfWriter::PutNameList(DataSetNameList* list) {
  if (list == nullptr) return 0;
  DataSetNameEntry entry;
  NameListIterator* iterator = nullptr;
  uint32_t code = NameListFirst(list, &entry, &iterator);
  while (code == 0) {
    code = PutNameEntry(entry);
    if (code != 0) break;
    code = NameListNext(&iterator, &entry);
    // The end code counts as success only here, after an entry has been written; from
    // NameListFirst it goes back to the caller unchanged.
    if (code == kSmsErrNoMoreEntries) {
      code = 0;
      break;
    }
  }
  if (iterator != nullptr) NameListEnd(&iterator);
  return code;
}

uint32_t SMSidfWriter::PutNamesSection(DataSetNameList* list) {
  uint32_t code = BeginSection(sidf::kNames, true);
  if (code != 0) return code;
  const uint8_t one = 1;
  code = PutField(sidf::kNamesMarker, 1, &one);
  if (code != 0) return code;
  code = PutNameList(list);
  if (code != 0) return code;
  return EndSection();
}
