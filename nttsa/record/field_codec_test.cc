/*
 * Checks the codec against hand-written byte strings, from the identifier rules up to whole fields
 * and the counter helpers. One table of decode cases serves two tests: the first decodes each
 * input whole, the second cuts it at every length short of the field's end. The encoding tests
 * fill the output with 0xEE beforehand, so a byte written where none belongs shows up. A round
 * trip then ties both directions together over identifiers of each length and sizes on both sides
 * of the size-form limits.
 */
#include "nttsa/record/field_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "nttsa/record/sidf_test_util.h"

namespace {

using sidf_test::Bytes;
using sidf_test::Cat;
using sidf_test::Hex;

// The pattern repeats every 37 bytes, so data copied from a slightly wrong offset does not compare
// equal. With the default seed the values run from 0x30 to 0x54 and cannot be mistaken for the
// 0xEE guard bytes.
Bytes Filler(size_t n, uint8_t seed = 0x30) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i % 37);
  return out;
}

// ---- Identifiers -------------------------------------------------------------------------

TEST(FieldCodecTest, IdentifierLengthFollowsItsLeadingBytes) {
  // The rows that expect 0 fail in two ways. 80 and C0 00 end before the byte that decides the
  // length, while 81 EF and C0 80 80 contain that byte but lack the further one it calls for.
  struct Case {
    const char* bytes;
    uint32_t length;
  } cases[] = {
      {"16", 1},          {"7F", 1},          {"80 01", 2},       {"BF 7F", 2},
      {"81 EF FC", 3},    {"80 F2 0D", 3},    {"C0 00 05", 3},    {"FF 7F 7F", 3},
      {"C0 80 80 01", 4}, {"C0 80 F3 00", 4}, {"81 EF", 0},       {"C0 80 80", 0},
      {"C0 00", 0},       {"80", 0},
  };
  for (const Case& c : cases) {
    Bytes b = Hex(c.bytes);
    EXPECT_EQ(IdentifierLength(b.data(), static_cast<uint32_t>(b.size())), c.length) << c.bytes;
  }
}

// The accepted values include both outcomes of each deciding byte: 0x8134 stops at two bytes
// because 0x34 is below 0x80, and 0x81EFFC goes on to three because 0xEF is not. In the same way
// 0xC00005 has three bytes and 0xC0808001 four.
TEST(FieldCodecTest, OnlyValuesWhoseBytesObeyTheLengthRuleAreIdentifiers) {
  for (uint32_t fid : {0x01u, 0x7Fu, 0x8134u, 0x81EFFCu, 0x80F20Du, 0xC00005u, 0xC0808001u}) {
    EXPECT_TRUE(IsIdentifier(fid)) << std::hex << fid;
  }
  // 0 is padding; 0x80 alone announces a second byte; 0x8180 announces a third; 0xC000 a
  // third; 0xC00080 a fourth; 0xC0800001 is a 3-byte start followed by a stray byte.
  for (uint32_t fid : {0x00u, 0x80u, 0xFFu, 0x8180u, 0xC000u, 0xC00080u, 0xC0000001u}) {
    EXPECT_FALSE(IsIdentifier(fid)) << std::hex << fid;
  }
}

TEST(FieldCodecTest, FixedWidthRules) {
  // Several rows have a last byte that would mislead if it were consulted. 0x80F210 is 4 wide
  // through F2 although 0x10 has bit 6 clear, and 0x81EFFC is variable because EF does not have
  // the high nibble F, although 0xFC has bit 6 set. 0xC080F300 takes 2^3 = 8 from F3.
  struct Case {
    uint32_t fid;
    uint32_t width;
  } cases[] = {
      {0x50, 1},         {0x61, 2},         {0x62, 4},        {0x64, 16},      {0x44, 16},
      {0x74, 16},        {0x41, 2},         {0x51, 2},        {0x72, 4},       {0x54, 16},
      {0x80F20D, 4},     {0x80F20F, 4},     {0x80F210, 4},    {0x8042, 4},     {0xC00041, 2},
      {0xC080F300, 8},   {0x2C, 0},         {0x81EFFC, 0},    {0x808046, 0},   {0x808045, 0},
      {0x8134, 0},       {0x12, 0},         {0xC0808001, 0},  {0xC00005, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FixedWidthOf(c.fid), c.width) << std::hex << c.fid;
  }
}

