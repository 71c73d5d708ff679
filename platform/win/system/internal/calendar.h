// platform/win/system/internal/calendar.h
//
// Internal to platform_win_system: proleptic Gregorian day counts from
// 1601-01-01 (day 0, a Monday), shared by the FILETIME conversions and the
// time-zone rules. Callers outside this folder use file_time.h instead.
//
//   int64_t d = win::detail::DaysSince1601(2024, 3, 31);  // then * 864000000000
#pragma once

#include <cstdint>

namespace win::detail {

struct CivilDate {
  int64_t year;
  uint32_t month;  // 1-12
  uint32_t day;    // 1-31
};

// Days from 1601-01-01 to 1970-01-01.
inline constexpr int64_t kDays1601To1970 = 134774;

// Days since 1601-01-01 of the given date (month 1-12, day 1-31; no range
// check). Works for any year >= 1 by counting in 400-year eras.
constexpr int64_t DaysSince1601(int64_t year, uint32_t month, uint32_t day) noexcept {
  // Count years from March so that the leap day is the last day of a year.
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t era = y / 400;
  const int64_t year_of_era = y - era * 400;
  const int64_t month_from_march = month > 2 ? month - 3 : month + 9;
  const int64_t day_of_year = (153 * month_from_march + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 719468 = days from 0000-03-01 to 1970-01-01.
  return era * 146097 + day_of_era - 719468 + kDays1601To1970;
}

// The date of day `days` since 1601-01-01 (days >= 0).
constexpr CivilDate CivilFromDaysSince1601(int64_t days) noexcept {
  const int64_t z = days - kDays1601To1970 + 719468;
  const int64_t era = z / 146097;
  const int64_t day_of_era = z - era * 146097;
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t month_from_march = (5 * day_of_year + 2) / 153;
  const uint32_t day = static_cast<uint32_t>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  const uint32_t month = static_cast<uint32_t>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{year, month, day};
}

// Day of week (0 = Sunday) of day `days` since 1601-01-01, a Monday.
constexpr uint16_t DayOfWeekSince1601(int64_t days) noexcept { return static_cast<uint16_t>((days + 1) % 7); }

static_assert(DaysSince1601(1601, 1, 1) == 0);
static_assert(DaysSince1601(1970, 1, 1) == kDays1601To1970);
static_assert(CivilFromDaysSince1601(kDays1601To1970).year == 1970);

}  // namespace win::detail
