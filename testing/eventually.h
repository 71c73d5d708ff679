// testing/eventually.h
//
// `zyn::testing::Eventually`: polls a condition until it holds, for tests
// that wait for another thread or process to get somewhere. False after a
// deadline far beyond any sensible wait (a hang, not a slow machine), so a
// test asserts the condition itself and never the time it took.
//
//   EXPECT_TRUE(zyn::testing::Eventually([&] { return common.SessionCount() == 0; }));
//
// Runs the condition on the calling thread only.
#pragma once

#include <chrono>
#include <thread>

namespace zyn::testing {

template <class Condition>
bool Eventually(Condition&& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace zyn::testing
