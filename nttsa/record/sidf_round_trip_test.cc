// What the writer writes, the parser reads back: the same sections, fields and stream data,
// however the stream is cut into pieces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nttsa/record/ecma_time.h"
#include "nttsa/record/sidf_ids.h"
#include "nttsa/record/sidf_parser.h"
#include "nttsa/record/sidf_test_util.h"
#include "nttsa/record/sidf_writer.h"
#include "nttsa/sms/name_list.h"

namespace {

using sidf_test::Bytes;
using sidf_test::EventLog;
using sidf_test::Hex;
using sidf_test::HexOf;

// A record described as data: each section's fields and the raw bytes after it. The expected
// events are derived from this description, never from the parser.
struct Field {
  uint32_t id;
  Bytes data;  // empty for a flag
};
// The description leaves field 1 out even for a sized section, because the writer adds it;
// ExpectedLog puts it back from `sized`.
struct Section {
  uint32_t id;
  bool sized;
  std::vector<Field> fields;
  // These bytes follow the end field and belong to no section, so they go into the stream without
  // passing through the writer.
  Bytes raw_after;
};

// Low byte first, worked out here instead of with the writer's own helper: 4 becomes 04 00 00 00.
Bytes Le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 01 08 0F. As 7 is odd, a value comes back
// only after 256 bytes, and a lost or swapped piece shows up in the log.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
  return out;
}

// The record of a typical file: header, names in two name spaces, characteristics with three
// times and two attributes, a data stream and a security stream, the end.
std::vector<Section> TypicalFile(size_t data_size, size_t security_size = 100) {
  SMEcmaTime time;
  time.SetBytes(Hex("3C 00 D0 07 01 0F 0A 14 1E 2D 3C 00").data());
  // Zeroed first, as in PutEcmaTime: the time fills 12 bytes and the rest of the field must stay
  // zero.
  Bytes time_field(SMEcmaTime::kFieldWidth, 0);
  time.GetBytes(time_field.data());
  const Bytes name = sidf_test::Text("C:\\DIR\\FILE.TXT");
  // Little-endian 16-bit offsets into the name: its components start at 0 ("C"), 2 (empty, between
  // the colon and the backslash), 3 ("DIR") and 7 ("FILE.TXT"). The separators that end them stand
  // at 1, 2 and 6; the last component has none, hence the 0.
  const Bytes positions = Hex("00 00 02 00 03 00 07 00");
  const Bytes separators = Hex("01 00 02 00 06 00 00 00");
  return {
      {sidf::kHeader, false, {}, {}},
      {sidf::kNames, true,
       {{sidf::kNamesMarker, Hex("01")},
        {sidf::kNameSpaceType, Le32(4)},
        {sidf::kNamePositions, positions},
        {sidf::kSeparatorPositions, separators},
        {sidf::kName, name},
        {sidf::kNameSpaceType, Le32(0)},
        {sidf::kNamePositions, positions},
        {sidf::kSeparatorPositions, separators},
        {sidf::kName, name}},
       {}},
      {sidf::kCharacteristics, true,
       {{sidf::kCreationTime, time_field},
        {sidf::kAccessTime, time_field},
        {sidf::kModifyTime, time_field},
        {sidf::kArchiveFlag, {}},
        {sidf::kHiddenFlag, {}}},
       {}},
      {sidf::kStreamHeader, false,
       {{sidf::kStreamType, Le32(sidf::kStreamTypeData)},
        {sidf::kStreamForm, Le32(sidf::kStreamFormPlain)},
        {sidf::kDataSize, Le32(static_cast<uint32_t>(data_size))}},
       Pattern(data_size, 1)},
      {sidf::kStreamTrailer, false, {}, {}},
      {sidf::kStreamHeader, false,
       {{sidf::kStreamType, Le32(sidf::kStreamTypeSecurity)},
        {sidf::kStreamForm, Le32(sidf::kStreamFormPlain)},
        {sidf::kDataSize, Le32(static_cast<uint32_t>(security_size))}},
       Pattern(security_size, 9)},
      {sidf::kStreamTrailer, false, {{sidf::kReadFailed, {}}}, {}},
      {sidf::kRecordEnd, false, {}, {}},
  };
}

