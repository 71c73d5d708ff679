/*
 * Checks calendar arithmetic, the conversions between file time and system time, the resolving of
 * yearly daylight rules and the step from UTC to local time. Expected values come from hand-worked
 * tables, from the Windows conversion behind Utc(), and from the C library's localtime_r in the
 * last test. The functions under test take no zone argument, so the zone tests first install a
 * provider that stays in effect for their scope. GetLocalBias both reads and writes its daylight
 * flag, so a test sets the flag before each call. Failure tests pin the description, and often
 * also the code and the reported line, so rewording an error breaks them.
 */
#include "zyn/datetime/datetime.h"

#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/win/core/error.h"
#include "platform/win/system/clock.h"
#include "platform/win/system/time_zone.h"
#include "platform/win/system/version.h"
#include "testing/fake_clock.h"

namespace {

using zyn::datetime::TimeSystemError;

constexpr int64_t kMinute = zyn::datetime::kFileTimeUnitsPerMinute;

// Builds the file time of a calendar date with the Windows call itself, which gives the tests a
// reference that does not pass through the code under test. The transition table also uses it for
// local times, since no offset is applied here.
win::FILETIME Utc(uint16_t year, uint16_t month, uint16_t day, uint16_t hour = 0, uint16_t minute = 0,
                  uint16_t second = 0, uint16_t millisecond = 0) {
  // The third field is the weekday, which the conversion does not read, so 0 does for any date.
  const win::SYSTEMTIME st{year, month, 0, day, hour, minute, second, millisecond};
  win::FILETIME ft{};
  // A mistyped date in a table stops the test here; otherwise the zeroed `ft` would silently serve
  // as the expected value.
  if (!win::SystemTimeToFileTime(&st, &ft)) throw std::invalid_argument("bad test date");
  return ft;
}

// Moves a file time by 100-nanosecond units. The sum is formed in signed 64-bit arithmetic so that
// -1 gives the last instant before a change, which the boundary cases rely on.
win::FILETIME Plus(const win::FILETIME& ft, int64_t units) {
  return win::Uint64ToFileTime(static_cast<uint64_t>(static_cast<int64_t>(win::FileTimeToUint64(ft)) + units));
}

// Copies the text into an owning string, so the result does not depend on the exception staying
// alive.
std::u16string PlainDescription(const zyn::Exception& e) { return std::u16string(e.GetPlainDescription().view()); }

// Cuts each UTF-16 unit to one char, which keeps the text intact only for ASCII. That is enough
// for the expected descriptions and lets a failed comparison print readable text.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// Central Europe: daylight from the last Sunday of March 02:00 to the last
// Sunday of October 03:00.
const win::TIME_ZONE_INFORMATION kNorthern = win::MakeTimeZoneInformation(-60, {10, 0, 5, 3}, 0, {3, 0, 5, 2}, -60);
// Eastern North America: second Sunday of March to first Sunday of November.
const win::TIME_ZONE_INFORMATION kWestern = win::MakeTimeZoneInformation(300, {11, 0, 1, 2}, 0, {3, 0, 2, 2}, -60);
// South-eastern Australia: daylight from the first Sunday of October to the
// first Sunday of April.
const win::TIME_ZONE_INFORMATION kSouthern = win::MakeTimeZoneInformation(-600, {4, 0, 1, 3}, 0, {10, 0, 1, 2}, -60);
// India: no daylight time.
const win::TIME_ZONE_INFORMATION kNoDaylight = win::MakeTimeZoneInformation(-330);

// Wraps one set of rules in a provider without any per-year entry. Tests that need years to differ
// build the provider themselves and call SetYear.
std::shared_ptr<win::RuleTimeZoneProvider> Rules(const win::TIME_ZONE_INFORMATION& tz) {
  return std::make_shared<win::RuleTimeZoneProvider>(tz);
}

TEST(DateTimeCalendar, LeapYearsAndMonthLengths) {
  struct Case {
    uint32_t year;
    bool leap;
  };
  // Covers each branch of the Gregorian rule: 2024 divides by 4, 1900 divides by 100 but not by
  // 400, and 2000 and 2400 divide by 400. 1601 is the first year a file time can express.
  constexpr Case kLeap[] = {{1900, false}, {2000, true}, {2024, true}, {2023, false}, {1601, false}, {2400, true}};
  for (const Case& c : kLeap) {
    SCOPED_TRACE(c.year);
    EXPECT_EQ(zyn::datetime::IsLeapYear(c.year), c.leap);
  }

  struct MonthCase {
    uint32_t month;  // 0-based
    uint32_t year;
    uint32_t days;
  };
  // Months count from 0 here, unlike wMonth, so {1, 2024} is February. A month out of range gives
  // 0 days instead of an error; 0xFFFFFFFF is what an unsigned 0 - 1 yields, so a month 0 shifted
  // to this numbering also ends up with 0 days.
  constexpr MonthCase kMonths[] = {
      {0, 2024, 31},          {1, 2024, 29}, {1, 2023, 28},  {1, 1900, 28},
      {1, 2000, 29},          {3, 2024, 30}, {11, 2024, 31}, {12, 2024, 0},  // outside 0-11
      {0xFFFFFFFFu, 2024, 0},
  };
  for (const MonthCase& c : kMonths) {
    SCOPED_TRACE(std::to_string(c.month) + " " + std::to_string(c.year));
    EXPECT_EQ(zyn::datetime::GetDaysInMonth(c.month, c.year), c.days);
  }
}

// A file time carries no weekday, so the way back has to work it out from the date. The input
// holds a wrong 3 on purpose: getting 4 back shows that the value was computed and not passed
// through.
TEST(DateTimeConversion, RoundTripsAndGivesTheDayOfWeek) {
  const win::SYSTEMTIME in{2024, 2, 3 /* ignored */, 29, 17, 5, 42, 123};
  win::FILETIME ft{};
  zyn::datetime::SystemTimeToFileTime(in, ft);
  EXPECT_EQ(win::FileTimeToUint64(ft), win::FileTimeToUint64(Utc(2024, 2, 29, 17, 5, 42, 123)));
  win::SYSTEMTIME out{};
  zyn::datetime::FileTimeToSystemTime(ft, out);
  EXPECT_EQ(out.wYear, 2024);
  EXPECT_EQ(out.wMonth, 2);
  EXPECT_EQ(out.wDay, 29);
  EXPECT_EQ(out.wDayOfWeek, 4);  // a Thursday
  EXPECT_EQ(out.wHour, 17);
  EXPECT_EQ(out.wMinute, 5);
  EXPECT_EQ(out.wSecond, 42);
  EXPECT_EQ(out.wMilliseconds, 123);
}

// The description repeats the refused fields with zero-filled minimum widths: year 99 becomes
// 0099, while millisecond 1000 keeps all four digits. The weekday is not part of the text.
TEST(DateTimeConversion, RefusedSystemTimesThrowWithTheFieldsInTheDescription) {
  struct Case {
    const char* name;
    win::SYSTEMTIME in;
    const char16_t* description;
  };
  const Case cases[] = {
      {"month 13", {2024, 13, 0, 1, 0, 0, 0, 0}, u"Cannot convert system time to file time: 2024-13-01 00:00:00.000"},
      {"year before 1601, zero-filled to four digits",
       {99, 2, 5, 30, 1, 2, 3, 4},
       u"Cannot convert system time to file time: 0099-02-30 01:02:03.004"},
      {"29 February outside a leap year",
       {2023, 2, 0, 29, 23, 59, 59, 999},
       u"Cannot convert system time to file time: 2023-02-29 23:59:59.999"},
      {"millisecond 1000 is not cut to the width",
       {2024, 1, 0, 1, 0, 0, 0, 1000},
       u"Cannot convert system time to file time: 2024-01-01 00:00:00.1000"},
      {"hour 24", {2024, 3, 0, 31, 24, 0, 0, 0}, u"Cannot convert system time to file time: 2024-03-31 24:00:00.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An arbitrary marker. Still finding 77 after the exception shows that a refused conversion
    // leaves the caller's output untouched.
    win::FILETIME out = win::Uint64ToFileTime(77);
    try {
      zyn::datetime::SystemTimeToFileTime(c.in, out);
      // Records the failure without leaving the loop, so the check of `out` and the remaining
      // cases still run.
      ADD_FAILURE() << "no exception";
    } catch (const TimeSystemError& e) {
      EXPECT_EQ(Narrow(PlainDescription(e)), Narrow(c.description));
      EXPECT_EQ(e.GetCode(), zyn::eInvalidArgument);
      EXPECT_STREQ(e.GetFile(), zyn::datetime::kDateTimeFile);
      EXPECT_EQ(e.GetLine(), 67u);
      EXPECT_STREQ(e.what(), "TimeSystemError");
    }
    EXPECT_EQ(win::FileTimeToUint64(out), 77u);
  }
}

// The value is 2 to the power 63, the first one FileTimeToSystemTime refuses. It must appear as
// 9223372036854775808; formatting it as a signed number would show a minus sign.
TEST(DateTimeConversion, RefusedFileTimeThrowsWithTheValueInDecimal) {
  const win::FILETIME bad = win::Uint64ToFileTime(0x8000000000000000ull);
  win::SYSTEMTIME out{};
  // A marker year: if it survives, the failed conversion did not write to `out`.
  out.wYear = 1234;
  try {
    zyn::datetime::FileTimeToSystemTime(bad, out);
    ADD_FAILURE() << "no exception";
  } catch (const TimeSystemError& e) {
    EXPECT_EQ(Narrow(PlainDescription(e)), "Cannot convert a file time to system time format: 9223372036854775808");
    EXPECT_EQ(e.GetCode(), zyn::eInvalidArgument);
    EXPECT_EQ(e.GetLine(), 74u);
  }
  EXPECT_EQ(out.wYear, 1234);
}

// One yearly rule and the instant it must give in one year. In such a rule wDay is not a day of
// the month but the occurrence of the weekday, and wYear is 0 because the year is supplied
// separately.
struct TransitionCase {
  const char* name;
  win::SYSTEMTIME rule;  // {0, month, weekday, occurrence, hour, minute, ...}
  uint16_t year;
  win::FILETIME expected;  // local time
};

// Traces the occurrence rule. The Sundays of March 2024 are 3, 10, 17, 24 and 31, so occurrence 2
// gives the 10th and occurrence 5 the 31st. February 2023 has only 5, 12, 19 and 26, so occurrence
// 5 falls back to the 26th. Occurrence 9 is treated like 5 and gives 28 April 2024.
TEST(DateTimeTransition, RuleDatesOfAYear) {
  const TransitionCase cases[] = {
      {"last Sunday of March 2024", {0, 3, 0, 5, 2, 0, 0, 0}, 2024, Utc(2024, 3, 31, 2)},
      {"second Sunday of March 2024", {0, 3, 0, 2, 2, 0, 0, 0}, 2024, Utc(2024, 3, 10, 2)},
      {"occurrence 5 in a month with four Sundays: February 2023", {0, 2, 0, 5, 2, 0, 0, 0}, 2023, Utc(2023, 2, 26, 2)},
      {"occurrence 5 above 5 counts as the last", {0, 4, 0, 9, 3, 0, 0, 0}, 2024, Utc(2024, 4, 28, 3)},
      {"month starting on the rule's weekday: 1 September 2024 is a Sunday",
       {0, 9, 0, 1, 2, 0, 0, 0},
       2024,
       Utc(2024, 9, 1, 2)},
      {"second Sunday of that month", {0, 9, 0, 2, 2, 0, 0, 0}, 2024, Utc(2024, 9, 8, 2)},
      {"month ending on the rule's weekday: last Sunday of March 2024 is its last day",
       {0, 3, 0, 5, 0, 0, 0, 0},
       2024,
       Utc(2024, 3, 31)},
      {"last Thursday of February in a leap year", {0, 2, 4, 5, 1, 0, 0, 0}, 2024, Utc(2024, 2, 29, 1)},
      {"fourth Saturday of November 2024", {0, 11, 6, 4, 23, 0, 0, 0}, 2024, Utc(2024, 11, 23, 23)},
      {"first Sunday of November 2024", {0, 11, 0, 1, 2, 0, 0, 0}, 2024, Utc(2024, 11, 3, 2)},
      {"the rule's minutes, seconds and milliseconds count",
       {0, 3, 0, 5, 2, 30, 15, 500},
       2024,
       Utc(2024, 3, 31, 2, 30, 15, 500)},
      {"a change at 02:45 (Chatham Islands)", {0, 9, 0, 5, 2, 45, 0, 0}, 2024, Utc(2024, 9, 29, 2, 45)},
  };
  for (const TransitionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are turned into integers, which compare directly and print as numbers when a case
    // fails.
    EXPECT_EQ(win::FileTimeToUint64(zyn::datetime::GetTransitionTime(c.rule, c.year)),
              win::FileTimeToUint64(c.expected));
  }
}

// Faulty rules fail in two ways. If a date can be formed but is not valid, the conversion refuses
// it and the text names the date tried. If no day matches the weekday and occurrence, the general
// timezone message is thrown with eInvalidArgument. Month 13 with occurrence 5 shows day 00
// because GetDaysInMonth gives 0 for it.
TEST(DateTimeTransition, FaultyRulesThrow) {
  struct Case {
    const char* name;
    win::SYSTEMTIME rule;
    const char16_t* description;
    zyn::result_t code;
    uint32_t line;
  };
  const Case cases[] = {
      {"month 13 names the tried date",
       {0, 13, 0, 1, 2, 0, 0, 0},
       u"Cannot convert system time to file time: 2024-13-01 02:00:00.000",
       zyn::eInvalidArgument,
       67},
      {"month 13, last occurrence: a month outside the year has no days",
       {0, 13, 0, 5, 2, 0, 0, 0},
       u"Cannot convert system time to file time: 2024-13-00 02:00:00.000",
       zyn::eInvalidArgument,
       67},
      {"hour 24",
       {0, 3, 0, 5, 24, 0, 0, 0},
       u"Cannot convert system time to file time: 2024-03-31 24:00:00.000",
       zyn::eInvalidArgument,
       67},
      {"weekday 7 never occurs",
       {0, 3, 7, 2, 2, 0, 0, 0},
       u"Cannot get timezone information",
       zyn::eInvalidArgument,
       245},
      {"occurrence 0 names no week",
       {0, 3, 0, 0, 2, 0, 0, 0},
       u"Cannot get timezone information",
       zyn::eInvalidArgument,
       245},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)zyn::datetime::GetTransitionTime(c.rule, 2024);
      ADD_FAILURE() << "no exception";
    } catch (const TimeSystemError& e) {
      EXPECT_EQ(Narrow(PlainDescription(e)), Narrow(c.description));
      EXPECT_EQ(e.GetCode(), c.code);
      EXPECT_EQ(e.GetLine(), c.line);
    }
  }
}

