// zyn/threads/thread_pool.cpp
//
// Thread pools and thread providers on threads borrowed from the manager.
#include "zyn/threads/thread_pool.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "platform/win/core/error.h"
#include "platform/win/sync/event.h"
#include "platform/win/sync/wait.h"
#include "zyn/base/exception.h"
#include "zyn/base/objclient.h"
#include "zyn/base/trace.h"
#include "zyn/services/service_object.h"

namespace zyn {
namespace {

// Creates a C on the process heap (not through the locator's allocator),
// counted as a live object; the caller gets the object's own reference. An
// exception while constructing is turned into a result as every object
// creation does.
template <typename C>
result_t CreateOnProcessHeap(IServiceLocator* locator, C** out) noexcept {
  using Object = detail::AllocatedObject<C>;
  *out = nullptr;
  try {
    void* block = std::malloc(sizeof(Object));
    if (block == nullptr) throw std::bad_alloc();
    // The live-object count goes up before the constructor runs, so a throwing constructor has two
    // things to undo: the inner handler frees the block and lowers the count, then rethrows for
    // the outer one to turn into a result.
    detail::IncrementLiveObjects();
    try {
      *out = ::new (block) Object(nullptr, locator);
    } catch (...) {
      std::free(block);
      detail::DecrementLiveObjects();
      throw;
    }
  } catch (...) {
    return ManageException(locator, services::kConstructionExceptionPrefix);
  }
  return sOk;
}

// A queue length of 0xFFFFFFFF stands for the largest allowed one, so it passes SettingsValid,
// while any other value above kMaxPoolThreads is refused there.
uint32_t QueueLimit(const ThreadPoolSettings& settings) noexcept {
  return settings.taskQueueMaxLength == 0xFFFFFFFFu ? kMaxPoolThreads : settings.taskQueueMaxLength;
}

// A minimum of 0 is valid, a maximum of 0 is not. The minimum needs no upper check of its own
// because it may not exceed the maximum.
bool SettingsValid(const ThreadPoolSettings& settings) noexcept {
  return settings.maximumThreads >= settings.minimumThreads && settings.maximumThreads >= 1 &&
         settings.maximumThreads <= kMaxPoolThreads && QueueLimit(settings) <= kMaxPoolThreads;
}

// Most tasks the pool admits at once, running and queued together. With a queue length of 10 and a
// maximum of 4 threads that is 14, unless kMaxPoolThreads is lower.
uint32_t WorkLimit(const ThreadPoolSettings& settings) noexcept {
  return std::min(QueueLimit(settings) + settings.maximumThreads, kMaxPoolThreads);
}

// Option B of the thread manager the locator offers; false when it cannot be
// read.
bool ReadOptionB(IServiceLocator* locator) noexcept {
  objptr_t<IThreadManager> manager;
  if (ZYN_FAILED(GetInterface(locator, manager)) || !manager) return false;
  objptr_t<IThreadManagerOptionB> option;
  if (ZYN_FAILED(manager->QueryInterface(IThreadManagerOptionB::uuid, option.VoidRef())) || !option) return false;
  bool value = false;
  if (ZYN_FAILED(option->GetValue(&value))) return false;
  return value;
}

}  // namespace

result_t RefuseOnOwnWorker(ITracer* tracer, const char* object, const char* operation) noexcept {
  ZYN_TRACE(tracer, ITracer::tlERR) << object << "::" << operation
                                    << " called on one of its own worker threads, which it would wait for; refused";
  return eInvalidState;
}

// ------------------------------------------------------------ starter

PoolThreadStarter::PoolThreadStarter(IServiceLocator* locator, ThreadPoolCore* core, IThreadOwner* owner,
                                     IThreadProvider* provider, win::HANDLE last_release_event) noexcept
    : m_locator(locator), m_core(core), m_owner(owner), m_provider(provider), m_event(last_release_event) {
  // The locator and the provider are held by reference; the core and the owner are plain pointers,
  // which stay valid because the destructor waits for the workers before the core can go.
  AddRefObject(m_locator);
  AddRefObject(m_provider);
}

PoolThreadStarter::~PoolThreadStarter() {
  // Every worker holds the runnable through the manager's item that runs it,
  // so once the last reference is gone no worker uses this starter, its core
  // or its owner any more.
  if (m_runnable.Release() != 0) (void)win::WaitForSingleObject(m_event, win::INFINITE);
  // Stop waits for this event right after deleting the starter. The event belongs to the core, so
  // it outlives this object.
  win::SetEvent(m_core->m_threadsGone);
  ReleaseObject(m_provider);
  ReleaseObject(m_locator);
}

// The caller must release the reference. While it is held, the destructor's join cannot finish, so
// the starter and its provider reference stay alive.
IRunnable* PoolThreadStarter::TakeRunnableReference() noexcept {
  m_runnable.AddRef();
  return &m_runnable;
}

SharedBlock* PoolThreadStarter::LaunchSharedBlock() noexcept { return m_core->m_shared; }

result_t PoolThreadStarter::StartNextWorker() noexcept { return m_provider->AcquireThread(&m_runnable); }

uint32_t PoolThreadStarter::Runnable::Release() noexcept {
  // Read before the decrement: at 0 the starter's destructor may go on.
  const win::HANDLE event = m_starter->m_event;
  // Reaching 0 frees nothing, since the runnable is a member of the starter; it only lets the join
  // in the starter's destructor go on.
  const uint32_t left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) win::SetEvent(event);
  return left;
}