TEST(FieldCodecTest, OtherAgentsRuleTakesTheLowThreeBits) {
  // The rules part only when bit 3 of the deciding byte is set: 0x48 has the low nibble 8, giving
  // 2^8 = 256, but its low three bits are 0, giving 2^0 = 1.
  EXPECT_EQ(FixedWidthOf(0x48, FixedWidthRule::kLowThreeBits), 1u);
  EXPECT_EQ(FixedWidthOf(0x48), 256u);
  // The identifiers either agent writes are the same under both rules.
  for (uint32_t fid : {0x44u, 0x64u, 0x74u, 0x50u, 0x61u, 0x62u, 0x80F20Du, 0x80F20Fu}) {
    EXPECT_EQ(FixedWidthOf(fid, FixedWidthRule::kLowThreeBits), FixedWidthOf(fid)) << fid;
  }
}

// ---- Decoding ----------------------------------------------------------------------------

struct DecodeCase {
  std::string name;
  Bytes input;
  uint32_t fid;
  uint64_t size;
  int data_offset;  // -1: null
  // For an input that ends inside the data this is the whole input length, and remaining holds the
  // rest of the declared size.
  uint32_t consumed;
  uint64_t remaining;
  // Set for fields whose data byte is the size byte, which header() has to count as part of the
  // header.
  bool inline_value = false;

  // Identifier and size part, padding included.
  uint32_t header() const {
    // Null data means size 0, so everything the field consumed was header. For an inline value the
    // data offset is that of the size byte, hence the 1 added below: 00 00 16 C1 has offset 3 and
    // a header of 4 bytes.
    if (data_offset < 0) return consumed;
    return static_cast<uint32_t>(inline_value ? data_offset + 1 : data_offset);
  }
};

// Offsets count from the start of the input, padding included. In the 0x82 row the header takes 6
// bytes and 5 data bytes follow, so 11 are consumed and 65536 - 5 = 65531 remain. The absent
// 32768-byte field still expects a data offset, 4, which is the end of its input; null is reserved
// for size 0. The non-shortest row is decode-only, since the encoder would write its size of 4 as
// the single byte 04.
std::vector<DecodeCase> DecodeCases() {
  return {
      {"flag", Hex("16 C1"), 0x16, 1, 1, 2, 0, true},
      {"padding then flag", Hex("00 00 16 C1"), 22, 1, 3, 4, 0, true},
      {"inline bits", Hex("29 C5"), 0x29, 1, 1, 2, 0, true},
      {"empty field", Hex("12 00"), 0x12, 0, -1, 2, 0},
      {"size byte 4", Hex("2C 04 01 00 00 00"), 0x2C, 4, 2, 6, 0},
      {"size 0x80 and 1 byte", Cat({Hex("12 80 C8"), Filler(200)}), 0x12, 200, 3, 203, 0},
      {"size 0x80, 128", Cat({Hex("12 80 80"), Filler(128)}), 0x12, 128, 3, 131, 0},
      {"size 0x81 and 2 bytes", Cat({Hex("12 81 2C 01"), Filler(300)}), 0x12, 300, 4, 304, 0},
      {"size 0x81, 32768, absent", Hex("12 81 00 80"), 0x12, 32768, 4, 4, 32768},
      {"size 0x82 and 4 bytes", Cat({Hex("20 82 00 00 01 00"), Filler(5)}), 0x20, 65536, 6, 11,
       65531},
      {"size 0x83 and 8 bytes", Cat({Hex("20 83 00 00 00 00 01 00 00 00"), Filler(3)}), 0x20,
       0x100000000ull, 10, 13, 0x100000000ull - 3},
      {"non-shortest size form", Hex("2B 80 04 0B 00 00 00"), 0x2B, 4, 3, 7, 0},
      {"2-byte identifier", Hex("81 34 02 61 62"), 0x8134, 2, 3, 5, 0},
      {"2-byte fixed", Hex("80 42 01 02 03 04"), 0x8042, 4, 2, 6, 0},
      {"3-byte section begin", Hex("81 EF FC 02 A5 5A"), 0x81EFFC, 2, 4, 6, 0},
      {"3-byte with bit 6 but variable", Cat({Hex("80 80 46 08"), Filler(8)}), 0x808046, 8, 4,
       12, 0},
      {"3-byte fixed", Hex("80 F2 0D 03 00 00 00"), 0x80F20D, 4, 3, 7, 0},
      {"3-byte from C0, variable", Hex("C0 00 05 01 AA"), 0xC00005, 1, 4, 5, 0},
      {"3-byte from C0, fixed", Hex("C0 00 41 BB CC"), 0xC00041, 2, 3, 5, 0},
      {"4-byte variable", Hex("C0 80 80 01 03 01 02 03"), 0xC0808001, 3, 5, 8, 0},
      {"4-byte fixed", Cat({Hex("C0 80 F3 00"), Filler(8)}), 0xC080F300, 8, 4, 12, 0},
      {"1-byte fixed", Hex("50 01"), 0x50, 1, 1, 2, 0},
      {"timestamp", Cat({Hex("64"), Filler(16)}), 0x64, 16, 1, 17, 0},
      {"timestamp cut", Cat({Hex("64"), Filler(10)}), 0x64, 16, 1, 11, 6},
      {"field followed by more", Hex("16 C1 15 C1"), 0x16, 1, 1, 2, 0, true},
  };
}

