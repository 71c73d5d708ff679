// Thread pools and thread providers: settings, admission, reservation,
// cancelling, changing the limits, extra provider threads and stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "zyn/threads/testing/threads_environment.h"

namespace {

using threads_test::Concrete;
using threads_test::Eventually;
using threads_test::Gate;
using threads_test::MakeManager;
using threads_test::Query;
using threads_test::StopObject;
using threads_test::Task;
using threads_test::ThreadsEnvironment;
using zyn::objptr_t;
using zyn::ThreadPoolSettings;

// Used mostly as the idle time-out, so that a worker which leaves in those tests does so for
// another reason than waiting too long. One test also passes it as the queue length, where it
// gives the largest work limit.
constexpr uint32_t kForever = 0xFFFFFFFFu;

// Hands back the factory's result unchecked, so the same helper serves tests that expect a
// refusal. It takes the settings by reference and passes a null generator; the null-argument
// checks therefore have to call the factory directly.
zyn::result_t MakePool(zyn::IThreadManager* manager, const ThreadPoolSettings& settings,
                       objptr_t<zyn::IThreadPool>& pool) {
  return Query<zyn::IThreadPoolFactory>(manager)->CreateThreadPool(&settings, nullptr, pool.Ref());
}

// The lambda keeps a reference to `gate`, not a copy, so the gate must live until the last run is
// over. One such task may be submitted several times: each run blocks on the same gate, and a
// single Open lets all of them finish.
objptr_t<Task> Blocking(Gate& gate) {
  return Task::Make([&gate](uint64_t) {
    gate.Wait();
    return zyn::sOk;
  });
}

// ------------------------------------------------------------ creation

TEST(ThreadPoolCreate, ChecksTheSettingsAndSetsTheWorkLimit) {
  // `work_limit` is compared only for rows that expect sOk; refused rows carry a 0 that is never
  // read.
  struct Case {
    const char* name;
    ThreadPoolSettings settings;
    zyn::result_t expected;
    uint32_t work_limit;
  };
  // The expected limit is queue length plus maximum, capped at 0x1000000: 5 + 3 gives 8, and 0 + 4
  // gives 4. In the 0xFFFFFFFF row a plain 32-bit sum with 10 would wrap to 9, so that row pins
  // down the cap.
  const Case cases[] = {
      {"maximum 0", {0, 0, 0, 0, true}, zyn::eInvalidArgument, 0},
      {"maximum below minimum", {5, 4, 0, 0, true}, zyn::eInvalidArgument, 0},
      {"maximum above 0x1000000", {0, 0x1000001u, 0, 0, true}, zyn::eInvalidArgument, 0},
      {"queue above 0x1000000", {0, 1, 0x1000001u, 0, true}, zyn::eInvalidArgument, 0},
      {"maximum 0x1000000", {0, 0x1000000u, 0, 0, true}, zyn::sOk, 0x1000000u},
      {"queue 0xFFFFFFFF means 0x1000000", {0, 10, 0xFFFFFFFFu, 0, true}, zyn::sOk, 0x1000000u},
      {"queue plus maximum", {0, 3, 5, 0, true}, zyn::sOk, 8},
      {"queue 0", {2, 4, 0, 0, false}, zyn::sOk, 4},
  };
  ThreadsEnvironment env;
  auto manager = MakeManager(env, 8, kForever);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before `pool`, so it is destroyed after it: the pool of this round has been
    // released by the time the baseline goes.
    zyn::testing::LiveObjectBaseline live;
    objptr_t<zyn::IThreadPool> pool;
    EXPECT_EQ(MakePool(manager.get(), c.settings, pool), c.expected);
    if (c.expected != zyn::sOk) {
      EXPECT_FALSE(pool);
      continue;
    }
    ASSERT_TRUE(pool);
    EXPECT_EQ(Concrete(pool.get()).TEST_WorkLimit(), c.work_limit);
    ThreadPoolSettings read{};
    ASSERT_EQ(Query<zyn::IThreadPoolSettings>(pool.get())->GetSettings(&read), zyn::sOk);
    EXPECT_EQ(read.maximumThreads, c.settings.maximumThreads);
    // The settings read back are the ones passed in, not the derived values: the row with queue
    // length 0xFFFFFFFF must return 0xFFFFFFFF although its work limit is 0x1000000.
    EXPECT_EQ(read.taskQueueMaxLength, c.settings.taskQueueMaxLength);
  }
  auto factory = Query<zyn::IThreadPoolFactory>(manager.get());
  objptr_t<zyn::IThreadPool> pool;
  const ThreadPoolSettings valid{0, 1, 0, 0, true};
  EXPECT_EQ(factory->CreateThreadPool(nullptr, nullptr, pool.Ref()), zyn::eInvalidArgument);
  EXPECT_EQ(factory->CreateThreadPool(&valid, nullptr, nullptr), zyn::eInvalidArgument);
}

