// zyn/threads/thread_pool.h
//
// Thread pools (`zyn::ThreadPool2`) and thread providers
// (`zyn::ThreadProvider`), made by the thread manager. Neither starts threads
// of its own: a `zyn::PoolThreadStarter` hands its runnable to the manager,
// and the manager thread that runs it works for the pool or provider until
// that lets it go. Both share `zyn::ThreadPoolCore` (counters, queue, idle
// list, starter). Internal to zyn/threads; callers use the interfaces.
//
//   zyn::objptr_t<zyn::IThreadPool> pool;
//   zyn::ThreadPoolSettings settings{0, 8, 0xFFFFFFFF, 60000, true};
//   factory->CreateThreadPool(&settings, nullptr, pool.Ref());
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/win/sync/critical_section.h"
#include "platform/win/sync/handle.h"
#include "zyn/base/itracer.h"
#include "zyn/base/objclient.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/threads/interfaces.h"
#include "zyn/threads/internal/worker.h"
#include "zyn/threads/unrecoverable_error.h"

namespace zyn {

class ThreadPoolCore;

// The size of a processor cache line, for keeping fields that different
// threads write apart.
inline constexpr size_t kCacheLine = 64;

// The most threads (and the largest work limit) a pool or provider may have.
inline constexpr uint32_t kMaxPoolThreads = 0x1000000u;

// zyn::PoolThreadStarter
//
// One per pool or provider: its runnable, handed to the thread manager once
// per worker to start, runs the common worker steps with the owner. Every
// manager work item that carries the runnable holds a reference to it. The
// destructor drops the starter's own reference and waits until the last
// worker has let go of the runnable, then signals the core's threads-gone
// event: destroying the starter joins the workers.
class PoolThreadStarter final : public WorkerLauncher {
 public:
  PoolThreadStarter(IServiceLocator* locator, ThreadPoolCore* core, IThreadOwner* owner, IThreadProvider* provider,
                    win::HANDLE last_release_event) noexcept;
  ~PoolThreadStarter();
  PoolThreadStarter(const PoolThreadStarter&) = delete;
  PoolThreadStarter& operator=(const PoolThreadStarter&) = delete;

  // The runnable, AddRef'd for the caller.
  IRunnable* TakeRunnableReference() noexcept;
  IThreadProvider* provider() const noexcept { return m_provider; }

  // WorkerLauncher.
  IThreadOwner* LaunchOwner() noexcept override { return m_owner; }
  IServiceLocator* LaunchLocator() noexcept override { return m_locator; }
  SharedBlock* LaunchSharedBlock() noexcept override;
  std::atomic<uint32_t>& PreStartCount() noexcept override { return m_preStart; }
  result_t StartNextWorker() noexcept override;

 private:
  // The runnable part: a reference count of its own; the last Release
  // signals the starter's event.
  class Runnable final : public IRunnable {
   public:
    explicit Runnable(PoolThreadStarter* starter) noexcept : m_starter(starter) {}
    uint32_t AddRef() noexcept override { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32_t Release() noexcept override;
    result_t QueryInterface(iid_t iid, void** out) noexcept override;
    result_t Run(uint64_t context) noexcept override;

   private:
    PoolThreadStarter* const m_starter;
    std::atomic<uint32_t> m_refs{1};  // the starter's own
  };

  // Constant after construction.
  IServiceLocator* const m_locator;  // one reference
  ThreadPoolCore* const m_core;
  IThreadOwner* const m_owner;
  IThreadProvider* const m_provider;  // one reference (the thread manager)
  const win::HANDLE m_event;          // the core's; signalled by the runnable's last Release
  std::atomic<uint32_t> m_preStart{0};
  Runnable m_runnable{this};
};

// zyn::ThreadPoolCore
//
// What pools and providers share. The outstanding count is accepted work not
// yet finished plus workers asked for that have not reached their first
// NextWork; the thread count is workers that exist or are being started.
// The list lock guards the queue, the idle list and the starter pointer's
// use; no task, thread start or wait runs under it. The stop lock lets one
// Stop run at a time.
class ThreadPoolCore {
 public:
  ThreadPoolCore() noexcept;
  // Drops queued items, frees waiters still listed, closes the events and
  // releases the shared block. The workers must be gone (Stop).
  ~ThreadPoolCore();
  ThreadPoolCore(const ThreadPoolCore&) = delete;
  ThreadPoolCore& operator=(const ThreadPoolCore&) = delete;

