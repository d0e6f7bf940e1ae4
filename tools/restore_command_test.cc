/*
 * Tests two parts of a restore that need no agent: working out where a data set goes from its
 * name, and reading a backup file back. The place test walks a table of accepted and refused
 * names. The reader tests share one valid file built by hand, which is read whole, cut short at
 * each length, and altered one field at a time. Damage has to show as an error text with at_end()
 * false, so that a damaged file can't pass for a complete one.
 */
#include "tools/restore_place.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "nttsa/record/sidf_test_util.h"
#include "tools/backup_file_reader.h"

namespace {

using sidf_test::Bytes;
using sidf_test::Cat;
using sidf_test::Hex;

TEST(RestorePlaceTest, NamesGoBelowTheTargetAndNeverLeaveTheResource) {
  struct Case {
    const char* resource;
    const char* name;
    const char* target;
    const char* place;  // null: refused
  };
  const Case cases[] = {
      {"C:", "C:", "", "C:\\"},
      {"C:", "C:docs/old/notes.txt", "", "C:\\docs\\old\\notes.txt"},
      {"C:", "C:docs/", "D:\\restored", "D:\\restored\\docs"},
      {"C:", "C:", "D:\\restored", "D:\\restored"},
      {"C:", "C:a/b", "D:", "D:\\a\\b"},
      {"C:docs/", "C:docs/x", "E:\\y", "E:\\y\\x"},
      {"C:docs/", "C:docs/", "E:\\y", "E:\\y"},
      // Refused: outside the resource, another drive, a step up or aside, no volume.
      {"C:docs/", "C:other/x", "", nullptr},
      {"C:docs/", "C:docsx/x", "", nullptr},
      {"C:", "D:x", "", nullptr},
      {"C:", "C:a/../../etc/passwd", "D:", nullptr},
      {"C:", "C:./x", "D:", nullptr},
      {"C:", "C:a//b", "D:", nullptr},
      {"C:", "/etc/passwd", "D:", nullptr},
      {"C:", "C:a:b", "D:", nullptr},
      {"C:", "C:x", "D:\\..", nullptr},
      {"C:", "C:x", "restored", nullptr},
  };
  // Each row runs alone under a trace of its inputs, so a failure names the row that caused it.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.resource) + " " + c.name + " " + c.target);
    std::string place;
    const bool ok = RestorePlaceOf(c.resource, c.name, c.target, &place);
    EXPECT_EQ(ok, c.place != nullptr);
    // A refused row has a null place, and comparing a std::string with a null pointer is
    // undefined, so the text is compared only when both sides accept.
    if (ok && c.place != nullptr) {
      EXPECT_EQ(place, c.place);
    }
  }
}

// A backup file by hand: the header, one data set (a list of one name, "C:", name space 4; a
// stream of 5 bytes; code 0), the end record.
Bytes GoldenFile() {
  // Offsets in this file: header 0 to 15, list length 16, list 20 to 39, stream length 40, stream
  // 48 to 52, completion code 53, end record 57 to 68. The malformed cases below patch by offset,
  // so a change of layout here has to move them too.
  return Cat({Hex("4B 45 4C 42 41 43 4B 1A 01 00 00 00 00 00 00 00"),
              Hex("14 00 00 00"),  // the list: 20 bytes
              Hex("14 00 12 00 01 00  04 00 00 00  00 00 00 00  00  02 00 43 3A 00"),
              Hex("05 00 00 00 00 00 00 00"), Hex("0E 02 A5 5A 0E"), Hex("00 00 00 00"),
              Hex("FF FF FF FF 01 00 00 00 00 00 00 00")});
}

FILE* FileOf(const Bytes& bytes) {
  FILE* f = tmpfile();
  // An empty vector may give a null data pointer, and the cut at 0 passes one, so nothing is
  // written then.
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
  rewind(f);
  return f;
}

TEST(BackupFileReaderTest, ReadsTheFileItsDocumentDescribes) {
  BackupFileReader reader(FileOf(GoldenFile()));
  ASSERT_TRUE(reader.Open()) << reader.error();
  ASSERT_TRUE(reader.Next()) << reader.error();
  EXPECT_EQ(reader.names().size(), 20u);
  EXPECT_EQ(reader.stream_length(), 5u);
  // Smaller than the 5-byte stream, so the data set can't arrive in one call and the pieces have
  // to be joined.
  uint8_t buffer[3];
  Bytes stream;
  for (size_t n; (n = reader.ReadStream(buffer, sizeof buffer)) > 0;) {
    stream.insert(stream.end(), buffer, buffer + n);
  }
  EXPECT_EQ(stream, Hex("0E 02 A5 5A 0E"));
  EXPECT_EQ(reader.completion_code(), 0u);
  // Next() returns false both at the end and on an error; at_end() and error() tell the two apart.
  EXPECT_FALSE(reader.Next());
  EXPECT_TRUE(reader.at_end());
  EXPECT_EQ(reader.end_data_sets(), 1u);
  EXPECT_EQ(reader.error(), "");
}

TEST(BackupFileReaderTest, AFileCutAnywhereOrMalformedIsAnErrorNeverAnEnd) {
  const Bytes golden = GoldenFile();
  // Runs from an empty file to one that lacks only its last byte; the whole file is left out
  // because it is valid.
  for (size_t cut = 0; cut < golden.size(); ++cut) {
    SCOPED_TRACE(cut);
    BackupFileReader reader(FileOf(Bytes(golden.begin(), golden.begin() + cut)));
    if (reader.Open()) {
      uint8_t buffer[64];
      while (reader.Next()) {
        while (reader.ReadStream(buffer, sizeof buffer) > 0) {
        }
      }
    }
    EXPECT_FALSE(reader.at_end());
    EXPECT_NE(reader.error(), "");
  }
  struct Case {
    const char* what;
    size_t at;
    Bytes bytes;
  };
  const Case cases[] = {
      {"another magic", 0, Hex("4B 45 4C 42 41 43 4B 1B")},
      {"another version", 8, Hex("02 00 00 00")},
      {"a list shorter than its head", 16, Hex("03 00 00 00")},
      {"a list whose bufferSize is not its length", 20, Hex("16 00")},
      {"a stream longer than the file", 40, Hex("00 00 00 01 00 00 00 00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = golden;
    // Overwrites in place, so the file keeps its length and only the chosen field is wrong. The
    // last case turns the stream length at 40 from 5 into 0x01000000, or 16777216 bytes.
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + static_cast<long>(c.at));
    BackupFileReader reader(FileOf(bytes));
    if (reader.Open()) {
      while (reader.Next()) {
      }
    }
    EXPECT_FALSE(reader.at_end());
    EXPECT_NE(reader.error(), "");
  }
}

}  // namespace
