// zyn/threads/worker.cpp
//
// The worker loop, work items, idle waiters and the common start of workers.
#include "zyn/threads/internal/worker.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "platform/win/core/error.h"
#include "platform/win/sync/event.h"
#include "platform/win/sync/wait.h"
#include "zyn/base/trace.h"

namespace zyn {
namespace {

// How long an idle worker watches its waiter before it blocks on its event.
// A task handed over within this time costs the giver no wake-up system call
// and the worker no sleep; the price is up to this much processor time each
// time a worker becomes idle. Only a few workers of the process spin at once,
// the most recently idle ones, which the last-in first-out idle lists hand
// work to first: each spinner draws a ticket, and while more than
// kMaxSpinners spin, one with kMaxSpinners newer tickets after its own stops
// and blocks, leaving the processor to the threads that work.
constexpr std::chrono::microseconds kHandOffSpin{40};
constexpr uint64_t kMaxSpinners = 4;
std::atomic<uint64_t> g_spin_tickets{0};
std::atomic<uint64_t> g_spinning{0};

inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// The owners whose loops run on this thread, innermost first (a pool worker
// runs inside a thread manager's loop).
struct OwnerFrame {
  const IThreadOwner* owner;
  const OwnerFrame* outer;
};
thread_local const OwnerFrame* t_frames = nullptr;

enum class WaitOutcome { kWoken, kTimedOut, kFailed };

// Waits until a giver has switched `waiter` to 3, at most `timeout` ms.
//
// The thread first spins for a short while. Before it blocks it sets the
// blocked flag; a giver's 2 -> 3 switch clears the flag in the same step and
// signals the event only when it was set, so the event is signalled exactly
// when the thread sleeps (or is about to). A wait that ends without the
// hand-over takes the flag back; when the giver took it first, the signal is
// on its way and is consumed here, so it cannot wake a later wait.
WaitOutcome WaitForHandOff(IdleWaiter& waiter, win::HANDLE event, uint32_t timeout) noexcept {
  constexpr uint32_t kMask = IdleWaiter::kStateMask;
  constexpr uint32_t kBlocked = IdleWaiter::kBlocked;
  if (timeout != 0) {
    const std::chrono::microseconds limit =
        timeout == win::INFINITE
            ? kHandOffSpin
            : std::min<std::chrono::microseconds>(kHandOffSpin, std::chrono::milliseconds(timeout));
    g_spinning.fetch_add(1, std::memory_order_relaxed);
    const uint64_t ticket = g_spin_tickets.fetch_add(1, std::memory_order_relaxed) + 1;
    const auto start = std::chrono::steady_clock::now();
    bool handed = false;
    for (uint32_t i = 1;; ++i) {
      if ((waiter.word.load(std::memory_order_acquire) & kMask) == IdleWaiter::kSignalled) {
        handed = true;
        break;
      }
      CpuRelax();
      if (g_spinning.load(std::memory_order_relaxed) > kMaxSpinners &&
          g_spin_tickets.load(std::memory_order_relaxed) - ticket >= kMaxSpinners) {
        break;  // newer spinners took over
      }
      if ((i & 31) == 0 && std::chrono::steady_clock::now() - start >= limit) break;
    }
    g_spinning.fetch_sub(1, std::memory_order_relaxed);
    if (handed) return WaitOutcome::kWoken;
  }
  for (;;) {
    uint32_t word = waiter.word.load();
    for (;;) {
      if ((word & kMask) == IdleWaiter::kSignalled) return WaitOutcome::kWoken;
      if ((word & kBlocked) != 0 || waiter.word.compare_exchange_weak(word, word | kBlocked)) break;
    }
    const uint32_t r = win::WaitForSingleObject(event, timeout);
    if (r == win::WAIT_OBJECT_0) {
      if (waiter.state() == IdleWaiter::kSignalled) return WaitOutcome::kWoken;
      continue;  // a signal left over from an earlier hand-over; wait again
    }
    WaitOutcome outcome = WaitOutcome::kFailed;
    bool spurious = false;
    if (r == win::WAIT_TIMEOUT) {
      outcome = WaitOutcome::kTimedOut;
    } else if (r == win::WAIT_FAILED) {
      const result_t translated = Win32ErrorToResult(win::GetLastError());
      if (translated == 1) {
        outcome = WaitOutcome::kTimedOut;
      } else if (ZYN_SUCCEEDED(translated)) {
        spurious = true;  // a failure that reports no error: look again
      }
    }
    word = waiter.word.load();
    for (;;) {
      if ((word & kBlocked) == 0) {
        // The giver cleared the flag: the hand-over happened and its signal
        // is coming. Take it now.
        (void)win::WaitForSingleObject(event, win::INFINITE);
        return WaitOutcome::kWoken;
      }
      if (waiter.word.compare_exchange_weak(word, word & ~kBlocked)) break;
    }
    if (!spurious) return outcome;
  }
}

}  // namespace

// ------------------------------------------------------------ list lock

constexpr uint32_t kMaxLockPause = 4;

void ListLock::Enter() noexcept {
  uint32_t expected = 0;
  if (m_state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
  // The lock is held for a few list steps (tens of nanoseconds), so the
  // back-off stays short: a long one (a pause costs up to ~140 cycles) would
  // leave the lock free while the waiter still pauses, which a lone submitter
  // racing eight finishing workers pays on every submission.
  uint32_t pause = 1;
  for (int attempt = 0; attempt < 256; ++attempt) {
    for (uint32_t i = 0; i < pause; ++i) CpuRelax();
    pause = std::min<uint32_t>(pause * 2, kMaxLockPause);
    if (m_state.load(std::memory_order_relaxed) != 0) continue;
    expected = 0;
    if (m_state.compare_exchange_weak(expected, 1, std::memory_order_acquire)) return;
  }
  // Marking the lock as having sleepers makes the holder's Leave wake one.
  while (m_state.exchange(2, std::memory_order_acquire) != 0) m_state.wait(2, std::memory_order_relaxed);
}

void ListLock::Leave() noexcept {
  if (m_state.exchange(0, std::memory_order_release) == 2) m_state.notify_one();
}

// ------------------------------------------------------------ shared block

SharedBlock::SharedBlock(IServiceLocator* locator) noexcept : m_locator(locator) { AddRefObject(m_locator); }

SharedBlock::~SharedBlock() { ReleaseObject(m_locator); }

SharedBlock* SharedBlock::Create(IServiceLocator* locator) noexcept { return new (std::nothrow) SharedBlock(locator); }

void SharedBlock::Release() noexcept {
  if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// ------------------------------------------------------------ work items

namespace {

// A recycled item block.
struct FreeBlock {
  FreeBlock* next;
};

#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer every block goes back to the heap, so that a
// use after the last Release is still reported.
constexpr uint32_t kMaxRecycledBlocks = 0;
#else
constexpr uint32_t kMaxRecycledBlocks = 512;
#endif

// Freed blocks of any thread; pushed one by one, taken all at once (neither
// can meet a block that was taken and pushed again in between). The count is
// about how many blocks the stack holds; both share one cache line, the one
// every free and every refill touches.
struct alignas(64) RecycledBlocks {
  std::atomic<FreeBlock*> head{nullptr};
  std::atomic<uint32_t> count{0};
};
RecycledBlocks g_recycled;

// The calling thread's blocks, taken from the stack; freed when it ends.
struct SpareBlocks {
  FreeBlock* head = nullptr;
  bool gone = false;  // the thread is ending: allocate from the heap
  ~SpareBlocks() {
    gone = true;
    while (FreeBlock* block = head) {
      head = block->next;
      ::operator delete(block);
    }
  }
};
thread_local SpareBlocks t_spare;

}  // namespace

void* WorkItem::operator new(size_t size, const std::nothrow_t&) noexcept {
  if (kMaxRecycledBlocks != 0 && !t_spare.gone) {
    FreeBlock* block = t_spare.head;
    if (block == nullptr && g_recycled.head.load(std::memory_order_relaxed) != nullptr) {
      block = g_recycled.head.exchange(nullptr, std::memory_order_acquire);
      // The chain is this thread's now: count it off the stack once, so that
      // drawing a block touches no shared line.
      uint32_t taken = 0;
      for (const FreeBlock* at = block; at != nullptr; at = at->next) ++taken;
      g_recycled.count.fetch_sub(taken, std::memory_order_relaxed);
    }
    if (block != nullptr) {
      t_spare.head = block->next;
      return block;
    }
  }
  return ::operator new(size, std::nothrow);
}

void WorkItem::operator delete(void* block) noexcept {
  if (block == nullptr) return;
  if (kMaxRecycledBlocks != 0 && g_recycled.count.load(std::memory_order_relaxed) < kMaxRecycledBlocks) {
    g_recycled.count.fetch_add(1, std::memory_order_relaxed);
    auto* free_block = static_cast<FreeBlock*>(block);
    FreeBlock* head = g_recycled.head.load(std::memory_order_relaxed);
    do {
      free_block->next = head;
    } while (
        !g_recycled.head.compare_exchange_weak(head, free_block, std::memory_order_release, std::memory_order_relaxed));
    return;
  }
  ::operator delete(block);
}

WorkItem::WorkItem(IRunnable* runnable, SharedBlock* shared, bool option_b) noexcept
    : m_runnable(runnable), m_shared(shared), m_optionB(option_b ? 1 : 0) {
  AddRefObject(m_runnable);
  if (m_shared != nullptr) m_shared->AddRef();
}

WorkItem::~WorkItem() {
  ReleaseObject(m_runnable);
  if (m_shared != nullptr) m_shared->Release();
  if (win::HANDLE done = m_done.load(); done != nullptr) win::CloseHandle(done);
}

result_t WorkItem::Create(IRunnable* runnable, SharedBlock* shared, bool option_b, bool capture_description,
                          WorkItem** out) noexcept {
  *out = nullptr;
  auto* item = new (std::nothrow) WorkItem(runnable, shared, option_b);
  if (item == nullptr) return eOutOfMemory;
  if (capture_description) {
    thread_descriptions::CaptureCurrent(item->m_description);
    item->m_hasDescription = 1;  // set even for an empty description
  }
  *out = item;
  return sOk;
}

uint32_t WorkItem::Release() noexcept {
  const uint32_t left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

result_t WorkItem::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  if (iid != ITaskHandle::uuid) {
    *out = nullptr;
    return eNoInterface;
  }
  AddRef();
  *out = static_cast<ITaskHandle*>(this);
  return sOk;
}

void WorkItem::SignalDone() noexcept {
  if (win::HANDLE done = m_done.load(); done != nullptr) win::SetEvent(done);
}

result_t WorkItem::WaitDone(uint32_t milliseconds, bool limited) noexcept {
  auto done_now = [this] {
    const uint32_t s = m_state.load();
    return s == kCancelled || s == kFinished;
  };
  if (done_now()) return sOk;
  win::HANDLE event = m_done.load();
  if (event == nullptr) {
    win::HANDLE mine = win::CreateEventW(nullptr, true, false, nullptr);
    if (mine == nullptr) return ResultOfLastError();
    win::HANDLE expected = nullptr;
    if (m_done.compare_exchange_strong(expected, mine)) {
      event = mine;
    } else {
      win::CloseHandle(mine);  // another waiter was first; use its event
      event = expected;
    }
  }
  // The finisher changes the state before it looks for the event, and this
  // looks at the state after the event is in place: one of the two sees the
  // other.
  if (done_now()) return sOk;
  switch (win::WaitForSingleObject(event, milliseconds)) {
    case win::WAIT_OBJECT_0:
      return sOk;
    case win::WAIT_ABANDONED:
      return eWaitAbandoned;
    case win::WAIT_TIMEOUT:
      return eTimeout;
    default: {
      const result_t translated = Win32ErrorToResult(win::GetLastError());
      if (limited && translated == 1) return eTimeout;
      return ZYN_FAILED(translated) ? translated : ePlatformError;
    }
  }
}

result_t WorkItem::Wait() noexcept { return WaitDone(win::INFINITE, false); }

result_t WorkItem::WaitFor(uint32_t milliseconds) noexcept { return WaitDone(milliseconds, true); }

result_t WorkItem::Cancel() noexcept {
  uint32_t expected = kPending;
  if (m_state.compare_exchange_strong(expected, kCancelled)) {
    IRunnable* runnable = m_runnable;
    m_runnable = nullptr;
    ReleaseObject(runnable);
    SignalDone();
    return sOk;
  }
  return expected == kCancelled ? sOk : eInvalidState;
}

void WorkItem::Run(uint64_t context, ITracer* tracer) noexcept {
  if (!TrySwitch(kAssigned, kRunning)) return;  // cancelled meanwhile
  AddRef();                                     // the working reference
  IRunnable* runnable = m_runnable;
  m_runnable = nullptr;
  char16_t* saved = nullptr;
  bool described = false;
  if (m_hasDescription != 0 && thread_descriptions::Offered()) {
    saved = thread_descriptions::SaveCurrent();
    // Without the thread's own description there is nothing to put back, so
    // the thread keeps it.
    if (saved != nullptr && std::u16string_view(saved) != std::u16string_view(m_description)) {
      thread_descriptions::SetCurrent(m_description);
      described = true;
    }
  }
  try {
    (void)runnable->Run(context);
  } catch (...) {
    ZYN_TRACE(tracer, ITracer::tlERR) << "ThreadProcedure caught an exception from the runnable task";
  }
  if (described) thread_descriptions::SetCurrent(saved);
  thread_descriptions::FreeSaved(saved);
  runnable->Release();
  m_state.store(kRan);
  Release();
}

void WorkItem::Finish() noexcept {
  uint32_t expected = kRan;
  if (m_state.compare_exchange_strong(expected, kFinished) || expected == kCancelled) SignalDone();
  Release();
}

// ------------------------------------------------------------ queues and lists

void WorkQueue::PushBack(WorkItem* item) noexcept {
  item->AddRef();
  item->m_next = nullptr;
  if (m_tail != nullptr) {
    m_tail->m_next = item;
  } else {
    m_head = item;
  }
  m_tail = item;
}

WorkItem* WorkQueue::PopFront() noexcept {
  WorkItem* item = m_head;
  if (item != nullptr) {
    m_head = item->m_next;
    if (m_head == nullptr) m_tail = nullptr;
  }
  return item;
}

bool WorkQueue::Remove(WorkItem* item) noexcept {
  WorkItem* before = nullptr;
  for (WorkItem* at = m_head; at != nullptr; before = at, at = at->m_next) {
    if (at != item) continue;
    if (before != nullptr) {
      before->m_next = at->m_next;
    } else {
      m_head = at->m_next;
    }
    if (m_tail == at) m_tail = before;
    return true;
  }
  return false;
}

WorkItem* WorkQueue::TakeAll() noexcept {
  WorkItem* chain = m_head;
  m_head = m_tail = nullptr;
  return chain;
}

void CancelChain(WorkItem* chain, uint32_t* taken) noexcept {
  while (chain != nullptr) {
    WorkItem* next = chain->m_next;
    (void)chain->Cancel();  // items a thread took already are only dropped
    chain->Release();
    if (taken != nullptr) ++*taken;
    chain = next;
  }
}

bool WithdrawQueued(ListLock& lock, WorkQueue& queue, WorkItem* item, bool* dequeued) noexcept {
  if (dequeued != nullptr) *dequeued = false;
  if (item->Cancel() != sOk) return false;
  lock.Enter();
  const bool removed = queue.Remove(item);
  lock.Leave();
  if (removed) item->Release();  // the queue's reference
  if (dequeued != nullptr) *dequeued = removed;
  return true;
}

bool IdleWaiter::TrySwitch(uint32_t from, uint32_t to) noexcept {
  uint32_t word_now = word.load();
  while ((word_now & kStateMask) == from) {
    if (word.compare_exchange_weak(word_now, (word_now & ~kStateMask) | to)) return true;
  }
  return false;
}

void IdleList::PushFront(IdleWaiter* waiter) noexcept {
  waiter->prev = nullptr;
  waiter->next = m_head;
  waiter->listed = true;
  if (m_head != nullptr) {
    m_head->prev = waiter;
  } else {
    m_tail = waiter;
  }
  m_head = waiter;
  ++m_size;
}

void IdleList::Remove(IdleWaiter* waiter) noexcept {
  if (!waiter->listed) return;
  if (waiter->prev != nullptr) {
    waiter->prev->next = waiter->next;
  } else {
    m_head = waiter->next;
  }
  if (waiter->next != nullptr) {
    waiter->next->prev = waiter->prev;
  } else {
    m_tail = waiter->prev;
  }
  waiter->prev = waiter->next = nullptr;
  waiter->listed = false;
  --m_size;
}

IdleWaiter* IdleList::PopFront() noexcept {
  IdleWaiter* waiter = m_head;
  if (waiter != nullptr) Remove(waiter);
  return waiter;
}

IdleWaiter* IdleList::ClaimLocked() noexcept {
  while (IdleWaiter* waiter = PopFront()) {
    if (waiter->TrySwitch(IdleWaiter::kWaiting, IdleWaiter::kClaimed)) return waiter;
    if (waiter->state() == IdleWaiter::kDropped) delete waiter;  // its thread has left
  }
  return nullptr;
}

IdleWaiter* IdleList::ClaimChainLocked(uint32_t n) noexcept {
  IdleWaiter* chain = nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    IdleWaiter* waiter = ClaimLocked();
    if (waiter == nullptr) break;
    waiter->next = chain;
    chain = waiter;
  }
  return chain;
}

void HandOver(IdleWaiter* waiter, WorkItem* item) noexcept {
  if (item != nullptr) {
    item->AddRef();  // the waiter's reference
    (void)item->TrySwitch(WorkItem::kPending, WorkItem::kAssigned);
  }
  waiter->item = item;
  // Read before the switch: once it is made the thread may run on, and its
  // waiter may be gone.
  const win::HANDLE event = waiter->event;
  uint32_t word = waiter->word.load();
  while ((word & IdleWaiter::kStateMask) == IdleWaiter::kClaimed) {
    if (waiter->word.compare_exchange_weak(word, IdleWaiter::kSignalled)) {
      if ((word & IdleWaiter::kBlocked) != 0) win::SetEvent(event);
      return;
    }
  }
}

void WakeChain(IdleWaiter* chain) noexcept {
  while (chain != nullptr) {
    IdleWaiter* next = chain->next;
    chain->next = nullptr;
    HandOver(chain, nullptr);
    chain = next;
  }
}

// ------------------------------------------------------------ the loop

bool PrepareIdleWaiter(ThreadState& state) noexcept {
  if (state.event == nullptr) {
    state.event = win::CreateEventW(nullptr, false, false, nullptr);
    if (state.event == nullptr) return false;
  }
  if (state.waiter == nullptr) {
    state.waiter = new (std::nothrow) IdleWaiter;
    if (state.waiter == nullptr) return false;
  }
  state.waiter->event = state.event;
  state.waiter->item = nullptr;
  state.waiter->word.store(IdleWaiter::kWaiting);
  return true;
}

void FreeIdleWaiter(ThreadState& state) noexcept {
  delete state.waiter;
  state.waiter = nullptr;
}

void FinishPreviousItem(ThreadState& state) noexcept {
  if (state.current == nullptr) return;
  WorkItem* item = state.current;
  state.current = nullptr;
  item->Finish();
}

bool TakeHandedItem(IdleWaiter& waiter, ThreadState& state) noexcept {
  if (waiter.item == nullptr) return false;
  state.current = waiter.item;  // the waiter's reference becomes the thread's
  waiter.item = nullptr;
  state.step = ThreadState::kRunItem;
  return true;
}

void LeaveIdleListLocked(ListLock& lock, IdleList& idle, std::atomic<uint32_t>& thread_count, IdleWaiter& waiter,
                         ThreadState& state) noexcept {
  const bool left = waiter.TrySwitch(IdleWaiter::kWaiting, IdleWaiter::kDropped);
  if (left) idle.Remove(&waiter);
  lock.Leave();
  if (left) {
    thread_count.fetch_sub(1);
    FreeIdleWaiter(state);
    state.step = ThreadState::kLeave;
  } else {
    state.step = ThreadState::kWaitForever;  // a giver claimed it: the hand-over is coming
  }
}

void ThreadProcedure(ThreadState& state) noexcept {
  const OwnerFrame frame{state.owner, t_frames};
  t_frames = &frame;
  if (ZYN_FAILED(state.owner->OnThreadStart(state))) {
    ZYN_TRACE(state.tracer, ITracer::tlERR) << "Thread procedure of a new thread cannot be initialized.";
    state.step = ThreadState::kLeave;
  } else {
    state.step = ThreadState::kAskOwner;
  }
  while (state.step != ThreadState::kLeave) {
    switch (state.step) {
      case ThreadState::kWaitForever:
      case ThreadState::kWaitTimed: {
        if (state.waiter == nullptr) {
          state.step = ThreadState::kLeave;
          break;
        }
        IdleWaiter& waiter = *state.waiter;
        const uint32_t timeout = state.step == ThreadState::kWaitForever ? win::INFINITE : state.timeout;
        switch (WaitForHandOff(waiter, state.event, timeout)) {
          case WaitOutcome::kWoken:
            state.owner->OnWakeUp(waiter, state);
            break;
          case WaitOutcome::kTimedOut:
            state.owner->OnIdleTimeout(waiter, state);
            break;
          default:
            state.owner->OnWaitFailed(waiter, state);
            break;
        }
        break;
      }
      case ThreadState::kAskOwner:
        state.owner->NextWork(state);
        break;
      case ThreadState::kRunItem:
        state.current->Run(state.context, state.tracer);
        state.step = ThreadState::kAskOwner;
        state.owner->NextWork(state);
        break;
      default:
        state.step = ThreadState::kLeave;
        break;
    }
  }
  t_frames = frame.outer;
  state.owner = nullptr;
}

result_t InstallContextGenerator(ThreadState& state, IThreadContextGenerator* generator) noexcept {
  if (generator == state.generator) return sOk;
  try {
    if (state.has_context) {
      state.has_context = false;
      const uint64_t context = state.context;
      state.context = 0;
      state.generator->DestroyContext(context);
    }
    IThreadContextGenerator* old = state.generator;
    state.generator = nullptr;
    ReleaseObject(old);
    if (generator != nullptr) {
      uint64_t context = 0;
      const result_t r = generator->CreateContext(&context);
      if (ZYN_FAILED(r)) return r;
      state.context = context;
      state.has_context = true;
      generator->AddRef();
      state.generator = generator;
    }
    return sOk;
  } catch (...) {
    ZYN_TRACE(state.tracer, ITracer::tlERR) << "ThreadProcedure cannot install new context generator for the thread";
    return eUnexpected;
  }
}

void RunWorker(WorkerLauncher& launcher) noexcept {
  IThreadOwner* const owner = launcher.LaunchOwner();
  if (owner == nullptr) return;
  thread_descriptions::SetCurrent(kWorkerDescription);
  ThreadState state;
  if (IServiceLocator* locator = launcher.LaunchLocator(); locator != nullptr) {
    void* tracer = nullptr;
    if (ZYN_SUCCEEDED(locator->GetInterface(ITracer::uuid, 0, &tracer))) state.tracer = static_cast<ITracer*>(tracer);
  }
  state.shared = launcher.LaunchSharedBlock();
  if (state.shared != nullptr) state.shared->AddRef();

  // Reserved workers start one another: each takes one from the count and
  // starts the next before it enters its loop.
  std::atomic<uint32_t>& pre_start = launcher.PreStartCount();
  uint32_t left = pre_start.load();
  while (left > 0 && !pre_start.compare_exchange_weak(left, left - 1)) {
  }
  if (left > 0 && ZYN_FAILED(launcher.StartNextWorker())) {
    const uint32_t still_to_come = pre_start.exchange(0);
    for (uint32_t i = 0; i <= still_to_come; ++i) owner->OnThreadNotStarted();
  }

  state.owner = owner;
  ThreadProcedure(state);
  owner->OnThreadExit(state);
  FinishPreviousItem(state);  // owners finish their items; this only guards
  (void)InstallContextGenerator(state, nullptr);
  FreeIdleWaiter(state);
  if (state.event != nullptr) win::CloseHandle(state.event);
  ReleaseObject(state.tracer);
  if (state.shared != nullptr) state.shared->Release();
}

bool RunsOnWorkerOf(const IThreadOwner* owner) noexcept {
  for (const OwnerFrame* frame = t_frames; frame != nullptr; frame = frame->outer) {
    if (frame->owner == owner) return true;
  }
  return false;
}

bool LowerCountAbove(std::atomic<uint32_t>& count, uint32_t floor) noexcept {
  uint32_t now = count.load();
  while (now > floor) {
    if (count.compare_exchange_weak(now, now - 1)) return true;
  }
  return false;
}

bool RaiseCountBelow(std::atomic<uint32_t>& count, uint32_t limit) noexcept {
  uint32_t now = count.load();
  while (now < limit) {
    if (count.compare_exchange_weak(now, now + 1)) return true;
  }
  return false;
}

result_t ResultOfLastError() noexcept {
  const result_t r = Win32ErrorToResult(win::GetLastError());
  return ZYN_FAILED(r) ? r : ePlatformError;
}

}  // namespace zyn
