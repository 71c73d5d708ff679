// zyn/transport/socket/dispatcher.cpp
#include "zyn/transport/socket/dispatcher.h"

#include "platform/win/core/error.h"
#include "platform/win/sync/event.h"
#include "platform/win/sync/wait.h"

namespace zyn::sockets {

uint32_t WeakReferenceHolder::Release() noexcept {
  const uint32_t left = m_refs.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

// Only interface id 0 is answered, with a new reference on the holder; the object itself is
// reached through Resolve.
result_t WeakReferenceHolder::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  if (iid != 0) return eNoInterface;
  AddRef();
  *out = static_cast<IWeakReference*>(this);
  return sOk;
}

uint32_t WeakReferenceHolder::StrongRelease() noexcept {
  const uint32_t left = m_strong.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) {
    // The holder may be deleted inside this call, so afterwards only the local `left` is used. The
    // acquire-release decrement makes the other threads' earlier writes visible to the one that
    // destroys.
    m_destroy(m_self);  // the object's destructor releases its reference to this holder
  }
  return left;
}

result_t WeakReferenceHolder::Resolve(iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  uint32_t strong = m_strong.load();
  // The count is raised only from a non-zero value, so a dying object is never revived. A failed
  // exchange reloads `strong`: if it fell from 1 to 0 meanwhile, the next round returns sFalse.
  do {
    if (strong == 0) return sFalse;
  } while (!m_strong.compare_exchange_weak(strong, strong + 1));
  const result_t r = m_object->QueryInterface(iid, out);
  // Drops the temporary reference that kept the object alive during QueryInterface; on success the
  // caller holds the one in `*out`.
  StrongRelease();
  return r;
}

SocketEventDispatcher::SocketEventDispatcher() noexcept {
  try {
    m_closing.reserve(64);
  } catch (...) {
  }
}

SocketEventDispatcher::~SocketEventDispatcher() {
  for (win::HANDLE h : m_closing) win::CloseHandle(h);
  for (Entry& e : m_registered) {
    win::CloseHandle(e.event);
    ReleaseObject(e.weak);
  }
  // The arrays own references but no handles: their handles belong to the entries, `m_closing` or
  // `m_wake`, which are closed separately.
  for (size_t i = 0; i < m_waitCount; ++i) ReleaseObject(m_handlers[i]);
  if (m_wake != nullptr) win::CloseHandle(m_wake);
}

result_t SocketEventDispatcher::CreateWakeEvent() noexcept {
  win::HANDLE wake = win::CreateEventW(nullptr, true, false, nullptr);
  if (wake == nullptr) return Win32ErrorToResult(win::GetLastError());
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_wake != nullptr) win::CloseHandle(m_wake);
  m_wake = wake;
  // Forces a rebuild, so that the wait array picks up the new handle instead of the closed one.
  m_changed.store(1);
  return sOk;
}

void SocketEventDispatcher::Wake() noexcept {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_wake != nullptr) win::SetEvent(m_wake);
}

size_t SocketEventDispatcher::RegisteredCount() const noexcept {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_registered.size();
}

result_t SocketEventDispatcher::Register(const void* key, IWeakReferenceSource* source, win::HANDLE event) noexcept {
  if (key == nullptr || source == nullptr) return eInvalidArgument;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // With 62 sockets registered the test is 63 >= 64 and the 63rd is accepted; with 63 it is 64
    // >= 64 and the next is refused.
    if (m_registered.size() + 1 >= kMaxSockets + 1) return eOutOfSpace;
    win::HANDLE duplicate = nullptr;
    if (!win::DuplicateHandle(win::GetCurrentProcess(), event, win::GetCurrentProcess(), &duplicate, 0, false,
                              win::DUPLICATE_SAME_ACCESS)) {
      return Win32ErrorToResult(win::GetLastError());
    }
    IWeakReference* weak = nullptr;
    if (const result_t r = source->GetWeakReference(&weak); ZYN_FAILED(r)) {
      win::CloseHandle(duplicate);
      return r;
    }
    try {
      m_registered.push_back(Entry{key, duplicate, weak});
    } catch (...) {
      win::CloseHandle(duplicate);
      weak->Release();
      return eOutOfMemory;
    }
  }
  // The flag is set before the wake, or the dispatcher could wake, see no change and wait again on
  // the old arrays. Wake takes `m_lock` itself, so it has to be called outside the block above.
  m_changed.store(1);
  Wake();
  return sOk;
}

void SocketEventDispatcher::Unregister(const void* key) noexcept {
  IWeakReference* weak = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto it = m_registered.begin(); it != m_registered.end(); ++it) {
      if (it->key != key) continue;
      weak = it->weak;
      try {
        // A wait in progress may still use this handle, so closing it is left to the next Rebuild.
        m_closing.push_back(it->event);
      } catch (...) {
        win::CloseHandle(it->event);  // the wait arrays may still name it; closed early rather than leaked
      }
      m_registered.erase(it);
      break;
    }
  }
  if (weak == nullptr) return;
  weak->Release();
  m_changed.store(1);
  Wake();
}

