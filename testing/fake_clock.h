// testing/fake_clock.h
//
// `zyn::testing::FakeClock`: while it lives, the system stand-in's clock reads
// a fixed time that moves on by a fixed step per reading, and the local time
// zone is a fixed bias without daylight time. `zyn::testing::Utc` gives the
// file time of a UTC date. `zyn::testing::ScopedTz` sets the C library's zone
// (TZ) for a scope, for tests of the zone derived from it.
//
//   zyn::testing::FakeClock clock(zyn::testing::Utc(2024, 3, 9, 17, 5, 42), 1000, -60);
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "platform/win/system/clock.h"
#include "platform/win/system/file_time.h"
#include "platform/win/system/time_zone.h"

namespace zyn::testing {

inline uint64_t Utc(uint16_t year, uint16_t month, uint16_t day, uint16_t hour = 0, uint16_t minute = 0,
                    uint16_t second = 0, uint16_t millisecond = 0) {
  const win::SYSTEMTIME st{year, month, 0, day, hour, minute, second, millisecond};
  win::FILETIME ft{};
  EXPECT_TRUE(win::SystemTimeToFileTime(&st, &ft));
  return win::FileTimeToUint64(ft);
}

class FakeClock {
 public:
  // `file_time` is the first reading, `tick_ms` the step per reading and
  // `bias_minutes` the zone's bias (UTC = local + bias: -60 is one hour east).
  FakeClock(uint64_t file_time, uint64_t tick_ms, int32_t bias_minutes)
      : m_clock(file_time, tick_ms),
        m_zone(std::make_shared<win::RuleTimeZoneProvider>(win::MakeTimeZoneInformation(bias_minutes))) {}
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  win::FixedClock& clock() { return m_clock; }

 private:
  win::FixedClock m_clock;
  win::ScopedTimeZoneProvider m_zone;
};

// Sets TZ to `value` (a zoneinfo name or a POSIX rule text) while it lives
// and puts back what was there (or no TZ at all). Not thread-safe: TZ is the
// process's.
class ScopedTz {
 public:
  explicit ScopedTz(const char* value) {
    if (const char* old = std::getenv("TZ"); old != nullptr) m_old = old;
    ::setenv("TZ", value, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (m_old) {
      ::setenv("TZ", m_old->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<std::string> m_old;
};

// The first second in (lo, hi] whose localtime_r offset (tm_gmtoff) is not
// `offset`, when `lo` has that offset and `hi` has not: the first second of
// a change of the C library's zone.
inline int64_t FirstSecondOfChange(int64_t lo, int64_t hi, long offset) {
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    const time_t m = static_cast<time_t>(mid);
    tm fields{};
    ::localtime_r(&m, &fields);
    (fields.tm_gmtoff == offset ? lo : hi) = mid;
  }
  return hi;
}

}  // namespace zyn::testing