TEST(FieldCodecTest, DecodesEverySizeEncodingAndIdentifierLength) {
  for (const DecodeCase& c : DecodeCases()) {
    SCOPED_TRACE(c.name);
    FieldInfo f;
    // Rows with missing data must return 0 too; only remaining tells them from complete fields.
    ASSERT_EQ(DecodeField(c.input.data(), static_cast<uint32_t>(c.input.size()), &f), 0u);
    EXPECT_EQ(f.fid, c.fid);
    EXPECT_EQ(f.size, c.size);
    if (c.data_offset < 0) {
      EXPECT_EQ(f.data, nullptr);
    } else {
      // Comparing addresses rather than contents shows that the decoder points into the input and
      // makes no copy.
      EXPECT_EQ(f.data, c.input.data() + c.data_offset);
    }
    EXPECT_EQ(f.consumed, c.consumed);
    EXPECT_EQ(f.remaining, c.remaining);
  }
}

// Every prefix of every case either lacks its header or is a partial field that accounts for
// exactly the bytes present; each prefix lives in its own heap block, so a read past it is
// caught under the sanitizer.
TEST(FieldCodecTest, EveryPrefixIsShortOrPartialAndNothingBeyondIsRead) {
  for (const DecodeCase& c : DecodeCases()) {
    FieldInfo whole;
    ASSERT_EQ(DecodeField(c.input.data(), static_cast<uint32_t>(c.input.size()), &whole), 0u);
    const uint32_t header = c.header();
    // Stopping at consumed, not at the input size, keeps the cuts inside the first field when
    // another one follows it.
    for (uint32_t n = 0; n < whole.consumed; ++n) {
      SCOPED_TRACE(c.name + " prefix " + std::to_string(n));
      Bytes prefix(c.input.begin(), c.input.begin() + n);
      FieldInfo f;
      const uint32_t code = DecodeField(prefix.data(), n, &f);
      // Inline and empty fields have a header as long as the field itself, so their prefixes all
      // take this branch.
      if (n < header) {
        EXPECT_EQ(code, kSidfErrShortInput);
      } else {
        ASSERT_EQ(code, 0u);
        EXPECT_EQ(f.fid, c.fid);
        EXPECT_EQ(f.size, c.size);
        EXPECT_EQ(f.consumed, n);
        // Based on the declared size, so it also holds for rows that were partial from the start.
        // For the 16-byte timestamp cut to 5 bytes, the header is 1 and 16 - (5 - 1) = 12 bytes
        // remain.
        EXPECT_EQ(f.remaining, c.size - (n - header));
      }
    }
  }
}

TEST(FieldCodecTest, IncompleteHeadersFail) {
  // The inputs stop at different points: nothing but padding, inside an identifier (81 EF), after
  // a whole identifier with no size byte (80 01, 12, C0 80 80 01), and inside the size value,
  // where 81 has one of its 2 bytes and 83 has six of its 8.
  for (const char* input : {"", "00 00 00", "80 01", "81 EF", "12", "00 12", "12 81 00",
                            "12 83 00 00 00 00 00 00", "C0 80 80 01"}) {
    Bytes b = Hex(input);
    FieldInfo f;
    EXPECT_EQ(DecodeField(b.data(), static_cast<uint32_t>(b.size()), &f), kSidfErrShortInput)
        << input;
  }
}

