// zyn/remoting/priority/call_priority_test.cpp
#include "zyn/remoting/priority/call_priority.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace zyn::remoting;

// Reads through the win function directly and not through QueryThreadInformationU32, so the check
// still works while a test has replaced the function table.
uint32_t Io() {
  uint32_t v = 0;
  EXPECT_EQ(win::NtQueryInformationThread(win::GetCurrentThread(), win::ThreadIoPriority, &v, 4, nullptr), 0);
  return v;
}
uint32_t Page() {
  uint32_t v = 0;
  EXPECT_EQ(win::NtQueryInformationThread(win::GetCurrentThread(), win::ThreadPagePriority, &v, 4, nullptr), 0);
  return v;
}
// A fatal ASSERT returns only from the function it stands in, so a failure here ends this helper
// and not the calling test. ASSERT also needs a void function, which is why Io() and Page() use
// EXPECT.
void SetIo(uint32_t v) {
  ASSERT_EQ(win::NtSetInformationThread(win::GetCurrentThread(), win::ThreadIoPriority, &v, 4), 0);
}
void SetPage(uint32_t v) {
  ASSERT_EQ(win::NtSetInformationThread(win::GetCurrentThread(), win::ThreadPagePriority, &v, 4), 0);
}

class CallPriorityTest : public ::testing::Test {
 protected:
  void SetUp() override { win::ResetThreadPriorityEmulation(); }
  // The function table is a static shared by the whole process. Without this step, a test that
  // installed empty functions would leave them in place for the next one.
  void TearDown() override {
    (void)SetThreadInformationFunctions(win::FindThreadInformationFunctions());
    win::ResetThreadPriorityEmulation();
  }
};

