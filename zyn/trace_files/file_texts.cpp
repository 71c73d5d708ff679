/*
 * Builds the texts that open and close a trace file by appending pieces to one string. A file time
 * is first broken into calendar fields by MakeTraceTime; the date formatters then print those
 * fields without shifting them, so a caller that wants local time must convert before breaking the
 * time down. The banner gets its local time by adding a rounded zone offset to the UTC reading,
 * while the footer prints the converted local time directly and needs no offset. The two Write
 * functions read the system clock once and hand that moment to the matching Format function.
 */
#include "zyn/trace_files/file_texts.h"

#include "platform/win/system/clock.h"
#include "platform/win/system/process.h"
#include "zyn/base/format.h"
#include "zyn/datetime/datetime.h"

#ifndef ZYN_PRODUCT_VERSION
#error "ZYN_PRODUCT_VERSION must be set by the build"
#endif

namespace zyn {
namespace {

constexpr int64_t kUnitsPerSecond = 10000000;
// Days of a common year that lie before each month, indexed from 0 for January: entry 2 is 31 + 28
// = 59. The leap day is not in the table; MakeTraceTime adds it.
constexpr uint16_t kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

void AppendText(string_t& out, std::string_view text) {
  out.append(reinterpret_cast<const char8_t*>(text.data()), text.size());
}

// `value` in decimal, zero-filled on the left to `width` digits.
void AppendDecimal(string_t& out, uint32_t value, int32_t width) {
  FormatSpec layout;
  layout.width = width;
  layout.fill = '0';
  FormatUnsigned(out, value, 10, layout);
}

void AppendTwoDigits(string_t& out, uint32_t value) { AppendDecimal(out, value, 2); }

}  // namespace

std::string_view ProductVersionText() noexcept { return ZYN_PRODUCT_VERSION; }

TraceTime MakeTraceTime(const win::FILETIME& fileTime, int64_t zoneOffset) {
  win::SYSTEMTIME st{};
  datetime::FileTimeToSystemTime(fileTime, st);
  TraceTime t{};
  t.year = st.wYear;
  // SYSTEMTIME counts months from 1, TraceTime from 0. Below, the table index uses the 0-based
  // month and the leap day test the 1-based one.
  t.month = static_cast<uint16_t>(st.wMonth - 1);
  t.day = st.wDay;
  t.hour = st.wHour;
  t.minute = st.wMinute;
  t.second = st.wSecond;
  t.millisecond = st.wMilliseconds;
  // The leap day moves dates from March on only: 29 February 2024 is 28 + 31 = 59 without it, 1
  // March 2024 is 0 + 59 + 1 = 60.
  const bool after_leap_day = st.wMonth > 2 && datetime::IsLeapYear(st.wYear);
  t.dayOfYear = static_cast<uint16_t>(st.wDay - 1 + kDaysBeforeMonth[t.month % 12] + (after_leap_day ? 1 : 0));
  t.dayOfWeek = st.wDayOfWeek;
  t.reserved = 0;
  t.fileTime = win::FileTimeToUint64(fileTime);
  // Stored, not applied: the calendar fields stay those of `fileTime` whatever the offset is.
  t.zoneOffset = zoneOffset;
  return t;
}

int64_t GetLocalZoneOffset(const win::FILETIME& utc) {
  bool daylight = false;
  const win::SYSTEMTIME local = datetime::UtcToLocalSystemTime(utc, daylight);
  win::FILETIME local_file_time{};
  datetime::SystemTimeToFileTime(local, local_file_time);
  const int64_t difference =
      static_cast<int64_t>(win::FileTimeToUint64(local_file_time)) - static_cast<int64_t>(win::FileTimeToUint64(utc));
  // The calendar form dropped the part below a millisecond: round, do not cut,
  // or an hour east would come out as 59:59.
  const int64_t half = kUnitsPerSecond / 2;
  // Integer division cuts toward zero, so the half second is added away from zero on both sides.
  // One hour less 9999 units is 35999990001; with the half added it divides to 3600 seconds, where
  // a plain division gives 3599.
  const int64_t seconds =
      difference >= 0 ? (difference + half) / kUnitsPerSecond : (difference - half) / kUnitsPerSecond;
  return seconds * kUnitsPerSecond;
}

size_t FormatTraceDateTime(string_t& out, const TraceTime& time) {
  const size_t before = out.size();
  if (time.year > 9999) {
    AppendText(out, "9999-12-31 23:59:59");
    return out.size() - before;
  }
  AppendDecimal(out, time.year, 4);
  out.push_back(u8'-');
  AppendTwoDigits(out, time.month + 1u);
  out.push_back(u8'-');
  AppendTwoDigits(out, time.day);
  out.push_back(u8' ');
  AppendTwoDigits(out, time.hour);
  out.push_back(u8':');
  AppendTwoDigits(out, time.minute);
  out.push_back(u8':');
  AppendTwoDigits(out, time.second);
  return out.size() - before;
}

size_t FormatTraceDateTimeZone(string_t& out, const TraceTime& time) {
  const size_t before = out.size();
  FormatTraceDateTime(out, time);
  if (time.zoneOffset == 0) {
    out.push_back(u8'Z');
    return out.size() - before;
  }
  out.push_back(time.zoneOffset > 0 ? u8'+' : u8'-');
  // The magnitude as unsigned, so that the most negative offset is no overflow.
  const uint64_t magnitude =
      time.zoneOffset > 0 ? static_cast<uint64_t>(time.zoneOffset) : 0 - static_cast<uint64_t>(time.zoneOffset);
  const uint64_t seconds = magnitude / kUnitsPerSecond;
  // For 5:45 east, `seconds` is 20700: 20700 / 3600 = 5, and 20700 / 60 = 345, which modulo 60 is
  // 45. The modulo holds each part to two digits.
  AppendTwoDigits(out, static_cast<uint32_t>(seconds / 3600 % 24));
  out.push_back(u8':');
  AppendTwoDigits(out, static_cast<uint32_t>(seconds / 60 % 60));
  return out.size() - before;
}

string_t FormatTraceFileBanner(range_t<const char8_t> header, const win::FILETIME& utcNow, uint32_t processId) {
  const int64_t offset = GetLocalZoneOffset(utcNow);
  const TraceTime utc = MakeTraceTime(utcNow);
  // The printed local time and the zone suffix after it both come from `offset`, so they agree
  // with each other.
  const win::FILETIME local_file_time =
      win::Uint64ToFileTime(static_cast<uint64_t>(static_cast<int64_t>(win::FileTimeToUint64(utcNow)) + offset));
  const TraceTime local = MakeTraceTime(local_file_time, offset);

  string_t banner;
  AppendText(banner, kTraceFileBannerStart);
  AppendText(banner, ProductVersionText());
  AppendText(banner, "  UTC time: ");
  FormatTraceDateTime(banner, utc);
  AppendText(banner, "  Local time: ");
  FormatTraceDateTimeZone(banner, local);
  AppendText(banner, "  PID: ");
  FormatUnsigned(banner, processId, 10, FormatSpec{});
  // The last argument is put before the digits: 4242 gives "4242" from the line above, then
  // "(0x1092" here, and the next line closes the bracket.
  FormatUnsigned(banner, processId, 16, FormatSpec{}, "(0x");
  AppendText(banner, ")\r\n");
  if (!header.empty()) {
    banner.append(header);
    AppendText(banner, "\r\n");
  }
  AppendText(banner, "\r\n");
  return banner;
}

string_t WriteTraceFileBanner(range_t<const char8_t> header) {
  win::FILETIME now{};
  win::GetSystemTimeAsFileTime(&now);
  return FormatTraceFileBanner(header, now, win::GetCurrentProcessId());
}

string_t FormatTraceFileFooter(const win::FILETIME& utcNow) {
  bool daylight = false;
  const win::SYSTEMTIME local = datetime::UtcToLocalSystemTime(utcNow, daylight);
  win::FILETIME local_file_time{};
  datetime::SystemTimeToFileTime(local, local_file_time);
  string_t footer;
  AppendText(footer, "End of trace file, local time: ");
  // The conversion lost the part below a millisecond, but the plain form stops at seconds, so the
  // rounding of GetLocalZoneOffset is not needed here.
  FormatTraceDateTime(footer, MakeTraceTime(local_file_time));
  AppendText(footer, "\r\n");
  return footer;
}

string_t WriteTraceFileFooter() {
  win::FILETIME now{};
  win::GetSystemTimeAsFileTime(&now);
  return FormatTraceFileFooter(now);
}

}  // namespace zyn
