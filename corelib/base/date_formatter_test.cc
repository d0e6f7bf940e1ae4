#include "corelib/base/date_formatter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "corelib/base/path_record.h"
#include "corelib/db/ct_engine.h"
#include "corelib/errors/resource_file.h"
#include "platform/win32/crt/crt.h"
#include "testing/temp_machine.h"

namespace corelib {
namespace {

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
  RSC_SetCurrent(rsc);
  InitCountryInfo();
  DateFormatter f;
  const TimeRecord march = At(1995, 3, 15, 14, 25, 0);
  DateFormatter_Init(&f, &march, 1, 0);
  DateFormatter_SetNameIds(&f, 0x690001, 0x690010);
  char buffer[64];
  EXPECT_STREQ(DateFormatter_Format(&f, buffer, sizeof(buffer), 1), "Wednesday March 15, 1995 02:25pm");
  // A small buffer cuts the names and keeps the numbers.
  EXPECT_STREQ(DateFormatter_Format(&f, buffer, 30, 1), "Wed Marc 15, 1995 02:25pm");
  EXPECT_TRUE(IsSecondEdition() == false);
  RSC_Free(rsc);
  CT_Free();
}

}  // namespace
}  // namespace corelib
