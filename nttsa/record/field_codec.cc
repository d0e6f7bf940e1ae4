/*
 * Converts between a byte buffer and a FieldInfo in both directions, with the identifier alone
 * deciding whether a size part exists. DecodeField measures the identifier with IdentifierLength,
 * asks FixedWidthOf for an implied width and reads a size part only when that is 0. EncodeField
 * checks the data against the size, has EncodeFieldHeader build the header, then copies what fits.
 * Writer and reader must use the same rule, or a field whose width differs between the two rules
 * is misread.
 */
#include "nttsa/record/field_codec.h"

#include <cstring>

namespace {

// The identifier's bytes, most significant first, into out[0..n).
uint32_t IdentifierBytes(uint32_t fid, uint8_t* out) {
  const uint32_t n = EncodedIdentifierLength(fid);
  // 0x8134 gives n = 2, so the shifts are 8 and 0 and the bytes are 81 34.
  for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(fid >> (8 * (n - 1 - i)));
  return n;
}

// Callers have already found that the byte marks a fixed width. The exponent is at most 15, so the
// shift cannot overflow: 0x64 gives 1 << 4 = 16.
uint32_t WidthFromNibble(uint8_t byte, FixedWidthRule rule) {
  const uint32_t exponent = rule == FixedWidthRule::kLowNibble ? (byte & 0x0F) : (byte & 0x07);
  return 1u << exponent;
}

}  // namespace

uint32_t IdentifierLength(const uint8_t* bytes, uint32_t length) {
  if (length == 0) return 0;
  const uint8_t first = bytes[0];
  uint32_t n;
  if (first < 0x80) {
    n = 1;
  } else if (first < 0xC0) {
    if (length < 2) return 0;
    n = bytes[1] >= 0x80 ? 3 : 2;
  } else {
    if (length < 3) return 0;
    n = bytes[2] >= 0x80 ? 4 : 3;
  }
  // A length that the bytes announce but the input lacks also counts as too short: C0 80 80 asks
  // for 4 bytes and has 3.
  return n <= length ? n : 0;
}

uint32_t EncodedIdentifierLength(uint32_t fid) {
  if (fid >= 0x1000000) return 4;
  if (fid >= 0x10000) return 3;
  if (fid >= 0x100) return 2;
  return 1;
}

bool IsIdentifier(uint32_t fid) {
  // The length rule alone would accept 0 as a one-byte identifier, so it has to be ruled out here.
  if (fid == 0) return false;
  uint8_t bytes[4];
  const uint32_t n = IdentifierBytes(fid, bytes);
  return IdentifierLength(bytes, n) == n;
}

uint32_t FixedWidthOf(uint32_t fid, FixedWidthRule rule) {
  uint8_t bytes[4];
  const uint32_t n = IdentifierBytes(fid, bytes);
  // For 0x808046 the deciding byte is the middle 0x80, so the field is variable although bit 6 of
  // 0x46 is set. 0xC00041 is decided by its last byte and is 2 wide.
  const bool second_to_last_rule = n == 4 || (n == 3 && bytes[0] < 0xC0);
  if (second_to_last_rule) {
    const uint8_t deciding = bytes[n - 2];
    return (deciding & 0xF0) == 0xF0 ? WidthFromNibble(deciding, rule) : 0;
  }
  const uint8_t last = bytes[n - 1];
  return (last & 0x40) != 0 ? WidthFromNibble(last, rule) : 0;
}

uint32_t DecodeField(const uint8_t* buffer, uint32_t length, FieldInfo* field,
                     FixedWidthRule rule) {
  field->remaining = 0;
  uint32_t pos = 0;
  while (pos < length && buffer[pos] == 0x00) ++pos;

  const uint32_t id_length = IdentifierLength(buffer + pos, length - pos);
  if (id_length == 0) return kSidfErrShortInput;
  uint32_t fid = 0;
  for (uint32_t i = 0; i < id_length; ++i) fid = (fid << 8) | buffer[pos + i];
  pos += id_length;
  field->fid = fid;

  uint64_t size;
  const uint32_t width = FixedWidthOf(fid, rule);
  if (width != 0) {
    size = width;
    field->data = buffer + pos;
  } else {
    if (pos >= length) return kSidfErrShortInput;
    const uint8_t s = buffer[pos];
    if (s >= 0xC0) {
      field->size = 1;
      field->data = buffer + pos;
      field->consumed = pos + 1;
      return 0;
    }
    ++pos;
    if (s >= 0x80) {
      static constexpr uint32_t kSizeBytes[4] = {1, 2, 4, 8};
      const uint32_t n = kSizeBytes[s & 3];
      // pos is at most length here, so this form of the test cannot wrap.
      if (length - pos < n) return kSidfErrShortInput;
      size = 0;
      for (uint32_t i = 0; i < n; ++i) size |= static_cast<uint64_t>(buffer[pos + i]) << (8 * i);
      pos += n;
    } else {
      size = s;
    }
    // When no data byte is present, a non-zero size leaves this pointing at the end of the input,
    // so remaining must be checked before reading.
    field->data = size == 0 ? nullptr : buffer + pos;
  }
  field->size = size;

  const uint64_t present = length - pos;
  if (size <= 0xFFFFFFFFu && present >= size) {
    field->consumed = pos + static_cast<uint32_t>(size);
    return 0;
  }
  field->consumed = length;
  field->remaining = size - present;
  return 0;
}

