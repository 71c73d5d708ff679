// zyn/host/tracing/level_notifier.h
//
// `zyn::host::TraceLevelNotifier`: tells subscribers when the tracer's effective
// level changes (`ITraceLevelChangeNotification::NotifyLevelChanged`) and
// when tracing starts (`ITraceLevelNotifier::NotifyStarted`), over two
// subscriber lists (`ITraceLevelSubscriptions`, `ITraceStartSubscriptions`).
//
//   zyn::objptr_t<zyn::host::ITraceLevelNotifier> notifier;
//   r = zyn::host::TraceLevelNotifier::Create(notifier);
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/win/sync/handle.h"
#include "zyn/base/object.h"
#include "zyn/host/tracing/trace_settings.h"

namespace zyn::host {

namespace detail {

// zyn::detail::SubscriberList
//
// One list of subscribers of type T. Entries are never removed, only emptied
// and reused, so a delivery can walk the list by index while subscribers come
// and go. Delivery marks an entry in progress under the lock and calls the
// subscriber without it; the last delivery to end releases a subscriber
// unsubscribed meanwhile and wakes a thread waiting in UnsubscribeAndWait.
template <typename T>
class SubscriberList {
 public:
  SubscriberList() = default;
  SubscriberList(const SubscriberList&) = delete;
  SubscriberList& operator=(const SubscriberList&) = delete;
  // Releases every subscriber still held.
  ~SubscriberList();

  [[nodiscard]] result_t Subscribe(T* subscriber) noexcept;
  [[nodiscard]] result_t Unsubscribe(T* subscriber, bool wait) noexcept;

  // Calls `notify(subscriber)` for every subscriber, one after the other.
  template <typename Notify>
  void Deliver(Notify notify) noexcept;

 private:
  struct Entry {
    T* subscriber = nullptr;       // one reference while subscribed
    T* deferred = nullptr;         // one reference, released when the deliveries end
    uint32_t inProgress = 0;       // deliveries running
    win::HANDLE waiter = nullptr;  // event of a thread in UnsubscribeAndWait
  };

  std::mutex m_mu;
  // Guarded by m_mu.
  std::vector<Entry> m_entries;
};

}  // namespace detail

// zyn::host::TraceLevelNotifier
//
// From the process heap (count 1 at creation, counted as a live object).
// Answers 0 and ITraceLevelNotifier (primary), ITraceLevelChangeNotification,
// ITraceLevelSubscriptions and ITraceStartSubscriptions. Any thread may
// notify and subscribe at any time.
class TraceLevelNotifier : public ObjectImpl<ITraceLevelNotifier, ITraceLevelChangeNotification,
                                             ITraceLevelSubscriptions, ITraceStartSubscriptions> {
 public:
  // zyn::host::TraceLevelNotifier::Create()
  //
  // A new notifier into `out` (the only reference); eOutOfMemory.
  [[nodiscard]] static result_t Create(objptr_t<ITraceLevelNotifier>& out) noexcept;

  TraceLevelNotifier() noexcept = default;

  void NotifyStarted() noexcept override;
  void NotifyLevelChanged(uint32_t oldLevel, uint32_t newLevel) noexcept override;

  result_t Subscribe(ITraceLevelSubscriber* subscriber) noexcept override;
  result_t Unsubscribe(ITraceLevelSubscriber* subscriber) noexcept override;
  result_t UnsubscribeAndWait(ITraceLevelSubscriber* subscriber) noexcept override;
  result_t Subscribe(ITraceStartSubscriber* subscriber) noexcept override;
  result_t Unsubscribe(ITraceStartSubscriber* subscriber) noexcept override;
  result_t UnsubscribeAndWait(ITraceStartSubscriber* subscriber) noexcept override;

 protected:
  ~TraceLevelNotifier() override = default;

 private:
  detail::SubscriberList<ITraceLevelSubscriber> m_levelSubscribers;
  detail::SubscriberList<ITraceStartSubscriber> m_startSubscribers;
};

}  // namespace zyn::host
