#include "platform/win/sync/wait.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <new>
#include <optional>

namespace win {

namespace detail {

// One blocked wait; lives on the waiting thread's stack and is listed in each
// object it waits on while it sleeps.
struct Waiter {
  std::condition_variable cv;
  void* token = nullptr;  // the blocker's, when the wait sleeps there
};

}  // namespace detail

// Reaches the private wait state of WaitableObject for the wait functions.
struct WaitAccess {
  static uint32_t WaitAny(WaitableObject* const* objects, uint32_t count, uint32_t milliseconds);
  static bool Inject(WaitableObject& object, uint32_t fault, uint32_t error);
};

namespace {

using Clock = std::chrono::steady_clock;

// Removes a waiter from the lists it was entered in, on every way out of a
// wait, while the wait lock is still held.
class WaiterRegistration {
 public:
  WaiterRegistration(detail::Waiter& waiter, std::vector<detail::Waiter*>* const* lists, uint32_t count)
      : m_waiter(waiter), m_lists(lists), m_count(count) {}
  WaiterRegistration(const WaiterRegistration&) = delete;
  WaiterRegistration& operator=(const WaiterRegistration&) = delete;
  ~WaiterRegistration() {
    if (!m_registered) return;
    for (uint32_t i = 0; i < m_count; ++i) {
      std::vector<detail::Waiter*>& list = *m_lists[i];
      list.erase(std::remove(list.begin(), list.end(), &m_waiter), list.end());
    }
  }

  // Enters the waiter in every list; false when memory runs out.
  bool Register() noexcept {
    m_registered = true;  // the destructor removes whatever got in
    try {
      for (uint32_t i = 0; i < m_count; ++i) m_lists[i]->push_back(&m_waiter);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  bool registered() const { return m_registered; }

 private:
  detail::Waiter& m_waiter;
  std::vector<detail::Waiter*>* const* m_lists;
  uint32_t m_count;
  bool m_registered = false;
};

std::atomic<WaitBlocker*> g_blocker{nullptr};

constexpr uint32_t kFaultNone = 0;
// How often a wait on an object shared between processes looks again.
constexpr std::chrono::milliseconds kSharedObjectSlice{5};

}  // namespace

WaitableObject::~WaitableObject() = default;

std::mutex& WaitableObject::WaitLock() noexcept {
  // Never destroyed: threads may still signal objects while the process exits.
  static std::mutex* const lock = new std::mutex;
  return *lock;
}

void WaitableObject::WakeWaitersLocked() noexcept {
  for (detail::Waiter* waiter : m_waiters) {
    if (waiter->token != nullptr) {
      g_blocker.load(std::memory_order_acquire)->Wake(waiter->token);
    } else {
      waiter->cv.notify_one();
    }
  }
}

void SetWaitBlocker(WaitBlocker* blocker) noexcept { g_blocker.store(blocker, std::memory_order_release); }

uint32_t WaitAccess::WaitAny(WaitableObject* const* objects, uint32_t count, uint32_t milliseconds) {
  std::optional<Clock::time_point> deadline;
  if (milliseconds != INFINITE) deadline = Clock::now() + std::chrono::milliseconds(milliseconds);

  std::array<std::vector<detail::Waiter*>*, MAXIMUM_WAIT_OBJECTS> lists{};
  for (uint32_t i = 0; i < count; ++i) lists[i] = &objects[i]->m_waiters;
  detail::Waiter waiter;
  WaitBlocker* const blocker = g_blocker.load(std::memory_order_acquire);
  if (blocker != nullptr) waiter.token = blocker->Enter(objects, count);
  // Tells the blocker the wait is over once the wait lock is released.
  struct Leaving {
    WaitBlocker* blocker;
    void* token;
    ~Leaving() {
      if (token != nullptr) blocker->Leave(token);
    }
  } leaving{blocker, waiter.token};
  std::unique_lock<std::mutex> lock(WaitableObject::WaitLock());
  WaiterRegistration registration(waiter, lists.data(), count);  // undone before the unlock

  bool shared = false;
  for (uint32_t i = 0; i < count; ++i) shared = shared || objects[i]->SharedBetweenProcesses();
  // A blocker takes one look at what it watches even for a wait of 0.
  bool last_look = milliseconds == 0 && waiter.token == nullptr;
  for (;;) {
    for (uint32_t i = 0; i < count; ++i) {
      WaitableObject& object = *objects[i];
      if (object.m_fault != kFaultNone) {
        const uint32_t fault = object.m_fault;
        object.m_fault = kFaultNone;
        if (fault == static_cast<uint32_t>(test_hooks::WaitFault::kAbandoned)) {
          return WAIT_ABANDONED_0 + i;
        }
        SetLastError(object.m_faultError);
        return WAIT_FAILED;
      }
      if (object.IsSignalledLocked()) {
        object.OnWaitSatisfiedLocked();
        return WAIT_OBJECT_0 + i;
      }
    }
    if (last_look) return WAIT_TIMEOUT;
    if (!registration.registered() && !registration.Register()) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return WAIT_FAILED;
    }
    if (waiter.token != nullptr) {
      uint32_t sleep = INFINITE;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        sleep = left <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(left, INFINITE - 1));
      }
      if (shared && sleep > kSharedObjectSlice.count()) sleep = static_cast<uint32_t>(kSharedObjectSlice.count());
      lock.unlock();
      blocker->Block(waiter.token, sleep);
      lock.lock();
      if (deadline && Clock::now() >= *deadline) last_look = true;
    } else if (shared) {
      // Another process signals without waking anyone here: look again soon.
      const Clock::time_point slice = Clock::now() + kSharedObjectSlice;
      if (deadline && *deadline <= slice) {
        if (waiter.cv.wait_until(lock, *deadline) == std::cv_status::timeout) last_look = true;
      } else {
        (void)waiter.cv.wait_until(lock, slice);
      }
    } else if (!deadline) {
      waiter.cv.wait(lock);
    } else if (waiter.cv.wait_until(lock, *deadline) == std::cv_status::timeout) {
      last_look = true;  // look once more: a signal may have raced the timeout
    }
  }
}