// One call of GetLocalBias. `request` is the flag's value going in and `daylight` its value coming
// out. `bias` is in minutes to add to local time to reach UTC, so zones east of Greenwich have
// negative values.
struct BiasCase {
  const char* name;
  const win::TIME_ZONE_INFORMATION* zone;
  win::FILETIME utc;
  bool request;
  int32_t bias;
  bool daylight;
};

// The bias is the base plus the daylight part: -60 - 60 = -120 in the northern summer. Each change
// is read in the time in force before it, so 02:00 standard is 01:00 UTC and 03:00 daylight is
// also 01:00 UTC. The new bias holds from the exact instant of the change, and one unit earlier
// the old one still does. In the southern zone daylight time starts later in the year than it
// ends, so it covers both January and December.
TEST(DateTimeLocalBias, DaylightDecisionOfTheYear) {
  const BiasCase cases[] = {
      {"northern July", &kNorthern, Utc(2024, 7, 15, 12), true, -120, true},
      {"northern January", &kNorthern, Utc(2024, 1, 15, 12), true, -60, false},
      {"without the request: base bias alone", &kNorthern, Utc(2024, 7, 15, 12), false, -60, false},
      {"exactly at the daylight start (02:00 standard = 01:00 UTC)", &kNorthern, Utc(2024, 3, 31, 1), true, -120, true},
      {"one unit before the daylight start", &kNorthern, Plus(Utc(2024, 3, 31, 1), -1), true, -60, false},
      {"exactly at the standard start (03:00 daylight = 01:00 UTC)", &kNorthern, Utc(2024, 10, 27, 1), true, -60,
       false},
      {"one unit before the standard start", &kNorthern, Plus(Utc(2024, 10, 27, 1), -1), true, -120, true},
      {"western July", &kWestern, Utc(2024, 7, 1), true, 240, true},
      {"western: second Sunday of March 02:00 standard = 07:00 UTC", &kWestern, Utc(2024, 3, 10, 7), true, 240, true},
      {"western: one unit before", &kWestern, Plus(Utc(2024, 3, 10, 7), -1), true, 300, false},
      {"southern January is daylight time", &kSouthern, Utc(2024, 1, 15), true, -660, true},
      {"southern July", &kSouthern, Utc(2024, 7, 1), true, -600, false},
      {"southern daylight start: 6 October 02:00 standard = 5 October 16:00 UTC", &kSouthern, Utc(2024, 10, 5, 16),
       true, -660, true},
      {"one unit before it", &kSouthern, Plus(Utc(2024, 10, 5, 16), -1), true, -600, false},
      {"southern standard start: 7 April 03:00 daylight = 6 April 16:00 UTC", &kSouthern, Utc(2024, 4, 6, 16), true,
       -600, false},
      {"one unit before it", &kSouthern, Plus(Utc(2024, 4, 6, 16), -1), true, -660, true},
      {"no daylight time: base bias and no flag", &kNoDaylight, Utc(2024, 7, 1), true, -330, false},
  };
  for (const BiasCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop, so a case cannot see the zone of the one before it.
    win::ScopedTimeZoneProvider zone(Rules(*c.zone));
    // A copy, because the call overwrites the flag with its answer and the table is const.
    bool daylight = c.request;
    EXPECT_EQ(zyn::datetime::GetLocalBias(c.utc, 2024, daylight), c.bias);
    EXPECT_EQ(daylight, c.daylight);
  }
}