TEST(ThreadPoolObject, AnswersItsInterfacesAndCountsItself) {
  zyn::testing::LiveObjectBaseline live;
  ThreadsEnvironment env;
  auto manager = MakeManager(env, 4, kForever);
  objptr_t<zyn::IThreadPool> pool;
  ASSERT_EQ(MakePool(manager.get(), {0, 2, 0, 0, true}, pool), zyn::sOk);
  objptr_t<zyn::IThreadProvider> provider;
  ASSERT_EQ(manager->CreateThreadProvider(0, true, provider.Ref()), zyn::sOk);
  // `identity` is the exact pointer the query must return. Null means the address is not compared,
  // because an interface further down the inheritance list may sit at another address inside the
  // same object.
  struct Row {
    zyn::IObject* object;
    zyn::IObject* identity;
    zyn::iid_t iid;
    bool answered;
  };
  // An iid of 0 asks for the object's first interface, so it must give the same pointer as
  // IThreadPool for the pool and IThreadProvider for the provider.
  const Row rows[] = {
      {pool.get(), pool.get(), 0, true},
      {pool.get(), pool.get(), zyn::IThreadPool::uuid, true},
      {pool.get(), nullptr, zyn::IThreadPoolSettings::uuid, true},
      {pool.get(), nullptr, zyn::IStoppable::uuid, true},
      {pool.get(), nullptr, zyn::IThreadProvider::uuid, false},
      {provider.get(), provider.get(), 0, true},
      {provider.get(), provider.get(), zyn::IThreadProvider::uuid, true},
      {provider.get(), nullptr, zyn::IStoppable::uuid, true},
      {provider.get(), nullptr, zyn::IThreadManager::uuid, false},
      {provider.get(), nullptr, zyn::IThreadPool::uuid, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.iid);
    // Starts out non-null on purpose: a refused query has to overwrite it with nullptr, which
    // could not be told apart from an untouched variable if it began as null.
    void* out = &out;
    const zyn::result_t r = row.object->QueryInterface(row.iid, &out);
    if (!row.answered) {
      EXPECT_EQ(r, zyn::eNoInterface);
      EXPECT_EQ(out, nullptr);
      continue;
    }
    ASSERT_EQ(r, zyn::sOk);
    if (row.identity != nullptr) {
      EXPECT_EQ(out, row.identity);
    }
    // Through the secondary part, 0 gives the first interface again.
    void* back = nullptr;
    ASSERT_EQ(static_cast<zyn::IObject*>(out)->QueryInterface(0, &back), zyn::sOk);
    EXPECT_EQ(back, row.object);
    // Both successful queries added a reference, so both are given back here. One left over would
    // keep the pool or provider, and its workers, alive past the end of the test.
    static_cast<zyn::IObject*>(back)->Release();
    static_cast<zyn::IObject*>(out)->Release();
  }
}

TEST(ThreadPoolCreate, SynchronousReservationReturnsWithTheMinimumRunning) {
  ThreadsEnvironment env;
  auto manager = MakeManager(env, 8, kForever);
  objptr_t<zyn::IThreadPool> pool;
  ASSERT_EQ(MakePool(manager.get(), {3, 5, 0, kForever, false}, pool), zyn::sOk);
  // Each reserved worker has reached its loop and listed itself as idle.
  EXPECT_EQ(Concrete(pool.get()).TEST_ThreadCount(), 3u);
  EXPECT_EQ(Concrete(pool.get()).TEST_IdleCount(), 3u);

  objptr_t<zyn::IThreadPool> async_pool;
  // With asynchronous reservation creation may return before the workers have reached their loop,
  // so the idle count is polled here instead of being read once as above. The manager's 8 threads
  // cover both pools, 3 + 3 = 6.
  ASSERT_EQ(MakePool(manager.get(), {3, 5, 0, kForever, true}, async_pool), zyn::sOk);
  ASSERT_TRUE(Eventually([&] { return Concrete(async_pool.get()).TEST_IdleCount() == 3; }));
}