result_t PoolThreadStarter::Runnable::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  // An iid of 0 is answered like a request for IRunnable. The reference handed out counts for the
  // join like any other.
  if (iid != 0 && iid != IRunnable::uuid) {
    *out = nullptr;
    return eNoInterface;
  }
  AddRef();
  *out = static_cast<IRunnable*>(this);
  return sOk;
}

// One runnable serves all workers of a core: each borrowed thread runs the worker loop here
// against the same starter.
result_t PoolThreadStarter::Runnable::Run(uint64_t /*context*/) noexcept {
  RunWorker(*m_starter);
  return sOk;
}

// ------------------------------------------------------------ core

ThreadPoolCore::ThreadPoolCore() noexcept { win::InitializeCriticalSection(&m_stopLock); }

// Does not stop the workers itself. Both owners call JoinWorkers in their destructors, before the
// core is torn down, so the lists can be emptied here without the list lock.
ThreadPoolCore::~ThreadPoolCore() {
  win::DeleteCriticalSection(&m_stopLock);
  CancelChain(m_queue.TakeAll(), nullptr);
  while (IdleWaiter* waiter = m_idle.PopFront()) delete waiter;
  if (m_shared != nullptr) m_shared->Release();
  if (m_idleEvent != nullptr) win::CloseHandle(m_idleEvent);
  if (m_threadsGone != nullptr) win::CloseHandle(m_threadsGone);
  if (m_starterEvent != nullptr) win::CloseHandle(m_starterEvent);
}

// The events are auto-reset and start unsignalled. A failure halfway leaves the handles created so
// far to the destructor, which checks each one for null.
result_t ThreadPoolCore::Initialize(IServiceLocator* locator, SharedBlock* shared, IThreadProvider* provider,
                                    IThreadOwner* owner) noexcept {
  m_threadsGone = win::CreateEventW(nullptr, false, false, nullptr);
  if (m_threadsGone == nullptr) return ResultOfLastError();
  m_idleEvent = win::CreateEventW(nullptr, false, false, nullptr);
  if (m_idleEvent == nullptr) return ResultOfLastError();
  m_starterEvent = win::CreateEventW(nullptr, false, false, nullptr);
  if (m_starterEvent == nullptr) return ResultOfLastError();
  m_shared = shared;
  if (m_shared != nullptr) m_shared->AddRef();
  m_starter = new (std::nothrow) PoolThreadStarter(locator, this, owner, provider, m_starterEvent);
  if (m_starter == nullptr) return eOutOfMemory;
  // Stored without a reference of its own: the starter holds one. StartWorker and Reserve keep a
  // runnable reference during their call to the provider, so the starter cannot let go of it
  // meanwhile.
  m_provider = provider;
  return sOk;
}

