/*
 * Checks the conversions between FILETIME and SYSTEMTIME with fixed vectors, round trips over the
 * accepted years and inputs that must be refused. Most tests convert fields to a count, a count to
 * fields, or one after the other, and compare the results exactly. Refusals are checked for three
 * things where they apply: the false return, the last error and an output left as it was.
 */
#include "platform/win/system/file_time.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/win/core/error.h"

namespace {

// Comparing raw bytes works because SYSTEMTIME is eight 16-bit fields in 16 bytes, with no padding
// that could differ. The day of week counts as well.
bool SameFields(const win::SYSTEMTIME& a, const win::SYSTEMTIME& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

struct EpochCase {
  const char* name;
  win::SYSTEMTIME time;  // wDayOfWeek as FileTimeToSystemTime gives it
  uint64_t file_time;
};

// The counts follow from the day numbers: 1970-01-01 is day 134774, and 134774 * 864000000000
// gives 116444736000000000. Its weekday is (134774 + 1) % 7 = 4, a Thursday.
constexpr EpochCase kEpochCases[] = {
    {"first instant 1601-01-01, a Monday", {1601, 1, 1, 1, 0, 0, 0, 0}, 0},
    {"one millisecond", {1601, 1, 1, 1, 0, 0, 0, 1}, 10000},
    {"POSIX epoch, a Thursday", {1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ull},
    {"2000-01-01, a Saturday", {2000, 1, 6, 1, 0, 0, 0, 0}, 125911584000000000ull},
    {"leap day 2024 with every field", {2024, 2, 4, 29, 12, 34, 56, 789}, 133536836967890000ull},
    {"last Sunday of March 2024 02:00", {2024, 3, 0, 31, 2, 0, 0, 0}, 133563240000000000ull},
    {"9999-12-31 23:59:59.999, a Friday", {9999, 12, 5, 31, 23, 59, 59, 999}, 2650467743999990000ull},
    {"last accepted year 30827", {30827, 12, 5, 31, 23, 59, 59, 999}, 9223149887999990000ull},
};

TEST(FileTime, EpochVectorsBothWays) {
  for (const EpochCase& c : kEpochCases) {
    SCOPED_TRACE(c.name);
    win::FILETIME ft{};
    ASSERT_TRUE(win::SystemTimeToFileTime(&c.time, &ft));
    EXPECT_EQ(win::FileTimeToUint64(ft), c.file_time);
    win::SYSTEMTIME st{};
    const win::FILETIME in = win::Uint64ToFileTime(c.file_time);
    ASSERT_TRUE(win::FileTimeToSystemTime(&in, &st));
    // Only this direction tests the weekday in the table, since the conversion to FILETIME does
    // not read it.
    EXPECT_TRUE(SameFields(st, c.time)) << st.wYear << "-" << st.wMonth << "-" << st.wDay << " dow " << st.wDayOfWeek;
  }
}

TEST(FileTime, SplitsIntoHalves) {
  // All the hex digits differ, so swapped or truncated halves cannot give the expected values by
  // chance.
  const win::FILETIME ft = win::Uint64ToFileTime(0x0123456789ABCDEFull);
  EXPECT_EQ(ft.dwLowDateTime, 0x89ABCDEFu);
  EXPECT_EQ(ft.dwHighDateTime, 0x01234567u);
  EXPECT_EQ(win::FileTimeToUint64(ft), 0x0123456789ABCDEFull);
}

TEST(FileTime, LargestValueConvertsAndOneMoreIsRefused) {
  win::SYSTEMTIME st{};
  const win::FILETIME max = win::Uint64ToFileTime(win::kMaxFileTime);
  ASSERT_TRUE(win::FileTimeToSystemTime(&max, &st));
  // This date lies in 30828, a year that SystemTimeToFileTime refuses, so the largest value
  // converts in this direction only and is not taken back.
  const win::SYSTEMTIME expected{30828, 9, 4, 14, 2, 48, 5, 477};
  EXPECT_TRUE(SameFields(st, expected));

  // Every field has its own value, so a partial write by the refused call below would show.
  const win::SYSTEMTIME sentinel{1, 2, 3, 4, 5, 6, 7, 8};
  st = sentinel;
  const win::FILETIME over = win::Uint64ToFileTime(win::kMaxFileTime + 1);
  win::SetLastError(0);
  EXPECT_FALSE(win::FileTimeToSystemTime(&over, &st));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(SameFields(st, sentinel));
}

TEST(FileTime, DropsTheRemainderBelowAMillisecond) {
  win::SYSTEMTIME st{};
  // 12345678 units divide into 1234 whole milliseconds, which is 1 s and 234 ms; the remaining
  // 5678 units are lost.
  const win::FILETIME ft = win::Uint64ToFileTime(116444736000000000ull + 12345678);  // 1.2345678 s
  ASSERT_TRUE(win::FileTimeToSystemTime(&ft, &st));
  EXPECT_EQ(st.wSecond, 1);
  EXPECT_EQ(st.wMilliseconds, 234);
}

TEST(FileTime, RoundTripsAcrossTheWholeRange) {
  // Every 997th day with a varying time of day, from 1601 to the end of 30827.
  const uint64_t day = 864000000000ull;
  // The bound is the day on which kMaxFileTime falls, in 30828, but steps of 997 end at day
  // 10674879, which is still in 30827. Another step could land in 30828, where the conversion back
  // fails.
  for (uint64_t d = 0; d < 10675199; d += 997) {
    // d stays below 86400000, so the time of day is simply d milliseconds. Whole milliseconds are
    // needed here, as any finer part would be dropped and the round trip would not be exact.
    const uint64_t value = d * day + (d % 86400000) * 10000;
    win::SYSTEMTIME st{};
    const win::FILETIME in = win::Uint64ToFileTime(value);
    ASSERT_TRUE(win::FileTimeToSystemTime(&in, &st)) << value;
    win::FILETIME back{};
    ASSERT_TRUE(win::SystemTimeToFileTime(&st, &back)) << value;
    ASSERT_EQ(win::FileTimeToUint64(back), value);
  }
}

TEST(FileTime, EveryDayOfLeapAndCommonYearsRoundTrips) {
  // 1900 and 2100 divide by 100 but not by 400 and have no leap day, while 2000 and 2400 do have
  // one.
  for (uint16_t year : {1601, 1900, 2000, 2023, 2024, 2100, 2400}) {
    SCOPED_TRACE(year);
    uint64_t previous = 0;
    for (uint16_t month = 1; month <= 12; ++month) {
      for (uint16_t day = 1; day <= win::DaysInMonth(month, year); ++day) {
        // The last millisecond of the day is the time most likely to slip into the next date if a
        // division is off. It also makes the count nonzero even on 1601-01-01, so 0 in `previous`
        // can only mean that no day came before.
        const win::SYSTEMTIME st{year, month, 0, day, 23, 59, 59, 999};
        win::FILETIME ft{};
        ASSERT_TRUE(win::SystemTimeToFileTime(&st, &ft));
        const uint64_t value = win::FileTimeToUint64(ft);
        if (previous != 0) {
          // Consecutive dates must lie exactly one day apart, which also covers the steps from one
          // month to the next and over 29 February.
          ASSERT_EQ(value - previous, 864000000000ull) << month << "-" << day;
        }
        previous = value;
        win::SYSTEMTIME back{};
        ASSERT_TRUE(win::FileTimeToSystemTime(&ft, &back));
        EXPECT_EQ(back.wYear, year);
        EXPECT_EQ(back.wMonth, month);
        EXPECT_EQ(back.wDay, day);
      }
    }
  }
}

TEST(FileTime, DayOfWeekIsIgnoredOnInput) {
  // Day 6 claims a Saturday, yet the count must equal the one in kEpochCases for the same date
  // given with the right weekday.
  const win::SYSTEMTIME wrong_day{2024, 3, 6, 31, 2, 0, 0, 0};  // 31 March 2024 is a Sunday
  win::FILETIME ft{};
  ASSERT_TRUE(win::SystemTimeToFileTime(&wrong_day, &ft));
  EXPECT_EQ(win::FileTimeToUint64(ft), 133563240000000000ull);
}

struct RejectCase {
  const char* why;
  win::SYSTEMTIME time;
};

// Each row is wrong in one respect only, so dropping any single range check lets a row through.
// The day rows include dates that pass a plain 1-31 check and fail only against the length of the
// month.
constexpr RejectCase kRejectCases[] = {
    {"year before 1601", {1600, 12, 0, 31, 23, 59, 59, 999}},
    {"year after 30827", {30828, 1, 0, 1, 0, 0, 0, 0}},
    {"month 0", {2024, 0, 0, 1, 0, 0, 0, 0}},
    {"month 13", {2024, 13, 0, 1, 0, 0, 0, 0}},
    {"day 0", {2024, 1, 0, 0, 0, 0, 0, 0}},
    {"29 February in a common year", {2023, 2, 0, 29, 0, 0, 0, 0}},
    {"29 February in 1900, not a leap year", {1900, 2, 0, 29, 0, 0, 0, 0}},
    {"30 February in a leap year", {2024, 2, 0, 30, 0, 0, 0, 0}},
    {"31 April", {2024, 4, 0, 31, 0, 0, 0, 0}},
    {"day 32", {2024, 1, 0, 32, 0, 0, 0, 0}},
    {"hour 24", {2024, 1, 0, 1, 24, 0, 0, 0}},
    {"minute 60", {2024, 1, 0, 1, 0, 60, 0, 0}},
    {"second 60", {2024, 1, 0, 1, 0, 0, 60, 0}},
    {"millisecond 1000", {2024, 1, 0, 1, 0, 0, 0, 1000}},
};

TEST(FileTime, RejectsFieldsOutOfRangeAndKeepsTheOutput) {
  for (const RejectCase& c : kRejectCases) {
    SCOPED_TRACE(c.why);
    // A recognisable nonzero pattern, so that even clearing the output on failure would be caught.
    win::FILETIME ft = win::Uint64ToFileTime(0x1122334455667788ull);
    win::SetLastError(0);
    EXPECT_FALSE(win::SystemTimeToFileTime(&c.time, &ft));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(win::FileTimeToUint64(ft), 0x1122334455667788ull);
  }
}

// Each pointer is null in turn while the other is valid, so both halves of the check are exercised
// in both functions.
TEST(FileTime, NullPointersAreInvalidParameters) {
  win::FILETIME ft{};
  win::SYSTEMTIME st{2024, 1, 0, 1, 0, 0, 0, 0};
  win::SetLastError(0);
  EXPECT_FALSE(win::SystemTimeToFileTime(nullptr, &ft));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  win::SetLastError(0);
  EXPECT_FALSE(win::SystemTimeToFileTime(&st, nullptr));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  win::SetLastError(0);
  EXPECT_FALSE(win::FileTimeToSystemTime(nullptr, &st));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  win::SetLastError(0);
  EXPECT_FALSE(win::FileTimeToSystemTime(&ft, nullptr));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
}

TEST(FileTime, SuccessLeavesTheLastErrorAlone) {
  // A nonzero value shows that success neither clears the last error nor replaces it.
  win::SetLastError(1234);
  const win::SYSTEMTIME st{2024, 1, 0, 1, 0, 0, 0, 0};
  win::FILETIME ft{};
  ASSERT_TRUE(win::SystemTimeToFileTime(&st, &ft));
  win::SYSTEMTIME back{};
  ASSERT_TRUE(win::FileTimeToSystemTime(&ft, &back));
  EXPECT_EQ(win::GetLastError(), 1234u);
}

TEST(FileTime, CalendarHelpers) {
  EXPECT_FALSE(win::IsGregorianLeapYear(1900));
  EXPECT_TRUE(win::IsGregorianLeapYear(2000));
  EXPECT_TRUE(win::IsGregorianLeapYear(2024));
  EXPECT_FALSE(win::IsGregorianLeapYear(2023));
  EXPECT_EQ(win::DaysInMonth(2, 2024), 29);
  EXPECT_EQ(win::DaysInMonth(2, 2023), 28);
  // A length of 0 for an impossible month means that no day from 1 up can pass a check against it.
  EXPECT_EQ(win::DaysInMonth(0, 2024), 0);
  EXPECT_EQ(win::DaysInMonth(13, 2024), 0);
}

}  // namespace