TEST(FieldCodecTest, OtherAgentsRuleDecodesShortFixedFields) {
  // One data byte is present. It completes the field when the width is 1, and leaves 255 of 256
  // bytes missing under the default rule.
  Bytes b = Hex("48 AA");
  FieldInfo f;
  ASSERT_EQ(DecodeField(b.data(), 2, &f, FixedWidthRule::kLowThreeBits), 0u);
  EXPECT_EQ(f.size, 1u);
  EXPECT_EQ(f.consumed, 2u);
  EXPECT_EQ(f.remaining, 0u);
  ASSERT_EQ(DecodeField(b.data(), 2, &f), 0u);
  EXPECT_EQ(f.size, 256u);
  EXPECT_EQ(f.remaining, 255u);
}

// ---- Encoding ----------------------------------------------------------------------------

struct EncodeCase {
  std::string name;
  uint32_t fid;
  // The size put into FieldInfo, which may exceed the data given. Such rows announce data that
  // would be supplied later, and the call still reports nothing remaining because remaining counts
  // only the bytes it was handed.
  uint64_t size;
  uint8_t size_byte;
  Bytes data;
  Bytes expected;
};

TEST(FieldCodecTest, EncodesEverySizeEncodingAndIdentifierLength) {
  const Bytes b300 = Filler(300), b128 = Filler(128), b16 = Filler(16), b200 = Filler(200);
  const EncodeCase cases[] = {
      {"timestamp, fixed", 0x64, 16, 0, b16, Cat({Hex("64"), b16})},
      {"300 bytes", 0x12, 300, 0x80, b300, Cat({Hex("12 81 2C 01"), b300})},
      {"128 bytes", 0x12, 128, 0x80, b128, Cat({Hex("12 80 80"), b128})},
      {"200 bytes", 0x12, 200, 0x80, b200, Cat({Hex("12 80 C8"), b200})},
      // A size below 0x80 asked for with 0x80 is written as the size byte itself, never as
      // 0x80 and one byte.
      {"5 bytes with 0x80", 0x12, 5, 0x80, Hex("61 62 63 64 65"), Hex("12 05 61 62 63 64 65")},
      {"127 bytes with 0x81", 0x12, 127, 0x81, Filler(127), Cat({Hex("12 7F"), Filler(127)})},
      {"size 0 with 0x80", 0x12, 0, 0x80, {}, Hex("12 00")},
      {"4-byte count announced", 0x20, 10, 0x80, {}, Hex("20 0A")},
      {"empty", 0x12, 0, 0x00, {}, Hex("12 00")},
      {"flag", 0x16, 0, 0xC1, {}, Hex("16 C1")},
      {"inline bits", 0x29, 0, 0xC5, {}, Hex("29 C5")},
      {"4 bytes", 0x2C, 4, 4, Hex("01 00 00 00"), Hex("2C 04 01 00 00 00")},
      {"size 65536 announced", 0x20, 65536, 0x80, {}, Hex("20 82 00 00 01 00")},
      {"size 2^32 announced", 0x20, 0x100000000ull, 0x80, {},
       Hex("20 83 00 00 00 00 01 00 00 00")},
      {"2-byte identifier", 0x8134, 2, 2, Hex("61 62"), Hex("81 34 02 61 62")},
      {"3-byte identifier", 0x81EFEE, 2, 2, Hex("4E 54"), Hex("81 EF EE 02 4E 54")},
      {"3-byte fixed", 0x80F20D, 4, 0, Hex("02 00 00 00"), Hex("80 F2 0D 02 00 00 00")},
      {"3-byte from C0", 0xC00005, 1, 1, Hex("AA"), Hex("C0 00 05 01 AA")},
      {"4-byte identifier", 0xC0808001, 1, 1, Hex("77"), Hex("C0 80 80 01 01 77")},
      {"4-byte fixed", 0xC080F300, 8, 0, Filler(8), Cat({Hex("C0 80 F3 00"), Filler(8)})},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The 8 spare bytes leave room beyond the expected output, so the check of the byte right
    // after it stays in bounds.
    Bytes out(c.expected.size() + 8, 0xEE);
    FieldInfo f;
    f.fid = c.fid;
    f.size = c.size;
    // Null is accepted because data_length is 0 in these rows.
    f.data = c.data.empty() ? nullptr : c.data.data();
    ASSERT_EQ(EncodeField(out.data(), static_cast<uint32_t>(out.size()), &f, c.size_byte,
                          static_cast<uint32_t>(c.data.size())),
              0u);
    EXPECT_EQ(f.consumed, c.expected.size());
    EXPECT_EQ(f.remaining, 0u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + f.consumed), c.expected);
    EXPECT_EQ(out[f.consumed], 0xEE);
  }
}