bool WaitAccess::Inject(WaitableObject& object, uint32_t fault, uint32_t error) {
  std::lock_guard<std::mutex> lock(WaitableObject::WaitLock());
  object.m_fault = fault;
  object.m_faultError = error;
  object.WakeWaitersLocked();
  return true;
}

uint32_t WaitForMultipleObjectsEx(uint32_t count, const HANDLE* handles, bool wait_all, uint32_t milliseconds,
                                  bool /*alertable*/) noexcept {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (wait_all) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
  }
  // The references keep every object alive for the whole wait, even when its
  // handle is closed meanwhile.
  std::array<std::shared_ptr<WaitableObject>, MAXIMUM_WAIT_OBJECTS> held;
  std::array<WaitableObject*, MAXIMUM_WAIT_OBJECTS> objects{};
  for (uint32_t i = 0; i < count; ++i) {
    held[i] = LookupHandleAs<WaitableObject>(handles[i]);
    if (held[i] == nullptr) return WAIT_FAILED;  // ERROR_INVALID_HANDLE set
    objects[i] = held[i].get();
  }
  return WaitAccess::WaitAny(objects.data(), count, milliseconds);
}

uint32_t WaitForMultipleObjects(uint32_t count, const HANDLE* handles, bool wait_all, uint32_t milliseconds) noexcept {
  return WaitForMultipleObjectsEx(count, handles, wait_all, milliseconds, false);
}

uint32_t WaitForSingleObjectEx(HANDLE handle, uint32_t milliseconds, bool alertable) noexcept {
  return WaitForMultipleObjectsEx(1, &handle, false, milliseconds, alertable);
}

uint32_t WaitForSingleObject(HANDLE handle, uint32_t milliseconds) noexcept {
  return WaitForMultipleObjectsEx(1, &handle, false, milliseconds, false);
}

namespace test_hooks {

bool InjectWaitFault(HANDLE handle, WaitFault fault, uint32_t error) noexcept {
  if (fault != WaitFault::kAbandoned && fault != WaitFault::kFailed) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::shared_ptr<WaitableObject> object = LookupHandleAs<WaitableObject>(handle);
  if (object == nullptr) return false;
  return WaitAccess::Inject(*object, static_cast<uint32_t>(fault), error);
}

}  // namespace test_hooks
}  // namespace win