// Each section is drained after EndSection and not before, because the length is patched in bytes
// that must still be unread. Reset then lets the next section start again at the front of the
// buffer.
Bytes Write(const std::vector<Section>& record) {
  SMSidfWriter w;
  Bytes out;
  auto drain = [&] {
    Bytes chunk(w.Available());
    w.ReadOut(static_cast<uint32_t>(chunk.size()), chunk.data());
    out.insert(out.end(), chunk.begin(), chunk.end());
    w.Reset();
  };
  for (const Section& s : record) {
    EXPECT_EQ(w.BeginSection(s.id, s.sized), 0u);
    for (const Field& f : s.fields) {
      // For a flag the vector is empty and the length is 0, so the writer picks the size byte from
      // its flag table and does not read the data pointer for these identifiers.
      EXPECT_EQ(w.PutBytes(f.id, f.data.data(), static_cast<uint32_t>(f.data.size())), 0u);
    }
    EXPECT_EQ(w.EndSection(), 0u);
    drain();
    out.insert(out.end(), s.raw_after.begin(), s.raw_after.end());
  }
  return out;
}

// Upper-case hex without leading zeros, the form EventLog uses, so that section 16 reads "10" in
// both texts.
std::string Id(uint32_t id) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%X", id);
  return buf;
}

// Builds the text in stream order: begin, the masked length of a sized section, the fields, the
// end, and then the raw bytes, which come after the end field.
std::string ExpectedLog(const std::vector<Section>& record) {
  std::string out;
  for (const Section& s : record) {
    out += "B" + Id(s.id) + " ";
    if (s.sized) out += "F1=* ";
    for (const Field& f : s.fields) {
      // A field without data is expected to show its size byte C1 as its value. A record may
      // therefore leave the data empty only for identifiers in the writer's flag table; others get
      // size byte 00.
      out += "F" + Id(f.id) + "=" + (f.data.empty() ? "C1" : HexOf(f.data.data(), f.data.size())) +
             " ";
    }
    out += "E" + Id(s.id) + " ";
    if (!s.raw_after.empty()) out += "D" + HexOf(s.raw_after.data(), s.raw_after.size()) + " ";
  }
  return out;
}

// Section lengths are checked by skipping, below; here they are masked.
std::string MaskLengths(const std::string& log) {
  std::string out = log;
  // The leading blank makes the match a whole event: without it, a longer identifier ending in F1
  // would be masked too. "B10 F1=27000000 F50=01 " becomes "B10 F1=* F50=01 ".
  for (size_t at = out.find(" F1="); at != std::string::npos; at = out.find(" F1=", at + 1)) {
    const size_t value = at + 4;
    const size_t end = out.find(' ', value);
    out.replace(value, end - value, "*");
  }
  return out;
}

TEST(SidfRoundTripTest, TypicalFileInPiecesOfAnySize) {
  const std::vector<Section> record = TypicalFile(1000);
  const Bytes stream = Write(record);
  const std::string expected = ExpectedLog(record);
  // The last size of a list repeats, so {1} feeds single bytes and {5, 1, 300, 2} goes on in twos.
  // 4096 is more than this stream holds and feeds it in one call.
  const std::vector<std::vector<uint32_t>> cuts = {{1}, {2}, {3}, {7}, {4096}, {5, 1, 300, 2}};
  for (const std::vector<uint32_t>& pieces : cuts) {
    SMSidfParser parser;
    EventLog log(&parser);
    ASSERT_EQ(log.FeedInPieces(stream, pieces), 0u) << pieces[0];
    EXPECT_EQ(MaskLengths(log.Text()), expected) << pieces[0];
    // At the end of the record the parser must not be holding back an unfinished field.
    EXPECT_EQ(parser.pending_length(), 0u);
  }
}

TEST(SidfRoundTripTest, RandomPieceSizes) {
  const std::vector<Section> record = TypicalFile(5000);
  const Bytes stream = Write(record);
  const std::string expected = ExpectedLog(record);
  // The fixed seed repeats the same cuts on every run with the same C library, so a failure can be
  // reproduced.
  srand(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<uint32_t> pieces;
    // Odd rounds cut pieces of 1 to 20 bytes, even rounds 1 to 700. The 1 added keeps sizes above
    // zero: a zero that ended up as the repeated last size would never advance the feed.
    for (int i = 0; i < 2000; ++i) pieces.push_back(1 + rand() % (round % 2 ? 20 : 700));
    SMSidfParser parser;
    EventLog log(&parser);
    ASSERT_EQ(log.FeedInPieces(stream, pieces), 0u);
    EXPECT_EQ(MaskLengths(log.Text()), expected);
  }
}

