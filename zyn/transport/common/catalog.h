// zyn/transport/common/catalog.h
//
// `zyn::transport::GlobalCatalog`: the process-wide catalogue of the
// transport layer's sessions and channel transports, through which an
// incoming message that names a session id or a transport instance id finds
// its object. AddSession gives a session its id ((Fold(draw) << 32) | a
// counter that never gives 0 as its low half) and its index. Sessions and
// transports are reached through `ICatalogSession` and `IObject`: the
// catalogue only keeps them and hands them back.
//
//   r = GlobalCatalog::GetGlobalCatalog().AddSession(instanceId, session);
//   r = GlobalCatalog::GetGlobalCatalog().FindSession(id, found);
//
// Any thread. One reader/writer lock guards everything; the catalogue calls
// nothing but ICatalogSession::SetSessionId under it, which must only store.
// The engine's mutex may be taken inside the catalogue's lock, never the reverse.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <vector>

#include "zyn/base/object.h"
#include "zyn/base/result.h"

namespace zyn::transport {

// {session id, index} as SetSessionId receives it.
struct SessionIdPair {
  uint64_t sessionId = 0;
  uint32_t index = 0;
};

// What the catalogue needs of a session: the store of its id pair.
struct ICatalogSession : IObject {
  // Called once, with the catalogue's exclusive lock held: store only.
  virtual void SetSessionId(const SessionIdPair& id) noexcept = 0;
};

class GlobalCatalog {
 public:
  // A catalogue of its own (tests); the process uses GetGlobalCatalog.
  GlobalCatalog() noexcept;
  GlobalCatalog(const GlobalCatalog&) = delete;
  GlobalCatalog& operator=(const GlobalCatalog&) = delete;

  static GlobalCatalog& GetGlobalCatalog() noexcept;

  // Registers `session` (a reference is taken) under a new id and index and
  // tells it both. eAlreadyExists when the drawn id is taken (nothing
  // changes), eOutOfMemory, eInvalidArgument for a null session.
  [[nodiscard]] result_t AddSession(uint64_t instanceId, ICatalogSession* session) noexcept;
  // 0, or eNotFound. The catalogue's reference is released after its lock.
  [[nodiscard]] result_t RemoveSession(uint64_t sessionId) noexcept;
  // Takes the session registered under `index` out of the catalogue (its
  // reference into *out), or eNotFound. For a channel whose client vanished.
  [[nodiscard]] result_t TakeSessionByIndex(uint32_t index, objptr_t<ICatalogSession>& out) noexcept;
  // The session with a new reference into *out, or eNotFound.
  [[nodiscard]] result_t FindSession(uint64_t sessionId, objptr_t<ICatalogSession>& out) noexcept;
  // The instance id of the transport that registered the session, or eNotFound.
  [[nodiscard]] result_t FindSessionOwner(uint64_t sessionId, uint64_t* instanceId) noexcept;

  // 0; eAlreadyExists when `instanceId` is registered (the first entry
  // stays); eOutOfMemory; eInvalidArgument for a null transport.
  [[nodiscard]] result_t AddTransport(uint64_t instanceId, IObject* transport) noexcept;
  // Removes the entry if present; an absent id is no error.
  void RemoveTransport(uint64_t instanceId) noexcept;
  [[nodiscard]] result_t FindTransport(uint64_t instanceId, objptr_t<IObject>& out) noexcept;

  size_t SessionCount() const noexcept;
  size_t TransportCount() const noexcept;

  // Tests: the next low half of a session id and the next index.
  void SetCountersForTesting(uint32_t sessionCounter, uint32_t indexCounter) noexcept;

 private:
  struct SessionEntry {
    uint64_t instanceId;
    uint64_t sessionId;
    uint32_t index;
    objptr_t<ICatalogSession> session;
  };
  struct TransportEntry {
    uint64_t instanceId;
    objptr_t<IObject> transport;
  };

  mutable std::shared_mutex m_lock;
  std::vector<SessionEntry> m_sessions;      // by sessionId, ascending
  std::vector<TransportEntry> m_transports;  // by instanceId, ascending
  uint32_t m_sessionCounter;
  uint32_t m_indexCounter;
};

}  // namespace zyn::transport
