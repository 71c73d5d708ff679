/*
 * Keeps ports in numbered slots and lets threads use a port's handle while another thread removes
 * it. A slot is added, optionally reserved first and then updated, looked up under a counted use,
 * and removed; the removal or the last release, whichever comes later, closes the handle. Changes
 * to the slots and the free list need the exclusive lock, while look-ups and releases share it and
 * work on atomics. A slot off the free list has a next pointer to itself, which is how removal
 * tells the two states apart.
 */
#include "zyn/transport/alpc/ports/alpc_ports.h"

#include <chrono>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

namespace zyn::transport::alpc {

namespace {
// Look-ups compare with Closing by order, so the live types must keep higher values than it.
constexpr uint32_t kClosing = static_cast<uint32_t>(AlpcPorts::Type::Closing);
constexpr uint32_t kWaitForSet = static_cast<uint32_t>(AlpcPorts::Type::WaitForSet);
constexpr uint32_t kFree = static_cast<uint32_t>(AlpcPorts::Type::Free);

void CloseIfAny(win::HANDLE h) noexcept {
  if (h != nullptr) win::CloseHandle(h);
}
}  // namespace

// Calling this twice is harmless, since the first call clears the table pointer. The type is kept,
// but the null handle makes IsLive false.
void AlpcPortRef::Release() noexcept {
  if (m_table != nullptr && index != AlpcPorts::kNone) m_table->ReleaseUse(index);
  m_table = nullptr;
  index = AlpcPorts::kNone;
  handle = nullptr;
}

AlpcPorts& AlpcPorts::GetGlobalAlpcPorts() noexcept {
  static AlpcPorts table;
  return table;
}

// Takes no lock and ignores the use counts, so no thread may still be using the table and no
// AlpcPortRef that holds a use may outlive it.
AlpcPorts::~AlpcPorts() {
  for (Slot& s : m_slots) {
    CloseIfAny(s.handle.exchange(nullptr));
    if (s.owner != nullptr) std::exchange(s.owner, nullptr)->Release();
  }
}

AlpcPorts::Slot* AlpcPorts::At(uint64_t index) const noexcept {
  if (index == kNone || index > m_slots.size()) return nullptr;
  // With 3 slots, indexes 1 to 3 map to positions 0 to 2, and 4 gives null.
  return const_cast<Slot*>(&m_slots[index - 1]);
}

result_t AlpcPorts::AddPort(Type type, win::HANDLE handle, IAlpcMessageProcessor* owner, uint64_t& index) noexcept {
  IAlpcMessageProcessor* previous = nullptr;
  {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    Slot* slot = nullptr;
    for (Slot* s = m_freeHead; s != nullptr; s = s->next) {
      if (s->type.load() == kFree) {  // a Closing slot stays listed until its last use goes
        slot = s;
        break;
      }
    }
    if (slot != nullptr) {
      (slot->prev ? slot->prev->next : m_freeHead) = slot->next;
      (slot->next ? slot->next->prev : m_freeTail) = slot->prev;
    } else {
      try {
        // A deque does not move its elements when it grows at the end, so slot pointers and the
        // free list's links stay valid.
        slot = &m_slots.emplace_back();
      } catch (...) {
        return eOutOfMemory;
      }
      slot->position = m_slots.size() - 1;
    }
    slot->next = slot->prev = slot;  // in use
    slot->type.store(static_cast<uint32_t>(type));
    slot->uses.store(0);
    // A slot taken from the free list already has a null handle, so a null argument needs no
    // store.
    if (handle != nullptr) slot->handle.store(handle);
    if (owner != nullptr) owner->AddRef();
    previous = std::exchange(slot->owner, owner);
    index = slot->position + 1;
  }
  if (previous != nullptr) previous->Release();
  return 0;
}

result_t AlpcPorts::UpdatePort(uint64_t index, Type type, win::HANDLE& handle) noexcept {
  std::unique_lock<std::shared_mutex> lock(m_lock);
  Slot* slot = At(index);
  if (slot == nullptr) return eNotFound;
  if (slot->type.load() != kWaitForSet) return eInvalidState;
  // The caller gets the slot's former handle and must close it. On the failures above, its own
  // handle is untouched and remains its own.
  handle = slot->handle.exchange(handle);
  slot->type.store(static_cast<uint32_t>(type));
  return 0;
}

result_t AlpcPorts::RemovePort(uint64_t index) noexcept {
  win::HANDLE closed = nullptr;
  IAlpcMessageProcessor* owner = nullptr;
  {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    Slot* slot = At(index);
    if (slot == nullptr) return eNotFound;
    if (slot->next != slot) return 0;  // on the free list already
    if (slot->uses.load() > 0) {
      slot->type.store(kClosing);
    } else {
      slot->type.store(kFree);
      closed = slot->handle.exchange(nullptr);
    }
    // The owner is dropped at once even if uses remain; a look-up that asked for it holds its own
    // reference.
    owner = std::exchange(slot->owner, nullptr);
    // Joining the tail makes reuse start with the slot removed longest ago. Indexes are reused
    // too, so one kept after removal may later name another port.
    slot->next = nullptr;
    slot->prev = m_freeTail;
    (m_freeTail ? m_freeTail->next : m_freeHead) = slot;
    m_freeTail = slot;
  }
  CloseIfAny(closed);
  // Releasing the owner may destroy it, and a destructor that called into the table would deadlock
  // if the lock were still held.
  if (owner != nullptr) owner->Release();
  return 0;
}

result_t AlpcPorts::FindPort(uint64_t index, AlpcPortRef& ref, IAlpcMessageProcessor** owner) noexcept {
  // Done before locking, because ReleaseUse takes the same lock and a shared_mutex must not be
  // locked twice by one thread.
  ref.Release();
  if (owner != nullptr) *owner = nullptr;
  while (true) {
    {
      std::shared_lock<std::shared_mutex> lock(m_lock);
      Slot* slot = At(index);
      if (slot == nullptr) return eNotFound;
      const uint32_t type = slot->type.load();
      ref.type = type;
      if (type > kClosing && type != kWaitForSet) {
        // The shared lock keeps RemovePort out between the type check and this count, so it either
        // sees the use or has already changed the type.
        slot->uses.fetch_add(1);
        ref.m_table = this;
        ref.index = index;
        ref.handle = slot->handle.load();
        if (owner != nullptr && slot->owner != nullptr) {
          // Counted under the lock, before RemovePort can take the owner out and release it.
          slot->owner->AddRef();
          *owner = slot->owner;
        }
        return 0;
      }
      if (type != kWaitForSet) return 0;
    }
    // Being set up by another thread: look again without holding the lock,
    // so that the thread setting it can take it exclusively.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void AlpcPorts::ReleaseUse(uint64_t index) noexcept {
  win::HANDLE closed = nullptr;
  {
    // Sharing is enough because RemovePort has already linked a Closing slot. The lock also keeps
    // AddPort from reusing the slot between its change to Free and the removal of its handle.
    std::shared_lock<std::shared_mutex> lock(m_lock);
    Slot* slot = At(index);
    if (slot == nullptr) return;
    if (slot->uses.fetch_sub(1) == 1) {
      uint32_t expected = kClosing;
      // The release that takes the uses to zero ends a Closing slot.
      if (slot->type.compare_exchange_strong(expected, kFree)) closed = slot->handle.exchange(nullptr);
    }
  }
  CloseIfAny(closed);
}

uint32_t AlpcPorts::UsesOf(uint64_t index) const noexcept {
  std::shared_lock<std::shared_mutex> lock(m_lock);
  Slot* slot = At(index);
  return slot ? slot->uses.load() : 0;
}

AlpcPorts::Type AlpcPorts::TypeOf(uint64_t index) const noexcept {
  std::shared_lock<std::shared_mutex> lock(m_lock);
  Slot* slot = At(index);
  return slot ? static_cast<Type>(slot->type.load()) : Type::Free;
}

AlpcPortReservation::~AlpcPortReservation() {
  if (m_index == AlpcPorts::kNone) return;
  win::HANDLE handle = nullptr;
  // The slot stays off the free list as Abandoned until RemovePort is called. If it is no longer
  // WaitForSet, the update fails and nothing is closed.
  if (ZYN_SUCCEEDED(m_table.UpdatePort(m_index, AlpcPorts::Type::Abandoned, handle))) CloseIfAny(handle);
}

}  // namespace zyn::transport::alpc
