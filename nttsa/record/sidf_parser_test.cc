/*
 * Feeds hand-written byte streams to SMSidfParser and compares the events it hands out, written as
 * text by an EventLog, with the expected text. Many tests repeat a stream in pieces of one byte, a
 * few bytes and 4096 bytes, because the events must not depend on where the pieces are cut. A hook
 * on the log lets a test skip, stop or fail at a chosen event. FileRecord and kFileRecordLog
 * belong together and serve the plain, the bytewise, the stop and the error tests.
 */
#include "nttsa/record/sidf_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "nttsa/record/sidf_test_util.h"
#include "nttsa/sms/sms_codes.h"

namespace {

using sidf_test::Bytes;
using sidf_test::Cat;
using sidf_test::EventLog;
using sidf_test::Hex;

const Bytes kTenBytes = Hex("30 31 32 33 34 35 36 37 38 39");

// A file record with one stream of 10 bytes.
Bytes FileRecord() {
  // The counts must fit the bytes: field 1 gives 4 for 16 C1 15 C1, and field 32 gives 0A for
  // kTenBytes. With a larger field 32 the parser would pass the trailer's first bytes as data.
  return Cat({Hex("0E 02 A5 5A 29 C1 0E 00"),
              Hex("13 02 A5 5A 01 04 04 00 00 00 16 C1 15 C1 13 00"),
              Hex("1D 02 A5 5A 2B 04 00 00 00 00 20 04 0A 00 00 00 1D 00"), kTenBytes,
              Hex("1E 02 A5 5A 1E 00"), Hex("0F 02 A5 5A 0F 00")});
}

// B and E are the begin and end of a section, F is a field with its data after the equals sign,
// and D is stream data. Identifiers are in hex without a leading zero, so BE begins section 0E and
// EE ends it. Data bytes stand in stream order.
const char kFileRecordLog[] =
    "BE F29=C1 EE B13 F1=04000000 F16=C1 F15=C1 E13 B1D F2B=00000000 F20=0A000000 E1D "
    "D30313233343536373839 B1E E1E BF EF ";

uint32_t FeedAll(SMSidfParser* parser, const Bytes& bytes, uint32_t* consumed) {
  return parser->Feed(bytes.data(), static_cast<uint32_t>(bytes.size()), consumed);
}

TEST(SidfParserTest, HandsOutSectionsFieldsAndData) {
  SMSidfParser parser;
  EventLog log(&parser);
  int data_calls = 0;
  log.hook = [&](const std::string& e, bool*) {
    if (e[0] == 'D') {
      ++data_calls;
      // The letter D and two hex digits a byte: 1 + 20 = 21 characters.
      EXPECT_EQ(e.size(), 1 + 2 * kTenBytes.size());  // exactly the 10 bytes, then section 30
    }
    return 0u;
  };
  uint32_t consumed = 0;
  const Bytes stream = FileRecord();
  ASSERT_EQ(FeedAll(&parser, stream, &consumed), 0u);
  EXPECT_EQ(consumed, stream.size());
  EXPECT_EQ(log.Text(), kFileRecordLog);
  EXPECT_EQ(data_calls, 1);
  // The last end field leaves the parser at the top level, ready for another record.
  EXPECT_EQ(parser.open_section(), 0u);
  EXPECT_FALSE(parser.in_stream_data());
}

// Here each field is cut and goes through CompletePending. The 0x00 of an end field such as 0E 00
// arrives as a piece of its own, and must complete the held 0E rather than be dropped as padding.
// The data comes in ten calls, which the log's text joins into one D.
TEST(SidfParserTest, OneByteAtATimeGivesTheSameEvents) {
  SMSidfParser parser;
  EventLog log(&parser);
  ASSERT_EQ(log.FeedInPieces(FileRecord(), {1}), 0u);
  EXPECT_EQ(log.Text(), kFileRecordLog);
}

TEST(SidfParserTest, EmptyPieceIsNothing) {
  SMSidfParser parser;
  // Starts at 7 to show that Feed sets it even when there is nothing to do. The null pointer is
  // allowed because a length of 0 returns before the bytes are touched.
  uint32_t consumed = 7;
  EXPECT_EQ(parser.Feed(nullptr, 0, &consumed), 0u);
  EXPECT_EQ(consumed, 0u);
}

TEST(SidfParserTest, FieldSplitOverThreePiecesIsDeliveredOnceWhenComplete) {
  Bytes big(3000);
  // The pattern contains 0x00 bytes, which must be kept as data and not skipped as padding.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  const Bytes stream = Cat({Hex("13 02 A5 5A 81 34 81 B8 0B"), big, Hex("13 00")});
  SMSidfParser parser;
  EventLog log(&parser);
  int fields = 0;
  log.hook = [&](const std::string& e, bool*) {
    if (e[0] == 'F') {
      ++fields;
      EXPECT_EQ(e, "F8134=" + sidf_test::HexOf(big.data(), big.size()));
    }
    return 0u;
  };
  // The stream is 4 + 5 + 3000 + 2 = 3011 bytes long and the large field ends two bytes before its
  // end, so only the third piece completes it. The first two are still consumed in full.
  const size_t cuts[] = {0, 1000, 2000, stream.size()};
  for (int i = 0; i < 3; ++i) {
    Bytes piece(stream.begin() + cuts[i], stream.begin() + cuts[i + 1]);
    uint32_t consumed = 0;
    ASSERT_EQ(FeedAll(&parser, piece, &consumed), 0u);
    EXPECT_EQ(consumed, piece.size());
    EXPECT_EQ(fields, i == 2 ? 1 : 0);
  }
  EXPECT_EQ(log.Text().substr(log.Text().size() - 4), "E13 ");
}

TEST(SidfParserTest, SkippingASectionAtItsBegin) {
  // A sized section (jumped over by its length), an unsized one (decoded, not delivered), an
  // unknown one, and the sections after them.
  const Bytes stream = Cat({
      Hex("13 02 A5 5A 01 04 04 00 00 00 16 C1 15 C1 13 00"),
      Hex("0E 02 A5 5A 29 C1 0E 00"),
      Hex("1A 02 A5 5A 1B 02 41 00 1C 03 01 02 03 1A 00"),
      Hex("0F 02 A5 5A 0F 00"),
  });
  for (uint32_t piece : {1u, 3u, 4096u}) {
    SMSidfParser parser;
    EventLog log(&parser);
    log.hook = [&](const std::string& e, bool*) {
      // Skip is called before HandleField has opened the section; the flag holds because opening a
      // section does not clear it.
      if (e == "B13" || e == "BE" || e == "B1A") parser.Skip();
      return 0u;
    };
    ASSERT_EQ(log.FeedInPieces(stream, {piece}), 0u);
    // The skipped sections show their begin only, and section 0F shows that the skip ended with
    // each of them.
    EXPECT_EQ(log.Text(), "B13 BE B1A BF EF ") << piece;
  }
}

TEST(SidfParserTest, SkippingAStreamSkipsItsDataAndTrailer) {
  const Bytes stream = Cat({
      Hex("1D 02 A5 5A 2B 04 0D 00 00 00 20 04 0A 00 00 00 1D 00"), kTenBytes,
      Hex("1E 02 A5 5A 21 C1 1E 00"),
      Hex("1D 02 A5 5A 2B 04 00 00 00 00 20 01 03 1D 00 61 62 63 1E 02 A5 5A 1E 00"),
  });
  // In the first case the skipped section 29 must still be decoded for its field 32; otherwise the
  // ten data bytes would be read as fields. The second stream, with a one-byte size of 3, must
  // come through whole in each case.
  struct Case {
    const char* name;
    const char* skip_at;  // the event at which the owner skips
    const char* log;
  } cases[] = {
      {"at the begin of 29", "B1D", "B1D B1D F2B=00000000 F20=03 E1D D616263 B1E E1E "},
      {"at the end of 29", "E1D",
       "B1D F2B=0D000000 F20=0A000000 E1D B1D F2B=00000000 F20=03 E1D D616263 B1E E1E "},
      {"during the data", "D", "B1D F2B=0D000000 F20=0A000000 E1D D3031 "},
  };
  for (const Case& c : cases) {
    for (uint32_t piece : {2u, 4096u}) {
      SMSidfParser parser;
      EventLog log(&parser);
      bool skipped = false;
      log.hook = [&](const std::string& e, bool*) {
        // Skips once, at the first event that starts with skip_at; without the guard the second
        // stream would be skipped as well.
        if (!skipped && e.rfind(c.skip_at, 0) == 0) {
          parser.Skip();
          skipped = true;
        }
        return 0u;
      };
      ASSERT_EQ(log.FeedInPieces(stream, {piece}), 0u) << c.name;
      std::string text = log.Text();
      // How much is delivered depends on the piece: the header is 18 bytes long, so pieces of 2
      // give 30 31 first, while a piece of 4096 gives all ten bytes. Only the parts common to both
      // are compared, and F21 must be missing because the trailer is skipped too.
      if (std::string(c.skip_at) == "D") {
        // The piece during which the owner skipped is delivered; the rest is not.
        EXPECT_EQ(text.rfind("B1D F2B=0D000000 F20=0A000000 E1D D", 0), 0u) << c.name;
        EXPECT_NE(text.find("B1D F2B=00000000 F20=03 E1D D616263 B1E E1E "), std::string::npos)
            << c.name;
        EXPECT_EQ(text.find("F21"), std::string::npos) << c.name;
      } else {
        EXPECT_EQ(text, c.log) << c.name << " " << piece;
      }
    }
  }
}

TEST(SidfParserTest, StreamWithoutDataGoesStraightToItsTrailer) {
  // One header gives a size of 0 and the other has no field 32. Both must lead to the trailer
  // without a data event.
  for (const char* header : {"1D 02 A5 5A 2B 04 00 00 00 00 20 04 00 00 00 00 1D 00",
                             "1D 02 A5 5A 2B 04 00 00 00 00 1D 00"}) {
    SMSidfParser parser;
    EventLog log(&parser);
    ASSERT_EQ(log.FeedInPieces(Cat({Hex(header), Hex("1E 02 A5 5A 1E 00")}), {4096}), 0u);
    EXPECT_EQ(log.Text().find(" D"), std::string::npos) << header;
    EXPECT_NE(log.Text().find("B1E E1E"), std::string::npos) << header;
  }
}

TEST(SidfParserTest, TopLevelFieldsThatAreNoSectionBegin) {
  // In order: wrong data, no data, an inline value, one data byte, a fixed one-byte field, the
  // signature bytes swapped, and a longer size form whose first byte is right and second wrong.
  for (const char* bad : {"0E 02 00 00", "0E 00", "0E C1", "0E 01 A5", "50 01",
                          "0E 02 5A A5", "0E 80 02 A5 00"}) {
    const Bytes stream = Hex(bad);
    for (uint32_t piece : {1u, 4096u}) {
      SMSidfParser parser;
      EventLog log(&parser);
      EXPECT_EQ(log.FeedInPieces(stream, {piece}), kSmsErrNoHeader) << bad;
      EXPECT_TRUE(log.events().empty()) << bad;
    }
    SMSidfParser parser;
    uint32_t consumed = 99;
    EXPECT_EQ(FeedAll(&parser, stream, &consumed), kSmsErrNoHeader);
    // Nothing is taken, so the caller can still hand the same bytes elsewhere.
    EXPECT_EQ(consumed, 0u);
  }
}

TEST(SidfParserTest, PaddingIsSkippedWhereverItStands) {
  // Field 1 of section 13 gives 7: two zeros, 16 C1, one zero and 15 C1.
  const Bytes padded = Cat({
      Hex("00 00 0E 02 A5 5A 00 29 C1 0E 00"), Bytes(5000, 0x00),
      // Inside a sized section, padding counts toward its length when the section is skipped.
      Hex("13 02 A5 5A 01 04 07 00 00 00 00 00 16 C1 00 15 C1 13 00 00 00"),
      Hex("0F 02 A5 5A 0F 00"), Bytes(10, 0x00),
  });
  for (uint32_t piece : {1u, 7u, 4096u}) {
    SMSidfParser parser;
    EventLog log(&parser);
    ASSERT_EQ(log.FeedInPieces(padded, {piece}), 0u) << piece;
    EXPECT_EQ(log.Text(), "BE F29=C1 EE B13 F1=07000000 F16=C1 F15=C1 E13 BF EF ") << piece;
    // Padding is dropped at once and does not wait in the buffer.
    EXPECT_EQ(parser.pending_length(), 0u);

    // The jump of 7 bytes must land exactly on 13 00; the sections after it show that it did.
    SMSidfParser skipping;
    EventLog skip_log(&skipping);
    skip_log.hook = [&](const std::string& e, bool*) {
      if (e == "B13") skipping.Skip();
      return 0u;
    };
    ASSERT_EQ(skip_log.FeedInPieces(padded, {piece}), 0u) << piece;
    EXPECT_EQ(skip_log.Text(), "BE F29=C1 EE B13 BF EF ") << piece;
  }
}

// A field that declares more than 64 KiB is refused before anything is held for it.
TEST(SidfParserTest, OversizedFieldsAreRefused) {
  const Bytes begin = Hex("13 02 A5 5A");
  const Bytes filler(100, 0x41);
  // The last stream has a correct signature at its start, yet it must fail for its size, which is
  // tested before the signature.
  const Bytes streams[] = {
      Cat({begin, Hex("81 34 82 01 00 01 00"), filler}),                // 64 KiB + 1
      Cat({begin, Hex("81 34 83 00 00 00 00 00 01 00 00"), filler}),    // 2^40
      Cat({begin, Hex("81 34 83 FF FF FF FF FF FF FF FF"), filler}),    // 2^64 - 1
      Hex("0E 82 01 00 01 00 A5 5A 00 00"),                             // at the top level
  };
  for (const Bytes& stream : streams) {
    for (uint32_t piece : {1u, 3u, 4096u}) {
      SMSidfParser parser;
      EventLog log(&parser);
      EXPECT_EQ(log.FeedInPieces(stream, {piece}), kSmsErrInvalidData);
      // The filler is 100 bytes long, so a parser that held the data as it came would go past this
      // limit; only part of the field's header may remain.
      EXPECT_LT(parser.pending_length(), 100u);
    }
  }
  // Exactly 64 KiB is still a field.
  Bytes limit(65536, 0x42);
  // The size bytes 00 00 01 00 are 65536, which the limit includes. In pieces of 1000 the field is
  // gathered over many calls.
  const Bytes ok = Cat({begin, Hex("81 34 82 00 00 01 00"), limit, Hex("13 00")});
  SMSidfParser parser;
  EventLog log(&parser);
  ASSERT_EQ(log.FeedInPieces(ok, {1000}), 0u);
  ASSERT_EQ(log.events().size(), 3u);
  // F8134= takes 6 characters, and each data byte takes two more.
  EXPECT_EQ(log.events()[1].size(), 6 + 2 * limit.size());
}

TEST(SidfParserTest, StreamSizeOfMoreThanEightBytesIsInvalid) {
  SMSidfParser parser;
  uint32_t consumed = 0;
  EXPECT_EQ(FeedAll(&parser, Hex("1D 02 A5 5A 20 09 01 02 03 04 05 06 07 08 09 1D 00"),
                    &consumed),
            kSmsErrInvalidData);
  // Only the begin field, 4 bytes, was taken; the nine-byte field 32 fails even though no callback
  // is set.
  EXPECT_EQ(consumed, 4u);
}

TEST(SidfParserTest, StopRefusesTheFieldAndFeedingAgainDeliversIt) {
  const Bytes stream = FileRecord();
  // Stop at every kind of event once; the caller then feeds the rest again.
  for (const char* at : {"BE", "F29", "EE", "F1=", "E13", "B1D", "D", "B1E", "EF"}) {
    for (uint32_t piece : {1u, 5u, 4096u}) {
      SMSidfParser parser;
      EventLog log(&parser);
      bool stopped = false;
      log.hook = [&](const std::string& e, bool* stop) {
        if (!stopped && e.rfind(at, 0) == 0) {
          stopped = true;
          *stop = true;
        }
        return 0u;
      };
      size_t pos = 0;
      int refusals = 0;
      while (pos < stream.size()) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(piece, stream.size() - pos));
        Bytes chunk(stream.begin() + pos, stream.begin() + pos + n);
        uint32_t consumed = 0;
        ASSERT_EQ(parser.Feed(chunk.data(), n, &consumed), 0u);
        ASSERT_LE(consumed, n);
        // A stop returns 0 like success, so the caller can tell it only by the bytes left over.
        if (consumed < n) ++refusals;
        pos += consumed;
      }
      EXPECT_EQ(refusals, 1) << at << " " << piece;
      EXPECT_EQ(log.Text(), kFileRecordLog) << at << " " << piece;
    }
  }
}

