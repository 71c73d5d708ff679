// zyn/threads/thread_manager.h
//
// `zyn::ThreadManager`, the process's source of framework threads: a bounded
// set of detached threads that run runnables given to AcquireThread, idle
// threads waiting for more work up to an idle time-out; the maker of thread
// pools and thread providers, which borrow its threads. Created by the host
// through its factory getter and constructed once with its settings.
//
//   zyn::objptr_t<zyn::IThreadManager> manager;
//   zyn::CreateObject(&zyn::ThreadManager::GetFactory, locator, zyn::kThreadManagerClassId, manager);
//   construct->Construct(&settings);  // IThreadManagerConstruct of the same object
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/win/sync/critical_section.h"
#include "platform/win/sync/handle.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/services/service_object.h"
#include "zyn/threads/interfaces.h"
#include "zyn/threads/internal/worker.h"

namespace zyn {

// The class id of the thread manager.
inline constexpr clsid_t kThreadManagerClassId = 0x88130F32u;

// The largest maximumThreads Construct accepts.
inline constexpr uint32_t kMaxManagerThreads = 0x1000000u;

class ThreadStartBlock;

namespace thread_manager_parts {

// The two option interfaces have the same methods; these parts give each its
// own implementation in the manager.
class OptionAPart : public IThreadManagerOptionA {
 public:
  result_t GetValue(bool* value) noexcept final { return GetOptionA(value); }
  result_t SetValue(bool value) noexcept final { return SetOptionA(value); }

 protected:
  [[nodiscard]] virtual result_t GetOptionA(bool* value) noexcept = 0;
  [[nodiscard]] virtual result_t SetOptionA(bool value) noexcept = 0;
  ~OptionAPart() = default;
};

class OptionBPart : public IThreadManagerOptionB {
 public:
  result_t GetValue(bool* value) noexcept final { return GetOptionB(value); }
  result_t SetValue(bool value) noexcept final { return SetOptionB(value); }

 protected:
  [[nodiscard]] virtual result_t GetOptionB(bool* value) noexcept = 0;
  [[nodiscard]] virtual result_t SetOptionB(bool value) noexcept = 0;
  ~OptionBPart() = default;
};

}  // namespace thread_manager_parts

// zyn::ThreadManager
//
// A system service object (created through the locator's allocator, counted
// as a live object). Answers 0, IThreadManager and IThreadProvider with its
// IThreadManager; IThreadPoolFactory, IThreadManagerConstruct, IStoppable and
// the two option interfaces. Before Construct it has no threads to give:
// AcquireThread gives eInsufficientResources. Stop and the last Release end
// all its threads; they must not be called on one of them (Stop refuses with
// eInvalidState; the last Release there ends the process).
class ThreadManager : public ObjectImpl<IThreadManager, IThreadPoolFactory, IThreadManagerConstruct, IStoppable,
                                        thread_manager_parts::OptionAPart, thread_manager_parts::OptionBPart>,
                      private services::ServiceObjectBase {
 public:
  // zyn::ThreadManager::GetFactory()
  //
  // The factory getter of the class (kThreadManagerClassId); another class id
  // sets *out to null and gives eNotImplemented.
  [[nodiscard]] static result_t GetFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept;

  // Takes the tracer from the locator (throws when it has none).
  explicit ThreadManager(const services::ServiceCreation& creation);
  ~ThreadManager() override;

  result_t QueryInterface(iid_t iid, void** out) noexcept override;

  // IThreadProvider / IThreadManager.
  result_t AcquireThread(IRunnable* runnable) noexcept override;
  result_t CreateThreadProvider(uint32_t maximumThreads, bool asyncReservation,
                                IThreadProvider** out) noexcept override;
  // IThreadPoolFactory.
  result_t CreateThreadPool(const ThreadPoolSettings* settings, IThreadContextGenerator* generator,
                            IThreadPool** out) noexcept override;
  // IThreadManagerConstruct.
  result_t Construct(const ThreadManagerSettings* settings) noexcept override;
  // IStoppable.
  result_t Stop() noexcept override;

  // Test views of the counters.
  uint32_t TEST_ThreadCount() const noexcept { return m_threadCount.load(); }
  uint32_t TEST_IdleCount() noexcept;

 private:
  friend class ThreadStartBlock;
  friend class OwnerPart<ThreadManager>;

  // The options.
  result_t GetOptionA(bool* value) noexcept override;
  result_t SetOptionA(bool value) noexcept override;
  result_t GetOptionB(bool* value) noexcept override;
  result_t SetOptionB(bool value) noexcept override;

  // What the workers ask (through m_owner).
  result_t OnThreadStart(ThreadState& state) noexcept;
  void OnThreadNotStarted() noexcept;
  void NextWork(ThreadState& state) noexcept;
  void OnWakeUp(IdleWaiter& waiter, ThreadState& state) noexcept;
  void OnIdleTimeout(IdleWaiter& waiter, ThreadState& state) noexcept;
  void OnWaitFailed(IdleWaiter& waiter, ThreadState& state) noexcept;
  void OnThreadExit(ThreadState& state) noexcept;
  const char* GetName() const noexcept { return "ThreadManager"; }

  // Starts one detached thread that works for this manager.
  [[nodiscard]] result_t StartThread() noexcept;
  // Stop without the stop lock (also run by the destructor).
  void StopLocked() noexcept;
  void LeaveOnIdleEnd(IdleWaiter& waiter, ThreadState& state) noexcept;

  static constexpr int kNotConstructed = 0;
  static constexpr int kConstructing = 1;
  static constexpr int kConstructed = 2;

  std::atomic<uint32_t> m_threadCount{0};  // threads that exist or are being started
  // Guarded by m_listLock.
  WorkQueue m_queue;
  IdleList m_idle;
  // Made by Construct; constant afterwards until Stop.
  SharedBlock* m_shared = nullptr;                 // one reference
  ThreadStartBlock* m_start = nullptr;             // the manager's reference; released by Stop
  win::HANDLE m_threadsGone = nullptr;             // auto-reset
  std::atomic<win::HANDLE> m_lastExited{nullptr};  // the thread that ended most recently
  ListLock m_listLock;
  std::atomic<uint32_t> m_notStarted{0};
  std::atomic<bool> m_stopping{false};  // written under m_listLock
  std::atomic<uint32_t> m_maximum{0};
  std::atomic<uint32_t> m_idleTimeout{0};
  std::atomic<int> m_constructState{kNotConstructed};
  win::CRITICAL_SECTION m_stopLock;
  std::atomic<bool> m_optionA{false};
  std::atomic<bool> m_optionB{true};
  OwnerPart<ThreadManager> m_owner{this};
};

}  // namespace zyn
