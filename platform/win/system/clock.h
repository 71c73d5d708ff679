// platform/win/system/clock.h
//
// The system clock and the tick count: `win::GetSystemTimeAsFileTime` and
// `win::GetSystemTime` (CLOCK_REALTIME_COARSE as a UTC FILETIME), `win::GetTickCount`
// and `win::GetTickCount64` (CLOCK_MONOTONIC in milliseconds), and
// `win::FixedClock`, a test hook that freezes both for the whole process.
//
//   win::FixedClock clock(win::kFileTimeUnixEpoch, /*tick_ms=*/1000);
//   clock.Advance(5 * win::kFileTimePerSecond);  // both readings move on by 5 s
#pragma once

#include <cstdint>

#include "platform/win/system/file_time.h"

namespace win {

// win::GetSystemTimeAsFileTime()
//
// The current UTC time: CLOCK_REALTIME_COARSE in 100-ns units plus
// kFileTimeUnixEpoch, or the fixed time while a FixedClock exists. Like the
// system time call it stands in for, it moves on once per scheduler tick
// (SystemTimeResolution(), a few milliseconds), not continuously: two
// readings close together may be equal, and a reading may lag the exact
// wall clock by about a tick. A null `out` is ignored. Thread-safe.
void GetSystemTimeAsFileTime(FILETIME* out) noexcept;

// win::SystemTimeResolution()
//
// The step, in 100-ns units, by which GetSystemTimeAsFileTime moves on (at
// least 1).
uint64_t SystemTimeResolution() noexcept;

// win::GetSystemTime()
//
// The current UTC time (the same reading) as calendar fields. A null `out` is
// ignored. Thread-safe.
void GetSystemTime(SYSTEMTIME* out) noexcept;

// win::GetTickCount64()
//
// Milliseconds since an arbitrary start that does not change while the
// machine runs (CLOCK_MONOTONIC, which does not jump when the wall clock is
// set), or the fixed tick count while a FixedClock exists. Thread-safe.
uint64_t GetTickCount64() noexcept;

// win::GetTickCount()
//
// The low 32 bits of GetTickCount64(): wraps to 0 after about 49.7 days, as
// the original does. Callers compare ticks by unsigned subtraction.
uint32_t GetTickCount() noexcept;

// win::FixedClock
//
// Test hook. While an object exists, every reading of the system time and of
// the tick count in the process gives its values instead of the real clocks;
// its destruction restores the real clocks. At most one may exist at a time
// (a second one throws std::logic_error). Its methods may be called from any
// thread while other threads read the clock.
class FixedClock {
 public:
  // Fixes the system time at `file_time` (a UTC FILETIME value) and the tick
  // count at `tick_ms`.
  FixedClock(uint64_t file_time, uint64_t tick_ms);
  ~FixedClock();
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;

  // FixedClock::SetSystemTime()
  //
  // Moves the fixed system time to `file_time`; the tick count stays.
  void SetSystemTime(uint64_t file_time);

  // FixedClock::SetTickCount64()
  //
  // Moves the fixed tick count to `tick_ms`; the system time stays.
  void SetTickCount64(uint64_t tick_ms);

  // FixedClock::Advance()
  //
  // Moves both on by `units` 100-ns intervals. The tick count keeps the part
  // below a millisecond, so ten steps of 0.1 ms advance it by 1 ms.
  void Advance(uint64_t units);
};

}  // namespace win
