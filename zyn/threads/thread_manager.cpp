// zyn/threads/thread_manager.cpp
//
// The thread manager: its threads, its owner decisions, and the pools and
// providers it makes.
#include "zyn/threads/thread_manager.h"

#include <new>

#include "platform/win/core/error.h"
#include "platform/win/sync/event.h"
#include "platform/win/sync/thread.h"
#include "platform/win/sync/wait.h"
#include "zyn/base/trace.h"
#include "zyn/threads/thread_pool.h"
#include "zyn/threads/unrecoverable_error.h"

namespace zyn {

// zyn::ThreadStartBlock
//
// One per constructed manager: what its threads start with. The manager holds
// one reference until Stop, every thread one for its life; the last one
// signals the manager's threads-gone event.
class ThreadStartBlock final : public WorkerLauncher {
 public:
  ThreadStartBlock(ThreadManager* manager, IServiceLocator* locator, SharedBlock* shared) noexcept
      : m_manager(manager), m_locator(locator), m_shared(shared) {
    AddRefObject(m_locator);
    m_shared->AddRef();
  }
  ThreadStartBlock(const ThreadStartBlock&) = delete;
  ThreadStartBlock& operator=(const ThreadStartBlock&) = delete;

  void AddRef() noexcept { m_refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // The manager waits for this signal before it goes, so it is still there.
    win::SetEvent(m_manager->m_threadsGone);
    delete this;
  }

  IThreadOwner* LaunchOwner() noexcept override { return &m_manager->m_owner; }
  IServiceLocator* LaunchLocator() noexcept override { return m_locator; }
  SharedBlock* LaunchSharedBlock() noexcept override { return m_shared; }
  std::atomic<uint32_t>& PreStartCount() noexcept override { return m_preStart; }  // always 0 here
  result_t StartNextWorker() noexcept override { return m_manager->StartThread(); }

 private:
  ~ThreadStartBlock() {
    m_shared->Release();
    ReleaseObject(m_locator);
  }

