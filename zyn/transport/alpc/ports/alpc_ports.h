// zyn/transport/alpc/ports/alpc_ports.h
//
// The process-wide table of ALPC ports (`AlpcPorts`): every listen,
// accepted and connected port of the process, known elsewhere only by its
// 1-based index; the table owns the handles, counts each port's users so
// that a port closes after its last one, and names the object that
// processes its messages (`IAlpcMessageProcessor`). `AlpcPortRef` holds one
// use of a slot; `AlpcPortReservation` abandons a reserved slot whose setup
// failed.
//
//   uint64_t index = 0;
//   if (ZYN_SUCCEEDED(AlpcPorts::GetGlobalAlpcPorts().AddPort(AlpcPorts::Type::Listen, port, owner, index))) ...
//   AlpcPortRef ref;
//   if (ZYN_SUCCEEDED(AlpcPorts::GetGlobalAlpcPorts().FindPort(index, ref, nullptr)) && ref.IsLive()) ... ref.handle
//   ...
//
// Any thread looks ports up; adding, updating and removing serialise on the
// exclusive lock. Handles are closed and owners released outside the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <shared_mutex>

#include "platform/win/sync/handle.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"

namespace zyn::transport::alpc {

class AlpcMessage;

// zyn::transport::alpc::IAlpcMessageProcessor
//
// Slot 3 ProcessMessage(message): handles one message received on a port
// the processor owns; called on a completion-port worker. Its result is not
// traced; the worker disposes of the message afterwards.
struct IAlpcMessageProcessor : IObject {
  static constexpr iid_t uuid = 0x26083FF6u;
  [[nodiscard]] virtual result_t ProcessMessage(AlpcMessage& message) noexcept = 0;
};

class AlpcPorts;

// zyn::transport::alpc::AlpcPortRef
//
// One use of a port slot: the index, the slot's handle (not owned) and the
// type read at the look-up. Releasing (or destroying) it gives the use back.
// Belongs to one thread.
struct AlpcPortRef {
  uint64_t index = 0;
  win::HANDLE handle = nullptr;
  uint32_t type = 0;
  AlpcPortRef() = default;
  AlpcPortRef(const AlpcPortRef&) = delete;
  AlpcPortRef& operator=(const AlpcPortRef&) = delete;
  ~AlpcPortRef() { Release(); }
  // A live port: Listen or above, with a handle.
  bool IsLive() const noexcept { return type >= 4 && handle != nullptr; }
  void Release() noexcept;

 private:
  friend class AlpcPorts;
  AlpcPorts* m_table = nullptr;
};

class AlpcPorts {
 public:
  enum class Type : uint32_t {
    Free = 0,
    Abandoned = 1,   // reserved, setup failed before a port was set
    Closing = 2,     // removed while still in use
    WaitForSet = 3,  // reserved, port not yet set
    Listen = 4,
    Incoming = 5,  // accepted from a client
    Outgoing = 6,  // connected to a server
  };
  static constexpr uint64_t kNone = 0;  // PortIndex::None

  // The process-wide table.
  static AlpcPorts& GetGlobalAlpcPorts() noexcept;

  AlpcPorts() = default;
  ~AlpcPorts();
  AlpcPorts(const AlpcPorts&) = delete;
  AlpcPorts& operator=(const AlpcPorts&) = delete;

  // AlpcPorts::AddPort()
  //
  // A slot of `type` holding `handle` (taken over; may be null) with `owner`
  // (counted; may be null): the first slot on the free list that is Free,
  // else a new one. Its index in `index`. 0; eOutOfMemory when the table
  // cannot grow (the handle is then still the caller's).
  [[nodiscard]] result_t AddPort(Type type, win::HANDLE handle, IAlpcMessageProcessor* owner, uint64_t& index) noexcept;

  // AlpcPorts::UpdatePort()
  //
  // Exchanges `handle` with the slot's and sets `type`. eNotFound for an
  // index beyond the table; eInvalidState unless the slot is WaitForSet.
  [[nodiscard]] result_t UpdatePort(uint64_t index, Type type, win::HANDLE& handle) noexcept;

  // AlpcPorts::RemovePort()
  //
  // A slot in use becomes Closing and keeps its handle until its last use
  // is given back; otherwise it becomes Free and its handle is closed. The
  // owner is released. 0; eNotFound for an index beyond the table.
  result_t RemovePort(uint64_t index) noexcept;

  // AlpcPorts::FindPort()
  //
  // Sets `ref.type` to the slot's type; above Closing, `ref` also takes a
  // use of the slot (giving back what it held before) and `owner` (when
  // asked for) gets the slot's owner, counted. While the slot is
  // WaitForSet it sleeps in 1-ms steps, without the lock, until that
  // changes. eNotFound for index 0 or beyond the table. A type below Listen
  // or a null handle is a closed port for the caller.
  [[nodiscard]] result_t FindPort(uint64_t index, AlpcPortRef& ref, IAlpcMessageProcessor** owner) noexcept;

  // The number of uses of a slot and its type (tests).
  uint32_t UsesOf(uint64_t index) const noexcept;
  Type TypeOf(uint64_t index) const noexcept;

 private:
  friend struct AlpcPortRef;
  struct Slot {
    Slot* next = nullptr;
    Slot* prev = nullptr;
    uint64_t position = 0;
    std::atomic<uint32_t> type{0};
    std::atomic<uint32_t> uses{0};
    std::atomic<win::HANDLE> handle{nullptr};
    IAlpcMessageProcessor* owner = nullptr;  // one reference
  };
  void ReleaseUse(uint64_t index) noexcept;
  Slot* At(uint64_t index) const noexcept;  // lock held

  mutable std::shared_mutex m_lock;
  std::deque<Slot> m_slots;
  Slot* m_freeHead = nullptr;
  Slot* m_freeTail = nullptr;
};

// zyn::transport::alpc::AlpcPortReservation
//
// Holds an index reserved as WaitForSet; destroyed while still holding it,
// it sets the slot Abandoned with no handle (closing the one it had).
class AlpcPortReservation {
 public:
  explicit AlpcPortReservation(uint64_t index, AlpcPorts& table = AlpcPorts::GetGlobalAlpcPorts()) noexcept
      : m_index(index), m_table(table) {}
  ~AlpcPortReservation();
  AlpcPortReservation(const AlpcPortReservation&) = delete;
  AlpcPortReservation& operator=(const AlpcPortReservation&) = delete;
  // The port is set: nothing to undo.
  void Clear() noexcept { m_index = AlpcPorts::kNone; }

 private:
  uint64_t m_index;
  AlpcPorts& m_table;
};

}  // namespace zyn::transport::alpc
