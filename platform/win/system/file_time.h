// platform/win/system/file_time.h
//
// Windows time records and the calendar conversions between them: `FILETIME`
// (100-ns intervals since 1601-01-01 00:00 UTC, split into two 32-bit halves),
// `SYSTEMTIME` (broken-down calendar fields) and `win::SystemTimeToFileTime` /
// `win::FileTimeToSystemTime`, which validate like the originals and report
// ERROR_INVALID_PARAMETER through the last error.
//
//   win::SYSTEMTIME st{2024, 3, 0, 31, 2, 0, 0, 0};
//   win::FILETIME ft;
//   if (!win::SystemTimeToFileTime(&st, &ft)) return win::GetLastError();
#pragma once

#include <cstdint>

namespace win {

// A point in time as 100-ns intervals since 1601-01-01 00:00:00 (UTC for
// system times, local for "local file times"). Valid values are 0 to
// kMaxFileTime; the conversions reject anything above.
struct FILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
};
static_assert(sizeof(FILETIME) == 8);

// Calendar fields of a time. wMonth is 1-12, wDayOfWeek 0 (Sunday) to 6,
// wDay 1-31; the rest as their names say. Every field is 16 bits.
struct SYSTEMTIME {
  uint16_t wYear;
  uint16_t wMonth;
  uint16_t wDayOfWeek;
  uint16_t wDay;
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);

// FILETIME of the POSIX epoch, 1970-01-01 00:00:00 UTC.
inline constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;
// FILETIME units per second and per minute.
inline constexpr uint64_t kFileTimePerSecond = 10000000ull;
inline constexpr uint64_t kFileTimePerMinute = 600000000ull;
// The largest FILETIME the conversions accept: 30828-09-14 02:48:05.4775807.
inline constexpr uint64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFull;
// The year range SystemTimeToFileTime accepts.
inline constexpr uint16_t kMinSystemTimeYear = 1601;
inline constexpr uint16_t kMaxSystemTimeYear = 30827;

// win::FileTimeToUint64() / win::Uint64ToFileTime()
//
// Joins the two halves into one 64-bit count and splits it again.
constexpr uint64_t FileTimeToUint64(const FILETIME& ft) noexcept {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
constexpr FILETIME Uint64ToFileTime(uint64_t value) noexcept {
  return FILETIME{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}

// win::SystemTimeToFileTime()
//
// Converts calendar fields to a FILETIME. wDayOfWeek is ignored. Fails
// (returns false, last error ERROR_INVALID_PARAMETER, `*out` unchanged) when a
// pointer is null or a field is out of range: year outside 1601-30827, month
// outside 1-12, a day that the month does not have (29 February only in leap
// years), hour > 23, minute or second > 59, millisecond > 999. On success the
// last error is left as it was. Thread-safe.
bool SystemTimeToFileTime(const SYSTEMTIME* in, FILETIME* out) noexcept;

// win::FileTimeToSystemTime()
//
// Converts a FILETIME to calendar fields, day of week included; the 100-ns
// remainder below a millisecond is dropped. Fails (false, last error
// ERROR_INVALID_PARAMETER, `*out` unchanged) when a pointer is null or the
// value is above kMaxFileTime. Thread-safe.
bool FileTimeToSystemTime(const FILETIME* in, SYSTEMTIME* out) noexcept;

// win::IsGregorianLeapYear() / win::DaysInMonth()
//
// Calendar helpers the conversions and the time-zone code share. DaysInMonth
// takes the month 1-12 and gives 0 for any other month.
constexpr bool IsGregorianLeapYear(uint32_t year) noexcept {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}
constexpr uint16_t DaysInMonth(uint32_t month, uint32_t year) noexcept {
  constexpr uint16_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return (month == 2 && IsGregorianLeapYear(year)) ? 29 : kDays[month - 1];
}

}  // namespace win
