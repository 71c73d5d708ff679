// Work items and their handles, the worker's run of an item, descriptions
// and context generators.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/sync/handle.h"
#include "platform/win/sync/thread.h"
#include "platform/win/sync/thread_description.h"
#include "zyn/threads/descriptions.h"
#include "zyn/threads/internal/worker.h"
#include "zyn/threads/testing/threads_environment.h"

namespace {

using threads_test::Concrete;
using threads_test::CurrentDescription;
using threads_test::Eventually;
using threads_test::Gate;
using threads_test::MakeManager;
using threads_test::Query;
using threads_test::Task;
using threads_test::ThreadsEnvironment;
using zyn::objptr_t;
using zyn::WorkItem;

// Makes a pending item with no shared block. With `capture` left false the item carries no
// description, so Run leaves the description of the thread it runs on alone.
objptr_t<WorkItem> NewItem(zyn::IRunnable* runnable, bool capture = false) {
  WorkItem* item = nullptr;
  EXPECT_EQ(WorkItem::Create(runnable, nullptr, true, capture, &item), zyn::sOk);
  objptr_t<WorkItem> owned;
  owned.attach(item);
  return owned;
}

struct StateCase {
  const char* name;
  // Pairs of (from, to) given to TrySwitch in order. The rows spell the states as numbers: 0
  // pending, 1 assigned, 2 running, 3 ran, 5 cancelled, 6 finished.
  std::vector<std::pair<uint32_t, uint32_t>> switches;  // how the item gets there
  uint32_t state;
  // What the first Cancel returns. It swaps the state only from pending, and otherwise reports
  // success only when it finds the item cancelled already.
  zyn::result_t cancel;
};

// Moves items by state switches alone and never calls Run, so the runnable must stay unrun in
// every row. The "cancelled" row gets there without Cancel, so its item still holds the runnable;
// that is why the reference count is checked only in the pending branch.
TEST(TaskHandle, CancelAndWaitInEveryState) {
  const StateCase cases[] = {
      {"pending", {}, WorkItem::kPending, zyn::sOk},
      {"assigned", {{0, 1}}, WorkItem::kAssigned, zyn::eInvalidState},
      {"running", {{0, 1}, {1, 2}}, WorkItem::kRunning, zyn::eInvalidState},
      {"ran", {{0, 1}, {1, 2}, {2, 3}}, WorkItem::kRan, zyn::eInvalidState},
      {"finished", {{0, 1}, {1, 2}, {2, 3}, {3, 6}}, WorkItem::kFinished, zyn::eInvalidState},
      {"cancelled", {{0, 5}}, WorkItem::kCancelled, zyn::sOk},  // a second Cancel gives 0 again
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = Task::Make();
    objptr_t<WorkItem> item = NewItem(task.get());
    for (auto [from, to] : c.switches) ASSERT_TRUE(item->TrySwitch(from, to));
    ASSERT_EQ(item->state(), c.state);

    // These two states are the ones WaitDone accepts as an end. An item that only ran still times
    // out, because its thread has yet to call Finish.
    const bool done = c.state == WorkItem::kCancelled || c.state == WorkItem::kFinished;
    // WaitFor(0) never blocks: 0 when done, else a time-out at once.
    EXPECT_EQ(item->WaitFor(0), done ? zyn::sOk : zyn::eTimeout);
    // In the other states Wait would block forever here, since no thread is going to finish the
    // item.
    if (done) {
      EXPECT_EQ(item->Wait(), zyn::sOk);  // returns at once
    }

    EXPECT_EQ(item->Cancel(), c.cancel);
    if (c.state == WorkItem::kPending) {
      EXPECT_EQ(item->state(), WorkItem::kCancelled);
      EXPECT_EQ(task->refs(), 1u);  // the item let go of the runnable
      EXPECT_EQ(item->Wait(), zyn::sOk);
      EXPECT_EQ(item->Cancel(), zyn::sOk);
    } else if (c.state != WorkItem::kCancelled) {
      EXPECT_EQ(item->state(), c.state);  // a refused Cancel changes nothing
    }
    EXPECT_EQ(task->runs(), 0u);
  }
}

TEST(TaskHandle, AnswersOnlyItsOwnInterface) {
  auto task = Task::Make();
  objptr_t<WorkItem> item = NewItem(task.get());
  // Starts non-null, so the null check below proves that the refused query cleared it.
  void* out = &out;
  EXPECT_EQ(item->QueryInterface(0, &out), zyn::eNoInterface);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(item->QueryInterface(zyn::IRunnable::uuid, &out), zyn::eNoInterface);
  // The null check comes before the interface id is compared, so even the right id is refused.
  EXPECT_EQ(item->QueryInterface(zyn::ITaskHandle::uuid, nullptr), zyn::eInvalidArgument);
  ASSERT_EQ(item->QueryInterface(zyn::ITaskHandle::uuid, &out), zyn::sOk);
  EXPECT_EQ(out, static_cast<zyn::ITaskHandle*>(item.get()));
  // Gives back the reference that the successful query added; `item` keeps its own.
  static_cast<zyn::ITaskHandle*>(out)->Release();
}

TEST(TaskHandle, WaitersOnOtherThreadsReturnWhenTheItemIsFinished) {
  auto task = Task::Make([](uint64_t context) { return context == 77 ? zyn::sOk : zyn::eUnexpected; });
  objptr_t<WorkItem> item = NewItem(task.get());
  std::atomic<int> returned{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    // A waiter may reach Wait before or after Finish, and both orders give 0. Early ones share a
    // single event: the first to install it wins and the others close theirs. It is a manual-reset
    // event, so one SetEvent releases all four. A late one sees the finished state and never
    // blocks.
    waiters.emplace_back([&] {
      EXPECT_EQ(item->Wait(), zyn::sOk);
      returned.fetch_add(1);
    });
  }
  // Run goes ahead only from the assigned state; from pending it would return without calling the
  // runnable.
  ASSERT_TRUE(item->TrySwitch(WorkItem::kPending, WorkItem::kAssigned));
  item->Run(77, nullptr);
  EXPECT_EQ(item->state(), WorkItem::kRan);
  EXPECT_EQ(task->runs(), 1u);
  EXPECT_EQ(task->refs(), 1u);    // released once it ran
  EXPECT_EQ(returned.load(), 0);  // ran is not finished: the thread is not done yet
  item->AddRef();                 // Finish drops the running thread's reference
  item->Finish();
  // Joining first makes sure that all four increments are in before the count is read.
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(returned.load(), 4);
  EXPECT_EQ(item->state(), WorkItem::kFinished);
}

TEST(TaskHandle, AnItemCancelledBeforeItsRunIsSkipped) {
  auto task = Task::Make();
  objptr_t<WorkItem> item = NewItem(task.get());
  ASSERT_EQ(item->Cancel(), zyn::sOk);
  // The item is not in the assigned state, so Run returns before it touches the runnable pointer,
  // which Cancel has already set to null.
  item->Run(0, nullptr);  // what a worker does with an item cancelled meanwhile
  EXPECT_EQ(task->runs(), 0u);
  EXPECT_EQ(item->state(), WorkItem::kCancelled);
}

// Run is noexcept, so an exception that got past its catch block would end the process. After
// tracing, it takes the same path as a normal return and stores the ran state.
TEST(TaskHandle, ThrowingRunnableIsTracedAndCountsAsRun) {
  zyn::testing::CapturingTracer tracer;
  auto task = Task::Make([](uint64_t) -> zyn::result_t { throw std::runtime_error("boom"); });
  objptr_t<WorkItem> item = NewItem(task.get());
  ASSERT_TRUE(item->TrySwitch(WorkItem::kPending, WorkItem::kAssigned));
  item->Run(0, &tracer);
  EXPECT_EQ(item->state(), WorkItem::kRan);
  ASSERT_EQ(tracer.records().size(), 1u);
  EXPECT_EQ(tracer.records()[0].level, zyn::ITracer::tlERR);
  EXPECT_EQ(tracer.records()[0].text, "ThreadProcedure caught an exception from the runnable task");
}

TEST(ThreadManagerWorker, KeepsServingAfterARunnableThrows) {
  ThreadsEnvironment env;
  zyn::testing::LiveObjectBaseline live;
  auto manager = MakeManager(env, 1, 0xFFFFFFFF);
  // Throws an int, not a std::exception, to show that any type is caught.
  auto thrower = Task::Make([](uint64_t) -> zyn::result_t { throw 42; });
  ASSERT_EQ(manager->AcquireThread(thrower.get()), zyn::sOk);
  // An idle count of 1 shows that the worker survived the throw and is listed again, so the next
  // AcquireThread finds it ready.
  ASSERT_TRUE(Eventually([&] { return Concrete(manager.get()).TEST_IdleCount() == 1; }));
  EXPECT_TRUE(env.tracer.Contains("ThreadProcedure caught an exception from the runnable task"));
  auto next = Task::Make();
  ASSERT_EQ(manager->AcquireThread(next.get()), zyn::sOk);  // the only thread, still there
  ASSERT_TRUE(Eventually([&] { return next->runs() == 1; }));
  // The same thread id shows that the worker was kept and not replaced by a new one.
  EXPECT_EQ(next->last_thread(), thrower->last_thread());
}

// ------------------------------------------------------------ descriptions

TEST(ThreadDescriptions, AManagerThreadIsCalledThreadManager) {
  Gate done;  // outlives the tasks that use it
  ThreadsEnvironment env;
  auto manager = MakeManager(env, 2, 0xFFFFFFFF);
  std::u16string seen;
  auto task = Task::Make([&](uint64_t context) {
    EXPECT_EQ(context, 0u);  // manager runnables get no context
    // `seen` is a plain string: it is written before the gate opens and read after the wait, which
    // keeps the two accesses apart.
    seen = CurrentDescription();
    done.Open();
    return zyn::sOk;
  });
  ASSERT_EQ(manager->AcquireThread(task.get()), zyn::sOk);
  done.Wait();
  EXPECT_EQ(seen, u"thread manager");
}

// The description is captured on the submitting thread when the item is made. Run sets it on the
// worker around the call and then puts the worker's own back.
TEST(ThreadDescriptions, PoolTaskRunsUnderItsSubmittersDescription) {
  ThreadsEnvironment env;
  auto manager = MakeManager(env, 2, 0xFFFFFFFF);
  objptr_t<zyn::IThreadPool> pool;
  const zyn::ThreadPoolSettings settings{1, 1, 10, 0xFFFFFFFF, false};
  ASSERT_EQ(Query<zyn::IThreadPoolFactory>(manager.get())->CreateThreadPool(&settings, nullptr, pool.Ref()), zyn::sOk);

  std::u16string long_description;
  // One character more than is kept: the letters repeat after 26, so index 62 is 'K', the last one
  // kept, and index 63 is 'L', the one cut off.
  for (int i = 0; i < 64; ++i) long_description.push_back(static_cast<char16_t>(u'A' + i % 26));
  std::u16string seen;
  win::HANDLE worker = nullptr;
  auto task = Task::Make([&](uint64_t) {
    seen = CurrentDescription();
    // GetCurrentThread gives a pseudo-handle that means whichever thread uses it. The duplicate is
    // a real handle, with which the test thread can still name the worker later.
    EXPECT_TRUE(win::DuplicateHandle(win::GetCurrentProcess(), win::GetCurrentThread(), win::GetCurrentProcess(),
                                     &worker, 0, false, win::DUPLICATE_SAME_ACCESS));
    return zyn::sOk;
  });
  objptr_t<zyn::ITaskHandle> handle;
  std::thread submitter([&] {
    ASSERT_EQ(win::SetThreadDescription(win::GetCurrentThread(), long_description.c_str()), 0);
    ASSERT_EQ(pool->Submit(task.get(), handle.Ref()), zyn::sOk);
  });
  submitter.join();
  // An ASSERT that fails inside the lambda leaves only the lambda, so the test checks here that
  // the submission produced a handle.
  ASSERT_TRUE(handle);
  // Run restores the worker's description before it marks the item as ran, and finishing comes
  // later still. Once Wait returns, reading the description below cannot race with the restore.
  ASSERT_EQ(handle->Wait(), zyn::sOk);
  EXPECT_EQ(seen, long_description.substr(0, 63));  // at most 63 characters are kept
  // The worker has its own description back once it is done with the task.
  char16_t* after = nullptr;
  ASSERT_EQ(win::GetThreadDescription(worker, &after), 0);
  EXPECT_EQ(std::u16string(after), u"thread manager");
  win::LocalFree(after);
  win::CloseHandle(worker);
}

TEST(ThreadDescriptions, WithoutThemWorkersAndTasksKeepWhatTheyHave) {
  win::test_hooks::SetThreadDescriptionsAvailable(false);
  zyn::thread_descriptions::test_hooks::RepeatLoadTimeLookup();
  {
    // The inner scope ends the pool, the manager and the environment before descriptions are
    // switched on again, so the change does not happen under them.
    ThreadsEnvironment env;
    auto manager = MakeManager(env, 1, 0xFFFFFFFF);
    objptr_t<zyn::IThreadPool> pool;
    const zyn::ThreadPoolSettings settings{0, 1, 10, 0xFFFFFFFF, true};
    ASSERT_EQ(Query<zyn::IThreadPoolFactory>(manager.get())->CreateThreadPool(&settings, nullptr, pool.Ref()),
              zyn::sOk);
    // Differs from the empty string expected below, so a task that never ran cannot pass for one
    // on an undescribed thread.
    std::u16string seen = u"<not run>";
    auto task = Task::Make([&](uint64_t) {
      seen = CurrentDescription();
      return zyn::sOk;
    });
    std::thread submitter([&] {
      ASSERT_EQ(win::SetThreadDescription(win::GetCurrentThread(), u"submitter"), 0);
      objptr_t<zyn::ITaskHandle> handle;
      ASSERT_EQ(pool->Submit(task.get(), handle.Ref()), zyn::sOk);
      ASSERT_EQ(handle->Wait(), zyn::sOk);
    });
    submitter.join();
    // Neither "thread manager", which RunWorker would set, nor "submitter", which Run would set,
    // has reached the worker.
    EXPECT_EQ(seen, u"");  // a new thread that nobody described
  }
  // The switch outlives this test, so it is set back and the lookup repeated for the tests that
  // follow.
  win::test_hooks::SetThreadDescriptionsAvailable(true);
  zyn::thread_descriptions::test_hooks::RepeatLoadTimeLookup();
  EXPECT_TRUE(zyn::thread_descriptions::Offered());
}

// ------------------------------------------------------------ context generators

class CountingGenerator final : public zyn::IThreadContextGenerator {
 public:
  explicit CountingGenerator(bool fail_create = false, bool throw_create = false)
      : m_failCreate(fail_create), m_throwCreate(throw_create) {}
  uint32_t AddRef() noexcept override { return m_refs.fetch_add(1) + 1; }
  // Never deletes, because the generators live on the stack of their tests. The count starts at 0,
  // so 0 at the end means that every reference was given back.
  uint32_t Release() noexcept override { return m_refs.fetch_sub(1) - 1; }
  zyn::result_t QueryInterface(zyn::iid_t, void** out) noexcept override {
    *out = nullptr;
    return zyn::eNoInterface;
  }
  zyn::result_t CreateContext(uint64_t* context) override {
    // Checked before the failure flag, so a generator with both set throws. Neither path counts a
    // context as created.
    if (m_throwCreate) throw std::runtime_error("no context");
    if (m_failCreate) return zyn::eAccessDenied;
    *context = 1000 + m_created.fetch_add(1);
    return zyn::sOk;
  }
  void DestroyContext(uint64_t context) override {
    // Contexts are handed out as 1000, 1001, 1002 and so on. A smaller value, such as the 0 a
    // worker holds without a context, was not made here.
    EXPECT_GE(context, 1000u);
    m_destroyed.fetch_add(1);
  }

