/*
 * Converts a 12-byte timestamp to and from time_t, DOS date-times, FILETIME and struct tm, and
 * orders such timestamps as UTC instants. Setters store calendar fields plus a word holding a type
 * and a UTC offset; SetFromDos and SetBytes take fields unchecked, so impossible dates can be
 * held. InstantTicks checks the fields and removes the offset, and ToFileTime, Compare and
 * IsDaylightTime build on it. Date arithmetic runs on day counts from 1970, while offsets come
 * from the C library's zone rules. A process-wide flag, settled at first use, decides whether
 * local times carry an offset.
 */
#include "nttsa/record/ecma_time.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// FILETIME counts in units of 100 ns, so ten million of them make a second.
constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kTicksPerMinute = 60 * kTicksPerSecond;
constexpr int64_t kTicksPerDay = 1440 * kTicksPerMinute;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kFileTimeEpochSeconds = 11'644'473'600;

// Days since 1970-01-01 of a proleptic Gregorian date. REQUIRES: 1 <= month <= 12.
int64_t DaysFromCivil(int64_t year, uint32_t month, uint32_t day) {
  // Years are counted from 1 March here, which puts the leap day at the very end; January and
  // February therefore belong to the previous year.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted first to land in the right
  // 400-year era.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  const int64_t mp = (month + 9) % 12;
  // The fraction gives the days before a month counted from March: mp 1 (April) gives 155 / 5 =
  // 31, mp 2 (May) gives 308 / 5 = 61.
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For 2000-03-01
  // this is 5 * 146097 + 0 - 719468 = 11017.
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil, using the same years that start in March; negative day counts are
// accepted.
void CivilFromDays(int64_t days, int64_t* year, uint32_t* month, uint32_t* day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  // Takes out the leap days before dividing by 365. On the last day of an era, 146096 - 100 + 4 -
  // 1 = 145999 gives year 399; without the last term it would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula above: day 30 gives 152 / 153 = 0 (March), day 31 gives 157 / 153 =
  // 1 (April).
  const int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2 ? 1 : 0);
}

// Rounds toward negative infinity where plain division rounds toward zero, so a remainder taken
// from it is not negative for positive b: -1 by 1440 gives -1, leaving minute 1439 of the day
// before.
int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Later changes to TZ can alter the offsets but not this answer. call_once makes threads that
// arrive during the first call wait for the result.
bool MachineHasZone() {
  static std::once_flag once;
  static bool has_zone = false;
  std::call_once(once, [] {
    tzset();
    has_zone = SMEcmaTime::ZoneDefined(std::getenv("TZ"), access("/etc/localtime", F_OK) == 0);
  });
  return has_zone;
}

// The local offset east of UTC in whole minutes (truncated toward zero) at instant `t`.
bool LocalOffsetAt(time_t t, int32_t* minutes, bool* daylight) {
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return false;
  *minutes = static_cast<int32_t>(tm.tm_gmtoff / 60);
  // A negative tm_isdst means the library does not know, and counts as no daylight time.
  if (daylight != nullptr) *daylight = tm.tm_isdst > 0;
  return true;
}

// The offset east of UTC in whole minutes that the zone rules give to a local calendar time;
// false when the calendar cannot place it.
bool LocalOffsetOfFields(int32_t year, uint32_t month, uint32_t day, uint32_t hour,
                         uint32_t minute, uint32_t second, int32_t* minutes) {
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  tm.tm_year = year - 1900;
  tm.tm_mon = static_cast<int>(month) - 1;
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = static_cast<int>(hour);
  tm.tm_min = static_cast<int>(minute);
  tm.tm_sec = static_cast<int>(second);
  // Asks mktime to work out itself whether daylight time applies. It also normalises fields that
  // are out of range, but only in this copy: month 0 is looked up as December of the year before.
  tm.tm_isdst = -1;
  if (mktime(&tm) == static_cast<time_t>(-1)) return false;
  *minutes = static_cast<int32_t>(tm.tm_gmtoff / 60);
  return true;
}

// The mask keeps the sign bits of a negative offset out of the type: type 1 with -300 gives 0x1000
// | 0xED4 = 0x1ED4.
uint16_t ZoneWord(uint32_t type, int32_t offset_minutes) {
  return static_cast<uint16_t>((type << 12) | (static_cast<uint32_t>(offset_minutes) & 0xFFF));
}

}  // namespace

SMEcmaTime::SMEcmaTime() { SetFromTime(kFloorTime); }

