// zyn/datetime/datetime.h
//
// The framework's date and time functions (`zyn::datetime`): calendar helpers,
// the checked conversions between Windows system times and file times that
// throw `zyn::datetime::TimeSystemError`, the transition dates of time-zone
// rules, the local bias of a UTC time under the rules of its own year, and the
// conversion of a UTC time to local calendar fields. Trace file names and the
// trace file banner and footer are built on these.
//
//   bool daylight = false;
//   win::SYSTEMTIME local = zyn::datetime::UtcToLocalSystemTime(utc, daylight);
#pragma once

#include <cstdint>

#include "platform/win/system/file_time.h"
#include "zyn/base/exception.h"

namespace zyn::datetime {

// The source named by every TimeSystemError these functions throw, and the
// lines they carry.
inline constexpr const char kDateTimeFile[] = "zyn/datetime/datetime.cpp";
inline constexpr uint32_t kSystemTimeToFileTimeLine = 67;
inline constexpr uint32_t kFileTimeToSystemTimeLine = 74;
inline constexpr uint32_t kTimeZoneLine = 245;

// FILETIME units per minute.
inline constexpr int64_t kFileTimeUnitsPerMinute = 600000000;

// zyn::datetime::IsLeapYear()
//
// True when `year` is divisible by 4 and not by 100, or divisible by 400.
constexpr bool IsLeapYear(uint32_t year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// zyn::datetime::GetDaysInMonth()
//
// The days of month `month` (0-based: 0 January ... 11 December) in `year`:
// 31, 28 or 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31; 0 for a month outside
// 0-11.
constexpr uint32_t GetDaysInMonth(uint32_t month, uint32_t year) noexcept {
  constexpr uint32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month > 11) return 0;
  return (month == 1 && IsLeapYear(year)) ? 29 : kDays[month];
}

// zyn::datetime::SystemTimeToFileTime()
//
// Converts calendar fields to a file time (win::SystemTimeToFileTime; the day
// of week is ignored). When the conversion fails and the last error maps to a
// failure (zyn::Win32ErrorToResult), throws TimeSystemError with that code,
// file kDateTimeFile, line 67 and the description
//   "Cannot convert system time to file time: 2024-13-01 00:00:00.000"
// (year, month, day, hour, minute, second, millisecond zero-filled to 4, 2,
// 2, 2, 2, 2 and 3 digits). A failure while the last error is 0 is not
// reported: `out` is then left as it was. Throws std::bad_alloc when the
// description cannot be built. Thread-safe.
void SystemTimeToFileTime(const win::SYSTEMTIME& in, win::FILETIME& out);

// zyn::datetime::FileTimeToSystemTime()
//
// Converts a file time to calendar fields, day of week included. Failure as
// above, with line 74 and the description
//   "Cannot convert a file time to system time format: " and the 64-bit value
// in decimal. Thread-safe.
void FileTimeToSystemTime(const win::FILETIME& in, win::SYSTEMTIME& out);

// zyn::datetime::GetTransitionTime()
//
// The local file time at which transition rule `rule` (a StandardDate or
// DaylightDate of TIME_ZONE_INFORMATION: month 1-12, day of week 0-6,
// occurrence 1-4 or 5 for the last one, hour, minute, second, millisecond)
// takes effect in `year`; the time of day is the rule's in full, so a change
// at 02:45 happens at 02:45.
// Occurrence 5 (or more) is the last such weekday of the month, so in a month
// with four Sundays it is the fourth; occurrence n below 5 is the first such
// weekday plus n - 1 weeks. Fields the calendar refuses (month 13, hour 24)
// throw TimeSystemError from the checked conversions above, naming the date
// that was tried; a day of week above 6 or occurrence 0 names no day at all
// and throws TimeSystemError "Cannot get timezone information" with
// eInvalidArgument, line 245. Thread-safe.
win::FILETIME GetTransitionTime(const win::SYSTEMTIME& rule, uint16_t year);

// zyn::datetime::GetLocalBias()
//
// The bias in minutes (local time = UTC - bias) in force at `utc` under the
// time-zone rules of `year`. On input `daylight` asks for the daylight
// decision; without it the result is the zone's base bias alone (and
// `daylight` stays false). On output `daylight` says whether daylight time
// applies.
//
// The rules come from win::GetTimeZoneInformationForYear(year) when the
// system has that call (version 6.0 SP1 or later, decided once per process);
// otherwise, or when the call fails, from win::GetTimeZoneInformation. A zone
// without daylight time gives its base bias with `daylight` cleared. With
// daylight time, both transitions of `year` are taken to UTC (the daylight
// start with base + standard bias, the standard start with base + daylight
// bias) and daylight time applies for daylight start <= t < standard start,
// or, where the daylight start comes later in the year (southern zones), for
// t >= daylight start or t < standard start.
//
// When no rules can be had at all, the base bias is taken from the current
// FileTimeToLocalFileTime offset; when that fails too, `daylight` is cleared
// and TimeSystemError "Cannot get timezone information" is thrown (the last
// error's code, line 245). Rules that cannot be evaluated throw as
// GetTransitionTime does. Thread-safe.
int32_t GetLocalBias(const win::FILETIME& utc, uint16_t year, bool& daylight);

// zyn::datetime::UtcToLocalSystemTime()
//
// The local calendar fields of `utc`: asks GetLocalBias with the daylight
// request under the rules of the year that the local standard-time clock
// shows at `utc` (the UTC year shifted by the base bias, so that near New
// Year the rules of the local year decide), subtracts the bias and converts
// back. `daylight` receives whether daylight time applies. Throws
// TimeSystemError as the functions above do, also when the local time falls
// outside the file-time range. Thread-safe.
win::SYSTEMTIME UtcToLocalSystemTime(const win::FILETIME& utc, bool& daylight);

}  // namespace zyn::datetime
