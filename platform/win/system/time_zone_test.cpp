/*
 * Puts the zone calls under a chosen clock and chosen rules, then checks the status, offset and
 * error they give. Utc turns a calendar date into a file time, ReadAt sets the clock to such a
 * time and collects what the two current-zone calls answer, and Rules wraps a rule set for
 * installing. The installed provider is shared state: a ScopedTimeZoneProvider must stay alive
 * while the calls under test run, and its end brings the earlier one back. The later tests set TZ
 * instead and compare the rules that LocalTimeZoneProvider derives with known values and with
 * localtime_r. Cases that need a zoneinfo file are skipped where it cannot be read.
 */
#include "platform/win/system/time_zone.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/win/core/error.h"
#include "platform/win/system/clock.h"
#include "testing/fake_clock.h"

namespace {

// Signed copies of the unit constants. Offsets west of UTC are negative, and a product such as
// -240 * kMinute has to stay negative to compare equal with Reading::local_minus_utc.
constexpr int64_t kMinute = static_cast<int64_t>(win::kFileTimePerMinute);
constexpr int64_t kSecond = static_cast<int64_t>(win::kFileTimePerSecond);

// Builds a file time from a UTC calendar date. The 0 after the month is the weekday slot, which is
// left at 0 whatever the date. A date that cannot be converted throws, so a typing error in a
// table stops the test instead of comparing against a meaningless time.
uint64_t Utc(uint16_t year, uint16_t month, uint16_t day, uint16_t hour = 0, uint16_t minute = 0, uint16_t second = 0) {
  const win::SYSTEMTIME st{year, month, 0, day, hour, minute, second, 0};
  win::FILETIME ft{};
  if (!win::SystemTimeToFileTime(&st, &ft)) throw std::invalid_argument("bad test date");
  return win::FileTimeToUint64(ft);
}

// What the current-zone calls say when the clock shows `utc`.
struct Reading {
  uint32_t id;
  int64_t local_minus_utc;  // 100-ns units; 0 when the conversion failed
  bool converted;
};

// Shows `utc` on the clock and also converts `utc`, so the status and the offset both describe the
// same instant. GetTimeZoneInformation takes no time argument, which is why the clock has to be
// fixed first and must live until both calls are done. The zone is whichever provider the caller
// has installed.
Reading ReadAt(uint64_t utc) {
  win::FixedClock clock(utc, 0);
  win::TIME_ZONE_INFORMATION tz{};
  Reading r{};
  r.id = win::GetTimeZoneInformation(&tz);
  const win::FILETIME in = win::Uint64ToFileTime(utc);
  win::FILETIME out{};
  r.converted = win::FileTimeToLocalFileTime(&in, &out);
  // The subtraction is unsigned and wraps for zones west of UTC; the cast turns it back into a
  // negative number. Four hours west gives 2^64 - 144,000,000,000, which reads as
  // -144,000,000,000.
  if (r.converted) r.local_minus_utc = static_cast<int64_t>(win::FileTimeToUint64(out) - utc);
  return r;
}

std::shared_ptr<win::RuleTimeZoneProvider> Rules(const win::TIME_ZONE_INFORMATION& tz) {
  return std::make_shared<win::RuleTimeZoneProvider>(tz);
}

// Central Europe: last Sunday of March 02:00 to last Sunday of October 03:00.
const win::TIME_ZONE_INFORMATION kBerlin = win::MakeTimeZoneInformation(-60, {10, 0, 5, 3}, 0, {3, 0, 5, 2}, -60);
// Eastern North America: second Sunday of March to first Sunday of November.
const win::TIME_ZONE_INFORMATION kNewYork = win::MakeTimeZoneInformation(300, {11, 0, 1, 2}, 0, {3, 0, 2, 2}, -60);
// South-eastern Australia: daylight from the first Sunday of October to the first Sunday of April.
const win::TIME_ZONE_INFORMATION kSydney = win::MakeTimeZoneInformation(-600, {4, 0, 1, 3}, 0, {10, 0, 1, 2}, -60);

// One instant in one zone with the expected answers. `zone` points at a namespace-scope constant,
// so the pointer stays valid for the whole table.
struct BiasCase {
  const char* name;
  const win::TIME_ZONE_INFORMATION* zone;
  uint64_t utc;
  uint32_t id;
  // Opposite in sign to the bias fields, because UTC = local + bias. For kBerlin in summer the
  // biases are -60 and -60, so local time is 120 minutes ahead.
  int64_t offset_minutes;  // local - UTC
};

// A rule's hour is wall time under the offset in force before the change. New York enters daylight
// time at 02:00 standard, 300 minutes behind UTC, so at 07:00 UTC; it leaves at 02:00 daylight,
// 240 minutes behind, so at 06:00 UTC.
TEST(TimeZoneRules, DaylightDecisionAndBias) {
  // Most changes come as a pair, the exact instant and one second before it, to pin which side the
  // boundary belongs to. In the southern zone the daylight start falls later in the year than the
  // standard start, so daylight time runs across New Year and January must count as daylight.
  const BiasCase cases[] = {
      {"northern July", &kBerlin, Utc(2024, 7, 1, 12), win::TIME_ZONE_ID_DAYLIGHT, 120},
      {"northern January", &kBerlin, Utc(2024, 1, 15, 12), win::TIME_ZONE_ID_STANDARD, 60},
      {"second before the daylight start (02:00 local = 01:00 UTC)", &kBerlin, Utc(2024, 3, 31, 0, 59, 59),
       win::TIME_ZONE_ID_STANDARD, 60},
      {"exactly at the daylight start", &kBerlin, Utc(2024, 3, 31, 1), win::TIME_ZONE_ID_DAYLIGHT, 120},
      {"second before the standard start (03:00 daylight = 01:00 UTC)", &kBerlin, Utc(2024, 10, 27, 0, 59, 59),
       win::TIME_ZONE_ID_DAYLIGHT, 120},
      {"exactly at the standard start", &kBerlin, Utc(2024, 10, 27, 1), win::TIME_ZONE_ID_STANDARD, 60},
      {"second Sunday of March 2024 is the 10th", &kNewYork, Utc(2024, 3, 10, 7), win::TIME_ZONE_ID_DAYLIGHT, -240},
      {"a second before it", &kNewYork, Utc(2024, 3, 10, 6, 59, 59), win::TIME_ZONE_ID_STANDARD, -300},
      {"first Sunday of November 2024 is the 3rd", &kNewYork, Utc(2024, 11, 3, 6), win::TIME_ZONE_ID_STANDARD, -300},
      {"southern January", &kSydney, Utc(2024, 1, 15), win::TIME_ZONE_ID_DAYLIGHT, 660},
      {"southern July", &kSydney, Utc(2024, 7, 1), win::TIME_ZONE_ID_STANDARD, 600},
      {"southern standard start, 7 April 03:00 daylight", &kSydney, Utc(2024, 4, 6, 16), win::TIME_ZONE_ID_STANDARD,
       600},
      {"a second before it", &kSydney, Utc(2024, 4, 6, 15, 59, 59), win::TIME_ZONE_ID_DAYLIGHT, 660},
      {"southern daylight start, 6 October 02:00 standard", &kSydney, Utc(2024, 10, 5, 16), win::TIME_ZONE_ID_DAYLIGHT,
       660},
      {"a second before it", &kSydney, Utc(2024, 10, 5, 15, 59, 59), win::TIME_ZONE_ID_STANDARD, 600},
  };
  for (const BiasCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Installed anew for each row and removed at the end of the iteration, so no row sees the zone
    // of the one before.
    win::ScopedTimeZoneProvider zone(Rules(*c.zone));
    const Reading r = ReadAt(c.utc);
    EXPECT_EQ(r.id, c.id);
    // Leaves the test on failure, since local_minus_utc would only hold its initial 0 and the next
    // comparison would mislead.
    ASSERT_TRUE(r.converted);
    EXPECT_EQ(r.local_minus_utc, c.offset_minutes * kMinute);
  }
}

// A daylight start rule and the UTC instant it must resolve to.
struct RuleDateCase {
  const char* name;
  win::TransitionRule rule;
  // The start is given in standard time, one hour ahead of UTC, so it lies one hour earlier in
  // UTC. The fourth Wednesday of May 2024 is the 22nd, and 00:00 local on that day is 23:00 UTC on
  // the 21st.
  uint64_t starts_at;  // UTC, with base bias -60 and daylight bias -60
};

TEST(TimeZoneRules, TransitionDates) {
  // Occurrence 5 stands for the last such weekday, whether the month has four or five of them.
  // February 2023 has Sundays on the 5th, 12th, 19th and 26th, so the rule must settle on the 26th
  // and not run into March.
  const RuleDateCase cases[] = {
      {"last Sunday of March 2024 is the 31st", {3, 0, 5, 2}, Utc(2024, 3, 31, 1)},
      {"occurrence 5 in a month with four Sundays: February 2023 ends on the 26th", {2, 0, 5, 2}, Utc(2023, 2, 26, 1)},
      {"month starting on the rule's weekday: 1 September 2024 is a Sunday", {9, 0, 1, 2}, Utc(2024, 9, 1, 1)},
      {"fourth Wednesday of May 2024", {5, 3, 4, 0}, Utc(2024, 5, 21, 23)},
      {"last Saturday of February in a leap year: 29 February 2020", {2, 6, 5, 12}, Utc(2020, 2, 29, 11)},
      {"minutes of the rule count", {6, 1, 1, 2, 30}, Utc(2024, 6, 3, 1, 30)},
  };
  for (const RuleDateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Daylight from the rule to the end of December.
    const auto tz = win::MakeTimeZoneInformation(-60, {12, 0, 5, 23, 59}, 0, c.rule, -60);
    win::ScopedTimeZoneProvider zone(Rules(tz));
    // One file-time unit, 100 ns, before the start must still be standard time. The pair of checks
    // therefore fixes the transition to the exact unit, finer than the one-second steps of the
    // bias table.
    EXPECT_EQ(ReadAt(c.starts_at - 1).id, win::TIME_ZONE_ID_STANDARD);
    EXPECT_EQ(ReadAt(c.starts_at).id, win::TIME_ZONE_ID_DAYLIGHT);
  }
}

// Without transition dates there is no daylight or standard period to report, so the status is
// UNKNOWN while the conversion still works. A bias of 210 gives local time 210 minutes behind UTC.
TEST(TimeZoneRules, ZoneWithoutDaylightTimeUsesTheBaseBias) {
  win::ScopedTimeZoneProvider zone(Rules(win::MakeTimeZoneInformation(210)));  // 3:30 west of UTC
  const Reading r = ReadAt(Utc(2024, 7, 1));
  EXPECT_EQ(r.id, win::TIME_ZONE_ID_UNKNOWN);
  ASSERT_TRUE(r.converted);
  EXPECT_EQ(r.local_minus_utc, -210 * kMinute);
}

// Reading a year's rules hands them over without evaluating them, unlike the current-zone calls,
// which refuse the same month 13 in RulesThatCannotBeEvaluatedAreInvalid. No clock is fixed here
// because the year is an argument.
TEST(TimeZoneRules, ForYearGivesTheYearsRulesUnchecked) {
  const auto faulty = win::MakeTimeZoneInformation(-60, {13, 0, 1, 3}, 0, {3, 0, 5, 2}, -60);
  auto provider = std::make_shared<win::RuleTimeZoneProvider>(kBerlin);
  // 2030 gets rules of its own and 2031 is marked as having none; other years, such as 2024, keep
  // the provider's base rules.
  provider->SetYear(2030, faulty).SetYear(2031, std::nullopt);
  win::ScopedTimeZoneProvider zone(provider);

  win::TIME_ZONE_INFORMATION tz{};
  ASSERT_TRUE(win::GetTimeZoneInformationForYear(2024, &tz));
  // Compares biases, dates and both name arrays in one go.
  EXPECT_EQ(std::memcmp(&tz, &kBerlin, sizeof(tz)), 0);
  ASSERT_TRUE(win::GetTimeZoneInformationForYear(2030, &tz));
  EXPECT_EQ(tz.StandardDate.wMonth, 13);  // passed on for the caller to reject

  win::TIME_ZONE_INFORMATION untouched{};
  // A marker value: if the failing call wrote to its output, the Bias check below would no longer
  // find 12345.
  untouched.Bias = 12345;
  tz = untouched;
  // Cleared first so that the code read afterwards must come from this call and not from an
  // earlier one.
  win::SetLastError(0);
  EXPECT_FALSE(win::GetTimeZoneInformationForYear(2031, &tz));
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(tz.Bias, 12345);
  // 1600 lies just before 1601, where file times begin, and 30828 just after 30827, the last year
  // a SYSTEMTIME can hold. They give a different error from 2031, which is a valid year without
  // rules.
  for (uint16_t year : {0, 1600, 30828}) {
    SCOPED_TRACE(year);
    win::SetLastError(0);
    EXPECT_FALSE(win::GetTimeZoneInformationForYear(year, &tz));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  }
  win::SetLastError(0);
  EXPECT_FALSE(win::GetTimeZoneInformationForYear(2024, nullptr));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
}

// The current zone and the rules of a year are separate answers of a provider. The instant is in
// July, where kBerlin would report daylight time and 120 minutes; getting UNKNOWN and 330 shows
// that the current rules were used, while the query for 2024 still returns kBerlin's bias.
TEST(TimeZoneRules, CurrentRulesMayDifferFromTheYears) {
  auto provider = std::make_shared<win::RuleTimeZoneProvider>(kBerlin);
  provider->SetCurrent(win::MakeTimeZoneInformation(-330));  // 5:30 east, no daylight time
  win::ScopedTimeZoneProvider zone(provider);
  const Reading r = ReadAt(Utc(2024, 7, 1));
  EXPECT_EQ(r.id, win::TIME_ZONE_ID_UNKNOWN);
  EXPECT_EQ(r.local_minus_utc, 330 * kMinute);
  win::TIME_ZONE_INFORMATION tz{};
  ASSERT_TRUE(win::GetTimeZoneInformationForYear(2024, &tz));
  EXPECT_EQ(tz.Bias, -60);
}

// A provider without current rules makes both calls fail with the same error, even though it still
// has base rules for the years. The markers 777 and 99 show that neither output is touched on
// failure.
TEST(TimeZoneRules, UnknownCurrentZoneFailsBothCalls) {
  auto provider = std::make_shared<win::RuleTimeZoneProvider>(kBerlin);
  provider->SetCurrent(std::nullopt);
  win::ScopedTimeZoneProvider zone(provider);
  win::TIME_ZONE_INFORMATION tz{};
  tz.Bias = 777;
  win::SetLastError(0);
  EXPECT_EQ(win::GetTimeZoneInformation(&tz), win::TIME_ZONE_ID_INVALID);
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(tz.Bias, 777);
  const win::FILETIME in = win::Uint64ToFileTime(Utc(2024, 7, 1));
  win::FILETIME out = win::Uint64ToFileTime(99);
  win::SetLastError(0);
  EXPECT_FALSE(win::FileTimeToLocalFileTime(&in, &out));
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(win::FileTimeToUint64(out), 99u);
}

// Each entry spoils exactly one field, by a value just outside its range. The first five spoil the
// standard rule and the last one the daylight rule, so both dates have to be checked even though
// July lies between the two changes.
TEST(TimeZoneRules, RulesThatCannotBeEvaluatedAreInvalid) {
  const win::TIME_ZONE_INFORMATION faulty[] = {
      win::MakeTimeZoneInformation(-60, {13, 0, 1, 3}, 0, {3, 0, 5, 2}, -60),      // month 13
      win::MakeTimeZoneInformation(-60, {10, 7, 1, 3}, 0, {3, 0, 5, 2}, -60),      // weekday 7
      win::MakeTimeZoneInformation(-60, {10, 0, 0, 3}, 0, {3, 0, 5, 2}, -60),      // occurrence 0
      win::MakeTimeZoneInformation(-60, {10, 0, 6, 3}, 0, {3, 0, 5, 2}, -60),      // occurrence 6
      win::MakeTimeZoneInformation(-60, {10, 0, 5, 24}, 0, {3, 0, 5, 2}, -60),     // hour 24
      win::MakeTimeZoneInformation(-60, {10, 0, 5, 3}, 0, {3, 0, 5, 2, 60}, -60),  // minute 60
  };
  for (size_t i = 0; i < std::size(faulty); ++i) {
    SCOPED_TRACE(i);
    win::ScopedTimeZoneProvider zone(Rules(faulty[i]));
    // Shows the same instant that is converted below, and has to outlive both calls.
    win::FixedClock clock(Utc(2024, 7, 1), 0);
    win::TIME_ZONE_INFORMATION tz{};
    win::SetLastError(0);
    EXPECT_EQ(win::GetTimeZoneInformation(&tz), win::TIME_ZONE_ID_INVALID);
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
    const win::FILETIME in = win::Uint64ToFileTime(Utc(2024, 7, 1));
    win::FILETIME out{};
    EXPECT_FALSE(win::FileTimeToLocalFileTime(&in, &out));
  }
}

// Covers both ends of the file-time range, for the result as well as for the input. The zones used
// have no transitions, so the offset does not depend on the date and no clock needs fixing.
TEST(TimeZoneRules, LocalFileTimeOutsideTheRangeIsRefused) {
  {
    win::ScopedTimeZoneProvider zone(Rules(win::MakeTimeZoneInformation(300)));
    // The local value would be 5 units minus five hours, which is negative and has no unsigned
    // representation.
    const win::FILETIME in = win::Uint64ToFileTime(5);  // 5:00 west of 1601-01-01 00:00 is before it
    win::FILETIME out{};
    win::SetLastError(0);
    EXPECT_FALSE(win::FileTimeToLocalFileTime(&in, &out));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  }
  {
    win::ScopedTimeZoneProvider zone(Rules(win::MakeTimeZoneInformation(-60)));
    // Zero is a valid input: one hour east of UTC it becomes 36,000,000,000 units.
    const win::FILETIME in = win::Uint64ToFileTime(0);
    win::FILETIME out{};
    ASSERT_TRUE(win::FileTimeToLocalFileTime(&in, &out));
    EXPECT_EQ(win::FileTimeToUint64(out), static_cast<uint64_t>(60 * kMinute));
    // The input is still in range here, but the added hour pushes the result past the maximum. The
    // next case fails on the input itself.
    const win::FILETIME max = win::Uint64ToFileTime(win::kMaxFileTime);
    EXPECT_FALSE(win::FileTimeToLocalFileTime(&max, &out));
    const win::FILETIME over = win::Uint64ToFileTime(win::kMaxFileTime + 1);
    EXPECT_FALSE(win::FileTimeToLocalFileTime(&over, &out));
    EXPECT_FALSE(win::FileTimeToLocalFileTime(nullptr, &out));
    EXPECT_FALSE(win::FileTimeToLocalFileTime(&in, nullptr));
  }
  // Runs after both scopes have ended, so it meets the provider that was installed before the
  // test; a null output is refused with the INVALID status.
  EXPECT_EQ(win::GetTimeZoneInformation(nullptr), win::TIME_ZONE_ID_INVALID);
}

// Compares shared pointers, so the very same provider object must come back, not merely one with
// equal rules. The inner scope ends first and restores `outer`; then `outer` gives way to
// `before`.
TEST(TimeZoneRules, ScopedProvidersNestAndRestore) {
  const auto before = win::CurrentTimeZoneProvider();
  ASSERT_NE(before, nullptr);
  {
    auto outer = Rules(kBerlin);
    win::ScopedTimeZoneProvider a(outer);
    {
      auto inner = Rules(kSydney);
      win::ScopedTimeZoneProvider b(inner);
      EXPECT_EQ(win::CurrentTimeZoneProvider(), inner);
    }
    EXPECT_EQ(win::CurrentTimeZoneProvider(), outer);
  }
  EXPECT_EQ(win::CurrentTimeZoneProvider(), before);
  // A null provider is refused by the constructor. No destructor runs for an object whose
  // constructor threw, so the check after it makes sure the current provider was left in place.
  EXPECT_THROW({ win::ScopedTimeZoneProvider bad(nullptr); }, std::invalid_argument);
  EXPECT_EQ(win::CurrentTimeZoneProvider(), before);
}

// ---------------------------------------------------------------------------
// The Linux provider, on zones set through TZ.

bool HaveZone(const std::string& name) { return ::access(("/usr/share/zoneinfo/" + name).c_str(), R_OK) == 0; }

// Takes the text up to the first NUL instead of all 32 units, so the result compares equal to a
// plain literal. The array must therefore contain a terminator.
std::u16string Name(const char16_t (&name)[32]) { return std::u16string(name); }

// A TZ setting with the rules expected for one year. The biases are in minutes to be added to
// local time to reach UTC, so zones east of Greenwich have negative ones.
struct ProbeCase {
  const char* tz;  // a zoneinfo name, or a POSIX rule text starting with '<' or a letter and holding digits
  bool needs_zoneinfo;
  uint16_t year;
  int32_t bias;
  int32_t daylight_bias;
  win::TransitionRule daylight;  // wMonth 0: none
  win::TransitionRule standard;
  const char16_t* standard_name;
  const char16_t* daylight_name;
};

// Asks the provider directly, without installing it. A POSIX text counts hours west of UTC, the
// same sign as Bias: "EST5" gives 300, "XST-5:45" gives -345. Lord Howe moves by only half an
// hour, so its daylight bias is -30 and not the usual -60.
TEST(LocalTimeZoneProvider, ExpressesTheYearAsRules) {
  const ProbeCase cases[] = {
      {"Europe/Berlin", true, 2024, -60, -60, {3, 0, 5, 2}, {10, 0, 5, 3}, u"CET", u"CEST"},
      {"America/New_York", true, 2024, 300, -60, {3, 0, 2, 2}, {11, 0, 1, 2}, u"EST", u"EDT"},
      {"Australia/Sydney", true, 2024, -600, -60, {10, 0, 1, 2}, {4, 0, 1, 3}, u"AEST", u"AEDT"},
      {"UTC", true, 2024, 0, 0, {}, {}, u"UTC", u""},
      {"Asia/Tokyo", true, 2024, -540, 0, {}, {}, u"JST", u""},
      {"Australia/Lord_Howe", true, 2024, -630, -30, {10, 0, 1, 2}, {4, 0, 1, 2}, u"+1030", u"+11"},
      {"EST5EDT,M3.2.0,M11.1.0", false, 2024, 300, -60, {3, 0, 2, 2}, {11, 0, 1, 2}, u"EST", u"EDT"},
      {"<-0330>3:30", false, 2024, 210, 0, {}, {}, u"-0330", u""},
      {"XST-5:45", false, 2024, -345, 0, {}, {}, u"XST", u""},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.tz);
    // Skips the single row. GTEST_SKIP would leave the whole test and lose the POSIX rows at the
    // end, which need no zoneinfo file.
    if (c.needs_zoneinfo && !HaveZone(c.tz)) {
      std::printf("zoneinfo for %s missing; case skipped\n", c.tz);
      continue;
    }
    // TZ has to be set before the provider is asked and stay set until it has answered.
    zyn::testing::ScopedTz tz(c.tz);
    win::LocalTimeZoneProvider provider;
    const std::optional<win::TIME_ZONE_INFORMATION> rules = provider.RulesForYear(c.year);
    ASSERT_TRUE(rules.has_value());
    EXPECT_EQ(rules->Bias, c.bias);
    EXPECT_EQ(rules->StandardBias, 0);
    EXPECT_EQ(rules->DaylightBias, c.daylight_bias);
    // Year 0 marks a yearly rule, in which wDay is the occurrence of the weekday (1 to 5) and not
    // a day of the month.
    EXPECT_EQ(rules->DaylightDate.wYear, 0);
    EXPECT_EQ(rules->DaylightDate.wMonth, c.daylight.month);
    EXPECT_EQ(rules->DaylightDate.wDayOfWeek, c.daylight.day_of_week);
    EXPECT_EQ(rules->DaylightDate.wDay, c.daylight.occurrence);
    EXPECT_EQ(rules->DaylightDate.wHour, c.daylight.hour);
    EXPECT_EQ(rules->DaylightDate.wMinute, c.daylight.minute);
    EXPECT_EQ(rules->StandardDate.wMonth, c.standard.month);
    EXPECT_EQ(rules->StandardDate.wDayOfWeek, c.standard.day_of_week);
    EXPECT_EQ(rules->StandardDate.wDay, c.standard.occurrence);
    EXPECT_EQ(rules->StandardDate.wHour, c.standard.hour);
    EXPECT_EQ(rules->StandardDate.wMinute, c.standard.minute);
    EXPECT_EQ(Name(rules->StandardName), c.standard_name);
    EXPECT_EQ(Name(rules->DaylightName), c.daylight_name);
  }
}