// Needs `m_lock` held. With three sockets waiting and one removed, slots 0 and 1 are refilled,
// slot 2 is released and then takes the wake event, and slot 3 is cleared. Releasing a slot before
// the AddRef is fine because each entry holds a reference of its own.
void SocketEventDispatcher::Rebuild() noexcept {
  const size_t old = m_waitCount;
  size_t i = 0;
  for (Entry& e : m_registered) {
    ReleaseObject(m_handlers[i]);
    m_handles[i] = e.event;
    m_handlers[i] = e.weak;
    e.weak->AddRef();
    ++i;
  }
  m_waitCount = i;
  for (size_t j = i; j < old; ++j) {
    ReleaseObject(m_handlers[j]);
    m_handlers[j] = nullptr;
    m_handles[j] = nullptr;
  }
  ReleaseObject(m_handlers[i]);
  m_handlers[i] = nullptr;
  m_handles[i] = m_wake;
  if (old > i) m_handles[old] = nullptr;
  // By now the arrays no longer name these handles.
  for (win::HANDLE h : m_closing) win::CloseHandle(h);
  m_closing.clear();
}

result_t SocketEventDispatcher::WaitAndDispatch(uint32_t timeoutMs) noexcept {
  win::HANDLE handles[kMaxSockets + 1];
  size_t count = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_changed.exchange(0) != 0) Rebuild();
    count = m_waitCount;
    // The bound includes `count` itself, the slot of the wake event. Waiting on a copy lets other
    // threads register while this one sleeps.
    for (size_t i = 0; i <= count; ++i) handles[i] = m_handles[i];
  }
  const uint32_t waited =
      win::WaitForMultipleObjectsEx(static_cast<uint32_t>(count + 1), handles, false, timeoutMs, false);
  if (waited == win::WAIT_FAILED) return Win32ErrorToResult(win::GetLastError());
  if (waited == win::WAIT_OBJECT_0 + count) {
    // The reset comes before the next call reads `m_changed`, so a change made after it signals
    // the event again and is not missed.
    win::ResetEvent(handles[count]);
    return sFalse;
  }
  if (waited >= win::WAIT_OBJECT_0 + count) return sFalse;  // a timeout or an abandoned wait
  const size_t index = waited - win::WAIT_OBJECT_0;
  objptr_t<ISocketEventHandler> handler;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Tells a concurrent ShutdownAll that the slots may have moved.
    ++m_generation;
    // The arrays may have been rebuilt meanwhile; serve only what they still hold.
    if (index >= m_waitCount || m_handles[index] != handles[index] || m_handlers[index] == nullptr) return sFalse;
    if (m_handlers[index]->Resolve(ISocketEventHandler::uuid, handler.VoidRef()) != sOk || !handler) return sFalse;
    // A busy socket moves to the end, so that the ones behind it are served too.
    if (index + 1 < m_waitCount) {
      win::HANDLE h = m_handles[index];
      IWeakReference* w = m_handlers[index];
      // With A, B, C waiting and A served, the order becomes B, C, A. Only the arrays change; the
      // next Rebuild restores registration order.
      for (size_t j = index; j + 1 < m_waitCount; ++j) {
        m_handles[j] = m_handles[j + 1];
        m_handlers[j] = m_handlers[j + 1];
      }
      m_handles[m_waitCount - 1] = h;
      m_handlers[m_waitCount - 1] = w;
    }
  }
  handler->OnNetworkEvent(0);
  return sOk;
}

void SocketEventDispatcher::ShutdownAll() noexcept {
  std::unique_lock<std::mutex> lock(m_lock);
  if (m_changed.exchange(0) != 0) Rebuild();
  uint32_t generation = ++m_generation;
  for (size_t i = 0; i < m_waitCount; ++i) {
    objptr_t<ISocketEventHandler> handler;
    if (m_handlers[i] == nullptr || m_handlers[i]->Resolve(ISocketEventHandler::uuid, handler.VoidRef()) != sOk ||
        !handler) {
      continue;
    }
    lock.unlock();
    handler->OnNetworkEvent(1);
    // Released before the lock is taken again, because dropping the last reference runs the
    // object's destructor here.
    handler.reset();
    lock.lock();
    if (m_generation != generation) {
      generation = ++m_generation;
      // The loop's increment wraps this to 0. Handlers already called may get the shutdown flag
      // again.
      i = static_cast<size_t>(-1);  // a dispatch ran meanwhile: walk again from the start
    }
  }
}

}  // namespace zyn::sockets
