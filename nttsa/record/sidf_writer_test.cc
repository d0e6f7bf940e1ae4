/*
 * Compares what the writer produces, byte for byte, with records spelled out in hex, and checks
 * its limits: growth, refused fields and lengths that can no longer be patched. The usual pattern
 * is to put fields, take the bytes with Drain and compare. Drain does not rewind the writer, so a
 * test that goes on with the same one calls Reset in between. Name lists come from MakeList, which
 * drives the list routines in the order they need. Where a record is too long to spell out, the
 * parser reads it back or only its size is checked.
 */
#include "nttsa/record/sidf_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "nttsa/record/ecma_time.h"
#include "nttsa/record/sidf_ids.h"
#include "nttsa/record/sidf_parser.h"
#include "nttsa/record/sidf_test_util.h"
#include "nttsa/sms/name_list.h"
#include "nttsa/sms/sms_codes.h"

namespace {

using sidf_test::Bytes;
using sidf_test::Cat;
using sidf_test::EventLog;
using sidf_test::Hex;
using sidf_test::Text;

// Leaves the writer empty but not rewound: free_bytes() stays as it was, and later fields go
// behind the bytes already taken.
Bytes Drain(SMSidfWriter* w) {
  Bytes out(w->Available());
  EXPECT_EQ(w->ReadOut(static_cast<uint32_t>(out.size()), out.data()), out.size());
  return out;
}

// A name list of (name space, name) entries, with the separators ":" and "\".
struct ListDeleter {
  void operator()(DataSetNameList* list) const { FreeNameList(list); }
};
using ListPtr = std::unique_ptr<DataSetNameList, ListDeleter>;

// NameListStart creates the list with the first name; each further name is reserved and then
// written with the same component count. The loop stops at the first error, which goes to `code`
// if the caller asks for it. Whatever list exists by then is returned, so that the pointer frees
// it. Without names the result is null.
ListPtr MakeList(const std::vector<std::pair<int32_t, std::string>>& names,
                 uint32_t* code = nullptr) {
  DataSetNameList* list = nullptr;
  NameListIterator* it = nullptr;
  uint32_t result = 0;
  for (size_t i = 0; i < names.size() && result == 0; ++i) {
    const std::string& name = names[i].second;
    if (i == 0) {
      result = NameListStart(&list, names[i].first, 0, ":", "\\", name.c_str(), &it);
      continue;
    }
    const uint32_t k = CountNameComponents(":", "\\", name.c_str(), name.size());
    result = NameListReserve(&list, it, name.size(), k);
    if (result == 0) {
      result = NameListWriteEntry(it, names[i].first, 0, ":", "\\", name.c_str(), name.size(), k);
    }
  }
  // The iterator is closed on failure too, before the list is passed on.
  if (it != nullptr) {
    EXPECT_EQ(NameListEnd(&it), 0u);
  }
  if (code != nullptr) *code = result;
  return ListPtr(list);
}

// SetBytes gets no length, so `b` has to hold all 12 bytes of a time.
SMEcmaTime TimeFromBytes(const Bytes& b) {
  SMEcmaTime t;
  t.SetBytes(b.data());
  return t;
}

TEST(SidfWriterTest, SectionFraming) {
  SMSidfWriter w;
  ASSERT_EQ(w.EmptySection(sidf::kRecordEnd), 0u);
  // The begin field is the identifier, size 2 and A5 5A; the end field is the identifier with size
  // 0.
  EXPECT_EQ(Drain(&w), Hex("0F 02 A5 5A 0F 00"));

  w.Reset();
  ASSERT_EQ(w.BeginSection(sidf::kNames, true), 0u);
  ASSERT_EQ(w.EndSection(), 0u);
  // A sized section without fields has length 0, as neither field 1 itself nor the end field
  // counts.
  EXPECT_EQ(Drain(&w), Hex("10 02 A5 5A 01 04 00 00 00 00 10 00"));

  w.Reset();
  ASSERT_EQ(w.BeginSection(sidf::kNames, true), 0u);
  ASSERT_EQ(w.PutU32(sidf::kNameSpaceType, 4), 0u);
  ASSERT_EQ(w.EndSection(), 0u);
  // 18 bytes are begin field 4, length field 6, name space field 6 and end field 2. The length in
  // field 1 covers just the 6 in the middle.
  EXPECT_EQ(w.free_bytes(), w.capacity() - 18);
  EXPECT_EQ(Drain(&w), Hex("10 02 A5 5A 01 04 06 00 00 00 11 04 04 00 00 00 10 00"));

  w.Reset();
  ASSERT_EQ(w.EmptySection(sidf::kScanTopBegin), 0u);
  ASSERT_EQ(w.EmptySection(sidf::kScanTopEnd), 0u);
  // Identifiers of three bytes are repeated in full in the end field, and sections without a size
  // have no field 1.
  EXPECT_EQ(Drain(&w), Hex("81 EF FC 02 A5 5A 81 EF FC 00 81 EF FB 02 A5 5A 81 EF FB 00"));
}

TEST(SidfWriterTest, SizeBytesOfZeroLengthFields) {
  // Flags give C1 without any data. Field 41 shows the bit set: 5 becomes C5, while 0xF8 has none
  // of bits 0-2 and gives 00, as does a null pointer. Identifiers in neither table become empty
  // fields.
  struct Case {
    uint32_t id;
    int data;  // -1: none
    const char* expected;
  } cases[] = {
      {sidf::kArchiveFlag, -1, "16 C1"},      {sidf::kDirectoryFlag, -1, "14 C1"},
      {sidf::kReadFailed, -1, "21 C1"},       {24, -1, "18 C1"},
      {0x8115, -1, "81 15 C1"},               {0x81EFF8, -1, "81 EF F8 C1"},
      {sidf::kHeaderFlags, 1, "29 C1"},       {sidf::kHeaderFlags, 0, "29 00"},
      {sidf::kHeaderFlags, 5, "29 C5"},       {sidf::kHeaderFlags, 0xF8, "29 00"},
      {sidf::kHeaderFlags, -1, "29 00"},      {0x8139, 0x0F, "81 39 C7"},
      {sidf::kNameSpaceType, -1, "11 00"},    {sidf::kStreamName, -1, "1F 00"},
  };
  for (const Case& c : cases) {
    SMSidfWriter w;
    const uint8_t byte = static_cast<uint8_t>(c.data);
    // For -1 a null pointer is passed, so the converted byte is not used.
    ASSERT_EQ(w.PutField(c.id, 0, c.data < 0 ? nullptr : &byte), 0u) << c.expected;
    EXPECT_EQ(Drain(&w), Hex(c.expected));
  }
}

TEST(SidfWriterTest, ValuesAndTexts) {
  SMSidfWriter w;
  const std::string text200(200, 'x');
  // 200 is above 127, so the size byte is 80 and the length follows in a byte of its own, C8.
  ASSERT_EQ(w.PutString(sidf::kName, text200.c_str()), 0u);
  EXPECT_EQ(Drain(&w), Cat({Hex("12 80 C8"), Text(text200)}));

  w.Reset();
  ASSERT_EQ(w.PutU16(sidf::kAlternateStreamNumber, 2), 0u);  // fixed width 2: no size byte
  ASSERT_EQ(w.PutU32(sidf::kStreamType, 12), 0u);
  // Another fixed-width identifier: the four value bytes follow 80 F2 0D directly, whereas the
  // file index below carries size byte 08.
  ASSERT_EQ(w.PutU32(sidf::kLinkCount, 3), 0u);
  ASSERT_EQ(w.PutU64(sidf::kFileIndex, 0x0000000100000002ull), 0u);
  const uint16_t positions[] = {0, 2, 0x1234};
  ASSERT_EQ(w.PutU16Array(sidf::kNamePositions, positions, 3), 0u);
  // The value contains zero bytes, so it needs an explicit length; PutString would stop after the
  // first character.
  ASSERT_EQ(w.PutBytes(sidf::kStreamName, "\x3A\x00\x73\x00", 4), 0u);
  EXPECT_EQ(Drain(&w), Hex("61 02 00"
                           "2B 04 0C 00 00 00"
                           "80 F2 0D 03 00 00 00"
                           "80 80 46 08 02 00 00 00 01 00 00 00"
                           "27 06 00 00 02 00 34 12"
                           "1F 04 3A 00 73 00"));

  // A fixed-width identifier put with another length is refused and nothing is written.
  EXPECT_EQ(w.PutU16(sidf::kLinkCount, 1), kSidfErrBufferFull);
  // The identifier 0x80 on its own is refused as well. The writer was drained above, so IsEmpty()
  // shows that neither attempt moved the write position.
  EXPECT_EQ(w.PutField(0x80, 0, nullptr), kSidfErrBufferFull);
  EXPECT_TRUE(w.IsEmpty());
}

TEST(SidfWriterTest, ReadOutDrainsInPiecesOfAnySize) {
  SMSidfWriter w;
  ASSERT_EQ(w.PutU32(sidf::kStreamType, 0), 0u);
  Bytes out(10, 0xEE);
  // One identifier byte, one size byte and four value bytes. Asking for 10 returns these 6, and
  // asking again returns 0.
  EXPECT_EQ(w.Available(), 6u);
  EXPECT_EQ(w.ReadOut(10, out.data()), 6u);
  EXPECT_TRUE(w.IsEmpty());
  EXPECT_EQ(w.ReadOut(10, out.data()), 0u);

  w.Reset();
  for (int i = 0; i < 300; ++i) ASSERT_EQ(w.PutU32(sidf::kStreamType, i), 0u);
  // Copied through unread(), which consumes nothing. The 300 fields take 1,800 bytes, so the
  // buffer does not grow.
  const Bytes all(w.unread(), w.unread() + w.Available());
  // 1, 2 and 3 divide 1,800 evenly, 7 leaves a last piece of one byte, and 4096 takes everything
  // at once.
  for (uint32_t piece : {1u, 2u, 3u, 7u, 4096u}) {
    SMSidfWriter copy;
    for (int i = 0; i < 300; ++i) ASSERT_EQ(copy.PutU32(sidf::kStreamType, i), 0u);
    Bytes drained;
    while (!copy.IsEmpty()) {
      Bytes chunk(piece);
      const uint32_t n = copy.ReadOut(piece, chunk.data());
      // Without this check, a ReadOut that returned 0 would keep the loop running for ever.
      ASSERT_GT(n, 0u);
      ASSERT_LE(n, piece);
      drained.insert(drained.end(), chunk.begin(), chunk.begin() + n);
    }
    EXPECT_EQ(drained, all) << piece;
  }
}

// The section 16 of a path of several thousand bytes, in two name spaces, is more than the
// 5,120-byte record buffer: the writer grows instead of failing the data set.
TEST(SidfWriterTest, DeepPathGrowsTheBuffer) {
  // The two names alone come to more than 6,400 bytes. They have roughly 160 and 185 components,
  // which keeps them below the 255 positions a name can have.
  std::string path = "C:";
  while (path.size() < 4000) path += "\\directory-component-" + std::to_string(path.size());
  std::string short_path = "C:";
  while (short_path.size() < 2400) {
    short_path += "\\DIRECT~" + std::to_string(short_path.size() % 10) + ".XYZ";
  }
  ListPtr list = MakeList({{4, path}, {0, short_path}});
  ASSERT_TRUE(list);

  SMSidfWriter w;
  ASSERT_EQ(w.capacity(), SMSidfWriter::kRecordBufferSize);
  // Put first so that the buffer already holds bytes when it grows, and these have to survive the
  // move.
  ASSERT_EQ(w.EmptySection(sidf::kHeader), 0u);
  ASSERT_EQ(w.PutNamesSection(list.get()), 0u);
  EXPECT_GT(w.capacity(), SMSidfWriter::kRecordBufferSize);
  const Bytes stream = Drain(&w);
  EXPECT_GT(stream.size(), 6000u);

  SMSidfParser parser;
  EventLog log(&parser);
  ASSERT_EQ(log.FeedInPieces(stream, {4096}), 0u);
  std::vector<std::string> names;
  for (const std::string& e : log.events()) {
    // The search at position 0 tests for a prefix; what follows it is the name in hex.
    if (e.rfind("F12=", 0) == 0) names.push_back(e.substr(4));
  }
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], sidf_test::HexOf(reinterpret_cast<const uint8_t*>(path.data()),
                                       path.size()));
  EXPECT_EQ(names[1], sidf_test::HexOf(reinterpret_cast<const uint8_t*>(short_path.data()),
                                       short_path.size()));
}

