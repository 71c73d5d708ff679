// zyn/base/sync.h
//
// The framework's small synchronisation and system-handle types:
// `zyn::ReaderWriterLock` (writer-preferring, not recursive) with its scope
// guards `zyn::SharedLockGuard` and `zyn::ExclusiveLockGuard`, `zyn::SpinLock`
// and `zyn::SpinLockGuard`, the channel lock `zyn::ChannelLock`, the
// critical-section guard `zyn::SectionLock`, the holders `zyn::Handle` and `zyn::Event`, thread
// start with a heap-allocated `zyn::ThreadFunction` (`zyn::Thread`,
// `zyn::ThreadTrampoline`), the TLS slot holder `zyn::TlsSlot`, and the
// process-wide critical section of the stream trace channels. Windows failures
// come back as `result_t` through zyn::Win32ErrorToResult.
//
//   zyn::ReaderWriterLock lock;
//   if (ZYN_FAILED(r = lock.Create())) return r;
//   { zyn::SharedLockGuard guard(lock); ...read... }
//   zyn::Thread worker;
//   r = worker.Start(zyn::MakeThreadFunction([this] { return Body(); }));
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "platform/win/sync/critical_section.h"
#include "platform/win/sync/handle.h"
#include "zyn/base/result.h"

namespace zyn {

// zyn::LastErrorResult()
//
// The calling thread's last Windows error as a `result_t`
// (zyn::Win32ErrorToResult). For use right after a call that failed: when the
// last error says nothing (ERROR_SUCCESS or a value that translates to a
// success code), ePlatformError is given instead, so a failure is
// never reported as success.
[[nodiscard]] result_t LastErrorResult() noexcept;

// zyn::Handle
//
// Owns one kernel handle (null when empty) and closes it when it goes.
// Movable, not copyable. Not thread-safe: one owner uses it at a time.
class Handle {
 public:
  Handle() noexcept = default;
  // Takes ownership of `handle` (may be null).
  explicit Handle(win::HANDLE handle) noexcept : m_handle(handle) {}
  Handle(Handle&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
  // Closes the held handle (failure ignored), then takes over `other`'s.
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // zyn::Handle::~Handle()
  //
  // CloseHandle of a held handle; a failure is ignored.
  ~Handle();

  // zyn::Handle::Close()
  //
  // Empty holder: 0, nothing is called. Otherwise the holder is cleared first,
  // then the handle closed; a failure gives the result of the last error (the
  // holder stays empty either way).
  [[nodiscard]] result_t Close() noexcept;

  // zyn::Handle::Reset()
  //
  // Closes the held handle (failure ignored) and takes ownership of `handle`.
  void Reset(win::HANDLE handle = nullptr) noexcept;

  // zyn::Handle::Detach()
  //
  // Gives up ownership: returns the handle (the caller now closes it) and
  // leaves the holder empty.
  [[nodiscard]] win::HANDLE Detach() noexcept { return std::exchange(m_handle, nullptr); }

  // The held handle, borrowed (still closed by this holder); null when empty.
  win::HANDLE Get() const noexcept { return m_handle; }
  explicit operator bool() const noexcept { return m_handle != nullptr; }

 private:
  win::HANDLE m_handle = nullptr;
};

// zyn::Event
//
// Owns one unnamed event handle (null until Create). Signal and reset it
// through Get() with win::SetEvent / win::ResetEvent. Movable, not copyable;
// Create is not thread-safe, Wait may run on several threads at once.
class Event {
 public:
  Event() noexcept = default;
  Event(Event&&) noexcept = default;
  Event& operator=(Event&&) noexcept = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  // Closes a held event; a failure is ignored.
  ~Event() = default;

  // zyn::Event::Create()
  //
  // Closes the held event first (failure ignored), then creates a new one,
  // not signalled, without security attributes or name: auto-reset when
  // `auto_reset` is true (a satisfied wait resets it), manual-reset
  // otherwise. The holder takes the new handle even when creation failed
  // (it is then empty). Result: 0, or the result of the last error.
  [[nodiscard]] result_t Create(bool auto_reset) noexcept;

  // zyn::Event::Wait()
  //
  // Waits without time limit, not alertable, until the event is signalled.
  // Results: 0 signalled; eWaitAbandoned when the wait ends as
  // abandoned; otherwise the result of the last error (an empty holder gives
  // eInvalidHandle).
  [[nodiscard]] result_t Wait() noexcept;