TEST(DateTimeLocalBias, UsesTheRulesOfTheGivenYear) {
  // 2024 keeps daylight time, 2025 has none at 5 hours west.
  auto provider = std::make_shared<win::RuleTimeZoneProvider>(kNorthern);
  // Overrides 2025 alone. An answer of 300 can come only from this entry, because the northern
  // rules would give -120 in July.
  provider->SetYear(2025, win::MakeTimeZoneInformation(300));
  win::ScopedTimeZoneProvider zone(provider);
  bool daylight = true;
  EXPECT_EQ(zyn::datetime::GetLocalBias(Utc(2024, 7, 1), 2024, daylight), -120);
  EXPECT_TRUE(daylight);
  daylight = true;
  EXPECT_EQ(zyn::datetime::GetLocalBias(Utc(2025, 7, 1), 2025, daylight), 300);
  EXPECT_FALSE(daylight);
}

// An empty entry for a year makes the current rules step in. The two zones are chosen so the
// result tells them apart: western July is 300 - 60 = 240, northern July would be -120. The clock
// stands in January, outside western daylight time, so getting 240 also shows that the given
// instant decides and not the present moment.
TEST(DateTimeLocalBias, UnknownYearFallsBackToTheCurrentRules) {
  auto provider = std::make_shared<win::RuleTimeZoneProvider>(kNorthern);
  provider->SetYear(2024, std::nullopt).SetCurrent(kWestern);
  win::ScopedTimeZoneProvider zone(provider);
  win::FixedClock clock(win::FileTimeToUint64(Utc(2024, 1, 10)), 0);
  bool daylight = true;
  EXPECT_EQ(zyn::datetime::GetLocalBias(Utc(2024, 7, 1), 2024, daylight), 240);
  EXPECT_TRUE(daylight);

  // Current rules without daylight time.
  provider = std::make_shared<win::RuleTimeZoneProvider>(kNorthern);
  provider->SetYear(2024, std::nullopt).SetCurrent(kNoDaylight);
  // Takes over while the first provider object still exists. Locals are destroyed in reverse
  // order, so this one is gone before the outer one.
  win::ScopedTimeZoneProvider zone2(provider);
  daylight = true;
  EXPECT_EQ(zyn::datetime::GetLocalBias(Utc(2024, 7, 1), 2024, daylight), -330);
  EXPECT_FALSE(daylight);
}