bool SMEcmaTime::ZoneDefined(const char* tz, bool localtime_exists) {
  // A TZ that is set but empty is UTC without any zone definition.
  if (tz != nullptr) return tz[0] != '\0';
  return localtime_exists;
}

int32_t SMEcmaTime::offset_minutes() const {
  // Sign-extends the 12-bit field: 0xED4 is 3796, and 3796 - 4096 = -300.
  const int32_t v = type_and_zone_ & 0xFFF;
  return (v & 0x800) != 0 ? v - 0x1000 : v;
}

void SMEcmaTime::SetFromTime(time_t t) {
  if (t < kFloorTime) t = kFloorTime;
  struct tm tm;
  // year_ has 16 bits, so a later year would wrap around to a wrong date.
  if (localtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 > 0xFFFF) {
    t = kFloorTime;
    localtime_r(&t, &tm);
  }
  year_ = static_cast<uint16_t>(tm.tm_year + 1900);
  month_ = static_cast<uint8_t>(tm.tm_mon + 1);
  day_ = static_cast<uint8_t>(tm.tm_mday);
  hour_ = static_cast<uint8_t>(tm.tm_hour);
  minute_ = static_cast<uint8_t>(tm.tm_min);
  second_ = static_cast<uint8_t>(tm.tm_sec);
  centiseconds_ = hundreds_of_microseconds_ = microseconds_ = 0;
  // The instant is known here, so its own offset is exact even in the repeated hour.
  type_and_zone_ = MachineHasZone() ? ZoneWord(1, static_cast<int32_t>(tm.tm_gmtoff / 60)) : 0;
}

// For 0x1F4C6000 the shifts give 15 + 1980 = 1995, month 10, day 12 and hour 12. Values such as
// month 0 are stored as they come and are turned down later by InstantTicks.
void SMEcmaTime::SetFromDos(uint32_t v) {
  year_ = static_cast<uint16_t>((v >> 25) + 1980);
  month_ = static_cast<uint8_t>((v >> 21) & 0xF);
  day_ = static_cast<uint8_t>((v >> 16) & 0x1F);
  hour_ = static_cast<uint8_t>((v >> 11) & 0x1F);
  minute_ = static_cast<uint8_t>((v >> 5) & 0x3F);
  // DOS time has five bits for the seconds and counts them in steps of two.
  second_ = static_cast<uint8_t>((v & 0x1F) * 2);
  centiseconds_ = hundreds_of_microseconds_ = microseconds_ = 0;
  // Must come last, because the offset is looked up from the fields set above.
  SetZoneForLocalFields();
}

void SMEcmaTime::SetZoneForLocalFields() {
  if (!MachineHasZone()) {
    type_and_zone_ = 0;
    return;
  }
  int32_t offset = 0;
  // If the calendar time cannot be placed, the offset in force now stands in for it; if that
  // lookup fails too, offset stays 0.
  if (!LocalOffsetOfFields(year_, month_, day_, hour_, minute_, second_, &offset)) {
    LocalOffsetAt(std::time(nullptr), &offset, nullptr);
  }
  type_and_zone_ = ZoneWord(1, offset);
}

