// The thread manager: object rules, Construct, AcquireThread, idle threads,
// Stop, and the refusals on its own threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/win/core/error.h"
#include "platform/win/sync/thread.h"
#include "zyn/threads/testing/threads_environment.h"
#include "zyn/threads/unrecoverable_error.h"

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

// Drives a thread manager through its interfaces and checks what a caller can observe: result
// codes, how often and on which thread a task ran, and how many threads exist or sit idle. Tests
// of the state before Construct start from MakeUnconstructed, while the others take a constructed
// manager from MakeManager. A task whose reference count is back to 1 is held by the test alone,
// which shows that the manager let go of it. Work runs on other threads, so the tests poll with
// Eventually before they read a result. The death tests at the end run statements that must end
// their process.
objptr_t<zyn::IThreadManager> MakeUnconstructed(ThreadsEnvironment& env) {
  objptr_t<zyn::IThreadManager> manager;
  EXPECT_EQ(zyn::CreateObject(&zyn::ThreadManager::GetFactory, &env.locator, zyn::kThreadManagerClassId, manager),
            zyn::sOk);
  return manager;
}

// ------------------------------------------------------------ object rules

TEST(ThreadManagerObject, FactoryRefusesOtherClassIds) {
  zyn::testing::LiveObjectBaseline live;
  ThreadsEnvironment env;
  // A non-null start value, never followed, so that the null check below proves the refusal wrote
  // to the out parameter.
  zyn::IObjectFactory* factory = reinterpret_cast<zyn::IObjectFactory*>(&factory);
  EXPECT_EQ(zyn::ThreadManager::GetFactory(&env.locator, 0x59E90960u, &factory), zyn::eNotImplemented);
  EXPECT_EQ(factory, nullptr);
  ASSERT_EQ(zyn::ThreadManager::GetFactory(&env.locator, zyn::kThreadManagerClassId, &factory), zyn::sOk);
  ASSERT_NE(factory, nullptr);
  factory->Release();
}

TEST(ThreadManagerObject, AnswersItsInterfacesThroughEveryPart) {
  zyn::testing::LiveObjectBaseline live;
  ThreadsEnvironment env;
  auto manager = MakeUnconstructed(env);
  ASSERT_TRUE(manager);
  struct Row {
    zyn::iid_t iid;
    bool answered;
  };
  // Ids are spelled out as numbers so that a changed interface id fails here. The eight answered
  // ones are 0 and the seven interfaces in the manager's QueryInterface map.
  const Row rows[] = {
      {0, true},           {0x7E948C48u, true}, {0x58FA01BFu, true}, {0xFE5341D4u, true},  {0x9375D75Au, true},
      {0xFE614BF3u, true}, {0x0BC03402u, true}, {0x2DF57E03u, true}, {0x2D0628B9u, false}, {0x12345678u, false}};
  objptr_t<zyn::IStoppable> stoppable = Query<zyn::IStoppable>(manager.get());
  for (zyn::IObject* part : {static_cast<zyn::IObject*>(manager.get()), static_cast<zyn::IObject*>(stoppable.get())}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.iid);
      // Starts as a non-null address, so a refusal that left it untouched would fail the null
      // check.
      void* out = &out;
      const zyn::result_t r = part->QueryInterface(row.iid, &out);
      if (!row.answered) {
        EXPECT_EQ(r, zyn::eNoInterface);
        EXPECT_EQ(out, nullptr);
        continue;
      }
      ASSERT_EQ(r, zyn::sOk);
      // These three ids must lead to one and the same pointer, even when the question is asked
      // through the IStoppable part.
      if (row.iid == 0 || row.iid == 0x58FA01BFu || row.iid == 0x7E948C48u) {
        EXPECT_EQ(out, static_cast<zyn::IThreadManager*>(manager.get()));  // the identity
      }
      // Each answered query added a reference; one kept here would leave the manager alive after
      // both pointers are reset.
      static_cast<zyn::IObject*>(out)->Release();
    }
  }
  // The last reference may go through a secondary part.
  manager.reset();
  // The reference held by stoppable still keeps the object alive.
  EXPECT_FALSE(live.Balanced());
  stoppable.reset();
  EXPECT_TRUE(live.Balanced());
  EXPECT_EQ(env.allocator.live_blocks(), 0u);
}

