/*
 * Tests the lower bound of the time records, the unpacking of DOS dates, the formatted texts and
 * the current time. The fixture pins the time zone to UTC, so that expected times can be written
 * as fixed numbers. DOS dates are packed by a helper that mirrors the bit layout the tested code
 * takes apart.
 */
#include "corelib/base/time_record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "corelib/errors/error_object.h"

namespace corelib {
namespace {

// Checks no ranges, so month 13 or minute 60 still fits its bit field and reaches the decoder as
// it is. Seconds are halved: 6 is packed as 3, and 60 as 30.
constexpr uint32_t Dos(int year, int month, int day, int hours, int minutes, int seconds) {
  return static_cast<uint32_t>((year - 1980) << 25 | month << 21 | day << 16 | hours << 11 |
                               minutes << 5 | seconds / 2);
}

class TimeRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // localtime_r need not read TZ by itself, so the new zone is put into effect here.
    tzset();
  }
};

TEST_F(TimeRecordTest, NeverBeforeTheEarliestTime) {
  TimeRecord record;
  TimeRecord_Init(&record);
  EXPECT_EQ(record.time, kEarliestTime);
  TimeRecord_SetTime(&record, 0);
  EXPECT_EQ(record.time, kEarliestTime);
  TimeRecord_SetTime(&record, kEarliestTime - 1);
  EXPECT_EQ(record.time, kEarliestTime);
  // Unsigned 32-bit: a time past 2038 keeps its value and its date.
  TimeRecord_SetTime(&record, 0xF0000000u);
  EXPECT_EQ(record.time, 0xF0000000u);
  // As a signed 32-bit number this time would be negative and give a date before 1970.
  EXPECT_EQ(record.year + 1900, 2097);
  TimeRecord* heap = NewTimeRecord();
  EXPECT_EQ(heap->time, kEarliestTime);
  EXPECT_EQ(heap->flag, 0u);
  FreeTimeRecord(heap);
}

TEST_F(TimeRecordTest, DosDateTimes) {
  const struct {
    uint32_t dos;
    uint32_t expected;  // 0: kEarliestTime
    const char* why;
  } cases[] = {
      {Dos(1995, 3, 15, 14, 25, 6), 795277506, "15 March 1995 14:25:06"},
      {Dos(2000, 2, 29, 0, 0, 0), 951782400, "leap day"},
      {0, 0, "zero"},
      {Dos(1995, 0, 15, 14, 25, 6), 0, "month 0"},
      {Dos(1995, 13, 15, 14, 25, 6), 0, "month 13"},
      {Dos(1995, 3, 0, 14, 25, 6), 0, "day 0"},
      {Dos(1995, 2, 30, 0, 0, 0), 0, "30 February"},
      {Dos(1995, 3, 15, 24, 0, 0), 0, "hour 24"},
      {Dos(1995, 3, 15, 23, 60, 0), 0, "minute 60"},
      {Dos(1995, 3, 15, 23, 59, 60), 0, "seconds 60"},
      {Dos(2107, 1, 1, 0, 0, 0), 0, "past 2106"},
  };
  for (const auto& c : cases) {
    TimeRecord record;
    TimeRecord_Init(&record);
    // Starts from a valid time in 2001, so a refused date that merely left the record alone would
    // fail the test.
    TimeRecord_SetTime(&record, 1000000000);
    TimeRecord_SetDosDateTime(&record, c.dos);
    EXPECT_EQ(record.time, c.expected != 0 ? c.expected : kEarliestTime) << c.why;
  }
  // Needs no TimeRecord_Init: the setter writes every field that is read below.
  TimeRecord record;
  TimeRecord_SetDosDateTime(&record, Dos(1995, 3, 15, 14, 25, 6));
  EXPECT_EQ(record.seconds, 6);
  EXPECT_EQ(record.month, 2);
  EXPECT_EQ(record.year, 95);
}

TEST_F(TimeRecordTest, FormatCutsToNothingWhenTooSmall) {
  TimeRecord record;
  TimeRecord_SetTime(&record, 795277506);
  char buffer[32];
  EXPECT_STREQ(TimeRecord_Format(&record, buffer, sizeof(buffer), "%H:%M:%S %m/%d/%y"),
               "14:25:06 03/15/95");
  // "14:25:06" needs nine bytes with its NUL; with five the result is empty, not a cut "14:2".
  EXPECT_STREQ(TimeRecord_Format(&record, buffer, 5, "%H:%M:%S"), "");
  // The text allocated for a null buffer belongs to the caller.
  char* allocated = TimeRecord_Format(&record, nullptr, 16, "%Y");
  EXPECT_STREQ(allocated, "1995");
  std::free(allocated);
}

TEST_F(TimeRecordTest, JobTexts) {
  // The year is printed as years since 1900, so 2000 appears as 100 and the date part grows to
  // seven digits.
  const struct {
    uint32_t job;
    uint32_t dos;
    const char* text;
  } cases[] = {
      {7, Dos(1995, 12, 31, 23, 59, 58), "000007:123195:235958"},
      {42, Dos(2000, 1, 2, 3, 4, 6), "000042:0102100:030406"},
      {123456, Dos(2000, 12, 31, 0, 0, 0), "123456:1231100:000000"},
  };
  for (const auto& c : cases) {
    OperationId id{c.job, c.dos, 0};
    char buffer[32];
    FormatJobId(&id, buffer);
    EXPECT_STREQ(buffer, c.text);
  }
}

TEST_F(TimeRecordTest, TimeValueTakesTheCurrentTime) {
  TimeValue value;
  EXPECT_EQ(value.GetRecord()->time, kEarliestTime);
  // Read before SetNow, so the stored time is equal or later as long as the clock is not set back.
  uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  value.SetNow();
  EXPECT_GE(value.GetRecord()->time, before);
}

}  // namespace
}  // namespace corelib
