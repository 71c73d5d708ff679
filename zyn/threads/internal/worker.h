// zyn/threads/internal/worker.h
//
// What every framework worker thread runs and what its owners share: the
// loop `zyn::ThreadProcedure`, which asks its owner (`zyn::IThreadOwner`: the
// thread manager, a pool or a provider) what to do next; the work item
// `zyn::WorkItem` (a runnable with its `ITaskHandle`), the idle-list record
// `zyn::IdleWaiter` and the steps owners use on them (hand an item to an idle
// thread, take work from a queue, finish an item); the common start of a
// worker (`zyn::RunWorker`); context generators; and the per-thread record of
// the owners a thread works for, which stopping operations check so that
// they never wait for their own thread. Internal to zyn/threads.
//
//   zyn::ThreadState state; state.owner = this; ...
//   zyn::ThreadProcedure(state);   // returns when the owner sets step 0
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "platform/win/sync/handle.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/threads/descriptions.h"
#include "zyn/threads/interfaces.h"

namespace zyn {

class IThreadOwner;

// zyn::SharedBlock
//
// The thread manager's shared reference block {count, locator}: every work
// item and every pool and provider of the manager holds a reference, so the
// locator outlives them all. Reference counted; usable from any thread.
class SharedBlock {
 public:
  // A new block holding `locator` (AddRef'd), count 1; null when memory runs
  // out.
  static SharedBlock* Create(IServiceLocator* locator) noexcept;

  SharedBlock(const SharedBlock&) = delete;
  SharedBlock& operator=(const SharedBlock&) = delete;

  void AddRef() noexcept { m_refs.fetch_add(1, std::memory_order_relaxed); }
  // Frees the block (releasing the locator) with the last reference.
  void Release() noexcept;
  IServiceLocator* locator() const noexcept { return m_locator; }

 private:
  explicit SharedBlock(IServiceLocator* locator) noexcept;
  ~SharedBlock();

  std::atomic<uint32_t> m_refs{1};
  IServiceLocator* const m_locator;  // one reference
};

// zyn::ListLock
//
// The list lock of an owner, in place of a critical section with a spin
// count: it is held for a few list operations only, so a thread that finds it
// taken spins briefly (reading, not writing, the lock word) and nearly always
// gets it without sleeping; only then does it sleep until the holder leaves.
// Not recursive: the owners never enter it twice.
class ListLock {
 public:
  ListLock() noexcept = default;
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;

  void Enter() noexcept;
  void Leave() noexcept;

 private:
  // 0 free, 1 held, 2 held with sleepers.
  std::atomic<uint32_t> m_state{0};
};

// zyn::WorkItem
//
// One runnable handed to an owner, with its task handle. States (atomic; every
// change is a compare-exchange or a store, so racing parties agree):
//   0 pending   created or queued, not given to a thread
//   1 assigned  taken from a queue or handed to an idle thread
//   2 running
//   3 ran       Run has returned
//   5 cancelled before a thread took it
//   6 finished  the thread is done with it and waiters were released
// Transitions: 0 -> 1 -> 2 -> 3 -> 6, and 0 -> 5 by Cancel. The done event
// exists only once somebody waits. Reference counted (starts at 1, the
// creator's); the queue, the waiter an item is handed to and the running
// thread each hold one.
class WorkItem final : public ITaskHandle {
 public:
  static constexpr uint32_t kPending = 0;
  static constexpr uint32_t kAssigned = 1;
  static constexpr uint32_t kRunning = 2;
  static constexpr uint32_t kRan = 3;
  static constexpr uint32_t kCancelled = 5;
  static constexpr uint32_t kFinished = 6;

  // zyn::WorkItem::Create()
  //
  // A pending item holding `runnable` (AddRef'd), a reference to `shared`
  // (may be null) and `option_b`; with `capture_description` it also keeps the
  // calling thread's description (at most 63 units; empty when descriptions
  // are not offered) and runs under it. eOutOfMemory when it cannot be made.
  [[nodiscard]] static result_t Create(IRunnable* runnable, SharedBlock* shared, bool option_b,
                                       bool capture_description, WorkItem** out) noexcept;

