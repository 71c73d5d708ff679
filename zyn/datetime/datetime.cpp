#include "zyn/datetime/datetime.h"

#include "platform/win/core/error.h"
#include "platform/win/system/clock.h"
#include "platform/win/system/time_zone.h"
#include "platform/win/system/version.h"
#include "zyn/base/format.h"
#include "zyn/base/result.h"
#include "zyn/base/string.h"

namespace zyn::datetime {
namespace {

// Appends `value` in decimal, zero-filled on the left to `width` digits.
void AppendDecimal(wstring_t& out, uint64_t value, int32_t width) {
  FormatSpec layout;
  layout.width = width;
  layout.fill = '0';
  FormatIntegerRadix(out, value, 10, layout);
}

void AppendText(wstring_t& out, std::u16string_view text) { out.append(text.data(), text.size()); }

// The code a failed conversion reports: the mapped last error, or 0 when the
// last error says nothing (such a failure is not reported).
result_t LastErrorCode() noexcept { return Win32ErrorToResult(win::GetLastError()); }

[[noreturn]] void ThrowTimeZoneError(result_t code) {
  throw TimeSystemError(kDateTimeFile, kTimeZoneLine, code, u"Cannot get timezone information");
}

// The day of week of the calendar date in `st`, found through the checked
// conversions to a file time and back.
uint16_t DayOfWeek(const win::SYSTEMTIME& st) {
  win::FILETIME ft{};
  SystemTimeToFileTime(st, ft);
  win::SYSTEMTIME back{};
  FileTimeToSystemTime(ft, back);
  return back.wDayOfWeek;
}

using YearRulesQuery = bool (*)(uint16_t, win::TIME_ZONE_INFORMATION*) noexcept;

// The per-year rule query, or null where the system lacks it (before 6.0
// SP1). Decided once per process; the function-local static makes concurrent
// first calls wait for one decision instead of racing on it.
YearRulesQuery FindYearRulesQuery() noexcept {
  static const YearRulesQuery query = []() noexcept -> YearRulesQuery {
    win::RTL_OSVERSIONINFOEXW wanted{};
    wanted.dwOSVersionInfoSize = sizeof(wanted);
    wanted.dwMajorVersion = 6;
    wanted.dwMinorVersion = 0;
    wanted.wServicePackMajor = 1;
    const uint32_t fields = win::VER_MAJORVERSION | win::VER_MINORVERSION | win::VER_SERVICEPACKMAJOR;
    uint64_t conditions = 0;
    conditions = win::VerSetConditionMask(conditions, win::VER_MAJORVERSION, win::VER_GREATER_EQUAL);
    conditions = win::VerSetConditionMask(conditions, win::VER_MINORVERSION, win::VER_GREATER_EQUAL);
    conditions = win::VerSetConditionMask(conditions, win::VER_SERVICEPACKMAJOR, win::VER_GREATER_EQUAL);
    if (!win::VerifyVersionInfoW(&wanted, fields, conditions)) return nullptr;
    // The stand-in's time-zone library always carries the call, so the module
    // and export look-up of the original always succeeds here.
    return &win::GetTimeZoneInformationForYear;
  }();
  return query;
}

}  // namespace

void SystemTimeToFileTime(const win::SYSTEMTIME& in, win::FILETIME& out) {
  if (win::SystemTimeToFileTime(&in, &out)) return;
  const result_t code = LastErrorCode();
  if (ZYN_SUCCEEDED(code)) return;
  wstring_t text;
  AppendText(text, u"Cannot convert system time to file time: ");
  AppendDecimal(text, in.wYear, 4);
  text.push_back(u'-');
  AppendDecimal(text, in.wMonth, 2);
  text.push_back(u'-');
  AppendDecimal(text, in.wDay, 2);
  text.push_back(u' ');
  AppendDecimal(text, in.wHour, 2);
  text.push_back(u':');
  AppendDecimal(text, in.wMinute, 2);
  text.push_back(u':');
  AppendDecimal(text, in.wSecond, 2);
  text.push_back(u'.');
  AppendDecimal(text, in.wMilliseconds, 3);
  throw TimeSystemError(kDateTimeFile, kSystemTimeToFileTimeLine, code, text.view());
}

void FileTimeToSystemTime(const win::FILETIME& in, win::SYSTEMTIME& out) {
  if (win::FileTimeToSystemTime(&in, &out)) return;
  const result_t code = LastErrorCode();
  if (ZYN_SUCCEEDED(code)) return;
  wstring_t text;
  AppendText(text, u"Cannot convert a file time to system time format: ");
  AppendDecimal(text, win::FileTimeToUint64(in), 1);
  throw TimeSystemError(kDateTimeFile, kFileTimeToSystemTimeLine, code, text.view());
}

win::FILETIME GetTransitionTime(const win::SYSTEMTIME& rule, uint16_t year) {
  // A weekday above 6 never occurs and occurrence 0 names no week: stepping
  // towards such a day would never end or leave the month.
  if (rule.wDayOfWeek > 6 || rule.wDay == 0) ThrowTimeZoneError(eInvalidArgument);

  win::SYSTEMTIME st{};
  st.wYear = year;
  st.wMonth = rule.wMonth;
  // The change happens at the rule's full time of day: zones such as those of
  // Newfoundland and the Chatham Islands change at hh:01, hh:30 or hh:45.
  st.wHour = rule.wHour;
  st.wMinute = rule.wMinute;
  st.wSecond = rule.wSecond;
  st.wMilliseconds = rule.wMilliseconds;
  if (rule.wDay >= 5) {
    // The last such weekday: step back from the month's last day. A month
    // outside 1-12 has 0 days, which the conversion refuses.
    st.wDay = static_cast<uint16_t>(GetDaysInMonth(static_cast<uint32_t>(rule.wMonth) - 1u, year));
    const uint16_t last = DayOfWeek(st);
    st.wDay = static_cast<uint16_t>(st.wDay - (last + 7 - rule.wDayOfWeek) % 7);
  } else {
    st.wDay = 1;
    const uint16_t first = DayOfWeek(st);
    st.wDay = static_cast<uint16_t>(1 + (rule.wDayOfWeek + 7 - first) % 7 + 7 * (rule.wDay - 1));
  }
  win::FILETIME ft{};
  SystemTimeToFileTime(st, ft);
  return ft;
}

int32_t GetLocalBias(const win::FILETIME& utc, uint16_t year, bool& daylight) {
  const bool wanted = daylight;
  daylight = false;

  win::TIME_ZONE_INFORMATION tz{};
  bool has_daylight = false;
  bool have_rules = false;
  if (const YearRulesQuery query = FindYearRulesQuery(); query != nullptr && query(year, &tz)) {
    have_rules = true;
    has_daylight = tz.StandardDate.wMonth != 0 && tz.DaylightDate.wMonth != 0;
  }
  if (!have_rules) {
    const uint32_t id = win::GetTimeZoneInformation(&tz);
    if (id == win::TIME_ZONE_ID_INVALID) {
      // No rules at all: the offset the system applies now, without daylight time.
      win::FILETIME now{};
      win::GetSystemTimeAsFileTime(&now);
      win::FILETIME local{};
      if (!win::FileTimeToLocalFileTime(&now, &local)) {
        const result_t code = LastErrorCode();
        ThrowTimeZoneError(ZYN_FAILED(code) ? code : ePlatformError);
      }
      const int64_t difference =
          static_cast<int64_t>(win::FileTimeToUint64(now)) - static_cast<int64_t>(win::FileTimeToUint64(local));
      return static_cast<int32_t>(difference / kFileTimeUnitsPerMinute);
    }
    has_daylight = id == win::TIME_ZONE_ID_STANDARD || id == win::TIME_ZONE_ID_DAYLIGHT;
  }
  if (!has_daylight || !wanted) return tz.Bias;

  // Both changes of the year in UTC: the daylight start happens on the
  // standard clock, the standard start on the daylight clock.
  const int64_t daylight_start = static_cast<int64_t>(win::FileTimeToUint64(GetTransitionTime(tz.DaylightDate, year))) +
                                 (static_cast<int64_t>(tz.Bias) + tz.StandardBias) * kFileTimeUnitsPerMinute;
  const int64_t standard_start = static_cast<int64_t>(win::FileTimeToUint64(GetTransitionTime(tz.StandardDate, year))) +
                                 (static_cast<int64_t>(tz.Bias) + tz.DaylightBias) * kFileTimeUnitsPerMinute;
  const int64_t t = static_cast<int64_t>(win::FileTimeToUint64(utc));
  const bool in_daylight = daylight_start <= standard_start ? (daylight_start <= t && t < standard_start)
                                                            : (t >= daylight_start || t < standard_start);
  daylight = in_daylight;
  return tz.Bias + (in_daylight ? tz.DaylightBias : tz.StandardBias);
}

win::SYSTEMTIME UtcToLocalSystemTime(const win::FILETIME& utc, bool& daylight) {
  win::SYSTEMTIME utc_fields{};
  FileTimeToSystemTime(utc, utc_fields);
  // The rules that decide are those of the year the local standard-time
  // clock shows: near New Year that is not the UTC year, and a zone whose
  // rules change between the two years (a southern summer that ends for good,
  // say) would otherwise get the other year's bias.
  uint16_t year = utc_fields.wYear;
  bool base_only = false;
  const int64_t standard_local = static_cast<int64_t>(win::FileTimeToUint64(utc)) -
                                 static_cast<int64_t>(GetLocalBias(utc, year, base_only)) * kFileTimeUnitsPerMinute;
  const win::FILETIME standard_time = win::Uint64ToFileTime(static_cast<uint64_t>(standard_local));
  win::SYSTEMTIME standard_fields{};
  if (standard_local >= 0 && win::FileTimeToSystemTime(&standard_time, &standard_fields)) year = standard_fields.wYear;
  daylight = true;
  const int32_t bias = GetLocalBias(utc, year, daylight);
  // The conversion above succeeded, so the UTC value fits in 63 bits; a local
  // time before 1601 wraps to a value the next conversion refuses.
  const int64_t local =
      static_cast<int64_t>(win::FileTimeToUint64(utc)) - static_cast<int64_t>(bias) * kFileTimeUnitsPerMinute;
  win::SYSTEMTIME out{};
  FileTimeToSystemTime(win::Uint64ToFileTime(static_cast<uint64_t>(local)), out);
  return out;
}

}  // namespace zyn::datetime
