// Handles, events, semaphores and waits.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win/core/error.h"
#include "platform/win/sync/event.h"
#include "platform/win/sync/handle.h"
#include "platform/win/sync/semaphore.h"
#include "platform/win/sync/testing/threads.h"
#include "platform/win/sync/token.h"
#include "platform/win/sync/wait.h"

namespace {

using sync_test::Join;
using sync_test::OwnedHandle;
using sync_test::StartThread;
using win::HANDLE;

// A value no stand-in call stores, to see whether a call changed the last error.
constexpr uint32_t kUntouched = 0x5EED;

// Turns a plain number into a handle value that no creation call returned, for the tests of
// refused handles.
HANDLE FakeHandle(uintptr_t value) { return reinterpret_cast<HANDLE>(value); }

OwnedHandle NewEvent(bool manual_reset, bool initial_state) {
  return OwnedHandle(win::CreateEventW(nullptr, manual_reset, initial_state, nullptr));
}

OwnedHandle NewSemaphore(int32_t initial, int32_t maximum) {
  return OwnedHandle(win::CreateSemaphoreW(nullptr, initial, maximum, nullptr));
}

// ---------------------------------------------------------------- handles

TEST(Handle, CloseRefusesWhatNamesNothing) {
  // No handle is created between this close and the use of `closed` in the table, so the value
  // cannot have been given to a new object in the meantime.
  HANDLE closed = win::CreateEventW(nullptr, false, false, nullptr);
  ASSERT_NE(closed, nullptr);
  ASSERT_TRUE(win::CloseHandle(closed));

  struct Row {
    const char* name;
    HANDLE handle;
  } const rows[] = {
      {"null", nullptr},
      {"never issued", FakeHandle(0x7FFF0000)},
      {"not a multiple of four", FakeHandle(0x13)},
      {"closed already", closed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The marker is set again for each row; otherwise the error left by one row could make the
    // next one pass.
    win::SetLastError(kUntouched);
    EXPECT_FALSE(win::CloseHandle(row.handle));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
  }
  // The pseudo-handles need no closing, and closing them does nothing.
  EXPECT_TRUE(win::CloseHandle(win::GetCurrentProcess()));
  // A pseudo-handle stays usable after this, since closing it succeeds without releasing anything.
  EXPECT_TRUE(win::CloseHandle(win::GetCurrentThread()));
}

// A handle that is non-zero, a multiple of four and below 2^31 keeps its value when stored in a
// signed 32-bit integer and widened again, as code that passes handles through 32-bit fields
// needs.
TEST(Handle, FitsIn31Bits) {
  OwnedHandle event = NewEvent(false, false);
  const auto value = reinterpret_cast<uintptr_t>(event.get());
  EXPECT_NE(value, 0u);
  EXPECT_EQ(value % 4, 0u);
  EXPECT_LT(value, uintptr_t{1} << 31);
}

TEST(Handle, DuplicateNamesTheSameObjectAndOutlivesTheSource) {
  // Counts are compared with this starting value and not with 0, because other handles may already
  // be open in the test process.
  const size_t baseline = win::test_hooks::OpenHandleCount();
  HANDLE source = win::CreateEventW(nullptr, true, false, nullptr);
  ASSERT_NE(source, nullptr);
  HANDLE copy = nullptr;
  ASSERT_TRUE(win::DuplicateHandle(win::GetCurrentProcess(), source, win::GetCurrentProcess(), &copy, 0, false,
                                   win::DUPLICATE_SAME_ACCESS));
  ASSERT_NE(copy, nullptr);
  // The copy is a second entry with its own value, yet the comparison below finds the same object
  // behind both.
  EXPECT_NE(copy, source);
  EXPECT_TRUE(win::CompareObjectHandles(source, copy));
  EXPECT_EQ(win::test_hooks::OpenHandleCount(), baseline + 2);

  ASSERT_TRUE(win::CloseHandle(source));
  ASSERT_TRUE(win::SetEvent(copy));  // the object lives on through the copy
  EXPECT_EQ(win::WaitForSingleObject(copy, 0), win::WAIT_OBJECT_0);
  ASSERT_TRUE(win::CloseHandle(copy));
  // Back to the starting count: closing the source and the copy each removed exactly one entry.
  EXPECT_EQ(win::test_hooks::OpenHandleCount(), baseline);
}

TEST(Handle, DuplicateWithCloseSource) {
  // With a target: the copy stays, the source goes.
  HANDLE source = win::CreateEventW(nullptr, true, true, nullptr);
  HANDLE copy = nullptr;
  ASSERT_TRUE(win::DuplicateHandle(win::GetCurrentProcess(), source, win::GetCurrentProcess(), &copy, 0, false,
                                   win::DUPLICATE_SAME_ACCESS | win::DUPLICATE_CLOSE_SOURCE));
  OwnedHandle owned_copy(copy);
  EXPECT_EQ(win::WaitForSingleObject(copy, 0), win::WAIT_OBJECT_0);
  // The close fails because DUPLICATE_CLOSE_SOURCE has already removed the source handle.
  EXPECT_FALSE(win::CloseHandle(source));

  // Without a target: only the source is closed.
  HANDLE lone = win::CreateEventW(nullptr, true, false, nullptr);
  // Taken after `lone` is created, so one fewer afterwards means that `lone` was closed and no
  // copy was made.
  const size_t before = win::test_hooks::OpenHandleCount();
  EXPECT_TRUE(win::DuplicateHandle(win::GetCurrentProcess(), lone, win::GetCurrentProcess(), nullptr, 0, false,
                                   win::DUPLICATE_CLOSE_SOURCE));
  EXPECT_EQ(win::test_hooks::OpenHandleCount(), before - 1);
  EXPECT_FALSE(win::CloseHandle(lone));
}

// The pseudo-handle means whichever thread uses it. Duplicating it gives an ordinary handle fixed
// to the calling thread, with a different value but the same object behind it.
TEST(Handle, DuplicateOfTheCurrentThreadPseudoHandleIsReal) {
  HANDLE self = nullptr;
  ASSERT_TRUE(win::DuplicateHandle(win::GetCurrentProcess(), win::GetCurrentThread(), win::GetCurrentProcess(), &self,
                                   0, false, win::DUPLICATE_SAME_ACCESS));
  OwnedHandle owned(self);
  EXPECT_NE(self, win::GetCurrentThread());
  EXPECT_TRUE(win::CompareObjectHandles(self, win::GetCurrentThread()));
  EXPECT_EQ(win::WaitForSingleObject(self, 0), win::WAIT_TIMEOUT);  // this thread still runs
}

TEST(Handle, DuplicateRefusesBadArguments) {
  // The event serves both as a valid source and, in two rows, as a handle of the wrong kind in a
  // process position.
  OwnedHandle event = NewEvent(false, false);
  const HANDLE self = win::GetCurrentProcess();
  struct Row {
    const char* name;
    HANDLE source_process;
    HANDLE source;
    HANDLE target_process;
    bool with_target;
    uint32_t options;
    uint32_t error;
  } const rows[] = {
      {"unknown option bit", self, event.get(), self, true, 0x4, win::ERROR_INVALID_PARAMETER},
      {"no target and no close", self, event.get(), self, false, win::DUPLICATE_SAME_ACCESS,
       win::ERROR_INVALID_PARAMETER},
      {"source process is an event", event.get(), event.get(), self, true, win::DUPLICATE_SAME_ACCESS,
       win::ERROR_INVALID_HANDLE},
      {"target process is an event", self, event.get(), event.get(), true, win::DUPLICATE_SAME_ACCESS,
       win::ERROR_INVALID_HANDLE},
      {"source names nothing", self, FakeHandle(0x7FFF0000), self, true, win::DUPLICATE_SAME_ACCESS,
       win::ERROR_INVALID_HANDLE},
  };
  const size_t baseline = win::test_hooks::OpenHandleCount();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts as a non-null value, so the null expected below shows that a failed call clears the
    // target and does not merely leave it alone.
    HANDLE target = FakeHandle(0x44);
    win::SetLastError(kUntouched);
    EXPECT_FALSE(win::DuplicateHandle(row.source_process, row.source, row.target_process,
                                      row.with_target ? &target : nullptr, 0, false, row.options));
    EXPECT_EQ(win::GetLastError(), row.error);
    if (row.with_target) {
      EXPECT_EQ(target, nullptr);
    }
    // A refused call neither adds an entry nor closes the source.
    EXPECT_EQ(win::test_hooks::OpenHandleCount(), baseline);
  }
}

TEST(Handle, CompareObjectHandles) {
  OwnedHandle a = NewEvent(false, false);
  OwnedHandle b = NewEvent(false, false);
  win::SetLastError(kUntouched);
  EXPECT_TRUE(win::CompareObjectHandles(a.get(), a.get()));
  EXPECT_FALSE(win::CompareObjectHandles(a.get(), b.get()));
  // Two different objects are a normal answer of false, not an error, so the last error keeps the
  // marker. Only the null handle below changes it, which is how a caller can tell the two kinds of
  // false apart.
  EXPECT_EQ(win::GetLastError(), kUntouched);
  EXPECT_FALSE(win::CompareObjectHandles(a.get(), nullptr));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
}

// ---------------------------------------------------------------- events

// Steps: 'S' SetEvent, 'R' ResetEvent, 'o' a zero wait must give WAIT_OBJECT_0,
// 't' a zero wait must give WAIT_TIMEOUT.
struct EventRow {
  const char* name;
  bool manual_reset;
  bool initial_state;
  const char* steps;
};

// In "Sot" the set signals the event, the first wait passes and clears it, and the second times
// out. "SSot" gives the same result, because a second set on a signalled event adds nothing. The
// manual rows repeat 'o' to show that waits leave the signal in place until 'R'.
constexpr EventRow kEventRows[] = {
    {"auto, created clear", false, false, "t"},
    {"auto, created signalled: one wait takes it", false, true, "ot"},
    {"auto, set: one wait takes it", false, false, "Sot"},
    {"auto, sets do not add up", false, false, "SSot"},
    {"auto, reset before the wait", false, false, "SRt"},
    {"auto, set again after a wait", false, false, "SotSot"},
    {"manual, created clear", true, false, "t"},
    {"manual, created signalled: stays until reset", true, true, "oooRt"},
    {"manual, set: every wait passes", true, false, "SoooRt"},
    {"manual, reset of a clear event", true, false, "RtSo"},
};

TEST(Event, AutoAndManualReset) {
  for (const EventRow& row : kEventRows) {
    SCOPED_TRACE(row.name);
    // A new event per row, so no state carries over from the steps of the row before.
    OwnedHandle event = NewEvent(row.manual_reset, row.initial_state);
    ASSERT_NE(event.get(), nullptr);
    for (const char* step = row.steps; *step != '\0'; ++step) {
      // Names the step letter and its position, since a letter can occur more than once in a row:
      // in "SotSot" the second 'o' is reported at 4.
      SCOPED_TRACE(std::string("step ") + *step + " at " + std::to_string(step - row.steps));
      switch (*step) {
        case 'S':
          EXPECT_TRUE(win::SetEvent(event.get()));
          break;
        case 'R':
          EXPECT_TRUE(win::ResetEvent(event.get()));
          break;
        case 'o':
          EXPECT_EQ(win::WaitForSingleObject(event.get(), 0), win::WAIT_OBJECT_0);
          break;
        case 't':
          EXPECT_EQ(win::WaitForSingleObject(event.get(), 0), win::WAIT_TIMEOUT);
          break;
        // Without this a mistyped letter in the table would be skipped and the row would pass
        // without checking it.
        default:
          FAIL() << "bad step";
      }
    }
  }
}

TEST(Event, SetWakesABlockedWaiterWhichResetsIt) {
  OwnedHandle event = NewEvent(false, false);
  // The thread captures `event` by reference, so it has to be joined before this function returns.
  OwnedHandle waiter = StartThread([&] { return win::WaitForSingleObject(event.get(), win::INFINITE); });
  ASSERT_NE(waiter.get(), nullptr);
  // The thread may or may not have reached its wait. An auto-reset event stays signalled until a
  // wait takes it, so the set is not lost either way.
  ASSERT_TRUE(win::SetEvent(event.get()));
  EXPECT_EQ(Join(waiter), win::WAIT_OBJECT_0);
  EXPECT_EQ(win::WaitForSingleObject(event.get(), 0), win::WAIT_TIMEOUT);
}

TEST(Event, AutoResetReleasesOneWaitPerSet) {
  OwnedHandle event = NewEvent(false, false);
  // Counts the waiters that have returned. The test can then wait for one of them to finish
  // without knowing which one it will be.
  OwnedHandle done = NewSemaphore(0, 10);
  std::vector<OwnedHandle> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.push_back(StartThread([&] {
      const uint32_t result = win::WaitForSingleObject(event.get(), win::INFINITE);
      // Released after the wait on the event has returned, so one unit in `done` means that one
      // signal has already been taken.
      win::ReleaseSemaphore(done.get(), 1, nullptr);
      return result;
    }));
    ASSERT_NE(waiters.back().get(), nullptr);
  }
  ASSERT_TRUE(win::SetEvent(event.get()));
  ASSERT_EQ(win::WaitForSingleObject(done.get(), win::INFINITE), win::WAIT_OBJECT_0);
  // The released waiter reset the event; the other one still waits, and
  // nothing is left for a third wait.
  EXPECT_EQ(win::WaitForSingleObject(event.get(), 0), win::WAIT_TIMEOUT);
  // Sent only after the first signal was seen to be used up. Two sets in a row could merge into
  // one and leave the second thread waiting for good.
  ASSERT_TRUE(win::SetEvent(event.get()));
  ASSERT_EQ(win::WaitForSingleObject(done.get(), win::INFINITE), win::WAIT_OBJECT_0);
  for (const OwnedHandle& waiter : waiters) EXPECT_EQ(Join(waiter), win::WAIT_OBJECT_0);
  // Two sets were matched by two waits, so the event must be clear at the end.
  EXPECT_EQ(win::WaitForSingleObject(event.get(), 0), win::WAIT_TIMEOUT);
}