// The largest list that exists (the list stops growing below 65,536 bytes) still fits.
TEST(SidfWriterTest, LargestNameListFits) {
  std::vector<std::pair<int32_t, std::string>> names;
  ListPtr list;
  // Rebuilds the list with one more name of 4,003 bytes each round and keeps the last one that
  // succeeded. Below 65,536 bytes no more than 16 such names fit, so the bound of 100 only stops a
  // loop that would not end.
  for (int n = 1;; ++n) {
    names.push_back({4, "C:\\" + std::string(4000, static_cast<char>('a' + n % 26))});
    uint32_t code = 0;
    ListPtr grown = MakeList(names, &code);
    if (code != 0) {
      EXPECT_EQ(code, kSmsErrListNoMemory);
      break;
    }
    list = std::move(grown);
    ASSERT_LT(n, 100);
  }
  ASSERT_TRUE(list);
  EXPECT_GT(list->dataSize, 60000u);

  SMSidfWriter w;
  // The buffer has to double four times for this, from 5,120 to 81,920 bytes.
  ASSERT_EQ(w.PutNamesSection(list.get()), 0u);
  EXPECT_GT(w.Available(), 60000u);
  EXPECT_LE(w.capacity(), SMSidfWriter::kMaxCapacity);
}

TEST(SidfWriterTest, FieldBeyondTheLargestBufferIsRefusedAndNothingIsCounted) {
  SMSidfWriter w;
  // Leaves fewer than 100 bytes below the limit once the field's header is added: too few for the
  // 200 that follow, but enough for the 6-byte field at the end.
  const Bytes big(SMSidfWriter::kMaxCapacity - 100, 0x41);
  ASSERT_EQ(w.PutBytes(sidf::kEaValue, big.data(), static_cast<uint32_t>(big.size())), 0u);
  const uint32_t before = w.Available();
  const Bytes more(200, 0x42);
  EXPECT_EQ(w.PutBytes(sidf::kEaValue, more.data(), 200), kSidfErrBufferFull);
  EXPECT_EQ(w.Available(), before);
  EXPECT_EQ(w.PutU32(sidf::kStreamType, 1), 0u);  // a field that fits still goes in
}

