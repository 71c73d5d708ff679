#include "zyn/base/sync.h"

#include <cstdio>
#include <cstdlib>

#include "platform/win/core/error.h"
#include "platform/win/sync/event.h"
#include "platform/win/sync/semaphore.h"
#include "platform/win/sync/thread.h"
#include "platform/win/sync/tls.h"
#include "platform/win/sync/token.h"
#include "platform/win/sync/wait.h"
#include "zyn/base/exception.h"
#include "zyn/base/security.h"

namespace zyn {

namespace {

constexpr uint32_t kNoThread = 0xFFFFFFFFu;
constexpr int32_t kSemaphoreMaximum = 0x7FFFFFFF;

// A Windows error as a result; an error that translates to success still
// gives a failure, because the call it reports failed.
result_t FailureFromError(uint32_t error) noexcept {
  const result_t result = Win32ErrorToResult(error);
  return ZYN_FAILED(result) ? result : ePlatformError;
}

#ifndef NDEBUG
// The reader/writer locks the calling thread holds, for the re-entry check.
// Trivially destructible, so the check still works in code that runs during
// thread exit. A thread holding more locks than fit here has the extra ones
// go unchecked.
struct HeldLocks {
  static constexpr uint32_t kCapacity = 32;
  const ReaderWriterLock* locks[kCapacity];
  uint32_t count;
};
thread_local constinit HeldLocks t_heldLocks{};

[[noreturn]] void Die(const char* message) noexcept {
  std::fputs(message, stderr);
  std::fflush(stderr);
  std::abort();
}

void CheckNotHeldByCaller(const ReaderWriterLock* lock) noexcept {
  for (uint32_t i = 0; i < t_heldLocks.count; ++i) {
    if (t_heldLocks.locks[i] == lock) {
      Die("zyn::ReaderWriterLock re-entered by a thread that already holds it "
          "(the lock is not recursive; this would wait for ever)\n");
    }
  }
}

void NoteLocked(const ReaderWriterLock* lock) noexcept {
  if (t_heldLocks.count < HeldLocks::kCapacity) t_heldLocks.locks[t_heldLocks.count++] = lock;
}

void NoteUnlocked(const ReaderWriterLock* lock) noexcept {
  for (uint32_t i = 0; i < t_heldLocks.count; ++i) {
    if (t_heldLocks.locks[i] == lock) {
      t_heldLocks.locks[i] = t_heldLocks.locks[--t_heldLocks.count];
      return;
    }
  }
}
#endif  // NDEBUG

}  // namespace

result_t LastErrorResult() noexcept { return FailureFromError(win::GetLastError()); }

// ---------------------------------------------------------------- Handle

Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) Reset(other.Detach());
  return *this;
}

Handle::~Handle() {
  if (m_handle != nullptr) win::CloseHandle(m_handle);
}

result_t Handle::Close() noexcept {
  if (m_handle == nullptr) return sOk;
  win::HANDLE handle = std::exchange(m_handle, nullptr);
  if (!win::CloseHandle(handle)) return LastErrorResult();
  return sOk;
}

void Handle::Reset(win::HANDLE handle) noexcept {
  if (m_handle != nullptr && m_handle != handle) win::CloseHandle(m_handle);
  m_handle = handle;
}

// ---------------------------------------------------------------- Event

result_t Event::Create(bool auto_reset) noexcept {
  m_handle.Reset();
  win::HANDLE created = win::CreateEventW(nullptr, /*manual_reset=*/!auto_reset, /*initial_state=*/false, nullptr);
  const result_t result = created == nullptr ? LastErrorResult() : sOk;
  m_handle.Reset(created);
  return result;
}

result_t Event::Wait() noexcept {
  switch (win::WaitForSingleObjectEx(m_handle.Get(), win::INFINITE, /*alertable=*/false)) {
    case win::WAIT_OBJECT_0:
      return sOk;
    case win::WAIT_ABANDONED:
      return eWaitAbandoned;
    default:
      return LastErrorResult();
  }
}

// ---------------------------------------------------------------- ReaderWriterLock

