/*
 * Checks the printed dates and times against the message database built beside the programs, and
 * against month and day names that a fixture supplies as records under the same IDs. The Format
 * helpers initialise a formatter, print once and destroy it. Country settings are shared by the
 * whole process, so the tests that change them put the defaults back.
 */
#include "corelib/base/date_formatter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "corelib/base/path_record.h"
#include "corelib/db/ct_engine.h"
#include "corelib/errors/message_fixture.h"
#include "corelib/errors/resource_file.h"
#include "platform/win32/crt/crt.h"
#include "testing/temp_machine.h"

namespace corelib {
namespace {

// Takes the full year and a month counted from 1, while std::tm wants years since 1900 and months
// from 0: March 1995 becomes 95 and 2. With TZ at UTC, local time equals the time timegm assumes,
// so the hours do not depend on the machine's zone. TZ stays changed for the rest of the process.
TimeRecord At(int year, int month, int day, int hours, int minutes, int seconds) {
  setenv("TZ", "UTC", 1);
  tzset();
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hours;
  tm.tm_min = minutes;
  tm.tm_sec = seconds;
  TimeRecord record;
  TimeRecord_SetTime(&record, static_cast<uint32_t>(timegm(&tm)));
  return record;
}

// size must lie between 1 and the 128 bytes of buffer: with 0 nothing is written, and the return
// would read an unfilled array. No name IDs are set, so the long form has blank names.
std::string Format(const TimeRecord& t, int four, int seconds, int long_form, size_t size = 64) {
  DateFormatter f;
  DateFormatter_Init(&f, &t, four, seconds);
  char buffer[128];
  DateFormatter_Format(&f, buffer, size, long_form);
  DateFormatter_Destroy(&f);
  return buffer;
}

TEST(DateFormatter, DefaultsAndForms) {
  CountryInfo* c = InitCountryInfo();
  EXPECT_EQ(c->country, 1);
  EXPECT_STREQ(c->date_separator, "-");
  const TimeRecord march = At(1995, 3, 15, 14, 25, 6);
  // No message database: the names are blank where they stand.
  EXPECT_EQ(Format(march, 1, 0, 1), "  15, 1995 02:25pm");
  EXPECT_EQ(Format(march, 0, 1, 0), "03-15-95 02:25:06pm");
  EXPECT_EQ(Format(At(2000, 1, 2, 0, 30, 0), 0, 0, 0), "01-02-00 12:30am");
  EXPECT_EQ(Format(At(2000, 1, 2, 12, 0, 0), 1, 0, 0), "01-02-2000 12:00pm");
  // c points at the shared settings, so this reaches the formatter that the next Format call
  // initialises.
  c->date_order = 2;
  c->clock = 1;
  EXPECT_EQ(Format(march, 1, 1, 0), "1995-03-15 14:25:06");
  c->date_order = 1;
  EXPECT_EQ(Format(march, 1, 0, 0), "15-03-1995 14:25");
  EXPECT_EQ(Format(march, 1, 0, 0, 8), "15-03-1");  // cut to the buffer
  ClearCountryInfo();
  EXPECT_EQ(GetCountryInfo()->country, 0);
  InitCountryInfo();
}

// The delivered message database, as kelrsf built it beside the programs.
TEST(DateFormatter, NamesFromTheDeliveredMessageDatabase) {
  kel::testing::TempMachine machine;  // C: is the whole file system
  CT_Free();
  ASSERT_EQ(CT_Init(3, 132, 4), 0);
  std::string directory;
  ASSERT_TRUE(kel::crt::DrivePathOfHostPath(KEL_BIN_DIR, &directory));
  PathRecord* path = PATH_New(1024);
  PATH_SetText(path, directory.c_str());
  ResourceFile* rsc = RSC_New(path, "4.0a");
  ASSERT_EQ(RSC_Open(rsc), nullptr);
  // Names are looked up through the current resource file, so the opened one has to be made
  // current before formatting.
  RSC_SetCurrent(rsc);
  InitCountryInfo();
  DateFormatter f;
  const TimeRecord march = At(1995, 3, 15, 14, 25, 0);
  DateFormatter_Init(&f, &march, 1, 0);
  // March is month 2 and Wednesday weekday 3, both counted from 0, so the texts read are 0x690003
  // and 0x690013.
  DateFormatter_SetNameIds(&f, 0x690001, 0x690010);
  char buffer[64];
  EXPECT_STREQ(DateFormatter_Format(&f, buffer, sizeof(buffer), 1), "Wednesday March 15, 1995 02:25pm");
  // A small buffer cuts the names and keeps the numbers.
  EXPECT_STREQ(DateFormatter_Format(&f, buffer, 30, 1), "Wednes March 15, 1995 02:25pm");
  EXPECT_TRUE(IsSecondEdition() == false);
  RSC_Free(rsc);
  CT_Free();
}

constexpr uint32_t kMonths = 0x690001;
constexpr uint32_t kDays = 0x690010;

// Gives the tests their own message records, so they do not depend on the delivered database.
class DateTextTest : public MessageFixture {
 protected:
  void SetUp() override {
    MessageFixture::SetUp();
    // The position in each array becomes the offset from the first ID, so January and Sunday must
    // come first, matching the record's numbers counted from 0.
    static const char* const kMonthNames[] = {"January", "February", "March",     "April",
                                              "May",     "June",     "July",      "August",
                                              "September", "October", "November", "December"};
    static const char* const kDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                            "Thursday", "Friday", "Saturday"};
    std::vector<TestRecord> records;
    for (uint32_t i = 0; i < 12; ++i) records.push_back(TextRecord(1, kMonths + i, kMonthNames[i]));
    for (uint32_t i = 0; i < 7; ++i) records.push_back(TextRecord(1, kDays + i, kDayNames[i]));
    UseMessages(records);
    InitCountryInfo();
  }
  void TearDown() override {
    InitCountryInfo();
    MessageFixture::TearDown();
  }