TEST(ThreadPoolCreate, AReservationTheManagerCannotGiveFails) {
  ThreadsEnvironment env;
  zyn::testing::LiveObjectBaseline live;
  auto manager = MakeManager(env, 2, kForever);
  objptr_t<zyn::IThreadPool> pool;
  // Four workers are reserved from a manager that has two threads. The reservation has to be
  // synchronous for the shortfall to show up in the result of the creation itself.
  EXPECT_EQ(MakePool(manager.get(), {4, 4, 0, kForever, false}, pool), zyn::eInsufficientResources);
  EXPECT_FALSE(pool);
  // The two threads it did get are the manager's free threads again.
  ASSERT_TRUE(Eventually([&] { return Concrete(manager.get()).TEST_IdleCount() == 2; }));
  auto task = Task::Make();
  // Beyond the idle count, this shows that a thread returned by the failed pool can still take and
  // run new work.
  ASSERT_EQ(manager->AcquireThread(task.get()), zyn::sOk);
  ASSERT_TRUE(Eventually([&] { return task->runs() == 1; }));
}

// ------------------------------------------------------------ admission

TEST(ThreadPoolSubmit, AdmitsUpToTheWorkLimit) {
  Gate gate;  // outlives the tasks that use it
  ThreadsEnvironment env;
  auto manager = MakeManager(env, 8, kForever);
  objptr_t<zyn::IThreadPool> pool;
  // The queue length is 0, so the limit is 0 + 4 = 4. Synchronous reservation matters: a worker
  // that has not reached its loop counts as outstanding, and with an asynchronous one the four
  // submissions below could be refused.
  ASSERT_EQ(MakePool(manager.get(), {4, 4, 0, kForever, false}, pool), zyn::sOk);
  auto blocker = Blocking(gate);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(pool->Submit(blocker.get(), nullptr), zyn::sOk);
  auto fifth = Task::Make();
  objptr_t<zyn::ITaskHandle> handle;
  // Four blocked runs make the outstanding count 4, which is no longer below the limit. The
  // refusal must leave the handle empty and keep no reference to the task, hence the count of 1
  // below.
  EXPECT_EQ(pool->Submit(fifth.get(), handle.Ref()), zyn::eInsufficientResources);
  EXPECT_FALSE(handle);
  EXPECT_EQ(fifth->refs(), 1u);
  EXPECT_EQ(pool->Submit(nullptr, nullptr), zyn::eInvalidArgument);
  gate.Open();
  ASSERT_EQ(pool->WaitIdle(), zyn::sOk);
  EXPECT_EQ(blocker->runs(), 4u);
  // The same task that was refused is accepted now, because the finished runs brought the
  // outstanding count back to 0.
  EXPECT_EQ(pool->Submit(fifth.get(), handle.Ref()), zyn::sOk);
  ASSERT_EQ(handle->Wait(), zyn::sOk);
  EXPECT_EQ(fifth->runs(), 1u);
}

TEST(ThreadPoolSubmit, TasksWaitInTheQueueBeyondTheRunningOnes) {
  Gate gate;  // outlives the tasks that use it
  ThreadsEnvironment env;
  auto manager = MakeManager(env, 8, kForever);
  objptr_t<zyn::IThreadPool> pool;
  // One worker at most and a queue of 2 give a work limit of 3: the running blocker plus two
  // waiting tasks. The next submission, the fourth in all, is the one refused.
  ASSERT_EQ(MakePool(manager.get(), {0, 1, 2, kForever, true}, pool), zyn::sOk);
  auto blocker = Blocking(gate);
  ASSERT_EQ(pool->Submit(blocker.get(), nullptr), zyn::sOk);
  // Until the new worker reaches its loop it counts against the limit too.
  ASSERT_TRUE(Eventually([&] { return blocker->runs() == 1; }));
  auto queued = Task::Make();
  ASSERT_EQ(pool->Submit(queued.get(), nullptr), zyn::sOk);
  ASSERT_EQ(pool->Submit(queued.get(), nullptr), zyn::sOk);
  EXPECT_EQ(pool->Submit(queued.get(), nullptr), zyn::eInsufficientResources);
  EXPECT_EQ(queued->runs(), 0u);  // one worker at most, and it is busy
  gate.Open();
  ASSERT_EQ(pool->WaitIdle(), zyn::sOk);
  EXPECT_EQ(queued->runs(), 2u);
  // The worker outlives the work although the minimum is 0, since its idle time-out does not run
  // out here.
  EXPECT_EQ(Concrete(pool.get()).TEST_ThreadCount(), 1u);
}

