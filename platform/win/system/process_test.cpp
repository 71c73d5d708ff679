/*
 * Checks the kept process id against getpid(): read in the main thread, then in four others, and
 * on both sides of a fork.
 */
#include "platform/win/system/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

TEST(GetCurrentProcessId, IsTheProcessIdInEveryThread) {
  const auto pid = static_cast<uint32_t>(::getpid());
  EXPECT_EQ(win::GetCurrentProcessId(), pid);
  EXPECT_EQ(win::GetCurrentProcessId(), pid);  // the kept id
  std::vector<uint32_t> seen(4, 0);
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the vector is not resized meanwhile, so the
  // captured references stay valid. The joins must come before the values are compared.
  for (uint32_t& slot : seen) threads.emplace_back([&slot] { slot = win::GetCurrentProcessId(); });
  for (std::thread& t : threads) t.join();
  for (uint32_t id : seen) EXPECT_EQ(id, pid);
}

// The parent's id is kept before the fork; the child must read its own.
TEST(GetCurrentProcessId, ForkedChildReadsItsOwnId) {
  const uint32_t parent = win::GetCurrentProcessId();
  ASSERT_EQ(parent, static_cast<uint32_t>(::getpid()));
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    const uint32_t seen = win::GetCurrentProcessId();
    // The child tells its verdict through the exit status, since a failed expectation recorded in
    // its copy of memory would not reach the parent.
    const bool ok = seen == static_cast<uint32_t>(::getpid()) && seen != parent && win::GetCurrentProcessId() == seen;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child read its parent's process id";
  EXPECT_EQ(win::GetCurrentProcessId(), parent);
}

}  // namespace