  static std::string Format(const TimeRecord& t, bool four_digit, bool seconds, bool long_form,
                            bool names = true, size_t size = 64) {
    DateFormatter formatter;
    DateFormatter_Init(&formatter, &t, four_digit, seconds);
    if (names) DateFormatter_SetNameIds(&formatter, kMonths, kDays);
    // The eight extra '#' bytes reveal a write beyond the size that the formatter was told.
    std::vector<char> buffer(size + 8, '#');
    DateFormatter_Format(&formatter, buffer.data(), size, long_form);
    DateFormatter_Destroy(&formatter);
    // Nothing is written past the buffer's size.
    for (size_t i = size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '#') << i;
    // With size 0 not even a terminator is written, so only the first byte is returned; treating
    // the buffer as a C string would run past its end.
    return size == 0 ? std::string(buffer.data(), 1) : std::string(buffer.data());
  }
};

TEST_F(DateTextTest, CountryDefaults) {
  const CountryInfo* country = GetCountryInfo();
  EXPECT_EQ(country->country, 1);
  EXPECT_EQ(country->date_order, 0);  // month-day-year
  EXPECT_STREQ(country->currency, "$");
  EXPECT_STREQ(country->thousands, ",");
  EXPECT_STREQ(country->decimal, ".");
  EXPECT_STREQ(country->date_separator, "-");
  EXPECT_STREQ(country->time_separator, ":");
  EXPECT_STREQ(country->morning, "am");
  EXPECT_STREQ(country->afternoon, "pm");
  EXPECT_EQ(country->currency_digits, 2);
  EXPECT_EQ(country->clock, 0);
  EXPECT_STREQ(country->list_separator, ",");
  ClearCountryInfo();
  EXPECT_EQ(GetCountryInfo()->country, 0);
}

TEST_F(DateTextTest, DatesByOrderAndForm) {
  const TimeRecord ides = At(1995, 3, 15, 14, 25, 6);
  const TimeRecord y2k = At(2000, 1, 2, 9, 5, 0);
  struct Case {
    int16_t order;
    const TimeRecord* time;
    bool four_digit, seconds, long_form;
    const char* expected;
  } cases[] = {
      {0, &ides, true, false, true, "Wednesday March 15, 1995 02:25pm"},
      {0, &ides, false, false, true, "Wednesday March 15, 95 02:25pm"},
      {0, &ides, true, false, false, "03-15-1995 02:25pm"},
      {0, &ides, false, true, false, "03-15-95 02:25:06pm"},
      {1, &ides, true, false, true, "Wednesday 15 March, 1995 02:25pm"},
      {1, &ides, false, false, false, "15-03-95 02:25pm"},
      {2, &ides, true, false, true, "Wednesday 1995 March 15 02:25pm"},
      {2, &ides, false, false, true, "Wednesday 95 March 15 02:25pm"},
      {2, &ides, true, false, false, "1995-03-15 02:25pm"},
      // A two-digit year is the year within its century.
      {0, &y2k, false, false, false, "01-02-00 09:05am"},
      {2, &y2k, false, false, true, "Sunday 00 January 02 09:05am"},
      {0, &y2k, true, false, true, "Sunday January 02, 2000 09:05am"},
  };
  for (const Case& c : cases) {
    // Has to precede Format, because DateFormatter_Init copies the order.
    GetCountryInfo()->date_order = c.order;
    EXPECT_EQ(Format(*c.time, c.four_digit, c.seconds, c.long_form), c.expected) << c.expected;
  }
}

// The cases sit on the edges: hours 0 and 12 both print as 12 and differ only in the suffix, 11:59
// is the last minute with the morning suffix, and 13 is the first hour reduced by 12.
TEST_F(DateTextTest, TwelveAndTwentyFourHourClocks) {
  struct Case {
    int hours, minutes;
    const char* twelve;
    const char* twenty_four;
  } cases[] = {
      {0, 30, "12:30am", "00:30"}, {11, 59, "11:59am", "11:59"}, {12, 0, "12:00pm", "12:00"},
      {13, 5, "01:05pm", "13:05"}, {23, 59, "11:59pm", "23:59"},
  };
  for (const Case& c : cases) {
    const TimeRecord t = At(1995, 3, 15, c.hours, c.minutes, 0);
    GetCountryInfo()->clock = 0;
    EXPECT_EQ(Format(t, true, false, false), std::string("03-15-1995 ") + c.twelve);
    GetCountryInfo()->clock = 1;
    EXPECT_EQ(Format(t, true, false, false), std::string("03-15-1995 ") + c.twenty_four);
  }
}

TEST_F(DateTextTest, NamesAreLeftBlankWhenMissingAndCutToFitTheBuffer) {
  const TimeRecord t = At(1995, 3, 15, 14, 25, 0);
  EXPECT_EQ(Format(t, true, false, true, /*names=*/false), "  15, 1995 02:25pm");
  {
    // Base IDs whose texts the database lacks.
    DateFormatter formatter;
    DateFormatter_Init(&formatter, &t, 1, 0);
    DateFormatter_SetNameIds(&formatter, 0x700001, 0x700010);
    char buffer[64];
    EXPECT_STREQ(DateFormatter_Format(&formatter, buffer, sizeof(buffer), 1),
                 "  15, 1995 02:25pm");
  }
  // Short buffers: names give way before the numbers, and the text always fits.
  const std::string numbers = " 15, 1995 02:25pm";
  // Without names the text takes 18 characters, so these sizes leave 15, 14, 11, 5 and 1 for the
  // 14 letters of Wednesday and March. Size 24 gives "We Mar", and size 20 keeps only "M".
  for (size_t size : {34u, 33u, 30u, 24u, 20u}) {
    const std::string text = Format(t, true, false, true, true, size);
    EXPECT_LE(text.size(), size - 1) << size;
    EXPECT_EQ(text.substr(text.size() - numbers.size()), numbers) << size;
  }
  // The 32 characters and the terminator fill 33 bytes exactly; one byte less would start to cut
  // the day.
  EXPECT_EQ(Format(t, true, false, true, true, 33), "Wednesday March 15, 1995 02:25pm");
  // One byte holds just the terminator.
  EXPECT_EQ(Format(t, true, false, true, true, 1), "");
  // Longer suffixes are measured, not assumed: the names give way, never the time.
  std::strcpy(GetCountryInfo()->afternoon, "p.m.");
  // The suffix "p.m." makes the text 34 characters long, again an exact fit with its terminator.
  EXPECT_EQ(Format(t, true, false, true, true, 35), "Wednesday March 15, 1995 02:25p.m.");
  // Here 29 - 20 = 9 letters are left. Both names are longer than half of that, so the day gets 4
  // and the month the other 5, which is all of March.
  EXPECT_EQ(Format(t, true, false, true, true, 30), "Wedn March 15, 1995 02:25p.m.");
  EXPECT_EQ(Format(t, true, false, true, true, 0), "#");  // nothing written
}

}  // namespace
}  // namespace corelib