// With neither year rules nor current rules there is nothing to compute from, and the Windows
// error is passed on in mapped form. The flag is cleared although the call throws, so a caller
// that catches the exception does not read its own request as an answer.
TEST(DateTimeLocalBias, NoRulesAtAllThrowsAndClearsTheFlag) {
  win::ScopedTimeZoneProvider zone(std::make_shared<win::RuleTimeZoneProvider>(std::nullopt));
  bool daylight = true;
  try {
    (void)zyn::datetime::GetLocalBias(Utc(2024, 7, 1), 2024, daylight);
    ADD_FAILURE() << "no exception";
  } catch (const TimeSystemError& e) {
    EXPECT_EQ(Narrow(PlainDescription(e)), "Cannot get timezone information");
    EXPECT_EQ(e.GetCode(), zyn::Win32ErrorToResult(win::ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(e.GetLine(), 245u);
    EXPECT_STREQ(e.GetFile(), zyn::datetime::kDateTimeFile);
  }
  EXPECT_FALSE(daylight);
}

// Only the start of daylight time is faulty. The error of the failed date conversion reaches the
// caller unchanged, and it names the date tried instead of giving the general timezone message.
TEST(DateTimeLocalBias, YearRulesWithMonth13Throw) {
  auto provider = std::make_shared<win::RuleTimeZoneProvider>(
      win::MakeTimeZoneInformation(-60, {10, 0, 5, 3}, 0, {13, 0, 2, 2}, -60));
  win::ScopedTimeZoneProvider zone(provider);
  bool daylight = true;
  try {
    (void)zyn::datetime::GetLocalBias(Utc(2024, 7, 1), 2024, daylight);
    ADD_FAILURE() << "no exception";
  } catch (const TimeSystemError& e) {
    EXPECT_EQ(Narrow(PlainDescription(e)), "Cannot convert system time to file time: 2024-13-01 02:00:00.000");
  }
  // Without the request the rules are not evaluated.
  daylight = false;
  // The same faulty rules give the base bias of -60 here, so a caller that does not ask for
  // daylight time is not affected by a bad date in them.
  EXPECT_EQ(zyn::datetime::GetLocalBias(Utc(2024, 7, 1), 2024, daylight), -60);
}

TEST(DateTimeLocalBias, OldSystemUsesTheCurrentRulesOnly) {
  // The per-year query is decided once per process, so the old system must be
  // the first thing this process sees: run it in a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process reports its verdict through its exit code. The provider holds northern rules
  // for the year and western ones as current, so 240 proves that the current rules were used; a
  // per-year query would have led to -120 and exit code 1.
  EXPECT_EXIT(
      {
        win::RTL_OSVERSIONINFOEXW vista{};
        vista.dwMajorVersion = 6;
        vista.dwMinorVersion = 0;  // no service pack: older than 6.0 SP1
        win::ScopedOsVersion version(vista);
        auto provider = std::make_shared<win::RuleTimeZoneProvider>(kNorthern);
        provider->SetCurrent(kWestern);
        win::ScopedTimeZoneProvider zone(provider);
        bool daylight = true;
        const int32_t bias = zyn::datetime::GetLocalBias(Utc(2024, 7, 1), 2024, daylight);
        std::exit(bias == 240 && daylight ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// One UTC instant and the wall clock it must give. The fields of `local` stand in SYSTEMTIME
// order, with the weekday between month and day.
struct LocalCase {
  const char* name;
  const win::TIME_ZONE_INFORMATION* zone;
  win::FILETIME utc;
  win::SYSTEMTIME local;
  bool daylight;
};

// Shifting by the bias must carry through hour, day, month and year. For example, 23:30 UTC on 31
// December 2024 plus one hour is 00:30 on Wednesday, 1 January 2025, and 02:00 on 1 March minus
// five hours is 21:00 on 29 February.
TEST(DateTimeUtcToLocal, CalendarFieldsAndFlag) {
  const LocalCase cases[] = {
      {"northern summer", &kNorthern, Utc(2024, 7, 15, 12, 0, 0, 123), {2024, 7, 1, 15, 14, 0, 0, 123}, true},
      {"northern winter", &kNorthern, Utc(2024, 1, 15, 12), {2024, 1, 1, 15, 13, 0, 0, 0}, false},
      {"into the next year", &kNorthern, Utc(2024, 12, 31, 23, 30), {2025, 1, 3, 1, 0, 30, 0, 0}, false},
      {"southern summer, next day", &kSouthern, Utc(2024, 1, 15, 20), {2024, 1, 2, 16, 7, 0, 0, 0}, true},
      {"west of UTC, previous day", &kWestern, Utc(2024, 3, 1, 2), {2024, 2, 4, 29, 21, 0, 0, 0}, false},
      {"half-hour zone", &kNoDaylight, Utc(2024, 6, 1, 0, 0, 59), {2024, 6, 6, 1, 5, 30, 59, 0}, false},
  };
  for (const LocalCase& c : cases) {
    SCOPED_TRACE(c.name);
    win::ScopedTimeZoneProvider zone(Rules(*c.zone));
    // Starts as false, yet the summer cases expect true and the daylight offset. Unlike in
    // GetLocalBias, false going in does not switch daylight time off.
    bool daylight = false;
    const win::SYSTEMTIME local = zyn::datetime::UtcToLocalSystemTime(c.utc, daylight);
    EXPECT_EQ(local.wYear, c.local.wYear);
    EXPECT_EQ(local.wMonth, c.local.wMonth);
    EXPECT_EQ(local.wDayOfWeek, c.local.wDayOfWeek);
    EXPECT_EQ(local.wDay, c.local.wDay);
    EXPECT_EQ(local.wHour, c.local.wHour);
    EXPECT_EQ(local.wMinute, c.local.wMinute);
    EXPECT_EQ(local.wSecond, c.local.wSecond);
    EXPECT_EQ(local.wMilliseconds, c.local.wMilliseconds);
    EXPECT_EQ(daylight, c.daylight);
  }
}

// Five hours west of UTC, 01:00 on the first day of 1601 would be 20:00 on the last day of 1600,
// which lies below the zero of file time and must be refused, not wrapped around.
TEST(DateTimeUtcToLocal, LocalTimeBefore1601Throws) {
  win::ScopedTimeZoneProvider zone(Rules(win::MakeTimeZoneInformation(300)));
  bool daylight = true;
  EXPECT_THROW((void)zyn::datetime::UtcToLocalSystemTime(Utc(1601, 1, 1, 1), daylight), TimeSystemError);
  // A valid local time a minute after the start of the range.
  daylight = true;
  // 05:01 UTC minus five hours is 00:01, the first full minute after the lower limit, so the limit
  // does not cut off valid times.
  const win::SYSTEMTIME local = zyn::datetime::UtcToLocalSystemTime(Utc(1601, 1, 1, 5, 1), daylight);
  EXPECT_EQ(local.wYear, 1601);
  EXPECT_EQ(local.wHour, 0);
  EXPECT_EQ(local.wMinute, 1);
  EXPECT_FALSE(daylight);
}

// The largest 64-bit value lies far above the range that can be turned into calendar fields, so
// the call has to throw and not return a made-up date.
TEST(DateTimeUtcToLocal, RefusedUtcTimeThrows) {
  bool daylight = true;
  EXPECT_THROW((void)zyn::datetime::UtcToLocalSystemTime(win::Uint64ToFileTime(~0ull), daylight), TimeSystemError);
}

// The local time of UTC instants in real zones, set through TZ, agrees with
// localtime_r: sampled over whole years, at the seconds around every change
// and across the turn of each year. The zones include changes at hh:30 and
// hh:45 local time, half-hour and 45-minute offsets, half-hour daylight
// shifts, southern zones with their summer over New Year and zones whose
// rules differ from one year to the next.
TEST(DateTimeUtcToLocal, AgreesWithTheCLibraryInManyZones) {
  // A zone name as found in the tz database, with the years to sample in it.
  struct Zone {
    const char* name;
    std::vector<uint16_t> years;
  };
  // Zones and years go together, as the rules of a zone can change: Sao Paulo is sampled from 2017
  // to 2019, across the end of daylight time there.
  const Zone zones[] = {
      {"Europe/Berlin", {2018, 2024}},
      {"Europe/London", {2019, 2024}},
      {"Europe/Lisbon", {2021}},
      {"Atlantic/Azores", {2019, 2024}},
      {"Europe/Helsinki", {2024}},
      {"America/New_York", {2019, 2024}},
      {"America/Chicago", {2021}},
      {"America/Denver", {2024}},
      {"America/Los_Angeles", {2018}},
      {"America/Phoenix", {2024}},
      {"America/Halifax", {2024}},
      {"America/St_Johns", {2010, 2019, 2024}},
      {"America/Havana", {2019, 2024}},
      {"America/Sao_Paulo", {2017, 2018, 2019}},
      {"America/Santiago", {2019, 2024}},
      {"America/Asuncion", {2018, 2019}},
      {"Australia/Sydney", {2019, 2024}},
      {"Australia/Adelaide", {2024}},
      {"Australia/Lord_Howe", {2019, 2024}},
      {"Pacific/Auckland", {2018, 2024}},
      {"Pacific/Chatham", {2018, 2024}},
      {"Asia/Kolkata", {2024}},
      {"Asia/Kathmandu", {2024}},
      {"Asia/Tehran", {2019, 2021}},
      {"Asia/Jerusalem", {2019, 2024}},
      {"Asia/Tokyo", {2024}},
  };
  // File time units of 100 nanoseconds in one second, used to go between file times and Unix
  // seconds.
  constexpr int64_t kSecond = 10'000'000;
  int checked = 0;
  for (const Zone& zone : zones) {
    // Zones without a data file are passed over. C libraries commonly treat an unknown TZ name as
    // UTC, so both sides could agree without testing the zone.
    if (::access((std::string("/usr/share/zoneinfo/") + zone.name).c_str(), R_OK) != 0) continue;
    ++checked;
    SCOPED_TRACE(zone.name);
    // Declared ahead of the provider, so the TZ setting outlasts it. localtime_r and the provider
    // must work from the same zone for the comparison to mean anything.
    zyn::testing::ScopedTz tz(zone.name);
    win::ScopedTimeZoneProvider provider(std::make_shared<win::LocalTimeZoneProvider>());
    for (uint16_t year : zone.years) {
      SCOPED_TRACE(year);
      // Unix seconds at the UTC start of the year. The subtraction is unsigned, so a year added to
      // the table must not lie before 1970.
      const int64_t begin =
          static_cast<int64_t>((win::FileTimeToUint64(Utc(year, 1, 1)) - win::kFileTimeUnixEpoch) / kSecond);
      const int64_t end =
          static_cast<int64_t>((win::FileTimeToUint64(Utc(year + 1, 1, 1)) - win::kFileTimeUnixEpoch) / kSecond);
      std::vector<int64_t> instants;
      // Every 5 hours and a few seconds, and every 20 minutes over both turns
      // of the year.
      for (int64_t t = begin; t < end; t += 5 * 3600 + 7) instants.push_back(t);
      // Two days on each side are wider than any zone's offset, so the samples include times when
      // the local year and the UTC year differ.
      for (int64_t t = begin - 2 * 86400; t < begin + 2 * 86400; t += 1200) instants.push_back(t);
      for (int64_t t = end - 2 * 86400; t < end + 2 * 86400; t += 1200) instants.push_back(t);
      // Each change of offset: the seconds around it and the hour on both sides.
      long previous = 0;
      // Walks the year hour by hour, with a day to spare at both ends, and watches the offset the
      // C library reports.
      for (int64_t t = begin - 86400; t < end + 86400; t += 3600) {
        const time_t tt = static_cast<time_t>(t);
        tm fields{};
        ASSERT_NE(::localtime_r(&tt, &fields), nullptr);
        // The first pass has no earlier offset to compare with. Later, a difference means that the
        // change happened within the past hour.
        if (t != begin - 86400 && fields.tm_gmtoff != previous) {
          // Searches that hour for the moment at which the offset stops being `previous`.
          const int64_t hi = zyn::testing::FirstSecondOfChange(t - 3600, t, previous);
          // Offsets -1 and 0 test the two sides of the switch. Those of 1800 and 3600 seconds
          // reach the edges of the skipped or repeated local time for half-hour and one-hour
          // shifts.
          for (int64_t d : {-3600, -1800, -60, -1, 0, 1, 60, 1800, 3600}) instants.push_back(hi + d);
        }
        previous = fields.tm_gmtoff;
      }
      for (int64_t t : instants) {
        const time_t tt = static_cast<time_t>(t);
        tm expected{};
        ASSERT_NE(::localtime_r(&tt, &expected), nullptr);
        const win::FILETIME utc = win::Uint64ToFileTime(win::kFileTimeUnixEpoch + static_cast<uint64_t>(t) * kSecond);
        bool daylight = false;
        const win::SYSTEMTIME local = zyn::datetime::UtcToLocalSystemTime(utc, daylight);
        // struct tm counts years from 1900 and months from 0, hence the two corrections. ASSERT
        // ends the test at the first mismatch, since one wrong rule could otherwise fail at
        // hundreds of instants; the traces name the zone and the year.
        ASSERT_EQ(local.wYear, expected.tm_year + 1900) << "unix time " << t;
        ASSERT_EQ(local.wMonth, expected.tm_mon + 1) << "unix time " << t;
        ASSERT_EQ(local.wDay, expected.tm_mday) << "unix time " << t;
        ASSERT_EQ(local.wHour, expected.tm_hour) << "unix time " << t;
        ASSERT_EQ(local.wMinute, expected.tm_min) << "unix time " << t;
        ASSERT_EQ(local.wSecond, expected.tm_sec) << "unix time " << t;
      }
    }
  }
  // With fewer than 20 of the 26 zones present the run is reported as skipped, so that a machine
  // without zone data does not show a pass. A mismatch in the zones that were checked has already
  // failed the test by then.
  if (checked < 20) GTEST_SKIP() << "zoneinfo missing (tzdata): only " << checked << " zones checked";
}

}  // namespace