  // The event handle, borrowed; null when empty.
  win::HANDLE Get() const noexcept { return m_handle.Get(); }

 private:
  Handle m_handle;
};

// zyn::ReaderWriterLock
//
// A reader/writer lock with writer priority: any number of readers hold the
// shared view together, one writer holds the exclusive view alone. As soon as
// a writer waits, new readers queue behind it; a freed lock goes to one
// waiting writer before any waiting reader, and all readers that queued
// meanwhile enter together. Readers pass with one guard entry and no kernel
// wait while no writer holds or waits. Any number of threads may use it.
//
// NOT recursive: a thread that holds it in either view and locks it again
// waits for ever. Code that holds it must not call out to code that may take
// it again. Builds without NDEBUG check this: locking a lock that the calling
// thread already holds ends the process with a message. (That check keeps a
// per-thread note of the locks the thread holds, so such builds also expect
// the thread that locked to be the one that unlocks.)
//
// Two-step set-up: the constructor makes the counters and the guard, Create
// makes the two semaphores; use the lock only after Create succeeded.
class ReaderWriterLock {
 public:
  // Free, writer thread none; the semaphores are not created yet.
  ReaderWriterLock() noexcept;
  ReaderWriterLock(const ReaderWriterLock&) = delete;
  ReaderWriterLock& operator=(const ReaderWriterLock&) = delete;
  // Closes the semaphores and deletes the guard. The lock must be free and
  // have no waiters.
  ~ReaderWriterLock();

  // zyn::ReaderWriterLock::Create()
  //
  // Creates the reader and writer semaphores (initial count 0, maximum
  // 0x7FFFFFFF). Result: 0, or the result of the last error when a semaphore
  // cannot be created (the lock must then not be used). Calling it again
  // after success changes nothing and gives 0. Call before any thread uses
  // the lock.
  [[nodiscard]] result_t Create() noexcept;

  // zyn::ReaderWriterLock::LockShared()
  //
  // Takes the shared view, waiting while a writer holds or waits. Throws
  // zyn::ResultCodeException (empty description) when the wait fails:
  // eWaitAbandoned for an abandoned wait, otherwise the result
  // of the last error.
  void LockShared();

  // zyn::ReaderWriterLock::LockExclusive()
  //
  // Takes the exclusive view, waiting while anybody holds it, and records
  // the calling thread as the writer. Throws as LockShared does.
  void LockExclusive();

  // zyn::ReaderWriterLock::Unlock()
  //
  // Leaves whichever view the caller holds. When the lock becomes free it is
  // handed to one waiting writer or else to all waiting readers. Never fails.
  void Unlock() noexcept;

  // What the counters say; for tests, which must see a waiter queue before
  // they go on.
  struct Counters {
    int32_t state;            // readers holding, -1 while a writer holds, 0 free
    int32_t waiting_readers;  // readers blocked on the reader semaphore
    int32_t waiting_writers;  // writers blocked on the writer semaphore
    uint32_t writer_thread;   // id of the writer holding it, 0xFFFFFFFF when none
  };
  // zyn::ReaderWriterLock::TEST_Counters()
  //
  // A consistent copy of the counters, taken under the guard.
  Counters TEST_Counters() const noexcept;

 private:
  // Throws the ResultCodeException of a lock wait that did not succeed.
  [[noreturn]] static void ThrowWaitFailure(uint32_t wait_result);

  // Guarded by m_guard (mutable: TEST_Counters reads under it).
  mutable win::CRITICAL_SECTION m_guard;
  // Constant after Create.
  Handle m_readerSemaphore;
  Handle m_writerSemaphore;
  // Guarded by m_guard.
  int32_t m_waitingReaders = 0;
  int32_t m_waitingWriters = 0;
  int32_t m_state = 0;
  // Written by the writer that holds the lock (and cleared under m_guard when
  // it leaves); atomic so that TEST_Counters may read it at any time.
  std::atomic<uint32_t> m_writerThread;
};

// zyn::SharedLockGuard
//
// Holds the shared view of a zyn::ReaderWriterLock for its scope: locks in the
// constructor (which throws as LockShared does), unlocks in the destructor.
class SharedLockGuard {
 public:
  explicit SharedLockGuard(ReaderWriterLock& lock) : m_lock(lock) { m_lock.LockShared(); }
  ~SharedLockGuard() { m_lock.Unlock(); }
  SharedLockGuard(const SharedLockGuard&) = delete;
  SharedLockGuard& operator=(const SharedLockGuard&) = delete;