TEST(ThreadManagerObject, OptionsStartFalseAndTrueAndKeepWhatIsSet) {
  ThreadsEnvironment env;
  auto manager = MakeUnconstructed(env);
  auto a = Query<zyn::IThreadManagerOptionA>(manager.get());
  auto b = Query<zyn::IThreadManagerOptionB>(manager.get());
  // The opposite of option A's default, so the first check fails if GetValue writes nothing.
  bool value = true;
  ASSERT_EQ(a->GetValue(&value), zyn::sOk);
  EXPECT_FALSE(value);
  ASSERT_EQ(b->GetValue(&value), zyn::sOk);
  EXPECT_TRUE(value);
  // The two options are set in opposite directions. If both parts shared one flag, setting B to
  // false would also turn A back to false.
  ASSERT_EQ(a->SetValue(true), zyn::sOk);
  ASSERT_EQ(b->SetValue(false), zyn::sOk);
  ASSERT_EQ(a->GetValue(&value), zyn::sOk);
  EXPECT_TRUE(value);
  ASSERT_EQ(b->GetValue(&value), zyn::sOk);
  EXPECT_FALSE(value);
  EXPECT_EQ(a->GetValue(nullptr), zyn::eInvalidArgument);
  EXPECT_EQ(b->GetValue(nullptr), zyn::eInvalidArgument);
}

// ------------------------------------------------------------ Construct

