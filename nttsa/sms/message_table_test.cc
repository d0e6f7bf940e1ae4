/*
 * Checks the message table through its three public functions: finding a row, fetching its text
 * into a given or a new buffer, and converting a code to tag-free text. Buffers are often filled
 * with 'x' first, so that a missing terminator or a write past the stated size shows up. The
 * counts and expected texts repeat the table's content, so a change to the table may need one
 * here.
 */
#include "nttsa/sms/message_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "nttsa/sms/sms_codes.h"

namespace {

TEST(SmsFindMessageTest, FindsRowsByIdentifier) {
  const SMMessage* row = FindMessage(kSmsWordNtType);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row->text, "Windows NT");
  EXPECT_EQ(row->size, 11u);
  row = FindMessage(0xFFFA0701);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row->text, "Invalid Pipe State: The authentication service is no longer available.");
  EXPECT_EQ(FindMessage(0), nullptr);
  // The neighbours 0xFFFDFFB5 and 0xFFFDFFB3 do have rows.
  EXPECT_EQ(FindMessage(0xFFFDFFB4), nullptr);  // the family's gap
}

TEST(SmsFindMessageTest, TableHoldsEveryCodeOnce) {
  // The two families' rows and the fixed words, counted from the table's definition.
  int found = 0;
  // The comparison binds tighter than +=, so each identifier with a row adds 1. Rows run from
  // 0xFFFDFFB2 to 0xFFFDFFFF, which is 78 values less the one in the gap.
  for (uint32_t id = 0xFFFDFF00; id != 0xFFFE0000; ++id) found += FindMessage(id) != nullptr;
  EXPECT_EQ(found, 77);
  found = 0;
  for (uint32_t id = 0xFFFA0000; id != 0xFFFA1000; ++id) found += FindMessage(id) != nullptr;
  EXPECT_EQ(found, 15);
  found = 0;
  for (uint32_t id = 0x00010000; id != 0x00030000; ++id) found += FindMessage(id) != nullptr;
  EXPECT_EQ(found, 26);
}

TEST(SmsLookupMessageTest, CopiesIntoCallersBuffer) {
  char buffer[128];
  char* text = buffer;
  EXPECT_EQ(LookupMessage(&text, kSmsErrExecuteOnly, sizeof(buffer)), 0u);
  // The caller's pointer must come back unchanged, not replaced by an allocated buffer.
  EXPECT_EQ(text, buffer);
  EXPECT_STREQ(buffer, "This file is flagged Execute Only and cannot be opened.");
}

TEST(SmsLookupMessageTest, CutsToCallersBufferAndNeverWritesPastIt) {
  char buffer[16];
  memset(buffer, 'x', sizeof(buffer));
  char* text = buffer;
  // Claims 10 of the 16 bytes; the other six act as a guard area.
  EXPECT_EQ(LookupMessage(&text, kSmsErrExecuteOnly, 10), 0u);
  EXPECT_STREQ(buffer, "This file");
  for (size_t i = 10; i < sizeof(buffer); ++i) EXPECT_EQ(buffer[i], 'x') << i;
  text = buffer;
  EXPECT_EQ(LookupMessage(&text, kSmsErrExecuteOnly, 0), 0u);
  // Size 0 succeeds without writing, so the 'T' of the previous call remains.
  EXPECT_EQ(buffer[0], 'T');
}

TEST(SmsLookupMessageTest, AllocatingForm) {
  char* text = nullptr;
  ASSERT_EQ(LookupMessage(&text, kSmsErrNoMoreData, 0), 0u);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "No more data exists.");
  free(text);
  // Left as it was, the freed pointer would be taken for a caller's buffer.
  text = nullptr;
  ASSERT_EQ(LookupMessage(&text, 0x12345678, 0), 0u);
  EXPECT_STREQ(text, "!No String Available!");
  free(text);
}

struct ConvertCase {
  uint32_t code;
  const char* text;
};

// googletest finds this by argument type and prints a failing case as its hex code instead of raw
// bytes.
void PrintTo(const ConvertCase& c, std::ostream* os) { *os << std::hex << c.code; }

class SmsConvertTest : public testing::TestWithParam<ConvertCase> {};

TEST_P(SmsConvertTest, GivesTheOperatorsText) {
  char buffer[kConvertTextBufferSize];
  memset(buffer, 'x', sizeof(buffer));
  EXPECT_EQ(ConvertTsaErrorText(GetParam().code, buffer, sizeof(buffer)), 0u);
  EXPECT_STREQ(buffer, GetParam().text);
}

// Covers codes outside both families, a code in a family but without a row, texts with a tag, and
// plain texts.
INSTANTIATE_TEST_SUITE_P(
    Codes, SmsConvertTest,
    testing::Values(
        ConvertCase{0, ""}, ConvertCase{kSmsWordNtType, ""}, ConvertCase{0xFFFE0301, ""},
        ConvertCase{0xFFFDFFB4, "!No String Available!"},
        ConvertCase{kSmsErrInvalidScanType, "The scan type is out of range (0xi.e. 31)."},
        ConvertCase{kSmsErrInvalidOpenMode, "The Open mode option is out of range (0xi.e. 23)."},
        ConvertCase{kSmsErrInvalidSelectionType, "The selection type is out of range (0xi.e. 31)."},
        ConvertCase{kSmsErrNoBackupRights,
                    "The current user does not have Back Up rights on this machine."},
        ConvertCase{kSmsErrAccessDenied,
                    "Access has been denied. An invalid user name or authentication was used."}));

// The parameterized cases are registered as Codes/SmsConvertTest, so this plain test can share the
// name.
TEST(SmsConvertTest, CutsToTheBufferGiven) {
  char buffer[32];
  memset(buffer, 'x', sizeof(buffer));
  EXPECT_EQ(ConvertTsaErrorText(kSmsErrAccessDenied, buffer, 8), 0u);
  // Size 8 leaves room for seven characters, the seventh being the blank.
  EXPECT_STREQ(buffer, "Access ");
  EXPECT_EQ(buffer[8], 'x');
  EXPECT_EQ(ConvertTsaErrorText(kSmsErrAccessDenied, buffer, 1), 0u);
  EXPECT_STREQ(buffer, "");
}

TEST(SmsConvertTest, EveryTextFitsTheEntrysBuffer) {
  // Also passes through 0xFFFB and 0xFFFC, which have no rows and are skipped.
  for (uint32_t id = 0xFFFA0000; id != 0xFFFE0000; ++id) {
    if (FindMessage(id) == nullptr) continue;
    char buffer[kConvertTextBufferSize + 1];
    buffer[kConvertTextBufferSize] = 'x';
    ASSERT_EQ(ConvertTsaErrorText(id, buffer, kConvertTextBufferSize), 0u);
    EXPECT_LE(strlen(buffer), kConvertTextMaxChars);
    EXPECT_EQ(buffer[kConvertTextBufferSize], 'x');
    // A new table text with an unclosed '<' would fail here, since the conversion keeps it.
    EXPECT_EQ(std::string(buffer).find('<'), std::string::npos) << std::hex << id;
  }
}

}  // namespace
