// zyn/host/tracing/level_notifier.cpp
#include "zyn/host/tracing/level_notifier.h"

#include <algorithm>

#include "platform/win/sync/event.h"
#include "platform/win/sync/wait.h"

namespace zyn::host {
namespace detail {
namespace {

// The subscribers this thread is delivering to right now (innermost last), so
// that UnsubscribeAndWait from inside a notification does not wait for itself.
thread_local std::vector<const void*> t_delivering;

// Deliveries can nest when a callback triggers another notification, so the whole stack is
// searched and not just its last element.
bool DeliveringOnThisThread(const void* subscriber) {
  return std::find(t_delivering.begin(), t_delivering.end(), subscriber) != t_delivering.end();
}

}  // namespace

template <typename T>
SubscriberList<T>::~SubscriberList() {
  // No lock is taken, so no other thread may still be using the list. An unsubscribed reference
  // sits in `deferred`, which is why both fields are released.
  for (Entry& e : m_entries) {
    ReleaseObject(e.subscriber);
    ReleaseObject(e.deferred);
  }
}

template <typename T>
result_t SubscriberList<T>::Subscribe(T* subscriber) noexcept {
  if (subscriber == nullptr) return eInvalidArgument;
  try {
    std::lock_guard<std::mutex> lock(m_mu);
    Entry* free = nullptr;
    for (Entry& e : m_entries) {
      // An entry with a delivery still running is not free even though its subscriber is gone,
      // because that delivery will return to it by index.
      if (e.subscriber == nullptr && e.deferred == nullptr && e.inProgress == 0) {
        free = &e;
        break;
      }
    }
    if (free == nullptr) {
      // Capacity grows 4, 8, 16 and so on. There is no duplicate check: subscribing the same
      // object twice fills two entries, each with its own reference, and one Unsubscribe empties
      // the first.
      if (m_entries.size() == m_entries.capacity()) m_entries.reserve(std::max<size_t>(4, m_entries.size() * 2));
      free = &m_entries.emplace_back();
    }
    // Taken after the last step that can throw, so an eOutOfMemory result leaves no stray
    // reference.
    subscriber->AddRef();
    free->subscriber = subscriber;
    return sOk;
  } catch (...) {
    return eOutOfMemory;
  }
}

template <typename T>
result_t SubscriberList<T>::Unsubscribe(T* subscriber, bool wait) noexcept {
  if (subscriber == nullptr) return eInvalidArgument;
  T* releaseNow = nullptr;
  win::HANDLE event = nullptr;
  result_t result = sOk;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = std::find_if(m_entries.begin(), m_entries.end(),
                           [subscriber](const Entry& e) { return e.subscriber == subscriber; });
    if (it == m_entries.end()) return eNotFound;
    Entry& e = *it;
    // Clearing the field stops later deliveries from picking this entry, while those already
    // running keep their own copy of the pointer.
    e.subscriber = nullptr;
    if (e.inProgress == 0) {
      releaseNow = subscriber;
    } else {
      // The entry's reference moves here instead of being dropped, since it is what keeps the
      // object alive for the running callbacks.
      e.deferred = subscriber;
      if (wait && !DeliveringOnThisThread(subscriber) && e.waiter == nullptr) {
        // A manual-reset event stays signalled, so a delivery that ends after the lock is left but
        // before the wait begins is not missed.
        event = win::CreateEventW(nullptr, true, false, nullptr);
        e.waiter = event;  // without an event the release is deferred, as Unsubscribe does
      }
      result = event != nullptr ? sOk : sFalse;
    }
  }
  // Released after the lock is left: a last release may run the subscriber's destructor, and
  // calling back into this list would lock the non-recursive mutex again.
  ReleaseObject(releaseNow);
  if (event != nullptr) {
    (void)win::WaitForSingleObject(event, win::INFINITE);
    win::CloseHandle(event);
  }
  return result;
}

template <typename T>
template <typename Notify>
void SubscriberList<T>::Deliver(Notify notify) noexcept {
  for (size_t i = 0;; ++i) {
    T* subscriber = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_mu);
      while (i < m_entries.size() && m_entries[i].subscriber == nullptr) ++i;
      if (i >= m_entries.size()) return;
      // A count and not a flag, because several threads may deliver to one entry at once. While it
      // is above zero, Unsubscribe defers the release, so the pointer copied below stays valid
      // without an extra AddRef.
      ++m_entries[i].inProgress;
      subscriber = m_entries[i].subscriber;
    }
    bool marked = false;
    try {
      t_delivering.push_back(subscriber);
      marked = true;
    } catch (...) {
      // Without the mark a self-unsubscribing UnsubscribeAndWait would wait
      // for itself; such a thread is out of memory and gets no notification.
    }
    if (marked) {
      notify(subscriber);
      t_delivering.pop_back();
    }
    T* release = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_mu);
      // Looked up again by index, since a Subscribe during the callback may have reallocated the
      // vector.
      Entry& e = m_entries[i];
      // With two deliveries running, the first to end takes the count from 2 to 1 and leaves the
      // entry alone; the second reaches 0, wakes the waiter and takes the deferred reference.
      if (--e.inProgress == 0) {
        if (e.waiter != nullptr) {
          win::SetEvent(e.waiter);
          e.waiter = nullptr;
        }
        release = std::exchange(e.deferred, nullptr);
      }
    }
    ReleaseObject(release);
  }
}

