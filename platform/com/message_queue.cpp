// platform/com/message_queue.cpp
//
// The per-thread queues of posted calls and the pumping wait.
#include "platform/com/message_queue.h"

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/com/internal/apartment_queue.h"
#include "platform/win/core/error.h"
#include "platform/win/sync/event.h"
#include "platform/win/sync/thread.h"
#include "platform/win/sync/wait.h"

namespace com {

namespace {

// One thread's queue. `event` (auto-reset) is signalled while calls wait.
struct Queue {
  std::mutex mutex;
  std::deque<std::function<void()>> calls;  // guarded by mutex
  win::HANDLE event = nullptr;

  ~Queue() {
    if (event != nullptr) win::CloseHandle(event);
  }
};

struct Queues {
  std::mutex mutex;
  std::map<uint32_t, std::shared_ptr<Queue>> byThread;  // guarded by mutex
};
Queues& TheQueues() {
  static Queues* q = new Queues;  // lives to the end of the process
  return *q;
}

// The calling thread's queue; its destructor removes it when the thread ends
// inside an apartment.
struct ThreadQueue {
  std::shared_ptr<Queue> queue;
  uint32_t threadId = 0;
  ~ThreadQueue() { Close(); }
  void Close() noexcept {
    if (!queue) return;
    Queues& all = TheQueues();
    {
      std::lock_guard<std::mutex> lock(all.mutex);
      all.byThread.erase(threadId);
    }
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard<std::mutex> lock(queue->mutex);
      dropped.swap(queue->calls);
    }
    queue.reset();
  }
};
thread_local ThreadQueue t_queue;

// Takes the oldest queued call, re-signalling the queue when more wait (so
// the next wait sees the waiter's own handles first).
bool TakeOne(Queue& q, std::function<void()>* call) {
  std::lock_guard<std::mutex> lock(q.mutex);
  if (q.calls.empty()) return false;
  *call = std::move(q.calls.front());
  q.calls.pop_front();
  if (!q.calls.empty()) win::SetEvent(q.event);
  return true;
}

}  // namespace

namespace detail {

bool OpenApartmentQueue() noexcept {
  if (t_queue.queue) return true;
  try {
    auto q = std::make_shared<Queue>();
    q->event = win::CreateEventW(nullptr, false, false, nullptr);
    if (q->event == nullptr) return false;
    const uint32_t id = win::GetCurrentThreadId();
    Queues& all = TheQueues();
    {
      std::lock_guard<std::mutex> lock(all.mutex);
      all.byThread[id] = q;
    }
    t_queue.queue = std::move(q);
    t_queue.threadId = id;
    return true;
  } catch (...) {
    return false;
  }
}

void CloseApartmentQueue() noexcept { t_queue.Close(); }

}  // namespace detail

HRESULT PostApartmentCall(uint32_t threadId, std::function<void()> call) noexcept {
  if (!call) return E_INVALIDARG;
  std::shared_ptr<Queue> q;
  {
    Queues& all = TheQueues();
    std::lock_guard<std::mutex> lock(all.mutex);
    auto it = all.byThread.find(threadId);
    if (it == all.byThread.end()) return E_INVALID_THREAD_ID;
    q = it->second;
  }
  try {
    std::lock_guard<std::mutex> lock(q->mutex);
    q->calls.push_back(std::move(call));
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  win::SetEvent(q->event);
  return S_OK;
}

bool HasApartmentQueue() noexcept { return static_cast<bool>(t_queue.queue); }

HRESULT CoWaitForMultipleHandles(DWORD flags, uint32_t milliseconds, uint32_t count, const win::HANDLE* handles,
                                 DWORD* index) noexcept {
  if (flags != 0 || index == nullptr || count == 0 || handles == nullptr) return E_INVALIDARG;
  const std::shared_ptr<Queue> q = t_queue.queue;
  const uint32_t slots = q ? count + 1 : count;
  if (slots > win::MAXIMUM_WAIT_OBJECTS) return E_INVALIDARG;
  std::vector<win::HANDLE> all;
  try {
    all.assign(handles, handles + count);
    if (q) all.push_back(q->event);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    uint32_t wait = milliseconds;
    if (milliseconds != win::INFINITE) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? static_cast<uint32_t>(left) : 0;
    }
    const uint32_t r = win::WaitForMultipleObjects(slots, all.data(), false, wait);
    if (r == win::WAIT_TIMEOUT) return RPC_S_CALLPENDING;
    if (r == win::WAIT_FAILED) return HresultFromWin32(win::GetLastError());
    if (q && r == win::WAIT_OBJECT_0 + count) {
      std::function<void()> call;
      if (TakeOne(*q, &call)) {
        try {
          call();
        } catch (...) {
          // A posted call's failure is its own; the wait goes on.
        }
      }
      continue;
    }
    if (q && r == win::WAIT_ABANDONED_0 + count) continue;  // the queue's event is never abandoned
    *index = r;
    return S_OK;
  }
}

}  // namespace com
