// platform/win/sync/wait.h
//
// Waits on kernel objects with the original platform's results:
// `win::WaitForSingleObject(Ex)` and `win::WaitForMultipleObjects(Ex)` (wait for
// any; the lowest signalled index wins), `win::WaitableObject` (the base of
// every object a wait accepts) and the fault-injection hook that makes the next
// wait on a handle report an abandoned object or a failure.
//
//   HANDLE both[] = {stop_event, queue_event};
//   switch (win::WaitForMultipleObjects(2, both, false, win::INFINITE)) {
//     case win::WAIT_OBJECT_0: ...  // stop wins when both are signalled
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/win/core/error.h"
#include "platform/win/sync/handle.h"

namespace win {

// The most handles one WaitForMultipleObjects call takes.
inline constexpr uint32_t MAXIMUM_WAIT_OBJECTS = 64;

namespace detail {
struct Waiter;
}  // namespace detail

// win::WaitableObject
//
// A kernel object that waits accept: events, semaphores, threads, and any kind
// another stand-in derives. All signal states of all waitable objects are
// guarded by one process-wide wait lock, so a wait looks at several objects in
// one consistent step.
class WaitableObject : public KernelObject {
 public:
  ~WaitableObject() override;

 protected:
  // WaitableObject::IsSignalledLocked()
  //
  // Whether a wait on the object would be satisfied now. Called with the wait
  // lock held; must not block or call out.
  virtual bool IsSignalledLocked() const = 0;

  // WaitableObject::SharedBetweenProcesses()
  //
  // Whether another process may change the object's state (a named event):
  // no call of ChangeState wakes a waiter then, so waits on such an object
  // look again every few milliseconds. The default is false.
  virtual bool SharedBetweenProcesses() const { return false; }

  // WaitableObject::OnWaitSatisfiedLocked()
  //
  // The side effect of a wait that this object satisfied (an auto-reset event
  // resets, a semaphore count drops by one). Called with the wait lock held,
  // right after IsSignalledLocked gave true. The default does nothing.
  virtual void OnWaitSatisfiedLocked() {}

  // WaitableObject::ChangeState()
  //
  // Runs `change` with the wait lock held, then wakes every thread waiting on
  // this object so it looks again. `change` must not block or call a stand-in.
  template <class Change>
  void ChangeState(Change&& change) {
    std::lock_guard<std::mutex> lock(WaitLock());
    change();
    WakeWaitersLocked();
  }

  // WaitableObject::WaitLock()
  //
  // The process-wide lock that guards every signal state. Held only for a few
  // instructions at a time, never across a call-out.
  static std::mutex& WaitLock() noexcept;

 private:
  friend struct WaitAccess;

  void WakeWaitersLocked() noexcept;