// True just for the call that brings the count to 0. With 3 outstanding, dropping 1 gives false
// and dropping 3 gives true. Dropping 0 gives false even if the count is already 0, so one zero is
// not reported twice.
bool ThreadPoolCore::DropOutstanding(uint32_t n) noexcept {
  if (n == 0) return false;
  return m_outstanding.fetch_sub(n) == n;
}

void ThreadPoolCore::SignalIdle() noexcept {
  // The count reached 0 before this looks for waiters, and a waiter counts
  // itself before it looks at the count: one of the two sees the other.
  if (m_idleWaiters.load() == 0) return;
  // Raised before the event is set, so that a waiter woken by the event finds a changed generation
  // and ends its wait.
  m_idleGeneration.fetch_add(1);
  win::SetEvent(m_idleEvent);
}

// The count goes down before Finish, so whatever Finish lets go on already finds the place free.
// Waiters blocked on the idle event are signalled after Finish has returned.
void ThreadPoolCore::LowerOutstandingAndFinish(uint32_t n, WorkItem* previous) noexcept {
  const bool idle = DropOutstanding(n);
  if (previous != nullptr) previous->Finish();
  if (idle) SignalIdle();
}

void ThreadPoolCore::OnWorkerNotStarted() noexcept {
  // Counted before the outstanding count drops: that drop may wake Reserve, which then compares
  // m_notStarted with the value it read at its start.
  m_notStarted.fetch_add(1);
  m_threadCount.fetch_sub(1);
  LowerOutstanding(1);
}

bool ThreadPoolCore::WithdrawQueued(WorkItem* item) noexcept {
  bool dequeued = false;
  if (!zyn::WithdrawQueued(m_listLock, m_queue, item, &dequeued)) return false;
  // Lowered here only if this call took the item off the queue. Otherwise its place is given back
  // by the code that removes it, such as TakeWork through its dropped count.
  if (dequeued) LowerOutstanding(1);
  return true;
}

// Call with the list lock held and after checking m_stopping there. The reference keeps the
// starter alive once the lock is released, even if Stop begins right then.
IRunnable* ThreadPoolCore::StarterRunnableLocked() noexcept {
  return m_starter != nullptr ? m_starter->TakeRunnableReference() : nullptr;
}

// Consumes the runnable reference on success and on failure. The starting thread counts as one
// outstanding unit, which its first NextWork gives back. The caller has already raised
// m_threadCount and must lower it again if this fails.
result_t ThreadPoolCore::StartWorker(IRunnable* runnable) noexcept {
  if (runnable == nullptr) return eInvalidState;
  m_outstanding.fetch_add(1);
  const result_t r = m_provider->AcquireThread(runnable);
  runnable->Release();
  if (ZYN_FAILED(r)) LowerOutstanding(1);
  return r;
}

result_t ThreadPoolCore::Reserve(uint32_t n, bool async) noexcept {
  // Without this return, n - 1 below would wrap around for n = 0.
  if (n == 0) return sOk;
  const uint32_t not_started_before = m_notStarted.load();
  m_outstanding.fetch_add(n);
  m_threadCount.fetch_add(n);
  // One thread is requested here, and the rest are noted in the starter's pre-start count. For n =
  // 4 the outstanding and thread counts rise by 4 and the pre-start count by 3; a failed request
  // takes all three back.
  m_starter->PreStartCount().fetch_add(n - 1);
  IRunnable* runnable = m_starter->TakeRunnableReference();
  const result_t r = m_provider->AcquireThread(runnable);
  runnable->Release();
  if (ZYN_FAILED(r)) {
    m_starter->PreStartCount().fetch_sub(n - 1);
    m_threadCount.fetch_sub(n);
    LowerOutstanding(n);
    return r;
  }
  if (async) return sOk;
  // Each reserved thread holds one outstanding unit until it reaches its first NextWork or reports
  // that it could not start, so a count of 0 means all of them are settled. An async caller does
  // not learn of threads that fail later.
  WaitUntilIdle();
  return m_notStarted.load() != not_started_before ? eInsufficientResources : sOk;
}