 private:
  ReaderWriterLock& m_lock;
};

// zyn::ExclusiveLockGuard
//
// Holds the exclusive view of a zyn::ReaderWriterLock for its scope: locks in
// the constructor (which throws as LockExclusive does), unlocks in the
// destructor.
class ExclusiveLockGuard {
 public:
  explicit ExclusiveLockGuard(ReaderWriterLock& lock) : m_lock(lock) { m_lock.LockExclusive(); }
  ~ExclusiveLockGuard() { m_lock.Unlock(); }
  ExclusiveLockGuard(const ExclusiveLockGuard&) = delete;
  ExclusiveLockGuard& operator=(const ExclusiveLockGuard&) = delete;

 private:
  ReaderWriterLock& m_lock;
};

// zyn::SpinLock
//
// One 32-bit flag, 0 free and 1 taken, for sections of a few instructions:
// the holder must not wait or call out while holding it. Lock never enters the
// kernel during its first kSpinAttempts attempts; after that it sleeps 1 ms
// before every further attempt. Not recursive. Thread-safe; constexpr-
// constructible, so a static spin lock needs no initialisation order.
class SpinLock {
 public:
  // Exchange attempts before Lock starts sleeping between attempts.
  static constexpr uint32_t kSpinAttempts = 4000;

  constexpr SpinLock() noexcept = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  // zyn::SpinLock::Lock()
  //
  // Takes the lock: atomically exchanges 1 into the flag until the old value
  // was 0. Whatever the previous holder wrote before Unlock is visible after
  // Lock returns.
  void Lock() noexcept;

  // zyn::SpinLock::Unlock()
  //
  // Stores 0. Only the holder calls it.
  void Unlock() noexcept { m_flag.store(0, std::memory_order_release); }

  // The standard names, so the standard guards hold it (zyn::SpinLockGuard).
  void lock() noexcept { Lock(); }
  void unlock() noexcept { Unlock(); }

 private:
  std::atomic<uint32_t> m_flag{0};
};

// zyn::SpinLockGuard
//
// Holds a zyn::SpinLock for its scope.
using SpinLockGuard = std::lock_guard<SpinLock>;

// zyn::ChannelLock
//
// The lock that serialises the writes of one trace channel: a non-recursive
// mutex whose lock first tries kSpinAttempts times without blocking, then
// blocks. Its sections are a few hundred nanoseconds long, so under many
// tracing threads that keeps most hand-overs free of a sleep and a wake-up.
// Any thread may use it.
//
//   std::lock_guard<zyn::ChannelLock> guard(m_lock);
class ChannelLock {
 public:
  static constexpr int kSpinAttempts = 64;

  ChannelLock() = default;
  ChannelLock(const ChannelLock&) = delete;
  ChannelLock& operator=(const ChannelLock&) = delete;

  void lock() {
    for (int i = 0; i < kSpinAttempts; ++i) {
      if (m_mutex.try_lock()) return;
      Pause();
    }
    m_mutex.lock();
  }
  bool try_lock() { return m_mutex.try_lock(); }
  void unlock() { m_mutex.unlock(); }

 private:
  static void Pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::mutex m_mutex;
};

// zyn::SectionLock
//
// Holds a win::CRITICAL_SECTION for one scope: enters `section` in the
// constructor (waiting for other threads; the owning thread may enter again)
// and leaves it in the destructor. The section must outlive the lock.
//
//   { zyn::SectionLock lock(m_guard); ...write the line... }
class SectionLock {
 public:
  explicit SectionLock(win::CRITICAL_SECTION& section) noexcept : m_section(section) {
    win::EnterCriticalSection(&m_section);
  }
  ~SectionLock() { win::LeaveCriticalSection(&m_section); }
  SectionLock(const SectionLock&) = delete;
  SectionLock& operator=(const SectionLock&) = delete;

