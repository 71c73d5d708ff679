/*
 * Exercises the locks, events, handles, threads and TLS slots of the sync header, and the token
 * scopes of the security header. The concurrent lock tests avoid timing: they poll TEST_Counters
 * until the expected waiters are queued, then unlock or open a Gate, so the order of entry is
 * forced and a Log can be compared exactly. The ownership tests note
 * win::test_hooks::OpenHandleCount before an inner scope and compare it afterwards, so a leaked or
 * doubly closed handle shows as a difference. Many tests run a table of rows, with SCOPED_TRACE
 * naming the row that failed.
 */
#include "zyn/base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/win/core/error.h"
#include "platform/win/sync/event.h"
#include "platform/win/sync/handle.h"
#include "platform/win/sync/thread.h"
#include "platform/win/sync/tls.h"
#include "platform/win/sync/token.h"
#include "platform/win/sync/wait.h"
#include "zyn/base/exception.h"
#include "zyn/base/result.h"
#include "zyn/base/security.h"

namespace {

using zyn::ExclusiveLockGuard;
using zyn::ReaderWriterLock;
using zyn::result_t;
using zyn::SharedLockGuard;

// What Counters::writer_thread reads while no writer holds the lock.
constexpr uint32_t kNoThread = 0xFFFFFFFFu;
// A value no stand-in call stores, to see whether a call changed the last error.
constexpr uint32_t kUntouched = 0x5EED;

// Turns a number into a handle value without creating a kernel object, for the case where closing
// must fail.
win::HANDLE FakeHandle(uintptr_t value) { return reinterpret_cast<win::HANDLE>(value); }

// Polls `done` until it holds. Only a guard against a hang (the bound is far
// beyond any scheduling delay); no test depends on how long anything takes.
template <typename Pred>
bool WaitUntil(Pred done) {
  // Up to 60000 rounds with a 1 ms sleep each, so a condition that never holds fails the test
  // after a minute or more instead of hanging it.
  for (int i = 0; i < 60000; ++i) {
    if (done()) return true;
    win::Sleep(1);
  }
  // One more look after the last sleep, so a condition met during that sleep still counts.
  return done();
}

// A manual-reset gate on a zyn::Event: closed until Open, then open for good.
class Gate {
 public:
  // Manual-reset matters: one Open must release every thread that passes, such as the two readers
  // sharing one gate below. Auto-reset would release one and leave the other waiting for ever.
  // EXPECT is used because the fatal ASSERT macros cannot return from a constructor.
  Gate() { EXPECT_EQ(m_event.Create(/*auto_reset=*/false), zyn::sOk); }
  void Open() { EXPECT_TRUE(win::SetEvent(m_event.Get())); }
  // Waits without a limit, so each gate a thread passes must be opened before that thread is
  // joined.
  void Pass() { EXPECT_EQ(m_event.Wait(), zyn::sOk); }

 private:
  zyn::Event m_event;
};

// What the threads of a test did, in the order they did it.
class Log {
 public:
  // The order of entries is the order in which threads take m_mu. It proves something about a lock
  // under test only when Add is called while that lock is held.
  void Add(std::string entry) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_entries.push_back(std::move(entry));
  }
  // Returns a copy made under the mutex, so a test can compare it while other threads may still
  // add entries.
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_entries;
  }

 private:
  std::mutex m_mu;
  std::vector<std::string> m_entries;
};

// Leaves out writer_thread, whose value differs from run to run; tests that care compare it
// separately.
bool SameCounters(const ReaderWriterLock::Counters& c, int32_t state, int32_t waiting_readers,
                  int32_t waiting_writers) {
  return c.state == state && c.waiting_readers == waiting_readers && c.waiting_writers == waiting_writers;
}

// Text for failure messages, so a mismatch shows all four counters at once.
std::string Describe(const ReaderWriterLock::Counters& c) {
  return "state " + std::to_string(c.state) + ", waiting readers " + std::to_string(c.waiting_readers) +
         ", waiting writers " + std::to_string(c.waiting_writers) + ", writer thread " +
         std::to_string(c.writer_thread);
}

// ---------------------------------------------------------------- ReaderWriterLock

TEST(ReaderWriterLock, StartsFreeWithNoWriter) {
  ReaderWriterLock lock;
  ASSERT_EQ(lock.Create(), zyn::sOk);
  const ReaderWriterLock::Counters c = lock.TEST_Counters();
  EXPECT_TRUE(SameCounters(c, 0, 0, 0)) << Describe(c);
  EXPECT_EQ(c.writer_thread, kNoThread);
  EXPECT_EQ(lock.Create(), zyn::sOk) << "a second Create changes nothing";
}