// The event wakes a single waiter per signal, so concurrent callers must be serialised, as
// ThreadPool2::WaitIdle does with its own lock.
void ThreadPoolCore::WaitUntilIdle() noexcept {
  if (m_outstanding.load() == 0) return;
  win::ResetEvent(m_idleEvent);
  const uint64_t generation = m_idleGeneration.load();
  m_idleWaiters.fetch_add(1);
  // A signal left over from an earlier zero of the count does not end the
  // wait: only a zero reached after this call counted itself does.
  while (m_outstanding.load() != 0) {
    if (win::WaitForSingleObject(m_idleEvent, win::INFINITE) != win::WAIT_OBJECT_0) break;
    // A new generation ends the wait even if work has been added since: the pool was idle at some
    // moment after the call began.
    if (m_idleGeneration.load() != generation) break;
  }
  m_idleWaiters.fetch_sub(1);
}

// A second caller blocks on m_stopLock until the first has joined the workers, then finds
// m_stopping set and returns. Calling this on a worker of the same core would wait for itself.
void ThreadPoolCore::Stop() noexcept {
  win::EnterCriticalSection(&m_stopLock);
  if (!m_stopping.load()) {
    Lock();
    // Set under the list lock, so a submitter that checks it there either gets its item in before
    // the stop or is refused.
    m_stopping.store(true);
    IdleWaiter* idle = m_idle.ClaimChainLocked(0xFFFFFFFFu);
    Unlock();
    WakeChain(idle);  // woken workers take what is still queued, or leave
    PoolThreadStarter* starter = m_starter;
    m_starter = nullptr;
    if (starter != nullptr) {
      delete starter;  // joins the workers, then signals m_threadsGone
      (void)win::WaitForSingleObject(m_threadsGone, win::INFINITE);
    }
  }
  win::LeaveCriticalSection(&m_stopLock);
}

void ThreadPoolCore::OnIdleEnd(IdleWaiter& waiter, ThreadState& state, uint32_t floor) noexcept {
  Lock();
  if (m_stopping.load()) {
    // This path has no Unlock of its own; the lock is passed to the helper together with the list.
    LeaveIdleListLocked(m_listLock, m_idle, m_threadCount, waiter, state);
    return;
  }
  // The thread's place in the count is given up first, and only if the count is above the floor.
  // With a floor of 4, a count of 5 drops to 4 and this thread may leave; at 4 it stays.
  if (!LowerCountAbove(m_threadCount, floor)) {
    Unlock();
    state.step = ThreadState::kWaitForever;  // the thread stays, now without time-out
    return;
  }
  // Decides the race with a submitter that has claimed this record but not yet handed over its
  // item. If the switch fails, the claim came first and the thread has to stay for it.
  if (waiter.TrySwitch(IdleWaiter::kWaiting, IdleWaiter::kDropped)) {
    // Taken off the list at once, so records of threads that left never pile
    // up behind the live ones.
    m_idle.Remove(&waiter);
    Unlock();
    FreeIdleWaiter(state);
    state.step = ThreadState::kLeave;
    return;
  }
  m_threadCount.fetch_add(1);  // claimed meanwhile: stay for the hand-over
  Unlock();
  state.step = ThreadState::kWaitForever;
}

// ------------------------------------------------------------ pool

ThreadPool2::ThreadPool2(IServiceLocator* locator) : PoolOwner(locator) {
  win::InitializeCriticalSection(&m_waitIdleLock);
}

ThreadPool2::~ThreadPool2() {
  // Must come first: starting workers use m_generator in OnThreadStart.
  JoinWorkers();
  ReleaseObject(m_generator);
  win::DeleteCriticalSection(&m_waitIdleLock);
}

