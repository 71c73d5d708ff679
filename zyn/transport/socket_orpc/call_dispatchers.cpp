// zyn/transport/socket_orpc/call_dispatchers.cpp
//
// The three call dispatchers: the calling thread, a pool of its own, a
// shared executor.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "zyn/transport/socket_orpc/socket_connection.h"

namespace zyn::socket_orpc {
namespace {

// The innermost scope open on this thread. Each thread has its own chain, so no lock is needed.
thread_local ServingScope* t_serving = nullptr;

}  // namespace

// Scopes are linked through m_previous as calls nest, so they must end in reverse order on the
// thread that made them.
ServingScope::ServingScope(const IRunnable* call) noexcept : m_call(call), m_previous(t_serving) { t_serving = this; }
ServingScope::~ServingScope() { t_serving = m_previous; }

// Walks the whole chain, because a call may run inside another: while A runs B on one thread, both
// are found.
bool ServingScope::Runs(const IRunnable* call) noexcept {
  for (const ServingScope* s = t_serving; s != nullptr; s = s->m_previous) {
    if (s->m_call == call) return true;
  }
  return false;
}

bool ServingScope::Any() noexcept { return t_serving != nullptr; }

namespace {

// Runs the call inside Dispatch on the caller's thread and returns its result; an exception
// becomes eUnexpected. Nothing is queued, so CancelAll has nothing to do. Stop refuses later calls
// but does not wait for one that is running.
class InlineCallDispatcher final : public ICallDispatcher {
 public:
  result_t Dispatch(IRunnable* call) noexcept override {
    if (!m_running.load()) return eInvalidState;
    try {
      return call->Run(0);
    } catch (...) {
      return ManageRun();
    }
  }
  void Stop() noexcept override { m_running.store(false); }
  void CancelAll() noexcept override {}
  result_t GetLimits(CallLimits*) noexcept override { return eNotSupported; }
  result_t SetLimits(const CallLimits&) noexcept override { return eNotSupported; }

 private:
  static result_t ManageRun() noexcept { return eUnexpected; }
  std::atomic<bool> m_running{true};
};

class PoolCallDispatcher final : public ICallDispatcher {
 public:
  PoolCallDispatcher(IThreadPool* pool, CallLimits limits) noexcept : m_pool(pool), m_limits(limits) {}
  result_t Dispatch(IRunnable* call) noexcept override {
    // The flag is checked and the call submitted under one lock, so once Stop has cleared
    // m_running no further call can slip in behind WaitIdle.
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_running) return eInvalidState;
    return m_pool->Submit(call, nullptr);
  }
  void Stop() noexcept override {
    {
      // The lock ends before the wait, so a call that is still running can use this dispatcher
      // without a deadlock.
      std::lock_guard<std::mutex> guard(m_lock);
      m_running = false;
    }
    (void)m_pool->WaitIdle();  // refuses (without waiting) on the pool's own thread
  }
  void CancelAll() noexcept override { (void)m_pool->CancelAll(); }
  result_t GetLimits(CallLimits* out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_running) return eInvalidState;
    *out = m_limits;
    return sOk;
  }
  result_t SetLimits(const CallLimits& limits) noexcept override {
    objptr_t<IThreadPoolSettings> settings;
    if (ZYN_FAILED(m_pool->QueryInterface(IThreadPoolSettings::uuid, settings.VoidRef())) || !settings) {
      return eNotSupported;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    const ThreadPoolSettings wanted{0, limits.maxThreads, limits.queueLength, 0, false};
    const result_t r = settings->SetSettings(&wanted);
    // Stored only if the pool took them, so a refused change leaves GetLimits reporting the
    // earlier ones.
    if (ZYN_SUCCEEDED(r)) m_limits = limits;
    return r;
  }

 private:
  objptr_t<IThreadPool> m_pool;
  std::mutex m_lock;
  bool m_running = true;  // guarded by m_lock
  CallLimits m_limits;    // guarded by m_lock
};

class ExecutorCallDispatcher final : public ICallDispatcher {
 public:
  explicit ExecutorCallDispatcher(IThreadPool* executor) noexcept : m_executor(executor) {}
  result_t Dispatch(IRunnable* call) noexcept override {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_running) return eInvalidState;
    // Finished tasks leave the list as new ones come.
    m_tasks.erase(std::remove_if(m_tasks.begin(), m_tasks.end(),
                                 [](const Task& t) { return t.handle->WaitFor(0) == sOk; }),
                  m_tasks.end());
    objptr_t<ITaskHandle> handle;
    if (const result_t r = m_executor->Submit(call, handle.Ref()); ZYN_FAILED(r)) return r;
    try {
      m_tasks.push_back(Task{std::move(handle), call});
    } catch (...) {
      // The task runs anyway; it can only not be cancelled or waited for.
    }
    return sOk;
  }
  // Cancels what has not started and waits for what runs, so that no call
  // of the connection runs after it closed; a call the stopping thread runs
  // (a close from inside a call) is not waited for.
  void Stop() noexcept override {
    // The tasks are taken out under the lock and waited for outside it: a running call that
    // dispatches another gets eInvalidState instead of blocking the stop.
    std::vector<Task> tasks;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_running = false;
      tasks.swap(m_tasks);
    }
    for (Task& t : tasks) {
      // A task cancelled in time needs no wait. One that Runs finds on this thread's own chain
      // cannot finish until Stop returns, so waiting for it would hang.
      if (t.handle->Cancel() == sOk || ServingScope::Runs(t.call)) continue;
      (void)t.handle->Wait();
    }
  }
  // Goes through Stop, so Dispatch refuses afterwards, unlike in PoolCallDispatcher.
  void CancelAll() noexcept override { Stop(); }
  result_t GetLimits(CallLimits*) noexcept override { return eNotSupported; }
  result_t SetLimits(const CallLimits&) noexcept override { return eNotSupported; }

 private:
  struct Task {
    objptr_t<ITaskHandle> handle;
    const IRunnable* call;  // compared only, never called
  };
  objptr_t<IThreadPool> m_executor;
  std::mutex m_lock;
  bool m_running = true;     // guarded by m_lock
  std::vector<Task> m_tasks;  // guarded by m_lock
};

}  // namespace

// An executor wins whatever threads says; without one, 2 or more threads give a private pool, and
// 0 or 1 run calls on the calling thread, where queueLength is not used. locator is needed for the
// pool alone. out is set on success only.
result_t CreateCallDispatcher(IServiceLocator* locator, IThreadPool* executor, uint32_t threads, uint32_t queueLength,
                              std::unique_ptr<ICallDispatcher>& out) noexcept {
  ICallDispatcher* made = nullptr;
  if (executor != nullptr) {
    made = new (std::nothrow) ExecutorCallDispatcher(executor);
  } else if (threads > 1) {
    objptr_t<IThreadPoolFactory> factory;
    if (locator == nullptr) return eInvalidArgument;
    if (const result_t r = GetInterface(locator, factory); ZYN_FAILED(r)) return r;
    const ThreadPoolSettings settings{0, threads, queueLength, 0, false};
    objptr_t<IThreadPool> pool;
    if (const result_t r = factory->CreateThreadPool(&settings, nullptr, pool.Ref()); ZYN_FAILED(r)) return r;
    made = new (std::nothrow) PoolCallDispatcher(pool.get(), CallLimits{threads, queueLength});
  } else {
    made = new (std::nothrow) InlineCallDispatcher();
  }
  if (made == nullptr) return eOutOfMemory;
  out.reset(made);
  return sOk;
}

}  // namespace zyn::socket_orpc