// Two readers hold the lock, a writer queues, then a third reader arrives. The third could share
// with the holders, but must queue behind the writer and enter only after it has left.
TEST(ReaderWriterLock, WaitingWriterHoldsBackNewReaders) {
  ReaderWriterLock lock;
  ASSERT_EQ(lock.Create(), zyn::sOk);
  Log log;
  Gate readers_leave, writer_entered, writer_leaves;

  // Keeps the shared view until the gate opens; the guard releases it when the lambda returns.
  auto holding_reader = [&] {
    SharedLockGuard guard(lock);
    readers_leave.Pass();
  };
  std::thread reader1(holding_reader);
  std::thread reader2(holding_reader);
  // Both readers must be in before the writer starts. A reader arriving after the writer would
  // queue behind it, and the state would never reach 2.
  ASSERT_TRUE(WaitUntil([&] { return lock.TEST_Counters().state == 2; }));

  // Atomic because this thread reads it while the writer thread is still running.
  std::atomic<uint32_t> writer_id{0};
  std::thread writer([&] {
    writer_id = win::GetCurrentThreadId();
    ExclusiveLockGuard guard(lock);
    // Logged after the guard took the lock, and "writer out" before the guard releases it, so no
    // other holder's entry can fall between the two.
    log.Add("writer in");
    writer_entered.Open();
    writer_leaves.Pass();
    log.Add("writer out");
  });
  // The writer must be seen waiting before reader3 starts; otherwise reader3 could join the two
  // holders and log its entry too early.
  ASSERT_TRUE(WaitUntil([&] { return lock.TEST_Counters().waiting_writers == 1; }));

  std::thread reader3([&] {
    SharedLockGuard guard(lock);
    log.Add("reader3 in");
  });
  ASSERT_TRUE(WaitUntil([&] { return lock.TEST_Counters().waiting_readers == 1; }));
  ReaderWriterLock::Counters c = lock.TEST_Counters();
  // Two readers hold, one reader and one writer wait.
  EXPECT_TRUE(SameCounters(c, 2, 1, 1)) << Describe(c);
  EXPECT_TRUE(log.Entries().empty()) << "nobody may enter while the two readers hold";

  readers_leave.Open();
  reader1.join();
  reader2.join();
  // Once this gate is passed the writer is inside and held there by writer_leaves, so the counters
  // stand still for the checks: state -1, reader3 still waiting, no writer waiting.
  writer_entered.Pass();
  c = lock.TEST_Counters();
  EXPECT_TRUE(SameCounters(c, -1, 1, 0)) << Describe(c);
  // The gate opens only after LockExclusive has returned, so the writer's id is already recorded
  // when it is read here.
  EXPECT_EQ(c.writer_thread, writer_id.load());
  EXPECT_EQ(log.Entries(), std::vector<std::string>{"writer in"});

  writer_leaves.Open();
  writer.join();
  reader3.join();
  EXPECT_EQ(log.Entries(), (std::vector<std::string>{"writer in", "writer out", "reader3 in"}));
  c = lock.TEST_Counters();
  EXPECT_TRUE(SameCounters(c, 0, 0, 0)) << Describe(c);
  EXPECT_EQ(c.writer_thread, kNoThread);
}

// Queues two readers first and a writer after them, so the later writer must overtake the readers,
// which then enter together when it leaves.
TEST(ReaderWriterLock, LeavingWriterHandsOverToWriterThenAllReaders) {
  ReaderWriterLock lock;
  ASSERT_EQ(lock.Create(), zyn::sOk);
  Log log;
  Gate writer_entered, writer_leaves, readers_leave;

  // This thread is the first writer, so the test itself decides when the hand-over happens.
  lock.LockExclusive();
  EXPECT_EQ(lock.TEST_Counters().writer_thread, win::GetCurrentThreadId());

  auto queued_reader = [&] {
    SharedLockGuard guard(lock);
    log.Add("reader in");
    readers_leave.Pass();
  };
  std::thread reader1(queued_reader);
  std::thread reader2(queued_reader);
  ASSERT_TRUE(WaitUntil([&] { return lock.TEST_Counters().waiting_readers == 2; }));

  std::atomic<uint32_t> writer_id{0};
  std::thread writer([&] {
    writer_id = win::GetCurrentThreadId();
    ExclusiveLockGuard guard(lock);
    log.Add("writer2 in");
    writer_entered.Open();
    writer_leaves.Pass();
    log.Add("writer2 out");
  });
  // Everyone must be queued before the unlock, or the hand-over would have nobody to choose
  // between.
  ASSERT_TRUE(WaitUntil([&] { return lock.TEST_Counters().waiting_writers == 1; }));

  lock.Unlock();
  writer_entered.Pass();
  ReaderWriterLock::Counters c = lock.TEST_Counters();
  // The state is -1 as before the unlock, but now for the second writer: its id is recorded, and
  // both readers still wait although they came first.
  EXPECT_TRUE(SameCounters(c, -1, 2, 0)) << Describe(c);
  EXPECT_EQ(c.writer_thread, writer_id.load());
  EXPECT_EQ(log.Entries(), std::vector<std::string>{"writer2 in"});

  writer_leaves.Open();
  // Both readers are let in at once: the state counts them together while
  // each still waits for the gate.
  ASSERT_TRUE(WaitUntil([&] { return lock.TEST_Counters().state == 2; })) << Describe(lock.TEST_Counters());
  c = lock.TEST_Counters();
  EXPECT_TRUE(SameCounters(c, 2, 0, 0)) << Describe(c);
  EXPECT_EQ(c.writer_thread, kNoThread);

  readers_leave.Open();
  writer.join();
  reader1.join();
  reader2.join();
  // Both readers log the same text because their order relative to each other is not fixed.
  EXPECT_EQ(log.Entries(), (std::vector<std::string>{"writer2 in", "writer2 out", "reader in", "reader in"}));
  c = lock.TEST_Counters();
  EXPECT_TRUE(SameCounters(c, 0, 0, 0)) << Describe(c);
}

