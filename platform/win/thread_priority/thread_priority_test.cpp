// platform/win/thread_priority/thread_priority_test.cpp
#include "platform/win/thread_priority/thread_priority.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// The emulated values live as long as the thread, and tests may share one thread, so they are
// reset before and after each test. The last error is not part of this reset.
class ThreadPriority : public ::testing::Test {
 protected:
  void SetUp() override { win::ResetThreadPriorityEmulation(); }
  void TearDown() override { win::ResetThreadPriorityEmulation(); }
};

TEST_F(ThreadPriority, NewThreadHasNormalValues) {
  // Runs on a fresh thread because the fixture has already reset this one, which would hide wrong
  // starting values.
  std::thread([] {
    const win::ThreadInformationFunctions fns = win::FindThreadInformationFunctions();
    EXPECT_EQ(win::GetThreadPriority(win::GetCurrentThread()), win::THREAD_PRIORITY_NORMAL);
    // 99 and 0 differ from the expected results, so the checks prove that the query wrote its
    // outputs.
    uint32_t io = 99, page = 99, length = 0;
    EXPECT_EQ(fns.query(win::GetCurrentThread(), win::ThreadIoPriority, &io, 4, &length), win::STATUS_SUCCESS);
    EXPECT_EQ(io, 2u);
    EXPECT_EQ(length, 4u);
    // A null returnLength is allowed; the value is still delivered.
    EXPECT_EQ(fns.query(win::GetCurrentThread(), win::ThreadPagePriority, &page, 4, nullptr), win::STATUS_SUCCESS);
    EXPECT_EQ(page, 5u);
  }).join();
}

TEST_F(ThreadPriority, SchedulingValuesTable) {
  struct Row {
    int value;
    bool accepted;
  };
  // Pairs each accepted edge with its refused neighbours: -15 with -16, -2 with -3, 2 with 3, and
  // 15 with 14 and 16.
  constexpr Row kRows[] = {{-15, true}, {-16, false}, {-3, false}, {-2, true},  {-1, true}, {0, true},
                           {1, true},   {2, true},    {3, false},  {14, false}, {15, true}, {16, false}};
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.value);
    // Without this, a refused value would read back as the previous row's accepted one instead of
    // 0.
    win::ResetThreadPriorityEmulation();
    EXPECT_EQ(win::SetThreadPriority(win::GetCurrentThread(), row.value), row.accepted);
    // Checked for refused rows only, since a successful call does not set the last error.
    if (!row.accepted) {
      EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(win::GetThreadPriority(win::GetCurrentThread()), row.accepted ? row.value : 0);
  }
}

TEST_F(ThreadPriority, InformationClassesTable) {
  struct Row {
    const char* name;
    uint32_t infoClass;
    uint32_t value;
    win::NTSTATUS status;
  };
  // The value 3 appears for both classes with different results: I/O priority refuses it for lack
  // of a privilege, while page priority stores it.
  constexpr Row kRows[] = {
      {"io very low", win::ThreadIoPriority, 0, win::STATUS_SUCCESS},
      {"io normal", win::ThreadIoPriority, 2, win::STATUS_SUCCESS},
      {"io high needs a privilege", win::ThreadIoPriority, 3, win::STATUS_PRIVILEGE_NOT_HELD},
      {"io beyond critical", win::ThreadIoPriority, 5, win::STATUS_INVALID_PARAMETER},
      {"page low", win::ThreadPagePriority, 2, win::STATUS_SUCCESS},
      {"page 3 kept exactly", win::ThreadPagePriority, 3, win::STATUS_SUCCESS},
      {"page beyond normal", win::ThreadPagePriority, 6, win::STATUS_INVALID_PARAMETER},
      {"unknown class", 23, 0, win::STATUS_INVALID_INFO_CLASS},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    win::ResetThreadPriorityEmulation();
    EXPECT_EQ(win::NtSetInformationThread(win::GetCurrentThread(), row.infoClass, &row.value, 4), row.status);
    // No class can hold this value, so a query that succeeds without writing would be noticed.
    uint32_t read = 0xFFFFFFFFu;
    const win::NTSTATUS q = win::NtQueryInformationThread(win::GetCurrentThread(), row.infoClass, &read, 4, nullptr);
    // An unknown class has no stored value to compare, so the row ends once the query has refused
    // it too.
    if (row.infoClass != win::ThreadIoPriority && row.infoClass != win::ThreadPagePriority) {
      EXPECT_EQ(q, win::STATUS_INVALID_INFO_CLASS);
      continue;
    }
    const uint32_t initial = row.infoClass == win::ThreadIoPriority ? 2u : 5u;
    // A refused set must leave the default in place: I/O 3 reads back as 2 and page 6 as 5, while
    // the accepted page 3 reads back as 3.
    EXPECT_EQ(read, row.status == win::STATUS_SUCCESS ? row.value : initial);
  }
}