TEST(SidfWriterTest, WriterWithoutBufferGetsOneOnFirstPut) {
  // The first put finds no buffer and goes through Grow, which allocates at least the usual 5,120
  // bytes.
  SMSidfWriter w(0);
  EXPECT_EQ(w.capacity(), 0u);
  ASSERT_EQ(w.EmptySection(sidf::kRecordEnd), 0u);
  EXPECT_EQ(Drain(&w), Hex("0F 02 A5 5A 0F 00"));
}

TEST(SidfWriterTest, LengthAlreadyHandedOutIsNotPatched) {
  SMSidfWriter w;
  ASSERT_EQ(w.BeginSection(sidf::kCharacteristics, true), 0u);
  // Moves the read position to 10, past the length field at 4. EndSection then has nothing left to
  // patch and refuses.
  Drain(&w);
  ASSERT_EQ(w.PutField(sidf::kArchiveFlag, 0, nullptr), 0u);
  EXPECT_EQ(w.EndSection(), kSidfErrBufferFull);
}

TEST(SidfWriterTest, NameListsWithoutEntries) {
  SMSidfWriter w;
  EXPECT_EQ(w.PutNameList(nullptr), 0u);
  // A zeroed block stands for a list that has room but no entries. It comes from calloc because
  // FreeNameList releases it below.
  DataSetNameList* empty = static_cast<DataSetNameList*>(std::calloc(1, 64));
  empty->bufferSize = 64;
  // Here the end code comes from NameListFirst and is passed on, while the null list above counts
  // as nothing to write and returns 0.
  EXPECT_EQ(w.PutNameList(empty), kSmsErrNoMoreEntries);
  FreeNameList(empty);
  EXPECT_TRUE(w.IsEmpty());
}

