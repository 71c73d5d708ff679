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
  LiveObjectBaseline() : baseline_(zyn::GetLiveObjectCount()) {}
  // EXPECTs the count to equal the baseline, unless set_check(false).
  ~LiveObjectBaseline() {
    if (check_) {
      EXPECT_TRUE(Balanced());
    }
  }
  LiveObjectBaseline(const LiveObjectBaseline&) = delete;
  LiveObjectBaseline& operator=(const LiveObjectBaseline&) = delete;

  uint32_t baseline() const { return baseline_; }
  // Live objects now minus the baseline (negative: destroyed more than made).
  int64_t delta() const { return static_cast<int64_t>(zyn::GetLiveObjectCount()) - baseline_; }
  // Success when the count is at the baseline, else a message with both.
  ::testing::AssertionResult Balanced() const {
    const uint32_t now = zyn::GetLiveObjectCount();
    if (now == baseline_) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "live objects: " << now << ", baseline " << baseline_ << " ("
                                         << (static_cast<int64_t>(now) - baseline_) << ")";
  }
  // Turn off the destructor's check (for tests that leak on purpose).
  void set_check(bool on) { check_ = on; }

 private:
  const uint32_t baseline_;
  bool check_ = true;
};

}  // namespace zyn::testing