// A single provider answers for three years and then under another TZ. Anything it remembers must
// be kept apart by year and by zone, or one of the later answers would repeat an earlier one.
TEST(LocalTimeZoneProvider, YearsAreKeptApartAndFollowTz) {
  if (!HaveZone("America/Sao_Paulo")) GTEST_SKIP() << "zoneinfo for America/Sao_Paulo missing";
  win::LocalTimeZoneProvider provider;
  {
    zyn::testing::ScopedTz tz("America/Sao_Paulo");
    // 2018: daylight until 18 February, again from 4 November 00:00.
    const auto y2018 = provider.RulesForYear(2018);
    ASSERT_TRUE(y2018.has_value());
    EXPECT_EQ(y2018->Bias, 180);
    EXPECT_EQ(y2018->DaylightDate.wMonth, 11);
    EXPECT_EQ(y2018->DaylightDate.wHour, 0);
    EXPECT_EQ(y2018->StandardDate.wMonth, 2);
    // 2019: daylight time ends in February and never returns; the missing
    // start becomes 1 January 00:00.
    const auto y2019 = provider.RulesForYear(2019);
    ASSERT_TRUE(y2019.has_value());
    EXPECT_EQ(y2019->StandardDate.wMonth, 2);
    EXPECT_EQ(y2019->DaylightDate.wMonth, 1);
    // The first occurrence, not the date. Together with weekday 2 it means the first Tuesday of
    // January, which in 2019 is the 1st.
    EXPECT_EQ(y2019->DaylightDate.wDay, 1);
    EXPECT_EQ(y2019->DaylightDate.wDayOfWeek, 2);  // 1 January 2019 was a Tuesday
    EXPECT_EQ(y2019->DaylightDate.wHour, 0);
    // 2020: none at all.
    const auto y2020 = provider.RulesForYear(2020);
    ASSERT_TRUE(y2020.has_value());
    EXPECT_EQ(y2020->DaylightDate.wMonth, 0);
    EXPECT_EQ(y2020->StandardDate.wMonth, 0);
  }
  // The scope above has already ended, so this replaces the restored TZ. 2018 is asked for again
  // on purpose: the answer for that year was a bias of 180 before and must be 0 now.
  zyn::testing::ScopedTz utc("UTC0");
  const auto after = provider.RulesForYear(2018);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Bias, 0);
  EXPECT_EQ(after->DaylightDate.wMonth, 0);
  EXPECT_FALSE(provider.RulesForYear(1600).has_value());
  EXPECT_FALSE(provider.RulesForYear(30828).has_value());
}

