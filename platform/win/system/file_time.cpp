/*
 * Converts between calendar fields and 100-ns counts, in both directions by way of whole days
 * since 1601-01-01 and milliseconds within the day. Each function checks its pointers and its
 * input before it writes `*out`, so a refused call leaves the caller's record untouched. The day
 * arithmetic comes from calendar.h, and the last error is set only on failure.
 */
#include "platform/win/system/file_time.h"

#include "platform/win/core/error.h"
#include "platform/win/system/internal/calendar.h"

namespace win {

bool SystemTimeToFileTime(const SYSTEMTIME* in, FILETIME* out) noexcept {
  if (in == nullptr || out == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const SYSTEMTIME& st = *in;
  const bool valid = st.wYear >= kMinSystemTimeYear && st.wYear <= kMaxSystemTimeYear && st.wMonth >= 1 &&
                     st.wMonth <= 12 && st.wDay >= 1 && st.wDay <= DaysInMonth(st.wMonth, st.wYear) && st.wHour <= 23 &&
                     st.wMinute <= 59 && st.wSecond <= 59 && st.wMilliseconds <= 999;
  if (!valid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const int64_t days = detail::DaysSince1601(st.wYear, st.wMonth, st.wDay);
  // The year limit keeps the count in range: the last millisecond of 30827 becomes
  // 9223149887999990000, still below kMaxFileTime.
  const uint64_t ms = ((static_cast<uint64_t>(days) * 24 + st.wHour) * 60 + st.wMinute) * 60000ull +
                      st.wSecond * 1000ull + st.wMilliseconds;
  *out = Uint64ToFileTime(ms * 10000ull);
  return true;
}

bool FileTimeToSystemTime(const FILETIME* in, SYSTEMTIME* out) noexcept {
  if (in == nullptr || out == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const uint64_t value = FileTimeToUint64(*in);
  if (value > kMaxFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const uint64_t ms_total = value / 10000ull;
  const uint64_t ms_per_day = 86400000ull;
  const int64_t days = static_cast<int64_t>(ms_total / ms_per_day);
  uint64_t ms_of_day = ms_total % ms_per_day;
  const detail::CivilDate date = detail::CivilFromDaysSince1601(days);
  SYSTEMTIME st{};
  st.wYear = static_cast<uint16_t>(date.year);
  st.wMonth = static_cast<uint16_t>(date.month);
  st.wDay = static_cast<uint16_t>(date.day);
  st.wDayOfWeek = detail::DayOfWeekSince1601(days);
  // Units are peeled off from the smallest up: 45296789 ms gives 789 ms, then 45296 s gives 56 s,
  // and 754 min gives 34 min and 12 h.
  st.wMilliseconds = static_cast<uint16_t>(ms_of_day % 1000);
  ms_of_day /= 1000;
  st.wSecond = static_cast<uint16_t>(ms_of_day % 60);
  ms_of_day /= 60;
  st.wMinute = static_cast<uint16_t>(ms_of_day % 60);
  st.wHour = static_cast<uint16_t>(ms_of_day / 60);
  *out = st;
  return true;
}

}  // namespace win