TEST(SidfParserTest, CallbackErrorIsReturnedAndTheFieldCanBeFedAgain) {
  const Bytes stream = FileRecord();
  for (uint32_t piece : {1u, 4096u}) {
    SMSidfParser parser;
    EventLog log(&parser);
    bool failed = false;
    log.hook = [&](const std::string& e, bool*) {
      // Failing at field 32 shows that the size is stored only once the callback accepts the
      // field: the second delivery sets it, and the ten bytes then come out once.
      if (!failed && e == "F20=0A000000") {
        failed = true;
        return 0x12345678u;
      }
      return 0u;
    };
    size_t pos = 0;
    int errors = 0;
    while (pos < stream.size()) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(piece, stream.size() - pos));
      Bytes chunk(stream.begin() + pos, stream.begin() + pos + n);
      uint32_t consumed = 0;
      const uint32_t code = parser.Feed(chunk.data(), n, &consumed);
      if (code != 0) {
        EXPECT_EQ(code, 0x12345678u);
        ++errors;
      }
      pos += consumed;
    }
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(log.Text(), kFileRecordLog) << piece;
  }
}

TEST(SidfParserTest, CutFieldIsKeptForTheNextPieceOrAnotherParser) {
  const Bytes header = Hex("81 EF F3 02 A5 5A 01 04 00 00 00 00 81 EF F3 00");
  SMSidfParser first;
  uint32_t consumed = 0;
  // The cut falls after the three identifier bytes and the size byte, before the signature. The
  // four bytes count as consumed, so the first parser's buffer is the place to get them from.
  ASSERT_EQ(first.Feed(header.data(), 4, &consumed), 0u);
  EXPECT_EQ(consumed, 4u);
  ASSERT_EQ(first.pending_length(), 4u);
  EXPECT_EQ(Bytes(first.pending_bytes(), first.pending_bytes() + 4), Hex("81 EF F3 02"));

  // The owner hands the stream over: the held start first, then the rest of the piece.
  SMSidfParser second;
  EventLog log(&second);
  ASSERT_EQ(second.Feed(first.pending_bytes(), first.pending_length(), &consumed), 0u);
  ASSERT_EQ(second.Feed(header.data() + 4, static_cast<uint32_t>(header.size() - 4), &consumed),
            0u);
  EXPECT_EQ(log.Text(), "B81EFF3 F1=00000000 E81EFF3 ");
}

