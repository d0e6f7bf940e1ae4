/*
 * Converts between 32-bit calendar times, packed DOS dates and broken-down local time, and formats
 * the result as text. The setters write the calendar time and the local fields together from one
 * tm, so both describe the same moment. The fields follow the process's time zone, so one number
 * can give different fields under another TZ.
 */
#include "corelib/base/time_record.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "corelib/base/memory.h"
#include "corelib/errors/error_object.h"
#include "platform/win32/crt/crt.h"

namespace corelib {
namespace {

void FromTm(TimeRecord* record, const std::tm& tm) {
  record->seconds = tm.tm_sec;
  record->minutes = tm.tm_min;
  record->hours = tm.tm_hour;
  record->day = tm.tm_mday;
  record->month = tm.tm_mon;
  record->year = tm.tm_year;
  record->week_day = tm.tm_wday;
  record->year_day = tm.tm_yday;
  record->dst = tm.tm_isdst;
}

std::tm ToTm(const TimeRecord* record) {
  std::tm tm{};
  tm.tm_sec = record->seconds;
  tm.tm_min = record->minutes;
  tm.tm_hour = record->hours;
  tm.tm_mday = record->day;
  tm.tm_mon = record->month;
  tm.tm_year = record->year;
  tm.tm_wday = record->week_day;
  tm.tm_yday = record->year_day;
  tm.tm_isdst = record->dst;
  return tm;
}

// Takes the month as 1-12, unlike the record's 0-11, and indexes the table with it, so the caller
// checks the range first. February 2000 has 29 days, February 2100 has 28.
int DaysInMonth(int month, int year) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

}  // namespace

TimeRecord* NewTimeRecord() {
  auto* record = static_cast<TimeRecord*>(AllocOrRetry(sizeof(TimeRecord)));
  if (record != nullptr) TimeRecord_Init(record);
  return record;
}

void FreeTimeRecord(TimeRecord* record) { FreeMemory(record); }

void TimeRecord_Init(TimeRecord* record) {
  // TimeRecord_SetTime does not touch flag, so this is what gives it a defined value.
  std::memset(record, 0, sizeof(*record));
  TimeRecord_SetTime(record, kEarliestTime);
}

void TimeRecord_SetTime(TimeRecord* record, uint32_t time) {
  if (time < kEarliestTime) time = kEarliestTime;
  record->time = time;
  std::time_t t = static_cast<std::time_t>(time);
  std::tm tm{};
  localtime_r(&t, &tm);
  FromTm(record, tm);
}

void TimeRecord_SetDosDateTime(TimeRecord* record, uint32_t dos_time) {
  // From the top: 7 bits of years since 1980, 4 of month, 5 of day, 5 of hours, 6 of minutes and 5
  // of seconds in steps of two. 15 March 1995 14:25:06 is held as 15, 3, 15, 14, 25 and 3.
  const int year = static_cast<int>(dos_time >> 25) + 1980;
  const int month = static_cast<int>((dos_time >> 21) & 0x0F);
  const int day = static_cast<int>((dos_time >> 16) & 0x1F);
  const int hours = static_cast<int>((dos_time >> 11) & 0x1F);
  const int minutes = static_cast<int>((dos_time >> 5) & 0x3F);
  const int seconds = static_cast<int>(dos_time & 0x1F) * 2;
  // The month tests come before DaysInMonth, which would otherwise index outside its table.
  if (dos_time == 0 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(month, year) ||
      hours > 23 || minutes > 59 || seconds > 59) {
    TimeRecord_SetTime(record, kEarliestTime);
    return;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hours;
  tm.tm_min = minutes;
  tm.tm_sec = seconds;
  // -1 lets mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  // A failing mktime returns -1, which is below kEarliestTime and so takes this way out too.
  if (t < static_cast<std::time_t>(kEarliestTime) || t > static_cast<std::time_t>(UINT32_MAX)) {
    TimeRecord_SetTime(record, kEarliestTime);
    return;
  }
  record->time = static_cast<uint32_t>(t);
  // mktime has filled in the day of the week, the day of the year and the dst flag.
  FromTm(record, tm);
}

char* TimeRecord_Format(const TimeRecord* record, char* buffer, size_t size, const char* format) {
  if (buffer == nullptr) {
    buffer = static_cast<char*>(AllocOrRetry(size));
    if (buffer == nullptr) return nullptr;
  }
  if (size == 0) return buffer;
  std::tm tm = ToTm(record);
  // strftime leaves the buffer's contents unspecified when it returns 0, so the text is ended
  // here.
  if (kel::crt::strftime(buffer, size, format, &tm) == 0) buffer[0] = '\0';
  return buffer;
}

TimeValue::TimeValue() : record_(static_cast<TimeRecord*>(AllocOrExit(sizeof(TimeRecord)))) {
  TimeRecord_Init(record_);
}

TimeValue::~TimeValue() { FreeTimeRecord(record_); }

void TimeValue::SetNow() {
  std::time_t now = std::time(nullptr);
  TimeRecord_SetTime(record_, now < 0 || now > static_cast<std::time_t>(UINT32_MAX)
                                  ? kEarliestTime
                                  : static_cast<uint32_t>(now));
}

void FormatJobId(const OperationId* id, char* buffer) {
  TimeRecord record;
  TimeRecord_Init(&record);
  TimeRecord_SetDosDateTime(&record, id->job_date_time);
  // The longest text is 10 digits of job number, 7 of date, 6 of time and two colons: 25
  // characters and the NUL.
  std::snprintf(buffer, 32, "%6.6u:%2.2d%2.2d%2.2d:%2.2d%2.2d%2.2d", id->job_number,
                record.month + 1, record.day, record.year, record.hours, record.minutes,
                record.seconds);
}

}  // namespace corelib
