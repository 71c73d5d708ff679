// The recent-read cache: its window at the boundary, its limit, re-adding,
// and a system clock that is set while the tick count goes on.
#include "plugins/mail_processing/recent_read_cache/recent_read_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win/system/clock.h"

namespace plugins::mail_processing {
namespace {

// Runs the cache against a fixed clock that holds a system time and a tick count, so entries age
// by stepping the clock instead of waiting. Each test sets up the clock before the cache, because
// Add, Contains and Purge all read the tick count. The tests then check contents and size right
// after a step.
constexpr uint64_t kSystemTime = 133'000'000'000'000'000ull;  // some day in 2022, as a FILETIME
constexpr uint64_t kMs = 10'000;                              // 100-ns units per millisecond

std::u16string Id(int n) {
  const std::string digits = std::to_string(n);
  return u"00000000ABCD" + std::u16string(digits.begin(), digits.end());
}

TEST(RecentReadCache, WindowBoundary) {
  struct Row {
    const char* name;
    uint64_t ageMs;
    bool contained;
    bool keptByPurge;
  } rows[] = {
      {"29.9 s", 29'900, true, true},
      {"30.0 s: contained, erased by the next purge", 30'000, true, false},
      {"30.1 s", 30'100, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    win::FixedClock clock(kSystemTime, 5'000'000);
    RecentReadCache cache(1000, std::chrono::seconds(30));
    cache.Add(u"A1");
    // Advance takes 100-ns units: 29'900 ms becomes 299'000'000. Contains is asked before Purge
    // because they differ at exactly 30'000 ms, where Contains still accepts the entry (<=) and
    // Purge erases it (>=).
    clock.Advance(row.ageMs * kMs);
    EXPECT_EQ(cache.Contains(u"A1"), row.contained);
    cache.Purge();
    EXPECT_EQ(cache.size(), row.keptByPurge ? 1u : 0u);
  }
}

TEST(RecentReadCache, LimitEvictsTheOldestAndReAddMovesToTheYoungEnd) {
  win::FixedClock clock(kSystemTime, 5'000'000);
  RecentReadCache cache(1000, std::chrono::seconds(30));
  for (int i = 0; i < 1000; ++i) {
    cache.Add(Id(i));
    // After the loop the first entry is only 1000 ms old, so nothing expires and only the limit
    // can evict.
    clock.Advance(kMs);  // 1 ms apart: 1000 fit in the window
  }
  EXPECT_EQ(cache.size(), 1000u);
  cache.Add(Id(0));  // re-added: now the youngest
  // This makes 1001 entries, so Purge erases one from the old end, which is Id(1) now that Id(0)
  // has a newer time.
  cache.Add(Id(1000));
  EXPECT_EQ(cache.size(), 1000u);
  EXPECT_TRUE(cache.Contains(Id(0)));
  EXPECT_FALSE(cache.Contains(Id(1)));  // the oldest went
  EXPECT_TRUE(cache.Contains(Id(2)));
  EXPECT_TRUE(cache.Contains(Id(1000)));
}

TEST(RecentReadCache, IdsDifferingInCaseAreDifferentEntries) {
  win::FixedClock clock(kSystemTime, 5'000'000);
  RecentReadCache cache(1000, std::chrono::seconds(30));
  cache.Add(u"00AB");
  EXPECT_TRUE(cache.Contains(u"00AB"));
  EXPECT_FALSE(cache.Contains(u"00ab"));
}

TEST(RecentReadCache, SystemClockSetBackOrForwardChangesNothing) {
  for (int64_t stepHours : {-1, +1}) {
    SCOPED_TRACE(stepHours);
    win::FixedClock clock(kSystemTime, 5'000'000);
    RecentReadCache cache(1000, std::chrono::seconds(30));
    cache.Add(u"A1");
    // The product is signed: -1 hour is -36'000'000'000 units. The cast wraps it, and the unsigned
    // addition wraps back to one hour earlier.
    clock.SetSystemTime(kSystemTime + static_cast<uint64_t>(stepHours * 3600 * 1000 * static_cast<int64_t>(kMs)));
    EXPECT_TRUE(cache.Contains(u"A1"));
    clock.Advance(30'100 * kMs);
    EXPECT_FALSE(cache.Contains(u"A1"));
  }
}

TEST(RecentReadCache, EntryDatedInTheFutureIsNotContainedAndIsPurged) {
  win::FixedClock clock(kSystemTime, 5'000'000);
  RecentReadCache cache(1000, std::chrono::seconds(30));
  cache.Add(u"A1");
  // The tick count drops to 1'400'000 while A1 stays dated 5'000'000. Contains must compare the
  // times first, as the unsigned difference would wrap.
  clock.SetTickCount64(5'000'000 - 3'600'000);
  EXPECT_FALSE(cache.Contains(u"A1"));
  cache.Add(u"B2");
  // B2 is dated exactly now, so the purge inside Add keeps it and erases only the later-dated A1.
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.Contains(u"B2"));
}

}  // namespace
}  // namespace plugins::mail_processing
