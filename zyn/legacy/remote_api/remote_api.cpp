// zyn/legacy/remote_api/remote_api.cpp
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "platform/win/rpc/rpc.h"
#include "platform/win/system/process.h"
#include "zyn/base/trace.h"
#include "zyn/host/tracing/legacy_bridge.h"
#include "zyn/legacy/api/remote_api.h"
#include "zyn/legacy/connections/peer_identity.h"
#include "zyn/legacy/name_service/name_service.h"
#include "zyn/legacy/process_start/process_start.h"
#include "zyn/legacy/remote_api/internal/call_serving.h"
#include "zyn/legacy/remote_api/object_entries.h"
#include "zyn/legacy/remote_api/process_entries.h"
#include "zyn/legacy/remote_api/remote_api_layer.h"
#include "zyn/legacy/remote_api/server_records.h"

namespace zyn::legacy {
namespace {

// Builds the table of remote API functions and runs the process-wide layer behind it. DVInitialize
// starts the remote manager and then makes the connections object; DVDeinitialize drops that
// object with the last reference, and entries called in between use whatever connections exist at
// that moment. Incoming traffic goes the other way: the manager calls handlers installed here,
// which pass it to the connections or to the call serving. The layer outlives each start, so the
// host factory and the authorization callbacks stay across restarts, while the connections pointer
// is guarded by a mutex.
constexpr uint32_t kImp = ITracer::tlIMP;
constexpr size_t kEntrySize = sizeof(DravelRemoteApi::Entry);
// Upper bound on the matches that one lookup of publishers by name asks the object table for.
constexpr size_t kMaxPublishers = 256;

using host::MapZynResultToDravel;

// The host until the framework's loaders name one: its core loads, and it
// registers and publishes nothing; its tracer is the caller's locator's.
class LayerHost final : public InertDravelHost {
 public:
  explicit LayerHost(IServiceLocator* locator) : m_locator(locator) {}
  // Succeeds whether or not a tracer was found; without a locator the result is a null tracer, so
  // the caller has to accept one.
  result_t GetTracer(objptr_t<ITracer>* out) noexcept override {
    out->reset();
    if (m_locator) (void)GetInterface(m_locator.get(), *out);
    return sOk;
  }