  // IObject: the item's own count; QueryInterface answers ITaskHandle::uuid only.
  uint32_t AddRef() noexcept override { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() noexcept override;
  result_t QueryInterface(iid_t iid, void** out) noexcept override;

  // ITaskHandle (see zyn/threads/interfaces.h).
  result_t Wait() noexcept override;
  result_t WaitFor(uint32_t milliseconds) noexcept override;
  result_t Cancel() noexcept override;

  // Owner side.
  uint32_t state() const noexcept { return m_state.load(); }
  bool TrySwitch(uint32_t from, uint32_t to) noexcept { return m_state.compare_exchange_strong(from, to); }
  bool option_b() const noexcept { return m_optionB != 0; }
  bool has_description() const noexcept { return m_hasDescription != 0; }
  const char16_t* description() const noexcept { return m_description; }

  // zyn::WorkItem::Run()
  //
  // Runs the item on the calling thread, as a worker does (1 -> 2, Run with
  // `context` under the item's description, 3); an item not in state 1 is
  // skipped. An exception from the runnable is traced into `tracer`.
  void Run(uint64_t context, ITracer* tracer) noexcept;

  // zyn::WorkItem::Finish()
  //
  // The running thread is done with the item: 3 -> 6, waiters are released
  // (also for a cancelled item), and the caller's reference is dropped.
  void Finish() noexcept;

  // Queue membership (the next item), guarded by the owning queue's lock.
  WorkItem* m_next = nullptr;

  // Item blocks are recycled: a submitter allocates every item and the
  // workers free them, which through the heap would make each submission
  // contend for the heap's lock with the freeing workers. A freed block goes
  // onto a process-wide stack (bounded); an allocating thread takes the
  // whole stack into a list of its own and draws from that.
  static void* operator new(size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* block) noexcept;
  static void operator delete(void* block, const std::nothrow_t&) noexcept { operator delete(block); }

 private:
  WorkItem(IRunnable* runnable, SharedBlock* shared, bool option_b) noexcept;
  ~WorkItem();
  result_t WaitDone(uint32_t milliseconds, bool limited) noexcept;
  void SignalDone() noexcept;

  IRunnable* m_runnable;                     // the item's reference; cleared once run or cancelled
  SharedBlock* m_shared;                     // one reference, may be null
  std::atomic<win::HANDLE> m_done{nullptr};  // manual-reset, made by the first waiter
  std::atomic<uint32_t> m_state{kPending};
  std::atomic<uint32_t> m_refs{1};
  uint8_t m_optionB;
  uint8_t m_hasDescription = 0;
  char16_t m_description[thread_descriptions::kMaxCapturedDescription + 1] = {};
};

// zyn::WorkQueue
//
// A queue of work items (appended at the tail, taken from the head) holding
// one reference to each. Singly linked, so that appending and taking touch
// one item besides the queue while the list lock is held. Guarded by its
// owner's list lock.
class WorkQueue {
 public:
  WorkQueue() = default;
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  bool empty() const noexcept { return m_head == nullptr; }
  // Appends `item` and takes a reference for the queue.
  void PushBack(WorkItem* item) noexcept;
  // Unlinks the head; the queue's reference goes to the caller. Null when empty.
  WorkItem* PopFront() noexcept;
  // Unlinks `item` when it is still queued (a search: only failure paths use
  // it); true (with the queue's reference handed to the caller) when it was.
  bool Remove(WorkItem* item) noexcept;
  // Hands the whole queue over (a chain through m_next, references included).
  WorkItem* TakeAll() noexcept;

 private:
  WorkItem* m_head = nullptr;
  WorkItem* m_tail = nullptr;
};

// Releases every item of a chain from WorkQueue::TakeAll; cancels those still
// pending first, so their tasks are released and their waiters return.
void CancelChain(WorkItem* chain, uint32_t* taken) noexcept;

// zyn::WithdrawQueued()
//
// After the thread start meant for the queued `item` failed: cancels the item
// and, when that works, takes it off `queue` under `lock`, releasing the
// queue's reference when it was still there (then *dequeued, when given, is
// true). True when cancelled; false when a worker took the item meanwhile
// (nothing changed): the caller goes on as if the start had worked.
bool WithdrawQueued(ListLock& lock, WorkQueue& queue, WorkItem* item, bool* dequeued = nullptr) noexcept;

// zyn::IdleWaiter
//
// One per worker thread, reused while it lives: the thread's membership of
// its owner's idle list. States: 0 dropped (the thread left), 1 waiting,
// 2 claimed (taken off the list by a giver or by a stop), 3 signalled (the
// item, or none, has been handed over). A giver writes `item` before the
// 2 -> 3 switch. The word also carries a flag saying that the thread is
// blocked on its event, so that a giver signals the event only then; a thread
// that sees 3 while it spins needs no wake-up.
struct IdleWaiter {
  static constexpr uint32_t kDropped = 0;
  static constexpr uint32_t kWaiting = 1;
  static constexpr uint32_t kClaimed = 2;
  static constexpr uint32_t kSignalled = 3;
  static constexpr uint32_t kStateMask = 0x7;
  static constexpr uint32_t kBlocked = 0x8;