  // Creates the events, references `shared` (may be null) and makes the
  // starter with `provider` and `owner`. eOutOfMemory or a translated error.
  [[nodiscard]] result_t Initialize(IServiceLocator* locator, SharedBlock* shared, IThreadProvider* provider,
                                    IThreadOwner* owner) noexcept;

  void Lock() noexcept { m_listLock.Enter(); }
  void Unlock() noexcept { m_listLock.Leave(); }
  ListLock& ListLockRef() noexcept { return m_listLock; }

  // Lowers the outstanding count by `n`; true when it reached 0. Then call
  // SignalIdle once the finished item is finished.
  bool DropOutstanding(uint32_t n) noexcept;
  void SignalIdle() noexcept;
  void LowerOutstanding(uint32_t n) noexcept {
    if (DropOutstanding(n)) SignalIdle();
  }
  // Lowers the outstanding count by `n`, finishes `previous` (may be null),
  // then signals idle waiters when the count reached 0: a WaitIdle caller
  // returns only after the last item was finished.
  void LowerOutstandingAndFinish(uint32_t n, WorkItem* previous) noexcept;
  // OnThreadNotStarted of pools and providers: counts the worker as not
  // started and takes it off the thread and outstanding counts.
  void OnWorkerNotStarted() noexcept;
  // WithdrawQueued on the core's queue after a failed worker start; an item
  // still queued also leaves the outstanding count. True when cancelled.
  bool WithdrawQueued(WorkItem* item) noexcept;

  // Under the list lock, while not stopping: the starter's runnable, AddRef'd.
  IRunnable* StarterRunnableLocked() noexcept;
  // Raises the outstanding count and hands `runnable` (whose reference this
  // takes over) to the thread provider; a failure lowers the count again.
  [[nodiscard]] result_t StartWorker(IRunnable* runnable) noexcept;
  // Reserves `n` workers through the pre-start chain and, unless `async`,
  // waits until each reached its first NextWork or was reported as not
  // started; eInsufficientResources when some were not.
  [[nodiscard]] result_t Reserve(uint32_t n, bool async) noexcept;
  // Returns once the outstanding count was 0 at some moment since the call.
  void WaitUntilIdle() noexcept;
  // Under the stop lock, unless already stopping: sets the stopping flag,
  // wakes every idle worker and joins all workers. Must not run on one of
  // the workers.
  void Stop() noexcept;

  // The rule of OnIdleTimeout and OnWaitFailed with floor `floor`.
  void OnIdleEnd(IdleWaiter& waiter, ThreadState& state, uint32_t floor) noexcept;

  // The fields are grouped by who writes them, each group on cache lines of
  // its own: the outstanding count changes with every submission and every
  // finished task, the list lock and its lists with every hand-over, the rest
  // rarely.
  std::atomic<uint32_t> m_outstanding{0};
  char m_padOutstanding[kCacheLine - sizeof(std::atomic<uint32_t>)];

 private:
  ListLock m_listLock;

 public:
  std::atomic<bool> m_stopping{false};  // written under the list lock
  // Guarded by the list lock.
  WorkQueue m_queue;
  IdleList m_idle;
  char m_padLists[kCacheLine];