  // Guarded by WaitLock().
  std::vector<detail::Waiter*> m_waiters;  // threads blocked in a wait on this object
  uint32_t m_fault = 0;                    // injected outcome of the next wait (0: none)
  uint32_t m_faultError = 0;               // last error for an injected failure
};

// win::WaitBlocker
//
// For a stand-in whose objects the system itself signals (the sockets
// stand-in's network events): a wait that includes one of them sleeps in the
// stand-in's own system wait, so the system wakes the waiting thread itself
// rather than a helper thread that then signals the object. At most one per
// process (SetWaitBlocker); every wait asks it first. Thread-safe.
class WaitBlocker {
 public:
  virtual ~WaitBlocker() = default;
  // WaitBlocker::Enter()
  //
  // Before a wait over `objects` (without the wait lock): a token when the
  // blocker is to put this wait to sleep (Block, Wake), else null (the wait
  // sleeps on its own). The token stays the calling thread's.
  virtual void* Enter(WaitableObject* const* objects, uint32_t count) noexcept = 0;
  // WaitBlocker::Block()
  //
  // Sleeps, without the wait lock, until Wake(token), until something the
  // blocker watches happens (it may signal objects then), or for at most
  // `milliseconds` (INFINITE: no limit; 0: only a look). May return early.
  virtual void Block(void* token, uint32_t milliseconds) noexcept = 0;
  // WaitBlocker::Wake()
  //
  // With the wait lock held, from whatever signals an object the token's
  // thread waits on: ends its current Block, or its next one at once. Quick;
  // must not take the wait lock or call a stand-in.
  virtual void Wake(void* token) noexcept = 0;
  // WaitBlocker::Leave()
  //
  // After the wait that Enter gave `token` has ended, on every way out
  // (without the wait lock; no Wake for it comes any more).
  virtual void Leave(void* token) noexcept = 0;
};

// win::SetWaitBlocker()
//
// Installs `blocker` for the life of the process (never destroyed). Waits
// that began before it keep sleeping on their own.
void SetWaitBlocker(WaitBlocker* blocker) noexcept;

// win::WaitForSingleObject()
//
// Waits until the object `handle` names is signalled or `milliseconds` have
// passed (INFINITE: no limit; 0: only a test). Results:
//   WAIT_OBJECT_0   signalled; the wait's side effect has happened (an
//                   auto-reset event is reset, a semaphore count is taken).
//   WAIT_TIMEOUT    the time ran out; nothing changed.
//   WAIT_ABANDONED  only through test_hooks::InjectWaitFault.
//   WAIT_FAILED     the last error says why: ERROR_INVALID_HANDLE for a handle
//                   that names nothing or nothing waitable, or the error
//                   injected with test_hooks::InjectWaitFault.
// The last error is changed only by WAIT_FAILED. Thread-safe.
uint32_t WaitForSingleObject(HANDLE handle, uint32_t milliseconds) noexcept;

// win::WaitForSingleObjectEx()
//
// WaitForSingleObject with the alertable flag. Nothing queues asynchronous
// procedure calls here, so an alertable wait never ends with
// WAIT_IO_COMPLETION and the flag changes nothing.
uint32_t WaitForSingleObjectEx(HANDLE handle, uint32_t milliseconds, bool alertable) noexcept;

// win::WaitForMultipleObjects()
//
// Waits until any of the `count` objects in `handles` is signalled: the result
// is WAIT_OBJECT_0 + i for the lowest index i whose object is signalled, and
// only that object's wait side effect happens. An injected fault counts at its
// index: WAIT_ABANDONED_0 + i, or WAIT_FAILED with the injected error, when no
// lower index is signalled. WAIT_TIMEOUT when `milliseconds` pass first.
// Failures (WAIT_FAILED with the last error): `count` 0 or above
// MAXIMUM_WAIT_OBJECTS, or null `handles`, ERROR_INVALID_PARAMETER; a handle
// naming nothing waitable, ERROR_INVALID_HANDLE; `wait_all` true,
// ERROR_NOT_SUPPORTED (waiting for all objects at once is not modelled). A
// handle may appear more than once. Thread-safe.
uint32_t WaitForMultipleObjects(uint32_t count, const HANDLE* handles, bool wait_all, uint32_t milliseconds) noexcept;

// win::WaitForMultipleObjectsEx()
//
// WaitForMultipleObjects with the alertable flag, which changes nothing (see
// WaitForSingleObjectEx).
uint32_t WaitForMultipleObjectsEx(uint32_t count, const HANDLE* handles, bool wait_all, uint32_t milliseconds,
                                  bool alertable) noexcept;

namespace test_hooks {

enum class WaitFault : uint32_t {
  kAbandoned = 1,  // the wait reports WAIT_ABANDONED(_0 + i)
  kFailed = 2,     // the wait reports WAIT_FAILED with the given last error
};

// win::test_hooks::InjectWaitFault()
//
// Makes the next wait that reaches the object `handle` names end with `fault`
// instead of looking at the object's state, which stays as it is (a signalled
// event stays signalled). The fault is used once. A thread already blocked on
// the object is woken and takes it. `error` is the last error of kFailed.
// False with ERROR_INVALID_HANDLE when the handle names nothing waitable.
bool InjectWaitFault(HANDLE handle, WaitFault fault, uint32_t error = ERROR_SUCCESS) noexcept;

}  // namespace test_hooks

}  // namespace win