TEST(ThreadManagerConstruct, ChecksItsSettingsAndRunsOnce) {
  struct Case {
    const char* name;
    bool null_settings;
    uint32_t maximum;
    zyn::result_t expected;
  };
  const Case cases[] = {
      {"null settings", true, 0, zyn::eInvalidArgument},
      {"maximum above 0x1000000", false, 0x1000001u, zyn::eInsufficientResources},
      {"maximum 0x1000000 itself", false, 0x1000000u, zyn::sOk},
      {"maximum 0", false, 0, zyn::sOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zyn::testing::LiveObjectBaseline live;
    ThreadsEnvironment env;
    auto manager = MakeUnconstructed(env);
    auto construct = Query<zyn::IThreadManagerConstruct>(manager.get());
    const zyn::ThreadManagerSettings settings{c.maximum, 1000};
    // Construct stores the maximum and starts no thread, so accepting 0x1000000 costs nothing
    // here.
    EXPECT_EQ(construct->Construct(c.null_settings ? nullptr : &settings), c.expected);
    if (c.expected == zyn::sOk) {
      // A second Construct would replace the limits of a shared manager.
      EXPECT_EQ(construct->Construct(&settings), zyn::eAlreadyDone);
    } else {
      // Both refusals come before the construct state is touched, which is why a later valid call
      // still finds it unconstructed.
      const zyn::ThreadManagerSettings valid{4, 1000};
      EXPECT_EQ(construct->Construct(&valid), zyn::sOk);  // a refused one leaves it unconstructed
    }
  }
}

TEST(ThreadManagerAcquire, RefusesWithoutThreadsToGive) {
  ThreadsEnvironment env;
  auto task = Task::Make();
  {
    auto unconstructed = MakeUnconstructed(env);
    EXPECT_EQ(unconstructed->AcquireThread(task.get()), zyn::eInsufficientResources);
    EXPECT_EQ(task->refs(), 1u);  // no item was made for it
    // The null check comes before the state check, so the answer differs from the one for a real
    // task.
    EXPECT_EQ(unconstructed->AcquireThread(nullptr), zyn::eInvalidArgument);
  }
  {
    auto no_threads = MakeManager(env, 0, 1000);
    EXPECT_EQ(no_threads->AcquireThread(task.get()), zyn::eInsufficientResources);
    EXPECT_EQ(no_threads->AcquireThread(nullptr), zyn::eInvalidArgument);
  }
  EXPECT_EQ(task->runs(), 0u);
  // With maximum 0 a work item is made before the refusal, so a count of 1 also shows that this
  // item was released.
  EXPECT_EQ(task->refs(), 1u);
}

// ------------------------------------------------------------ AcquireThread

TEST(ThreadManagerAcquire, AllThreadsBusyAtTheMaximumIsRefusedAtOnce) {
  Gate gate;  // outlives the tasks that use it
  ThreadsEnvironment env;
  auto manager = MakeManager(env, 2, 0xFFFFFFFF);
  auto blocker = Task::Make([&](uint64_t) {
    gate.Wait();
    return zyn::sOk;
  });
  ASSERT_EQ(manager->AcquireThread(blocker.get()), zyn::sOk);
  ASSERT_EQ(manager->AcquireThread(blocker.get()), zyn::sOk);
  // A run is counted before the body blocks on the gate, so 2 means that both threads are
  // occupied.
  ASSERT_TRUE(Eventually([&] { return blocker->runs() == 2; }));
  auto third = Task::Make();
  EXPECT_EQ(manager->AcquireThread(third.get()), zyn::eInsufficientResources);
  EXPECT_EQ(third->refs(), 1u);
  gate.Open();
  // Opening the gate is not enough. The thread count stays at its maximum of 2, so AcquireThread
  // keeps refusing until a thread has put itself on the idle list.
  ASSERT_TRUE(Eventually([&] { return Concrete(manager.get()).TEST_IdleCount() == 2; }));
  EXPECT_EQ(manager->AcquireThread(third.get()), zyn::sOk);
  ASSERT_TRUE(Eventually([&] { return third->runs() == 1; }));
  EXPECT_EQ(Concrete(manager.get()).TEST_ThreadCount(), 2u);  // idle threads were reused
}

TEST(ThreadManagerAcquire, TheMostRecentlyIdleThreadIsWokenFirst) {
  Gate gates[3];  // outlives the tasks that use it
  Gate hold;      // outlives the tasks that use it
  ThreadsEnvironment env;
  auto manager = MakeManager(env, 3, 0xFFFFFFFF);
  objptr_t<Task> first[3];
  for (int i = 0; i < 3; ++i) {
    first[i] = Task::Make([&gates, i](uint64_t) {
      gates[i].Wait();
      return zyn::sOk;
    });
    ASSERT_EQ(manager->AcquireThread(first[i].get()), zyn::sOk);
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Eventually([&] { return first[i]->runs() == 1; }));
  // The threads become idle in the order 0, 1, 2.
  for (int i = 0; i < 3; ++i) {
    // One gate at a time, waiting for the idle count to reach 1, 2 and then 3. Opened together,
    // the threads could reach the idle list in any order.
    gates[i].Open();
    ASSERT_TRUE(Eventually([&] { return Concrete(manager.get()).TEST_IdleCount() == static_cast<uint32_t>(i + 1); }));
  }
  // Threads are pushed to the front of the idle list, which now reads 2, 1, 0, so the probes
  // should land on them in that order.
  for (int i = 2; i >= 0; --i) {
    SCOPED_TRACE(i);
    // Each probe keeps its thread busy until hold opens. A probe that returned at once would put
    // its thread back at the front, and the next probe could get the same one again.
    auto probe = Task::Make([&](uint64_t) {
      hold.Wait();
      return zyn::sOk;
    });
    ASSERT_EQ(manager->AcquireThread(probe.get()), zyn::sOk);
    ASSERT_TRUE(Eventually([&] { return probe->runs() == 1; }));
    EXPECT_EQ(probe->last_thread(), first[i]->last_thread());  // last in, first out
  }
  hold.Open();
}

TEST(ThreadManagerAcquire, AFailedThreadStartIsReportedAndUndone) {
  ThreadsEnvironment env;
  auto manager = MakeManager(env, 2, 0xFFFFFFFF);
  auto task = Task::Make();
  win::test_hooks::FailThreadCreation(1, win::ERROR_NOT_ENOUGH_MEMORY);
  // AcquireThread raises the thread count to 1 and queues the item before it tries to start the
  // thread. On failure it must lower the count again and withdraw the item, which the checks on
  // references and count confirm.
  const zyn::result_t r = manager->AcquireThread(task.get());
  // Set back before the second AcquireThread, which needs a real thread.
  win::test_hooks::FailThreadCreation(0, 0);
  EXPECT_EQ(r, zyn::Win32ErrorToResult(win::ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(task->refs(), 1u);  // the item was cancelled and let go of it
  EXPECT_EQ(Concrete(manager.get()).TEST_ThreadCount(), 0u);
  ASSERT_EQ(manager->AcquireThread(task.get()), zyn::sOk);
  ASSERT_TRUE(Eventually([&] { return task->runs() == 1; }));
}

TEST(ThreadManagerIdle, AThreadWithoutWorkLeavesAfterTheIdleTimeout) {
  ThreadsEnvironment env;
  auto manager = MakeManager(env, 2, 0);
  auto task = Task::Make();
  ASSERT_EQ(manager->AcquireThread(task.get()), zyn::sOk);
  // The run is counted before the body starts, so it says nothing about the thread leaving. The
  // count goes back to 0 only when the thread gives up its place.
  ASSERT_TRUE(Eventually([&] { return task->runs() == 1 && Concrete(manager.get()).TEST_ThreadCount() == 0; }));
  EXPECT_EQ(Concrete(manager.get()).TEST_IdleCount(), 0u);  // its record left the list with it
}

// Every runnable handed over runs exactly once, while idle threads time out
// (idle time-out 0: at once; 1 ms: in the middle of hand-overs) and givers
// race them for the idle records.
TEST(ThreadManagerIdle, HandOverRacingTheIdleTimeoutRunsEverythingOnce) {
  for (uint32_t idle : {0u, 1u}) {
    SCOPED_TRACE(idle);
    ThreadsEnvironment env;
    zyn::testing::LiveObjectBaseline live;
    auto manager = MakeManager(env, 4, idle);
    // Four submitters with 150 tasks each make 600 tasks for at most 4 threads, so refusals are
    // expected along the way.
    constexpr int kSubmitters = 4;
    constexpr int kEach = 150;
    std::vector<objptr_t<Task>> tasks;
    for (int i = 0; i < kSubmitters * kEach; ++i) tasks.push_back(Task::Make());
    std::vector<std::thread> submitters;
    std::atomic<int> refused{0};
    for (int s = 0; s < kSubmitters; ++s) {
      submitters.emplace_back([&, s] {
        for (int i = 0; i < kEach; ++i) {
          // Each submitter has its own slice, for example 300 to 449 for s = 2. No task is
          // accepted twice, so a second run can only come from a faulty hand-over.
          Task* task = tasks[s * kEach + i].get();
          // A refusal for lack of threads is temporary and leaves nothing queued, so the same task
          // can be offered again.
          for (;;) {
            const zyn::result_t r = manager->AcquireThread(task);
            if (r == zyn::sOk) break;
            ASSERT_EQ(r, zyn::eInsufficientResources);
            refused.fetch_add(1);
            std::this_thread::yield();
          }
        }
      });
    }
    for (std::thread& t : submitters) t.join();
    // sOk from AcquireThread means that the task was handed over or queued, not that it has run.
    ASSERT_TRUE(Eventually([&] {
      for (const auto& task : tasks) {
        if (task->runs() == 0) return false;
      }
      return true;
    }));
    // Stop joins the threads first, so the run and reference counts read below can no longer
    // change.
    EXPECT_EQ(StopObject(manager.get()), zyn::sOk);
    for (size_t i = 0; i < tasks.size(); ++i) {
      ASSERT_EQ(tasks[i]->runs(), 1u) << "task " << i;
      ASSERT_EQ(tasks[i]->refs(), 1u) << "task " << i;
    }
    EXPECT_EQ(Concrete(manager.get()).TEST_ThreadCount(), 0u);
  }
}

// ------------------------------------------------------------ Stop

std::atomic<int> g_markers_made{0};
std::atomic<int> g_markers_gone{0};
// Declared thread_local inside a task, it is made on a thread's first run of that task and
// destroyed as the thread ends. The two counters therefore tell how many such threads began and
// how many have ended.
struct ThreadMarker {
  ThreadMarker() { g_markers_made.fetch_add(1); }
  ~ThreadMarker() { g_markers_gone.fetch_add(1); }
};

TEST(ThreadManagerStop, ReturnsOnlyAfterEveryThreadHasEnded) {
  Gate gate;  // outlives the tasks that use it
  // The counters are global and shared with another test, so each test starts them from 0.
  g_markers_made = 0;
  g_markers_gone = 0;
  ThreadsEnvironment env;
  auto manager = MakeManager(env, 6, 0xFFFFFFFF);
  auto task = Task::Make([&](uint64_t) {
    static thread_local ThreadMarker marker;  // destroyed when its thread ends
    (void)&marker;
    gate.Wait();
    return zyn::sOk;
  });
  // The same task is given six times and blocks on the gate each time. No thread can become idle
  // meanwhile, so every call has to start a new one.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(manager->AcquireThread(task.get()), zyn::sOk);
  ASSERT_TRUE(Eventually([&] { return task->runs() == 6; }));
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return Concrete(manager.get()).TEST_IdleCount() == 6; }));
  // Idle threads have finished the task but are still alive, so no marker may be gone yet.
  EXPECT_EQ(g_markers_gone.load(), 0);
  // The last thread signals the threads-gone event from inside its main function, before its
  // thread_locals are destroyed. Stop must also wait on the handle of the last exited thread, or
  // the count of 6 below could come up short.
  ASSERT_EQ(StopObject(manager.get()), zyn::sOk);
  EXPECT_EQ(g_markers_made.load(), 6);
  EXPECT_EQ(g_markers_gone.load(), 6);  // every thread, to its last thread_local
  EXPECT_EQ(Concrete(manager.get()).TEST_ThreadCount(), 0u);

  auto late = Task::Make();
  EXPECT_EQ(manager->AcquireThread(late.get()), zyn::eInvalidState);
  // A stopped manager still counts as constructed, so an item was made for this task and released
  // again once the stop flag was seen.
  EXPECT_EQ(late->refs(), 1u);
  EXPECT_EQ(StopObject(manager.get()), zyn::sOk);  // a second Stop returns at once
}

