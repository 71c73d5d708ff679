/*
 * Runs Windows-style threads on detached pthreads and ties each started one to a ThreadObject that
 * its handle names. CreateThread makes the object and the handle first, starts ThreadMain with a
 * StartBlock on its own stack, and waits until the new thread has stored its id in the object. The
 * exit code travels through the thread_local t_record, whose destructor publishes it as the thread
 * ends. A fork handler renews the cached id in a child process.
 */
#include "platform/win/sync/thread.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "platform/win/core/error.h"
#include "platform/win/sync/internal/thread_object.h"

namespace win {

namespace detail {

void ThreadObject::MarkExited(uint32_t exit_code) noexcept {
  ChangeState([&] {
    m_exited = true;
    m_exitCode = exit_code;
  });
}

uint32_t ThreadObject::ExitCode() const noexcept {
  std::lock_guard<std::mutex> lock(WaitLock());
  return m_exitCode;
}

std::shared_ptr<TokenObject> ThreadObject::Token() const {
  std::lock_guard<std::mutex> lock(m_tokenMu);
  return m_token;
}

void ThreadObject::SetToken(std::shared_ptr<TokenObject> token) {
  // Declared before the lock because locals are destroyed in reverse order: m_tokenMu is released
  // first, so a token that dies here runs its destructor without it.
  std::shared_ptr<TokenObject> previous;  // released after the lock
  std::lock_guard<std::mutex> lock(m_tokenMu);
  previous = std::move(m_token);
  m_token = std::move(token);
}

}  // namespace detail

namespace {

// The calling thread's own view of itself. For a thread that CreateThread
// started it is the first thread_local object the thread touches, so it is
// destroyed after every other one, and the thread's handle is signalled only
// then. Threads started otherwise get it on first use.
struct CurrentThreadRecord {
  std::shared_ptr<detail::ThreadObject> object;
  uint32_t exit_code = 0;

  ~CurrentThreadRecord();
};

thread_local bool t_record_gone = false;  // trivially destructible: readable at any time
thread_local CurrentThreadRecord t_record;
thread_local uint32_t t_thread_id = 0;  // cache of gettid(); 0 until first asked

CurrentThreadRecord::~CurrentThreadRecord() {
  // Set first, so that CurrentThreadObject returns null from here on instead of touching a record
  // that is being destroyed.
  t_record_gone = true;
  if (object != nullptr) {
    object->SetToken(nullptr);  // impersonation ends with the thread
    // Comes after the token is dropped, so a waiter woken by the exit no longer finds a token on
    // the thread.
    object->MarkExited(exit_code);
    object.reset();
  }
}

// A forked child runs on a thread with a new kernel id.
void AfterForkInChild() {
  // Must be cleared before the call below, which would otherwise return the parent's cached id.
  t_thread_id = 0;
  if (!t_record_gone && t_record.object != nullptr) t_record.object->set_id(GetCurrentThreadId());
}

void RegisterForkHandler() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, &AfterForkInChild); });
}

// Guarded by g_fault_mu.
std::mutex g_fault_mu;
uint32_t g_failures_left = 0;
uint32_t g_failure_error = ERROR_SUCCESS;

// Takes one failure from the count, if any is left. The count and its error are read under one
// lock, so a concurrent FailThreadCreation cannot pair an old count with a new error.
bool TakeInjectedFailure(uint32_t* error) {
  std::lock_guard<std::mutex> lock(g_fault_mu);
  if (g_failures_left == 0) return false;
  --g_failures_left;
  *error = g_failure_error;
  return true;
}

// Lives on the creating thread's stack until the new thread has reported its id.
struct StartBlock {
  LPTHREAD_START_ROUTINE start;
  void* parameter;
  std::shared_ptr<detail::ThreadObject> object;

  std::mutex mu;
  std::condition_variable cv;
  bool started = false;  // guarded by mu
};

void* ThreadMain(void* argument) {
  auto* block = static_cast<StartBlock*>(argument);
  // Copied out because the creator may return, and its stack block vanish, as soon as `started` is
  // seen, while `start` runs later.
  const LPTHREAD_START_ROUTINE start = block->start;
  void* const parameter = block->parameter;
  t_record.object = block->object;
  t_record.object->set_id(GetCurrentThreadId());
  {
    std::lock_guard<std::mutex> lock(block->mu);
    block->started = true;
    // Notified with the lock held: the creator cannot leave its wait and destroy `cv` until this
    // thread has unlocked `mu`.
    block->cv.notify_one();
  }
  // `block` belongs to the creator again from here on.
  t_record.exit_code = start(parameter);
  return nullptr;
}

