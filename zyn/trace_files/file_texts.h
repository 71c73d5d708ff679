// zyn/trace_files/file_texts.h
//
// The fixed texts of trace files: `zyn::TraceTime` (a broken-down time with
// its zone offset), the date and time texts `zyn::FormatTraceDateTime` and
// `zyn::FormatTraceDateTimeZone`, and the banner and footer that a file channel
// writes when it opens and closes a file (`zyn::WriteTraceFileBanner`,
// `zyn::WriteTraceFileFooter`). Support staff and tools read these files, so
// every byte is fixed.
//
//   zyn::string_t banner = zyn::WriteTraceFileBanner(header);   // "QSP TRACE FILE\t Tracer version: ..."
//   zyn::string_t footer = zyn::WriteTraceFileFooter();         // always kTraceFileFooterSize bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/win/system/file_time.h"
#include "zyn/base/range.h"
#include "zyn/base/string.h"

namespace zyn {

// zyn::TraceTime
//
// A broken-down time as the trace texts and trace file names use it. `month`
// is 0-based (0 January), `dayOfYear` 0-based (1 January is 0; 1 March is 59,
// or 60 in a leap year), `dayOfWeek` 0 for Sunday. `fileTime` is the file
// time the record was made from; `zoneOffset` the offset of that time from
// UTC in 100-ns units (positive east of UTC, 0 for UTC itself), used by the
// zone form only.
struct TraceTime {
  uint16_t year;
  uint16_t month;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t millisecond;
  uint16_t dayOfYear;
  uint16_t dayOfWeek;
  uint16_t reserved;  // always 0
  uint64_t fileTime;
  int64_t zoneOffset;
};

// The length of every footer: "End of trace file, local time: " (31), the
// plain date and time (19) and "\r\n" (2). The rotating file channel keeps
// this much room free at the end of a file.
inline constexpr size_t kTraceFileFooterSize = 52;

// zyn::ProductVersionText()
//
// The product version the banner names: four dot-separated decimal numbers,
// fixed when the program is built (the ZYN_PRODUCT_VERSION build setting).
std::string_view ProductVersionText() noexcept;

// zyn::MakeTraceTime()
//
// The broken-down form of `fileTime` (zyn::datetime::FileTimeToSystemTime),
// carrying `zoneOffset`. Throws zyn::datetime::TimeSystemError for a file
// time the calendar refuses (above 0x7FFFFFFFFFFFFFFF).
TraceTime MakeTraceTime(const win::FILETIME& fileTime, int64_t zoneOffset = 0);

// zyn::GetLocalZoneOffset()
//
// The offset of local time from UTC at `utc`, in 100-ns units and whole
// seconds: the local time under the rules of the year
// (zyn::datetime::UtcToLocalSystemTime) taken back to a file time, minus
// `utc`, rounded to the nearest second (the calendar form drops the part
// below a millisecond). Throws zyn::datetime::TimeSystemError when the zone
// or the time cannot be converted.
int64_t GetLocalZoneOffset(const win::FILETIME& utc);

// zyn::FormatTraceDateTime()
//
// Appends the plain form "YYYY-MM-DD hh:mm:ss" of `time` (month printed
// 1-12), 19 characters, and returns the number appended (19). A year after
// 9999 cannot be written in four digits and is written as the last moment
// that can, 9999-12-31 23:59:59, so that the form keeps its length. Throws
// std::bad_alloc when `out` cannot grow (what was appended stays).
size_t FormatTraceDateTime(string_t& out, const TraceTime& time);

// zyn::FormatTraceDateTimeZone()
//
// Appends the plain form and the zone: "Z" for a zoneOffset of 0, otherwise
// "+" (east of UTC) or "-" (west), the offset's hours modulo 24 and ":" and
// its minutes modulo 60, each two digits ("2024-03-09 18:05:42+01:00").
// Seconds of the offset are not shown. Returns the number of characters
// appended (20 or 25). Throws as FormatTraceDateTime.
size_t FormatTraceDateTimeZone(string_t& out, const TraceTime& time);

// How every banner starts: a channel that continues a file finds where it
// last opened the file by it.
inline constexpr std::string_view kTraceFileBannerStart = "QSP TRACE FILE\t Tracer version: ";

// zyn::FormatTraceFileBanner()
//
// The banner for the clock reading `utcNow` and the process `processId`:
//   "QSP TRACE FILE\t Tracer version: " version "  UTC time: " UTC (plain)
//   "  Local time: " local (zone form) "  PID: " pid in decimal "(0x" pid in
//   lower-case hexadecimal ")" "\r\n", then `header` and "\r\n" when `header`
//   is not empty, then "\r\n".
// `header` is copied as it is (no conversion). Throws std::bad_alloc and
// zyn::datetime::TimeSystemError (no zone rules, refused time).
string_t FormatTraceFileBanner(range_t<const char8_t> header, const win::FILETIME& utcNow, uint32_t processId);

// zyn::WriteTraceFileBanner()
//
// FormatTraceFileBanner with one reading of the system clock and the calling
// process's id. Thread-safe.
string_t WriteTraceFileBanner(range_t<const char8_t> header);

// zyn::FormatTraceFileFooter()
//
// "End of trace file, local time: ", the local time of `utcNow` in the plain
// form, "\r\n": always kTraceFileFooterSize bytes. Throws as
// FormatTraceFileBanner.
string_t FormatTraceFileFooter(const win::FILETIME& utcNow);

// zyn::WriteTraceFileFooter()
//
// FormatTraceFileFooter with the current system time. Thread-safe.
string_t WriteTraceFileFooter();

}  // namespace zyn