  ThreadManager* const m_manager;    // not counted: the manager outlives its threads
  IServiceLocator* const m_locator;  // one reference
  SharedBlock* const m_shared;       // one reference
  std::atomic<uint32_t> m_preStart{0};
  std::atomic<uint32_t> m_refs{1};  // the manager's
};

namespace {

uint32_t ManagerThreadMain(void* parameter) {
  auto* block = static_cast<ThreadStartBlock*>(parameter);
  RunWorker(*block);
  block->Release();  // last touch of the manager's data
  return 0;
}

}  // namespace

result_t ThreadManager::GetFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept {
  return services::ServiceFactoryEntry<ThreadManager, kThreadManagerClassId>(locator, clsid, out);
}

ThreadManager::ThreadManager(const services::ServiceCreation& creation)
    : ObjectImpl(1), services::ServiceObjectBase(creation) {
  win::InitializeCriticalSection(&m_stopLock);
}

ThreadManager::~ThreadManager() {
  // Stopping joins every thread of the manager, this one included.
  if (RunsOnWorkerOf(&m_owner)) unrecoverable_error();
  StopLocked();
  CancelChain(m_queue.TakeAll(), nullptr);  // releases their runnables
  while (IdleWaiter* waiter = m_idle.PopFront()) delete waiter;
  if (m_threadsGone != nullptr) win::CloseHandle(m_threadsGone);
  if (m_shared != nullptr) m_shared->Release();
  win::DeleteCriticalSection(&m_stopLock);
}

result_t ThreadManager::QueryInterface(iid_t iid, void** out) noexcept {
  using namespace thread_manager_parts;
  return QueryInterfaceByMap<ThreadManager, services::primary_entry<IThreadManager>, interface_entry<IThreadManager>,
                             interface_entry<IThreadManager, IThreadProvider::uuid>,
                             interface_entry<IThreadPoolFactory>, interface_entry<IThreadManagerConstruct>,
                             interface_entry<IStoppable>, interface_entry<OptionAPart, IThreadManagerOptionA::uuid>,
                             interface_entry<OptionBPart, IThreadManagerOptionB::uuid>>(this, iid, out);
}

uint32_t ThreadManager::TEST_IdleCount() noexcept {
  m_listLock.Enter();
  const auto n = static_cast<uint32_t>(m_idle.size());
  m_listLock.Leave();
  return n;
}

result_t ThreadManager::Construct(const ThreadManagerSettings* settings) noexcept {
  if (settings == nullptr) return eInvalidArgument;
  if (settings->maximumThreads > kMaxManagerThreads) return eInsufficientResources;
  int state = kNotConstructed;
  if (!m_constructState.compare_exchange_strong(state, kConstructing)) return eAlreadyDone;

  result_t r = sOk;
  win::HANDLE gone = win::CreateEventW(nullptr, false, false, nullptr);
  SharedBlock* shared = nullptr;
  ThreadStartBlock* start = nullptr;
  if (gone == nullptr) {
    r = ResultOfLastError();
  } else if ((shared = SharedBlock::Create(locator())) == nullptr ||
             (start = new (std::nothrow) ThreadStartBlock(this, locator(), shared)) == nullptr) {
    r = eOutOfMemory;
  }
  if (ZYN_FAILED(r)) {
    if (shared != nullptr) shared->Release();
    if (gone != nullptr) win::CloseHandle(gone);
    m_constructState.store(kNotConstructed);
    return r;
  }
  m_threadsGone = gone;
  m_shared = shared;
  m_start = start;
  m_maximum.store(settings->maximumThreads);
  m_idleTimeout.store(settings->idleTimeout);
  m_constructState.store(kConstructed, std::memory_order_release);
  return sOk;
}

result_t ThreadManager::AcquireThread(IRunnable* runnable) noexcept {
  if (runnable == nullptr) return eInvalidArgument;
  // Before Construct there is neither a limit nor a start block.
  if (m_constructState.load(std::memory_order_acquire) != kConstructed) return eInsufficientResources;
  WorkItem* item = nullptr;
  const result_t created = WorkItem::Create(runnable, m_shared, m_optionB.load(), false, &item);
  if (ZYN_FAILED(created)) return created;

  IdleWaiter* waiter = nullptr;
  bool raised = false;
  m_listLock.Enter();
  if (m_stopping.load()) {
    m_listLock.Leave();
    item->Release();
    return eInvalidState;
  }
  waiter = m_idle.ClaimLocked();
  if (waiter == nullptr && RaiseCountBelow(m_threadCount, m_maximum.load())) {
    raised = true;
    m_queue.PushBack(item);  // for the thread being started, or any that asks first
  }
  m_listLock.Leave();

  if (waiter != nullptr) {
    HandOver(waiter, item);
    item->Release();
    return sOk;
  }
  if (!raised) {
    item->Release();
    return eInsufficientResources;  // all threads busy and the maximum reached
  }
  const result_t started = StartThread();
  if (ZYN_FAILED(started)) {
    m_threadCount.fetch_sub(1);
    if (WithdrawQueued(m_listLock, m_queue, item)) {
      item->Release();
      return started;
    }
    // Another thread took the item meanwhile.
  }
  item->Release();
  return sOk;
}

result_t ThreadManager::StartThread() noexcept {
  ThreadStartBlock* start = m_start;
  if (start == nullptr) return eInvalidState;
  start->AddRef();  // the new thread's
  const uintptr_t handle = win::_beginthreadex(nullptr, 0, &ManagerThreadMain, start, 0, nullptr);
  if (handle == 0) {
    const result_t r = ResultOfLastError();
    start->Release();
    return r;
  }
  win::CloseHandle(reinterpret_cast<win::HANDLE>(handle));  // the thread runs detached
  return sOk;
}

result_t ThreadManager::CreateThreadProvider(uint32_t maximumThreads, bool asyncReservation,
                                             IThreadProvider** out) noexcept {
  return ThreadProvider::Create(locator(), m_shared, static_cast<IThreadManager*>(this), maximumThreads,
                                asyncReservation, m_optionB.load(), out);
}

result_t ThreadManager::CreateThreadPool(const ThreadPoolSettings* settings, IThreadContextGenerator* generator,
                                         IThreadPool** out) noexcept {
  return ThreadPool2::Create(locator(), m_shared, static_cast<IThreadManager*>(this), settings, generator, out);
}

result_t ThreadManager::Stop() noexcept {
  if (RunsOnWorkerOf(&m_owner)) return RefuseOnOwnWorker(tracer(), GetName(), "Stop");
  win::EnterCriticalSection(&m_stopLock);
  StopLocked();
  win::LeaveCriticalSection(&m_stopLock);
  return sOk;
}

void ThreadManager::StopLocked() noexcept {
  if (m_stopping.load()) return;
  m_listLock.Enter();
  m_stopping.store(true);
  IdleWaiter* chain = m_idle.ClaimChainLocked(0xFFFFFFFFu);
  m_listLock.Leave();
  WakeChain(chain);  // each takes an item still queued, or leaves
  ThreadStartBlock* start = m_start;
  m_start = nullptr;
  if (start == nullptr) return;
  start->Release();
  (void)win::WaitForSingleObject(m_threadsGone, win::INFINITE);
  // Each ending thread waited for the one before it; the last one ends the
  // chain.
  if (win::HANDLE last = m_lastExited.exchange(nullptr); last != nullptr) {
    (void)win::WaitForSingleObject(last, win::INFINITE);
    win::CloseHandle(last);
  }
}

// ------------------------------------------------------------ options

result_t ThreadManager::GetOptionA(bool* value) noexcept {
  if (value == nullptr) return eInvalidArgument;
  *value = m_optionA.load();
  return sOk;
}

result_t ThreadManager::SetOptionA(bool value) noexcept {
  m_optionA.store(value);
  return sOk;
}

result_t ThreadManager::GetOptionB(bool* value) noexcept {
  if (value == nullptr) return eInvalidArgument;
  *value = m_optionB.load();
  return sOk;
}

result_t ThreadManager::SetOptionB(bool value) noexcept {
  m_optionB.store(value);
  return sOk;
}

// ------------------------------------------------------------ owner

result_t ThreadManager::OnThreadStart(ThreadState& /*state*/) noexcept { return sOk; }

void ThreadManager::OnThreadNotStarted() noexcept {
  m_notStarted.fetch_add(1);
  m_threadCount.fetch_sub(1);
}

void ThreadManager::NextWork(ThreadState& state) noexcept {
  WorkItem* previous = state.current;
  state.current = nullptr;
  const bool prepared = PrepareIdleWaiter(state);
  uint32_t dropped = 0;
  bool listed = false;
  const bool got = TakeWork(m_listLock, m_queue, state, &dropped, [&] {
    if (!m_stopping.load() && prepared) {
      m_idle.PushFront(state.waiter);
      listed = true;
    }
  });
  if (previous != nullptr) previous->Finish();

  if (got) {
    state.step = ThreadState::kRunItem;
  } else if (listed) {
    state.step = ThreadState::kWaitTimed;
    state.timeout = m_idleTimeout.load();
  } else {
    m_threadCount.fetch_sub(1);
    FreeIdleWaiter(state);
    state.step = ThreadState::kLeave;
  }
}

void ThreadManager::OnWakeUp(IdleWaiter& waiter, ThreadState& state) noexcept {
  if (TakeHandedItem(waiter, state)) return;
  NextWork(state);  // woken without work (Stop): take what is queued, or leave
}

void ThreadManager::LeaveOnIdleEnd(IdleWaiter& waiter, ThreadState& state) noexcept {
  // Decided under the list lock, so that a thread that leaves takes its
  // record off the list at once instead of leaving it there, dropped.
  m_listLock.Enter();
  LeaveIdleListLocked(m_listLock, m_idle, m_threadCount, waiter, state);
}

void ThreadManager::OnIdleTimeout(IdleWaiter& waiter, ThreadState& state) noexcept { LeaveOnIdleEnd(waiter, state); }

void ThreadManager::OnWaitFailed(IdleWaiter& waiter, ThreadState& state) noexcept { LeaveOnIdleEnd(waiter, state); }

void ThreadManager::OnThreadExit(ThreadState& state) noexcept {
  win::HANDLE self = nullptr;
  if (!win::DuplicateHandle(win::GetCurrentProcess(), win::GetCurrentThread(), win::GetCurrentProcess(), &self, 0,
                            false, win::DUPLICATE_SAME_ACCESS)) {
    ZYN_TRACE(state.tracer, ITracer::tlERR)
        << "ThreadManager cannot keep the handle of an ending thread: " << ResultCode(ResultOfLastError());
    return;
  }
  // The thread ends after this one; Stop waits for the last of the chain.
  win::HANDLE previous = m_lastExited.exchange(self);
  if (previous != nullptr) {
    (void)win::WaitForSingleObject(previous, win::INFINITE);
    win::CloseHandle(previous);
  }
}

}  // namespace zyn