  uint32_t created() const { return m_created.load(); }
  uint32_t destroyed() const { return m_destroyed.load(); }
  uint32_t refs() const { return m_refs.load(); }

 private:
  const bool m_failCreate;
  const bool m_throwCreate;
  std::atomic<uint32_t> m_refs{0};
  std::atomic<uint32_t> m_created{0};
  std::atomic<uint32_t> m_destroyed{0};
};

TEST(ContextGenerator, EachWorkerHasItsContextForEveryTaskAndGivesItBack) {
  ThreadsEnvironment env;
  CountingGenerator generator;
  {
    auto manager = MakeManager(env, 4, 0xFFFFFFFF);
    objptr_t<zyn::IThreadPool> pool;
    const zyn::ThreadPoolSettings settings{3, 3, 100, 0xFFFFFFFF, false};
    ASSERT_EQ(Query<zyn::IThreadPoolFactory>(manager.get())->CreateThreadPool(&settings, &generator, pool.Ref()),
              zyn::sOk);
    EXPECT_EQ(generator.created(), 3u);  // the reserved workers have started
    std::mutex mu;
    std::vector<std::pair<uint32_t, uint64_t>> seen;  // (thread, context)
    auto task = Task::Make([&](uint64_t context) {
      // Several workers append to the same vector at once. The reads below need no lock, as they
      // come after WaitIdle.
      std::lock_guard<std::mutex> lock(mu);
      seen.emplace_back(win::GetCurrentThreadId(), context);
      return zyn::sOk;
    });
    for (int i = 0; i < 30; ++i) ASSERT_EQ(pool->Submit(task.get(), nullptr), zyn::sOk);
    ASSERT_EQ(pool->WaitIdle(), zyn::sOk);
    ASSERT_EQ(seen.size(), 30u);
    std::map<uint32_t, uint64_t> context_of;
    for (auto [thread, context] : seen) {
      EXPECT_GE(context, 1000u);
      // emplace keeps an existing entry, so `it` points to the first context seen on this thread;
      // a later task given a different one fails the comparison.
      auto [it, inserted] = context_of.emplace(thread, context);
      EXPECT_EQ(it->second, context);  // one context per worker
    }
    // Each worker destroys its context after its loop, on its way out, so the destroyed count is
    // final only after the join.
    pool.reset();  // joins the workers
    EXPECT_EQ(generator.destroyed(), 3u);
  }
  EXPECT_EQ(generator.refs(), 0u);
}

TEST(ContextGenerator, FailingOrThrowingGeneratorStopsTheReservation) {
  struct Case {
    const char* name;
    bool fail;
    bool throws;
  };
  const Case cases[] = {{"CreateContext fails", true, false}, {"CreateContext throws", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh environment for each case keeps the messages traced in one from satisfying the
    // checks of the other.
    ThreadsEnvironment env;
    zyn::testing::LiveObjectBaseline live;
    CountingGenerator generator(c.fail, c.throws);
    auto manager = MakeManager(env, 4, 0xFFFFFFFF);
    objptr_t<zyn::IThreadPool> pool;
    const zyn::ThreadPoolSettings settings{2, 2, 0, 0xFFFFFFFF, false};
    // The workers that cannot install it count as not started.
    EXPECT_EQ(Query<zyn::IThreadPoolFactory>(manager.get())->CreateThreadPool(&settings, &generator, pool.Ref()),
              zyn::eInsufficientResources);
    EXPECT_FALSE(pool);
    EXPECT_TRUE(env.tracer.Contains("Thread procedure of a new thread cannot be initialized."));
    // A returned failure goes straight back to the caller without this message; only an exception
    // reaches the catch block that traces it.
    EXPECT_EQ(env.tracer.Contains("ThreadProcedure cannot install new context generator for the thread"), c.throws);
    manager.reset();
    // A worker adds its reference only after CreateContext has succeeded, so in both cases no
    // worker ever took one.
    EXPECT_EQ(generator.refs(), 0u);
  }
}

}  // namespace