TEST(ThreadManagerStop, WaitsForABusyThreadToFinishItsRunnable) {
  Gate gate;  // outlives the tasks that use it
  ThreadsEnvironment env;
  auto manager = MakeManager(env, 2, 0xFFFFFFFF);
  std::atomic<bool> finished{false};
  auto task = Task::Make([&](uint64_t) {
    gate.Wait();
    finished = true;
    return zyn::sOk;
  });
  ASSERT_EQ(manager->AcquireThread(task.get()), zyn::sOk);
  ASSERT_TRUE(Eventually([&] { return task->runs() == 1; }));
  std::atomic<bool> stopped{false};
  // Stop blocks until the task is done, so it runs on a separate thread and leaves this one free
  // to open the gate.
  std::thread stopper([&] {
    EXPECT_EQ(StopObject(manager.get()), zyn::sOk);
    // Checked right after Stop returns, which proves the order: the runnable ended first.
    EXPECT_TRUE(finished.load());
    stopped = true;
  });
  // Gives a Stop that wrongly returns early time to show itself. A slow start of the stopper
  // cannot fail the check, since the flag then simply stays false.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(stopped.load());  // the runnable is still blocked
  gate.Open();
  stopper.join();
  EXPECT_TRUE(stopped.load());
}

TEST(ThreadManagerStop, ReleasingTheLastReferenceStopsAndJoins) {
  g_markers_made = 0;
  g_markers_gone = 0;
  zyn::testing::LiveObjectBaseline live;
  ThreadsEnvironment env;
  {
    // Nobody calls Stop here. Leaving the scope drops the only reference, and the destructor has
    // to stop and join.
    auto manager = MakeManager(env, 3, 0xFFFFFFFF);
    auto task = Task::Make([](uint64_t) {
      static thread_local ThreadMarker marker;
      (void)&marker;
      return zyn::sOk;
    });
    for (int i = 0; i < 3; ++i) ASSERT_EQ(manager->AcquireThread(task.get()), zyn::sOk);
    ASSERT_TRUE(Eventually([&] { return task->runs() == 3; }));
  }
  // These tasks do not block, so an idle thread may be reused and anything from 1 to 3 markers may
  // exist. That is why the two counters are compared with each other and not with 3.
  EXPECT_EQ(g_markers_gone.load(), g_markers_made.load());
  EXPECT_EQ(env.allocator.live_blocks(), 0u);
}

