// SMEcmaTime: the 12-byte timestamp that times travel in within data-set records.
//
// Layout (little-endian): typeAndZone (2: bits 12-15 the type, bits 0-11 the offset of local
// time from UTC in minutes, 12-bit two's complement), year (2), month, day, hour, minute,
// second, centiseconds, hundredsOfMicroseconds, microseconds (1 each). Types in use:
//   1 with an offset: the calendar fields are local time, `offset` minutes east of UTC;
//   0 with an offset: the calendar fields are UTC, the offset is the machine's at that instant
//     (timestamps made from a FILETIME);
//   typeAndZone 0: UTC without an offset.
// An offset of -2047 means "no time zone": the fields are local time of an unknown zone (the
// OS/2 agent writes 0x1801); they are then read in this machine's zone.
// In a record field (100, 68, 116) the 12 bytes are followed by 4 zero bytes.
//
// Local offsets come from the system's zone rules for the instant in question (what
// localtime_r reports as tm_gmtoff), so historical and foreign daylight-saving rules hold.
// Whether the machine has a zone at all is decided once per process: TZ set and not empty, or
// else /etc/localtime present. Without one, timestamps built from local calendar values get
// typeAndZone 0 and are taken as UTC.
//
// Thread safety: a value is used by one thread at a time; the functions that read the zone may
// run on any thread at once.
#ifndef NTTSA_RECORD_ECMA_TIME_H_
#define NTTSA_RECORD_ECMA_TIME_H_

#include <cstdint>
#include <ctime>

#include "platform/core/win_types.h"

class SMEcmaTime {
 public:
  // Bytes of the timestamp, and of the record field that carries it.
  static constexpr uint32_t kBytes = 12;
  static constexpr uint32_t kFieldWidth = 16;
  // Earlier time_t values (0 included) are replaced by this one: 1980-01-01 20:45:14 UTC.
  static constexpr time_t kFloorTime = 315607514;
  static constexpr int32_t kNoTimeZone = -2047;

  // Holds the floor time.
  SMEcmaTime();
  virtual ~SMEcmaTime() = default;
  SMEcmaTime(const SMEcmaTime&) = default;
  SMEcmaTime& operator=(const SMEcmaTime&) = default;

  // Local calendar time of `t` (raised to the floor time), type 1 with the local offset of
  // that instant. A time the calendar fields cannot hold gives the floor time.
  void SetFromTime(time_t t);
  // A DOS date in the high 16 bits and a DOS time in the low 16 bits, as local time: type 1
  // with the offset that the zone rules give for that local time.
  void SetFromDos(uint32_t dos_date_time);
  // UTC calendar fields of `ft` (to the millisecond), type 0, with the machine's offset at that
  // instant (truncated to whole minutes).
  void SetFromFileTime(const FILETIME& ft);

  // The instant as a FILETIME (UTC). Returns false, with `ft` 0, when the calendar fields are
  // out of range (they may come from a restore stream) or the instant is before 1601.
  bool ToFileTime(FILETIME* ft) const;
  // Local calendar time: type 0 fields plus the stored offset (carried through the calendar),
  // other types as they are. tm_isdst is -1; tm_wday and tm_yday are 0.
  void ToLocalTm(struct tm* tm) const;
  // ToLocalTm as a DOS date and time (date in the high half); 0 before 1980.
  uint32_t AsDosDateTime() const;

  void GetBytes(uint8_t* dest) const;  // REQUIRES: room for kBytes.
  void SetBytes(const uint8_t* src);   // REQUIRES: kBytes readable.

  // Orders the two timestamps as UTC instants: positive when `other` is later, negative when
  // earlier, 0 when they are the same instant (whatever their types and offsets). A timestamp
  // whose fields are out of range orders before every valid one.
  int32_t Compare(const SMEcmaTime& other) const;

  // Whether the system's zone rules put this timestamp's instant in daylight-saving time.
  virtual bool IsDaylightTime() const;

  uint32_t type() const { return type_and_zone_ >> 12; }
  // The offset in minutes east of UTC (-2047 to +2047).
  int32_t offset_minutes() const;
  uint16_t type_and_zone() const { return type_and_zone_; }
  uint16_t year() const { return year_; }
  uint8_t month() const { return month_; }
  uint8_t day() const { return day_; }
  uint8_t hour() const { return hour_; }
  uint8_t minute() const { return minute_; }
  uint8_t second() const { return second_; }
  uint8_t centiseconds() const { return centiseconds_; }
  uint8_t hundreds_of_microseconds() const { return hundreds_of_microseconds_; }
  uint8_t microseconds() const { return microseconds_; }

  // Calendar helpers (Gregorian). DayOfWeek: 0 = Sunday. DayOfYear: 1 for 1 January.
  uint32_t DayOfWeek() const { return DayOfWeek(year_, month_, day_); }
  uint32_t DayOfYear() const { return DayOfYear(year_, month_, day_); }
  static uint32_t DayOfWeek(int32_t year, uint32_t month, uint32_t day);
  static uint32_t DayOfYear(int32_t year, uint32_t month, uint32_t day);
  static bool IsLeapYear(int32_t year);
  // REQUIRES: 1 <= month <= 12.
  static uint32_t DaysInMonth(int32_t year, uint32_t month);

  // Whether a process in which `tz` is the TZ variable (null when unset) and /etc/localtime
  // exists or not has a time zone.
  static bool ZoneDefined(const char* tz, bool localtime_exists);

 private:
  // Offset for local calendar fields (type 1), or typeAndZone 0 when the machine has no zone.
  void SetZoneForLocalFields();
  // 100 ns units since 1601-01-01 UTC of this timestamp, when its fields are in range.
  bool InstantTicks(int64_t* ticks) const;

  uint16_t type_and_zone_ = 0;
  uint16_t year_ = 0;
  uint8_t month_ = 0;
  uint8_t day_ = 0;
  uint8_t hour_ = 0;
  uint8_t minute_ = 0;
  uint8_t second_ = 0;
  uint8_t centiseconds_ = 0;
  uint8_t hundreds_of_microseconds_ = 0;
  uint8_t microseconds_ = 0;
};

#endif  // NTTSA_RECORD_ECMA_TIME_H_