// Every way to cut a small stream in two, and every way to cut it in three with a middle
// piece of up to 20 bytes, gives the same events.
TEST(SidfRoundTripTest, EverySplitPointOfASmallStream) {
  const std::vector<Section> record = TypicalFile(3, 2);
  const Bytes stream = Write(record);
  // The loops below build up to 21 parsers per byte of the stream, so its size has to stay small.
  ASSERT_LT(stream.size(), 300u);
  SMSidfParser whole_parser;
  EventLog whole(&whole_parser);
  // The uncut feed is checked against the description first and then serves as the reference. The
  // splits are compared with it unmasked, so the length values count as well.
  ASSERT_EQ(whole.FeedInPieces(stream, {static_cast<uint32_t>(stream.size())}), 0u);
  EXPECT_EQ(MaskLengths(whole.Text()), ExpectedLog(record));
  for (uint32_t i = 1; i < stream.size(); ++i) {
    for (uint32_t j = i; j < stream.size() && j <= i + 20; ++j) {
      SMSidfParser parser;
      EventLog log(&parser);
      // With j equal to i there are two pieces, otherwise three: i = 5 and j = 8 give 5, 3 and the
      // rest. The last size may exceed what is left, since FeedInPieces trims it.
      const std::vector<uint32_t> pieces =
          j == i ? std::vector<uint32_t>{i, static_cast<uint32_t>(stream.size())}
                 : std::vector<uint32_t>{i, j - i, static_cast<uint32_t>(stream.size())};
      ASSERT_EQ(log.FeedInPieces(stream, pieces), 0u) << i << " " << j;
      ASSERT_EQ(log.Text(), whole.Text()) << i << " " << j;
    }
  }
}

// The patched lengths take a skipping reader exactly to each sized section's end.
TEST(SidfRoundTripTest, SectionLengthsLeadToTheEndField) {
  const std::vector<Section> record = TypicalFile(10);
  const Bytes stream = Write(record);
  std::string expected;
  for (const Section& s : record) {
    if (s.sized) {
      // A skipped section leaves only its begin event: neither its fields nor its end field are
      // reported.
      expected += "B" + Id(s.id) + " ";
      continue;
    }
    std::vector<Section> one = {s};
    expected += ExpectedLog(one);
  }
  for (uint32_t piece : {1u, 4096u}) {
    SMSidfParser parser;
    EventLog log(&parser);
    log.hook = [&](const std::string& e, bool*) {
      // Skip is called from within the section callback, before the begin event is recorded;
      // returning 0 with the stop flag untouched still lets it be logged. A wrong length would
      // land the parser off the end field and upset the events after it.
      if (e == "B" + Id(sidf::kNames) || e == "B" + Id(sidf::kCharacteristics)) parser.Skip();
      return 0u;
    };
    ASSERT_EQ(log.FeedInPieces(stream, {piece}), 0u);
    EXPECT_EQ(log.Text(), expected);
  }
}

// A names section written from a name list reads back as the list's entries.
TEST(SidfRoundTripTest, NameListReadsBackEntryByEntry) {
  DataSetNameList* list = nullptr;
  NameListIterator* it = nullptr;
  ASSERT_EQ(NameListStart(&list, 4, 0, ":", "\\", "C:\\DIR\\FILE.TXT", &it), 0u);
  const char* dos = "C:\\DIR\\FILE.TXT";
  const uint32_t k = CountNameComponents(":", "\\", dos, strlen(dos));
  ASSERT_EQ(NameListReserve(&list, it, strlen(dos), k), 0u);
  ASSERT_EQ(NameListWriteEntry(it, 0, 0, ":", "\\", dos, strlen(dos), k), 0u);
  const char* plain = "README";
  // This name is stored with 0 components, so its entry has no positions and fields 39 and 40 are
  // left out.
  ASSERT_EQ(NameListReserve(&list, it, strlen(plain), 0), 0u);
  ASSERT_EQ(NameListWriteEntry(it, -2, 0, ":", "\\", plain, strlen(plain), 0), 0u);
  NameListEnd(&it);

  SMSidfWriter w;
  ASSERT_EQ(w.PutNamesSection(list), 0u);
  FreeNameList(list);
  Bytes stream(w.Available());
  w.ReadOut(static_cast<uint32_t>(stream.size()), stream.data());

  SMSidfParser parser;
  EventLog log(&parser);
  ASSERT_EQ(log.FeedInPieces(stream, {3}), 0u);
  const std::string name = HexOf(reinterpret_cast<const uint8_t*>(dos), strlen(dos));
  // The name space -2 is written as an unsigned 32-bit value, 0xFFFFFFFE, and so appears as
  // FEFFFFFF.
  EXPECT_EQ(MaskLengths(log.Text()),
            "B10 F1=* F50=01 "
            "F11=04000000 F27=0000020003000700 F28=0100020006000000 F12=" + name + " "
            "F11=00000000 F27=0000020003000700 F28=0100020006000000 F12=" + name + " "
            "F11=FEFFFFFF F12=524541444D45 E10 ");
}

}  // namespace