  std::atomic<uint32_t> m_threadCount{0};
  std::atomic<uint32_t> m_idleWaiters{0};     // WaitIdle callers
  std::atomic<uint64_t> m_idleGeneration{0};  // times the count reached 0 with a waiter
  std::atomic<uint32_t> m_notStarted{0};
  // Constant after Initialize until StopWorkers.
  PoolThreadStarter* m_starter = nullptr;
  // The starter's thread provider, borrowed: usable by whoever holds a
  // reference to the starter's runnable, which keeps the starter alive.
  IThreadProvider* m_provider = nullptr;
  SharedBlock* m_shared = nullptr;       // one reference, may be null
  win::HANDLE m_idleEvent = nullptr;     // auto-reset
  win::HANDLE m_threadsGone = nullptr;   // auto-reset
  win::HANDLE m_starterEvent = nullptr;  // auto-reset, the starter's
  win::CRITICAL_SECTION m_stopLock;
  char m_padEnd[kCacheLine];
};

// Traces the refusal of a stopping operation called on one of the object's
// own workers (it would wait for itself) and gives eInvalidState.
[[nodiscard]] result_t RefuseOnOwnWorker(ITracer* tracer, const char* object, const char* operation) noexcept;

// zyn::PoolOwner
//
// What a pool and a provider share as owners of borrowed workers: the
// locator's allocator and tracer, the core, option B, the IThreadOwner part
// that forwards to `Derived`, the hooks whose rule is the same for both
// (OnThreadNotStarted, OnIdleTimeout with the derived floor, OnWaitFailed,
// OnThreadExit, GetName) and Stop. `Derived` supplies OnThreadStart,
// NextWork, OnWakeUp, `IdleFloor()` and `kName`.
//
// The workers call the derived object until they are joined, so the join
// must come first in the most derived destructor: it calls JoinWorkers()
// before any of its own members goes; by the time this base's destructor
// runs no worker is left.
template <typename Derived, typename... Interfaces>
class PoolOwner : public ObjectImpl<Interfaces..., IStoppable> {
 public:
  // IStoppable.
  result_t Stop() noexcept override {
    if (RunsOnWorkerOf(&m_owner)) return RefuseOnOwnWorker(m_tracer.get(), Derived::kName, "Stop");
    m_core.Stop();
    return sOk;
  }

  uint32_t TEST_ThreadCount() const noexcept { return m_core.m_threadCount.load(); }

 protected:
  using Part = OwnerPart<Derived, PoolOwner>;
  friend Part;

  // Takes the allocator and tracer from `locator` (throws when either is
  // missing).
  explicit PoolOwner(IServiceLocator* locator)
      : ObjectImpl<Interfaces..., IStoppable>(1),
        m_allocator(GetInterface<IAllocator>(locator)),
        m_tracer(GetInterface<ITracer>(locator)),
        m_locator(locator) {}
  ~PoolOwner() override = default;

  // The start of the derived destructor: stops and joins the workers, which
  // must not include the calling thread.
  void JoinWorkers() noexcept;

  // The hooks both share (through m_owner).
  void OnThreadNotStarted() noexcept { m_core.OnWorkerNotStarted(); }
  void OnIdleTimeout(IdleWaiter& waiter, ThreadState& state) noexcept {
    m_core.OnIdleEnd(waiter, state, static_cast<Derived*>(this)->IdleFloor());
  }
  void OnWaitFailed(IdleWaiter& waiter, ThreadState& state) noexcept { m_core.OnIdleEnd(waiter, state, 0); }
  void OnThreadExit(ThreadState& /*state*/) noexcept {}
  const char* GetName() const noexcept { return Derived::kName; }

  // Constant after construction.
  objptr_t<IAllocator> m_allocator;
  objptr_t<ITracer> m_tracer;
  objptr_t<IServiceLocator> m_locator;
  ThreadPoolCore m_core;
  // Constant after Create.
  bool m_optionB = false;
  Part m_owner{this};
};

// zyn::ThreadPool2
//
// A pool: tasks are admitted while the outstanding count is below the work
// limit min(taskQueueMaxLength + maximumThreads, 0x1000000); workers above
// the minimum leave after the idle time-out. Heap-allocated, counted as a
// live object; the last Release stops and joins the workers on the releasing
// thread (which must not be one of them).
class ThreadPool2 : public PoolOwner<ThreadPool2, IThreadPool, IThreadPoolSettings> {
 public:
  static constexpr char kName[] = "ThreadPool2";

  explicit ThreadPool2(IServiceLocator* locator);
  ~ThreadPool2() override;

  // zyn::ThreadPool2::Create()
  //
  // CreateThreadPool of the thread manager: a pool for `locator` borrowing
  // threads from `manager`, its items holding `shared`. Results as
  // IThreadPoolFactory::CreateThreadPool.
  [[nodiscard]] static result_t Create(IServiceLocator* locator, SharedBlock* shared, IThreadProvider* manager,
                                       const ThreadPoolSettings* settings, IThreadContextGenerator* generator,
                                       IThreadPool** out) noexcept;