// Lets a table row choose which view a thread takes.
enum class View { kShared, kExclusive };

// Takes the view without a guard, so the caller owes an Unlock. This also lets one thread lock
// twice, which the re-entry test needs.
void Lock(ReaderWriterLock& lock, View view) {
  if (view == View::kShared) {
    lock.LockShared();
  } else {
    lock.LockExclusive();
  }
}

// Covers the four pairings of a held and a wanted view: the test thread holds one while a second
// thread asks for the other. Only shared beside shared may pass at once.
TEST(ReaderWriterLock, OnlySharedViewsOverlap) {
  struct Row {
    const char* name;
    View held;
    View wanted;
    bool must_wait;
  } const rows[] = {
      {"shared beside shared", View::kShared, View::kShared, false},
      {"exclusive waits for shared", View::kShared, View::kExclusive, true},
      {"shared waits for exclusive", View::kExclusive, View::kShared, true},
      {"exclusive waits for exclusive", View::kExclusive, View::kExclusive, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReaderWriterLock lock;
    ASSERT_EQ(lock.Create(), zyn::sOk);
    Lock(lock, row.held);
    std::atomic<bool> entered{false};
    std::thread second([&] {
      Lock(lock, row.wanted);
      entered = true;
      lock.Unlock();
    });
    if (row.must_wait) {
      ASSERT_TRUE(WaitUntil([&] {
        const ReaderWriterLock::Counters c = lock.TEST_Counters();
        // The sum covers both kinds of row, since the second thread queues as a reader or as a
        // writer depending on the view it wants.
        return c.waiting_readers + c.waiting_writers == 1;
      }));
      // Meaningful only after the waiter was seen in the queue; before that, false could just mean
      // that the thread had not started.
      EXPECT_FALSE(entered.load());
      lock.Unlock();
      second.join();
      EXPECT_TRUE(entered.load());
    } else {
      // The join is itself the check: this thread unlocks only afterwards, so a second thread that
      // had to wait would hang here.
      second.join();  // passed while the first view was held
      EXPECT_TRUE(entered.load());
      lock.Unlock();
    }
    const ReaderWriterLock::Counters c = lock.TEST_Counters();
    EXPECT_TRUE(SameCounters(c, 0, 0, 0)) << Describe(c);
  }
}

// Writers raise two plain integers together while readers compare them. A reader that overlapped a
// writer could see them differ, and two overlapping writers could lose an increment.
TEST(ReaderWriterLock, WritersExcludeEveryoneUnderContention) {
  ReaderWriterLock lock;
  ASSERT_EQ(lock.Create(), zyn::sOk);
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  // Plain integers: only the lock orders the accesses.
  int64_t first = 0;
  int64_t second = 0;
  std::atomic<int> torn_reads{0};

  std::vector<std::thread> threads;
  // Each round starts one writer and one reader thread, so eight threads compete.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        ExclusiveLockGuard guard(lock);
        ++first;
        ++second;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        SharedLockGuard guard(lock);
        // Atomic, unlike the integers, because several readers may be in this section at the same
        // time.
        if (first != second) ++torn_reads;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Each of the 4 writers adds 2000, so 8000 is expected. The 64-bit operand makes the product
  // 64-bit as well.
  EXPECT_EQ(first, int64_t{kThreads} * kRounds);
  EXPECT_EQ(second, first);
  EXPECT_EQ(torn_reads.load(), 0);
  const ReaderWriterLock::Counters c = lock.TEST_Counters();
  EXPECT_TRUE(SameCounters(c, 0, 0, 0)) << Describe(c);
}

TEST(ReaderWriterLock, FailedWaitThrowsResultCodeException) {
  // Without Create there are no semaphores, so a lock that has to wait fails
  // its wait with the invalid-handle error.
  ReaderWriterLock lock;
  // Succeeds without semaphores because a free lock is taken without waiting; only the reader
  // below has to wait.
  lock.LockExclusive();
  // Stays empty when nothing is thrown, which tells a missing exception from a wrong code. Plain
  // variables are enough because they are read only after the join.
  std::optional<result_t> code;
  bool empty_description = false;
  std::thread reader([&] {
    // The catch has to sit inside the thread function: an exception leaving a std::thread ends the
    // process.
    try {
      lock.LockShared();
    } catch (const zyn::ResultCodeException& e) {
      code = e.GetCode();
      empty_description = e.GetPlainDescription().empty();
    }
  });
  reader.join();
  ASSERT_TRUE(code.has_value()) << "the failed wait did not throw";
  EXPECT_EQ(*code, zyn::eInvalidHandle);
  EXPECT_TRUE(empty_description);
  lock.Unlock();
}

TEST(ReaderWriterLockDeathTest, ReentryByTheHoldingThreadIsCaught) {
#ifdef NDEBUG
  GTEST_SKIP() << "the re-entry check exists only in builds without NDEBUG";
#else
  // The threadsafe style runs the test binary anew for the child process, so the child does not
  // depend on threads or locks inherited by a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char* name;
    View held;
    View again;
  } const rows[] = {
      {"shared, then shared", View::kShared, View::kShared},
      {"shared, then exclusive", View::kShared, View::kExclusive},
      {"exclusive, then shared", View::kExclusive, View::kShared},
      {"exclusive, then exclusive", View::kExclusive, View::kExclusive},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The statement runs in the child and must end it with this message; returning early when
    // Create fails counts as a failed test. The shared-then-shared row would not block, as no
    // writer waits, so the check alone can reveal it.
    EXPECT_DEATH(
        {
          ReaderWriterLock lock;
          if (lock.Create() != zyn::sOk) return;
          Lock(lock, row.held);
          Lock(lock, row.again);
        },
        "re-entered by a thread that already holds it");
  }
#endif
}