ReaderWriterLock::ReaderWriterLock() noexcept : m_writerThread(kNoThread) { win::InitializeCriticalSection(&m_guard); }

ReaderWriterLock::~ReaderWriterLock() { win::DeleteCriticalSection(&m_guard); }

result_t ReaderWriterLock::Create() noexcept {
  if (!m_readerSemaphore) {
    win::HANDLE created = win::CreateSemaphoreW(nullptr, 0, kSemaphoreMaximum, nullptr);
    if (created == nullptr) return LastErrorResult();
    m_readerSemaphore.Reset(created);
  }
  if (!m_writerSemaphore) {
    win::HANDLE created = win::CreateSemaphoreW(nullptr, 0, kSemaphoreMaximum, nullptr);
    if (created == nullptr) return LastErrorResult();
    m_writerSemaphore.Reset(created);
  }
  return sOk;
}

void ReaderWriterLock::ThrowWaitFailure(uint32_t wait_result) {
  const result_t code = wait_result == win::WAIT_ABANDONED ? eWaitAbandoned : LastErrorResult();
  throw ResultCodeException(__FILE__, __LINE__, code);
}

void ReaderWriterLock::LockShared() {
#ifndef NDEBUG
  CheckNotHeldByCaller(this);
#endif
  bool must_wait = false;
  win::EnterCriticalSection(&m_guard);
  if (m_state < 0 || m_waitingWriters > 0) {
    ++m_waitingReaders;
    must_wait = true;
  } else {
    ++m_state;
  }
  win::LeaveCriticalSection(&m_guard);

  if (must_wait) {
    // The releasing thread has already counted this reader into the state.
    const uint32_t waited = win::WaitForSingleObject(m_readerSemaphore.Get(), win::INFINITE);
    if (waited != win::WAIT_OBJECT_0) ThrowWaitFailure(waited);
  }
#ifndef NDEBUG
  NoteLocked(this);
#endif
}

void ReaderWriterLock::LockExclusive() {
#ifndef NDEBUG
  CheckNotHeldByCaller(this);
#endif
  bool must_wait = false;
  win::EnterCriticalSection(&m_guard);
  if (m_state == 0) {
    m_state = -1;
  } else {
    ++m_waitingWriters;
    must_wait = true;
  }
  win::LeaveCriticalSection(&m_guard);

  if (must_wait) {
    // The releasing thread has already set the state to -1 for this writer.
    const uint32_t waited = win::WaitForSingleObject(m_writerSemaphore.Get(), win::INFINITE);
    if (waited != win::WAIT_OBJECT_0) ThrowWaitFailure(waited);
  }
  m_writerThread.store(win::GetCurrentThreadId(), std::memory_order_relaxed);
#ifndef NDEBUG
  NoteLocked(this);
#endif
}

void ReaderWriterLock::Unlock() noexcept {
#ifndef NDEBUG
  NoteUnlocked(this);
#endif
  win::HANDLE release = nullptr;
  int32_t release_count = 0;

  win::EnterCriticalSection(&m_guard);
  if (m_state == 0) {
    // Unlocking a free lock is a bug in the caller. Counting it as a reader
    // leaving would turn the state into the writer mark and shut everybody
    // out, so it changes nothing.
    win::LeaveCriticalSection(&m_guard);
#ifndef NDEBUG
    Die("zyn::ReaderWriterLock unlocked while nobody holds it\n");
#else
    return;
#endif
  }
  if (m_state == -1) {
    m_state = 0;
    m_writerThread.store(kNoThread, std::memory_order_relaxed);
  } else {
    --m_state;
  }
  if (m_state == 0) {
    if (m_waitingWriters > 0) {
      m_state = -1;
      --m_waitingWriters;
      release = m_writerSemaphore.Get();
      release_count = 1;
    } else if (m_waitingReaders > 0) {
      m_state = m_waitingReaders;
      release_count = m_waitingReaders;
      m_waitingReaders = 0;
      release = m_readerSemaphore.Get();
    }
  }
  win::LeaveCriticalSection(&m_guard);

  // Released after leaving the guard, so woken threads do not block on it.
  if (release != nullptr) win::ReleaseSemaphore(release, release_count, nullptr);
}

