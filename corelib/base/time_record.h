// Points in time: a calendar time with its broken-down local time, and the job text.
//
// Calendar times are unsigned 32-bit seconds since 1970 (good to 2106) and never below
// kEarliestTime: setting an earlier value, 0 included, stores kEarliestTime instead.
#ifndef CORELIB_BASE_TIME_RECORD_H_
#define CORELIB_BASE_TIME_RECORD_H_

#include <cstddef>
#include <cstdint>

namespace corelib {

inline constexpr uint32_t kEarliestTime = 315607514;

struct TimeRecord {
  uint32_t time;
  // The local broken-down form, as localtime gives it: month 0-11, years since 1900,
  // day of week 0 = Sunday.
  int32_t seconds, minutes, hours, day, month, year, week_day, year_day, dst;
  uint32_t flag;
};

TimeRecord* NewTimeRecord();
void FreeTimeRecord(TimeRecord* record);
void TimeRecord_Init(TimeRecord* record);
void TimeRecord_SetTime(TimeRecord* record, uint32_t time);
// 0, or a value with a field out of range (month 0 or 13, day 0 or past the month, hour 24,
// minute 60, seconds 60), sets kEarliestTime; mktime never gets to move such a date.
void TimeRecord_SetDosDateTime(TimeRecord* record, uint32_t dos_time);
// The local time formatted by the strftime format; an empty text when it does not fit. A null
// buffer is allocated (AllocOrRetry) with the size given; null when that fails.
char* TimeRecord_Format(const TimeRecord* record, char* buffer, size_t size, const char* format);

class TimeValue {
 public:
  TimeValue();
  virtual ~TimeValue();
  TimeValue(const TimeValue&) = delete;
  TimeValue& operator=(const TimeValue&) = delete;
  TimeRecord* GetRecord() { return record_; }
  void SetNow();

 private:
  TimeRecord* record_;
};

struct OperationId;
// "000007:123195:235958": job number, month day year-since-1900, hours minutes seconds.
// The buffer holds at least 32 characters.
void FormatJobId(const OperationId* id, char* buffer);

}  // namespace corelib

#endif  // CORELIB_BASE_TIME_RECORD_H_
