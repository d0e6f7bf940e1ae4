/*
 * Turns a time record into the date and time text of reports, following one process-wide set of
 * country conventions. DateFormatter_Init copies those conventions into the formatter, so they
 * must be set before it runs, and later changes do not reach that formatter. DateFormatter_Format
 * then builds the text from the copy, fetching month and day names from the current resource file.
 */
#include "corelib/base/date_formatter.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "corelib/errors/error_object.h"
#include "corelib/errors/resource_file.h"

namespace corelib {
namespace {

CountryInfo g_country;

// size must be at least 1, since the last byte is kept for the terminator. Separators are copied
// with size 2 and so keep one character.
void Copy(char* to, size_t size, const char* from) {
  const size_t n = strnlen(from, size - 1);
  std::memcpy(to, from, n);
  to[n] = '\0';
}

std::string Name(uint32_t base, int32_t offset) {
  ResourceFile* rsc = RSC_GetCurrent();
  if (base == 0 || rsc == nullptr) return "";
  char text[64] = {};
  ErrorObject* error = RSC_Read(rsc, text, sizeof(text), 1, base + static_cast<uint32_t>(offset));
  // A name that cannot be read is left blank, and the error is freed here because no caller sees
  // it.
  if (error != nullptr) {
    EH_Free(error);
    return "";
  }
  return text;
}

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
  char text[256];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  return text;
}

}  // namespace

CountryInfo* InitCountryInfo() {
  std::memset(&g_country, 0, sizeof(g_country));
  g_country.country = 1;
  g_country.date_order = 0;
  Copy(g_country.currency, sizeof(g_country.currency), "$");
  Copy(g_country.thousands, 2, ",");
  Copy(g_country.decimal, 2, ".");
  Copy(g_country.date_separator, 2, "-");
  Copy(g_country.time_separator, 2, ":");
  Copy(g_country.morning, sizeof(g_country.morning), "am");
  Copy(g_country.afternoon, sizeof(g_country.afternoon), "pm");
  g_country.currency_digits = 2;
  g_country.clock = 0;
  Copy(g_country.list_separator, 2, ",");
  return &g_country;
}

void ClearCountryInfo() { g_country.country = 0; }
CountryInfo* GetCountryInfo() { return &g_country; }

void DateFormatter_Init(DateFormatter* f, const TimeRecord* time, int four_digit_year, int seconds) {
  std::memset(f, 0, sizeof(*f));
  f->time = *time;
  f->four_digit_year = four_digit_year;
  f->seconds = seconds;
  const CountryInfo& c = g_country;
  Copy(f->time_separator, 2, c.time_separator);
  Copy(f->date_separator, 2, c.date_separator);
  Copy(f->list_separator, 2, c.list_separator);
  Copy(f->morning, sizeof(f->morning), c.morning);
  Copy(f->afternoon, sizeof(f->afternoon), c.afternoon);
  f->date_order = c.date_order;
  f->clock = c.clock;
}

// Call it after DateFormatter_Init, which zeroes both IDs. Name adds the month or weekday number
// to them, so the texts must have consecutive IDs.
void DateFormatter_SetNameIds(DateFormatter* f, uint32_t first_month_name, uint32_t first_day_name) {
  f->first_month_name = first_month_name;
  f->first_day_name = first_day_name;
}

char* DateFormatter_Format(const DateFormatter* f, char* buffer, size_t size, int long_form) {
  if (size == 0) return buffer;
  const TimeRecord& t = f->time;
  // The record counts years from 1900: the year 2000 is 100, and 100 % 100 prints as 00.
  const int year = f->four_digit_year ? t.year + 1900 : t.year % 100;
  const char* y4 = f->four_digit_year ? "%04i" : "%02i";
  const char* ds = f->date_separator;
  int hours = t.hours;
  if (f->clock != 1) {
    // 13 becomes 1, 12 stays, and midnight's 0 becomes 12.
    if (hours > 12) hours -= 12;
    if (hours == 0) hours = 12;
  }
  const char* ts = f->time_separator;
  std::string time = f->seconds ? Printf("%02i%s%02i%s%02i", hours, ts, t.minutes, ts, t.seconds)
                                : Printf("%02i%s%02i", hours, ts, t.minutes);
  // Tests the record's own hour, as hours has been folded already: 14 is 2 by now.
  if (f->clock != 1) time += t.hours < 12 ? f->morning : f->afternoon;
  // Called with empty names to measure the fixed part and again to print, so the two always agree.
  auto long_date = [&](const std::string& day, const std::string& month) {
    switch (f->date_order) {
      case 1:
        return Printf("%s %02i %s%s ", day.c_str(), t.day, month.c_str(), f->list_separator) + Printf(y4, year);
      case 2:
        return Printf("%s ", day.c_str()) + Printf(y4, year) + Printf(" %s %02i", month.c_str(), t.day);
      default:
        return Printf("%s %s %02i%s ", day.c_str(), month.c_str(), t.day, f->list_separator) + Printf(y4, year);
    }
  };
  std::string date;
  if (long_form) {
    std::string day = Name(f->first_day_name, t.week_day);
    std::string month = Name(f->first_month_name, t.month);
    // Names are cut first, so that the numbers always fit a buffer that holds them: the room
    // is what the text without names leaves, shared between the two, a short name leaving the
    // rest to the other.
    const size_t fixed = long_date("", "").size() + 1 + time.size();
    // In 30 bytes the numbers, blanks and "02:25pm" of a March date take 18, which leaves 11 for
    // Wednesday and March. March fits in half of that, so the day is cut to 6 letters.
    const size_t room = size - 1 > fixed ? size - 1 - fixed : 0;
    if (day.size() + month.size() > room) {
      if (month.size() <= room / 2) {
        day.resize(room - month.size());
      } else if (day.size() <= room / 2) {
        month.resize(room - day.size());
      } else {
        // Both names exceed half: a room of 9 gives the day 4 letters and the month 5.
        day.resize(room / 2);
        month.resize(room - day.size());
      }
    }
    date = long_date(day, month);
  } else {
    const int month = t.month + 1;
    switch (f->date_order) {
      case 1:
        date = Printf("%02i%s%02i%s", t.day, ds, month, ds) + Printf(y4, year);
        break;
      case 2:
        date = Printf(y4, year) + Printf("%s%02i%s%02i", ds, month, ds, t.day);
        break;
      default:
        date = Printf("%02i%s%02i%s", month, ds, t.day, ds) + Printf(y4, year);
        break;
    }
  }
  std::snprintf(buffer, size, "%s %s", date.c_str(), time.c_str());
  return buffer;
}

void DateFormatter_Destroy(DateFormatter* f) { std::memset(f, 0, sizeof(*f)); }

}  // namespace corelib