void SMEcmaTime::SetFromFileTime(const FILETIME& ft) {
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  const int64_t days = static_cast<int64_t>(ticks / kTicksPerDay);
  const uint64_t in_day = ticks % kTicksPerDay;
  int64_t year;
  uint32_t month, day;
  // CivilFromDays counts from 1970, so the day number from 1601 is moved by -134774.
  CivilFromDays(days + DaysFromCivil(1601, 1, 1), &year, &month, &day);
  year_ = static_cast<uint16_t>(year);
  month_ = static_cast<uint8_t>(month);
  day_ = static_cast<uint8_t>(day);
  hour_ = static_cast<uint8_t>(in_day / (60 * kTicksPerMinute));
  minute_ = static_cast<uint8_t>(in_day / kTicksPerMinute % 60);
  second_ = static_cast<uint8_t>(in_day / kTicksPerSecond % 60);
  // Ticks below a millisecond are dropped. 456 ms is split into 45 centiseconds and 60 units of
  // 100 microseconds.
  const uint32_t milliseconds = static_cast<uint32_t>(in_day / 10'000 % 1000);
  centiseconds_ = static_cast<uint8_t>(milliseconds / 10);
  hundreds_of_microseconds_ = static_cast<uint8_t>(milliseconds % 10 * 10);
  microseconds_ = 0;

  int32_t offset = 0;
  // The offset is only recorded beside the UTC fields and does not shift them. Without a zone it
  // stays 0, which makes the whole word 0.
  if (MachineHasZone()) {
    const time_t t =
        static_cast<time_t>(static_cast<int64_t>(ticks / kTicksPerSecond) - kFileTimeEpochSeconds);
    if (!LocalOffsetAt(t, &offset, nullptr)) offset = 0;
  }
  type_and_zone_ = ZoneWord(0, offset);
}

bool SMEcmaTime::InstantTicks(int64_t* ticks) const {
  // The month is tested first because DaysInMonth and DaysFromCivil need one from 1 to 12. On
  // failure `ticks` is left unwritten, so callers must look at the result before using it.
  if (month_ < 1 || month_ > 12 || day_ < 1 || day_ > DaysInMonth(year_, month_) || hour_ > 23 ||
      minute_ > 59 || second_ > 59 || centiseconds_ > 99 || hundreds_of_microseconds_ > 99 ||
      microseconds_ > 99) {
    return false;
  }
  const int64_t days = DaysFromCivil(year_, month_, day_) - DaysFromCivil(1601, 1, 1);
  int64_t value = days * kTicksPerDay + hour_ * 60 * kTicksPerMinute + minute_ * kTicksPerMinute +
                  second_ * kTicksPerSecond + centiseconds_ * int64_t{100'000} +
                  hundreds_of_microseconds_ * int64_t{1000} + microseconds_ * int64_t{10};
  // Type 0 fields are UTC already. For other types the offset is subtracted: 12:00 at -300 becomes
  // 17:00 UTC.
  if (type() >= 1) {
    const int32_t offset = offset_minutes();
    // Tested before the subtraction, since taking -2047 as a real offset would move the time by 34
    // hours 7 minutes. If no local offset can be found, the fields count as UTC.
    if (offset == kNoTimeZone) {
      // Local time of a zone the writer did not know: read it in this machine's zone.
      int32_t local = 0;
      if (MachineHasZone() &&
          LocalOffsetOfFields(year_, month_, day_, hour_, minute_, second_, &local)) {
        value -= local * kTicksPerMinute;
      }
    } else {
      value -= offset * kTicksPerMinute;
    }
  }
  *ticks = value;
  return true;
}

bool SMEcmaTime::ToFileTime(FILETIME* ft) const {
  int64_t ticks;
  // FILETIME is unsigned and cannot hold an instant before 1601. Midnight of 1601-01-01 UTC itself
  // succeeds with `ft` 0, so only the return value tells success from failure.
  if (!InstantTicks(&ticks) || ticks < 0) {
    ft->dwLowDateTime = 0;
    ft->dwHighDateTime = 0;
    return false;
  }
  ft->dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks));
  ft->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return true;
}

void SMEcmaTime::ToLocalTm(struct tm* tm) const {
  std::memset(tm, 0, sizeof *tm);
  int64_t year = year_;
  uint32_t month = month_, day = day_;
  int32_t hour = hour_, minute = minute_;
  // DaysFromCivil needs a valid month; with any other, the fields are passed on without the
  // offset.
  if (type() == 0 && month >= 1 && month <= 12) {
    // UTC fields plus the stored offset, carried through minutes, hours, days, months, years.
    const int64_t minutes =
        DaysFromCivil(year, month, day) * 1440 + hour * 60 + minute + offset_minutes();
    // 1999-12-31 23:30 at +60 is day 10956 plus 1470 minutes, which becomes day 10957 and minute
    // 30: 2000-01-01 00:30. Rounding down keeps this right before 1970.
    const int64_t days = FloorDiv(minutes, 1440);
    const int64_t in_day = minutes - days * 1440;
    CivilFromDays(days, &year, &month, &day);
    hour = static_cast<int32_t>(in_day / 60);
    minute = static_cast<int32_t>(in_day % 60);
  }
  tm->tm_year = static_cast<int>(year - 1900);
  tm->tm_mon = static_cast<int>(month) - 1;
  tm->tm_mday = static_cast<int>(day);
  tm->tm_hour = hour;
  tm->tm_min = minute;
  tm->tm_sec = second_;
  tm->tm_isdst = -1;
}