  uint32_t state() const noexcept { return word.load() & kStateMask; }
  // Switches the state, keeping the blocked flag; false when it was not `from`.
  bool TrySwitch(uint32_t from, uint32_t to) noexcept;

  // Idle-list membership, guarded by the owner's list lock.
  IdleWaiter* prev = nullptr;
  IdleWaiter* next = nullptr;
  bool listed = false;

  win::HANDLE event = nullptr;  // the thread's event (borrowed)
  WorkItem* item = nullptr;     // the handed item with a reference, or null
  std::atomic<uint32_t> word{kWaiting};
};

// zyn::IdleList
//
// The idle threads of an owner, newest at the head. Guarded by the owner's
// list lock.
class IdleList {
 public:
  IdleList() = default;
  IdleList(const IdleList&) = delete;
  IdleList& operator=(const IdleList&) = delete;

  void PushFront(IdleWaiter* waiter) noexcept;
  IdleWaiter* PopFront() noexcept;
  void Remove(IdleWaiter* waiter) noexcept;
  size_t size() const noexcept { return m_size; }

  // Takes waiters off the head until one switches from 1 to 2 and returns it;
  // dropped ones met on the way are freed. Null when none is waiting.
  IdleWaiter* ClaimLocked() noexcept;
  // Claims up to `n` waiters as ClaimLocked does, into a chain through their
  // `next` links, for WakeChain after unlocking. Null when none is waiting.
  IdleWaiter* ClaimChainLocked(uint32_t n) noexcept;

 private:
  IdleWaiter* m_head = nullptr;
  IdleWaiter* m_tail = nullptr;
  size_t m_size = 0;
};

// zyn::HandOver()
//
// Completes a claim (the waiter is in state 2 and off the list): puts `item`
// (may be null: a wake-up without work) into the waiter with its own
// reference, switching the item from 0 to 1, then switches the waiter from 2
// to 3 and signals its thread when it is blocked. The waiter must not be
// touched afterwards.
void HandOver(IdleWaiter* waiter, WorkItem* item) noexcept;

// zyn::WakeChain(): hands "no work" (HandOver with null) to each waiter of a
// chain from IdleList::ClaimChainLocked; each then takes what is still queued,
// or leaves.
void WakeChain(IdleWaiter* chain) noexcept;

// zyn::ThreadState
//
// One worker's state, on its stack. `step`: 0 leave, 1 wait without limit,
// 2 wait with `timeout`, 3 ask the owner for work, 4 run the current item.
struct ThreadState {
  static constexpr uint32_t kLeave = 0;
  static constexpr uint32_t kWaitForever = 1;
  static constexpr uint32_t kWaitTimed = 2;
  static constexpr uint32_t kAskOwner = 3;
  static constexpr uint32_t kRunItem = 4;