// An unlock without a holder is ignored in builds with NDEBUG and ends the process in the others,
// so each build type tests its own behaviour.
TEST(ReaderWriterLockDeathTest, UnlockOfFreeLockChangesNothing) {
  ReaderWriterLock lock;
  ASSERT_EQ(lock.Create(), zyn::sOk);
#ifdef NDEBUG
  lock.Unlock();
  const ReaderWriterLock::Counters c = lock.TEST_Counters();
  EXPECT_TRUE(SameCounters(c, 0, 0, 0)) << Describe(c);
  // Had the stray unlock moved the state away from 0, this lock would wait for ever or the state
  // check below would fail.
  ExclusiveLockGuard still_usable(lock);
  EXPECT_EQ(lock.TEST_Counters().state, -1);
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(lock.Unlock(), "unlocked while nobody holds it");
#endif
}

TEST(ReaderWriterLock, ReleasedLockCanBeTakenAgainBySameThread) {
  // Not re-entry: the first hold has ended.
  ReaderWriterLock lock;
  ASSERT_EQ(lock.Create(), zyn::sOk);
  // Alternates the views so that each follows the other on one thread. In builds without NDEBUG
  // this also shows that unlocking removes the thread's note of the lock; a leftover note would
  // count as re-entry.
  for (int i = 0; i < 3; ++i) {
    { SharedLockGuard shared(lock); }
    { ExclusiveLockGuard exclusive(lock); }
  }
  const ReaderWriterLock::Counters c = lock.TEST_Counters();
  EXPECT_TRUE(SameCounters(c, 0, 0, 0)) << Describe(c);
}

// ---------------------------------------------------------------- SpinLock

static_assert(sizeof(zyn::SpinLock) == 4, "one 32-bit flag");
// With constinit the build fails if the constructor stops being constexpr. The lock is shared by
// the whole process, so a test using it must leave it free.
constinit zyn::SpinLock g_static_spin_lock;  // needs no dynamic initialisation

// A lost increment shows in the total: 8 threads of 20000 rounds must give 160000.
TEST(SpinLock, ExcludesUnderContention) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  zyn::SpinLock lock;
  int64_t counter = 0;  // plain: only the lock orders the accesses
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        zyn::SpinLockGuard guard(lock);
        ++counter;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
}

TEST(SpinLock, LongHeldLockIsTakenAfterRelease) {
  // The waiter spins its 4000 attempts and then sleeps between attempts; it
  // must get the lock once the holder lets go, and not before.
  zyn::SpinLock& lock = g_static_spin_lock;
  lock.Lock();
  std::atomic<bool> trying{false};
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    // Set before Lock, so it shows only that the thread has started, not that it is already
    // spinning.
    trying = true;
    lock.Lock();
    acquired = true;
    lock.Unlock();
  });
  ASSERT_TRUE(WaitUntil([&] { return trying.load(); }));
  // Gives the waiter time to get past spinning into the sleeping phase. The length affects only
  // how much of Lock is covered: the waiter must not get in while the lock is held, however long
  // that lasts.
  win::Sleep(20);
  EXPECT_FALSE(acquired.load());
  lock.Unlock();
  waiter.join();
  EXPECT_TRUE(acquired.load());
}

// ---------------------------------------------------------------- Event