TEST(ThreadPoolSubmit, APoolWithoutWorkersThatCannotStartOneRefusesTheTask) {
  ThreadsEnvironment env;
  zyn::testing::LiveObjectBaseline live;
  auto manager = MakeManager(env, 0, kForever);  // gives no threads
  objptr_t<zyn::IThreadPool> pool;
  ASSERT_EQ(MakePool(manager.get(), {0, 2, 10, kForever, true}, pool), zyn::sOk);
  auto task = Task::Make();
  objptr_t<zyn::ITaskHandle> handle;
  // The limit of 10 + 2 = 12 leaves plenty of room, so admission is not what fails. No worker
  // exists and none can be started, so an accepted task would never run; the submission has to
  // fail and leave no trace in the reference, thread and outstanding counts.
  EXPECT_EQ(pool->Submit(task.get(), handle.Ref()), zyn::eInsufficientResources);
  EXPECT_FALSE(handle);
  EXPECT_EQ(task->refs(), 1u);
  EXPECT_EQ(Concrete(pool.get()).TEST_ThreadCount(), 0u);
  EXPECT_EQ(pool->WaitIdle(), zyn::sOk);  // nothing is outstanding
}

TEST(ThreadPoolSubmit, ManySubmittersRacingIdleTimeoutsRunEveryTaskOnce) {
  // Very short time-outs make workers leave while tasks are still arriving, so submissions keep
  // meeting workers that are about to go. A task handed over at that moment must neither be lost
  // nor run twice.
  for (uint32_t idle : {0u, 1u}) {
    SCOPED_TRACE(idle);
    ThreadsEnvironment env;
    zyn::testing::LiveObjectBaseline live;
    auto manager = MakeManager(env, 8, kForever);
    objptr_t<zyn::IThreadPool> pool;
    // The queue length puts the work limit at 0x1000000, far above the 4 * 200 = 800 tasks, so
    // each Submit can be required to succeed.
    ASSERT_EQ(MakePool(manager.get(), {0, 4, kForever, idle, true}, pool), zyn::sOk);
    constexpr int kSubmitters = 4;
    constexpr int kEach = 200;
    std::vector<objptr_t<Task>> tasks;
    for (int i = 0; i < kSubmitters * kEach; ++i) tasks.push_back(Task::Make());
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
      // `s` is captured by value because the loop changes it while the thread runs. Each thread
      // uses its own slice of `tasks`: submitter 2 at i = 5 takes index 2 * 200 + 5 = 405, so no
      // task is submitted twice.
      submitters.emplace_back([&, s] {
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(pool->Submit(tasks[s * kEach + i].get(), nullptr), zyn::sOk);
      });
    }
    // All submissions must be over before WaitIdle. It returns once the outstanding count was 0 at
    // some moment, which could otherwise happen between two submissions with tasks still to come.
    for (std::thread& t : submitters) t.join();
    ASSERT_EQ(pool->WaitIdle(), zyn::sOk);
    for (size_t i = 0; i < tasks.size(); ++i) {
      ASSERT_EQ(tasks[i]->runs(), 1u) << "task " << i;
      // A count of 1 means only the vector still holds the task. It can be checked right after
      // WaitIdle because idle waiters are signalled only once the last item has been finished.
      ASSERT_EQ(tasks[i]->refs(), 1u) << "task " << i;
    }
    // Without a minimum, every worker leaves once its idle time-out ran out.
    ASSERT_TRUE(Eventually([&] { return Concrete(pool.get()).TEST_ThreadCount() == 0; }));
  }
}

// ------------------------------------------------------------ cancelling and waiting