const Bytes kTime = Hex("3C 00 D0 07 01 0F 0A 14 1E 2D 3C 00");
// Built from kTime, which must stay defined above it: globals in one file are initialized in order
// of definition.
const Bytes kTimeField = Cat({kTime, Hex("00 00 00 00")});

// The header sections of a whole file data set, byte for byte.
TEST(SidfWriterTest, GoldenFileRecord) {
  // "C:\A" has components at 0, 2 and 3, with separators at 1 and 2. "A" has no separator, so its
  // entry carries no position fields.
  ListPtr list = MakeList({{4, "C:\\A"}, {0, "A"}});
  ASSERT_TRUE(list);
  const SMEcmaTime time = TimeFromBytes(kTime);

  SMSidfWriter w;
  // Section 14 of a data set read without its data streams.
  ASSERT_EQ(w.BeginSection(sidf::kHeader, false), 0u);
  const uint8_t flags = sidf::kHeaderFlagNoDataStreams;
  // Length 0 with a data pointer: the flag travels in the size byte and gives 29 C1.
  ASSERT_EQ(w.PutField(sidf::kHeaderFlags, 0, &flags), 0u);
  ASSERT_EQ(w.EndSection(), 0u);
  ASSERT_EQ(w.PutNamesSection(list.get()), 0u);
  ASSERT_EQ(w.BeginSection(sidf::kCharacteristics, true), 0u);
  ASSERT_EQ(w.PutEcmaTime(sidf::kCreationTime, time), 0u);
  ASSERT_EQ(w.PutEcmaTime(sidf::kAccessTime, time), 0u);
  ASSERT_EQ(w.PutEcmaTime(sidf::kModifyTime, time), 0u);
  ASSERT_EQ(w.PutField(sidf::kArchiveFlag, 0, nullptr), 0u);
  ASSERT_EQ(w.PutField(sidf::kReadOnlyFlag, 0, nullptr), 0u);
  ASSERT_EQ(w.PutU32(sidf::kLinkCount, 2), 0u);
  ASSERT_EQ(w.PutU64(sidf::kFileIndex, 0x0000000100000002ull), 0u);
  ASSERT_EQ(w.PutU32(sidf::kVolumeSerial, 0x12345678), 0u);
  ASSERT_EQ(w.EndSection(), 0u);
  ASSERT_EQ(w.EmptySection(sidf::kRecordEnd), 0u);

  // The names length 0x27 is 39: marker 2, first entry 6 + 8 + 8 + 6, second entry 6 + 3. The
  // characteristics length 0x51 is 81: three times of 17, two flags of 2, then 7, 12 and 7 for
  // link count, file index and volume serial.
  const Bytes expected = Cat({
      Hex("0E 02 A5 5A 29 C1 0E 00"),
      Hex("10 02 A5 5A 01 04 27 00 00 00"
          "50 01"
          "11 04 04 00 00 00"
          "27 06 00 00 02 00 03 00"
          "28 06 01 00 02 00 00 00"
          "12 04 43 3A 5C 41"
          "11 04 00 00 00 00"
          "12 01 41"
          "10 00"),
      Hex("13 02 A5 5A 01 04 51 00 00 00"),
      Hex("64"), kTimeField, Hex("44"), kTimeField, Hex("74"), kTimeField,
      Hex("16 C1 17 C1"
          "80 F2 0D 02 00 00 00"
          "80 80 46 08 02 00 00 00 01 00 00 00"
          "80 F2 0F 78 56 34 12"
          "13 00"),
      Hex("0F 02 A5 5A 0F 00"),
  });
  EXPECT_EQ(Drain(&w), expected);
}