TEST_F(ThreadPriority, BadArgumentsGiveTheirStatuses) {
  uint32_t value = 0;
  // Really eight bytes long, so the call is refused for its length alone; a larger buffer is not
  // partly filled.
  uint64_t wide = 0;
  EXPECT_EQ(win::NtQueryInformationThread(win::GetCurrentThread(), win::ThreadIoPriority, &wide, 8, nullptr),
            win::STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(win::NtQueryInformationThread(win::GetCurrentThread(), win::ThreadIoPriority, nullptr, 4, nullptr),
            win::STATUS_ACCESS_DENIED);
  // The process pseudo-handle does not name the calling thread, so it is refused although the
  // class, length and buffer are all valid.
  EXPECT_EQ(win::NtQueryInformationThread(win::GetCurrentProcess(), win::ThreadIoPriority, &value, 4, nullptr),
            win::STATUS_INVALID_HANDLE);
  EXPECT_EQ(win::GetThreadPriority(win::GetCurrentProcess()), win::THREAD_PRIORITY_ERROR_RETURN);
  // Set by GetThreadPriority; the query function reports through its returned status and leaves
  // the last error alone.
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
}

TEST_F(ThreadPriority, InjectedStatusIsOneShotAndLeavesTheValue) {
  // The value 2 set below is valid for this class, so only the injected status can make the call
  // fail.
  win::InjectSetInformationStatus(win::ThreadPagePriority, win::STATUS_ACCESS_DENIED);
  const uint32_t low = 2;
  EXPECT_EQ(win::NtSetInformationThread(win::GetCurrentThread(), win::ThreadPagePriority, &low, 4),
            win::STATUS_ACCESS_DENIED);
  uint32_t page = 0;
  win::InjectQueryInformationStatus(win::ThreadPagePriority, win::STATUS_INVALID_HANDLE);
  EXPECT_EQ(win::NtQueryInformationThread(win::GetCurrentThread(), win::ThreadPagePriority, &page, 4, nullptr),
            win::STATUS_INVALID_HANDLE);
  // Still the initial 0, because an injected query status returns before the buffer is written.
  EXPECT_EQ(page, 0u);
  EXPECT_EQ(win::NtQueryInformationThread(win::GetCurrentThread(), win::ThreadPagePriority, &page, 4, nullptr),
            win::STATUS_SUCCESS);
  // Shows two things: the second query ran normally because the injection was used up, and the
  // failed set did not store 2.
  EXPECT_EQ(page, 5u);
}

TEST_F(ThreadPriority, ValuesArePerThread) {
  ASSERT_TRUE(win::SetThreadPriority(win::GetCurrentThread(), win::THREAD_PRIORITY_BELOW_NORMAL));
  // The new thread sees the default 0 while this one holds -1. Joining before the next check
  // ensures that the other thread has finished.
  std::thread([] { EXPECT_EQ(win::GetThreadPriority(win::GetCurrentThread()), 0); }).join();
  EXPECT_EQ(win::GetThreadPriority(win::GetCurrentThread()), -1);
}

TEST_F(ThreadPriority, StatusToErrorTable) {
  struct Row {
    win::NTSTATUS status;
    uint32_t error;
  };
  // The last row is a status the function does not list, which exercises its default branch.
  constexpr Row kRows[] = {
      {win::STATUS_SUCCESS, win::ERROR_SUCCESS},
      {win::STATUS_INVALID_INFO_CLASS, win::ERROR_INVALID_PARAMETER},
      {win::STATUS_INFO_LENGTH_MISMATCH, win::ERROR_BAD_LENGTH},
      {win::STATUS_INVALID_HANDLE, win::ERROR_INVALID_HANDLE},
      {win::STATUS_ACCESS_DENIED, win::ERROR_ACCESS_DENIED},
      {win::STATUS_PRIVILEGE_NOT_HELD, win::ERROR_PRIVILEGE_NOT_HELD},
      {static_cast<win::NTSTATUS>(0xC0001234u), win::ERROR_MR_MID_NOT_FOUND},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.status);
    EXPECT_EQ(win::RtlNtStatusToDosError(row.status), row.error);
  }
}

}  // namespace