TEST(ThreadPoolCancelAll, CancelsQueuedTasksAndWaitIdleWaitsForRunningOnes) {
  Gate gate;  // outlives the tasks that use it
  ThreadsEnvironment env;
  auto manager = MakeManager(env, 8, kForever);
  objptr_t<zyn::IThreadPool> pool;
  ASSERT_EQ(MakePool(manager.get(), {0, 1, 10, kForever, true}, pool), zyn::sOk);
  auto blocker = Blocking(gate);
  objptr_t<zyn::ITaskHandle> running;
  ASSERT_EQ(pool->Submit(blocker.get(), running.Ref()), zyn::sOk);
  // The blocker must be running before CancelAll; if it were still queued it would be cancelled
  // with the others, and the checks on `running` would fail.
  ASSERT_TRUE(Eventually([&] { return blocker->runs() == 1; }));
  auto queued = Task::Make();
  objptr_t<zyn::ITaskHandle> handles[3];
  for (auto& handle : handles) ASSERT_EQ(pool->Submit(queued.get(), handle.Ref()), zyn::sOk);
  EXPECT_EQ(queued->refs(), 4u);  // held by the three queued items

  EXPECT_EQ(pool->CancelAll(), zyn::sOk);
  for (auto& handle : handles) {
    EXPECT_EQ(handle->WaitFor(0), zyn::sOk);  // cancelled: done at once
    // Cancelling an already cancelled task succeeds again, whereas the running task below answers
    // eInvalidState.
    EXPECT_EQ(handle->Cancel(), zyn::sOk);
  }
  EXPECT_EQ(queued->refs(), 1u);
  EXPECT_EQ(running->Cancel(), zyn::eInvalidState);
  EXPECT_EQ(running->WaitFor(0), zyn::eTimeout);

  std::atomic<bool> idle{false};
  std::thread waiter([&] {
    EXPECT_EQ(pool->WaitIdle(), zyn::sOk);
    idle = true;
  });
  // Gives the waiter time to return too early. On a slow machine the thread may not have reached
  // WaitIdle yet; the check then proves less but does not fail wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(idle.load());  // the running task is still blocked
  gate.Open();
  waiter.join();
  EXPECT_EQ(running->WaitFor(0), zyn::sOk);
  EXPECT_EQ(queued->runs(), 0u);
  EXPECT_EQ(pool->CancelAll(), zyn::sOk);  // nothing queued
}

TEST(ThreadPoolCancel, APendingTaskCancelledThroughItsHandleNeverRuns) {
  Gate gate;  // outlives the tasks that use it
  ThreadsEnvironment env;
  auto manager = MakeManager(env, 8, kForever);
  objptr_t<zyn::IThreadPool> pool;
  ASSERT_EQ(MakePool(manager.get(), {0, 1, 10, kForever, true}, pool), zyn::sOk);
  auto blocker = Blocking(gate);
  // No wait for the blocker to start is needed here: the limit is 10 + 1 = 11, and blocker,
  // starting worker and queued task together count 3.
  ASSERT_EQ(pool->Submit(blocker.get(), nullptr), zyn::sOk);
  auto queued = Task::Make();
  objptr_t<zyn::ITaskHandle> handle;
  ASSERT_EQ(pool->Submit(queued.get(), handle.Ref()), zyn::sOk);
  EXPECT_EQ(handle->WaitFor(0), zyn::eTimeout);  // pending
  EXPECT_EQ(handle->Cancel(), zyn::sOk);
  // Returns while the gate is still closed, so a cancelled task counts as done without the worker
  // having to reach it.
  EXPECT_EQ(handle->Wait(), zyn::sOk);
  gate.Open();
  ASSERT_EQ(pool->WaitIdle(), zyn::sOk);  // the dropped item no longer counts
  EXPECT_EQ(queued->runs(), 0u);
  EXPECT_EQ(queued->refs(), 1u);
}

// ------------------------------------------------------------ settings