// Raises the request to the pthread minimum and rounds it up to whole pages. With 4096-byte pages,
// 100000 gives 104095 / 4096 = 25 pages, or 102400 bytes. A size too near the top of size_t to
// round without overflow is returned as it is.
size_t StackSizeFor(size_t requested) {
  const size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
  const long page_value = sysconf(_SC_PAGESIZE);
  const size_t page = page_value > 0 ? static_cast<size_t>(page_value) : 4096;
  size_t size = requested < minimum ? minimum : requested;
  if (size > std::numeric_limits<size_t>::max() - page) return size;
  return (size + page - 1) / page * page;
}

}  // namespace

namespace detail {

// A thread that CreateThread did not start gets its object here on first use. Null means that
// memory ran out or that the thread's record is already destroyed, so callers must check.
std::shared_ptr<ThreadObject> CurrentThreadObject() noexcept {
  if (t_record_gone) return nullptr;
  if (t_record.object == nullptr) {
    try {
      t_record.object = std::make_shared<ThreadObject>(GetCurrentThreadId());
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return t_record.object;
}

}  // namespace detail

HANDLE CreateThread(const void* /*security_attributes*/, size_t stack_size, LPTHREAD_START_ROUTINE start,
                    void* parameter, uint32_t flags, uint32_t* thread_id) noexcept {
  if (start == nullptr || (flags & ~STACK_SIZE_PARAM_IS_A_RESERVATION) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  uint32_t injected = ERROR_SUCCESS;
  // Tested after the arguments, so a call with invalid ones does not use up an injected failure.
  if (TakeInjectedFailure(&injected)) {
    SetLastError(injected);
    return nullptr;
  }
  RegisterForkHandler();

  std::shared_ptr<detail::ThreadObject> object;
  try {
    object = std::make_shared<detail::ThreadObject>(0);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The handle exists before the thread, so no thread runs without one.
  HANDLE handle = InsertHandle(object, detail::kThreadAllAccess);
  if (handle == nullptr) return nullptr;

  StartBlock block{start, parameter, object, {}, {}, false};
  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  if (err == 0) {
    err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (err == 0 && stack_size != 0) err = pthread_attr_setstacksize(&attr, StackSizeFor(stack_size));
    pthread_t thread;
    if (err == 0) err = pthread_create(&thread, &attr, &ThreadMain, &block);
    pthread_attr_destroy(&attr);
  }
  if (err != 0) {
    // Closed before the error is set, so that nothing the close does to the last error can hide
    // the cause.
    CloseHandle(handle);
    SetLastErrorFromErrno(err);
    return nullptr;
  }
  {
    std::unique_lock<std::mutex> lock(block.mu);
    // The predicate covers a thread that reported before this wait began, as well as spurious
    // wakeups.
    block.cv.wait(lock, [&] { return block.started; });
  }
  // The local reference keeps the object alive even if the thread has already finished.
  if (thread_id != nullptr) *thread_id = object->id();
  return handle;
}

uintptr_t _beginthreadex(const void* security_attributes, uint32_t stack_size, LPTHREAD_START_ROUTINE start,
                         void* arglist, uint32_t initflag, uint32_t* thrdaddr) noexcept {
  uint32_t id = 0;
  HANDLE handle = CreateThread(security_attributes, stack_size, start, arglist, initflag, &id);
  if (handle == nullptr) {
    errno = GetLastError() == ERROR_INVALID_PARAMETER ? EINVAL : EAGAIN;
    return 0;
  }
  if (thrdaddr != nullptr) *thrdaddr = id;
  return reinterpret_cast<uintptr_t>(handle);
}

uint32_t GetCurrentThreadId() noexcept {
  if (t_thread_id == 0) t_thread_id = static_cast<uint32_t>(::gettid());
  return t_thread_id;
}

uint32_t GetThreadId(HANDLE thread) noexcept {
  if (thread == GetCurrentThread()) return GetCurrentThreadId();
  std::shared_ptr<detail::ThreadObject> object = LookupHandleAs<detail::ThreadObject>(thread);
  return object == nullptr ? 0 : object->id();  // ERROR_INVALID_HANDLE set when null
}

bool GetExitCodeThread(HANDLE thread, uint32_t* exit_code) noexcept {
  std::shared_ptr<detail::ThreadObject> object = LookupHandleAs<detail::ThreadObject>(thread);
  if (object == nullptr) return false;
  if (exit_code == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  *exit_code = object->ExitCode();
  return true;
}

void Sleep(uint32_t milliseconds) noexcept {
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  if (milliseconds == INFINITE) {
    // One sleep of INFINITE milliseconds would end after about 49.7 days, hence the endless loop.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

bool SwitchToThread() noexcept {
  sched_yield();
  return true;
}

namespace test_hooks {

void FailThreadCreation(uint32_t count, uint32_t error) noexcept {
  std::lock_guard<std::mutex> lock(g_fault_mu);
  g_failures_left = count;
  g_failure_error = error;
}

}  // namespace test_hooks
}  // namespace win
