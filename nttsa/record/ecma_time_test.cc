#include "nttsa/record/ecma_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "nttsa/record/sidf_test_util.h"

namespace {

using sidf_test::Bytes;
using sidf_test::Hex;

// Whether the machine has a zone is decided once per process, at the first use; every test
// here sets a zone, so the process is given one before any test runs.
const bool kProcessHasZone = [] {
  if (std::getenv("TZ") == nullptr) setenv("TZ", "UTC0", 1);
  return true;
}();

// Sets TZ for one test and puts the old value back afterwards. Zones are POSIX rule strings
// wherever possible, so the tests need no zone database.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = std::getenv("TZ");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (had_old_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_old_ = false;
  std::string old_;
};

// US Eastern with the daylight period of a fixed rule (as the US had it 1987-2006, with the
// end moved to match the rule): from the first Sunday of April, 02:00, to the last Sunday of
// October, 01:00 local daylight time.
constexpr char kEasternAgreeing[] = "EST5EDT,M4.1.0/2,M10.5.0/1";

time_t Utc(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return timegm(&tm);
}

uint64_t FileTicks(time_t t, uint32_t milliseconds = 0) {
  return (static_cast<uint64_t>(t) + 11644473600ull) * 10000000ull + milliseconds * 10000ull;
}

FILETIME Ft(uint64_t ticks) {
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

uint64_t Ticks(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

uint32_t Dos(int year, int month, int day, int hour, int minute, int second) {
  return (static_cast<uint32_t>(year - 1980) << 25) | (static_cast<uint32_t>(month) << 21) |
         (static_cast<uint32_t>(day) << 16) | (static_cast<uint32_t>(hour) << 11) |
         (static_cast<uint32_t>(minute) << 5) | static_cast<uint32_t>(second / 2);
}

Bytes BytesOf(const SMEcmaTime& t) {
  Bytes out(SMEcmaTime::kBytes);
  t.GetBytes(out.data());
  return out;
}

SMEcmaTime FromBytes(const char* hex) {
  SMEcmaTime t;
  const Bytes b = Hex(hex);
  t.SetBytes(b.data());
  return t;
}

TEST(EcmaTimeTest, NewTimestampAndEarlyTimesHoldTheFloorTime) {
  {
    ScopedTz tz("UTC0");
    SMEcmaTime fresh;
    EXPECT_EQ(BytesOf(fresh), Hex("00 10 BC 07 01 01 14 2D 0E 00 00 00"));
    SMEcmaTime zero;
    zero.SetFromTime(0);
    EXPECT_EQ(BytesOf(zero), BytesOf(fresh));
  }
  ScopedTz tz(kEasternAgreeing);
  SMEcmaTime early;
  early.SetFromTime(-86400);
  // 1980-01-01 20:45:14 UTC is 15:45:14 EST.
  EXPECT_EQ(BytesOf(early), Hex("D4 1E BC 07 01 01 0F 2D 0E 00 00 00"));
}

// One golden vector per kind of timestamp the agents write.
TEST(EcmaTimeTest, GoldenBytesOfEachType) {
  SMEcmaTime t;
  {
    ScopedTz tz("EST5");  // five hours west, no daylight saving
    t.SetFromDos(0x1F4C6000);  // 1995-10-12 12:00:00 local
    EXPECT_EQ(BytesOf(t), Hex("D4 1E CB 07 0A 0C 0C 00 00 00 00 00"));
    EXPECT_EQ(t.type(), 1u);
    EXPECT_EQ(t.offset_minutes(), -300);
    EXPECT_EQ(t.type_and_zone() & 0xFFF, 0xED4);

    t.SetFromFileTime(Ft(FileTicks(Utc(2000, 1, 15, 10, 20, 30), 456)));
    EXPECT_EQ(BytesOf(t), Hex("D4 0E D0 07 01 0F 0A 14 1E 2D 3C 00"));
  }
  {
    ScopedTz tz(kEasternAgreeing);
    t.SetFromDos(0x1F4C6000);  // in daylight time
    EXPECT_EQ(BytesOf(t), Hex("10 1F CB 07 0A 0C 0C 00 00 00 00 00"));
  }
  {
    ScopedTz tz("CET-1");  // one hour east
    t.SetFromFileTime(Ft(FileTicks(Utc(2000, 1, 15, 10, 20, 30), 456)));
    EXPECT_EQ(BytesOf(t), Hex("3C 00 D0 07 01 0F 0A 14 1E 2D 3C 00"));
    EXPECT_EQ(t.type(), 0u);
    EXPECT_EQ(t.offset_minutes(), 60);
  }
}

TEST(EcmaTimeTest, DosDateAndTimeFieldsAndBack) {
  ScopedTz tz("UTC0");
  SMEcmaTime t;
  t.SetFromDos(0x1F4C6000);
  EXPECT_EQ(t.year(), 1995);
  EXPECT_EQ(t.month(), 10);
  EXPECT_EQ(t.day(), 12);
  EXPECT_EQ(t.hour(), 12);
  EXPECT_EQ(t.minute(), 0);
  EXPECT_EQ(t.second(), 0);
  EXPECT_EQ(t.AsDosDateTime(), 0x1F4C6000u);
  t.SetFromDos(Dos(2021, 6, 15, 13, 45, 30) | 0);
  EXPECT_EQ(t.second(), 30);
  EXPECT_EQ(t.AsDosDateTime(), Dos(2021, 6, 15, 13, 45, 30));

  SMEcmaTime old = FromBytes("00 10 BB 07 0C 1F 17 3B 3B 00 00 00");  // 1979-12-31 23:59:59
  EXPECT_EQ(old.AsDosDateTime(), 0u);
}

// The daylight-saving edge cases of that fixed rule, under a zone whose rules agree with it:
// the offsets come from the zone, for the instant in question.
TEST(EcmaTimeTest, DaylightEdgesFollowTheZoneRules) {
  ScopedTz tz(kEasternAgreeing);
  struct Case {
    time_t instant;
    int hour, minute;
    int32_t offset;
    bool daylight;
  } cases[] = {
      {Utc(1995, 4, 2, 6, 59, 0), 1, 59, -300, false},   // 01:59 EST
      {Utc(1995, 4, 2, 7, 0, 0), 3, 0, -240, true},      // 02:00 EST is 03:00 EDT
      {Utc(1995, 10, 29, 4, 59, 0), 0, 59, -240, true},  // 00:59 EDT
      {Utc(1995, 10, 29, 6, 0, 0), 1, 0, -300, false},   // 01:00 EST
      {Utc(1995, 7, 1, 12, 0, 0), 8, 0, -240, true},
      {Utc(1995, 12, 1, 12, 0, 0), 7, 0, -300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instant);
    SMEcmaTime t;
    t.SetFromTime(c.instant);
    EXPECT_EQ(t.hour(), c.hour);
    EXPECT_EQ(t.minute(), c.minute);
    EXPECT_EQ(t.type(), 1u);
    EXPECT_EQ(t.offset_minutes(), c.offset);
    EXPECT_EQ(t.IsDaylightTime(), c.daylight);
    FILETIME ft;
    ASSERT_TRUE(t.ToFileTime(&ft));
    EXPECT_EQ(Ticks(ft), FileTicks(c.instant));
  }
  // Local calendar values (DOS) away from the repeated hour.
  SMEcmaTime t;
  t.SetFromDos(Dos(1995, 4, 2, 1, 58, 0));
  EXPECT_EQ(t.offset_minutes(), -300);
  t.SetFromDos(Dos(1995, 10, 29, 1, 0, 0));
  EXPECT_EQ(t.offset_minutes(), -300);
  t.SetFromDos(Dos(1995, 10, 28, 23, 0, 0));
  EXPECT_EQ(t.offset_minutes(), -240);
}

TEST(EcmaTimeTest, Before1987TheAprilChangeIsTheLastSunday) {
  ScopedTz tz("EST5EDT,M4.5.0/2,M10.5.0/1");
  SMEcmaTime t;
  t.SetFromDos(Dos(1986, 4, 6, 12, 0, 0));  // the first Sunday: still standard time
  EXPECT_EQ(t.offset_minutes(), -300);
  t.SetFromDos(Dos(1986, 4, 26, 12, 0, 0));
  EXPECT_EQ(t.offset_minutes(), -300);
  t.SetFromDos(Dos(1986, 4, 27, 12, 0, 0));  // 27 April, the last Sunday
  EXPECT_EQ(t.offset_minutes(), -240);
}

// One zone, rules that changed over the years: only the zone database knows them.
TEST(EcmaTimeTest, HistoricalRulesOfTheZoneDatabase) {
  if (access("/usr/share/zoneinfo/America/New_York", R_OK) != 0) {
    GTEST_SKIP() << "no zone database";
  }
  ScopedTz tz("America/New_York");
  struct Case {
    uint32_t dos;
    int32_t offset;
  } cases[] = {
      {Dos(1986, 4, 20, 12, 0, 0), -300},  // last Sunday of April rule
      {Dos(1986, 4, 27, 12, 0, 0), -240},
      {Dos(1995, 4, 2, 12, 0, 0), -240},   // first Sunday of April rule
      {Dos(2010, 3, 20, 12, 0, 0), -240},  // second Sunday of March rule
      {Dos(2010, 11, 6, 12, 0, 0), -240},  // first Sunday of November rule
      {Dos(2010, 11, 8, 12, 0, 0), -300},
  };
  for (const Case& c : cases) {
    SMEcmaTime t;
    t.SetFromDos(c.dos);
    EXPECT_EQ(t.offset_minutes(), c.offset) << std::hex << c.dos;
  }
}

// Where such a fixed rule and the zone disagree, the zone holds.
TEST(EcmaTimeTest, ZoneRulesHoldWhereTheFixedRuleWouldDiffer) {
  {
    // Central Europe changes on the last Sunday of March: 1 April 1995 is summer time there,
    // while the fixed rule would call it standard time.
    ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
    SMEcmaTime t;
    t.SetFromDos(Dos(1995, 4, 1, 12, 0, 0));
    EXPECT_EQ(t.offset_minutes(), 120);
    EXPECT_TRUE(t.IsDaylightTime());
  }
  {
    ScopedTz tz("EST5EDT,M3.2.0,M11.1.0");
    SMEcmaTime t;
    t.SetFromDos(Dos(2010, 3, 20, 12, 0, 0));
    EXPECT_EQ(t.offset_minutes(), -240);
    t.SetFromTime(Utc(2010, 11, 2, 12, 0, 0));
    EXPECT_EQ(t.offset_minutes(), -240);
    EXPECT_TRUE(t.IsDaylightTime());
  }
}

TEST(EcmaTimeTest, ZoneWithoutDaylightSavingKeepsOneOffset) {
  ScopedTz tz("JST-9");
  for (int month = 1; month <= 12; ++month) {
    SMEcmaTime t;
    t.SetFromDos(Dos(1995, month, 15, 12, 0, 0));
    EXPECT_EQ(t.offset_minutes(), 540) << month;
    EXPECT_FALSE(t.IsDaylightTime());
  }
}

TEST(EcmaTimeTest, FileTimeOneHourEastInWinter) {
  ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  const uint64_t ticks = FileTicks(Utc(2000, 1, 15, 10, 20, 30), 456);
  SMEcmaTime t;
  t.SetFromFileTime(Ft(ticks));
  EXPECT_EQ(t.type_and_zone(), 60);
  EXPECT_EQ(t.hour(), 10);
  EXPECT_EQ(t.centiseconds(), 45);
  EXPECT_EQ(t.hundreds_of_microseconds(), 60);
  EXPECT_EQ(t.microseconds(), 0);
  FILETIME back;
  ASSERT_TRUE(t.ToFileTime(&back));
  EXPECT_EQ(Ticks(back), ticks);
  struct tm tm;
  t.ToLocalTm(&tm);
  EXPECT_EQ(tm.tm_year, 100);
  EXPECT_EQ(tm.tm_mon, 0);
  EXPECT_EQ(tm.tm_mday, 15);
  EXPECT_EQ(tm.tm_hour, 11);
  EXPECT_EQ(tm.tm_min, 20);
  EXPECT_EQ(tm.tm_sec, 30);
  EXPECT_EQ(tm.tm_isdst, -1);

  // The offset is the one of that instant, not of today: summer gives +120.
  t.SetFromFileTime(Ft(FileTicks(Utc(2000, 7, 15, 10, 0, 0))));
  EXPECT_EQ(t.type_and_zone(), 120);
}

// Every millisecond-aligned FILETIME survives the trip, in a zone with daylight saving.
TEST(EcmaTimeTest, FileTimesRoundTrip) {
  ScopedTz tz(kEasternAgreeing);
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // 1601 to about 9999, whole milliseconds.
    const uint64_t ticks = x % 2650467743990000000ull / 10000 * 10000;
    SMEcmaTime t;
    t.SetFromFileTime(Ft(ticks));
    FILETIME back;
    ASSERT_TRUE(t.ToFileTime(&back)) << ticks;
    ASSERT_EQ(Ticks(back), ticks);
  }
}

// Local time from time_t keeps its instant, also in the hour that repeats when daylight time
// ends and around its start.
TEST(EcmaTimeTest, TimesAroundTheChangesKeepTheirInstant) {
  ScopedTz tz(kEasternAgreeing);
  for (time_t start : {Utc(1995, 10, 29, 3, 0, 0), Utc(1995, 4, 2, 5, 0, 0)}) {
    for (time_t t = start; t < start + 5 * 3600; t += 600) {
      SMEcmaTime e;
      e.SetFromTime(t);
      FILETIME ft;
      ASSERT_TRUE(e.ToFileTime(&ft));
      EXPECT_EQ(Ticks(ft), FileTicks(t)) << t;
    }
  }
}

TEST(EcmaTimeTest, ToFileTimeRemovesTheOffset) {
  ScopedTz tz("UTC0");
  FILETIME ft;
  // Type 1, -300: five hours are added.
  ASSERT_TRUE(FromBytes("D4 1E CB 07 0A 0C 0C 00 00 00 00 00").ToFileTime(&ft));
  EXPECT_EQ(Ticks(ft), FileTicks(Utc(1995, 10, 12, 17, 0, 0)));
  // Type 1, +60: one hour is taken off.
  ASSERT_TRUE(FromBytes("3C 10 CB 07 0A 0C 0C 00 00 00 00 00").ToFileTime(&ft));
  EXPECT_EQ(Ticks(ft), FileTicks(Utc(1995, 10, 12, 11, 0, 0)));
  // Type 0: the fields are UTC whatever the offset.
  ASSERT_TRUE(FromBytes("3C 00 CB 07 0A 0C 0C 00 00 00 00 00").ToFileTime(&ft));
  EXPECT_EQ(Ticks(ft), FileTicks(Utc(1995, 10, 12, 12, 0, 0)));
  ASSERT_TRUE(FromBytes("00 00 CB 07 0A 0C 0C 00 00 00 00 00").ToFileTime(&ft));
  EXPECT_EQ(Ticks(ft), FileTicks(Utc(1995, 10, 12, 12, 0, 0)));
}

// The other agent writes local times without a zone (0x1801); they are read in this
// machine's zone instead of being moved by 2047 minutes.
TEST(EcmaTimeTest, TimesWithoutZoneAreLocalToThisMachine) {
  const char* no_zone = "01 18 CB 07 0A 0C 0C 00 00 00 00 00";
  EXPECT_EQ(FromBytes(no_zone).offset_minutes(), SMEcmaTime::kNoTimeZone);
  FILETIME ft;
  {
    ScopedTz tz("EST5");
    ASSERT_TRUE(FromBytes(no_zone).ToFileTime(&ft));
    EXPECT_EQ(Ticks(ft), FileTicks(Utc(1995, 10, 12, 17, 0, 0)));
  }
  {
    ScopedTz tz("UTC0");
    ASSERT_TRUE(FromBytes(no_zone).ToFileTime(&ft));
    EXPECT_EQ(Ticks(ft), FileTicks(Utc(1995, 10, 12, 12, 0, 0)));
  }
}

TEST(EcmaTimeTest, FieldsOutOfRangeGiveNoFileTime) {
  ScopedTz tz("UTC0");
  for (const char* bad : {
           "00 00 CB 07 00 0C 0C 00 00 00 00 00",  // month 0
           "00 00 CB 07 0D 0C 0C 00 00 00 00 00",  // month 13
           "00 00 CB 07 02 1D 0C 00 00 00 00 00",  // 29 February 1995
           "00 00 CB 07 0A 00 0C 00 00 00 00 00",  // day 0
           "00 00 CB 07 0A 0C 18 00 00 00 00 00",  // hour 24
           "00 00 CB 07 0A 0C 0C 3C 00 00 00 00",  // minute 60
           "00 00 CB 07 0A 0C 0C 00 3C 00 00 00",  // second 60
           "00 00 CB 07 0A 0C 0C 00 00 64 00 00",  // 100 centiseconds
           "00 00 40 06 0C 1F 17 00 00 00 00 00",  // 1600
           "3C 10 41 06 01 01 00 00 00 00 00 00",  // 1601-01-01 00:00 at +60: before 1601
       }) {
    FILETIME ft{1, 1};
    EXPECT_FALSE(FromBytes(bad).ToFileTime(&ft)) << bad;
    EXPECT_EQ(Ticks(ft), 0u) << bad;
  }
  FILETIME ft;
  EXPECT_TRUE(FromBytes("00 00 CC 07 02 1D 0C 00 00 00 00 00").ToFileTime(&ft));  // 1996-02-29
  EXPECT_TRUE(FromBytes("00 00 41 06 01 01 00 00 00 00 00 00").ToFileTime(&ft));  // 1601
  EXPECT_EQ(Ticks(ft), 0u);
}

TEST(EcmaTimeTest, LocalTmCarriesTheOffsetThroughTheCalendar) {
  ScopedTz tz("UTC0");
  struct Case {
    const char* bytes;
    int year, month, day, hour, minute;
  } cases[] = {
      {"3C 00 CF 07 0C 1F 17 1E 00 00 00 00", 2000, 1, 1, 0, 30},     // 1999-12-31 23:30 +60
      {"C4 0F D0 07 01 01 00 0A 00 00 00 00", 1999, 12, 31, 23, 10},  // 2000-01-01 00:10 -60
      {"3C 00 D0 07 02 1C 17 1E 00 00 00 00", 2000, 2, 29, 0, 30},    // leap day
      {"3C 00 CF 07 02 1C 17 1E 00 00 00 00", 1999, 3, 1, 0, 30},
      {"D4 1E CB 07 0A 0C 0C 00 00 00 00 00", 1995, 10, 12, 12, 0},   // type 1: as it is
  };
  for (const Case& c : cases) {
    struct tm tm;
    FromBytes(c.bytes).ToLocalTm(&tm);
    EXPECT_EQ(tm.tm_year + 1900, c.year) << c.bytes;
    EXPECT_EQ(tm.tm_mon + 1, c.month) << c.bytes;
    EXPECT_EQ(tm.tm_mday, c.day) << c.bytes;
    EXPECT_EQ(tm.tm_hour, c.hour) << c.bytes;
    EXPECT_EQ(tm.tm_min, c.minute) << c.bytes;
    EXPECT_EQ(tm.tm_isdst, -1);
  }
}

// Compare orders instants; the old byte-wise order broke after 2047 and across offsets.
TEST(EcmaTimeTest, CompareOrdersUtcInstants) {
  ScopedTz tz("UTC0");
  struct Case {
    const char* name;
    const char* mine;
    const char* other;
    int sign;  // of mine.Compare(other): positive when other is later
  } cases[] = {
      {"same instant, two forms", "D4 1E CB 07 0A 0C 0C 00 00 00 00 00",
       "00 00 CB 07 0A 0C 11 00 00 00 00 00", 0},
      {"equal", "3C 00 CB 07 0A 0C 0C 00 00 00 00 00", "3C 00 CB 07 0A 0C 0C 00 00 00 00 00", 0},
      {"year 2048 after 2047", "3C 00 FF 07 0C 1F 17 00 00 00 00 00",
       "3C 00 00 08 01 01 00 00 00 00 00 00", 1},
      {"year 2047 before 2048", "3C 00 00 08 01 01 00 00 00 00 00 00",
       "3C 00 FF 07 0C 1F 17 00 00 00 00 00", -1},
      {"later fields, earlier instant", "78 10 CB 07 0A 0C 0A 00 00 00 00 00",
       "00 10 CB 07 0A 0C 09 00 00 00 00 00", 1},
      {"offsets differ by more than the fields", "00 10 CB 07 0A 0C 09 00 00 00 00 00",
       "78 10 CB 07 0A 0C 0A 00 00 00 00 00", -1},
      {"a centisecond later", "00 00 CB 07 0A 0C 0C 00 00 00 00 00",
       "00 00 CB 07 0A 0C 0C 00 00 01 00 00", 1},
      {"a microsecond later", "00 00 CB 07 0A 0C 0C 00 00 00 00 00",
       "00 00 CB 07 0A 0C 0C 00 00 00 00 01", 1},
      {"invalid before valid", "00 00 CB 07 0D 0C 0C 00 00 00 00 00",
       "00 00 41 06 01 01 00 00 00 00 00 00", 1},
  };
  for (const Case& c : cases) {
    const int32_t result = FromBytes(c.mine).Compare(FromBytes(c.other));
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.name;
  }
}

TEST(EcmaTimeTest, ReplaceOlderComparesFileTimesMadeOnOneMachine) {
  ScopedTz tz(kEasternAgreeing);
  // Two file times an hour apart across the autumn change: the same local hour twice.
  SMEcmaTime first, second;
  first.SetFromFileTime(Ft(FileTicks(Utc(1995, 10, 29, 4, 30, 0))));
  second.SetFromFileTime(Ft(FileTicks(Utc(1995, 10, 29, 5, 30, 0))));
  EXPECT_GT(first.Compare(second), 0);
  EXPECT_LT(second.Compare(first), 0);
  EXPECT_EQ(first.Compare(first), 0);
}

TEST(EcmaTimeTest, CalendarHelpers) {
  EXPECT_EQ(SMEcmaTime::DayOfWeek(1995, 10, 12), 4u);
  EXPECT_EQ(SMEcmaTime::DayOfWeek(2000, 1, 1), 6u);
  EXPECT_EQ(SMEcmaTime::DayOfWeek(1601, 1, 1), 1u);
  EXPECT_EQ(SMEcmaTime::DayOfWeek(1986, 4, 27), 0u);
  EXPECT_EQ(SMEcmaTime::DayOfYear(1995, 12, 31), 365u);
  EXPECT_EQ(SMEcmaTime::DayOfYear(1996, 12, 31), 366u);
  EXPECT_EQ(SMEcmaTime::DayOfYear(1996, 3, 1), 61u);
  EXPECT_EQ(SMEcmaTime::DayOfYear(1995, 3, 1), 60u);
  EXPECT_FALSE(SMEcmaTime::IsLeapYear(1900));
  EXPECT_TRUE(SMEcmaTime::IsLeapYear(2000));
  EXPECT_TRUE(SMEcmaTime::IsLeapYear(1996));
  EXPECT_FALSE(SMEcmaTime::IsLeapYear(1995));
  const uint32_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (uint32_t m = 1; m <= 12; ++m) EXPECT_EQ(SMEcmaTime::DaysInMonth(1995, m), days[m - 1]);
  EXPECT_EQ(SMEcmaTime::DaysInMonth(1996, 2), 29u);
}

TEST(EcmaTimeTest, WhetherTheMachineHasAZone) {
  EXPECT_TRUE(SMEcmaTime::ZoneDefined(nullptr, true));
  EXPECT_FALSE(SMEcmaTime::ZoneDefined(nullptr, false));
  EXPECT_FALSE(SMEcmaTime::ZoneDefined("", true));
  EXPECT_TRUE(SMEcmaTime::ZoneDefined("UTC0", false));
}

}  // namespace
