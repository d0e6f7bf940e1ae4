// Country formats and the date texts of printed reports.
//
// One CountryInfo per process: separators, date order and clock, set by the application at
// start-up. A DateFormatter prints a TimeRecord as a date (long, with month and day names from
// the message database, or short and numeric), one blank, then the time.
#ifndef CORELIB_BASE_DATE_FORMATTER_H_
#define CORELIB_BASE_DATE_FORMATTER_H_

#include <cstddef>
#include <cstdint>

#include "corelib/base/time_record.h"

namespace corelib {

struct CountryInfo {
  int32_t country;
  int16_t date_order;  // 0 month-day-year, 1 day-month-year, 2 year-month-day
  char currency[5];
  char thousands[2], decimal[2], date_separator[2], time_separator[2];
  char morning[5], afternoon[5];
  uint8_t currency_digits;
  uint8_t clock;  // 1: 24 hours, else 12 with the suffixes
  char list_separator[2];
};

CountryInfo* InitCountryInfo();
void ClearCountryInfo();
CountryInfo* GetCountryInfo();

struct DateFormatter {
  TimeRecord time;
  int four_digit_year;
  int seconds;
  char time_separator[2], date_separator[2], list_separator[2];
  char morning[5], afternoon[5];
  int16_t date_order;
  uint8_t clock;
  uint32_t first_month_name;
  uint32_t first_day_name;
};

void DateFormatter_Init(DateFormatter* f, const TimeRecord* time, int four_digit_year, int seconds);
void DateFormatter_SetNameIds(DateFormatter* f, uint32_t first_month_name, uint32_t first_day_name);
// The text, cut to the buffer's size (names are cut first). A two-digit year is the year
// modulo 100.
char* DateFormatter_Format(const DateFormatter* f, char* buffer, size_t size, int long_form);
void DateFormatter_Destroy(DateFormatter* f);

}  // namespace corelib

#endif  // CORELIB_BASE_DATE_FORMATTER_H_