result_t ThreadPool2::Create(IServiceLocator* locator, SharedBlock* shared, IThreadProvider* manager,
                             const ThreadPoolSettings* settings, IThreadContextGenerator* generator,
                             IThreadPool** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  ThreadPool2* pool = nullptr;
  result_t r = CreateOnProcessHeap(locator, &pool);
  if (ZYN_FAILED(r)) return r;
  // Checked after the object exists, so a failed construction is reported ahead of an invalid
  // argument.
  if (settings == nullptr || !SettingsValid(*settings) || manager == nullptr) {
    pool->Release();
    return eInvalidArgument;
  }
  // All settings and the generator must be in place before Reserve, because the reserved threads
  // start running during that call and read them in OnThreadStart and NextWork.
  pool->m_settings = *settings;
  pool->m_minimum = settings->minimumThreads;
  pool->m_async = settings->asyncReservation;
  pool->m_maximum.store(settings->maximumThreads);
  pool->m_idleTimeout.store(settings->idleTimeout);
  pool->m_workLimit.store(WorkLimit(*settings));
  pool->m_optionB = ReadOptionB(locator);
  r = pool->m_core.Initialize(locator, shared, manager, &pool->m_owner);
  if (ZYN_SUCCEEDED(r)) {
    pool->m_generator = generator;
    AddRefObject(generator);
    r = pool->m_core.Reserve(settings->minimumThreads, settings->asyncReservation);
  }
  if (ZYN_FAILED(r)) {
    // The destructor joins the threads that did start before the failure.
    pool->Release();
    return r;
  }
  *out = static_cast<IThreadPool*>(pool);
  return sOk;
}

result_t ThreadPool2::QueryInterface(iid_t iid, void** out) noexcept {
  return QueryInterfaceByMap<ThreadPool2, services::primary_entry<IThreadPool>, interface_entry<IThreadPool>,
                             interface_entry<IThreadPoolSettings>, interface_entry<IStoppable>>(this, iid, out);
}

uint32_t ThreadPool2::TEST_IdleCount() noexcept {
  m_core.Lock();
  const auto n = static_cast<uint32_t>(m_core.m_idle.size());
  m_core.Unlock();
  return n;
}

// An admitted task takes one outstanding unit, goes to an idle thread or into the queue, and may
// start a new thread. The unit is given back by the NextWork that follows the task, or by whatever
// removes the task from the queue.
result_t ThreadPool2::Submit(IRunnable* task, ITaskHandle** handle) noexcept {
  if (task == nullptr) return eInvalidArgument;
  // Admission: one compare-exchange against the work limit, no lock.
  uint32_t outstanding = m_core.m_outstanding.load();
  do {
    // The limit is read again in each round, so a change by SetSettings takes effect at once. With
    // a limit of 14, the task that finds 13 outstanding gets in and the one that finds 14 is
    // refused.
    if (outstanding >= m_workLimit.load()) return eInsufficientResources;
  } while (!m_core.m_outstanding.compare_exchange_weak(outstanding, outstanding + 1));

  WorkItem* item = nullptr;
  result_t r = WorkItem::Create(task, m_core.m_shared, m_optionB, true, &item);
  if (ZYN_FAILED(r)) {
    m_core.LowerOutstanding(1);
    return r;
  }

  IdleWaiter* waiter = nullptr;
  bool retire_waiter = false;
  IRunnable* starter = nullptr;
  m_core.Lock();
  if (m_core.m_stopping.load()) {
    m_core.Unlock();
    item->Release();
    m_core.LowerOutstanding(1);
    return eInvalidState;
  }
  waiter = m_core.m_idle.ClaimLocked();
  const uint32_t maximum = m_maximum.load();
  // The count can exceed the maximum after SetSettings lowered it. The task is then queued for the
  // remaining threads instead of being given to one that should go.
  if (waiter == nullptr || m_core.m_threadCount.load() > maximum) {
    m_core.m_queue.PushBack(item);
    if (waiter != nullptr) {
      retire_waiter = true;  // the maximum was lowered: this one leaves
    } else if (RaiseCountBelow(m_core.m_threadCount, maximum)) {
      // The new thread's place was counted under the lock, before the thread exists, so parallel
      // submitters cannot pass the maximum. At 3 of 4 threads the first one starts a thread and
      // the next just queues.
      starter = m_core.StarterRunnableLocked();
    }
  }
  m_core.Unlock();

  if (waiter != nullptr) {
    // Woken without an item, the thread goes through OnWakeUp, which lets it leave if the count is
    // still above the maximum and otherwise sends it to the queue.
    HandOver(waiter, retire_waiter ? nullptr : item);
  } else if (starter != nullptr) {
    r = m_core.StartWorker(starter);
    // An old value above 1 means other threads are counted and will reach the queued task, so the
    // failed start is not reported. An old value of 1 means this start was the only hope for it.
    if (ZYN_FAILED(r) && m_core.m_threadCount.fetch_sub(1) == 1) {
      // No worker exists to take the task later.
      if (m_core.WithdrawQueued(item)) {
        item->Release();
        return eInsufficientResources;
      }
      // A worker took it meanwhile: as if the start had worked.
    }
  }
  if (handle != nullptr) {
    *handle = item;  // the creation reference
  } else {
    item->Release();
  }
  return sOk;
}

