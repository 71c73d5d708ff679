// zyn/legacy/remote_api/call_serving.cpp
#include "zyn/legacy/remote_api/internal/call_serving.h"

#include <new>
#include <utility>

#include "zyn/base/trace.h"
#include "zyn/legacy/call_dispatch/call_dispatch.h"
#include "zyn/legacy/proxies/invoke.h"
#include "zyn/legacy/proxies/served_methods.h"
#include "zyn/legacy/remote_api/server_records.h"
#include "zyn/legacy/remote_api/served_layer.h"
#include "zyn/legacy/remote_manager/remote_manager.h"

namespace zyn::legacy {
namespace {

using dvcore::DravelObject;

// The layer as the dispatch of one served call sees it: the public objects,
// the served record methods, the core's root, the stored default identity,
// and objects handed back as stub handles on the calling connection.
class CallEnvironment final : public ILegacyCallEnvironment {
 public:
  CallEnvironment(RemoteManager& manager, PublicObjectSet& published, ProxyRecords* records,
                  ConnectionRef* caller, transport::ICallImpersonation* client, ITracer* tracer) noexcept
      : m_manager(manager),
        m_published(published),
        m_records(records),
        m_caller(caller),
        m_client(client),
        m_tracer(tracer) {}

  bool IsPublicObject(const DravelObject* object) noexcept override { return m_published.IsPublic(object, m_tracer); }
  // A connection's remote root proxy, made by the layer's records.
  bool IsRemoteRootProxy(const DravelObject* object) noexcept override {
    return m_records != nullptr && m_records->IsRemoteRootProxy(object);
  }
  // An interface registered for remoting (RegisterRemoteInterface) with its
  // method count; any other is refused, as its count is unknown. No
  // expected types are recorded.
  bool DescribeInterface(uint32_t iid, uint32_t, InterfaceMethodInfo* out) noexcept override {
    RemoteInterfaceRecord record;
    if (!m_manager.FindRemoteInterface(iid, &record)) return false;
    *out = InterfaceMethodInfo{record.methodCount, nullptr, 0};
    return true;
  }
  const dvcore::Entry* RemoteApiMethods() noexcept override { return ServedRecordMethods(); }
  DravelObject* Root() noexcept override { return m_records != nullptr ? m_records->root() : nullptr; }
  bool EnterHost() noexcept override { return false; }
  void LeaveHost() noexcept override {}
  // A call that asks to run as its client impersonates it through the
  // call's binding; without one (or when that fails) it is refused, never
  // run as this process.
  result_t ImpersonateClient() noexcept override {
    if (m_client == nullptr) {
      ZYN_TRACE(m_tracer, ITracer::tlERR) << "rmt\tserved call asks for client impersonation: refused";
      return eAccessDenied;
    }
    const result_t r = m_client->Impersonate();
    if (ZYN_FAILED(r)) {
      ZYN_TRACE(m_tracer, ITracer::tlERR) << "rmt\tclient impersonation failed: " << ResultCode(r);
      return r;
    }
    m_clientImpersonated = true;
    return sOk;
  }
  bool ImpersonateStoredToken() noexcept override { return ZYN_SUCCEEDED(m_manager.ImpersonateStoredToken()); }
  void RevertImpersonation() noexcept override {
    if (std::exchange(m_clientImpersonated, false)) {
      (void)m_client->Revert();
    } else {
      (void)m_manager.RevertImpersonation();
    }
  }
  result_t HandBackObject(DravelObject* object, uint64_t* handle) noexcept override {
    *handle = 0;
    if (object == nullptr) return sOk;
    if (m_records == nullptr) return eLegacyNoConnection;
    *handle = m_records->CreateProxyStub(m_caller, object, true);
    return *handle != 0 ? sOk : eLegacyNoConnection;
  }
  result_t SendGrownSerializable(DravelObject*, const uint8_t*, uint32_t) noexcept override { return eNotSupported; }

 private:
  RemoteManager& m_manager;
  PublicObjectSet& m_published;
  ProxyRecords* m_records;
  ConnectionRef* m_caller;
  transport::ICallImpersonation* m_client;  // the call's (null: none)
  bool m_clientImpersonated = false;
  ITracer* m_tracer;
};

}  // namespace

void LayerCallServing::SetCore(const ProxyCore& core) noexcept {
  {
    // The same core named again (a re-publish of its root) keeps its records.
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_current && core.root != nullptr && m_current->records->root() == core.root) return;
  }
  std::shared_ptr<Generation> made;
  if (core.root != nullptr && core.createObject != nullptr) {
    try {
      made = std::make_shared<Generation>();
      made->tracer = m_manager.tracer();
      made->peer = std::make_unique<RemoteApiProxyPeer>(made->tracer.get());
      made->records =
          std::make_unique<ProxyRecords>(core, made->peer.get(), &m_published, made->tracer.get(), &made->live);
      // A parent that held a use of a user's host gives it back as it goes.
      made->records->SetClosingHook([](const void* object) { ReleaseHostUse(object); });
    } catch (const std::bad_alloc&) {
      made.reset();
    }
  }
  std::lock_guard<std::mutex> lock(m_lock);
  try {
    if (m_current) m_retired.push_back(std::move(m_current));
  } catch (const std::bad_alloc&) {
    // Kept by no one: the previous core's records go (their objects went with it).
  }
  m_current = std::move(made);
}