TEST(ThreadManagerStop, OnItsOwnThreadIsRefusedInsteadOfWaitingForItself) {
  ThreadsEnvironment env;
  auto manager = MakeManager(env, 2, 0xFFFFFFFF);
  auto stoppable = Query<zyn::IStoppable>(manager.get());
  std::atomic<zyn::result_t> from_worker{zyn::sOk};
  auto task = Task::Make([&](uint64_t) {
    from_worker = stoppable->Stop();
    return zyn::sOk;
  });
  ASSERT_EQ(manager->AcquireThread(task.get()), zyn::sOk);
  ASSERT_TRUE(Eventually([&] { return task->runs() == 1; }));
  // The run is counted before the body calls Stop. Only an idle thread is sure to have stored the
  // result that is read next.
  ASSERT_TRUE(Eventually([&] { return Concrete(manager.get()).TEST_IdleCount() == 1; }));
  EXPECT_EQ(from_worker.load(), zyn::eInvalidState);
  bool traced = false;
  for (const auto& record : env.tracer.records()) {
    if (record.text.find("ThreadManager::Stop called on one of its own worker threads") != std::string::npos) {
      traced = true;
      EXPECT_EQ(record.level, zyn::ITracer::tlERR);
    }
  }
  EXPECT_TRUE(traced);
  // The manager still works.
  auto next = Task::Make();
  // The refusal comes before the stop flag is set, so the manager goes on accepting work.
  ASSERT_EQ(manager->AcquireThread(next.get()), zyn::sOk);
  ASSERT_TRUE(Eventually([&] { return next->runs() == 1; }));
}