result_t ThreadPool2::WaitIdle() noexcept {
  // The task calling this holds an outstanding unit until its worker's next NextWork, so the count
  // could not reach 0 while it waits.
  if (RunsOnWorkerOf(&m_owner)) return RefuseOnOwnWorker(m_tracer.get(), GetName(), "WaitIdle");
  win::EnterCriticalSection(&m_waitIdleLock);
  m_core.WaitUntilIdle();
  win::LeaveCriticalSection(&m_waitIdleLock);
  return sOk;
}

// Affects queued tasks only; running ones go on. The queue is emptied under the lock and cancelled
// outside it, so submitters are not held up, and the count drops by what CancelChain reports.
result_t ThreadPool2::CancelAll() noexcept {
  m_core.Lock();
  WorkItem* chain = m_core.m_queue.TakeAll();
  m_core.Unlock();
  uint32_t taken = 0;
  CancelChain(chain, &taken);
  m_core.LowerOutstanding(taken);
  return sOk;
}

result_t ThreadPool2::SetSettings(const ThreadPoolSettings* settings) noexcept {
  if (settings == nullptr || !SettingsValid(*settings)) return eInvalidArgument;
  // Both values were used up by Reserve at creation and cannot be changed afterwards.
  if (settings->minimumThreads != m_minimum || settings->asyncReservation != m_async) return eNotSupported;
  m_core.Lock();
  m_settings = *settings;
  m_idleTimeout.store(settings->idleTimeout);
  m_maximum.store(settings->maximumThreads);
  m_workLimit.store(WorkLimit(*settings));
  // Raising the maximum may call for threads at once. With a new maximum of 6, 5 units outstanding
  // and 2 threads, 3 are added. Lowering it to 4 with 6 threads gives a surplus of 2.
  const uint32_t wanted = std::min(settings->maximumThreads, m_core.m_outstanding.load());
  const uint32_t threads = m_core.m_threadCount.load();
  const uint32_t to_add = wanted > threads ? wanted - threads : 0;
  const uint32_t surplus = threads > settings->maximumThreads ? threads - settings->maximumThreads : 0;
  m_core.Unlock();

  for (uint32_t i = 0; i < to_add; ++i) {
    m_core.Lock();
    IRunnable* starter = nullptr;
    // Checked afresh in each round because the lock is released in between: the pool may be
    // stopping, or submitters may have started enough threads already.
    if (!m_core.m_stopping.load() &&
        RaiseCountBelow(m_core.m_threadCount, std::min(m_maximum.load(), m_core.m_outstanding.load()))) {
      starter = m_core.StarterRunnableLocked();
    }
    m_core.Unlock();
    if (starter == nullptr) break;
    // A failed start ends the loop but not the call with an error: the new settings are already in
    // force.
    if (ZYN_FAILED(m_core.StartWorker(starter))) {
      m_core.m_threadCount.fetch_sub(1);
      break;
    }
  }
  if (surplus > 0) {
    m_core.Lock();
    // Only idle threads need waking. A busy one finds the lowered maximum at its next NextWork.
    IdleWaiter* chain = m_core.m_idle.ClaimChainLocked(surplus);
    m_core.Unlock();
    WakeChain(chain);  // each finds the count above the maximum and leaves
  }
  return sOk;
}

result_t ThreadPool2::GetSettings(ThreadPoolSettings* settings) noexcept {
  if (settings == nullptr) return eInvalidArgument;
  m_core.Lock();
  *settings = m_settings;
  m_core.Unlock();
  return sOk;
}

result_t ThreadPool2::OnThreadStart(ThreadState& state) noexcept {
  const result_t r = InstallContextGenerator(state, m_generator);
  // A worker that cannot start is accounted as never started, so that
  // nobody waits for it to reach its first NextWork.
  if (ZYN_FAILED(r)) OnThreadNotStarted();
  return r;
}

