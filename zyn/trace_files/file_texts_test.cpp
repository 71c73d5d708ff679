/*
 * Pins the trace file texts byte by byte, from single calendar fields up to whole banners and
 * footers. Expected strings are written out in full, apart from the product version and the
 * process id, which are taken from the running program. Tests that need local time install a zone
 * provider for their scope, and those that call the Write functions also fix the clock, so results
 * do not depend on the machine's settings. The date and zone tests need neither, because they pass
 * the time and the offset in directly.
 */
#include "zyn/trace_files/file_texts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>

#include "platform/win/system/clock.h"
#include "platform/win/system/process.h"
#include "platform/win/system/time_zone.h"
#include "testing/fake_clock.h"
#include "zyn/base/exception.h"

namespace {

// File times count units of 100 ns, so a second is 10000000 of them; offsets in these tests use
// the same unit.
constexpr int64_t kSecond = 10000000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;

using zyn::testing::Utc;

// Copies the bytes unchanged into a std::string, so that results compare directly with ordinary
// literals.
std::string Text(const zyn::string_t& s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }

zyn::range_t<const char8_t> Range(std::u8string_view text) { return zyn::make_range(text.data(), text.size()); }

std::string Version() { return std::string(zyn::ProductVersionText()); }

// Central Europe: +01:00, daylight time +02:00 from the last Sunday of March.
const win::TIME_ZONE_INFORMATION kNorthern = win::MakeTimeZoneInformation(-60, {10, 0, 5, 3}, 0, {3, 0, 5, 2}, -60);

std::shared_ptr<win::RuleTimeZoneProvider> Rules(const win::TIME_ZONE_INFORMATION& tz) {
  return std::make_shared<win::RuleTimeZoneProvider>(tz);
}

// The other tests splice in Version() instead of a literal, so this is the one place where the
// shape of the version text is checked. regex_match must match the whole string, so extra text at
// either end fails.
TEST(TraceProductVersion, IsFourNumbers) {
  EXPECT_TRUE(std::regex_match(Version(), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+")));
}

TEST(TraceTime, FieldsFromAFileTime) {
  struct Case {
    const char* name;
    uint64_t file_time;
    uint16_t month;  // 0-based
    uint16_t day;
    uint16_t day_of_year;
    uint16_t day_of_week;
  };
  // The cases sit around the leap day, where the day of the year can slip by one. 31 December is
  // 30 + 334 = 364 in a common year and 365 in a leap year; 1900 divides by 4 but, as a century
  // not divisible by 400, has no 29 February.
  const Case cases[] = {
      {"1 January", Utc(2024, 1, 1), 0, 1, 0, 1},
      {"29 February of a leap year", Utc(2024, 2, 29), 1, 29, 59, 4},
      {"1 March of a leap year: one more after February", Utc(2024, 3, 1), 2, 1, 60, 5},
      {"1 March of a common year", Utc(2023, 3, 1), 2, 1, 59, 3},
      {"31 December of a leap year", Utc(2024, 12, 31), 11, 31, 365, 2},
      {"31 December of a common year", Utc(2023, 12, 31), 11, 31, 364, 0},
      {"1900 is no leap year", Utc(1900, 3, 1), 2, 1, 59, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The times are midnights, so an offset of five hours west would move each to the previous day
    // if it were applied. The unchanged day shows that it is only carried along.
    const zyn::TraceTime t = zyn::MakeTraceTime(win::Uint64ToFileTime(c.file_time), -5 * kHour);
    EXPECT_EQ(t.month, c.month);
    EXPECT_EQ(t.day, c.day);
    EXPECT_EQ(t.dayOfYear, c.day_of_year);
    EXPECT_EQ(t.dayOfWeek, c.day_of_week);
    EXPECT_EQ(t.reserved, 0);
    EXPECT_EQ(t.fileTime, c.file_time);
    EXPECT_EQ(t.zoneOffset, -5 * kHour);
  }
  // 1234 units are 123.4 microseconds, too little to change the millisecond field, which must stay
  // 250. The offset is left out here to check its default of 0.
  const zyn::TraceTime t = zyn::MakeTraceTime(win::Uint64ToFileTime(Utc(2024, 3, 9, 17, 5, 42, 250) + 1234));
  EXPECT_EQ(t.year, 2024);
  EXPECT_EQ(t.hour, 17);
  EXPECT_EQ(t.minute, 5);
  EXPECT_EQ(t.second, 42);
  EXPECT_EQ(t.millisecond, 250);
  EXPECT_EQ(t.zoneOffset, 0);
}

// This is the first value above the accepted range, 0x7FFFFFFFFFFFFFFF plus one.
TEST(TraceTime, RefusedFileTimeThrows) {
  EXPECT_THROW((void)zyn::MakeTraceTime(win::Uint64ToFileTime(0x8000000000000000ull)), zyn::datetime::TimeSystemError);
}

TEST(TraceDateTimeText, PlainAndZoneForms) {
  struct Case {
    const char* name;
    uint64_t file_time;
    int64_t offset;
    const char* plain;
    const char* zone;
  };
  // The offset changes only the suffix, never the date and time before it. 25:07 east wraps to
  // 01:07, and 3630 seconds west print as -01:00 because the 30 seconds are cut. The year 30000
  // still gets its zone suffix after the replaced date.
  const Case cases[] = {
      {"UTC", Utc(2024, 3, 9, 17, 5, 42), 0, "2024-03-09 17:05:42", "2024-03-09 17:05:42Z"},
      {"one hour east", Utc(2024, 3, 9, 18, 5, 42), kHour, "2024-03-09 18:05:42", "2024-03-09 18:05:42+01:00"},
      {"three and a half hours west", Utc(2024, 1, 2, 3, 4, 5), -(3 * kHour + 30 * kMinute), "2024-01-02 03:04:05",
       "2024-01-02 03:04:05-03:30"},
      {"5:45 east", Utc(2024, 12, 31, 23, 59, 59), 5 * kHour + 45 * kMinute, "2024-12-31 23:59:59",
       "2024-12-31 23:59:59+05:45"},
      {"14 hours east", Utc(1601, 1, 1), 14 * kHour, "1601-01-01 00:00:00", "1601-01-01 00:00:00+14:00"},
      {"hours modulo 24", Utc(2024, 6, 1), 25 * kHour + 7 * kMinute, "2024-06-01 00:00:00",
       "2024-06-01 00:00:00+01:07"},
      {"seconds of the offset are not shown", Utc(2024, 6, 1), -(kHour + 30 * kSecond), "2024-06-01 00:00:00",
       "2024-06-01 00:00:00-01:00"},
      {"a year after 9999 keeps the length", Utc(30000, 7, 1, 12), 0, "9999-12-31 23:59:59", "9999-12-31 23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const zyn::TraceTime t = zyn::MakeTraceTime(win::Uint64ToFileTime(c.file_time), c.offset);
    // The bracket already in the string shows that the formatter appends, and that the returned
    // count leaves out text that was there before.
    zyn::string_t plain(u8"[");
    EXPECT_EQ(zyn::FormatTraceDateTime(plain, t), 19u);
    EXPECT_EQ(Text(plain), std::string("[") + c.plain);
    zyn::string_t zone(u8"[");
    EXPECT_EQ(zyn::FormatTraceDateTimeZone(zone, t), std::string(c.zone).size());
    EXPECT_EQ(Text(zone), std::string("[") + c.zone);
  }
  zyn::TraceTime most_negative = zyn::MakeTraceTime(win::Uint64ToFileTime(Utc(2024, 6, 1)));
  // INT64_MIN has no positive counterpart in int64_t, so this checks that the magnitude is taken
  // in unsigned arithmetic. The sign stands at index 19, right after the 19 characters of the
  // plain form.
  most_negative.zoneOffset = INT64_MIN;
  zyn::string_t text;
  EXPECT_EQ(zyn::FormatTraceDateTimeZone(text, most_negative), 25u);
  EXPECT_EQ(Text(text).substr(19, 1), "-");
}

TEST(TraceFileBanner, ExactBytesWithAndWithoutHeader) {
  win::ScopedTimeZoneProvider zone(Rules(kNorthern));
  const win::FILETIME now = win::Uint64ToFileTime(Utc(2024, 3, 9, 17, 5, 42, 250));
  // 9 March lies before the change to daylight time, hence +01:00. The 250 ms of the reading do
  // not appear, and 4242 is 0x1092 (4096 + 146).
  const std::string first_line = "QSP TRACE FILE\t Tracer version: " + Version() +
                                 "  UTC time: 2024-03-09 17:05:42  Local time: 2024-03-09 18:05:42+01:00"
                                 "  PID: 4242(0x1092)\r\n";
  // Without a header only the empty line follows the first line; a header brings a line end of its
  // own before that empty line.
  EXPECT_EQ(Text(zyn::FormatTraceFileBanner({}, now, 4242)), first_line + "\r\n");
  EXPECT_EQ(Text(zyn::FormatTraceFileBanner(Range(u8"Header text"), now, 4242)), first_line + "Header text\r\n\r\n");
  // The header is copied as it is, line breaks and all.
  EXPECT_EQ(Text(zyn::FormatTraceFileBanner(Range(u8"a\r\nb"), now, 4242)), first_line + "a\r\nb\r\n\r\n");
}

TEST(TraceFileBanner, ZoneOfTheCurrentMoment) {
  struct Case {
    const char* name;
    win::TIME_ZONE_INFORMATION zone;
    uint64_t utc;
    const char* local;
  };
  // The winter case crosses midnight, so the date must move along with the hour. The last case
  // ends 9999 units into a millisecond, which the calendar form drops; unless the offset is
  // rounded, it comes out one second short of two hours.
  const Case cases[] = {
      {"local zone equals UTC", win::MakeTimeZoneInformation(0), Utc(2024, 7, 1, 12), "2024-07-01 12:00:00Z"},
      {"3:30 west", win::MakeTimeZoneInformation(210), Utc(2024, 7, 1, 12), "2024-07-01 08:30:00-03:30"},
      {"northern winter", kNorthern, Utc(2024, 1, 10, 23, 30), "2024-01-11 00:30:00+01:00"},
      {"northern summer", kNorthern, Utc(2024, 7, 1, 12), "2024-07-01 14:00:00+02:00"},
      {"just below a whole second", kNorthern, Utc(2024, 7, 1, 12, 0, 0, 999) + 9999, "2024-07-01 14:00:00+02:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    win::ScopedTimeZoneProvider zone(Rules(c.zone));
    const std::string banner = Text(zyn::FormatTraceFileBanner({}, win::Uint64ToFileTime(c.utc), 1));
    // The label is 14 characters long, so the local time starts at `at` + 14 and runs up to the
    // PID label.
    const size_t at = banner.find("  Local time: ");
    ASSERT_NE(at, std::string::npos);
    const size_t end = banner.find("  PID: ");
    EXPECT_EQ(banner.substr(at + 14, end - at - 14), c.local);
  }
}

TEST(TraceFileBanner, WriteReadsTheClockAndTheProcessId) {
  win::ScopedTimeZoneProvider zone(Rules(win::MakeTimeZoneInformation(0)));
  // With the clock fixed, the process id is the one part that varies between runs, so its expected
  // text is built from the same call the banner uses.
  win::FixedClock clock(Utc(2024, 3, 9, 17, 5, 42), 0);
  const uint32_t pid = win::GetCurrentProcessId();
  char pid_text[32];
  std::snprintf(pid_text, sizeof pid_text, "%u(0x%x)", pid, pid);
  EXPECT_EQ(Text(zyn::WriteTraceFileBanner(Range(u8"H"))),
            "QSP TRACE FILE\t Tracer version: " + Version() +
                "  UTC time: 2024-03-09 17:05:42  Local time: 2024-03-09 17:05:42Z  PID: " + pid_text +
                "\r\nH\r\n\r\n");
}

TEST(TraceFileBanner, NoZoneRulesThrows) {
  // An empty optional gives a provider without zone rules. Banner and footer both need local time,
  // so both must throw instead of falling back to UTC.
  win::ScopedTimeZoneProvider zone(std::make_shared<win::RuleTimeZoneProvider>(std::nullopt));
  EXPECT_THROW((void)zyn::FormatTraceFileBanner({}, win::Uint64ToFileTime(Utc(2024, 7, 1)), 1),
               zyn::datetime::TimeSystemError);
  EXPECT_THROW((void)zyn::FormatTraceFileFooter(win::Uint64ToFileTime(Utc(2024, 7, 1))),
               zyn::datetime::TimeSystemError);
}

TEST(TraceFileFooter, AlwaysFiftyTwoBytesOfLocalTime) {
  win::ScopedTimeZoneProvider zone(Rules(kNorthern));
  struct Case {
    const char* name;
    uint64_t utc;
    const char* local;
  };
  // The last three cases surround the four-digit limit. 22:59:59 UTC becomes 23:59:59 local and is
  // printed normally; 23:30 UTC falls in the year 10000 locally and gets the replacement text,
  // which here looks the same.
  const Case cases[] = {
      {"winter", Utc(2024, 3, 9, 17, 5, 42), "2024-03-09 18:05:42"},
      {"summer", Utc(2024, 7, 1, 1, 2, 3), "2024-07-01 03:02:03"},
      {"into the next year", Utc(2024, 12, 31, 23, 30), "2025-01-01 00:30:00"},
      {"start of the range", Utc(1601, 1, 1), "1601-01-01 01:00:00"},
      {"last four-digit year", Utc(9999, 12, 31, 22, 59, 59), "9999-12-31 23:59:59"},
      {"past the last four-digit year", Utc(9999, 12, 31, 23, 30), "9999-12-31 23:59:59"},
      {"five-digit year", Utc(30000, 1, 1), "9999-12-31 23:59:59"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const zyn::string_t footer = zyn::FormatTraceFileFooter(win::Uint64ToFileTime(c.utc));
    // Ties the constant in the header to the real length, so a change to the footer wording that
    // alters its length fails here.
    EXPECT_EQ(footer.size(), zyn::kTraceFileFooterSize);
    EXPECT_EQ(Text(footer), std::string("End of trace file, local time: ") + c.local + "\r\n");
  }
  win::FixedClock clock(Utc(2024, 3, 9, 17, 5, 42), 0);
  EXPECT_EQ(Text(zyn::WriteTraceFileFooter()), "End of trace file, local time: 2024-03-09 18:05:42\r\n");
}

}  // namespace
