// zyn/transport/socket/dispatcher.h
//
// `SocketEventDispatcher`: one thread waits on up to 63 socket event objects
// and a wake event and calls the socket object whose event fired; sockets
// are held through weak references, so one released while registered is
// skipped. `WeakReferenceHolder` is the weak-reference block every socket
// object is counted through. Used by the socket connection factories
// (socket_factory.h) and the socket objects.
//
//   SocketEventDispatcher d;  r = d.CreateWakeEvent();
//   r = d.Register(channel, source, event);   // from any thread
//   r = d.WaitAndDispatch(win::INFINITE);      // on the one dispatching thread
//
// Register and Unregister may run on any thread, also inside a handler;
// only one thread dispatches at a time. No handler is called with the
// dispatcher's lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

#include "platform/win/sync/handle.h"
#include "zyn/transport/socket/socket_interfaces.h"

namespace zyn::sockets {

// zyn::sockets::WeakReferenceHolder
//
// The strong count of an object (its AddRef/Release) and the holder's own
// count, and the object while it lives. When the strong count reaches 0 the
// object is destroyed (`destroy`) and the holder lets it go; Resolve never
// raises a count from 0. Thread-safe.
class WeakReferenceHolder final : public IWeakReference {
 public:
  using DestroyFn = void (*)(void* object) noexcept;
  WeakReferenceHolder(IObject* object, void* self, DestroyFn destroy) noexcept
      : m_object(object), m_self(self), m_destroy(destroy) {}

  uint32_t AddRef() noexcept override { return m_refs.fetch_add(1) + 1; }
  uint32_t Release() noexcept override;
  result_t QueryInterface(iid_t iid, void** out) noexcept override;
  result_t Resolve(iid_t iid, void** out) noexcept override;

  uint32_t StrongAddRef() noexcept { return m_strong.fetch_add(1) + 1; }
  // Destroys the object at 0.
  uint32_t StrongRelease() noexcept;

 private:
  ~WeakReferenceHolder() = default;
  std::atomic<uint32_t> m_strong{1};
  std::atomic<uint32_t> m_refs{1};
  IObject* m_object;  // its QueryInterface; valid while m_strong > 0
  void* m_self;
  DestroyFn m_destroy;
};

class SocketEventDispatcher {
 public:
  // One wait slot belongs to the wake event.
  static constexpr size_t kMaxSockets = 63;

  SocketEventDispatcher() noexcept;
  ~SocketEventDispatcher();
  SocketEventDispatcher(const SocketEventDispatcher&) = delete;
  SocketEventDispatcher& operator=(const SocketEventDispatcher&) = delete;

  // A manual-reset wake event (the previous one closed).
  [[nodiscard]] result_t CreateWakeEvent() noexcept;
  // Adds `key` (its weak reference from `source`) with a duplicate of
  // `event`; eOutOfSpace for a 64th socket.
  [[nodiscard]] result_t Register(const void* key, IWeakReferenceSource* source, win::HANDLE event) noexcept;
  // Removes `key`; its event handle is closed at the next rebuild.
  void Unregister(const void* key) noexcept;
  // One wait: 0 when a socket's handler ran, 1 when nothing was
  // dispatched (wake, timeout, a released object), or the wait's failure.
  [[nodiscard]] result_t WaitAndDispatch(uint32_t timeoutMs) noexcept;
  // Calls every registered handler with the shutdown flag.
  void ShutdownAll() noexcept;
  // Signals the wake event.
  void Wake() noexcept;
  size_t RegisteredCount() const noexcept;

 private:
  struct Entry {
    const void* key;
    win::HANDLE event;     // duplicated
    IWeakReference* weak;  // one reference
  };
  void Rebuild() noexcept;

  win::HANDLE m_handles[kMaxSockets + 1] = {};
  IWeakReference* m_handlers[kMaxSockets + 1] = {};  // one reference each
  std::list<Entry> m_registered;                     // registration order
  size_t m_waitCount = 0;
  std::vector<win::HANDLE> m_closing;
  std::atomic<uint32_t> m_changed{1};
  mutable std::mutex m_lock;  // over the arrays, the list, m_closing and m_generation
  uint32_t m_generation = 0;
  win::HANDLE m_wake = nullptr;
};

}  // namespace zyn::sockets