void ThreadPool2::TakeWorkAndDecide(ThreadState& state, WorkItem* previous, uint32_t extra) noexcept {
  // Done before the queue is looked at, so the record is ready to be listed in the callback.
  // Without one the thread cannot wait, and it leaves if it finds no work.
  const bool prepared = PrepareIdleWaiter(state);
  uint32_t dropped = 0;
  bool listed = false;
  bool stopping = false;
  const bool got = TakeWork(m_core.ListLockRef(), m_core.m_queue, state, &dropped, [&] {
    stopping = m_core.m_stopping.load();
    if (!stopping && prepared) {
      // Listing the thread in the same step that finds the queue empty leaves no gap in which a
      // submitter could queue a task and see no idle thread.
      m_core.m_idle.PushFront(state.waiter);
      listed = true;
    }
  });
  // One subtraction covers the items dropped from the queue and the caller's own unit. A finished
  // task plus 2 dropped items lowers the count by 3.
  m_core.LowerOutstandingAndFinish(dropped + extra, previous);

  if (got) {
    state.step = ThreadState::kRunItem;
  } else if (listed) {
    // With a minimum of 2, the second thread waits without limit and a third gets the time-out.
    // The count may change after this look; OnIdleEnd decides again under the lock.
    if (m_core.m_threadCount.load() <= m_minimum) {
      state.step = ThreadState::kWaitForever;
    } else {
      state.step = ThreadState::kWaitTimed;
      state.timeout = m_idleTimeout.load();
    }
  } else {
    m_core.m_threadCount.fetch_sub(1);
    FreeIdleWaiter(state);
    state.step = ThreadState::kLeave;
  }
}

// state.current is the item just run, or null on a thread's first call. Either way one outstanding
// unit is due: the one taken by Submit, or the one StartWorker or Reserve took for the start.
void ThreadPool2::NextWork(ThreadState& state) noexcept {
  WorkItem* previous = state.current;
  state.current = nullptr;
  if (LowerCountAbove(m_core.m_threadCount, m_maximum.load())) {
    // Above a lowered maximum: this thread retires.
    m_core.LowerOutstandingAndFinish(1, previous);
    FreeIdleWaiter(state);
    state.step = ThreadState::kLeave;
    return;
  }
  TakeWorkAndDecide(state, previous, 1);
}

// A wake-up without an item comes from Stop, from a lowered maximum or from Submit retiring a
// thread. No outstanding unit belongs to it, hence the 0 passed below.
void ThreadPool2::OnWakeUp(IdleWaiter& waiter, ThreadState& state) noexcept {
  if (TakeHandedItem(waiter, state)) return;
  if (LowerCountAbove(m_core.m_threadCount, m_maximum.load())) {
    FreeIdleWaiter(state);
    state.step = ThreadState::kLeave;
    return;
  }
  TakeWorkAndDecide(state, nullptr, 0);
}

// ------------------------------------------------------------ provider

ThreadProvider::ThreadProvider(IServiceLocator* locator) : PoolOwner(locator) {}

ThreadProvider::~ThreadProvider() { JoinWorkers(); }

result_t ThreadProvider::Create(IServiceLocator* locator, SharedBlock* shared, IThreadProvider* manager,
                                uint32_t reserved, bool async, bool option_b, IThreadProvider** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  ThreadProvider* provider = nullptr;
  result_t r = CreateOnProcessHeap(locator, &provider);
  if (ZYN_FAILED(r)) return r;
  if (reserved > kMaxPoolThreads) {
    provider->Release();
    return eInsufficientResources;
  }
  // Must be set before Reserve: a new thread compares the count with it, and against 0 it would
  // take itself for an extra thread and leave.
  provider->m_reserved = reserved;
  provider->m_optionB = option_b;
  r = provider->m_core.Initialize(locator, shared, manager, &provider->m_owner);
  if (ZYN_SUCCEEDED(r)) r = provider->m_core.Reserve(reserved, async);
  if (ZYN_FAILED(r)) {
    provider->Release();
    return r;
  }
  *out = static_cast<IThreadProvider*>(provider);
  return sOk;
}