 private:
  objptr_t<IServiceLocator> m_locator;
};

// What the access objects call: the connections of the running layer, or
// none (the access objects may outlive a start).
class LayerConnector final : public IObjectConnector {
 public:
  result_t ConnectForObject(uint32_t pid, const std::string& name, ObjectConnection* where) noexcept override;
  IServiceLocator* OwnLocator() noexcept override;
};

// Member order matters: serving is built from references to manager and publicObjects, so both
// must be declared before it. The two mutexes are independent, each guarding the one member marked
// with it.
struct Layer {
  std::mutex hostsLock;
  HostFactory hosts;  // guarded by hostsLock
  RemoteManager manager{[this](const HostRequest& request) -> std::unique_ptr<DravelHost> {
    // The factory is copied under the lock and called after its release, so a slow factory does
    // not hold up SetLegacyHostFactory, and one that calls it does not deadlock.
    HostFactory chosen;
    {
      std::lock_guard<std::mutex> lock(hostsLock);
      chosen = hosts;
    }
    if (chosen) return chosen(request);
    // Out of memory gives the manager a null host instead of an exception.
    return std::unique_ptr<DravelHost>(new (std::nothrow) LayerHost(request.locator));
  }};
  PublicObjectSet publicObjects;
  // Peers' legacy object calls (the remote manager's legacy target).
  LayerCallServing serving{manager, publicObjects};
  LayerConnector connector;
  // Set before or after a start, asked by every new session.
  std::shared_ptr<AuthorizationCallbacks> authorization = std::make_shared<AuthorizationCallbacks>();
  // Made by the first DVInitialize, dropped by the last DVDeinitialize (with
  // the locator and tracer they hold).
  std::mutex connectionsLock;
  std::shared_ptr<Connections> connections;  // guarded by connectionsLock
};

// The layer is made on the first call; the language runs a local static's initializer once even
// when several threads arrive together.
Layer& TheLayer() noexcept {
  // Never destroyed: entries may run from any thread until the process ends.
  static Layer* layer = new Layer;
  return *layer;
}

// Hands out a shared copy, so the object stays alive for the caller even if DVDeinitialize drops
// the layer's own pointer meanwhile. The copy is null before the first start and after the last
// stop, which callers must check. Do not call it with connectionsLock held: the mutex is not
// recursive.
std::shared_ptr<Connections> CurrentConnections() noexcept {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> lock(layer.connectionsLock);
  return layer.connections;
}

// Looks the connections up on each call instead of keeping them, so an access object made during
// one start works again in the next and gets eInvalidState in between.
result_t LayerConnector::ConnectForObject(uint32_t pid, const std::string& name, ObjectConnection* where) noexcept {
  std::shared_ptr<Connections> connections = CurrentConnections();
  if (!connections) return eInvalidState;
  return connections->ConnectForObject(pid, name, where);
}

IServiceLocator* LayerConnector::OwnLocator() noexcept {
  std::shared_ptr<Connections> connections = CurrentConnections();
  return connections ? connections->OwnLocator() : nullptr;
}

// The returned pointer is borrowed from *keep, which holds the reference; it must not be used
// after keep is reset or goes out of scope.
ITracer* LayerTracer(objptr_t<ITracer>* keep) noexcept {
  *keep = TheLayer().manager.tracer();
  return keep->get();
}

// The connections of the running layer, made on its first start.
result_t MakeConnections(IServiceLocator* locator, const uint8_t* identifier) noexcept {
  Layer& layer = TheLayer();
  // Held for the whole build, so two racing starts make one object. Nothing that runs under it may
  // call CurrentConnections, which takes the same mutex.
  std::lock_guard<std::mutex> lock(layer.connectionsLock);
  // A further start keeps the existing connections; its locator and identifier are not used here.
  if (layer.connections) return sOk;
  try {
    RemoteManager& manager = layer.manager;
    ConnectionsConfig config;
    // DVInitialize has already run InitDravel successfully, so the address and instance id read
    // here are those of the started manager.
    config.ownAddress = manager.ownAddress();
    config.ownAddress.instanceId = manager.instanceId();
    std::memcpy(config.identifier, identifier, sizeof config.identifier);
    config.tracer = manager.tracer();
    config.locator.reset(locator);
    config.authorization = layer.authorization;
    config.road = MakeRpcConnectRoad(config.tracer.get());
    // The lambdas below capture serving and manager by reference and outlive this call. That holds
    // because the layer they belong to is not destroyed.
    LayerCallServing& serving = layer.serving;
    // Peers aim their remote-API requests at the core's root, which becomes
    // public once it is handed out.
    config.ownRoot = [&serving] { return serving.OwnRootHandle(); };
    config.initialized = [&manager] { return manager.initialized(); };
    config.addToServer = [&manager](DVSession* s) { return manager.TryAddSession(s); };
    config.removeFromServer = [&manager](DVSession* s) { manager.RemoveSession(s->ownSessionId()); };
    config.findPublishers = [&manager](const std::string& name, uint32_t pid, std::vector<Publisher>* out) {
      NamedObjectTable* objects = manager.namedObjects();
      if (objects == nullptr) return eInvalidState;
      std::vector<NamedObjectTable::Found> found;
      // kAnyProcess is passed to the table as 0, while a specific id such as 4321 goes through
      // unchanged. The matches are then appended to out, which is not cleared first.
      const result_t r = objects->EnumNamedObjects(name, pid == kAnyProcess ? 0 : pid, kMaxPublishers, &found);
      if (ZYN_FAILED(r)) return r;
      for (const auto& f : found) out->push_back({f.pid, f.instance});
      return sOk;
    };
    auto made = std::make_shared<Connections>(std::move(config));
    // The manager outlives the connections, so its handlers hold them weakly: a strong pointer
    // there would keep them alive past the last stop. Each handler locks the pointer for the
    // length of one call. After the drop, connect and framework calls return eInvalidState.
    std::weak_ptr<Connections> weak = made;
    // Holds what is the same for each peer, namely both identifiers. The connect handler copies it
    // and fills in process id, instance id and host from the client, so the template itself does
    // not change.
    RemoteProcessAddress peerTemplate;
    std::memcpy(peerTemplate.instanceIdentifier, identifier, sizeof peerTemplate.instanceIdentifier);
    std::memcpy(peerTemplate.requestIdentifier, identifier, sizeof peerTemplate.requestIdentifier);
    RemoteManager::ConnectionHandlers handlers;
    handlers.connect = [weak, peerTemplate](const ConnectParams& params, const PeerAddressRecord& client,
                                            ConnectParams* reply, objptr_t<DVSession>* session) -> result_t {
      std::shared_ptr<Connections> connections = weak.lock();
      if (!connections) return eInvalidState;
      // The peer serves the same product: its interface carries the same
      // identifier, and its own instance id.
      RemoteProcessAddress address = peerTemplate;
      address.processId = client.processId;
      // For parameters of version 0 the instance id is taken as 0, whatever the field contains.
      // The peer record below makes the same choice, so that the address and the record name the
      // same instance.
      address.instanceId = params.version != 0 ? params.instanceId : 0;
      std::memcpy(address.host, client.host, sizeof address.host);
      PeerAddressRecord peer = client;
      peer.instanceId = params.version != 0 ? params.instanceId : 0;
      PeerAddressRecord own;
      const result_t r = connections->ConnectToProcess(address, ConnectDirection::kIncoming, &peer, &own, session);
      if (ZYN_FAILED(r)) return r;
      // The roots: the client's, which this side's requests on the session
      // name, and this side's for the client.
      connections->SetPeerRoot(session->get(), params.root);
      // Reached only after a successful connect, so a refused client gets its reply back unfilled.
      // The ids and the salt come from own, the record ConnectToProcess filled for this side's end
      // of the session.
      reply->clientRoot = connections->OwnRoot();
      FillParamsAddress(own, reply);
      reply->instanceId = own.instanceId;
      reply->sessionId = own.sessionId;
      reply->messageIntegrityCodeSalt = own.salt;
      return r;
    };
    // Framework payloads are routed by session: the session's bridge is looked up and the payload
    // delivered through it. A session without a bridge gets eInvalidState, as does a call after
    // the connections are gone.
    manager.SetFrameworkTarget([weak](DVSession* session, transport::ICallImpersonation*,
                                      range_t<const uint8_t> payload, const HandleVector* handles,
                                      std::vector<uint8_t>* out) -> result_t {
      std::shared_ptr<Connections> connections = weak.lock();
      if (!connections) return eInvalidState;
      objptr_t<ZYNConnection> bridge = connections->BridgeOf(session);
      if (!bridge) return eInvalidState;
      return bridge->Deliver(payload, handles, out);
    });
    // Answers 0 when the connections are gone, so the serving side has to treat 0 as no root.
    serving.SetPeerRootLookup([weak](const DVSession* session) -> uint64_t {
      std::shared_ptr<Connections> connections = weak.lock();
      return connections ? connections->PeerRootOf(session) : 0;
    });
    manager.SetProxyRecordsSource([&serving] { return serving.records(); });
    manager.SetLegacyTarget(
        [&serving](DVSession* session, transport::ICallImpersonation* impersonation, range_t<const uint8_t> data,
                   std::vector<uint8_t>* out) { return serving.Serve(session, impersonation, data, out); });
    handlers.rundown = [weak, &serving, &manager](DVSession* session) {
      // The peer is gone: the start's listener is told, then its session
      // and what hangs from it go.
      NotifyRundownListener(manager.startObject().get(), session->address(), manager.tracer().get());
      // Runs whether or not the connections still exist, since the served calls belong to serving
      // and not to them.
      serving.DropSession(session);
      if (std::shared_ptr<Connections> connections = weak.lock()) connections->RundownClient(session);
    };
    handlers.reused = [weak](DVSession* session) {
      if (std::shared_ptr<Connections> connections = weak.lock()) connections->OnSessionReused(session);
    };
    manager.SetConnectionHandlers(std::move(handlers));
    // Published last. If an allocation above throws, layer.connections stays null, the local owner
    // is destroyed, and the handlers already installed with the weak pointer find it expired.
    layer.connections = std::move(made);
    return sOk;
  } catch (const std::bad_alloc&) {
    return eOutOfMemory;
  }
}

// Entry 0.
legacy_result_t DVInitialize(const uint8_t* address16, uint32_t flags, const DravelInitContext* context) {
  if (address16 == nullptr || context == nullptr) return MapZynResultToDravel(eInvalidArgument);
  InitParameters parameters;
  parameters.locator = context->host;
  RemoteManager& manager = TheLayer().manager;
  // The server-ready event other processes wait on: named from this
  // process's id and start time (the identifier's CRC is set by the start).
  manager.SetReadyEventOpener([] { return OpenTargetProcessObject(win::GetCurrentProcessId(), nullptr); });
  // Must come before MakeConnections, which reads the manager's address, instance id and tracer.
  result_t r = manager.InitDravel(flags, &parameters, address16);
  if (ZYN_SUCCEEDED(r)) {
    r = MakeConnections(context->host, address16);
    // Gives back the start just made, so a failed call must not be paired with DVDeinitialize. The
    // result of this step is ignored to let the caller see why the connections could not be made.
    if (ZYN_FAILED(r)) (void)manager.DeinitDravel();
  }
  return MapZynResultToDravel(r);
}

void CloseConnections() noexcept {
  if (std::shared_ptr<Connections> c = CurrentConnections()) c->CloseAllConnections();
  // The served calls' connections go with the sessions.
  TheLayer().serving.DropAll();
}

// Entry 1.
legacy_result_t DVDeinitialize() {
  Layer& layer = TheLayer();
  RemoteManager& manager = layer.manager;
  std::shared_ptr<Connections> dropped;
  // Only the last reference tears the layer down. After two successful starts the first call finds
  // 2 and goes straight to DeinitDravel; the second finds 1 and takes this branch.
  if (manager.references() == 1) {
    CloseConnections();
    // The handlers and targets are cleared before the connections are dropped, so that the manager
    // stops handing new work to objects about to go.
    manager.SetConnectionHandlers({});
    manager.SetFrameworkTarget(nullptr);
    manager.SetLegacyTarget(nullptr);
    manager.SetProxyRecordsSource(nullptr);
    layer.serving.SetPeerRootLookup(nullptr);
    // CloseConnections has dropped these once already, but a call could still be served until the
    // targets above were cleared. This second pass takes what such a call left behind.
    layer.serving.DropAll();
    std::lock_guard<std::mutex> lock(layer.connectionsLock);
    // Moved into a local that outlives this block, so the destructor runs after connectionsLock is
    // released and the manager is stopped.
    dropped = std::move(layer.connections);
  }
  const result_t r = manager.DeinitDravel();
  // Its locator and tracer go after the layer stopped, and before this
  // returns: a handler that still holds the connections (a rundown that
  // began before the stop) lets them go first.
  std::weak_ptr<Connections> last = dropped;
  dropped.reset();
  // Polls up to 2000 times at 5 ms, about 10 seconds in all, then returns even if a handler still
  // holds the connections. When this was not the last reference, dropped was empty, the weak
  // pointer counts as expired and there is no wait.
  for (int i = 0; i < 2000 && !last.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return MapZynResultToDravel(r);
}

// Entry 2.
legacy_result_t DVGetRoot(void** root) {
  if (root == nullptr) return MapZynResultToDravel(eInvalidArgument);
  *root = host::GetLegacyRoot();
  return 0;
}

// Entry 3.
legacy_result_t DVStopServer() {
  CloseConnections();
  return MapZynResultToDravel(TheLayer().manager.StopServer());
}

// Entry 6.
legacy_result_t DVRegisterObject(const char* name, void* object) {
  if (name == nullptr || object == nullptr) return MapZynResultToDravel(eInvalidArgument);
  Layer& layer = TheLayer();
  NamedObjectTable* objects = layer.manager.namedObjects();
  if (objects == nullptr) return MapZynResultToDravel(eInvalidState);
  objptr_t<ITracer> tracer;
  // Only an object of the core can be named to a peer: anything else is
  // refused before the name is taken.
  if (!layer.publicObjects.AcceptsObject(object)) {
    ZYN_TRACE(LayerTracer(&tracer), kImp)
        << "rmt\tDVRegisterObject: " << object << " for '" << name << "' is not an object of the core";
    return MapZynResultToDravel(eNotCoreObject);
  }
  // The object's address serves as its key in the table; DVUnregisterObject finds the entry by the
  // same value.
  result_t r = objects->RegisterNamedObject(name, reinterpret_cast<uintptr_t>(object));
  // Added to the public set only once the name is registered, so a refused name does not make the
  // object public.
  if (ZYN_SUCCEEDED(r)) r = layer.publicObjects.Add(object, LayerTracer(&tracer));
  return MapZynResultToDravel(r);
}

// Entry 7.
legacy_result_t DVUnregisterObject(void* object) {
  if (object == nullptr) return MapZynResultToDravel(eInvalidArgument);
  Layer& layer = TheLayer();
  NamedObjectTable* objects = layer.manager.namedObjects();
  if (objects == nullptr) return MapZynResultToDravel(eInvalidState);
  // The caller gets the table's result. The removal from the public set is attempted whatever that
  // result is, and its own outcome is not reported.
  const result_t r = objects->UnregisterNamedObject(reinterpret_cast<uintptr_t>(object));
  objptr_t<ITracer> tracer;
  (void)layer.publicObjects.Remove(object, LayerTracer(&tracer));
  return MapZynResultToDravel(r);
}

// Entry 28.
legacy_result_t DVGetApiVersion() { return kDravelApiVersion; }

// Entry 30.
legacy_result_t DVStartServer() { return MapZynResultToDravel(TheLayer().manager.StartServer()); }

// Entry 37.
legacy_result_t DVGetConnectionByObjectName(uint32_t processId, const char* name,
                                            IZynOverDravelConnectionAccess** out) {
  if (out == nullptr) return MapZynResultToDravel(eInvalidArgument);
  *out = nullptr;
  objptr_t<ITracer> tracer;
  ITracer* t = LayerTracer(&tracer);
  ZYN_TRACE(t, kImp) << "rmt\tget connection by object name: " << processId << " - '" << (name != nullptr ? name : "")
                     << "'";
  // Checked up front so that a caller without a start fails here and not on first use. The access
  // object is then given the layer's connector, not these connections, and so may outlive them.
  if (!CurrentConnections()) return MapZynResultToDravel(eInvalidState);
  return MapZynResultToDravel(CreateConnectionAccess(&TheLayer().connector, processId, name, t, out));
}

// Entries 33, 34, 44, 45.
template <typename Callback>
void TraceCallback(const char* what, Callback callback) {
  objptr_t<ITracer> tracer;
  ZYN_TRACE(LayerTracer(&tracer), kImp) << "rmt\t" << what << ": " << reinterpret_cast<const void*>(callback);
}

legacy_result_t DVSetAuthorizationCallback(DVAuthorizationCallback callback) {
  TraceCallback("set authorization callback", callback);
  (void)TheLayer().authorization->Replace(callback);
  return 0;
}

legacy_result_t DVSetAuthorizationCallback2(DVAuthorizationCallback2 callback) {
  TraceCallback("set authorization callback2", callback);
  (void)TheLayer().authorization->Replace2(callback);
  return 0;
}

// The argument works both ways: it holds the new callback on entry and the previous one on return.
// Calling again with the same variable therefore puts the old callback back. The trace comes first
// because the new value is overwritten.
legacy_result_t DVReplaceAuthorizationCallback(DVAuthorizationCallback* callback) {
  if (callback == nullptr) return MapZynResultToDravel(eInvalidArgument);
  TraceCallback("replace authorization callback", *callback);
  *callback = TheLayer().authorization->Replace(*callback);
  return 0;
}

legacy_result_t DVReplaceAuthorizationCallback2(DVAuthorizationCallback2* callback) {
  // Same exchange as above, on the separate slot for the second callback type.
  if (callback == nullptr) return MapZynResultToDravel(eInvalidArgument);
  TraceCallback("replace authorization callback2", *callback);
  *callback = TheLayer().authorization->Replace2(*callback);
  return 0;
}

DravelRemoteApi MakeLayerApi() noexcept {
  DravelRemoteApi api{};
  FillDravelRemoteApi(&api);
  return api;
}

}  // namespace

// Takes effect for hosts created from now on; the manager's lambda reads the factory on each
// request, and an empty one brings back LayerHost.
void SetLegacyHostFactory(HostFactory hosts) {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> lock(layer.hostsLock);
  layer.hosts = std::move(hosts);
}

void FillDravelRemoteApi(DravelRemoteApi* api) noexcept {
  *api = DravelRemoteApi{};
  // The table was reset just above, so each Set and the three Fill calls below must follow that
  // reset or their entries would be lost.
  api->Set<DVInitializeFn>(kDVInitialize, &DVInitialize);
  api->Set<DVDeinitializeFn>(kDVDeinitialize, &DVDeinitialize);
  api->Set<DVGetRootFn>(kDVGetRoot, &DVGetRoot);
  api->Set<DVStopServerFn>(kDVStopServer, &DVStopServer);
  api->Set<DVRegisterObjectFn>(kDVRegisterObject, &DVRegisterObject);
  api->Set<DVUnregisterObjectFn>(kDVUnregisterObject, &DVUnregisterObject);
  api->Set<DVGetApiVersionFn>(kDVGetApiVersion, &DVGetApiVersion);
  api->Set<DVStartServerFn>(kDVStartServer, &DVStartServer);
  api->Set<DVGetConnectionByObjectNameFn>(kDVGetConnectionByObjectName, &DVGetConnectionByObjectName);
  api->Set<DVSetAuthorizationCallbackFn>(kDVSetAuthorizationCallback, &DVSetAuthorizationCallback);
  api->Set<DVSetAuthorizationCallback2Fn>(kDVSetAuthorizationCallback2, &DVSetAuthorizationCallback2);
  api->Set<DVReplaceAuthorizationCallbackFn>(kDVReplaceAuthorizationCallback, &DVReplaceAuthorizationCallback);
  api->Set<DVReplaceAuthorizationCallback2Fn>(kDVReplaceAuthorizationCallback2, &DVReplaceAuthorizationCallback2);
  FillProcessEntries(api);
  FillObjectEntries(api);
  FillServerEntries(api);
}

RemoteManager& LayerManager() noexcept { return TheLayer().manager; }
Connections* LayerConnections() noexcept { return CurrentConnections().get(); }
PublicObjectSet& LayerPublicObjects() noexcept { return TheLayer().publicObjects; }
void SetLayerProxyCore(const ProxyCore& core) noexcept { TheLayer().serving.SetCore(core); }
std::shared_ptr<ProxyRecords> LayerProxyRecords() noexcept { return TheLayer().serving.records(); }
size_t LayerServedConnections() noexcept { return TheLayer().serving.connectionCount(); }

// Returns a connection to the process pid, reusing its session if one is alive and connecting
// otherwise. *out is null on each failure past the argument check, and eInvalidState means that no
// start is active.
result_t AcquireProcessConnection(uint32_t pid, ConnectionRef** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  std::shared_ptr<Connections> connections = CurrentConnections();
  if (!connections) return eInvalidState;
  objptr_t<DVSession> session;
  const RemoteProcessAddress address = connections->GetProcessAddress(pid);
  // A session can be found and yet be dead, so both checks are needed. In that case the stale
  // reference is released before a new outgoing connection fills session.
  if (ZYN_FAILED(connections->FindSessionByAddress(address, nullptr, &session)) || !IsSessionAlive(session.get())) {
    session.reset();
    if (const result_t r =
            connections->ConnectToProcess(address, ConnectDirection::kOutgoing, nullptr, nullptr, &session);
        ZYN_FAILED(r)) {
      return r;
    }
  }
  *out = TheLayer().serving.AcquireConnection(session.get());
  // A null connection for a valid session is reported as out of memory.
  return *out != nullptr ? sOk : eOutOfMemory;
}

// Listening is stopped first, the null binding meaning this process's own RPC server, and only
// then does the manager end its state.
void EndLayerProcessStateForTests() noexcept {
  (void)win::RpcMgmtStopServerListening(nullptr);
  TheLayer().manager.EndProcessStateForTests();
}

// Null, the initial value, means no override, and GetDravelRemoteApi then uses the layer's own
// table.
std::atomic<const DravelRemoteApi*>& detail::RemoteApiOverride() noexcept {
  static std::atomic<const DravelRemoteApi*> api{nullptr};
  return api;
}

legacy_result_t GetDravelRemoteApi(void* buffer, size_t size) noexcept {
  if (buffer == nullptr) return MapZynResultToDravel(eInvalidArgument);
  static const DravelRemoteApi kLayerApi = MakeLayerApi();
  // The acquire load pairs with a release store of the pointer, which makes the contents of the
  // override table visible along with its address. The table must stay valid while it is set, as
  // it is read in place.
  const DravelRemoteApi* api = detail::RemoteApiOverride().load(std::memory_order_acquire);
  if (api == nullptr) api = &kLayerApi;
  // Whole entries only: a caller never gets part of a function pointer.
  const size_t fits = (size < sizeof(DravelRemoteApi) ? size : sizeof(DravelRemoteApi)) / kEntrySize * kEntrySize;
  // With 8-byte entries and a size of 20, 20 / 8 * 8 gives 16 bytes copied and the last 4 zeroed.
  // A buffer larger than the table gets all of it and zeros after it, so a caller expecting more
  // entries finds those empty. Both cases return 0.
  std::memcpy(buffer, api, fits);
  if (size > fits) std::memset(static_cast<char*>(buffer) + fits, 0, size - fits);
  return 0;
}

}  // namespace zyn::legacy