TEST(ThreadPoolSettings, RefusesChangesItCannotMake) {
  ThreadsEnvironment env;
  auto manager = MakeManager(env, 8, kForever);
  objptr_t<zyn::IThreadPool> pool;
  ASSERT_EQ(MakePool(manager.get(), {1, 2, 3, 100, false}, pool), zyn::sOk);
  auto settings = Query<zyn::IThreadPoolSettings>(pool.get());
  struct Case {
    const char* name;
    ThreadPoolSettings settings;
    zyn::result_t expected;
  };
  // The row with minimum 3 and maximum 2 both changes the minimum and is inconsistent; expecting
  // eInvalidArgument there fixes the order, validity before unsupported changes. The accepted row
  // comes last because all rows act on the same pool, and its values are the ones read back
  // afterwards.
  const Case cases[] = {
      {"minimum changed", {2, 2, 3, 100, false}, zyn::eNotSupported},
      {"asynchronous reservation changed", {1, 2, 3, 100, true}, zyn::eNotSupported},
      {"maximum 0", {1, 0, 3, 100, false}, zyn::eInvalidArgument},
      {"maximum below minimum", {3, 2, 3, 100, false}, zyn::eInvalidArgument},
      {"queue too long", {1, 2, 0x1000001u, 100, false}, zyn::eInvalidArgument},
      {"accepted", {1, 6, 7, 200, false}, zyn::sOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(settings->SetSettings(&c.settings), c.expected);
  }
  EXPECT_EQ(settings->SetSettings(nullptr), zyn::eInvalidArgument);
  EXPECT_EQ(settings->GetSettings(nullptr), zyn::eInvalidArgument);
  ThreadPoolSettings read{};
  ASSERT_EQ(settings->GetSettings(&read), zyn::sOk);
  EXPECT_EQ(read.minimumThreads, 1u);
  EXPECT_EQ(read.maximumThreads, 6u);
  EXPECT_EQ(read.taskQueueMaxLength, 7u);
  EXPECT_EQ(read.idleTimeout, 200u);
  EXPECT_FALSE(read.asyncReservation);
  // The limit follows the accepted change: queue 7 plus maximum 6 is 13, where the pool started
  // with 3 + 2 = 5.
  EXPECT_EQ(Concrete(pool.get()).TEST_WorkLimit(), 13u);
}

TEST(ThreadPoolSettings, ALowerMaximumRetiresIdleWorkersAtOnceAndBusyOnesAfterTheirTask) {
  // A gate for each task lets the test free the workers one or two at a time and look at the
  // counts in between.
  Gate gates[4];  // outlives the tasks that use it
  ThreadsEnvironment env;
  auto manager = MakeManager(env, 8, kForever);
  objptr_t<zyn::IThreadPool> pool;
  ASSERT_EQ(MakePool(manager.get(), {0, 4, 100, kForever, true}, pool), zyn::sOk);
  zyn::ThreadPool2& view = Concrete(pool.get());
  objptr_t<Task> tasks[4];
  for (int i = 0; i < 4; ++i) {
    tasks[i] = Blocking(gates[i]);
    ASSERT_EQ(pool->Submit(tasks[i].get(), nullptr), zyn::sOk);
  }
  ASSERT_TRUE(Eventually([&] {
    for (auto& task : tasks) {
      if (task->runs() != 1) return false;
    }
    return true;
  }));
  EXPECT_EQ(view.TEST_ThreadCount(), 4u);
  gates[0].Open();
  gates[1].Open();
  ASSERT_TRUE(Eventually([&] { return view.TEST_IdleCount() == 2; }));

  // Only the maximum differs from the creation settings; a changed minimum or reservation mode
  // would be refused with eNotSupported.
  const ThreadPoolSettings lower{0, 1, 100, kForever, true};
  ASSERT_EQ(Query<zyn::IThreadPoolSettings>(pool.get())->SetSettings(&lower), zyn::sOk);
  // The two idle workers leave and become free manager threads.
  ASSERT_TRUE(Eventually([&] { return view.TEST_ThreadCount() == 2 && view.TEST_IdleCount() == 0; }));
  ASSERT_TRUE(Eventually([&] { return Concrete(manager.get()).TEST_IdleCount() == 2; }));
  // A busy one leaves after its task, the last one stays.
  gates[2].Open();
  ASSERT_TRUE(Eventually([&] { return view.TEST_ThreadCount() == 1; }));
  gates[3].Open();
  // With one worker left the count equals the maximum, so it lists itself as idle instead of
  // leaving.
  ASSERT_TRUE(Eventually([&] { return view.TEST_IdleCount() == 1; }));
  EXPECT_EQ(view.TEST_ThreadCount(), 1u);
}

TEST(ThreadPoolSettings, AHigherMaximumStartsWorkersForQueuedTasks) {
  Gate gate;  // outlives the tasks that use it
  ThreadsEnvironment env;
  auto manager = MakeManager(env, 8, kForever);
  objptr_t<zyn::IThreadPool> pool;
  ASSERT_EQ(MakePool(manager.get(), {0, 1, 10, kForever, true}, pool), zyn::sOk);
  auto blocker = Blocking(gate);
  ASSERT_EQ(pool->Submit(blocker.get(), nullptr), zyn::sOk);
  auto queued = Task::Make();
  ASSERT_EQ(pool->Submit(queued.get(), nullptr), zyn::sOk);
  ASSERT_EQ(pool->Submit(queued.get(), nullptr), zyn::sOk);
  const ThreadPoolSettings higher{0, 3, 10, kForever, true};
  // Nothing is submitted after this, so the change of settings itself has to start the workers for
  // the tasks already queued.
  ASSERT_EQ(Query<zyn::IThreadPoolSettings>(pool.get())->SetSettings(&higher), zyn::sOk);
  ASSERT_TRUE(Eventually([&] { return queued->runs() == 2; }));  // while the blocker still blocks
  EXPECT_FALSE(gate.is_open());
  gate.Open();
  ASSERT_EQ(pool->WaitIdle(), zyn::sOk);
}

// ------------------------------------------------------------ providers

TEST(ThreadProvider, ARunnableFindingAllReservedThreadsBusyGetsAnExtraOneThatRetires) {
  Gate first;       // outlives the tasks that use it
  Gate third_gate;  // outlives the tasks that use it
  ThreadsEnvironment env;
  auto manager = MakeManager(env, 4, kForever);
  objptr_t<zyn::IThreadProvider> provider;
  // Synchronous, so both reserved threads are counted and ready when the call returns and the
  // exact count below needs no polling.
  ASSERT_EQ(manager->CreateThreadProvider(2, false, provider.Ref()), zyn::sOk);
  zyn::ThreadProvider& view = Concrete(provider.get());
  EXPECT_EQ(view.TEST_ThreadCount(), 2u);
  auto blocker = Blocking(first);
  ASSERT_EQ(provider->AcquireThread(blocker.get()), zyn::sOk);
  ASSERT_EQ(provider->AcquireThread(blocker.get()), zyn::sOk);
  // Both reserved threads must be seen busy first; otherwise the third runnable might be taken by
  // one of them and no extra thread would be started.
  ASSERT_TRUE(Eventually([&] { return blocker->runs() == 2; }));
  auto third = Blocking(third_gate);
  ASSERT_EQ(provider->AcquireThread(third.get()), zyn::sOk);
  ASSERT_TRUE(Eventually([&] { return third->runs() == 1; }));  // the first two still run
  EXPECT_EQ(view.TEST_ThreadCount(), 3u);
  // The third task has its own gate so that it can end while the first two still block. The thread
  // that leaves is then the extra one, and the count falls from 3 to 2.
  third_gate.Open();
  ASSERT_TRUE(Eventually([&] { return view.TEST_ThreadCount() == 2; }));
  first.Open();
  // The reserved two stay; the extra one is a free manager thread again.
  ASSERT_TRUE(Eventually([&] { return Concrete(manager.get()).TEST_IdleCount() == 1; }));
  EXPECT_EQ(view.TEST_ThreadCount(), 2u);
  EXPECT_EQ(provider->AcquireThread(nullptr), zyn::eInvalidArgument);
}

TEST(ThreadProvider, CreationChecksItsArguments) {
  ThreadsEnvironment env;
  zyn::testing::LiveObjectBaseline live;
  auto manager = MakeManager(env, 4, kForever);
  objptr_t<zyn::IThreadProvider> provider;
  // One above the largest allowed count. The provider answers eInsufficientResources here, whereas
  // pool settings beyond the same bound give eInvalidArgument.
  EXPECT_EQ(manager->CreateThreadProvider(0x1000001u, true, provider.Ref()), zyn::eInsufficientResources);
  EXPECT_FALSE(provider);
  EXPECT_EQ(manager->CreateThreadProvider(1, true, nullptr), zyn::eInvalidArgument);
  EXPECT_EQ(manager->CreateThreadProvider(5, false, provider.Ref()), zyn::eInsufficientResources);  // manager has 4
  EXPECT_FALSE(provider);
}

// ------------------------------------------------------------ stopping

TEST(ThreadPoolStop, WaitsForABlockedTaskAndRefusesLaterWork) {
  Gate gate;  // outlives the tasks that use it
  ThreadsEnvironment env;
  auto manager = MakeManager(env, 8, kForever);
  objptr_t<zyn::IThreadPool> pool;
  ASSERT_EQ(MakePool(manager.get(), {1, 2, 10, kForever, false}, pool), zyn::sOk);
  objptr_t<zyn::IThreadProvider> provider;
  ASSERT_EQ(manager->CreateThreadProvider(1, false, provider.Ref()), zyn::sOk);
  std::atomic<bool> finished{false};
  // `finished` is set only after the gate opens, so the stopper finding it true right after Stop
  // shows that Stop waited for the task to end and not merely for it to be told.
  auto task = Task::Make([&](uint64_t) {
    gate.Wait();
    finished = true;
    return zyn::sOk;
  });
  ASSERT_EQ(pool->Submit(task.get(), nullptr), zyn::sOk);
  ASSERT_TRUE(Eventually([&] { return task->runs() == 1; }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    EXPECT_EQ(StopObject(pool.get()), zyn::sOk);
    EXPECT_TRUE(finished.load());
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(stopped.load());
  gate.Open();
  stopper.join();
  EXPECT_EQ(Concrete(pool.get()).TEST_ThreadCount(), 0u);

  auto late = Task::Make();
  // A stopped pool refuses with eInvalidState, not with the eInsufficientResources of a full one.
  // The checks at the end confirm that neither refusal kept a reference to `late` or ran it.
  EXPECT_EQ(pool->Submit(late.get(), nullptr), zyn::eInvalidState);
  // Stopping twice is allowed: the second call finds the pool already stopping and succeeds.
  // WaitIdle returns as well, since nothing is outstanding any more.
  EXPECT_EQ(StopObject(pool.get()), zyn::sOk);
  EXPECT_EQ(pool->WaitIdle(), zyn::sOk);
  EXPECT_EQ(StopObject(provider.get()), zyn::sOk);
  EXPECT_EQ(provider->AcquireThread(late.get()), zyn::eInvalidState);
  EXPECT_EQ(late->refs(), 1u);
  EXPECT_EQ(late->runs(), 0u);
}

TEST(ThreadPoolStop, StopAndWaitIdleOnTheirOwnWorkerAreRefused) {
  ThreadsEnvironment env;
  auto manager = MakeManager(env, 8, kForever);
  objptr_t<zyn::IThreadPool> pool;
  ASSERT_EQ(MakePool(manager.get(), {1, 1, 10, kForever, false}, pool), zyn::sOk);
  auto stoppable = Query<zyn::IStoppable>(pool.get());
  auto manager_stoppable = Query<zyn::IStoppable>(manager.get());
  zyn::result_t stop = zyn::sOk, wait_idle = zyn::sOk, manager_stop = zyn::sOk;
  // Each of these calls would wait for the very thread it runs on, so it must be refused instead
  // of blocking for good. The results are kept in locals and checked on the test thread.
  auto task = Task::Make([&](uint64_t) {
    stop = stoppable->Stop();
    wait_idle = pool->WaitIdle();
    manager_stop = manager_stoppable->Stop();  // a pool worker is a manager thread too
    return zyn::sOk;
  });
  objptr_t<zyn::ITaskHandle> handle;
  ASSERT_EQ(pool->Submit(task.get(), handle.Ref()), zyn::sOk);
  // The plain result variables are written on the worker; waiting for the task to be done before
  // reading them keeps the two threads from touching them at once.
  ASSERT_EQ(handle->Wait(), zyn::sOk);
  EXPECT_EQ(stop, zyn::eInvalidState);
  EXPECT_EQ(wait_idle, zyn::eInvalidState);
  EXPECT_EQ(manager_stop, zyn::eInvalidState);
  EXPECT_TRUE(env.tracer.Contains("ThreadPool2::Stop called on one of its own worker threads"));
  EXPECT_TRUE(env.tracer.Contains("ThreadPool2::WaitIdle called on one of its own worker threads"));
  EXPECT_TRUE(env.tracer.Contains("ThreadManager::Stop called on one of its own worker threads"));
  // Nothing was stopped.
  auto next = Task::Make();
  ASSERT_EQ(pool->Submit(next.get(), handle.Ref()), zyn::sOk);
  ASSERT_EQ(handle->Wait(), zyn::sOk);
  EXPECT_EQ(next->runs(), 1u);
}

TEST(ThreadPoolStop, ReleasingPoolsProvidersAndTheManagerLeavesNothingBehind) {
  zyn::testing::LiveObjectBaseline live;
  ThreadsEnvironment env;
  {
    auto manager = MakeManager(env, 16, kForever);
    objptr_t<zyn::IThreadPool> pool;
    ASSERT_EQ(MakePool(manager.get(), {2, 3, 100, kForever, false}, pool), zyn::sOk);
    objptr_t<zyn::IThreadProvider> provider;
    ASSERT_EQ(manager->CreateThreadProvider(2, true, provider.Ref()), zyn::sOk);
    auto task = Task::Make();
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(pool->Submit(task.get(), nullptr), zyn::sOk);
      // Extra provider threads come from the manager, which may be at its
      // maximum for a moment while earlier extras go back to it.
      zyn::result_t r;
      while ((r = provider->AcquireThread(task.get())) == zyn::eInsufficientResources) std::this_thread::yield();
      ASSERT_EQ(r, zyn::sOk);
    }
    manager.reset();  // the pool and the provider keep it
    ASSERT_EQ(pool->WaitIdle(), zyn::sOk);
    // WaitIdle covers the pool's 20 runs only; the provider's 20 may still be under way, so the
    // total of 20 + 20 = 40 is polled.
    ASSERT_TRUE(Eventually([&] { return task->runs() == 40; }));
  }
  // Checked after the inner scope has closed, when the pool and provider have been released and
  // with them the last references to the manager. A block still allocated here would be something
  // one of them left behind.
  EXPECT_EQ(env.allocator.live_blocks(), 0u);
  EXPECT_EQ(env.tracer.refs(), 1u);  // only the locator's registration is left
}

}  // namespace
