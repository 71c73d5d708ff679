// zyn/threads/testing/threads_environment.h
//
// Test support for the thread services' tests: `ThreadsEnvironment` (counting
// allocator, capturing tracer and fake locator, in the order that lets the
// objects under test go first), `MakeManager`, `Task` (a runnable made from a
// lambda that counts its runs and its references), `Gate` (a latch tasks
// block on; declared before the objects under test, so that it outlives the
// tasks) and `Eventually` (polls a condition with a generous deadline, so
// tests never depend on how fast something happens).
//
//   ThreadsEnvironment env;
//   zyn::objptr_t<zyn::IThreadManager> manager = MakeManager(env, 4, 0xFFFFFFFF);
//   auto task = Task::Make([&](uint64_t) { return zyn::sOk; });
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/win/sync/thread.h"
#include "platform/win/sync/thread_description.h"
#include "testing/allocators.h"
#include "testing/eventually.h"
#include "testing/live_objects.h"
#include "testing/locators.h"
#include "testing/tracers.h"
#include "zyn/base/object.h"
#include "zyn/threads/interfaces.h"
#include "zyn/threads/thread_manager.h"
#include "zyn/threads/thread_pool.h"

namespace threads_test {

// The services a thread manager needs from its locator.
struct ThreadsEnvironment {
  ThreadsEnvironment() {
    locator.Register(zyn::IAllocator::uuid, &allocator);
    locator.Register(zyn::ITracer::uuid, &tracer);
  }
  zyn::testing::CountingAllocator allocator;
  zyn::testing::CapturingTracer tracer;
  zyn::testing::FakeServiceLocator locator;  // after the others: destroyed first
};

// A constructed thread manager, or null (with a test failure) when it cannot
// be made.
inline zyn::objptr_t<zyn::IThreadManager> MakeManager(ThreadsEnvironment& env, uint32_t maximum, uint32_t idle) {
  zyn::objptr_t<zyn::IThreadManager> manager;
  const zyn::result_t created =
      zyn::CreateObject(&zyn::ThreadManager::GetFactory, &env.locator, zyn::kThreadManagerClassId, manager);
  EXPECT_EQ(created, zyn::sOk);
  if (!manager) return manager;
  zyn::objptr_t<zyn::IThreadManagerConstruct> construct;
  EXPECT_EQ(manager->QueryInterface(zyn::IThreadManagerConstruct::uuid, construct.VoidRef()), zyn::sOk);
  const zyn::ThreadManagerSettings settings{maximum, idle};
  EXPECT_EQ(construct->Construct(&settings), zyn::sOk);
  return manager;
}

inline zyn::ThreadManager& Concrete(zyn::IThreadManager* manager) { return *static_cast<zyn::ThreadManager*>(manager); }
inline zyn::ThreadPool2& Concrete(zyn::IThreadPool* pool) { return *static_cast<zyn::ThreadPool2*>(pool); }
inline zyn::ThreadProvider& Concrete(zyn::IThreadProvider* provider) {
  return *static_cast<zyn::ThreadProvider*>(provider);
}

template <typename T>
zyn::objptr_t<T> Query(zyn::IObject* object) {
  zyn::objptr_t<T> out;
  EXPECT_EQ(object->QueryInterface(T::uuid, out.VoidRef()), zyn::sOk);
  return out;
}

inline zyn::result_t StopObject(zyn::IObject* object) { return Query<zyn::IStoppable>(object)->Stop(); }

using zyn::testing::Eventually;

// A latch: Wait blocks until Open.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(m_mu);
    m_open = true;
    m_cv.notify_all();
  }
  // A gate that a failed test left shut opens by itself after a deadline far
  // beyond any sensible wait, with a failure, so that the objects under test
  // can still be stopped instead of hanging the test.
  void Wait() {
    std::unique_lock<std::mutex> lock(m_mu);
    if (!m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_open; })) {
      ADD_FAILURE() << "a gate was never opened";
    }
  }
  bool is_open() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_open;
  }

 private:
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_open = false;
};

// A runnable made from a lambda. Counts its runs; `alive` tells whether
// anybody still holds it (the test's own reference included).
class Task final : public zyn::IRunnable {
 public:
  using Body = std::function<zyn::result_t(uint64_t context)>;

  static zyn::objptr_t<Task> Make(Body body = {}) {
    zyn::objptr_t<Task> task;
    task.attach(new Task(std::move(body)));
    return task;
  }

  uint32_t AddRef() noexcept override { return m_refs.fetch_add(1) + 1; }
  uint32_t Release() noexcept override {
    const uint32_t left = m_refs.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }
  zyn::result_t QueryInterface(zyn::iid_t iid, void** out) noexcept override {
    if (iid != 0 && iid != zyn::IRunnable::uuid) {
      *out = nullptr;
      return zyn::eNoInterface;
    }
    AddRef();
    *out = static_cast<zyn::IRunnable*>(this);
    return zyn::sOk;
  }
  zyn::result_t Run(uint64_t context) override {
    m_runs.fetch_add(1);
    m_lastThread.store(win::GetCurrentThreadId());
    return m_body ? m_body(context) : zyn::sOk;
  }

  uint32_t runs() const { return m_runs.load(); }
  uint32_t refs() const { return m_refs.load(); }
  uint32_t last_thread() const { return m_lastThread.load(); }

 private:
  explicit Task(Body body) : m_body(std::move(body)) {}
  ~Task() = default;

  Body m_body;
  std::atomic<uint32_t> m_refs{1};
  std::atomic<uint32_t> m_runs{0};
  std::atomic<uint32_t> m_lastThread{0};
};

// The calling thread's description, or "<failed>".
inline std::u16string CurrentDescription() {
  char16_t* text = nullptr;
  if (win::GetThreadDescription(win::GetCurrentThread(), &text) != 0) return u"<failed>";
  std::u16string copy(text);
  win::LocalFree(text);
  return copy;
}

}  // namespace threads_test