TEST(SidfWriterTest, GoldenStreamSections) {
  SMSidfWriter w;
  ASSERT_EQ(w.BeginSection(sidf::kStreamHeader, false), 0u);
  ASSERT_EQ(w.PutU32(sidf::kStreamType, sidf::kStreamTypeData), 0u);
  ASSERT_EQ(w.PutU32(sidf::kStreamForm, sidf::kStreamFormPlain), 0u);
  // Written with 4 bytes here and with 8 in the second header, where the size is beyond 32 bits.
  // The identifier is the same, and the size byte 04 or 08 tells them apart.
  ASSERT_EQ(w.PutU32(sidf::kDataSize, 3), 0u);
  ASSERT_EQ(w.EndSection(), 0u);
  EXPECT_EQ(Drain(&w), Hex("1D 02 A5 5A 2B 04 00 00 00 00 2C 04 00 00 00 00 20 04 03 00 00 00 "
                           "1D 00"));

  w.Reset();
  ASSERT_EQ(w.BeginSection(sidf::kStreamHeader, false), 0u);
  ASSERT_EQ(w.PutU32(sidf::kStreamType, sidf::kStreamTypeAlternateData), 0u);
  ASSERT_EQ(w.PutU32(sidf::kStreamForm, sidf::kStreamFormPlain), 0u);
  ASSERT_EQ(w.PutU16(sidf::kAlternateStreamNumber, 1), 0u);
  ASSERT_EQ(w.PutU32(sidf::kStreamAttributes, 0x10), 0u);
  ASSERT_EQ(w.PutBytes(sidf::kStreamName, "\x3A\x00\x73\x00", 4), 0u);
  ASSERT_EQ(w.PutU64(sidf::kDataSize, 0x100000000ull), 0u);
  ASSERT_EQ(w.EndSection(), 0u);
  ASSERT_EQ(w.BeginSection(sidf::kStreamTrailer, false), 0u);
  // The flag sits between the begin and end fields of the trailer, giving 21 C1.
  ASSERT_EQ(w.PutField(sidf::kReadFailed, 0, nullptr), 0u);
  ASSERT_EQ(w.EndSection(), 0u);
  EXPECT_EQ(Drain(&w), Hex("1D 02 A5 5A"
                           "2B 04 0B 00 00 00"
                           "2C 04 00 00 00 00"
                           "61 01 00"
                           "80 80 45 04 10 00 00 00"
                           "1F 04 3A 00 73 00"
                           "20 08 00 00 00 00 01 00 00 00"
                           "1D 00"
                           "1E 02 A5 5A 21 C1 1E 00"));
}

TEST(SidfWriterTest, GoldenRegistryHeader) {
  SMSidfWriter w;
  ASSERT_EQ(w.BeginSection(sidf::kRegistryHeader, true), 0u);
  ASSERT_EQ(w.PutString(sidf::kOsRelease, "NT Registry - 4 - 0"), 0u);
  ASSERT_EQ(w.PutString(sidf::kComputerName, "HOST"), 0u);
  ASSERT_EQ(w.EndSection(), 0u);
  ASSERT_EQ(w.EmptySection(sidf::kRegistryEnd), 0u);
  // The length 0x1F is 31: 3 + 1 + 19 for the release text and 3 + 1 + 4 for the computer name.
  // The strings go in without their terminators.
  EXPECT_EQ(Drain(&w), Cat({Hex("81 EF F3 02 A5 5A 01 04 1F 00 00 00 81 EF EE 13"),
                            Text("NT Registry - 4 - 0"), Hex("81 EF EF 04"), Text("HOST"),
                            Hex("81 EF F3 00 81 EF F2 02 A5 5A 81 EF F2 00")}));
}

}  // namespace