TEST(FieldCodecTest, EncodingRefusesSizesThatDoNotMatchTheData) {
  const Bytes four = Hex("01 02 03 04");
  // Each row breaks one rule: a fixed width, a literal size byte with too much or too little data,
  // and a declared size smaller than the data. The reverse of the last one, a size above
  // data_length, is allowed.
  struct Case {
    const char* name;
    uint32_t fid;
    uint64_t size;
    uint8_t size_byte;
    uint32_t data_length;
  } cases[] = {
      {"fixed width 4, 3 bytes", 0x80F20D, 0, 0, 3},
      {"fixed width 16, 4 bytes", 0x64, 0, 0, 4},
      {"size byte 3, 4 bytes", 0x12, 0, 3, 4},
      {"size byte 4, 3 bytes", 0x12, 0, 4, 3},
      {"size 2 below 4 bytes", 0x12, 2, 0x80, 4},
  };
  for (const Case& c : cases) {
    Bytes out(32, 0xEE);
    FieldInfo f;
    f.fid = c.fid;
    f.size = c.size;
    // The source is non-null, so the refusal comes from the size comparison and not from the check
    // for missing data.
    f.data = four.data();
    EXPECT_EQ(EncodeField(out.data(), 32, &f, c.size_byte, c.data_length), kSidfErrSizeMismatch)
        << c.name;
    EXPECT_EQ(out, Bytes(32, 0xEE)) << c.name;
  }
}

TEST(FieldCodecTest, HeaderThatDoesNotFitWritesNothing) {
  Bytes out(8, 0xEE);
  FieldInfo f;
  f.fid = 0x81EFEE;
  f.size = 300;
  const Bytes data = Filler(300);
  f.data = data.data();
  // 3 identifier bytes and 3 size bytes do not fit 5.
  EXPECT_EQ(EncodeField(out.data(), 5, &f, 0x80, 300), kSidfErrBufferFull);
  EXPECT_EQ(out, Bytes(8, 0xEE));
  // Size byte 0 and data length 0 agree, and 8 bytes would hold the header, so the identifier is
  // the only reason left to refuse.
  for (uint32_t bad : {0x00u, 0x80u, 0x8180u}) {
    f.fid = bad;
    EXPECT_EQ(EncodeField(out.data(), 8, &f, 0x00, 0), kSidfErrBufferFull) << bad;
  }
  EXPECT_EQ(out, Bytes(8, 0xEE));
}

TEST(FieldCodecTest, DataThatDoesNotFitIsCutAndCounted) {
  const Bytes data = Filler(10);
  Bytes out(8, 0xEE);
  FieldInfo f;
  f.fid = 0x12;
  f.size = 10;
  f.data = data.data();
  // The header 12 0A takes 2 of the 5 bytes, which leaves room for 3 data bytes and 7 uncounted in
  // consumed. The buffer itself is larger than the stated capacity, so the byte at index 5 can be
  // inspected for an overrun.
  ASSERT_EQ(EncodeField(out.data(), 5, &f, 10, 10), 0u);
  EXPECT_EQ(f.consumed, 5u);
  EXPECT_EQ(f.remaining, 7u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), Cat({Hex("12 0A"), Filler(3)}));
  EXPECT_EQ(out[5], 0xEE);
}

