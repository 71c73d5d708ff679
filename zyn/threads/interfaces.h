// zyn/threads/interfaces.h
//
// The interfaces of the thread services: units of work (`zyn::IRunnable`) and
// their handles (`zyn::ITaskHandle`), the thread manager (`zyn::IThreadProvider`,
// `zyn::IThreadManager`, `zyn::IThreadManagerConstruct`, its two options),
// thread pools (`zyn::IThreadPoolFactory`, `zyn::IThreadPool`,
// `zyn::IThreadPoolSettings`), per-thread contexts
// (`zyn::IThreadContextGenerator`) and `zyn::IStoppable`.
//
//   zyn::objptr_t<zyn::ITaskHandle> handle;
//   if (ZYN_SUCCEEDED(pool->Submit(task, handle.Ref()))) handle->Wait();
//
// Slots are fixed; add new methods only at the end.
#pragma once

#include <cstdint>

#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/threads/settings.h"

namespace zyn {

// zyn::IRunnable
//
// A unit of work. Slot 3 Run(context) does the work once; `context` is the
// value of the running thread's context generator (0 without one). Run may be
// called on any thread. It should not throw; an exception that escapes
// anyway is caught and traced by the thread that ran it, which goes on as if
// Run had returned.
struct IRunnable : IObject {
  static constexpr iid_t uuid = 0xE8305A5Du;
  [[nodiscard]] virtual result_t Run(uint64_t context) = 0;
};

// zyn::ITaskHandle
//
// The handle of one submitted task. Its QueryInterface answers only its own
// id (id 0 too gives eNoInterface); a null out pointer gives eInvalidArgument.
// Usable from any thread, also after the task ended.
struct ITaskHandle : IObject {
  static constexpr iid_t uuid = 0xEF80CE2Cu;

  // ITaskHandle::Wait()
  //
  // Returns once the task has run and its thread is done with it, or at once
  // when it was cancelled: 0. eWaitAbandoned when the wait was
  // abandoned; a failed wait gives its translated system error.
  [[nodiscard]] virtual result_t Wait() noexcept = 0;

  // ITaskHandle::WaitFor()
  //
  // Wait with a limit of `milliseconds`; eTimeout when the task
  // is not done by then (WaitFor(0) on a pending task gives it at once).
  [[nodiscard]] virtual result_t WaitFor(uint32_t milliseconds) noexcept = 0;

  // ITaskHandle::Cancel()
  //
  // Cancels the task when no thread has taken it yet: 0, the task is released
  // and waiters return. Cancelling a cancelled task gives 0 again; a task that
  // a thread has taken (running, or ran) gives eInvalidState.
  [[nodiscard]] virtual result_t Cancel() noexcept = 0;
};

// zyn::IThreadProvider
//
// Slot 3 AcquireThread(runnable): runs `runnable` once on one of the
// provider's threads (it takes its own reference). 0 when a thread has it;
// eInvalidArgument for null; eInsufficientResources when no
// thread can take it now (the caller may retry later); eInvalidState
// (eInvalidState) once the provider is stopping; eOutOfMemory. Never waits.
// Callable from any thread.
struct IThreadProvider : IObject {
  static constexpr iid_t uuid = 0x58FA01BFu;
  [[nodiscard]] virtual result_t AcquireThread(IRunnable* runnable) noexcept = 0;
};

// zyn::IThreadManager
//
// The process's thread manager; begins with IThreadProvider (its
// AcquireThread runs runnables with context 0).
struct IThreadManager : IThreadProvider {
  static constexpr iid_t uuid = 0x7E948C48u;

  // IThreadManager::CreateThreadProvider() (slot 4)
  //
  // A new thread provider that keeps `maximumThreads` threads borrowed from
  // this manager ready (waiting for them to start unless `asyncReservation`)
  // and takes more for runnables that find them all busy. *out gets the only
  // reference. eInvalidArgument for a null out; eInsufficientResources for
  // `maximumThreads` above 0x1000000 or when the threads could not all be
  // started (synchronous reservation); eOutOfMemory.
  [[nodiscard]] virtual result_t CreateThreadProvider(uint32_t maximumThreads, bool asyncReservation,
                                                      IThreadProvider** out) noexcept = 0;
};

// zyn::IThreadContextGenerator
//
// Makes one context value per pool worker: each worker calls slot 3
// CreateContext when it starts and slot 4 DestroyContext with the same value
// when it leaves; every task the worker runs receives the value. Called on
// the worker threads, concurrently. Exceptions are caught and traced by the
// worker.
struct IThreadContextGenerator : IObject {
  [[nodiscard]] virtual result_t CreateContext(uint64_t* context) = 0;
  virtual void DestroyContext(uint64_t context) = 0;
};

// zyn::IThreadPool
//
// A bounded set of workers borrowed from the thread manager with a bounded
// amount of outstanding work. Callable from any thread.
struct IThreadPool : IObject {
  static constexpr iid_t uuid = 0x2D0628B9u;

