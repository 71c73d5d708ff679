/*
 * Checks the clock calls first against the real Linux clocks and then under a FixedClock. The
 * real-clock tests can only bound a reading, between two readings of the exact clock or by its
 * order. The fixed-clock tests compare exact values. A FixedClock acts on the whole process and
 * refuses a second one, so each test keeps its own in a local scope that ends before the next test
 * needs one.
 */
#include "platform/win/system/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Reads the exact clock, not the coarse one behind the tested call, so it can run ahead of that
// call but not lag it.
uint64_t RealtimeAsFileTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return win::kFileTimeUnixEpoch + static_cast<uint64_t>(ts.tv_sec) * 10000000u +
         static_cast<uint64_t>(ts.tv_nsec) / 100u;
}

TEST(Clock, SystemTimeIsRealtimeFromThe1601EpochToTheTick) {
  const uint64_t resolution = win::SystemTimeResolution();
  // The resolution is part of the tolerance below; without this bound a huge value would let that
  // check pass for nearly any reading.
  EXPECT_LE(resolution, 100 * 10000u);  // at most 100 ms
  const uint64_t before = RealtimeAsFileTime();
  win::FILETIME ft{};
  win::GetSystemTimeAsFileTime(&ft);
  const uint64_t after = RealtimeAsFileTime();
  // The tick's reading lags the exact clock by about a tick (more when the
  // tick that moves it on comes late): far less than 50 ms.
  EXPECT_LE(before, win::FileTimeToUint64(ft) + resolution + 50 * 10000u);
  // No tolerance on this side: a coarse reading trails the exact clock, so it cannot pass one
  // taken later.
  EXPECT_LE(win::FileTimeToUint64(ft), after);
}

TEST(Clock, SystemTimeDoesNotGoBackwardsAndMovesOnWithTheTick) {
  win::FILETIME ft{};
  win::GetSystemTimeAsFileTime(&ft);
  const uint64_t first = win::FileTimeToUint64(ft);
  uint64_t last = first;
  // Spins until the reading changes, normally within one tick. A step backwards ends the test
  // through the ASSERT instead of leaving the loop as if time had moved on.
  while (last == first) {
    win::GetSystemTimeAsFileTime(&ft);
    const uint64_t now = win::FileTimeToUint64(ft);
    ASSERT_GE(now, last);
    last = now;
  }
  EXPECT_GT(last, first);
}

TEST(Clock, TickCountDoesNotGoBackwards) {
  const uint64_t first = win::GetTickCount64();
  const uint64_t second = win::GetTickCount64();
  EXPECT_LE(first, second);
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Both sides cut to whole milliseconds the same way, so a later reading of the same clock cannot
  // come out smaller.
  EXPECT_LE(second, static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

TEST(Clock, NullOutputsAreIgnored) {
  win::GetSystemTimeAsFileTime(nullptr);
  win::GetSystemTime(nullptr);
}

TEST(FixedClock, FreezesSystemTimeAndTicks) {
  // 2024-03-09 17:05:42.123 UTC.
  const uint64_t fixed = 133544775421230000ull;
  win::FixedClock clock(fixed, 4242);
  win::FILETIME ft{};
  win::GetSystemTimeAsFileTime(&ft);
  EXPECT_EQ(win::FileTimeToUint64(ft), fixed);
  win::SYSTEMTIME st{};
  win::GetSystemTime(&st);
  EXPECT_EQ(st.wYear, 2024);
  EXPECT_EQ(st.wMonth, 3);
  EXPECT_EQ(st.wDay, 9);
  // Days count from Sunday as 0, so 6 is Saturday.
  EXPECT_EQ(st.wDayOfWeek, 6);
  EXPECT_EQ(st.wHour, 17);
  EXPECT_EQ(st.wMinute, 5);
  EXPECT_EQ(st.wSecond, 42);
  EXPECT_EQ(st.wMilliseconds, 123);
  EXPECT_EQ(win::GetTickCount64(), 4242u);
  EXPECT_EQ(win::GetTickCount(), 4242u);
}

TEST(FixedClock, AdvanceMovesBothAndKeepsPartsOfMilliseconds) {
  win::FixedClock clock(1000, 10);
  clock.Advance(5 * win::kFileTimePerSecond);
  win::FILETIME ft{};
  win::GetSystemTimeAsFileTime(&ft);
  EXPECT_EQ(win::FileTimeToUint64(ft), 1000 + 5 * win::kFileTimePerSecond);
  // 5 s is 50,000,000 units, or 5000 ms, on top of the starting 10.
  EXPECT_EQ(win::GetTickCount64(), 5010u);
  // Nine steps leave a remainder of 9000 units and the count at 5010; the tenth reaches 10000 and
  // carries one millisecond.
  for (int i = 0; i < 10; ++i) clock.Advance(1000);  // ten steps of 0.1 ms
  EXPECT_EQ(win::GetTickCount64(), 5011u);
}

TEST(FixedClock, SettersMoveOnlyTheirReading) {
  win::FixedClock clock(1000, 10);
  clock.SetSystemTime(2000);
  EXPECT_EQ(win::GetTickCount64(), 10u);
  clock.SetTickCount64(77);
  win::FILETIME ft{};
  win::GetSystemTimeAsFileTime(&ft);
  EXPECT_EQ(win::FileTimeToUint64(ft), 2000u);
  EXPECT_EQ(win::GetTickCount64(), 77u);
}

TEST(FixedClock, TickCountWrapsAfter32Bits) {
  win::FixedClock clock(0, 0xFFFFFFFFull);
  EXPECT_EQ(win::GetTickCount(), 0xFFFFFFFFu);
  clock.Advance(10000);  // 1 ms
  EXPECT_EQ(win::GetTickCount(), 0u);
  EXPECT_EQ(win::GetTickCount64(), 0x100000000ull);
}

TEST(FixedClock, OnlyOneAtATimeAndTheRealClockReturns) {
  {
    win::FixedClock clock(0, 0);
    // The constructor throws before it stores anything, and no destructor runs for an object that
    // was never built, so the first clock stays installed.
    EXPECT_THROW(win::FixedClock second(1, 1), std::logic_error);
    win::FILETIME ft{};
    win::GetSystemTimeAsFileTime(&ft);
    EXPECT_EQ(win::FileTimeToUint64(ft), 0u);  // the failed second one changed nothing
  }
  win::FILETIME ft{};
  win::GetSystemTimeAsFileTime(&ft);
  EXPECT_GT(win::FileTimeToUint64(ft), win::kFileTimeUnixEpoch);
}

TEST(FixedClock, ReadersOnOtherThreadsSeeOnlyValuesSet) {
  win::FixedClock clock(1000, 0);
  std::atomic<bool> stop{false};
  std::atomic<bool> bad{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      uint64_t last = 0;
      while (!stop.load()) {
        win::FILETIME ft{};
        win::GetSystemTimeAsFileTime(&ft);
        const uint64_t now = win::FileTimeToUint64(ft);
        // Only ever advanced, in whole steps of 10 units.
        if (now < last || now < 1000 || (now - 1000) % 10 != 0) bad = true;
        last = now;
      }
    });
  }
  for (int i = 0; i < 10000; ++i) clock.Advance(10);
  stop = true;
  // The readers must finish before `clock` is destroyed, or they could read the real time and
  // report it as a bad value.
  for (std::thread& t : readers) t.join();
  EXPECT_FALSE(bad.load());
}

}  // namespace