// ------------------------------------------------------------ unrecoverable errors

void MarkHookCalled(uint32_t code, const char* text) noexcept {
  // Death tests match their pattern against the child's stderr, so the hook reports there.
  std::fprintf(stderr, "hook saw %s 0x%08x\n", text, static_cast<unsigned>(code));
}

TEST(UnrecoverableErrorDeathTest, CallsTheHookThenEndsTheProcess) {
  // In this style the child runs the test binary afresh instead of continuing from a fork, which
  // matters in a program that has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        zyn::SetUnrecoverableErrorHook(&MarkHookCalled);
        zyn::unrecoverable_error();
      },
      "hook saw zyn::unrecoverable_error 0x42849fd0");
  // The hook above was set inside the death statement, so it existed only in that child and this
  // one starts with the default.
  EXPECT_DEATH(zyn::unrecoverable_error(), "zyn::unrecoverable_error \\(0x42849fd0\\)");  // the default hook
}

// A task that releases the last reference to its own pool: the pool's
// destruction would join the thread it runs on.
void ReleaseLastPoolReferenceOnItsWorker() {
  ThreadsEnvironment env;
  env.tracer.set_check(false);
  env.allocator.set_check(false);
  env.locator.set_check(false);
  auto manager = MakeManager(env, 2, 0xFFFFFFFF);
  // A raw pointer, because the task itself must drop the reference; a smart pointer here would
  // keep the pool alive.
  zyn::IThreadPool* pool = nullptr;
  const zyn::ThreadPoolSettings settings{1, 1, 1, 0xFFFFFFFF, false};
  (void)Query<zyn::IThreadPoolFactory>(manager.get())->CreateThreadPool(&settings, nullptr, &pool);
  Gate never;
  auto task = Task::Make([pool](uint64_t) {
    pool->Release();
    return zyn::sOk;
  });
  (void)pool->Submit(task.get(), nullptr);
  // Nobody opens this gate. It keeps the calling thread here, with the manager alive, while the
  // worker runs the release that ends the process.
  never.Wait();
}

TEST(UnrecoverableErrorDeathTest, LastReleaseOfAPoolOnItsOwnWorkerEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ReleaseLastPoolReferenceOnItsWorker(), "zyn::unrecoverable_error");
}

}  // namespace