TEST(SidfParserTest, ValueOfTakesAtMostFourBytesAndNothingOfAnEmptyField) {
  FieldInfo empty;
  empty.size = 0;
  empty.data = nullptr;
  EXPECT_EQ(SMSidfParser::ValueOf(empty), 0u);
  const Bytes b = Hex("01 02 03 04 05");
  FieldInfo f;
  f.size = 5;
  f.data = b.data();
  // The fifth byte is left out here, while U64Of below takes all five.
  EXPECT_EQ(SMSidfParser::ValueOf(f), 0x04030201u);
  f.size = 2;
  EXPECT_EQ(SMSidfParser::ValueOf(f), 0x0201u);
  uint64_t v = 0;
  f.size = 5;
  EXPECT_EQ(SMSidfParser::U64Of(f, &v), 0u);
  EXPECT_EQ(v, 0x0504030201ull);

  // An empty field 1 in a sized section.
  SMSidfParser parser;
  EventLog log(&parser);
  log.hook = [&](const std::string& e, bool*) {
    if (e == "B13") parser.Skip();
    return 0u;
  };
  // The empty field 1 leaves the count at 0, so there is nothing to jump over and the skipped
  // section is decoded field by field up to 13 00.
  ASSERT_EQ(log.FeedInPieces(Hex("13 02 A5 5A 01 00 16 C1 13 00 0F 02 A5 5A 0F 00"), {4096}),
            0u);
  EXPECT_EQ(log.Text(), "B13 BF EF ");
}

// Under this rule 48 is a fixed field with one data byte, AA, and no size part. Pieces of one byte
// take it through CompletePending, which must use the same rule as Feed.
TEST(SidfParserTest, OtherAgentsFixedWidthRule) {
  SMSidfParser parser(FixedWidthRule::kLowThreeBits);
  EventLog log(&parser);
  ASSERT_EQ(log.FeedInPieces(Hex("13 02 A5 5A 48 AA 13 00"), {1}), 0u);
  EXPECT_EQ(log.Text(), "B13 F48=AA E13 ");
}

}  // namespace