std::shared_ptr<ProxyRecords> LayerCallServing::records() const noexcept {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_current) return nullptr;
  return std::shared_ptr<ProxyRecords>(m_current, m_current->records.get());
}

void LayerCallServing::SetPeerRootLookup(std::function<uint64_t(const DVSession*)> lookup) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_peerRoot = std::move(lookup);
}

uint64_t LayerCallServing::OwnRootHandle() noexcept {
  const std::shared_ptr<ProxyRecords> records = this->records();
  DravelObject* root = records ? records->root() : nullptr;
  if (root == nullptr || ZYN_FAILED(m_published.Add(root, nullptr))) return 0;
  return reinterpret_cast<uintptr_t>(root);
}

ConnectionRef* LayerCallServing::AcquireConnection(DVSession* session) noexcept {
  if (session == nullptr) return nullptr;
  try {
    std::function<uint64_t(const DVSession*)> lookup;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      lookup = m_peerRoot;
    }
    // The peer's root as the Connect exchange gave it (0 when unknown: the
    // root then stands for nothing on this connection).
    const uint64_t root = lookup ? lookup(session) : 0;
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_connections.find(session);
    if (found == m_connections.end()) {
      ConnectionRef* made = ConnectionRef::Create(session, root);
      if (made == nullptr) return nullptr;
      found = m_connections.emplace(session, made).first;
    }
    found->second->Acquire();
    return found->second;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

result_t LayerCallServing::Serve(DVSession* session, transport::ICallImpersonation* impersonation,
                                 range_t<const uint8_t> data, std::vector<uint8_t>* out) noexcept {
  if (session == nullptr || out == nullptr) return eInvalidArgument;
  try {
    out->assign(data.begin(), data.end());
  } catch (const std::bad_alloc&) {
    return eOutOfMemory;
  }
  ConnectionRef* caller = AcquireConnection(session);
  if (caller == nullptr) return eOutOfMemory;
  const std::shared_ptr<ProxyRecords> records = this->records();
  const objptr_t<ITracer> tracer = m_manager.tracer();
  CallEnvironment environment(m_manager, m_published, records.get(), caller, impersonation, tracer.get());
  result_t r;
  {
    LayerServedLayer layer(caller);
    ServingScope scope({records.get(), &m_published, caller, &layer, out->data(), out->size()});
    r = LegacyCallEntry(&environment, tracer.get(), out->data(), out->size());
  }
  (void)caller->Release();
  return r;
}

void LayerCallServing::RunDown(ConnectionRef* connection, const DVSession* session) noexcept {
  uint32_t pid = 0;
  bool notice = false;
  if (connection != nullptr) {
    if (const objptr_t<DVSession> s = connection->session()) pid = s->peerProcessId();
    notice = connection->rundownNoticeRequested();
    // No stub record is made on it from now on, and what is being made ends
    // first; then no call reaches the peer through it.
    const objptr_t<ITracer> tracer = m_manager.tracer();
    connection->WaitForUnlock(tracer.get());
    connection->Detach();
  }
  if (const std::shared_ptr<ProxyRecords> records = this->records()) {
    if (notice && records->root() != nullptr) {
      // The core tells whoever asked that the peer process was run down.
      (void)dvcore::SystemEntry<dvcore::SendMessageFn>(records->root(), dvcore::kSysSendMessage)(
          records->root(), kMessagePeerRunDown, nullptr, pid);
    }
    (void)records->RundownConnection(connection, session);
  }
  if (connection != nullptr) (void)connection->Release();
}

void LayerCallServing::DropSession(DVSession* session) noexcept {
  ConnectionRef* dropped = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_connections.find(session);
    if (found != m_connections.end()) {
      dropped = found->second;
      m_connections.erase(found);
    }
  }
  RunDown(dropped, session);
}

void LayerCallServing::DropAll() noexcept {
  std::map<const DVSession*, ConnectionRef*> dropped;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    dropped.swap(m_connections);
  }
  for (auto& [session, connection] : dropped) RunDown(connection, nullptr);
}

size_t LayerCallServing::connectionCount() const noexcept {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_connections.size();
}

}  // namespace zyn::legacy
