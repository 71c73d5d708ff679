// zyn/legacy/remote_api/remote_api_layer.h
//
// The process's legacy remote layer behind the remote API table
// (`zyn::legacy::GetDravelRemoteApi`, declared in zyn/legacy/api): one remote
// manager, its connections and public objects, started by entry 0
// (`DVInitialize`) and reached by the entries the host and the older
// framework call. `SetLegacyHostFactory` names the older framework's host the
// layer starts (until one is set, a host whose core loads and that registers
// and publishes nothing besides what the entries publish).
//
//   zyn::legacy::SetLegacyHostFactory(MakeFrameworkHosts());    // before DVInitialize
//   zyn::legacy::DravelRemoteApi api;
//   zyn::legacy::GetDravelRemoteApi(&api, sizeof api);
// Thread-safe; the layer lives until the process ends.
#pragma once

#include <atomic>
#include <memory>

#include "zyn/legacy/api/remote_api.h"
#include "zyn/legacy/connections/connections.h"
#include "zyn/legacy/proxies/proxy_records.h"
#include "zyn/legacy/public_objects/public_objects.h"
#include "zyn/legacy/remote_manager/remote_manager.h"

namespace zyn::legacy {

// Sets the host factory of the next start (an empty one: the default).
void SetLegacyHostFactory(HostFactory hosts);

// zyn::legacy::FillDravelRemoteApi(): writes all 48 entries of the layer.
void FillDravelRemoteApi(DravelRemoteApi* api) noexcept;

// The layer's parts (for the test support and the peer helper).
RemoteManager& LayerManager() noexcept;
// Null before the first DVInitialize.
Connections* LayerConnections() noexcept;
PublicObjectSet& LayerPublicObjects() noexcept;

// Names the core the layer's proxy records work on (the loaders, when they
// publish the legacy root; an empty core when it goes). A peer's legacy
// object calls are served on them: the remote-API record methods under the
// calling connection. Without a core those methods refuse with 0x80000240.
void SetLayerProxyCore(const ProxyCore& core) noexcept;
// The layer's proxy records (null while no core is named).
std::shared_ptr<ProxyRecords> LayerProxyRecords() noexcept;
// The connections the served calls made (one per calling session; tests).
size_t LayerServedConnections() noexcept;
// The layer's connection to process `pid` with one count for the caller
// (to Release): the session to it, connected when there is none, and the
// connection proxies and stub records of that peer hang from (the same
// one its served calls use). eInvalidState before the first DVInitialize;
// the connect's failure; eOutOfMemory.
[[nodiscard]] result_t AcquireProcessConnection(uint32_t pid, ConnectionRef** out) noexcept;

// EndLayerProcessStateForTests: what the stopped layer keeps for the
// process's life ended, so that the next start in the process makes its own
// (tests, each under a runtime root of its own): the process's RPC
// endpoints closed (they outlive the layer's stop, as the runtime's do) and
// the manager's start options and server-ready event
// (RemoteManager::EndProcessStateForTests). Call with the layer stopped.
void EndLayerProcessStateForTests() noexcept;

namespace detail {
// The table GetDravelRemoteApi copies in place of the layer's while set
// (testing/remote_api_override.h).
std::atomic<const DravelRemoteApi*>& RemoteApiOverride() noexcept;
}  // namespace detail

}  // namespace zyn::legacy
