// The remote API's object and connection entries over the running layer's
// remote manager, connections, proxy records and name service.
#include "zyn/legacy/remote_api/object_entries.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/win/system/process.h"
#include "zyn/base/trace.h"
#include "zyn/host/tracing/legacy_bridge.h"
#include "zyn/legacy/bridge/connection_access.h"
#include "zyn/legacy/call_data/call_data.h"
#include "zyn/legacy/name_service/name_service.h"
#include "zyn/legacy/proxies/invoke.h"
#include "zyn/legacy/proxies/served_methods.h"
#include "zyn/legacy/remote_api/remote_api_layer.h"
#include "zyn/legacy/sessions/session.h"

namespace zyn::legacy {
namespace {

constexpr uint32_t kAlw = ITracer::tlALW;
constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kImp = ITracer::tlIMP;
constexpr uint32_t kInf = ITracer::tlINF;
constexpr size_t kMaxPublishers = 256;
// The failures these entries name.
constexpr legacy_result_t kNoSuchObject = dvcore::kNotFound;  // 0x800000C5

using host::MapZynResultToDravel;

objptr_t<ITracer> Tracer() noexcept { return LayerManager().tracer(); }

// A legacy proxy of the layer's records (with the records that made it),
// or null. Only public objects are looked at: every proxy is public while
// it lives, and a public object is one of the core, so its table can be
// read.
std::shared_ptr<ProxyRecords> ProxyOf(const void* object) noexcept {
  if (object == nullptr || !LayerPublicObjects().IsPublic(object, nullptr)) return nullptr;
  std::shared_ptr<ProxyRecords> records = LayerProxyRecords();
  if (!records || !records->IsProxy(static_cast<const dvcore::DravelObject*>(object))) return nullptr;
  return records;
}

// The session a proxy's calls go over (null when it has none).
objptr_t<DVSession> SessionOfProxy(const ProxyRecords& records, const void* proxy) noexcept {
  ConnectionRef* connection = nullptr;
  uint64_t target = 0;
  if (!records.ConnectionOf(static_cast<const dvcore::DravelObject*>(proxy), &connection, &target)) return nullptr;
  objptr_t<DVSession> session = connection->session();
  (void)connection->Release();
  return session;
}

bool IsOwnProcess(uint32_t pid) noexcept { return pid == 0 || pid == win::GetCurrentProcessId(); }

// The live session to process `pid` (null when there is none).
objptr_t<DVSession> SessionOfProcess(Connections& connections, uint32_t pid) noexcept {
  objptr_t<DVSession> session;
  if (ZYN_FAILED(connections.FindSessionByAddress(connections.GetProcessAddress(pid), nullptr, &session))) {
    return nullptr;
  }
  return session;
}

// Entry 4.
legacy_result_t DVSetServerEndpoint(uint32_t endpoint) {
  return MapZynResultToDravel(LayerManager().RegisterServerEndpoint(endpoint, false));
}

// Entry 5.
legacy_result_t DVAddConnectionAddress(const char* host, uint32_t port, uint32_t* id) {
  Connections* connections = LayerConnections();
  if (connections == nullptr) return MapZynResultToDravel(eInvalidState);
  return MapZynResultToDravel(connections->AddConnectionAddress(host, port, id));
}

// Entry 24: the identifier this process's server checks (pid 0), or the
// one requests to a recorded peer carry.
legacy_result_t DVSetProcessIdentifier(uint32_t pid, const void* data, uint32_t size) {
  if (data == nullptr && size != 0) return MapZynResultToDravel(eInvalidArgument);
  const auto bytes = make_range(static_cast<const uint8_t*>(data), size_t{size});
  if (pid == 0) {
    LayerManager().SetOwnRequestIdentifier(bytes);
    return 0;
  }
  Connections* connections = LayerConnections();
  const result_t r = connections != nullptr ? connections->SetProcessIdentifier(pid, bytes) : eNotFound;
  return ZYN_SUCCEEDED(r) ? 0 : static_cast<legacy_result_t>(r);  // eNotFound: no such record
}

// Entry 13.
legacy_result_t DVGetRootOfProcess(uint32_t pid, void** root) {
  if (root == nullptr) return MapZynResultToDravel(eInvalidArgument);
  *root = nullptr;
  if (pid == kAnyProcess) return MapZynResultToDravel(eInvalidArgument);
  if (IsOwnProcess(pid)) {
    *root = host::GetLegacyRoot();
    return 0;
  }
  // Another process's root is its connection's remote root proxy (the
  // connection made when there is none).
  const objptr_t<ITracer> tracer = Tracer();
  std::shared_ptr<ProxyRecords> records = LayerProxyRecords();
  ConnectionRef* connection = nullptr;
  result_t r = records ? AcquireProcessConnection(pid, &connection) : eInvalidState;
  if (ZYN_SUCCEEDED(r)) {
    dvcore::DravelObject* proxy = nullptr;
    r = records->RootProxyOf(connection, &proxy);
    (void)connection->Release();
    if (ZYN_SUCCEEDED(r)) {
      *root = proxy;
      return 0;
    }
  }
  ZYN_TRACE(tracer.get(), kErr) << "rmt\tNo remote root for process " << pid << ": " << ResultCode(r);
  return MapZynResultToDravel(eUnspecified);
}

// Entry 14.
legacy_result_t DVGetObjectProxy(uint32_t pid, const char* name, void** proxy) {
  if (name == nullptr || proxy == nullptr) return MapZynResultToDravel(eInvalidArgument);
  *proxy = nullptr;
  try {
    const result_t r = CreateRemoteObjectProxy(pid, name, proxy);
    if (ZYN_SUCCEEDED(r)) return 0;
    return r == eNotFound ? kNoSuchObject : MapZynResultToDravel(r);
  } catch (const std::bad_alloc&) {
    return MapZynResultToDravel(eOutOfMemory);
  }
}

// Entry 15.
legacy_result_t DVGetObjectProcessId(void* object, uint32_t* pid) {
  if (pid == nullptr) return 0;
  uint32_t owner = win::GetCurrentProcessId();
  if (std::shared_ptr<ProxyRecords> records = ProxyOf(object)) {
    if (objptr_t<DVSession> session = SessionOfProxy(*records, object)) owner = session->peerProcessId();
  }
  *pid = owner;
  return 0;
}

// Entries 16 and 17: only an object of the live objects list is counted.
legacy_result_t DVReleaseProxy(void* object) {
  std::shared_ptr<ProxyRecords> records = LayerProxyRecords();
  if (!records) return MapZynResultToDravel(eUnknownPublicObject);
  return MapZynResultToDravel(records->ReleaseProxy(object));
}

legacy_result_t DVAddRefProxy(void* object) {
  std::shared_ptr<ProxyRecords> records = LayerProxyRecords();
  if (!records) return MapZynResultToDravel(eUnknownPublicObject);
  return MapZynResultToDravel(records->PeerAddReference(reinterpret_cast<uintptr_t>(object)));
}

// Entry 18: only a live proxy of the layer takes the values; anything else
// is left alone (and not read).
legacy_result_t DVSetProxyContext(void* proxy, uint64_t valueA, uint32_t valueB) {
  if (std::shared_ptr<ProxyRecords> records = LayerProxyRecords())
    (void)records->SetProxyContext(proxy, valueA, valueB);
  return 0;
}

// Entry 19.
legacy_result_t DVCheckProxyConnected(void* object) {
  if (object == nullptr) return MapZynResultToDravel(eUnspecified);
  std::shared_ptr<ProxyRecords> records = ProxyOf(object);
  if (!records) return 0;
  return records->IsConnected(static_cast<const dvcore::DravelObject*>(object)) ? 0
                                                                                : MapZynResultToDravel(eUnspecified);
}

// Entry 20.
legacy_result_t DVConnectPublishers(const char* name) {
  if (name == nullptr) return MapZynResultToDravel(eInvalidArgument);
  NamedObjectTable* objects = LayerManager().namedObjects();
  Connections* connections = LayerConnections();
  if (objects == nullptr || connections == nullptr) return MapZynResultToDravel(eInvalidState);
  try {
    std::vector<NamedObjectTable::Found> found;
    const result_t r = objects->EnumNamedObjects(name, 0, kMaxPublishers, &found);
    if (ZYN_FAILED(r)) return MapZynResultToDravel(r);
    std::vector<uint32_t> pids;
    for (const auto& f : found) {
      if (!IsOwnProcess(f.pid) && std::find(pids.begin(), pids.end(), f.pid) == pids.end()) pids.push_back(f.pid);
    }
    // Each publisher is connected; a failure is traced by the connect and
    // the last one is the result, after every other publisher was tried.
    result_t last = sOk;
    for (uint32_t pid : pids) {
      ObjectConnection where;
      const result_t c = connections->ConnectForObject(pid, name, &where);
      if (ZYN_FAILED(c)) last = c;
    }
    return MapZynResultToDravel(last);
  } catch (const std::bad_alloc&) {
    return MapZynResultToDravel(eOutOfMemory);
  }
}

// Entry 27.
legacy_result_t DVGetObjectServiceLocator(void* object, IServiceLocator** out) {
  if (out == nullptr) return MapZynResultToDravel(eInvalidArgument);
  *out = nullptr;
  if (std::shared_ptr<ProxyRecords> records = ProxyOf(object)) {
    Connections* connections = LayerConnections();
    objptr_t<DVSession> session = SessionOfProxy(*records, object);
    objptr_t<remoting::IORPCConnection> orpc =
        session && connections != nullptr ? connections->OrpcConnectionOf(session.get()) : nullptr;
    if (!orpc) return MapZynResultToDravel(eLegacyNoConnection);
    return ZYN_SUCCEEDED(orpc->GetServiceLocator(out)) && *out != nullptr ? 0 : kNoSuchObject;
  }
  objptr_t<IServiceLocator> own = LayerManager().GetServiceLocator();
  if (!own) return kNoSuchObject;
  *out = own.detach();
  return 0;
}

// Entry 29.
legacy_result_t DVGetProcessState(uint32_t pid, uint32_t* state) {
  if (state == nullptr) return MapZynResultToDravel(eInvalidArgument);
  if (IsOwnProcess(pid)) {
    *state = kDVProcessOwn;
    return 0;
  }
  Connections* connections = LayerConnections();
  objptr_t<DVSession> session = connections != nullptr ? SessionOfProcess(*connections, pid) : nullptr;
  if (!session) return kNoSuchObject;
  *state = IsSessionAlive(session.get()) ? kDVProcessConnected : kDVProcessNotConnected;
  return 0;
}

// Entry 31.
legacy_result_t DVEnableCrossSessionCalls(bool enable) {
  // The switch only means something where the process's own Windows
  // session was remembered at the start.
  if (!IsValidSessionId(SessionPolicy::OwnWindowsSessionId())) return MapZynResultToDravel(eInvalidState);
  const objptr_t<ITracer> tracer = Tracer();
  ZYN_TRACE(tracer.get(), kAlw) << "rmt\t*** Cross-session calls are " << (enable ? "enabled" : "disabled") << " ***";
  SessionPolicy::SetCrossSessionCallsAllowed(enable);
  return 0;
}

// Entry 32: kept for the process (never destroyed: entries may run until
// the process ends); the trace line names its length only (the data is a
// credential).
struct AuthorizationData {
  std::mutex lock;
  std::string text;  // guarded by lock
};
AuthorizationData& StoredAuthorization() noexcept {
  static AuthorizationData* data = new AuthorizationData;
  return *data;
}

legacy_result_t DVSetAuthorizationData(const char* text) {
  const std::string_view data = text != nullptr ? std::string_view(text) : std::string_view();
  const objptr_t<ITracer> tracer = Tracer();
  ZYN_TRACE(tracer.get(), kInf) << "rmt\tauthorization data: \"<" << data.size() << " characters>\"";
  try {
    AuthorizationData& stored = StoredAuthorization();
    std::lock_guard<std::mutex> lock(stored.lock);
    stored.text.assign(data);
  } catch (const std::bad_alloc&) {
    return MapZynResultToDravel(eOutOfMemory);
  }
  return 0;
}

// Entries 39 and 41.
legacy_result_t DVRegisterProduct(const uint8_t* productId, const char16_t* name) {
  if (productId == nullptr || name == nullptr) return MapZynResultToDravel(eInvalidArgument);
  RunningProductTable* products = LayerManager().runningProducts();
  if (products == nullptr) return MapZynResultToDravel(eInvalidState);
  try {
    return MapZynResultToDravel(products->RegisterRunningProduct(productId, name));
  } catch (const std::bad_alloc&) {
    return MapZynResultToDravel(eOutOfMemory);
  }
}

legacy_result_t DVEnumProducts(std::vector<DVRunningProduct>* list) {
  if (list == nullptr) return MapZynResultToDravel(eInvalidArgument);
  RunningProductTable* products = LayerManager().runningProducts();
  if (products == nullptr) return MapZynResultToDravel(eInvalidState);
  try {
    std::vector<RunningProductTable::Product> found;
    const result_t r = products->EnumRunningProducts(&found);
    if (ZYN_FAILED(r)) return MapZynResultToDravel(r);
    list->clear();
    for (auto& p : found) {
      DVRunningProduct entry;
      std::memcpy(entry.id, p.id, sizeof entry.id);
      entry.name = std::move(p.name);
      list->push_back(std::move(entry));
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return MapZynResultToDravel(eOutOfMemory);
  }
}

// Entry 42: the name service keeps products apart by their identifier, so
// the publishers of this layer's product are the ones entry 37 finds; the
// objects of another product are not reached from here.
legacy_result_t DVGetConnectionByObjectNameForProduct(const uint8_t* productId, const char* name,
                                                      IZynOverDravelConnectionAccess** out) {
  if (out == nullptr || productId == nullptr) return MapZynResultToDravel(eInvalidArgument);
  *out = nullptr;
  const objptr_t<ITracer> tracer = Tracer();
  ZYN_TRACE(tracer.get(), kImp) << "rmt\tget connection by object name for product: " << ProductIdText(productId)
                                << " - '" << (name != nullptr ? name : "") << "'";
  if (LayerConnections() == nullptr) return MapZynResultToDravel(eInvalidState);
  if (LegacyCrc32(productId, 16) != LegacyIdentifierCrc()) return MapZynResultToDravel(eNotFound);
  DravelRemoteApi api{};
  FillDravelRemoteApi(&api);
  return api.Get<DVGetConnectionByObjectNameFn>(kDVGetConnectionByObjectName)(kAnyProcess, name, out);
}

// Entry 46.
legacy_result_t DVSetImpersonationToken(void* token) {
  LayerManager().SetImpersonationToken(static_cast<win::HANDLE>(token), nullptr);
  return 0;
}

// Entry 47.
legacy_result_t DVGetProcessConnection(uint32_t pid, IObject** out) {
  if (out == nullptr) return MapZynResultToDravel(eInvalidArgument);
  *out = nullptr;
  Connections* connections = LayerConnections();
  if (connections == nullptr) return MapZynResultToDravel(eInvalidState);
  objptr_t<DVSession> session = SessionOfProcess(*connections, pid);
  if (!session) return kLegacyNoRecord;
  *out = static_cast<IDVSession*>(session.detach());
  return 0;
}

// The proxy of the object process `pid` publishes under `name`: remote API
// method 1 on the peer's root (through the remote root proxy of the
// connection to it, connected when there is none) with {no object, the
// name as a by-reference buffer with its NUL, an out handle}. The owner
// hands the object back as its stub record's handle, which is taken only
// when it names a live proxy of the layer's records (the one the owner had
// made here over method 3, with a count for the caller); nothing the owner
// answers is used as an address otherwise. eLegacyNoConnection when the
// process cannot be reached (*reached stays false), else the method's
// failure or eLegacyNoConnection for a handle that is no proxy here.
result_t ProxyFromPublisher(uint32_t pid, const std::string& name, void** out, bool* reached) {
  *reached = false;
  std::shared_ptr<ProxyRecords> records = LayerProxyRecords();
  if (!records) return eLegacyNoConnection;
  ConnectionRef* connection = nullptr;
  if (ZYN_FAILED(AcquireProcessConnection(pid, &connection))) return eLegacyNoConnection;
  dvcore::DravelObject* remoteRoot = nullptr;
  const result_t rooted = records->RootProxyOf(connection, &remoteRoot);
  (void)connection->Release();
  if (ZYN_FAILED(rooted)) return eLegacyNoConnection;
  *reached = true;
  // The request's own copy of the name (the reply writes into its records).
  std::vector<char> text(name.begin(), name.end());
  text.push_back('\0');
  dvcore::DravelObject* none = nullptr;
  uint64_t handle = 0;
  const uint32_t types[] = {call_data::kByReference | call_data::kObjectPointer | call_data::kKindObject,
                            call_data::kByReference | call_data::kKindBuffer,
                            call_data::kByReference | call_data::kKindU64};
  const uint64_t values[] = {reinterpret_cast<uintptr_t>(&none), reinterpret_cast<uintptr_t>(text.data()), text.size(),
                             reinterpret_cast<uintptr_t>(&handle)};
  const result_t r = LayerManager().Invoke(remoteRoot, call_data::kFlagRemoteApi, kMethodGetObject, types, values);
  if (ZYN_FAILED(r)) return r;
  dvcore::DravelObject* proxy = records->LiveProxy(handle);
  if (proxy == nullptr) return eLegacyNoConnection;
  *out = proxy;
  return sOk;
}

}  // namespace

result_t CreateRemoteObjectProxy(uint32_t pid, const std::string& name, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  const objptr_t<ITracer> tracer = Tracer();
  RemoteManager& manager = LayerManager();
  NamedObjectTable* objects = manager.namedObjects();
  if (!manager.initialized() || objects == nullptr) {
    ZYN_TRACE(tracer.get(), kErr) << "rmt\ttrying to create proxy/stub for '" << name
                                  << "' during shutdown of remoting";
    return eInvalidState;
  }
  try {
    std::vector<NamedObjectTable::Found> found;
    const result_t r = objects->EnumNamedObjects(name, pid == kAnyProcess ? 0 : pid, kMaxPublishers, &found);
    if (ZYN_FAILED(r)) return r;
    const uint32_t own = win::GetCurrentProcessId();
    std::vector<uint32_t> asked;  // each other process is asked once
    for (const auto& f : found) {
      if (f.pid == own) {
        void* object = reinterpret_cast<void*>(static_cast<uintptr_t>(f.handle));
        if (LayerPublicObjects().IsPublic(object, tracer.get())) {
          ZYN_TRACE(tracer.get(), kInf) << "rmt\tretrieved local proxy for '" << name << "'";
          *out = object;
          return sOk;
        }
        ZYN_TRACE(tracer.get(), kErr) << "rmt\tlocal proxy for '" << name << "' isn't public, skip";
        continue;
      }
      // The object of another process is asked for over its connection.
      if (std::find(asked.begin(), asked.end(), f.pid) != asked.end()) continue;
      asked.push_back(f.pid);
      bool reached = false;
      const result_t got = ProxyFromPublisher(f.pid, name, out, &reached);
      if (ZYN_SUCCEEDED(got)) {
        ZYN_TRACE(tracer.get(), kInf) << "rmt\tretrieved proxy for '" << name << "' from pid=" << f.pid;
        return sOk;
      }
      if (!reached) {
        ZYN_TRACE(tracer.get(), kErr) << "rmt\tcannot find connection to pid=" << f.pid << " for '" << name << "'";
      } else {
        ZYN_TRACE(tracer.get(), kErr) << "rmt\tpid=" << f.pid << " gave no proxy for '" << name
                                      << "': " << ResultCode(got);
      }
    }
    ZYN_TRACE(tracer.get(), kErr) << "rmt\tcannot find local proxy for '" << name << "'";
    return eNotFound;
  } catch (const std::bad_alloc&) {
    return eOutOfMemory;
  }
}

bool IsLayerProxy(const void* object) noexcept { return ProxyOf(object) != nullptr; }

std::string LayerAuthorizationData() {
  AuthorizationData& stored = StoredAuthorization();
  std::lock_guard<std::mutex> lock(stored.lock);
  return stored.text;
}

void FillObjectEntries(DravelRemoteApi* api) noexcept {
  api->Set<DVSetServerEndpointFn>(kDVSetServerEndpoint, &DVSetServerEndpoint);
  api->Set<DVAddConnectionAddressFn>(kDVAddConnectionAddress, &DVAddConnectionAddress);
  api->Set<DVGetRootOfProcessFn>(kDVGetRootOfProcess, &DVGetRootOfProcess);
  api->Set<DVGetObjectProxyFn>(kDVGetObjectProxy, &DVGetObjectProxy);
  api->Set<DVGetObjectProcessIdFn>(kDVGetObjectProcessId, &DVGetObjectProcessId);
  api->Set<DVReleaseProxyFn>(kDVReleaseProxy, &DVReleaseProxy);
  api->Set<DVAddRefProxyFn>(kDVAddRefProxy, &DVAddRefProxy);
  api->Set<DVSetProxyContextFn>(kDVSetProxyContext, &DVSetProxyContext);
  api->Set<DVCheckProxyConnectedFn>(kDVCheckProxyConnected, &DVCheckProxyConnected);
  api->Set<DVConnectPublishersFn>(kDVConnectPublishers, &DVConnectPublishers);
  api->Set<DVSetProcessIdentifierFn>(kDVSetProcessIdentifier, &DVSetProcessIdentifier);
  api->Set<DVGetObjectServiceLocatorFn>(kDVGetObjectServiceLocator, &DVGetObjectServiceLocator);
  api->Set<DVGetProcessStateFn>(kDVGetProcessState, &DVGetProcessState);
  api->Set<DVEnableCrossSessionCallsFn>(kDVEnableCrossSessionCalls, &DVEnableCrossSessionCalls);
  api->Set<DVSetAuthorizationDataFn>(kDVSetAuthorizationData, &DVSetAuthorizationData);
  api->Set<DVRegisterProductFn>(kDVRegisterProduct, &DVRegisterProduct);
  api->Set<DVEnumProductsFn>(kDVEnumProducts, &DVEnumProducts);
  api->Set<DVGetConnectionByObjectNameForProductFn>(kDVGetConnectionByObjectNameForProduct,
                                                    &DVGetConnectionByObjectNameForProduct);
  api->Set<DVSetImpersonationTokenFn>(kDVSetImpersonationToken, &DVSetImpersonationToken);
  api->Set<DVGetProcessConnectionFn>(kDVGetProcessConnection, &DVGetProcessConnection);
}

}  // namespace zyn::legacy