TEST(Event, AutoAndManualReset) {
  struct Row {
    const char* name;
    bool auto_reset;
    bool signalled_after_wait;
  } const rows[] = {
      {"Create(true): auto-reset", true, false},
      {"Create(false): manual-reset", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zyn::Event event;
    ASSERT_EQ(event.Create(row.auto_reset), zyn::sOk);
    ASSERT_NE(event.Get(), nullptr);
    // A zero timeout polls the state without blocking.
    EXPECT_EQ(win::WaitForSingleObject(event.Get(), 0), win::WAIT_TIMEOUT) << "created not signalled";

    ASSERT_TRUE(win::SetEvent(event.Get()));
    EXPECT_EQ(event.Wait(), zyn::sOk);
    // Wait has used up the signal of an auto-reset event, so this poll times out; a manual-reset
    // event stays signalled until it is reset.
    EXPECT_EQ(win::WaitForSingleObject(event.Get(), 0),
              row.signalled_after_wait ? win::WAIT_OBJECT_0 : win::WAIT_TIMEOUT);

    // A blocked waiter is released by a signal from another thread.
    ASSERT_TRUE(win::ResetEvent(event.Get()));
    std::optional<result_t> waited;
    std::thread waiter([&] { waited = event.Wait(); });
    // It does not matter whether the waiter is blocked yet: the event keeps the signal until a
    // wait takes it or it is reset.
    ASSERT_TRUE(win::SetEvent(event.Get()));
    waiter.join();
    EXPECT_EQ(waited, zyn::sOk);
  }
}

TEST(Event, CreateReplacesThePreviousEvent) {
  const size_t baseline = win::test_hooks::OpenHandleCount();
  {
    zyn::Event event;
    ASSERT_EQ(event.Create(true), zyn::sOk);
    // Only the value is kept, for comparison; the holder still owns the handle and closes it in
    // the next Create.
    const win::HANDLE first = event.Get();
    ASSERT_EQ(event.Create(false), zyn::sOk);
    EXPECT_NE(event.Get(), first);
    EXPECT_EQ(win::test_hooks::OpenHandleCount(), baseline + 1);
    // Closing must fail because Create already closed this handle. The check depends on the new
    // event having a different value, as tested above; with the same value this would close the
    // live event.
    EXPECT_FALSE(win::CloseHandle(first)) << "the first event should be closed already";
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
  }
  EXPECT_EQ(win::test_hooks::OpenHandleCount(), baseline) << "the destructor closes the event";
}

// Each row ends the wait differently. A fault is tied to an event's handle, so the empty holder
// has none and fails by itself.
TEST(Event, WaitFailures) {
  struct Row {
    const char* name;
    bool create;
    std::optional<win::test_hooks::WaitFault> fault;
    uint32_t error;
    result_t expected;
  } const rows[] = {
      {"abandoned wait", true, win::test_hooks::WaitFault::kAbandoned, 0, zyn::eWaitAbandoned},
      {"failed wait gives the last error", true, win::test_hooks::WaitFault::kFailed, win::ERROR_ACCESS_DENIED,
       zyn::eAccessDenied},
      {"failed wait with no last error is still a failure", true, win::test_hooks::WaitFault::kFailed,
       win::ERROR_SUCCESS, zyn::ePlatformError},
      {"empty holder", false, std::nullopt, 0, zyn::eInvalidHandle},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zyn::Event event;
    if (row.create) {
      ASSERT_EQ(event.Create(false), zyn::sOk);
    }
    if (row.fault) {
      ASSERT_TRUE(win::test_hooks::InjectWaitFault(event.Get(), *row.fault, row.error));
    }
    // Clears any error left by earlier calls, so the expected result can come only from this wait.
    win::SetLastError(win::ERROR_SUCCESS);
    EXPECT_EQ(event.Wait(), row.expected);
    if (row.create) {
      // A timeout shows two things: the fault was used up by one wait, and the event was not
      // signalled by it.
      EXPECT_EQ(win::WaitForSingleObject(event.Get(), 0), win::WAIT_TIMEOUT) << "the event's state is untouched";
    }
  }
}

TEST(Event, InjectedAbandonmentWakesABlockedWaiter) {
  zyn::Event event;
  ASSERT_EQ(event.Create(true), zyn::sOk);
  std::optional<result_t> waited;
  std::thread waiter([&] { waited = event.Wait(); });
  // Whether the waiter is blocked yet or not, the next wait takes the fault.
  ASSERT_TRUE(win::test_hooks::InjectWaitFault(event.Get(), win::test_hooks::WaitFault::kAbandoned));
  waiter.join();
  // Nobody ever signals this event, so the waiter can return only through the injected fault.
  EXPECT_EQ(waited, zyn::eWaitAbandoned);
}

// ---------------------------------------------------------------- Handle

TEST(Handle, Close) {
  struct Row {
    const char* name;
    bool real_event;   // hold a new event
    win::HANDLE fake;  // else hold this value
    result_t expected;
    bool last_error_untouched;
  } const rows[] = {
      {"empty holder gives 0 and calls nothing", false, nullptr, zyn::sOk, true},
      {"open event is closed", true, nullptr, zyn::sOk, true},
      {"handle that names nothing", false, FakeHandle(0x7FFF0000), zyn::eInvalidHandle, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t baseline = win::test_hooks::OpenHandleCount();
    const win::HANDLE held = row.real_event ? win::CreateEventW(nullptr, true, false, nullptr) : row.fake;
    if (row.real_event) {
      ASSERT_NE(held, nullptr);
    }
    zyn::Handle handle(held);
    // Planted right before Close, so finding it afterwards shows that no call in between stored an
    // error.
    win::SetLastError(kUntouched);
    EXPECT_EQ(handle.Close(), row.expected);
    if (row.last_error_untouched) {
      EXPECT_EQ(win::GetLastError(), kUntouched);
    }
    EXPECT_EQ(handle.Get(), nullptr) << "the holder is cleared either way";
    EXPECT_EQ(win::test_hooks::OpenHandleCount(), baseline);
    // Holds after a failed close too: the holder is cleared before the handle is closed, so a bad
    // value is not tried twice.
    EXPECT_EQ(handle.Close(), zyn::sOk) << "a second Close finds it empty";
  }
}

// Follows one handle value through move assignment, move construction and Reset, checking the
// count of open handles after the steps that change ownership.
TEST(Handle, OwnershipMovesAndEndsWithTheHolder) {
  const size_t baseline = win::test_hooks::OpenHandleCount();
  {
    zyn::Handle first(win::CreateEventW(nullptr, true, false, nullptr));
    zyn::Handle second(win::CreateEventW(nullptr, true, false, nullptr));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(win::test_hooks::OpenHandleCount(), baseline + 2);

    const win::HANDLE moved = first.Get();
    second = std::move(first);  // second's own event is closed
    EXPECT_EQ(second.Get(), moved);
    EXPECT_EQ(first.Get(), nullptr);
    EXPECT_EQ(win::test_hooks::OpenHandleCount(), baseline + 1);

    zyn::Handle third(std::move(second));
    EXPECT_EQ(third.Get(), moved);
    third.Reset(win::CreateEventW(nullptr, true, false, nullptr));  // closes `moved`
    EXPECT_EQ(win::test_hooks::OpenHandleCount(), baseline + 1);

    const win::HANDLE detached = third.Detach();
    EXPECT_EQ(third.Get(), nullptr);
    // Detach made this thread the owner, so it has to close the handle; success also shows that
    // Detach left it open.
    EXPECT_TRUE(win::CloseHandle(detached));
    EXPECT_EQ(win::test_hooks::OpenHandleCount(), baseline);

    // The three holders above are empty by now, so this one gives the end of the scope a handle to
    // close.
    zyn::Handle last(win::CreateEventW(nullptr, true, false, nullptr));
    EXPECT_EQ(win::test_hooks::OpenHandleCount(), baseline + 1);
  }
  EXPECT_EQ(win::test_hooks::OpenHandleCount(), baseline) << "destructors close what they hold";
}

// ---------------------------------------------------------------- Thread

// Counts its runs and deletions; the counters outlive it.
struct Counts {
  // Atomic because the started thread updates the counters while the test thread owns them.
  std::atomic<int> runs{0};
  std::atomic<int> deletions{0};
  std::atomic<uint32_t> thread_id{0};
};

class CountingFunction final : public zyn::ThreadFunction {
 public:
  CountingFunction(Counts& counts, uint32_t exit_code) : m_counts(counts), m_exitCode(exit_code) {}
  // Counting here reveals both a leaked function object (0) and a double deletion (2).
  ~CountingFunction() override { ++m_counts.deletions; }

  uint32_t Run() override {
    ++m_counts.runs;
    m_counts.thread_id = win::GetCurrentThreadId();
    return m_exitCode;
  }

 private:
  Counts& m_counts;
  const uint32_t m_exitCode;
};

// Waits for the thread to end and returns its exit code. The wait must come first, since a running
// thread has no final code yet; it also means the function object has been run and deleted, so
// callers may check its counters.
uint32_t JoinAndGetExitCode(const zyn::Thread& thread) {
  EXPECT_EQ(win::WaitForSingleObject(thread.GetHandle(), win::INFINITE), win::WAIT_OBJECT_0);
  uint32_t exit_code = 0;
  EXPECT_TRUE(win::GetExitCodeThread(thread.GetHandle(), &exit_code));
  return exit_code;
}

TEST(Thread, RunsTheFunctionObjectAndDeletesIt) {
  const size_t baseline = win::test_hooks::OpenHandleCount();
  Counts counts;
  {
    zyn::Thread thread;
    ASSERT_EQ(thread.Start(std::make_unique<CountingFunction>(counts, 42)), zyn::sOk);
    ASSERT_NE(thread.GetHandle(), nullptr);
    EXPECT_EQ(JoinAndGetExitCode(thread), 42u);
    EXPECT_EQ(counts.runs.load(), 1);
    EXPECT_EQ(counts.deletions.load(), 1);
    EXPECT_EQ(thread.GetId(), counts.thread_id.load());
    EXPECT_NE(thread.GetId(), win::GetCurrentThreadId());

    // A second start closes the first thread's handle and keeps the new one.
    Counts second;
    ASSERT_EQ(thread.Start(std::make_unique<CountingFunction>(second, 7)), zyn::sOk);
    // This join must come before the end of the scope: destroying the Thread does not wait, and
    // the function object still refers to `second`.
    EXPECT_EQ(JoinAndGetExitCode(thread), 7u);
    EXPECT_EQ(thread.GetId(), second.thread_id.load());
    // Two threads were started but only the latest handle is open.
    EXPECT_EQ(win::test_hooks::OpenHandleCount(), baseline + 1);
  }
  EXPECT_EQ(win::test_hooks::OpenHandleCount(), baseline) << "the destructor closes the handle";
}

TEST(Thread, FailedStartDeletesTheFunctionObjectOnce) {
  struct Row {
    const char* name;
    uint32_t error;
    result_t expected;
  } const rows[] = {
      {"out of memory", win::ERROR_NOT_ENOUGH_MEMORY, zyn::eOutOfMemory},
      {"no system resources", win::ERROR_NO_SYSTEM_RESOURCES, zyn::eInsufficientResources},
      {"failure without a last error is still a failure", win::ERROR_SUCCESS, zyn::ePlatformError},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t baseline = win::test_hooks::OpenHandleCount();
    zyn::Thread thread;
    Counts earlier;
    // A successful start comes first so that the failing one has an old handle and id to clear.
    ASSERT_EQ(thread.Start(std::make_unique<CountingFunction>(earlier, 0)), zyn::sOk);
    JoinAndGetExitCode(thread);

    Counts counts;
    // Armed only now because the earlier start had to succeed, and switched off again below so
    // that the next row's first start can.
    win::test_hooks::FailThreadCreation(1, row.error);
    EXPECT_EQ(thread.Start(std::make_unique<CountingFunction>(counts, 0)), row.expected);
    win::test_hooks::FailThreadCreation(0, 0);
    EXPECT_EQ(counts.runs.load(), 0);
    // The object never ran, yet Start had taken ownership and must delete it exactly once.
    EXPECT_EQ(counts.deletions.load(), 1);
    EXPECT_EQ(thread.GetHandle(), nullptr) << "no handle is kept";
    EXPECT_EQ(thread.GetId(), 0u);
    EXPECT_EQ(win::test_hooks::OpenHandleCount(), baseline) << "the earlier thread's handle is closed";
  }
}

TEST(Thread, NullFunctionObjectIsRefused) {
  zyn::Thread thread;
  EXPECT_EQ(thread.Start(nullptr), zyn::eInvalidArgument);
  EXPECT_EQ(thread.GetHandle(), nullptr);
}

TEST(Thread, CallableFunctionObjects) {
  zyn::Thread thread;
  std::atomic<bool> ran{false};
  ASSERT_EQ(thread.Start(zyn::MakeThreadFunction([] { return 0x1234u; })), zyn::sOk);
  EXPECT_EQ(JoinAndGetExitCode(thread), 0x1234u);
  // The callable refers to a local of this test, so the thread must be joined before the test
  // ends.
  ASSERT_EQ(thread.Start(zyn::MakeThreadFunction([&ran] { ran = true; })), zyn::sOk);
  EXPECT_EQ(JoinAndGetExitCode(thread), 0u) << "a callable returning nothing exits with 0";
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(thread.Close(), zyn::sOk);
  EXPECT_EQ(thread.GetHandle(), nullptr);
}

// Calls the start routine directly, without a new thread, so Run sees this thread's id. The object
// is created with a bare new because the trampoline deletes it.
TEST(Thread, TrampolineRunsThenDeletes) {
  Counts counts;
  EXPECT_EQ(zyn::ThreadTrampoline(new CountingFunction(counts, 99)), 99u);
  EXPECT_EQ(counts.runs.load(), 1);
  EXPECT_EQ(counts.deletions.load(), 1);
  EXPECT_EQ(counts.thread_id.load(), win::GetCurrentThreadId());
}

// ---------------------------------------------------------------- TlsSlot

TEST(TlsSlot, EachThreadKeepsItsOwnValue) {
  // Kept outside the scope so that the index can be tested after the slot is destroyed.
  uint32_t index = zyn::TlsSlot::kNone;
  {
    zyn::TlsSlot slot;
    EXPECT_EQ(slot.GetIndex(), zyn::TlsSlot::kNone);
    ASSERT_EQ(slot.Alloc(), zyn::sOk);
    index = slot.GetIndex();
    ASSERT_NE(index, zyn::TlsSlot::kNone);

    int mine = 0;
    int theirs = 0;
    EXPECT_EQ(slot.GetValue(), nullptr);
    ASSERT_EQ(slot.SetValue(&mine), zyn::sOk);
    // Both variables start with the opposite of what is expected, so a thread that stored nothing
    // cannot make the checks pass.
    void* seen_before = &mine;
    void* seen_after = nullptr;
    std::thread other([&] {
      seen_before = slot.GetValue();
      EXPECT_EQ(slot.SetValue(&theirs), zyn::sOk);
      seen_after = slot.GetValue();
    });
    other.join();
    EXPECT_EQ(seen_before, nullptr) << "a new thread starts with null";
    EXPECT_EQ(seen_after, &theirs);
    EXPECT_EQ(slot.GetValue(), &mine) << "the other thread's store is its own";
  }
  // Freeing must fail here because the destructor has already given the index back.
  EXPECT_FALSE(win::TlsFree(index)) << "the destructor frees the index";
}

TEST(TlsSlot, WithoutIndex) {
  zyn::TlsSlot slot;
  EXPECT_EQ(slot.GetValue(), nullptr);
  int value = 0;
  EXPECT_EQ(slot.SetValue(&value), zyn::eInvalidArgument);
}

TEST(TlsSlot, AllocFailsWhenEverySlotIsTaken) {
  std::vector<uint32_t> taken;
  // Takes every TLS index the process has left, so that Alloc has none to find.
  for (;;) {
    const uint32_t index = win::TlsAlloc();
    if (index == win::TLS_OUT_OF_INDEXES) break;
    taken.push_back(index);
  }
  zyn::TlsSlot slot;
  // The code is 0x80070000, a failure in facility 7, plus Windows error 259 (0x103).
  EXPECT_EQ(slot.Alloc(), static_cast<result_t>(0x80070103u)) << "ERROR_NO_MORE_ITEMS in facility 7";
  EXPECT_EQ(slot.GetIndex(), zyn::TlsSlot::kNone);
  // The indexes belong to the whole process, so they go back at once. The Alloc after this shows
  // that a failed attempt leaves the holder usable.
  for (uint32_t index : taken) EXPECT_TRUE(win::TlsFree(index));
  EXPECT_EQ(slot.Alloc(), zyn::sOk);
}

// ---------------------------------------------------------------- RevertToSelfScope

constexpr uint32_t kTokenRights = win::TOKEN_QUERY | win::TOKEN_DUPLICATE | win::TOKEN_IMPERSONATE;

// The user of the calling thread's token, or nothing when it has none.
std::optional<std::u16string> ThreadUser() {
  win::HANDLE token = nullptr;
  // Passing true opens the token with the process's own identity, so the impersonated user's
  // rights do not matter. A thread without a token makes the call fail with ERROR_NO_TOKEN; a
  // different error is reported as a test failure.
  if (!win::OpenThreadToken(win::GetCurrentThread(), win::TOKEN_QUERY, true, &token)) {
    EXPECT_EQ(win::GetLastError(), win::ERROR_NO_TOKEN);
    return std::nullopt;
  }
  std::optional<std::u16string> user = win::test_hooks::TokenUser(token);
  win::CloseHandle(token);
  return user;
}

TEST(RevertToSelfScope, WithoutImpersonationDoesNothing) {
  const size_t baseline = win::test_hooks::OpenHandleCount();
  // Impersonation belongs to a thread, so a fresh thread starts without any and leaves the test
  // runner's own state alone.
  std::thread([&] {
    {
      zyn::security::RevertToSelfScope scope;
      EXPECT_EQ(scope.GetSavedToken(), nullptr);
      EXPECT_EQ(win::test_hooks::OpenHandleCount(), baseline) << "nothing kept";
      EXPECT_EQ(ThreadUser(), std::nullopt);
    }
    EXPECT_EQ(ThreadUser(), std::nullopt) << "nothing to restore";
    EXPECT_EQ(win::test_hooks::OpenHandleCount(), baseline);
  }).join();
}

TEST(RevertToSelfScope, SuspendsAndRestoresImpersonation) {
  struct Row {
    const char* name;
    win::test_hooks::TokenKind kind;
  } const rows[] = {
      {"impersonation token", win::test_hooks::TokenKind::kImpersonation},
      {"primary token (copied into an impersonation token)", win::test_hooks::TokenKind::kPrimary},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t baseline = win::test_hooks::OpenHandleCount();
    std::thread([&] {
      win::HANDLE token = win::test_hooks::CreateToken(u"alice", row.kind, kTokenRights);
      ASSERT_NE(token, nullptr);
      ASSERT_TRUE(win::ImpersonateLoggedOnUser(token));
      win::CloseHandle(token);  // the thread keeps its own reference
      ASSERT_EQ(ThreadUser(), u"alice");
      {
        zyn::security::RevertToSelfScope scope;
        EXPECT_NE(scope.GetSavedToken(), nullptr);
        EXPECT_EQ(win::test_hooks::TokenUser(scope.GetSavedToken()), u"alice");
        // The thread must have no token inside the scope, while the scope's saved token still
        // names the user.
        EXPECT_EQ(ThreadUser(), std::nullopt) << "reverted for the scope";
      }
      EXPECT_EQ(ThreadUser(), u"alice") << "impersonating again after the scope";
      // Undoes the impersonation this test began; the scope only put it back.
      win::RevertToSelf();
    }).join();
    EXPECT_EQ(win::test_hooks::OpenHandleCount(), baseline) << "the saved token is closed";
  }
}

// The outer scope saves the token and the inner one finds none. They end in reverse order, so
// impersonation must return only when the outer scope ends.
TEST(RevertToSelfScope, NestedScopesRestoreInTurn) {
  std::thread([] {
    win::HANDLE token = win::test_hooks::CreateToken(u"bob", win::test_hooks::TokenKind::kImpersonation, kTokenRights);
    ASSERT_NE(token, nullptr);
    ASSERT_TRUE(win::ImpersonateLoggedOnUser(token));
    win::CloseHandle(token);
    {
      zyn::security::RevertToSelfScope outer;
      {
        zyn::security::RevertToSelfScope inner;  // finds no token: keeps nothing
        EXPECT_EQ(inner.GetSavedToken(), nullptr);
      }
      EXPECT_EQ(ThreadUser(), std::nullopt) << "the inner scope had nothing to restore";
    }
    EXPECT_EQ(ThreadUser(), u"bob");
    win::RevertToSelf();
  }).join();
}

TEST(UserProfileHolder, ReleasesTokenAndProfile) {
  struct Row {
    const char* name;
    bool load_profile;
  } const rows[] = {
      {"token and profile", true},
      {"token only", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t handles = win::test_hooks::OpenHandleCount();
    const size_t profiles = win::test_hooks::LoadedProfileCount();
    {
      // Not closed by the test: the holder takes over both the token and the profile, and the
      // counts below check that it releases them.
      win::HANDLE token = win::test_hooks::CreateToken(u"carol", win::test_hooks::TokenKind::kPrimary, kTokenRights);
      ASSERT_NE(token, nullptr);
      win::HANDLE profile = row.load_profile ? win::test_hooks::LoadProfile(token) : nullptr;
      if (row.load_profile) {
        ASSERT_NE(profile, nullptr);
      }
      zyn::security::UserProfileHolder holder(token, profile);
      EXPECT_EQ(holder.GetToken(), token);
      EXPECT_EQ(holder.GetProfile(), profile);
    }
    EXPECT_EQ(win::test_hooks::LoadedProfileCount(), profiles);
    EXPECT_EQ(win::test_hooks::OpenHandleCount(), handles);
  }
}

}  // namespace