TEST_F(CallPriorityTest, CaptureTable) {
  struct Row {
    const char* name;
    int thread;
    uint32_t io;
    uint32_t page;
    uint16_t staticAttr;
    uint16_t mask;
    // Expected wire bytes: 0x3F is 63, 0x3E is 62 and 0x40 is 64. Rows with mask 0 leave them
    // empty, because the loop then compares with the untouched record instead.
    uint8_t bytes[4];
  };
  constexpr Row kRows[] = {
      {"below normal, thread selected", -1, 2, 5, 1, 1, {0x3F, 0x40, 0x40, 0x00}},
      {"lowest is not lowered", -2, 2, 5, 1, 0, {}},
      {"idle is not lowered", -15, 2, 5, 1, 0, {}},
      {"below normal but not selected", -1, 2, 5, 6, 0, {}},
      {"very low I/O", 0, 0, 5, 2, 2, {0x40, 0x3E, 0x40, 0x00}},
      {"low I/O (1) counts as normal", 0, 1, 5, 2, 0, {}},
      {"page 3 is low", 0, 2, 3, 4, 4, {0x40, 0x40, 0x3F, 0x00}},
      {"page 0 is low", 0, 2, 0, 4, 4, {0x40, 0x40, 0x3F, 0x00}},
      {"all three", -1, 0, 2, 7, 7, {0x3F, 0x3E, 0x3F, 0x00}},
      {"all lowered, only page selected", -1, 0, 2, 4, 4, {0x40, 0x40, 0x3F, 0x00}},
      {"nothing selected", -1, 0, 2, 0, 0, {}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // All rows run on the same thread, so settings of the previous row would otherwise leak into
    // this one.
    win::ResetThreadPriorityEmulation();
    ASSERT_TRUE(win::SetThreadPriority(win::GetCurrentThread(), row.thread));
    SetIo(row.io);
    SetPage(row.page);
    // None of these four bytes is what a capture writes at its place, so any write to the record
    // shows up.
    CallPriority record{1, 2, 3, 4};
    EXPECT_EQ(CaptureCallPriority(&record, row.staticAttr), row.mask);
    uint8_t bytes[4];
    std::memcpy(bytes, &record, 4);
    if (row.mask == 0) {
      const uint8_t untouched[4] = {1, 2, 3, 4};
      EXPECT_EQ(std::memcmp(bytes, untouched, 4), 0) << "the record is left as it was";
    } else {
      EXPECT_EQ(std::memcmp(bytes, row.bytes, 4), 0);
    }
  }
}

TEST_F(CallPriorityTest, FailedQueriesCountAsNormal) {
  // Both kinds are really lowered here. A working query would give mask 6, so a result of 0 can
  // only come from the fallback values.
  SetIo(0);
  SetPage(2);
  win::InjectQueryInformationStatus(win::ThreadIoPriority, win::STATUS_ACCESS_DENIED);
  win::InjectQueryInformationStatus(win::ThreadPagePriority, win::STATUS_ACCESS_DENIED);
  CallPriority record;
  EXPECT_EQ(CaptureCallPriority(&record, kPriorityIo | kPriorityPage), 0);
  (void)SetThreadInformationFunctions({});
  EXPECT_EQ(CaptureCallPriority(&record, kPriorityIo | kPriorityPage), 0) << "missing functions: normal values";
}

TEST_F(CallPriorityTest, ApplyTable) {
  struct Row {
    const char* name;
    CallPriority record;
    uint16_t staticAttr;
    uint16_t mask;
    // The thread's state expected afterwards. 0, 2 and 5 are the values after a reset, so they
    // mean that the kind was not changed.
    int thread;
    uint32_t io;
    uint32_t page;
  };
  // In the last row the I/O byte holds 63 and the page byte 62. Each is a lowered code of another
  // kind, which shows that a code counts only in its own place.
  const Row rows[] = {
      {"thread lowered", {63, 64, 64, 0}, 1, 1, -1, 2, 5},
      {"all lowered", {63, 62, 63, 0}, 7, 7, -1, 0, 2},
      {"selected but not lowered", {64, 64, 64, 0}, 7, 0, 0, 2, 5},
      {"lowered but not selected", {63, 62, 63, 0}, 0, 0, 0, 2, 5},
      {"unknown codes change nothing", {65, 63, 62, 0}, 7, 0, 0, 2, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    win::ResetThreadPriorityEmulation();
    EXPECT_EQ(ApplyCallPriority(&row.record, row.staticAttr), row.mask);
    EXPECT_EQ(win::GetThreadPriority(win::GetCurrentThread()), row.thread);
    EXPECT_EQ(Io(), row.io);
    EXPECT_EQ(Page(), row.page);
  }
}

TEST_F(CallPriorityTest, SaveApplyRestoreKeepsExactValues) {
  // The start values 1, 1 and 3 differ from both the normal and the lowered ones, so a restore
  // that wrote defaults or left the lowered values would be noticed.
  ASSERT_TRUE(win::SetThreadPriority(win::GetCurrentThread(), 1));
  SetIo(1);
  SetPage(3);
  const CallPriority record{63, 62, 63, 0};
  SavedCallPriority saved = SaveCallPriority(kPriorityKinds);
  // Keeps only kinds that were both saved and applied, so the restore does not write a kind the
  // call never touched. Here 7 & 7 leaves all three.
  saved.mask &= ApplyCallPriority(&record, kPriorityKinds);
  EXPECT_EQ(win::GetThreadPriority(win::GetCurrentThread()), -1);
  EXPECT_EQ(Io(), 0u);
  EXPECT_EQ(Page(), 2u);
  RestoreCallPriority(&saved);
  EXPECT_EQ(win::GetThreadPriority(win::GetCurrentThread()), 1);
  EXPECT_EQ(Io(), 1u);
  EXPECT_EQ(Page(), 3u) << "a page priority of 3 comes back as 3";
}

TEST_F(CallPriorityTest, FailurePathsNeverFailTheCall) {
  SetPage(4);
  // The test counts on this status being used up by the one query in SaveCallPriority, since
  // Page() further down expects status 0.
  win::InjectQueryInformationStatus(win::ThreadPagePriority, win::STATUS_ACCESS_DENIED);
  SavedCallPriority saved = SaveCallPriority(kPriorityPage);
  EXPECT_EQ(saved.mask, 0) << "a value that could not be read is not written back";
  win::InjectSetInformationStatus(win::ThreadPagePriority, win::STATUS_ACCESS_DENIED);
  const CallPriority record{64, 64, 63, 0};
  // The system refuses the change, so the page priority stays 4, yet the mask still reports the
  // kind.
  EXPECT_EQ(ApplyCallPriority(&record, kPriorityPage), kPriorityPage) << "attempted counts";
  EXPECT_EQ(Page(), 4u);
  // The saved mask is 0, so nothing is written. Had the kind been kept in it, the default of 5
  // would have replaced the 4.
  RestoreCallPriority(&saved);
  EXPECT_EQ(Page(), 4u);
  // Without the system functions the set calls do nothing.
  (void)SetThreadInformationFunctions({});
  EXPECT_EQ(ApplyCallPriority(&record, kPriorityPage), kPriorityPage);
  EXPECT_EQ(Page(), 4u);
}

TEST_F(CallPriorityTest, ThreadInformationResults) {
  uint32_t value = 77;
  // 23 lies between the two supported classes, 22 and 24. The 77 set above shows that a failed
  // query leaves the output alone.
  EXPECT_EQ(QueryThreadInformationU32(win::GetCurrentThread(), 23, &value), zyn::eNotSupported);
  EXPECT_EQ(value, 77u);
  win::InjectQueryInformationStatus(win::ThreadIoPriority, win::STATUS_ACCESS_DENIED);
  EXPECT_EQ(QueryThreadInformationU32(win::GetCurrentThread(), win::ThreadIoPriority, &value),
            zyn::Win32ErrorToResult(win::ERROR_ACCESS_DENIED));
  // 9 is refused as an I/O priority, which sends a second status through the conversion function.
  EXPECT_EQ(SetThreadInformationU32(win::GetCurrentThread(), win::ThreadIoPriority, 9),
            zyn::Win32ErrorToResult(win::ERROR_INVALID_PARAMETER));
  win::ThreadInformationFunctions without_error = win::FindThreadInformationFunctions();
  without_error.statusToError = nullptr;
  (void)SetThreadInformationFunctions(without_error);
  // The same refused value as before, but now without a conversion function: the failure is still
  // reported, only its reason is lost.
  EXPECT_EQ(SetThreadInformationU32(win::GetCurrentThread(), win::ThreadIoPriority, 9), zyn::eUnspecified);
  (void)SetThreadInformationFunctions({});
  EXPECT_EQ(QueryThreadInformationU32(win::GetCurrentThread(), win::ThreadIoPriority, &value), zyn::eNotImplemented);
  // 0 is a valid I/O priority, so the error comes from the missing function and not from the
  // value.
  EXPECT_EQ(SetThreadInformationU32(win::GetCurrentThread(), win::ThreadIoPriority, 0), zyn::eNotImplemented);
}

TEST_F(CallPriorityTest, DeserializeTakesTheLastFourBytes) {
  // Three argument bytes followed by a four-byte record. Once the record is cut off, the reader's
  // total falls from 7 to 3.
  const uint8_t data[] = {'a', 'r', 'g', 0x3F, 0x40, 0x40, 0x00};
  const zyn::rope_v1::RopeNode node = zyn::rope_v1::MakeRangeRope(data, sizeof data).Stream(1);
  zyn::rope_v1::RopeReader reader;
  ASSERT_EQ(reader.Assign(node, 1), zyn::sOk);
  CallPriority record;
  ASSERT_EQ(record.DeserializeFromRope(reader), zyn::sOk);
  EXPECT_EQ(record.thread, 0x3F);
  EXPECT_EQ(record.io, 0x40);
  EXPECT_EQ(reader.Total(), 3u);
  zyn::rope_v1::RopeReader short_reader;
  // Only the three argument bytes are given, one fewer than a record needs.
  const zyn::rope_v1::RopeNode three = zyn::rope_v1::MakeRangeRope(data, 3).Stream(1);
  ASSERT_EQ(short_reader.Assign(three, 1), zyn::sOk);
  EXPECT_EQ(record.DeserializeFromRope(short_reader), zyn::eInvalidSize);
}

}  // namespace