uint32_t EncodeFieldHeader(uint32_t fid, uint64_t size, uint8_t size_byte, uint8_t* out,
                           FixedWidthRule rule) {
  if (!IsIdentifier(fid)) return 0;
  uint32_t n = IdentifierBytes(fid, out);
  if (FixedWidthOf(fid, rule) != 0) return n;
  // size plays no part in this form; EncodeField matches a size byte below 0x80 to the data before
  // it calls here.
  if (size_byte < 0x80 || size_byte >= 0xC0) {
    out[n++] = size_byte;
    return n;
  }
  // The shortest form: a size below 0x80 is the size byte itself, whatever size byte the
  // caller chose from the 0x80-0xBF range.
  if (size < 0x80) {
    out[n++] = static_cast<uint8_t>(size);
    return n;
  }
  uint32_t size_bytes;
  if (size <= 0xFF) {
    out[n++] = 0x80;
    size_bytes = 1;
  } else if (size <= 0xFFFF) {
    out[n++] = 0x81;
    size_bytes = 2;
  } else if (size <= 0xFFFFFFFFu) {
    out[n++] = 0x82;
    size_bytes = 4;
  } else {
    out[n++] = 0x83;
    size_bytes = 8;
  }
  for (uint32_t i = 0; i < size_bytes; ++i) out[n++] = static_cast<uint8_t>(size >> (8 * i));
  return n;
}

uint32_t EncodeField(uint8_t* dest, uint32_t capacity, FieldInfo* field, uint8_t size_byte,
                     uint32_t data_length, FixedWidthRule rule) {
  // This test comes first because FixedWidthOf requires a valid identifier.
  if (!IsIdentifier(field->fid)) return kSidfErrBufferFull;
  const uint32_t width = FixedWidthOf(field->fid, rule);
  const bool inline_value = width == 0 && size_byte >= 0xC0;
  if (inline_value) {
    data_length = 0;
  } else if (width != 0) {
    // A fixed-width field that carries fewer bytes than its width would shift every later
    // field of the stream.
    if (data_length != width) return kSidfErrSizeMismatch;
    field->size = width;
  } else if (size_byte < 0x80) {
    if (data_length != size_byte) return kSidfErrSizeMismatch;
    field->size = size_byte;
  } else if (field->size < data_length) {
    return kSidfErrSizeMismatch;
  }
  if (data_length != 0 && field->data == nullptr) return kSidfErrSizeMismatch;

  // The header is built apart and copied only when it fits, so a failure writes nothing.
  uint8_t header[kSidfMaxFieldHeader];
  const uint32_t header_length =
      EncodeFieldHeader(field->fid, field->size, size_byte, header, rule);
  if (header_length == 0 || header_length > capacity) return kSidfErrBufferFull;
  std::memcpy(dest, header, header_length);

  const uint32_t room = capacity - header_length;
  const uint32_t copied = data_length < room ? data_length : room;
  // memcpy must not be given a null pointer even for 0 bytes, and a field without data may have
  // one.
  if (copied != 0) std::memcpy(dest + header_length, field->data, copied);
  field->remaining = data_length - copied;
  field->consumed = header_length + copied;
  return 0;
}

uint32_t U64Sub(uint64_t a, uint64_t b, uint64_t* out) {
  // Tested before subtracting, since 3 - 5 would wrap to a huge unsigned value.
  if (b > a) return kSidfErrShortInput;
  *out = a - b;
  return 0;
}

uint32_t U64SubU32(uint64_t a, uint32_t b, uint64_t* out) { return U64Sub(a, b, out); }

uint32_t U64FromBytes(const uint8_t* bytes, uint64_t count, uint64_t* out) {
  // Null is tested before the count, so a null source gives 0 even with a count above 8.
  if (bytes == nullptr) {
    *out = 0;
    return 0;
  }
  if (count > 8) return kSidfErrBufferFull;
  uint64_t value = 0;
  for (uint64_t i = 0; i < count; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  *out = value;
  return 0;
}

uint32_t FieldValue32(const FieldInfo& field) {
  // For an inline value the data is the size byte itself, so 16 C1 yields 0xC1 and not just its
  // low six bits.
  if (field.data == nullptr || field.size == 0) return 0;
  const uint64_t n = field.size < 4 ? field.size : 4;
  uint32_t value = 0;
  for (uint64_t i = 0; i < n; ++i) value |= static_cast<uint32_t>(field.data[i]) << (8 * i);
  return value;
}
