// Threads, the critical section and TLS slots.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/win/core/error.h"
#include "platform/win/sync/critical_section.h"
#include "platform/win/sync/event.h"
#include "platform/win/sync/handle.h"
#include "platform/win/sync/testing/threads.h"
#include "platform/win/sync/thread.h"
#include "platform/win/sync/tls.h"
#include "platform/win/sync/wait.h"

namespace {

using sync_test::Join;
using sync_test::OwnedHandle;
using sync_test::StartThread;
using win::HANDLE;

// Put into the last error before a call, so that the code found afterwards must have been set by
// that call and is not left over from an earlier one.
constexpr uint32_t kUntouched = 0x5EED;

// Asks the kernel directly, so the ids that the win functions report are compared with an
// independent source.
uint32_t KernelThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

// ---------------------------------------------------------------- threads

struct Seen {
  // The fields start as null and zero, so the values a test expects can only come from the started
  // thread.
  void* parameter = nullptr;
  uint32_t id = 0;
  uint32_t kernel_id = 0;
};

// Start routine shared by several tests. It writes to the caller's Seen without a lock, so the
// caller must keep that object alive and read it only after joining the thread.
uint32_t RecordAndReturn42(void* parameter) {
  auto* seen = static_cast<Seen*>(parameter);
  seen->parameter = parameter;
  seen->id = win::GetCurrentThreadId();
  seen->kernel_id = KernelThreadId();
  return 42;
}

TEST(Thread, RunsWithItsParameterAndReportsItsKernelId) {
  Seen seen;
  uint32_t id = 0;
  OwnedHandle thread(win::CreateThread(nullptr, 0, &RecordAndReturn42, &seen, 0, &id));
  ASSERT_NE(thread.get(), nullptr);
  // Join returns the exit code, which is the start routine's return value. It also makes the reads
  // of `seen` below well ordered.
  EXPECT_EQ(Join(thread), 42u);
  EXPECT_EQ(seen.parameter, &seen);
  // The id handed to the creator, the id the thread sees itself and the kernel's id must all be
  // one number.
  EXPECT_EQ(seen.id, id);
  EXPECT_EQ(seen.id, seen.kernel_id);
  EXPECT_NE(id, win::GetCurrentThreadId());
  EXPECT_EQ(win::GetCurrentThreadId(), KernelThreadId());
}

TEST(Thread, GetThreadIdOfAHandle) {
  Seen seen;
  uint32_t id = 0;
  OwnedHandle thread(win::CreateThread(nullptr, 0, &RecordAndReturn42, &seen, 0, &id));
  ASSERT_NE(thread.get(), nullptr);
  Join(thread);
  EXPECT_EQ(win::GetThreadId(thread.get()), id);  // also after the thread ended
  EXPECT_EQ(win::GetThreadId(win::GetCurrentThread()), win::GetCurrentThreadId());
  OwnedHandle event(win::CreateEventW(nullptr, true, false, nullptr));
  // GetThreadId reports failure as 0, so the last error has to tell the reason. The event is a
  // valid handle of the wrong kind.
  win::SetLastError(kUntouched);
  EXPECT_EQ(win::GetThreadId(event.get()), 0u);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
}

TEST(Thread, RuntimeStartGivesTheSameKindOfHandle) {
  Seen seen;
  uint32_t id = 0;
  // This call returns the handle as an integer, with 0 for failure. After the cast it is owned,
  // waited for and closed like one from CreateThread.
  const uintptr_t value = win::_beginthreadex(nullptr, 0, &RecordAndReturn42, &seen, 0, &id);
  ASSERT_NE(value, 0u);
  OwnedHandle thread(reinterpret_cast<HANDLE>(value));
  EXPECT_EQ(Join(thread), 42u);
  EXPECT_EQ(seen.id, id);
}

TEST(Thread, TimedJoinAndExitCodeWhileRunning) {
  OwnedHandle go(win::CreateEventW(nullptr, true, false, nullptr));
  // A successful wait returns WAIT_OBJECT_0, which is 0, so the exit code is 0 + 7 = 7. Any other
  // wait result would show up as a different code.
  OwnedHandle thread = StartThread([&] { return win::WaitForSingleObject(go.get(), win::INFINITE) + 7; });
  ASSERT_NE(thread.get(), nullptr);
  uint32_t code = 0;
  // The thread cannot have ended, since `go` is not set yet, so this reliably sees the running
  // state.
  ASSERT_TRUE(win::GetExitCodeThread(thread.get(), &code));
  EXPECT_EQ(code, win::STILL_ACTIVE);
  // A timeout of 0 only polls, while the next line really waits for 10 ms. Both must report that
  // the thread is still running.
  EXPECT_EQ(win::WaitForSingleObject(thread.get(), 0), win::WAIT_TIMEOUT);
  EXPECT_EQ(win::WaitForSingleObject(thread.get(), 10), win::WAIT_TIMEOUT);
  ASSERT_TRUE(win::SetEvent(go.get()));
  EXPECT_EQ(win::WaitForSingleObject(thread.get(), win::INFINITE), win::WAIT_OBJECT_0);
  ASSERT_TRUE(win::GetExitCodeThread(thread.get(), &code));
  EXPECT_EQ(code, 7u);
  // An ended thread's handle stays signalled for every later wait.
  EXPECT_EQ(win::WaitForSingleObject(thread.get(), 0), win::WAIT_OBJECT_0);
}

// Set by the ending thread and read by the test thread, hence atomic.
std::atomic<bool> g_thread_local_destroyed{false};

struct MarksDestruction {
  ~MarksDestruction() { g_thread_local_destroyed = true; }
};

TEST(Thread, HandleIsSignalledAfterTheThreadsThreadLocalsAreGone) {
  g_thread_local_destroyed = false;
  OwnedHandle thread = StartThread([] {
    // Destroyed after the lambda has returned, during thread exit. A handle that was signalled as
    // soon as the function returned could let the check below run too early.
    static thread_local MarksDestruction marker;
    (void)&marker;
    return 0u;
  });
  ASSERT_NE(thread.get(), nullptr);
  EXPECT_EQ(Join(thread), 0u);
  EXPECT_TRUE(g_thread_local_destroyed);
}

TEST(Thread, ClosingTheHandleDoesNotStopTheThread) {
  OwnedHandle go(win::CreateEventW(nullptr, false, false, nullptr));
  OwnedHandle done(win::CreateEventW(nullptr, true, false, nullptr));
  OwnedHandle thread = StartThread([&] {
    win::WaitForSingleObject(go.get(), win::INFINITE);
    win::SetEvent(done.get());
    return 0u;
  });
  ASSERT_NE(thread.get(), nullptr);
  // release() gives up ownership, so the wrapper does not close the handle a second time. From
  // here on the test holds no handle to the thread.
  ASSERT_TRUE(win::CloseHandle(thread.release()));
  ASSERT_TRUE(win::SetEvent(go.get()));
  // With the thread's handle closed there is nothing left to join, so this event is the proof that
  // the thread went on running.
  EXPECT_EQ(win::WaitForSingleObject(done.get(), win::INFINITE), win::WAIT_OBJECT_0);
}

TEST(Thread, OwnHandleOfAnyThreadIsSignalledWhenItEnds) {
  // A thread duplicates its own pseudo-handle, as a thread that hands itself
  // over for a later join does; the copy is waitable after it ends.
  auto duplicate_self = [](HANDLE* out) {
    EXPECT_TRUE(win::DuplicateHandle(win::GetCurrentProcess(), win::GetCurrentThread(), win::GetCurrentProcess(), out,
                                     0, false, win::DUPLICATE_SAME_ACCESS));
  };
  // Filled in by the thread and read after the join. The copy is then owned by the test, which
  // closes it through `created_copy`.
  HANDLE from_created = nullptr;
  OwnedHandle created = StartThread([&] {
    duplicate_self(&from_created);
    return 3u;
  });
  ASSERT_NE(created.get(), nullptr);
  EXPECT_EQ(Join(created), 3u);
  OwnedHandle created_copy(from_created);
  // The two handles were made separately, so it is the objects behind them that have to match.
  EXPECT_TRUE(win::CompareObjectHandles(created_copy.get(), created.get()));

  // The same again for a thread that was started by the standard library and not by CreateThread.
  HANDLE from_std = nullptr;
  std::thread foreign([&] { duplicate_self(&from_std); });
  foreign.join();
  OwnedHandle foreign_copy(from_std);
  ASSERT_NE(foreign_copy.get(), nullptr);
  EXPECT_EQ(win::WaitForSingleObject(foreign_copy.get(), win::INFINITE), win::WAIT_OBJECT_0);
  // Starts as STILL_ACTIVE, so the 0 expected below must have been written by the call.
  uint32_t code = win::STILL_ACTIVE;
  ASSERT_TRUE(win::GetExitCodeThread(foreign_copy.get(), &code));
  EXPECT_EQ(code, 0u);
}

TEST(Thread, WaitOnItselfTimesOut) {
  // A running thread is not signalled to itself either. The timeout of 0 matters, because an
  // infinite wait here would never return.
  EXPECT_EQ(win::WaitForSingleObject(win::GetCurrentThread(), 0), win::WAIT_TIMEOUT);
  uint32_t code = 0;
  ASSERT_TRUE(win::GetExitCodeThread(win::GetCurrentThread(), &code));
  EXPECT_EQ(code, win::STILL_ACTIVE);
}

std::atomic<int> g_runs{0};

// Counts how often a start routine really ran, which shows whether a refused creation started a
// thread after all.
uint32_t CountRun(void*) {
  ++g_runs;
  return 0;
}

TEST(Thread, InjectedCreationFailureStartsNothing) {
  g_runs = 0;
  // Compared again after the failures, to show that a failed creation leaves no open handle
  // behind.
  const size_t baseline = win::test_hooks::OpenHandleCount();
  // Two failures are ordered, one for CreateThread and one for _beginthreadex below.
  win::test_hooks::FailThreadCreation(2, win::ERROR_NOT_ENOUGH_MEMORY);

  // An arbitrary value that must survive, as a failed creation does not write the id.
  uint32_t id = 12345;
  win::SetLastError(kUntouched);
  EXPECT_EQ(win::CreateThread(nullptr, 0, &CountRun, nullptr, 0, &id), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(id, 12345u);

  // _beginthreadex reports failure through errno as well as the last error, so both are reset
  // before the call.
  errno = 0;
  win::SetLastError(kUntouched);
  EXPECT_EQ(win::_beginthreadex(nullptr, 0, &CountRun, nullptr, 0, &id), 0u);
  EXPECT_EQ(win::GetLastError(), win::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(win::test_hooks::OpenHandleCount(), baseline);

  // The injection is used up: the next creation works.
  OwnedHandle thread(win::CreateThread(nullptr, 0, &CountRun, nullptr, 0, nullptr));
  ASSERT_NE(thread.get(), nullptr);
  Join(thread);
  // Exactly one run: the two failed creations did not reach the start routine, neither at once nor
  // later.
  EXPECT_EQ(g_runs.load(), 1);

  // A count of 0 withdraws an injection.
  win::test_hooks::FailThreadCreation(1, win::ERROR_NOT_ENOUGH_MEMORY);
  win::test_hooks::FailThreadCreation(0, 0);
  OwnedHandle again(win::CreateThread(nullptr, 0, &CountRun, nullptr, 0, nullptr));
  EXPECT_NE(again.get(), nullptr);
  // Waits for the thread so that it does not raise `g_runs` while a later test is counting.
  Join(again);
}

TEST(Thread, CreateRefusesBadArguments) {
  // Arguments that both ways of starting a thread must refuse, with the last error from one and
  // errno from the other.
  struct Row {
    const char* name;
    win::LPTHREAD_START_ROUTINE start;
    uint32_t flags;
  } const rows[] = {
      {"no start routine", nullptr, 0},
      {"suspended start, not modelled", &CountRun, 0x4},
      {"unknown flag", &CountRun, 0x80000000u},
  };
  g_runs = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    win::SetLastError(kUntouched);
    EXPECT_EQ(win::CreateThread(nullptr, 0, row.start, nullptr, row.flags, nullptr), nullptr);
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
    // Cleared in each round, since the EINVAL of the row before would otherwise satisfy the check.
    errno = 0;
    EXPECT_EQ(win::_beginthreadex(nullptr, 0, row.start, nullptr, row.flags, nullptr), 0u);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(g_runs.load(), 0);
  // The reservation flag is accepted together with a stack size.
  OwnedHandle thread(
      win::CreateThread(nullptr, 1 << 20, &CountRun, nullptr, win::STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  // The stack size passed is 1 << 20 bytes, which is 1 MiB.
  ASSERT_NE(thread.get(), nullptr);
  Join(thread);
  EXPECT_EQ(g_runs.load(), 1);
}

TEST(Thread, ExitCodeRefusesBadArguments) {
  OwnedHandle event(win::CreateEventW(nullptr, false, false, nullptr));
  uint32_t code = 0;
  win::SetLastError(kUntouched);
  EXPECT_FALSE(win::GetExitCodeThread(event.get(), &code));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
  // The handle is a valid one here, so it is the null output pointer that gets refused. The last
  // error still held ERROR_INVALID_HANDLE, so the new code must come from this call.
  EXPECT_FALSE(win::GetExitCodeThread(win::GetCurrentThread(), nullptr));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
}

// ---------------------------------------------------------------- critical section

// Whether another thread can enter `section` without waiting (it leaves again
// when it could).
bool OtherThreadCanEnter(win::CRITICAL_SECTION* section) {
  bool entered = false;
  // The attempt has to come from a different thread, because the owner can always enter again. It
  // does not wait, so the join below returns even when the section is taken.
  std::thread other([&] {
    entered = win::TryEnterCriticalSection(section);
    // Left on the same thread that entered, before that thread ends. Otherwise the section would
    // stay owned and later checks would fail.
    if (entered) win::LeaveCriticalSection(section);
  });
  other.join();
  return entered;
}

TEST(CriticalSection, OwnerEntersAgainOthersMustWait) {
  win::CRITICAL_SECTION section;
  win::InitializeCriticalSection(&section);
  EXPECT_TRUE(OtherThreadCanEnter(&section));

  // This and the next two calls bring the entry count to 3. Two leaves bring it to 1, which still
  // keeps others out, and the third brings it to 0 and frees the section.
  win::EnterCriticalSection(&section);
  ASSERT_TRUE(win::TryEnterCriticalSection(&section));  // the owner enters again at once
  win::EnterCriticalSection(&section);
  EXPECT_FALSE(OtherThreadCanEnter(&section));
  win::LeaveCriticalSection(&section);
  win::LeaveCriticalSection(&section);
  EXPECT_FALSE(OtherThreadCanEnter(&section));  // still entered once
  win::LeaveCriticalSection(&section);
  EXPECT_TRUE(OtherThreadCanEnter(&section));

  win::DeleteCriticalSection(&section);
}

TEST(CriticalSection, SerialisesThreads) {
  win::CRITICAL_SECTION section;
  win::InitializeCriticalSection(&section);
  int64_t counter = 0;  // plain on purpose: only the section protects it
  std::vector<OwnedHandle> workers;
  for (int i = 0; i < 4; ++i) {
    workers.push_back(StartThread([&] {
      for (int n = 0; n < 5000; ++n) {
        win::EnterCriticalSection(&section);
        // Entering twice per round tests nested ownership under contention: the inner leave must
        // not let another thread in.
        win::EnterCriticalSection(&section);
        ++counter;
        win::LeaveCriticalSection(&section);
        win::LeaveCriticalSection(&section);
      }
      return 0u;
    }));
    ASSERT_NE(workers.back().get(), nullptr);
  }
  // All workers must have ended before the counter is read without the section and before the
  // section is deleted.
  for (const OwnedHandle& worker : workers) Join(worker);
  EXPECT_EQ(counter, 4 * 5000);
  win::DeleteCriticalSection(&section);
}

TEST(CriticalSectionDeathTest, LeavingWithoutOwningEndsTheProcess) {
  // Runs the death test in a freshly started copy of the test program instead of only forking,
  // which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The text is matched against what the dying process writes to stderr, so ending for another
  // reason does not pass. The inner braces keep the statements together as one macro argument.
  EXPECT_DEATH(
      {
        win::CRITICAL_SECTION section;
        win::InitializeCriticalSection(&section);
        win::LeaveCriticalSection(&section);
      },
      "left by a thread that does not own it");
}

// ---------------------------------------------------------------- TLS

TEST(Tls, ValuesArePerThread) {
  const uint32_t slot = win::TlsAlloc();
  ASSERT_NE(slot, win::TLS_OUT_OF_INDEXES);
  int mine = 0;
  int theirs = 0;
  ASSERT_TRUE(win::TlsSetValue(slot, &mine));

  // Starts non-null, so the null expected later must have been read from the slot by the other
  // thread.
  void* seen_first = &mine;
  void* seen_after = nullptr;
  OwnedHandle other = StartThread([&] {
    seen_first = win::TlsGetValue(slot);
    win::TlsSetValue(slot, &theirs);
    seen_after = win::TlsGetValue(slot);
    return 0u;
  });
  ASSERT_NE(other.get(), nullptr);
  Join(other);
  EXPECT_EQ(seen_first, nullptr);
  EXPECT_EQ(seen_after, &theirs);
  // The other thread's store went to its own copy, so this thread's pointer is unchanged.
  EXPECT_EQ(win::TlsGetValue(slot), &mine);
  EXPECT_TRUE(win::TlsFree(slot));
}

TEST(Tls, ReusedIndexStartsNullOnEveryThread) {
  const uint32_t slot = win::TlsAlloc();
  ASSERT_NE(slot, win::TLS_OUT_OF_INDEXES);
  int old_value = 0;
  ASSERT_TRUE(win::TlsSetValue(slot, &old_value));
  // The two events fix the order: the other thread stores its value, this thread frees and
  // reallocates the slot, and then the other thread reads.
  OwnedHandle go(win::CreateEventW(nullptr, false, false, nullptr));
  OwnedHandle stored(win::CreateEventW(nullptr, false, false, nullptr));
  void* other_sees = &old_value;
  OwnedHandle other = StartThread([&] {
    win::TlsSetValue(slot, &old_value);
    win::SetEvent(stored.get());
    win::WaitForSingleObject(go.get(), win::INFINITE);
    other_sees = win::TlsGetValue(slot);
    return 0u;
  });
  ASSERT_NE(other.get(), nullptr);
  ASSERT_EQ(win::WaitForSingleObject(stored.get(), win::INFINITE), win::WAIT_OBJECT_0);

  // Freeing does not touch the pointer in the other thread's storage. The next allocation raises
  // the slot's generation, for example from 1 to 2, so the value stored under 1 no longer matches
  // and reads as null.
  ASSERT_TRUE(win::TlsFree(slot));
  const uint32_t again = win::TlsAlloc();
  ASSERT_EQ(again, slot);  // the lowest free index comes back
  EXPECT_EQ(win::TlsGetValue(again), nullptr);
  ASSERT_TRUE(win::SetEvent(go.get()));
  Join(other);
  EXPECT_EQ(other_sees, nullptr);
  EXPECT_TRUE(win::TlsFree(again));
}

TEST(Tls, GetClearsTheLastError) {
  const uint32_t slot = win::TlsAlloc();
  ASSERT_NE(slot, win::TLS_OUT_OF_INDEXES);
  win::SetLastError(kUntouched);
  EXPECT_EQ(win::TlsGetValue(slot), nullptr);
  // A stored or missing null and a failure return the same pointer, so the cleared error is what
  // tells them apart.
  EXPECT_EQ(win::GetLastError(), win::ERROR_SUCCESS);
  EXPECT_TRUE(win::TlsFree(slot));
}

TEST(Tls, RefusesIndexesThatAreNotAllocated) {
  const uint32_t freed = win::TlsAlloc();
  ASSERT_NE(freed, win::TLS_OUT_OF_INDEXES);
  ASSERT_TRUE(win::TlsFree(freed));
  // Covers both sides of the range check: index 1087 is in range but free, while 1088 and the
  // failure value lie outside the slot table.
  struct Row {
    const char* name;
    uint32_t index;
  } const rows[] = {
      {"freed", freed},
      {"never allocated", win::kTlsSlotCount - 1},
      {"one past the last slot", win::kTlsSlotCount},
      {"the failure value", win::TLS_OUT_OF_INDEXES},
  };
  int value = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Reset before each of the three calls, because they all fail with the same code and one could
    // otherwise pass on another's error.
    win::SetLastError(kUntouched);
    EXPECT_FALSE(win::TlsSetValue(row.index, &value));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
    win::SetLastError(kUntouched);
    EXPECT_EQ(win::TlsGetValue(row.index), nullptr);
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
    win::SetLastError(kUntouched);
    EXPECT_FALSE(win::TlsFree(row.index));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  }
}

TEST(Tls, RunningOutOfSlots) {
  std::vector<uint32_t> taken;
  for (;;) {
    win::SetLastError(kUntouched);
    const uint32_t slot = win::TlsAlloc();
    if (slot == win::TLS_OUT_OF_INDEXES) break;
    taken.push_back(slot);
    // Ends the loop if TlsAlloc should never report failure. Fewer slots than the full count are
    // fine, since other code in the process may hold some.
    ASSERT_LE(taken.size(), win::kTlsSlotCount);
  }
  EXPECT_EQ(win::GetLastError(), win::ERROR_NO_MORE_ITEMS);
  ASSERT_FALSE(taken.empty());

  // The highest slot holds values like any other.
  int value = 0;
  // Indexes are handed out lowest first, so the last one is the highest. For index 1087 the
  // thread's storage doubles from 64 until it reaches 2048 and is then cut to 1088 entries.
  ASSERT_TRUE(win::TlsSetValue(taken.back(), &value));
  EXPECT_EQ(win::TlsGetValue(taken.back()), &value);

  // A freed slot can be allocated again.
  const uint32_t middle = taken[taken.size() / 2];
  ASSERT_TRUE(win::TlsFree(middle));
  // With all other slots taken, the one just freed is the only index that can come back.
  EXPECT_EQ(win::TlsAlloc(), middle);
  // Gives everything back, as slots belong to the whole process and later tests need them.
  // `middle` was allocated again, so it too is freed just once.
  for (uint32_t slot : taken) EXPECT_TRUE(win::TlsFree(slot));
}

}  // namespace