ReaderWriterLock::Counters ReaderWriterLock::TEST_Counters() const noexcept {
  win::EnterCriticalSection(&m_guard);
  const Counters counters{m_state, m_waitingReaders, m_waitingWriters, m_writerThread.load(std::memory_order_relaxed)};
  win::LeaveCriticalSection(&m_guard);
  return counters;
}

// ---------------------------------------------------------------- SpinLock

void SpinLock::Lock() noexcept {
  for (uint32_t attempt = 0; attempt < kSpinAttempts; ++attempt) {
    if (m_flag.exchange(1, std::memory_order_acquire) == 0) return;
  }
  for (;;) {
    win::Sleep(1);
    if (m_flag.exchange(1, std::memory_order_acquire) == 0) return;
  }
}

// ---------------------------------------------------------------- Thread

uint32_t ThreadTrampoline(void* function) {
  auto* body = static_cast<ThreadFunction*>(function);
  const uint32_t exit_code = body->Run();
  delete body;
  return exit_code;
}

result_t Thread::Start(std::unique_ptr<ThreadFunction> function) noexcept {
  if (function == nullptr) return eInvalidArgument;
  uint32_t id = 0;
  const uintptr_t started = win::_beginthreadex(nullptr, 0, &ThreadTrampoline, function.get(), 0, &id);
  if (started == 0) {
    // Read the error before closing the old handle can change it.
    const result_t result = LastErrorResult();
    m_handle.Reset();
    m_id = 0;
    return result;  // `function` is deleted here, its thread never ran
  }
  // The trampoline owns the function object now (it may be gone already).
  static_cast<void>(function.release());
  m_handle.Reset(reinterpret_cast<win::HANDLE>(started));
  m_id = id;
  return sOk;
}

// ---------------------------------------------------------------- TlsSlot

TlsSlot::~TlsSlot() {
  if (m_index != kNone) win::TlsFree(m_index);
  m_index = kNone;
}

result_t TlsSlot::Alloc() noexcept {
  if (m_index != kNone) win::TlsFree(m_index);
  m_index = win::TlsAlloc();
  if (m_index == win::TLS_OUT_OF_INDEXES) {
    m_index = kNone;
    return LastErrorResult();
  }
  return sOk;
}

result_t TlsSlot::SetValue(void* value) noexcept {
  if (!win::TlsSetValue(m_index, value)) return LastErrorResult();
  return sOk;
}

void* TlsSlot::GetValue() const noexcept {
  if (m_index == kNone) return nullptr;
  return win::TlsGetValue(m_index);
}

}  // namespace zyn

// ---------------------------------------------------------------- security

namespace zyn::security {

RevertToSelfScope::RevertToSelfScope() {
  win::HANDLE token = nullptr;
  if (win::OpenThreadToken(win::GetCurrentThread(), win::TOKEN_QUERY | win::TOKEN_DUPLICATE | win::TOKEN_IMPERSONATE,
                           /*open_as_self=*/true, &token)) {
    m_token = token;
  } else {
    const uint32_t error = win::GetLastError();
    // ERROR_NO_TOKEN: the thread is not impersonating; there is nothing to
    // save or restore.
    if (error != win::ERROR_NO_TOKEN) {
      throw CheckResultFailedException(kSecurityContextSource, kOpenThreadTokenLine, FailureFromError(error));
    }
  }
  win::RevertToSelf();
}

RevertToSelfScope::~RevertToSelfScope() {
  if (m_token == nullptr) return;
  win::ImpersonateLoggedOnUser(m_token);
  if (m_profile != nullptr) win::UnloadUserProfile(m_token, m_profile);
  win::CloseHandle(m_token);
}

UserProfileHolder::~UserProfileHolder() {
  if (m_profile != nullptr) win::UnloadUserProfile(m_token, m_profile);
  if (m_token != nullptr) win::CloseHandle(m_token);
}

}  // namespace zyn::security
