// zyn/remoting/handles/remote_handle_test.cpp
#include "zyn/remoting/handles/remote_handle.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "testing/allocators.h"
#include "testing/tracers.h"

namespace {

using zyn::remoting::HandleText;

// Each row streams into its own tracer and its own record, so a radix or show-base flag set for
// one row cannot reach the next.
TEST(RemoteHandle, TextFormTable) {
  struct Row {
    const char* name;
    uint64_t handle;
    zyn::fmt::TraceFlag base;
    bool showbase;
    const char* text;
  };
  // In the both-flags row, 3 << 62 sets bits 62 and 63, giving "Cr-" and "Wh-", and the remaining
  // 0x1F prints as 1f. In the row with 3 << 60 the two reserved bits are masked off, so 10 is
  // printed and not a huge number.
  const Row rows[] = {
      {"stub handle", 3, zyn::fmt::dec, false, "Lc-If-3"},
      {"sent back by the peer", 3 | (uint64_t{1} << 63), zyn::fmt::dec, false, "Cr-If-3"},
      {"object id in hex", 5 | (uint64_t{1} << 62), zyn::fmt::hex, false, "Lc-Wh-5"},
      {"no object", 0, zyn::fmt::dec, false, "Lc-If-0"},
      {"both flags", 0x1F | (uint64_t{3} << 62), zyn::fmt::hex, false, "Cr-Wh-1f"},
      {"bits 60 and 61 are not printed", 10 | (uint64_t{3} << 60), zyn::fmt::dec, false, "Lc-If-10"},
      {"hex with show-base", 255, zyn::fmt::hex, true, "Lc-If-0xff"},
      {"octal with show-base", 8, zyn::fmt::oct, true, "Lc-If-010"},
      {"largest sequence", (uint64_t{1} << 60) - 1, zyn::fmt::hex, false, "Lc-If-fffffffffffffff"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zyn::testing::CapturingTracer tracer;
    // Both arms of the conditional must be TraceFlag values; a row without show-base streams the
    // empty flag {0, 0}.
    ZYN_TRACE(&tracer, zyn::ITracer::tlDBG)
        << row.base << (row.showbase ? zyn::fmt::showbase : zyn::fmt::TraceFlag{0, 0}) << HandleText{row.handle};
    // Stops the test before lines()[0] could be read from an empty list.
    ASSERT_EQ(tracer.lines().size(), 1u);
    EXPECT_EQ(tracer.lines()[0], row.text);
  }
}

// Width 4 and fill '0' are set before the handle, yet "Lc-" and "If-" must not use them up: 7
// becomes 0007 behind an unpadded prefix.
TEST(RemoteHandle, WidthAndFillApplyToTheNumber) {
  zyn::testing::CapturingTracer tracer;
  ZYN_TRACE(&tracer, zyn::ITracer::tlDBG) << zyn::fmt::setw(4) << zyn::fmt::setfill('0') << HandleText{7};
  EXPECT_EQ(tracer.lines().at(0), "Lc-If-0007");
}

TEST(SequenceGenerator, PresetAndReservedValues) {
  struct Row {
    const char* name;
    uint64_t preset;
    uint64_t first;
  };
  // The first value is max(preset, 2) + 1: preset 0 is raised to 2 and gives 3, preset 100 stays
  // and gives 101.
  constexpr Row kRows[] = {
      {"connection preset 2", 2, 3},
      {"no preset never gives 1 or 2", 0, 3},
      {"preset 1 is raised too", 1, 3},
      {"larger preset kept", 100, 101},
  };
  // Taken before the loop; each generator is released at the end of its iteration, so the count
  // must be back here afterwards.
  const uint32_t live = zyn::GetLiveObjectCount();
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    zyn::objptr_t<zyn::remoting::ISequenceGenerator> generator;
    ASSERT_EQ(zyn::remoting::CreateSequenceGenerator(nullptr, row.preset, generator), zyn::sOk);
    uint64_t value = 0;
    ASSERT_EQ(generator->Next(&value), zyn::sOk);
    EXPECT_EQ(value, row.first);
    EXPECT_EQ(generator->Next(nullptr), zyn::eInvalidArgument);
  }
  EXPECT_EQ(zyn::GetLiveObjectCount(), live);
}

// From 2^60 - 3 two draws remain, 2^60 - 2 and 2^60 - 1; a third would set bit 60 and is refused.
TEST(SequenceGenerator, RefusesRatherThanWrapsNearTwoToTheSixty) {
  zyn::objptr_t<zyn::remoting::ISequenceGenerator> generator;
  ASSERT_EQ(zyn::remoting::CreateSequenceGenerator(nullptr, (uint64_t{1} << 60) - 3, generator), zyn::sOk);
  uint64_t value = 0;
  ASSERT_EQ(generator->Next(&value), zyn::sOk);
  EXPECT_EQ(value, (uint64_t{1} << 60) - 2);
  ASSERT_EQ(generator->Next(&value), zyn::sOk);
  EXPECT_EQ(value, (uint64_t{1} << 60) - 1);
  // Cleared so that the last check shows that refused draws leave *out alone.
  value = 0;
  EXPECT_EQ(generator->Next(&value), zyn::eInvalidResult);
  EXPECT_EQ(generator->Next(&value), zyn::eInvalidResult) << "the counter stays refused";
  EXPECT_EQ(value, 0u);
}

TEST(SequenceGenerator, ConcurrentDrawsAreUnique) {
  zyn::testing::CountingAllocator allocator;
  {
    zyn::objptr_t<zyn::remoting::ISequenceGenerator> generator;
    ASSERT_EQ(zyn::remoting::CreateSequenceGenerator(&allocator, 2, generator), zyn::sOk);
    std::vector<std::vector<uint64_t>> drawn(4);
    std::vector<std::thread> threads;
    for (auto& list : drawn) {
      // Each thread appends to its own list, so the generator is the one object they all change.
      threads.emplace_back([&generator, &list] {
        for (int i = 0; i < 1000; ++i) {
          uint64_t v = 0;
          // A failed draw is left out here and shows up later as a set smaller than 4000.
          if (generator->Next(&v) == zyn::sOk) list.push_back(v);
        }
      });
    }
    for (auto& t : threads) t.join();
    std::set<uint64_t> all;
    for (const auto& list : drawn) all.insert(list.begin(), list.end());
    // 4000 distinct values with minimum 3 and maximum 4002 leave no room for a gap or a duplicate.
    EXPECT_EQ(all.size(), 4000u);
    EXPECT_EQ(*all.begin(), 3u);
    EXPECT_EQ(*all.rbegin(), 4002u);
  }
  EXPECT_EQ(allocator.live_blocks(), 0u);
}

}  // namespace