  ITracer* tracer = nullptr;                     // one reference, may be null
  SharedBlock* shared = nullptr;                 // one reference, may be null
  IThreadContextGenerator* generator = nullptr;  // one reference, may be null
  uint64_t context = 0;
  bool has_context = false;
  win::HANDLE event = nullptr;  // auto-reset, made on first use
  WorkItem* current = nullptr;  // the thread's reference
  IThreadOwner* owner = nullptr;
  IdleWaiter* waiter = nullptr;  // owned by the thread unless listed as dropped
  uint32_t timeout = 0;          // milliseconds
  uint32_t step = kAskOwner;
};

// zyn::IThreadOwner
//
// What a worker asks its owner; internal, no reference counting. Called on
// the worker thread only, in slot order:
//   OnThreadStart     once, before the loop; a failure ends the thread
//   OnThreadNotStarted for every counted thread that could not be started
//                     (any thread)
//   NextWork          at step 3: sets the next step
//   OnWakeUp          after a giver switched the waiter to 3
//   OnIdleTimeout     after a wait with time-out ran out
//   OnWaitFailed      after a wait was abandoned or failed
//   OnThreadExit      once, after the loop
//   GetName           "ThreadManager", "ThreadPool2", "ThreadProvider"
class IThreadOwner {
 public:
  [[nodiscard]] virtual result_t OnThreadStart(ThreadState& state) noexcept = 0;
  virtual void OnThreadNotStarted() noexcept = 0;
  virtual void NextWork(ThreadState& state) noexcept = 0;
  virtual void OnWakeUp(IdleWaiter& waiter, ThreadState& state) noexcept = 0;
  virtual void OnIdleTimeout(IdleWaiter& waiter, ThreadState& state) noexcept = 0;
  virtual void OnWaitFailed(IdleWaiter& waiter, ThreadState& state) noexcept = 0;
  virtual void OnThreadExit(ThreadState& state) noexcept = 0;
  virtual const char* GetName() const noexcept = 0;

 protected:
  ~IThreadOwner() = default;
};

// zyn::OwnerPart
//
// The IThreadOwner of an owner class, kept as a member that forwards to the
// owner's non-virtual functions of the same names. The owner's destructor
// joins its workers; while it does, the workers still call the owner, and a
// member's dispatch stays untouched until the destructor's body has ended
// (a base's would be rewritten as the destructor begins). A base class that
// holds the part for its derived owner names itself as `Holder`: the part
// keeps the base's pointer and converts it only when a worker calls, by
// which time the owner is whole.
template <typename Owner, typename Holder = Owner>
class OwnerPart final : public IThreadOwner {
 public:
  explicit OwnerPart(Holder* holder) noexcept : m_holder(holder) {}
  OwnerPart(const OwnerPart&) = delete;
  OwnerPart& operator=(const OwnerPart&) = delete;

  result_t OnThreadStart(ThreadState& state) noexcept override { return owner()->OnThreadStart(state); }
  void OnThreadNotStarted() noexcept override { owner()->OnThreadNotStarted(); }
  void NextWork(ThreadState& state) noexcept override { owner()->NextWork(state); }
  void OnWakeUp(IdleWaiter& waiter, ThreadState& state) noexcept override { owner()->OnWakeUp(waiter, state); }
  void OnIdleTimeout(IdleWaiter& waiter, ThreadState& state) noexcept override {
    owner()->OnIdleTimeout(waiter, state);
  }
  void OnWaitFailed(IdleWaiter& waiter, ThreadState& state) noexcept override { owner()->OnWaitFailed(waiter, state); }
  void OnThreadExit(ThreadState& state) noexcept override { owner()->OnThreadExit(state); }
  const char* GetName() const noexcept override { return owner()->GetName(); }

 private:
  Owner* owner() const noexcept { return static_cast<Owner*>(m_holder); }