  result_t QueryInterface(iid_t iid, void** out) noexcept override;

  // IThreadPool.
  result_t Submit(IRunnable* task, ITaskHandle** handle) noexcept override;
  result_t WaitIdle() noexcept override;
  result_t CancelAll() noexcept override;
  // IThreadPoolSettings.
  result_t SetSettings(const ThreadPoolSettings* settings) noexcept override;
  result_t GetSettings(ThreadPoolSettings* settings) noexcept override;

  // Test views of the counters.
  uint32_t TEST_IdleCount() noexcept;
  uint32_t TEST_WorkLimit() const noexcept { return m_workLimit.load(); }

 private:
  friend class PoolOwner<ThreadPool2, IThreadPool, IThreadPoolSettings>;
  friend class OwnerPart<ThreadPool2, PoolOwner>;

  // What the workers ask (through m_owner) besides the shared hooks.
  result_t OnThreadStart(ThreadState& state) noexcept;
  void NextWork(ThreadState& state) noexcept;
  void OnWakeUp(IdleWaiter& waiter, ThreadState& state) noexcept;
  uint32_t IdleFloor() const noexcept { return m_minimum; }

  // Takes work (listing the thread when there is none), lowers the
  // outstanding count by the dropped items plus `extra`, finishes `previous`
  // and sets the next step.
  void TakeWorkAndDecide(ThreadState& state, WorkItem* previous, uint32_t extra) noexcept;

  // Constant after Create.
  IThreadContextGenerator* m_generator = nullptr;  // one reference, may be null
  uint32_t m_minimum = 0;
  bool m_async = false;
  // Changed by SetSettings.
  std::atomic<uint32_t> m_maximum{1};
  std::atomic<uint32_t> m_workLimit{0};
  std::atomic<uint32_t> m_idleTimeout{0};
  ThreadPoolSettings m_settings{};  // guarded by the list lock
  win::CRITICAL_SECTION m_waitIdleLock;
};

// zyn::ThreadProvider
//
// Keeps `reserved` threads ready; a runnable that finds them all busy gets an
// extra thread, which leaves once it finds no work. Heap-allocated, counted
// as a live object; the last Release stops and joins on the releasing
// thread.
class ThreadProvider : public PoolOwner<ThreadProvider, IThreadProvider> {
 public:
  static constexpr char kName[] = "ThreadProvider";

  explicit ThreadProvider(IServiceLocator* locator);
  ~ThreadProvider() override;

  // zyn::ThreadProvider::Create()
  //
  // CreateThreadProvider of the thread manager. Results as
  // IThreadManager::CreateThreadProvider.
  [[nodiscard]] static result_t Create(IServiceLocator* locator, SharedBlock* shared, IThreadProvider* manager,
                                       uint32_t reserved, bool async, bool option_b, IThreadProvider** out) noexcept;

  result_t QueryInterface(iid_t iid, void** out) noexcept override;
  // IThreadProvider.
  result_t AcquireThread(IRunnable* runnable) noexcept override;

 private:
  friend class PoolOwner<ThreadProvider, IThreadProvider>;
  friend class OwnerPart<ThreadProvider, PoolOwner>;

  // What the workers ask (through m_owner) besides the shared hooks.
  result_t OnThreadStart(ThreadState& state) noexcept;
  void NextWork(ThreadState& state) noexcept;
  void OnWakeUp(IdleWaiter& waiter, ThreadState& state) noexcept;
  uint32_t IdleFloor() const noexcept { return m_reserved; }

  void TakeWorkAndDecide(ThreadState& state, WorkItem* previous, uint32_t extra) noexcept;

  // Constant after Create.
  uint32_t m_reserved = 0;
};

template <typename Derived, typename... Interfaces>
void PoolOwner<Derived, Interfaces...>::JoinWorkers() noexcept {
  if (RunsOnWorkerOf(&m_owner)) unrecoverable_error();  // the join would wait for this thread
  m_core.Stop();
}

}  // namespace zyn
