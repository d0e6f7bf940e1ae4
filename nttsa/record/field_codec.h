// The field codec of the data-set record format, and its 64-bit counter helpers.
//
// A field is an identifier of 1 to 4 bytes (big-endian, its leading bytes tell its length), a
// size part and the data. Size values and integer data are little-endian and unsigned.
//
// Identifier length by its bytes:
//   first 0x00-0x7F: 1 byte
//   first 0x80-0xBF: 2 bytes; 3 when the second byte is 0x80 or more
//   first 0xC0-0xFF: 3 bytes; 4 when the third byte is 0x80 or more
// 0 is no identifier; a 0x00 byte where an identifier is expected is padding.
//
// Fixed-width identifiers carry no size part:
//   - 4 bytes, or 3 bytes beginning 0x80-0xBF: fixed when the high nibble of the second-to-last
//     byte is 0xF; the width is 2^(that byte's low nibble);
//   - any other: fixed when bit 6 of the last byte is set; the width is 2^(last byte's low
//     nibble).
// The OS/2 agent's codec takes the low three bits instead of the low nibble for the width
// (FixedWidthRule::kLowThreeBits); no identifier that either agent writes tells them apart.
//
// Size part, one byte s:
//   0x00-0x7F  the size is s
//   0x80-0xBF  the size follows in 1, 2, 4 or 8 bytes (s & 3 = 0..3), little-endian
//   0xC0-0xFF  an inline value (the low six bits of s); handed over as one data byte located at
//              the size byte itself
//
// Everything here is a plain function over caller-owned storage: no state, no allocation, no
// lock; any thread may call it.
#ifndef NTTSA_RECORD_FIELD_CODEC_H_
#define NTTSA_RECORD_FIELD_CODEC_H_

#include <cstdint>

// Codes of the codec and the counters (no message texts).
// Decoding met the end of the input before an identifier or a size part was complete; a
// 64-bit subtraction went below zero.
inline constexpr uint32_t kSidfErrShortInput = 0xFFFBFFF0;  // -262160
// The identifier and size part do not fit the destination (or the identifier cannot be
// written); more than 8 bytes were given for a 64-bit value.
inline constexpr uint32_t kSidfErrBufferFull = 0xFFFBFFFA;  // -262150
// The declared size (size byte, size value or fixed width) does not match the data.
inline constexpr uint32_t kSidfErrSizeMismatch = 0xFFFBFFFD;  // -262147

// Longest identifier and size part together: 4 + 1 + 8 bytes.
inline constexpr uint32_t kSidfMaxFieldHeader = 13;

enum class FixedWidthRule : uint8_t {
  kLowNibble,     // the NT agent's rule
  kLowThreeBits,  // the OS/2 agent's rule
};

// One field as the codec passes it.
struct FieldInfo {
  uint32_t fid = 0;
  // Data size: for a fixed-width identifier its implied width, for an inline value 1.
  uint64_t size = 0;
  // Decoding: the first data byte inside the buffer (for an inline value the size byte, for
  // size 0 null). Encoding: the source of the data.
  const uint8_t* data = nullptr;
  // Bytes of the buffer the field took (decoding, padding included) or wrote (encoding).
  uint32_t consumed = 0;
  // Data bytes not in the buffer (decoding) or that did not fit (encoding); 0 when complete.
  uint64_t remaining = 0;
};

// Number of bytes the identifier that starts `bytes` takes by the length rule (1 to 4); reads
// only the bytes it needs, and at most `length`. Returns 0 when `length` is too short to tell
// or to hold the identifier.
uint32_t IdentifierLength(const uint8_t* bytes, uint32_t length);

// Bytes an encoder writes for `fid`: its significant bytes (1 to 4).
uint32_t EncodedIdentifierLength(uint32_t fid);

// True when `fid` is an identifier: not 0, and its significant bytes obey the length rule.
bool IsIdentifier(uint32_t fid);

// The implied data width of a fixed-width identifier, 0 for a variable one.
// REQUIRES: IsIdentifier(fid).
uint32_t FixedWidthOf(uint32_t fid, FixedWidthRule rule = FixedWidthRule::kLowNibble);

// Decodes the field that starts `buffer` (after any 0x00 padding) into `field`; reads nothing
// beyond `length` bytes. Returns 0 or kSidfErrShortInput (identifier or size part incomplete,
// or only padding). A field whose data is not all present is still a success: `consumed` is
// then `length` and `remaining` the missing data bytes; a size above 32 bits is always partial.
uint32_t DecodeField(const uint8_t* buffer, uint32_t length, FieldInfo* field,
                     FixedWidthRule rule = FixedWidthRule::kLowNibble);

// Encodes a field at `dest`, never writing beyond `capacity` bytes. `field` gives fid, size
// and data; `size_byte` chooses the size part:
//   fixed-width identifier: no size part, `size` becomes the width; `data_length` must equal
//     the width;
//   below 0x80: written unchanged; `data_length` must equal it;
//   0xC0 or more: written unchanged, no data follows;
//   0x80-0xBF: the shortest form for `size` (below 0x80 the size byte is the size itself); `size` must not be below `data_length` (a larger
//     size declares data the caller supplies after this call).
// A mismatch returns kSidfErrSizeMismatch; an identifier and size part that do not fit, or a
// `fid` that is no identifier, return kSidfErrBufferFull; both write nothing. Otherwise
// min(data_length, room) data bytes are copied, `remaining` gets the data bytes that did not
// fit (the result is 0 even then) and `consumed` the bytes written.
uint32_t EncodeField(uint8_t* dest, uint32_t capacity, FieldInfo* field, uint8_t size_byte,
                     uint32_t data_length, FixedWidthRule rule = FixedWidthRule::kLowNibble);

// Writes the identifier and size part of a field of `size` data bytes into `out` (room for
// kSidfMaxFieldHeader bytes), choosing the size part as EncodeField does with `size_byte`.
// Returns the header's length, or 0 when `fid` is no identifier.
uint32_t EncodeFieldHeader(uint32_t fid, uint64_t size, uint8_t size_byte, uint8_t* out,
                           FixedWidthRule rule = FixedWidthRule::kLowNibble);

// ---- 64-bit counters ------------------------------------------------------------------------

// *out = a - b. Returns 0, or kSidfErrShortInput when b is larger (out untouched).
uint32_t U64Sub(uint64_t a, uint64_t b, uint64_t* out);
// *out = a - b for a 32-bit count, through U64Sub.
uint32_t U64SubU32(uint64_t a, uint32_t b, uint64_t* out);
// *out = the `count` little-endian bytes at `bytes` (0 to 8); a null source gives 0. More
// than 8 bytes return kSidfErrBufferFull (out untouched).
uint32_t U64FromBytes(const uint8_t* bytes, uint64_t count, uint64_t* out);

// A 32-bit value from a field's first data bytes, at most 4, little-endian; 0 for a field
// without data.
uint32_t FieldValue32(const FieldInfo& field);

#endif  // NTTSA_RECORD_FIELD_CODEC_H_
