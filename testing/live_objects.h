// testing/live_objects.h
//
// `zyn::testing::LiveObjectBaseline`: remembers the module's live-object count
// (zyn::GetLiveObjectCount) when it is made and checks, when it goes out of
// scope, that the count is back there: every framework object the test made
// has been destroyed exactly once.
//
//   zyn::testing::LiveObjectBaseline live;   // first thing in the test
//   ... create and release objects ...
//   EXPECT_TRUE(live.Balanced());            // optional mid-test check
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "zyn/base/object.h"

namespace zyn::testing {

class LiveObjectBaseline {
 public:
  LiveObjectBaseline() : m_baseline(zyn::GetLiveObjectCount()) {}
  // EXPECTs the count to equal the baseline, unless set_check(false).
  ~LiveObjectBaseline() {
    if (m_check) {
      EXPECT_TRUE(Balanced());
    }
  }
  LiveObjectBaseline(const LiveObjectBaseline&) = delete;
  LiveObjectBaseline& operator=(const LiveObjectBaseline&) = delete;

  uint32_t baseline() const { return m_baseline; }
  // Live objects now minus the baseline (negative: destroyed more than made).
  int64_t delta() const { return static_cast<int64_t>(zyn::GetLiveObjectCount()) - m_baseline; }
  // Success when the count is at the baseline, else a message with both.
  ::testing::AssertionResult Balanced() const {
    const uint32_t now = zyn::GetLiveObjectCount();
    if (now == m_baseline) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "live objects: " << now << ", baseline " << m_baseline << " ("
                                         << (static_cast<int64_t>(now) - m_baseline) << ")";
  }
  // Turn off the destructor's check (for tests that leak on purpose).
  void set_check(bool on) { m_check = on; }

 private:
  const uint32_t m_baseline;
  bool m_check = true;
};

}  // namespace zyn::testing