  Holder* const m_holder;
};

// zyn::ThreadProcedure()
//
// The worker loop: OnThreadStart (a failure is traced at level 300 "Thread
// procedure of a new thread cannot be initialized." and ends it), then steps
// until the owner sets step 0; clears the owner. While it runs the thread
// counts as a worker of the owner (RunsOnWorkerOf).
void ThreadProcedure(ThreadState& state) noexcept;

// zyn::PrepareIdleWaiter()
//
// Makes the thread's event and waiter on first use and sets the waiter to 1.
// False when either cannot be made (the thread cannot wait and should leave).
bool PrepareIdleWaiter(ThreadState& state) noexcept;

// zyn::FreeIdleWaiter(): frees the thread's waiter (not listed) and forgets it.
void FreeIdleWaiter(ThreadState& state) noexcept;

// zyn::FinishPreviousItem(): finishes the thread's current item, if any.
void FinishPreviousItem(ThreadState& state) noexcept;

// zyn::TakeHandedItem()
//
// In OnWakeUp: when the giver handed `waiter` an item, the waiter's reference
// becomes the thread's current item, the next step is to run it, and the
// result is true. False for a wake-up without work.
bool TakeHandedItem(IdleWaiter& waiter, ThreadState& state) noexcept;

// zyn::LeaveIdleListLocked()
//
// The end of an idle wait that lets the thread go. Called with `lock` held,
// which it leaves. When `waiter` is still waiting, it is taken off `idle` at
// once (records of threads that left never pile up behind the live ones),
// `thread_count` is lowered and the thread leaves; when a giver claimed it
// meanwhile, the thread waits without limit for the hand-over.
void LeaveIdleListLocked(ListLock& lock, IdleList& idle, std::atomic<uint32_t>& thread_count, IdleWaiter& waiter,
                         ThreadState& state) noexcept;

// zyn::TakeWork()
//
// Takes work for the calling worker. Under `lock` the head of `queue` is
// unlinked; when the queue is empty, `when_empty()` runs, still under the
// lock (it lists the thread as idle when it should), and the result is false.
// The unlinked item is switched from 0 to 1 after the lock is left (so the
// lock is held for the unlinking only) and becomes the thread's current item
// with the queue's reference (true); one that does not switch (it was
// cancelled) is released, counted in `*dropped`, and the next one is taken.
template <typename WhenEmpty>
bool TakeWork(ListLock& lock, WorkQueue& queue, ThreadState& state, uint32_t* dropped,
              WhenEmpty&& when_empty) noexcept {
  for (;;) {
    lock.Enter();
    WorkItem* item = queue.PopFront();
    if (item == nullptr) when_empty();
    lock.Leave();
    if (item == nullptr) return false;
    if (item->TrySwitch(WorkItem::kPending, WorkItem::kAssigned)) {
      state.current = item;
      return true;
    }
    item->Release();
    ++*dropped;
  }
}

// zyn::InstallContextGenerator()
//
// Makes `generator` (may be null) the thread's context generator: the old
// context is given back, the new one created. 0; a CreateContext failure is
// returned; an exception is traced at level 300 "ThreadProcedure cannot
// install new context generator for the thread" and gives eUnexpected.
[[nodiscard]] result_t InstallContextGenerator(ThreadState& state, IThreadContextGenerator* generator) noexcept;

// zyn::WorkerLauncher
//
// What a worker needs to start: the start block of the thread manager or the
// starter of a pool or provider.
class WorkerLauncher {
 public:
  virtual IThreadOwner* LaunchOwner() noexcept = 0;
  virtual IServiceLocator* LaunchLocator() noexcept = 0;
  virtual SharedBlock* LaunchSharedBlock() noexcept = 0;
  // Workers still to be started by the chain of starting workers.
  virtual std::atomic<uint32_t>& PreStartCount() noexcept = 0;
  // Starts one more worker the same way.
  [[nodiscard]] virtual result_t StartNextWorker() noexcept = 0;

 protected:
  ~WorkerLauncher() = default;
};

// zyn::RunWorker()
//
// The common life of a worker on the calling thread: sets the description
// "thread manager" (when offered), takes the tracer, starts the next worker
// of the pre-start chain (on failure the chain is cleared and
// OnThreadNotStarted runs for the failed worker and each one still to come),
// runs ThreadProcedure, calls OnThreadExit and gives back what it took.
void RunWorker(WorkerLauncher& launcher) noexcept;

// zyn::RunsOnWorkerOf()
//
// True when the calling thread is running the loop of `owner` (directly or
// as a worker borrowed by it). Threads that run no loop match no owner.
bool RunsOnWorkerOf(const IThreadOwner* owner) noexcept;

// The description every worker thread bears.
inline constexpr char16_t kWorkerDescription[] = u"thread manager";

// zyn::LowerCountAbove()
//
// Lowers `count` by one while it is above `floor`; false when it is not.
bool LowerCountAbove(std::atomic<uint32_t>& count, uint32_t floor) noexcept;

// zyn::RaiseCountBelow()
//
// Raises `count` by one while it is below `limit`; false when it is not.
bool RaiseCountBelow(std::atomic<uint32_t>& count, uint32_t limit) noexcept;

// zyn::ResultOfLastError()
//
// The result of a failed platform call that left its reason in the last
// error, never a success: a last error that translates to success gives
// ePlatformError.
[[nodiscard]] result_t ResultOfLastError() noexcept;

}  // namespace zyn
