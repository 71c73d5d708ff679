// zyn/legacy/remote_api/call_serving.cpp
#include "zyn/legacy/remote_api/internal/call_serving.h"

#include <new>

#include "zyn/base/trace.h"
#include "zyn/legacy/call_dispatch/call_dispatch.h"
#include "zyn/legacy/proxies/invoke.h"
#include "zyn/legacy/proxies/served_methods.h"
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
                  ConnectionRef* caller, ITracer* tracer) noexcept
      : m_manager(manager), m_published(published), m_records(records), m_caller(caller), m_tracer(tracer) {}

  bool IsPublicObject(const DravelObject* object) noexcept override { return m_published.IsPublic(object, m_tracer); }
  // The layer makes no remote root proxies of its own yet.
  bool IsRemoteRootProxy(const DravelObject*) noexcept override { return false; }
  // The layer records no interfaces yet: interface methods are refused, as
  // their counts are unknown.
  bool DescribeInterface(uint32_t, uint32_t, InterfaceMethodInfo*) noexcept override { return false; }
  const dvcore::Entry* RemoteApiMethods() noexcept override { return ServedRecordMethods(); }
  DravelObject* Root() noexcept override { return m_records != nullptr ? m_records->root() : nullptr; }
  bool EnterHost() noexcept override { return false; }
  void LeaveHost() noexcept override {}
  // The legacy target is not given the call's binding: a call that asks to
  // run as its client is refused rather than run as this process.
  result_t ImpersonateClient() noexcept override {
    ZYN_TRACE(m_tracer, ITracer::tlERR) << "rmt\tserved call asks for client impersonation: refused";
    return eAccessDenied;
  }
  bool ImpersonateStoredToken() noexcept override { return ZYN_SUCCEEDED(m_manager.ImpersonateStoredToken()); }
  void RevertImpersonation() noexcept override { (void)m_manager.RevertImpersonation(); }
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
          std::make_unique<ProxyRecords>(core, made->peer.get(), &m_published, made->tracer.get(), &m_live);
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

ConnectionRef* LayerCallServing::AcquireConnection(DVSession* session) noexcept {
  std::lock_guard<std::mutex> lock(m_lock);
  try {
    auto found = m_connections.find(session);
    if (found == m_connections.end()) {
      // The peer's root is not known to the layer yet: the root stands for
      // nothing on this connection (handed back as 0).
      ConnectionRef* made = ConnectionRef::Create(session, 0);
      if (made == nullptr) return nullptr;
      found = m_connections.emplace(session, made).first;
    }
    found->second->Acquire();
    return found->second;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

result_t LayerCallServing::Serve(DVSession* session, range_t<const uint8_t> data, std::vector<uint8_t>* out) noexcept {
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
  CallEnvironment environment(m_manager, m_published, records.get(), caller, tracer.get());
  result_t r;
  {
    ServingScope scope({records.get(), &m_published, caller, nullptr, out->data(), out->size()});
    r = LegacyCallEntry(&environment, tracer.get(), out->data(), out->size());
  }
  (void)caller->Release();
  return r;
}

void LayerCallServing::DropSession(DVSession* session) noexcept {
  ConnectionRef* dropped = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_connections.find(session);
    if (found == m_connections.end()) return;
    dropped = found->second;
    m_connections.erase(found);
  }
  dropped->Detach();
  (void)dropped->Release();
}

void LayerCallServing::DropAll() noexcept {
  std::map<const DVSession*, ConnectionRef*> dropped;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    dropped.swap(m_connections);
  }
  for (auto& [session, connection] : dropped) {
    connection->Detach();
    (void)connection->Release();
  }
}

size_t LayerCallServing::connectionCount() const noexcept {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_connections.size();
}

}  // namespace zyn::legacy
