// zyn/legacy/remote_api/internal/call_serving.h
//
// `LayerCallServing`: how the running layer serves a peer's legacy object
// call (call type 1): the dispatch's environment over the layer's public
// objects, one `ConnectionRef` per calling session, the layer's proxy
// records, and a `ServingScope` for the calling connection around the
// dispatch. remote_api.cpp routes the remote manager's legacy target here.
//
//   r = serving.Serve(session, data, &reply);
// Thread-safe; no lock is held across the dispatch.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/legacy/proxies/proxy_peer.h"
#include "zyn/legacy/proxies/proxy_records.h"
#include "zyn/legacy/public_objects/public_objects.h"
#include "zyn/legacy/sessions/session.h"
#include "zyn/transport/call_impersonation.h"

namespace zyn::legacy {

class RemoteManager;

class LayerCallServing {
 public:
  LayerCallServing(RemoteManager& manager, PublicObjectSet& published) noexcept
      : m_manager(manager), m_published(published) {}

  // Names the core the records work on: new records for a core with
  // another root (the same root again keeps them), none without (the served record methods then refuse with
  // 0x80000240). Records of an earlier core are kept, unused, as their
  // objects went with that core.
  void SetCore(const ProxyCore& core) noexcept;
  std::shared_ptr<ProxyRecords> records() const noexcept;

  // Serve: the call data `data` of `session`'s peer dispatched in a copy,
  // which is the reply in *out; a call that asks to run as its client does
  // so through `impersonation` (null: such a call is refused with
  // eAccessDenied). eInvalidArgument without a session or out;
  // eOutOfMemory; else LegacyCallEntry's result.
  [[nodiscard]] result_t Serve(DVSession* session, transport::ICallImpersonation* impersonation,
                               range_t<const uint8_t> data, std::vector<uint8_t>* out) noexcept;

  // The session's peer is gone: its connection is detached (no call reaches
  // the peer through it any more), the peer told through the root when it
  // asked for the notice (kMessagePeerRunDown with its process id), every
  // proxy and stub record of the connection (or over the session) closed
  // (ProxyRecords::RundownConnection), and its own count given back.
  void DropSession(DVSession* session) noexcept;
  // Every connection dropped so (the server's stop, the layer's last stop).
  void DropAll() noexcept;

  // The connections known (tests).
  size_t connectionCount() const noexcept;

  // How the root handle of a session's peer is found (the connections'
  // Connect exchange); none: 0, so the layer's remote-API requests on a
  // connection made before cannot be aimed.
  void SetPeerRootLookup(std::function<uint64_t(const DVSession*)> lookup);
  // The handle of this process's root for peers: the named core's root,
  // made public; 0 without a core (or when it cannot be public).
  uint64_t OwnRootHandle() noexcept;
  // The connection of `session` (made on first use, with the peer's root
  // handle as the lookup gives it) with one count for the caller; null
  // without a session or when out of memory.
  ConnectionRef* AcquireConnection(DVSession* session) noexcept;

 private:
  // The rundown of one connection (null: only the records over `session`).
  void RunDown(ConnectionRef* connection, const DVSession* session) noexcept;

  RemoteManager& m_manager;
  PublicObjectSet& m_published;
  // The records of one named core with the peer road and tracer they use,
  // and the live objects they made (which went with their core: a later
  // core's rundown never walks them).
  struct Generation {
    LiveObjectList live;
    objptr_t<ITracer> tracer;
    std::unique_ptr<RemoteApiProxyPeer> peer;
    std::unique_ptr<ProxyRecords> records;
  };

  mutable std::mutex m_lock;
  std::shared_ptr<Generation> m_current;                         // guarded by m_lock; null: no core
  std::vector<std::shared_ptr<Generation>> m_retired;            // guarded by m_lock
  std::map<const DVSession*, ConnectionRef*> m_connections;     // guarded by m_lock; one count each
  std::function<uint64_t(const DVSession*)> m_peerRoot;           // guarded by m_lock
};

}  // namespace zyn::legacy