 private:
  win::CRITICAL_SECTION& m_section;
};

// zyn::ThreadFunction
//
// What a zyn::Thread runs: a heap-allocated object with two virtual
// operations, Run and its (deleting) destructor. The thread deletes it after
// Run returns. Run must not let an exception escape (that ends the process):
// thread bodies catch and convert with zyn::ManageException.
class ThreadFunction {
 public:
  // zyn::ThreadFunction::Run()
  //
  // The thread's work; the result becomes the thread's exit code.
  virtual uint32_t Run() = 0;
  virtual ~ThreadFunction() = default;
};

// zyn::ThreadTrampoline()
//
// The start routine of every zyn::Thread: runs `function`'s Run (function is
// a zyn::ThreadFunction* that the trampoline owns), deletes the function
// object, and returns Run's result as the thread's exit code.
uint32_t ThreadTrampoline(void* function);

// zyn::Thread
//
// {thread id, thread handle} of a thread started with Start. The thread runs
// detached: destroying the holder closes the handle and does not stop or wait
// for the thread; join with win::WaitForSingleObject(GetHandle(), ...).
// Movable, not copyable; one owner uses it at a time.
class Thread {
 public:
  Thread() noexcept = default;
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&&) noexcept = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Closes the thread handle (failure ignored); the thread runs on.
  ~Thread() = default;

  // zyn::Thread::Start()
  //
  // Starts a thread at once, with the default stack size, running `function`
  // through zyn::ThreadTrampoline, which then owns it; the new thread's id goes
  // to the id field. The previously held handle is closed (failure ignored)
  // and the new one kept. When no thread is created, `function` is deleted
  // (here, exactly once), no handle is kept, the id is 0, and the result is
  // that of the last error; otherwise 0. A null `function` gives
  // eInvalidArgument and changes nothing.
  [[nodiscard]] result_t Start(std::unique_ptr<ThreadFunction> function) noexcept;

  // zyn::Thread::Close()
  //
  // Closes the thread handle as zyn::Handle::Close does; the id stays.
  [[nodiscard]] result_t Close() noexcept { return m_handle.Close(); }

  // The started thread's id; 0 before the first successful Start.
  uint32_t GetId() const noexcept { return m_id; }
  // The thread handle, borrowed (signalled once the thread has ended); null
  // when none is held.
  win::HANDLE GetHandle() const noexcept { return m_handle.Get(); }

 private:
  uint32_t m_id = 0;
  Handle m_handle;
};

namespace detail {

// A zyn::ThreadFunction that runs a callable returning an exit code (or
// nothing, which gives 0).
template <typename F>
class CallableThreadFunction final : public ThreadFunction {
 public:
  explicit CallableThreadFunction(F callable) : m_callable(std::move(callable)) {}

  uint32_t Run() override {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      std::invoke(m_callable);
      return 0;
    } else {
      return static_cast<uint32_t>(std::invoke(m_callable));
    }
  }

 private:
  F m_callable;
};

}  // namespace detail

// zyn::MakeThreadFunction()
//
// A heap-allocated zyn::ThreadFunction that runs `callable` (a copy or move of
// it), for zyn::Thread::Start. The callable returns the exit code (an integer)
// or nothing (exit code 0). Throws std::bad_alloc when memory runs out.
template <typename F>
std::unique_ptr<ThreadFunction> MakeThreadFunction(F&& callable) {
  return std::make_unique<detail::CallableThreadFunction<std::decay_t<F>>>(std::forward<F>(callable));
}

// zyn::TlsSlot
//
// Owns one thread-local-storage index (0xFFFFFFFF when none): every thread
// keeps its own pointer in it. Alloc and destruction are not thread-safe
// against use; SetValue and GetValue act on the calling thread's value only.
class TlsSlot {
 public:
  // The index value that means "none".
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  TlsSlot() noexcept = default;
  TlsSlot(const TlsSlot&) = delete;
  TlsSlot& operator=(const TlsSlot&) = delete;

  // zyn::TlsSlot::~TlsSlot()
  //
  // TlsFree of a held index, then kNone; a failure is ignored. The values that
  // threads stored are forgotten (the pointed-to data is theirs).
  ~TlsSlot();

  // zyn::TlsSlot::Alloc()
  //
  // Frees a held index first (failure ignored), then allocates a new one,
  // null on every thread. Result: 0, or the result of the last error
  // (0x80070103 when every slot of the process is taken), the holder then
  // holding none.
  [[nodiscard]] result_t Alloc() noexcept;

  // zyn::TlsSlot::SetValue()
  //
  // Stores `value` as the calling thread's value. Result: 0, or the result of
  // the last error (eInvalidArgument when no index is held).
  [[nodiscard]] result_t SetValue(void* value) noexcept;

  // zyn::TlsSlot::GetValue()
  //
  // The calling thread's value; null until the thread stores one, and null
  // when no index is held.
  void* GetValue() const noexcept;

  // The held index; kNone when none.
  uint32_t GetIndex() const noexcept { return m_index; }

 private:
  uint32_t m_index = kNone;
};

}  // namespace zyn