uint32_t SMEcmaTime::AsDosDateTime() const {
  struct tm tm;
  ToLocalTm(&tm);
  const int32_t year = tm.tm_year + 1900;
  if (year < 1980) return 0;
  // Halving the seconds loses an odd one: 59 is stored as 29 and reads back as 58.
  return (static_cast<uint32_t>(year - 1980) << 25) |
         ((static_cast<uint32_t>(tm.tm_mon + 1) & 0xF) << 21) |
         ((static_cast<uint32_t>(tm.tm_mday) & 0x1F) << 16) |
         ((static_cast<uint32_t>(tm.tm_hour) & 0x1F) << 11) |
         ((static_cast<uint32_t>(tm.tm_min) & 0x3F) << 5) |
         ((static_cast<uint32_t>(tm.tm_sec) >> 1) & 0x1F);
}

// Writing byte by byte fixes the little-endian order on any host. The object cannot be copied out
// whole, as it has virtual functions and so is not just these 12 bytes.
void SMEcmaTime::GetBytes(uint8_t* dest) const {
  dest[0] = static_cast<uint8_t>(type_and_zone_);
  dest[1] = static_cast<uint8_t>(type_and_zone_ >> 8);
  dest[2] = static_cast<uint8_t>(year_);
  dest[3] = static_cast<uint8_t>(year_ >> 8);
  dest[4] = month_;
  dest[5] = day_;
  dest[6] = hour_;
  dest[7] = minute_;
  dest[8] = second_;
  dest[9] = centiseconds_;
  dest[10] = hundreds_of_microseconds_;
  dest[11] = microseconds_;
}

// Accepts any bytes; the accessors then return them as read, and range checks wait until an
// instant is needed.
void SMEcmaTime::SetBytes(const uint8_t* src) {
  type_and_zone_ = static_cast<uint16_t>(src[0] | (src[1] << 8));
  year_ = static_cast<uint16_t>(src[2] | (src[3] << 8));
  month_ = src[4];
  day_ = src[5];
  hour_ = src[6];
  minute_ = src[7];
  second_ = src[8];
  centiseconds_ = src[9];
  hundreds_of_microseconds_ = src[10];
  microseconds_ = src[11];
}

int32_t SMEcmaTime::Compare(const SMEcmaTime& other) const {
  int64_t mine, theirs;
  const bool mine_valid = InstantTicks(&mine);
  const bool theirs_valid = other.InstantTicks(&theirs);
  // With an invalid side the tick values are unset and must not be read. Invalid against valid
  // gives 1 - 0 = 1, meaning `other` is later; two invalid timestamps compare equal.
  if (!mine_valid || !theirs_valid) return (theirs_valid ? 1 : 0) - (mine_valid ? 1 : 0);
  if (theirs > mine) return 1;
  if (theirs < mine) return -1;
  return 0;
}

bool SMEcmaTime::IsDaylightTime() const {
  int64_t ticks;
  if (!MachineHasZone() || !InstantTicks(&ticks)) return false;
  // The instant is judged by this machine's rules, even if the timestamp carries another zone's
  // offset.
  const time_t t = static_cast<time_t>(FloorDiv(ticks, kTicksPerSecond) - kFileTimeEpochSeconds);
  int32_t offset;
  bool daylight = false;
  return LocalOffsetAt(t, &offset, &daylight) && daylight;
}

uint32_t SMEcmaTime::DayOfWeek(int32_t year, uint32_t month, uint32_t day) {
  // A month out of range gives 0, the same value as a Sunday.
  if (month < 1 || month > 12) return 0;
  // 1970-01-01 was a Thursday.
  const int64_t days = DaysFromCivil(year, month, day) + 4;
  // Rounding down keeps the result within 0 to 6 for dates before 1970: 1601-01-01 gives -134770 +
  // 19253 * 7 = 1, a Monday.
  return static_cast<uint32_t>(days - FloorDiv(days, 7) * 7);
}

uint32_t SMEcmaTime::DayOfYear(int32_t year, uint32_t month, uint32_t day) {
  static constexpr uint32_t kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  if (month < 1 || month > 12) return day;
  // The leap day counts only from March on: 1 March 1996 is 59 + 1 + 1 = 61.
  return kBefore[month - 1] + (month > 2 && IsLeapYear(year) ? 1 : 0) + day;
}

bool SMEcmaTime::IsLeapYear(int32_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

uint32_t SMEcmaTime::DaysInMonth(int32_t year, uint32_t month) {
  static constexpr uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeapYear(year)) return 29;
  // The remainder keeps the index inside the table even for a bad month: 13 reads January's entry.
  return kDays[(month - 1) % 12];
}