result_t ThreadProvider::QueryInterface(iid_t iid, void** out) noexcept {
  return QueryInterfaceByMap<ThreadProvider, services::primary_entry<IThreadProvider>, interface_entry<IThreadProvider>,
                             interface_entry<IStoppable>>(this, iid, out);
}

// Each request gets its own thread, idle or new; there is no waiting for a busy one. An item is
// queued only together with a raised thread count.
result_t ThreadProvider::AcquireThread(IRunnable* runnable) noexcept {
  if (runnable == nullptr) return eInvalidArgument;
  WorkItem* item = nullptr;
  result_t r = WorkItem::Create(runnable, m_core.m_shared, m_optionB, false, &item);
  if (ZYN_FAILED(r)) return r;
  m_core.m_outstanding.fetch_add(1);

  IdleWaiter* waiter = nullptr;
  IRunnable* starter = nullptr;
  bool at_limit = false;
  m_core.Lock();
  if (m_core.m_stopping.load()) {
    m_core.Unlock();
    item->Release();
    m_core.LowerOutstanding(1);
    return eInvalidState;
  }
  waiter = m_core.m_idle.ClaimLocked();
  if (waiter == nullptr) {
    if (RaiseCountBelow(m_core.m_threadCount, kMaxPoolThreads)) {
      m_core.m_queue.PushBack(item);
      starter = m_core.StarterRunnableLocked();
    } else {
      // The item was never queued here, so its outstanding unit is lowered directly below and not
      // through WithdrawQueued.
      at_limit = true;
    }
  }
  m_core.Unlock();

  if (waiter != nullptr) {
    HandOver(waiter, item);
    item->Release();
    return sOk;
  }
  if (at_limit) {
    item->Release();
    m_core.LowerOutstanding(1);
    return eInsufficientResources;
  }
  r = m_core.StartWorker(starter);
  if (ZYN_FAILED(r)) {
    m_core.m_threadCount.fetch_sub(1);
    // Unlike in Submit, the item is withdrawn even if other threads exist, so the caller learns
    // that no thread could be started. If a worker has taken it already, the request counts as
    // served.
    if (m_core.WithdrawQueued(item)) {
      item->Release();
      return r;
    }
  }
  item->Release();
  return sOk;
}

result_t ThreadProvider::OnThreadStart(ThreadState& /*state*/) noexcept { return sOk; }

void ThreadProvider::TakeWorkAndDecide(ThreadState& state, WorkItem* previous, uint32_t extra) noexcept {
  const bool prepared = PrepareIdleWaiter(state);
  uint32_t dropped = 0;
  bool listed = false;
  bool retire = false;
  const bool got = TakeWork(m_core.ListLockRef(), m_core.m_queue, state, &dropped, [&] {
    if (m_core.m_stopping.load()) return;
    // With 4 reserved threads and a count of 6, two threads that find no work leave and the other
    // four are listed as idle.
    if (LowerCountAbove(m_core.m_threadCount, m_reserved)) {
      retire = true;  // an extra thread: it leaves once it finds no work
    } else if (prepared) {
      m_core.m_idle.PushFront(state.waiter);
      listed = true;
    }
  });
  m_core.LowerOutstandingAndFinish(dropped + extra, previous);

  if (got) {
    state.step = ThreadState::kRunItem;
  } else if (listed) {
    state.step = ThreadState::kWaitForever;  // provider threads never time out
  } else {
    // A retiring thread was already taken off the count in the callback; lowering it again would
    // lose a place.
    if (!retire) m_core.m_threadCount.fetch_sub(1);
    FreeIdleWaiter(state);
    state.step = ThreadState::kLeave;
  }
}

void ThreadProvider::NextWork(ThreadState& state) noexcept {
  WorkItem* previous = state.current;
  state.current = nullptr;
  TakeWorkAndDecide(state, previous, 1);
}

void ThreadProvider::OnWakeUp(IdleWaiter& waiter, ThreadState& state) noexcept {
  // An item handed over still carries the unit AcquireThread took for it, which the NextWork after
  // it gives back. Without an item the thread was woken by Stop and takes what is still queued, or
  // leaves.
  if (TakeHandedItem(waiter, state)) return;
  TakeWorkAndDecide(state, nullptr, 0);
}

}  // namespace zyn