TEST(FieldCodecTest, EncodedFieldsDecodeToThemselves) {
  for (uint32_t fid : {0x12u, 0x8134u, 0x81EFEEu, 0xC0808001u, 0x64u, 0x80F20Du, 0x50u}) {
    for (uint32_t length : {0u, 1u, 4u, 16u, 127u, 128u, 255u, 256u, 65535u, 65536u}) {
      const uint32_t width = FixedWidthOf(fid);
      // A fixed-width identifier can be encoded with one length only, so 0x64 runs just with 16,
      // 0x80F20D with 4 and 0x50 with 1.
      if (width != 0 && length != width) continue;
      const Bytes data = Filler(length);
      Bytes out(length + kSidfMaxFieldHeader);
      FieldInfo f;
      f.fid = fid;
      f.size = length;
      f.data = data.data();
      // A short length is its own size byte. From 128 on, 0x80 lets the encoder choose the form:
      // one size byte up to 255, two for 256 and 65535, four for 65536.
      const uint8_t size_byte = length >= 0x80 ? 0x80 : static_cast<uint8_t>(length);
      ASSERT_EQ(EncodeField(out.data(), static_cast<uint32_t>(out.size()), &f, size_byte, length),
                0u);
      FieldInfo d;
      // The decoder is given exactly the bytes written, so an encoder that reported too few would
      // leave data remaining.
      ASSERT_EQ(DecodeField(out.data(), f.consumed, &d), 0u);
      EXPECT_EQ(d.fid, fid);
      EXPECT_EQ(d.size, length);
      EXPECT_EQ(d.consumed, f.consumed);
      EXPECT_EQ(d.remaining, 0u);
      if (length != 0) {
        EXPECT_EQ(Bytes(d.data, d.data + length), data);
      }
    }
  }
}

// ---- 64-bit counters ---------------------------------------------------------------------

TEST(FieldCodecTest, CountersSubtractAndLoad) {
  uint64_t v = 99;
  EXPECT_EQ(U64Sub(0x100000000ull, 1, &v), 0u);
  EXPECT_EQ(v, 0xFFFFFFFFull);
  // The failed subtraction must leave the earlier result in place, which the next check confirms.
  EXPECT_EQ(U64Sub(3, 5, &v), kSidfErrShortInput);
  EXPECT_EQ(v, 0xFFFFFFFFull);
  EXPECT_EQ(U64SubU32(10, 10, &v), 0u);
  EXPECT_EQ(v, 0u);

  const Bytes b = Hex("01 02 03 04 05 06 07 08 09");
  EXPECT_EQ(U64FromBytes(b.data(), 3, &v), 0u);
  EXPECT_EQ(v, 0x030201u);
  EXPECT_EQ(U64FromBytes(b.data(), 8, &v), 0u);
  EXPECT_EQ(v, 0x0807060504030201ull);
  EXPECT_EQ(U64FromBytes(b.data(), 0, &v), 0u);
  EXPECT_EQ(v, 0u);
  // The previous load left 0, so a distinct value is needed to show that the refused 9-byte load
  // writes nothing. It also makes the 0 stored for the null source visible.
  v = 7;
  EXPECT_EQ(U64FromBytes(b.data(), 9, &v), kSidfErrBufferFull);
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(U64FromBytes(nullptr, 4, &v), 0u);
  EXPECT_EQ(v, 0u);
}

TEST(FieldCodecTest, Value32TakesAtMostFourBytes) {
  // The size is 1, so the 06 lies outside the field and must not turn the result into 0x0605.
  const Bytes b = Hex("20 01 05 06");
  FieldInfo f;
  ASSERT_EQ(DecodeField(b.data(), 4, &f), 0u);  // 32 in one byte
  EXPECT_EQ(FieldValue32(f), 5u);
  // Eight data bytes are present, but just the first four count, lowest first.
  const Bytes wide = Hex("20 08 01 02 03 04 05 06 07 08");
  ASSERT_EQ(DecodeField(wide.data(), 10, &f), 0u);
  EXPECT_EQ(FieldValue32(f), 0x04030201u);
  // An empty field decodes to null data, which must give 0 without being read.
  const Bytes empty = Hex("20 00");
  ASSERT_EQ(DecodeField(empty.data(), 2, &f), 0u);
  EXPECT_EQ(FieldValue32(f), 0u);
}

}  // namespace