TEST(Event, ManualSetReleasesEveryWaiter) {
  OwnedHandle event = NewEvent(true, false);
  std::vector<OwnedHandle> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(StartThread([&] { return win::WaitForSingleObject(event.get(), win::INFINITE); }));
    ASSERT_NE(waiters.back().get(), nullptr);
  }
  // One set is enough for all three, including a thread that starts its wait later, because
  // nothing here resets the event.
  ASSERT_TRUE(win::SetEvent(event.get()));
  for (const OwnedHandle& waiter : waiters) EXPECT_EQ(Join(waiter), win::WAIT_OBJECT_0);
  EXPECT_EQ(win::WaitForSingleObject(event.get(), 0), win::WAIT_OBJECT_0);
}

TEST(Event, EmptyNameIsUnnamed) {
  OwnedHandle unnamed(win::CreateEventW(nullptr, false, false, u""));
  EXPECT_NE(unnamed.get(), nullptr);
}

TEST(Event, SetAndResetRefuseOtherHandles) {
  OwnedHandle semaphore = NewSemaphore(0, 1);
  // Covers a null handle, a real object of another kind and a pseudo-handle. HANDLE{nullptr} gives
  // the list a single element type; a bare nullptr would stop the type from being deduced.
  for (HANDLE handle : {HANDLE{nullptr}, semaphore.get(), win::GetCurrentThread()}) {
    win::SetLastError(kUntouched);
    EXPECT_FALSE(win::SetEvent(handle));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
    win::SetLastError(kUntouched);
    EXPECT_FALSE(win::ResetEvent(handle));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
  }
  // The semaphore is still empty, so the refused SetEvent did not signal it by another route.
  EXPECT_EQ(win::WaitForSingleObject(semaphore.get(), 0), win::WAIT_TIMEOUT);
}