// The member definitions live in this source file, so a list of another subscriber type needs its
// own instantiation here.
template class SubscriberList<ITraceLevelSubscriber>;
template class SubscriberList<ITraceStartSubscriber>;

}  // namespace detail

result_t TraceLevelNotifier::Create(objptr_t<ITraceLevelNotifier>& out) noexcept {
  out.reset();
  return CreateInstanceWithAllocator<TraceLevelNotifier>(nullptr, nullptr, ITraceLevelNotifier::uuid, out.VoidRef());
}

void TraceLevelNotifier::NotifyStarted() noexcept {
  m_startSubscribers.Deliver([](ITraceStartSubscriber* s) { s->OnTraceStarted(); });
}

void TraceLevelNotifier::NotifyLevelChanged(uint32_t oldLevel, uint32_t newLevel) noexcept {
  // Going from 0 to 500 finishes all start callbacks before the first level callback; 300 to 500,
  // or 500 to 0, reaches level subscribers only.
  if (oldLevel == 0 && newLevel != 0) NotifyStarted();
  m_levelSubscribers.Deliver([=](ITraceLevelSubscriber* s) { s->OnTraceLevelChanged(oldLevel, newLevel); });
}

result_t TraceLevelNotifier::Subscribe(ITraceLevelSubscriber* s) noexcept { return m_levelSubscribers.Subscribe(s); }
result_t TraceLevelNotifier::Unsubscribe(ITraceLevelSubscriber* s) noexcept {
  return m_levelSubscribers.Unsubscribe(s, false);
}
// The caller must not hold a lock that the subscriber's callback needs, or the wait would never
// end.
result_t TraceLevelNotifier::UnsubscribeAndWait(ITraceLevelSubscriber* s) noexcept {
  return m_levelSubscribers.Unsubscribe(s, true);
}
result_t TraceLevelNotifier::Subscribe(ITraceStartSubscriber* s) noexcept { return m_startSubscribers.Subscribe(s); }
result_t TraceLevelNotifier::Unsubscribe(ITraceStartSubscriber* s) noexcept {
  return m_startSubscribers.Unsubscribe(s, false);
}
result_t TraceLevelNotifier::UnsubscribeAndWait(ITraceStartSubscriber* s) noexcept {
  return m_startSubscribers.Unsubscribe(s, true);
}

}  // namespace zyn::host