// The rules, evaluated by the current-zone calls, give the offset that
// localtime_r gives, at every sampled instant and around each change.
TEST(LocalTimeZoneProvider, RulesReproduceTheCLibrary) {
  // Mixes both hemispheres, offsets that are not whole hours, a half-hour daylight shift and a
  // zone without daylight time. The last entry is a rule text, so at least one zone is checked on
  // a machine without zoneinfo.
  const char* zones[] = {"Europe/Berlin", "America/New_York",    "Australia/Sydney",
                         "Europe/Dublin", "Australia/Lord_Howe", "America/Sao_Paulo",
                         "Asia/Kolkata",  "America/St_Johns",    "EST5EDT,M3.2.0,M11.1.0"};
  const uint16_t years[] = {2018, 2019, 2024, 2037};
  int checked_zones = 0;
  for (const char* name : zones) {
    SCOPED_TRACE(name);
    // Only the rule text in the list contains a comma; the others name files that may be absent.
    const bool posix_rule = std::strchr(name, ',') != nullptr;
    if (!posix_rule && !HaveZone(name)) continue;
    ++checked_zones;
    zyn::testing::ScopedTz tz(name);
    win::ScopedTimeZoneProvider zone(std::make_shared<win::LocalTimeZoneProvider>());
    for (uint16_t year : years) {
      SCOPED_TRACE(year);
      // Unix seconds of 2 January, with 30 December as the end. The day kept free on either side
      // makes the local year equal the UTC year for every sample: 2 January 00:00 UTC is still 1
      // January in New York.
      const int64_t begin = static_cast<int64_t>((Utc(year, 1, 2) - win::kFileTimeUnixEpoch) / win::kFileTimePerSecond);
      const int64_t end = static_cast<int64_t>((Utc(year, 12, 30) - win::kFileTimeUnixEpoch) / win::kFileTimePerSecond);
      long previous = 0;
      // The step is 10,817 seconds. The odd 17 seconds make the samples drift through the day:
      // eight steps are one day and 136 seconds.
      for (int64_t t = begin; t < end; t += 3 * 3600 + 17) {
        const time_t tt = static_cast<time_t>(t);
        tm fields{};
        ASSERT_NE(::localtime_r(&tt, &fields), nullptr);
        // Around a change, check the seconds just before and after it too.
        int64_t probes[3] = {t, t, t};
        // The first sample has no predecessor, so `previous` is not yet meaningful there. Later a
        // different offset means that a change lies between the last sample and this one.
        // `previous` must be updated only after the search, which needs the old offset.
        if (t != begin && fields.tm_gmtoff != previous) {
          const int64_t hi = zyn::testing::FirstSecondOfChange(t - (3 * 3600 + 17), t, previous);
          probes[1] = hi - 1;
          probes[2] = hi;
        }
        previous = fields.tm_gmtoff;
        // Without a change all three entries are the same instant, and the repeats cost only time.
        for (int64_t p : probes) {
          const time_t pt = static_cast<time_t>(p);
          tm f{};
          ::localtime_r(&pt, &f);
          // Back from Unix seconds to file time, the reverse of the conversion used for `begin`.
          const uint64_t utc = win::kFileTimeUnixEpoch + static_cast<uint64_t>(p) * win::kFileTimePerSecond;
          const Reading r = ReadAt(utc);
          ASSERT_TRUE(r.converted) << p;
          // Whole minutes: the rules carry minutes only.
          ASSERT_EQ(r.local_minus_utc, static_cast<int64_t>(f.tm_gmtoff / 60) * 60 * kSecond) << "unix time " << p;
        }
      }
    }
  }
  // The rule text is always counted, so 1 means that no zoneinfo zone was found. The checks made
  // so far stand, but the run is reported as skipped and not as a full pass.
  if (checked_zones <= 1) GTEST_SKIP() << "zoneinfo missing; only POSIX rule texts were checked";
}

}  // namespace