// ---------------------------------------------------------------- semaphores

TEST(Semaphore, CreateChecksCounts) {
  struct Row {
    const char* name;
    int32_t initial;
    int32_t maximum;
    bool created;
  } const rows[] = {
      {"empty with the largest maximum", 0, 0x7FFFFFFF, true},
      {"full with the largest maximum", 0x7FFFFFFF, 0x7FFFFFFF, true},
      {"full", 5, 5, true},
      {"maximum 0", 0, 0, false},
      {"negative maximum", 0, -1, false},
      {"negative count", -1, 5, false},
      {"count above the maximum", 6, 5, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    win::SetLastError(kUntouched);
    OwnedHandle semaphore(win::CreateSemaphoreW(nullptr, row.initial, row.maximum, nullptr));
    EXPECT_EQ(semaphore.get() != nullptr, row.created);
    // A successful creation leaves the last error as it was; the error is set only for the refused
    // counts.
    EXPECT_EQ(win::GetLastError(), row.created ? kUntouched : win::ERROR_INVALID_PARAMETER);
  }
}

// How many zero waits pass before one times out: the semaphore's count.
int32_t Drain(HANDLE semaphore) {
  // Uses up what it measures: a count of 5 gives five passed waits and leaves the semaphore empty.
  // It suits small counts and a semaphore that no other thread is using.
  int32_t taken = 0;
  while (win::WaitForSingleObject(semaphore, 0) == win::WAIT_OBJECT_0) ++taken;
  return taken;
}

TEST(Semaphore, ReleaseWithinAndBeyondTheMaximum) {
  struct Row {
    const char* name;
    int32_t release;
    bool released;
    uint32_t error;
    int32_t count_after;
  } const rows[] = {
      {"up to the maximum", 3, true, 0, 5},
      {"one past the maximum", 4, false, win::ERROR_TOO_MANY_POSTS, 2},
      {"zero", 0, false, win::ERROR_INVALID_PARAMETER, 2},
      {"negative", -1, false, win::ERROR_INVALID_PARAMETER, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts with 2 of 5. Releasing 3 reaches 5 and is accepted; releasing 4 would make 6
    // and is refused, leaving 2.
    OwnedHandle semaphore = NewSemaphore(2, 5);
    // A value no semaphore count can have, so it shows whether a refused release wrote to the
    // variable.
    int32_t previous = -7;
    win::SetLastError(kUntouched);
    EXPECT_EQ(win::ReleaseSemaphore(semaphore.get(), row.release, &previous), row.released);
    EXPECT_EQ(win::GetLastError(), row.released ? kUntouched : row.error);
    EXPECT_EQ(previous, row.released ? 2 : -7);
    EXPECT_EQ(Drain(semaphore.get()), row.count_after);
  }
}

TEST(Semaphore, LargestMaximumDoesNotOverflow) {
  OwnedHandle semaphore = NewSemaphore(0, 0x7FFFFFFF);
  int32_t previous = -1;
  // Fills the semaphore to its maximum in one release, from a previous count of 0.
  ASSERT_TRUE(win::ReleaseSemaphore(semaphore.get(), 0x7FFFFFFF, &previous));
  EXPECT_EQ(previous, 0);
  win::SetLastError(kUntouched);
  // One more would be 0x80000000, which in signed 32-bit arithmetic wraps to a negative number and
  // would look as if it were below the maximum.
  EXPECT_FALSE(win::ReleaseSemaphore(semaphore.get(), 1, &previous));
  EXPECT_EQ(win::GetLastError(), win::ERROR_TOO_MANY_POSTS);
  // The refused release changed nothing: one wait takes one, and exactly one
  // release then fits again.
  ASSERT_EQ(win::WaitForSingleObject(semaphore.get(), 0), win::WAIT_OBJECT_0);
  ASSERT_TRUE(win::ReleaseSemaphore(semaphore.get(), 1, &previous));
  // One wait took the count from 0x7FFFFFFF to 0x7FFFFFFE, which is what the release found before
  // it filled the semaphore again.
  EXPECT_EQ(previous, 0x7FFFFFFE);
  // The semaphore is full again, so the sum is 0xFFFFFFFE, or -2 if cut to 32 bits. A null
  // previous count must be accepted on this path as well.
  EXPECT_FALSE(win::ReleaseSemaphore(semaphore.get(), 0x7FFFFFFF, nullptr));
}

TEST(Semaphore, ReleaseLetsThatManyWaitersThrough) {
  OwnedHandle semaphore = NewSemaphore(0, 0x7FFFFFFF);
  // Reports finished waiters, as in the event test above; its maximum of 10 leaves room for all
  // three.
  OwnedHandle done = NewSemaphore(0, 10);
  std::vector<OwnedHandle> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(StartThread([&] {
      const uint32_t result = win::WaitForSingleObject(semaphore.get(), win::INFINITE);
      win::ReleaseSemaphore(done.get(), 1, nullptr);
      return result;
    }));
    ASSERT_NE(waiters.back().get(), nullptr);
  }
  // Two units for three waiters, so exactly two can get through, in no particular order.
  ASSERT_TRUE(win::ReleaseSemaphore(semaphore.get(), 2, nullptr));
  // Both finished waiters are collected before the count is looked at; otherwise the zero wait
  // below could take a unit meant for one of them.
  ASSERT_EQ(win::WaitForSingleObject(done.get(), win::INFINITE), win::WAIT_OBJECT_0);
  ASSERT_EQ(win::WaitForSingleObject(done.get(), win::INFINITE), win::WAIT_OBJECT_0);
  // Both units were taken by waiters; the third waiter still waits.
  EXPECT_EQ(win::WaitForSingleObject(semaphore.get(), 0), win::WAIT_TIMEOUT);
  // Lets the last waiter go, so that the joins below can finish.
  ASSERT_TRUE(win::ReleaseSemaphore(semaphore.get(), 1, nullptr));
  for (const OwnedHandle& waiter : waiters) EXPECT_EQ(Join(waiter), win::WAIT_OBJECT_0);
  EXPECT_EQ(Drain(semaphore.get()), 0);
}

TEST(Semaphore, ReleaseRefusesOtherHandles) {
  // An event can be waited on like a semaphore but has no count to raise, so the lookup by type
  // has to refuse it.
  OwnedHandle event = NewEvent(false, false);
  win::SetLastError(kUntouched);
  EXPECT_FALSE(win::ReleaseSemaphore(event.get(), 1, nullptr));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
}

// ---------------------------------------------------------------- waits

TEST(WaitAny, LowestSignalledIndexWinsAndOnlyItIsTaken) {
  // Bit 0 is the first event. 0b0110 signals events 1 and 2, so the wait must return index 1 and
  // leave event 2 signalled.
  struct Row {
    const char* name;
    unsigned signalled;  // bit i: event i is signalled
    uint32_t index;
  } const rows[] = {
      {"only the first", 0b0001, 0},    {"only the last", 0b1000, 3},
      {"second and third", 0b0110, 1},  {"all", 0b1111, 0},
      {"second and fourth", 0b1010, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::array<OwnedHandle, 4> events;
    std::array<HANDLE, 4> handles{};
    for (size_t i = 0; i < events.size(); ++i) {
      // The shift binds tighter than the mask, so this reads (signalled >> i) & 1. For 0b1010 it
      // is 0, 1, 0, 1 as i goes from 0 to 3.
      events[i] = NewEvent(false, (row.signalled >> i & 1) != 0);
      handles[i] = events[i].get();
    }
    EXPECT_EQ(win::WaitForMultipleObjects(4, handles.data(), false, 0), win::WAIT_OBJECT_0 + row.index);
    for (size_t i = 0; i < events.size(); ++i) {
      SCOPED_TRACE("event " + std::to_string(i));
      // These are auto-reset events, so a wait that took more than its winner would show here.
      // With 0b1111 event 0 was taken and must time out, while events 1 to 3 must still pass.
      const bool still_signalled = i != row.index && (row.signalled >> i & 1) != 0;
      EXPECT_EQ(win::WaitForSingleObject(handles[i], 0), still_signalled ? win::WAIT_OBJECT_0 : win::WAIT_TIMEOUT);
    }
  }
}

TEST(WaitAny, MixedKindsAndRepeatedHandles) {
  OwnedHandle empty = NewSemaphore(0, 1);
  OwnedHandle ended = StartThread([] { return 0u; });
  ASSERT_NE(ended.get(), nullptr);
  // Makes sure that the thread has ended before the mixed wait, which uses a zero timeout and
  // would otherwise depend on timing.
  ASSERT_EQ(win::WaitForSingleObject(ended.get(), win::INFINITE), win::WAIT_OBJECT_0);
  OwnedHandle set = NewEvent(true, true);

  const HANDLE mixed[] = {empty.get(), ended.get(), set.get()};
  // The empty semaphore is passed over and the ended thread at index 1 comes before the set event
  // at index 2. The earlier wait on the thread did not use up its signal.
  EXPECT_EQ(win::WaitForMultipleObjects(3, mixed, false, 0), win::WAIT_OBJECT_0 + 1);

  OwnedHandle once = NewEvent(false, true);
  // The same auto-reset event in two places holds one signal: the first wait reports the lower
  // index and takes it, and the second finds nothing left under either index.
  const HANDLE twice[] = {once.get(), once.get()};
  EXPECT_EQ(win::WaitForMultipleObjects(2, twice, false, 0), win::WAIT_OBJECT_0);
  EXPECT_EQ(win::WaitForMultipleObjects(2, twice, false, 0), win::WAIT_TIMEOUT);
}

TEST(WaitAny, BlockedWaitWakesForALaterIndex) {
  OwnedHandle first = NewEvent(false, false);
  OwnedHandle second = NewEvent(false, false);
  OwnedHandle waiter = StartThread([&] {
    const HANDLE both[] = {first.get(), second.get()};
    return win::WaitForMultipleObjectsEx(2, both, false, win::INFINITE, false);
  });
  ASSERT_NE(waiter.get(), nullptr);
  // Only the second event is set, so the thread must be woken by an object that is not first in
  // its list and must report that position.
  ASSERT_TRUE(win::SetEvent(second.get()));
  EXPECT_EQ(Join(waiter), win::WAIT_OBJECT_0 + 1);
}

TEST(Wait, TimeoutsChangeNothing) {
  OwnedHandle event = NewEvent(false, false);
  OwnedHandle semaphore = NewSemaphore(0, 1);
  const HANDLE both[] = {event.get(), semaphore.get()};
  // 0 only looks at the state, while 1 and 20 milliseconds go through an actual timed wait; all
  // must end the same way.
  for (uint32_t ms : {0u, 1u, 20u}) {
    SCOPED_TRACE(ms);
    win::SetLastError(kUntouched);
    EXPECT_EQ(win::WaitForSingleObject(event.get(), ms), win::WAIT_TIMEOUT);
    // Asks for an alertable wait, which must time out just like the plain one.
    EXPECT_EQ(win::WaitForSingleObjectEx(event.get(), ms, true), win::WAIT_TIMEOUT);
    EXPECT_EQ(win::WaitForMultipleObjects(2, both, false, ms), win::WAIT_TIMEOUT);
    // A timeout is an ordinary result, so none of the three calls may change the last error.
    EXPECT_EQ(win::GetLastError(), kUntouched);
  }
  // A signal given before a timed wait is seen by it.
  ASSERT_TRUE(win::ReleaseSemaphore(semaphore.get(), 1, nullptr));
  // The event at index 0 is still clear after all those timeouts, so the released semaphore at
  // index 1 is reported.
  EXPECT_EQ(win::WaitForMultipleObjects(2, both, false, 20), win::WAIT_OBJECT_0 + 1);
}

TEST(Wait, FailuresSetTheLastError) {
  OwnedHandle event = NewEvent(false, true);
  // A valid open handle whose object cannot be waited on, as opposed to a handle that names
  // nothing.
  OwnedHandle token(
      win::test_hooks::CreateToken(u"alice", win::test_hooks::TokenKind::kImpersonation, win::TOKEN_QUERY));
  HANDLE closed = win::CreateEventW(nullptr, false, true, nullptr);
  win::CloseHandle(closed);
  std::array<HANDLE, win::MAXIMUM_WAIT_OBJECTS + 1> many;
  // Every slot names the same signalled auto-reset event, so a bad call that was accepted would
  // succeed and not pass for a failure. Near the end a single wait takes that signal, which is why
  // the wait on the full number of handles then times out and does not fail.
  many.fill(event.get());

  struct Row {
    const char* name;
    uint32_t count;
    const HANDLE* handles;
    bool wait_all;
    uint32_t error;
  } const rows[] = {
      {"no handles", 0, many.data(), false, win::ERROR_INVALID_PARAMETER},
      {"one handle too many", win::MAXIMUM_WAIT_OBJECTS + 1, many.data(), false, win::ERROR_INVALID_PARAMETER},
      {"null array", 1, nullptr, false, win::ERROR_INVALID_PARAMETER},
      {"wait for all", 2, many.data(), true, win::ERROR_NOT_SUPPORTED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    win::SetLastError(kUntouched);
    // Zero timeout, so a call that wrongly got past the argument checks would still return at
    // once.
    EXPECT_EQ(win::WaitForMultipleObjects(row.count, row.handles, row.wait_all, 0), win::WAIT_FAILED);
    EXPECT_EQ(win::GetLastError(), row.error);
  }

  struct Bad {
    const char* name;
    HANDLE handle;
  } const bad[] = {
      {"null", nullptr},
      {"closed", closed},
      {"a token, which is not waitable", token.get()},
      {"the current process, not modelled as waitable", win::GetCurrentProcess()},
  };
  for (const Bad& row : bad) {
    SCOPED_TRACE(row.name);
    win::SetLastError(kUntouched);
    EXPECT_EQ(win::WaitForSingleObject(row.handle, 0), win::WAIT_FAILED);
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
    // One bad handle fails the whole wait, even behind a signalled one.
    const HANDLE pair[] = {event.get(), row.handle};
    win::SetLastError(kUntouched);
    EXPECT_EQ(win::WaitForMultipleObjects(2, pair, false, 0), win::WAIT_FAILED);
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
  }
  // The failed waits took nothing.
  EXPECT_EQ(win::WaitForSingleObject(event.get(), 0), win::WAIT_OBJECT_0);
  // Exactly the maximum is accepted.
  EXPECT_EQ(win::WaitForMultipleObjects(win::MAXIMUM_WAIT_OBJECTS, many.data(), false, 0), win::WAIT_TIMEOUT);
}

TEST(Wait, InjectedAbandonedWaitIsUsedOnceAndTakesNothing) {
  struct Row {
    const char* name;
    bool manual_reset;
    bool initial_state;
    uint32_t after;  // the wait after the abandoned one
  } const rows[] = {
      {"clear auto-reset event", false, false, win::WAIT_TIMEOUT},
      {"signalled auto-reset event stays signalled", false, true, win::WAIT_OBJECT_0},
      {"signalled manual-reset event", true, true, win::WAIT_OBJECT_0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OwnedHandle event = NewEvent(row.manual_reset, row.initial_state);
    // The fault is tied to the event and not to a thread: the next wait that reaches this event
    // gets it.
    ASSERT_TRUE(win::test_hooks::InjectWaitFault(event.get(), win::test_hooks::WaitFault::kAbandoned));
    // Returns despite the infinite timeout, even in the row where the event is clear, because the
    // fault alone ends the wait.
    EXPECT_EQ(win::WaitForSingleObject(event.get(), win::INFINITE), win::WAIT_ABANDONED);
    // Shows two things at once: the fault is gone, and the signal is as it was. The auto-reset
    // event created signalled still has its signal to give.
    EXPECT_EQ(win::WaitForSingleObject(event.get(), 0), row.after);
  }
}

TEST(Wait, InjectedFaultCountsAtItsIndex) {
  OwnedHandle clear = NewEvent(false, false);
  OwnedHandle set = NewEvent(true, true);
  OwnedHandle faulty = NewEvent(false, false);
  ASSERT_TRUE(win::test_hooks::InjectWaitFault(faulty.get(), win::test_hooks::WaitFault::kAbandoned));

  // A signalled lower index wins and leaves the fault for a later wait.
  const HANDLE set_first[] = {set.get(), faulty.get()};
  // Index 0 is signalled, so the wait ends there and never uses the fault at index 1.
  EXPECT_EQ(win::WaitForMultipleObjects(2, set_first, false, 0), win::WAIT_OBJECT_0);
  const HANDLE clear_first[] = {clear.get(), faulty.get(), set.get()};
  // Index 0 is clear, so the fault at index 1 is next and comes before the signalled event at
  // index 2. The result is the abandoned base plus 1.
  EXPECT_EQ(win::WaitForMultipleObjects(3, clear_first, false, 0), win::WAIT_ABANDONED_0 + 1);
  // The same wait again, with the fault now used up: indexes 0 and 1 are both clear, which leaves
  // index 2.
  EXPECT_EQ(win::WaitForMultipleObjects(3, clear_first, false, 0), win::WAIT_OBJECT_0 + 2);
}

TEST(Wait, InjectedFailureCarriesItsError) {
  // ERROR_SUCCESS is included because a wait can be made to fail with a last error of 0; the call
  // must store that 0 over the marker and not skip it.
  for (uint32_t error : {win::ERROR_SUCCESS, win::ERROR_INVALID_FUNCTION, win::ERROR_ACCESS_DENIED}) {
    SCOPED_TRACE(error);
    // Already signalled, so the failure below shows that a pending fault is looked at before the
    // signal.
    OwnedHandle event = NewEvent(true, true);
    ASSERT_TRUE(win::test_hooks::InjectWaitFault(event.get(), win::test_hooks::WaitFault::kFailed, error));
    win::SetLastError(kUntouched);
    EXPECT_EQ(win::WaitForSingleObject(event.get(), 0), win::WAIT_FAILED);
    EXPECT_EQ(win::GetLastError(), error);
    // The second wait succeeds: the fault served one wait and left the manual-reset event
    // signalled.
    EXPECT_EQ(win::WaitForSingleObject(event.get(), 0), win::WAIT_OBJECT_0);
  }
}

TEST(Wait, InjectionReachesABlockedWaiter) {
  OwnedHandle event = NewEvent(false, false);
  OwnedHandle waiter = StartThread([&] { return win::WaitForSingleObject(event.get(), win::INFINITE); });
  ASSERT_NE(waiter.get(), nullptr);
  // If the thread is already blocked, the injection has to wake it; if not, the fault waits for
  // it. The event itself is never set, so nothing else could end the infinite wait.
  ASSERT_TRUE(win::test_hooks::InjectWaitFault(event.get(), win::test_hooks::WaitFault::kAbandoned));
  EXPECT_EQ(Join(waiter), win::WAIT_ABANDONED);
}

TEST(Wait, InjectionRefusesBadArguments) {
  OwnedHandle event = NewEvent(false, false);
  OwnedHandle token(win::test_hooks::CreateToken(u"alice", win::test_hooks::TokenKind::kPrimary, 0));
  win::SetLastError(kUntouched);
  // A token handle is valid but cannot be waited on, so it is refused as a bad handle.
  EXPECT_FALSE(win::test_hooks::InjectWaitFault(token.get(), win::test_hooks::WaitFault::kAbandoned));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
  // 7 is not one of the fault kinds, and the cast gets it past the compiler. The handle is good
  // here, so the error names the argument instead.
  EXPECT_FALSE(win::test_hooks::InjectWaitFault(event.get(), static_cast<win::test_hooks::WaitFault>(7)));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  // A plain timeout shows that the refused injection left no fault behind on the event.
  EXPECT_EQ(win::WaitForSingleObject(event.get(), 0), win::WAIT_TIMEOUT);
}

}  // namespace