  // IThreadPool::Submit() (slot 3)
  //
  // Queues `task` to run once on a worker; an idle worker takes it at once.
  // When `handle` is not null it receives the task's handle (AddRef'd).
  // Results: 0; eInvalidArgument for a null task; eInsufficientResources when
  // the outstanding work is at the pool's limit (retry later) or no worker
  // could be started for a pool without workers; eInvalidState once the pool
  // is stopping; eOutOfMemory. *handle is untouched on failure.
  [[nodiscard]] virtual result_t Submit(IRunnable* task, ITaskHandle** handle) noexcept = 0;

  // IThreadPool::WaitIdle() (slot 4)
  //
  // Returns 0 once no accepted task was queued or running at some moment
  // since the call began. Callers are served one at a time. Calling it from
  // a task of the pool would wait for itself: eInvalidState, without waiting.
  [[nodiscard]] virtual result_t WaitIdle() noexcept = 0;

  // IThreadPool::CancelAll() (slot 5)
  //
  // Cancels every queued task (their handles report them cancelled); running
  // tasks go on. Always 0.
  [[nodiscard]] virtual result_t CancelAll() noexcept = 0;
};

// zyn::IThreadPoolSettings
//
// A pool's settings, changeable while it runs.
struct IThreadPoolSettings : IObject {
  static constexpr iid_t uuid = 0xA09F99EFu;

  // IThreadPoolSettings::SetSettings() (slot 3)
  //
  // New limits. eInvalidArgument for null or inconsistent settings
  // (`maximumThreads` 0, above 0x1000000 or below `minimumThreads`);
  // eNotSupported when `minimumThreads` or `asyncReservation`
  // differ from the pool's (they are fixed at creation). A lower maximum
  // retires idle surplus workers at once and busy ones after their task; a
  // higher one starts workers for queued tasks. The new idle time-out applies
  // to waits that begin afterwards.
  [[nodiscard]] virtual result_t SetSettings(const ThreadPoolSettings* settings) noexcept = 0;

  // IThreadPoolSettings::GetSettings() (slot 4)
  //
  // The settings as last accepted. eInvalidArgument for a null out.
  [[nodiscard]] virtual result_t GetSettings(ThreadPoolSettings* settings) noexcept = 0;
};

// zyn::IThreadPoolFactory
//
// Slot 3 CreateThreadPool(settings, generator, out): a new pool with
// `settings` whose workers install `generator` (may be null). Starts the
// minimum workers and, unless `asyncReservation`, waits for them. *out gets
// the only reference. eInvalidArgument for a null settings or out pointer or
// invalid settings; eInsufficientResources when the minimum workers could not
// all be started (synchronous reservation); eOutOfMemory; other creation
// failures as their exception gives them.
struct IThreadPoolFactory : IObject {
  static constexpr iid_t uuid = 0xFE5341D4u;
  [[nodiscard]] virtual result_t CreateThreadPool(const ThreadPoolSettings* settings,
                                                  IThreadContextGenerator* generator, IThreadPool** out) noexcept = 0;
};

// zyn::IStoppable
//
// Slot 3 Stop(): stops the object's work and returns once it has stopped; 0.
// A second Stop returns 0 at once.
struct IStoppable : IObject {
  static constexpr iid_t uuid = 0xFE614BF3u;
  [[nodiscard]] virtual result_t Stop() noexcept = 0;
};

// zyn::IThreadManagerConstruct
//
// Slot 3 Construct(settings): gives the thread manager its limits, once,
// right after creation and before the manager is shared. eInvalidArgument
// for null; eInsufficientResources for `maximumThreads` above 0x1000000;
// eAlreadyDone when the manager was constructed already;
// eOutOfMemory or a translated system error when its events cannot be made.
struct IThreadManagerConstruct : IObject {
  static constexpr iid_t uuid = 0x9375D75Au;
  [[nodiscard]] virtual result_t Construct(const ThreadManagerSettings* settings) noexcept = 0;
};

// zyn::IThreadManagerOptionA / zyn::IThreadManagerOptionB
//
// Two switches of the thread manager (A starts false, B true). Slot 3
// GetValue(out) and slot 4 SetValue(value) return 0 (eInvalidArgument for a
// null out). Option B is copied into every pool and provider made afterwards
// and from there into their work items; the thread services themselves act
// on neither.
struct IThreadManagerOptionA : IObject {
  static constexpr iid_t uuid = 0x0BC03402u;
  [[nodiscard]] virtual result_t GetValue(bool* value) noexcept = 0;
  [[nodiscard]] virtual result_t SetValue(bool value) noexcept = 0;
};
struct IThreadManagerOptionB : IObject {
  static constexpr iid_t uuid = 0x2DF57E03u;
  [[nodiscard]] virtual result_t GetValue(bool* value) noexcept = 0;
  [[nodiscard]] virtual result_t SetValue(bool value) noexcept = 0;
};

}  // namespace zyn
