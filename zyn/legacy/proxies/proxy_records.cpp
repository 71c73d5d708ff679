#include "zyn/legacy/proxies/proxy_records.h"

#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>
#include <new>
#include <utility>
#include <vector>

#include "zyn/base/trace.h"
#include "zyn/legacy/internal_calls/internal_client.h"
#include "zyn/legacy/message_receive/message_receive.h"
#include "zyn/legacy/proxies/invoke.h"
#include "zyn/legacy/proxies/object_invoke.h"
#include "zyn/legacy/proxies/state_export.h"

namespace zyn::legacy {
namespace {

using dvcore::DravelObject;

constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kImp = ITracer::tlIMP;
constexpr uint32_t kClose = ITracer::tlPRN;
constexpr uint32_t kPropInterfaceValue = 0x21400080u;
constexpr uint32_t kPropClassValue = 0x215000C0u;

// The table an object calls through; other threads swap it while stub
// records are made, so it is read and written as one word.
const dvcore::Entry* TableOf(const DravelObject* object) noexcept {
  return std::atomic_ref<dvcore::Entry*>(const_cast<DravelObject*>(object)->system).load(std::memory_order_acquire);
}
void SetTable(DravelObject* object, const dvcore::Entry* table) noexcept {
  std::atomic_ref<dvcore::Entry*>(object->system).store(const_cast<dvcore::Entry*>(table), std::memory_order_release);
}

uint32_t NumberProperty(DravelObject* root, DravelObject* object, uint32_t id) noexcept {
  uint32_t value = 0;
  if (dvcore::Failed(dvcore::SystemEntry<dvcore::GetNumberPropertyFn>(root, dvcore::kSysGetNumberProperty)(
          object, id, &value))) {
    return 0;
  }
  return value;
}

}  // namespace

// --- ConnectionRef ---------------------------------------------------------------

namespace {

// Every ConnectionRef while it exists: an address found in an object's data
// is used only when it is one of them.
struct LiveConnections {
  std::mutex lock;
  std::set<const ConnectionRef*> known;  // guarded by lock
  static LiveConnections& Get() noexcept {
    static LiveConnections* live = new LiveConnections;  // never destroyed
    return *live;
  }
};

}  // namespace

ConnectionRef::ConnectionRef(DVSession* session, uint64_t rootHandle) noexcept
    : m_session(session), m_rootHandle(rootHandle) {}

ConnectionRef::~ConnectionRef() {
  LiveConnections& live = LiveConnections::Get();
  std::lock_guard<std::mutex> lock(live.lock);
  live.known.erase(this);
}

ConnectionRef* ConnectionRef::Create(DVSession* session, uint64_t rootHandle) noexcept {
  auto* made = new (std::nothrow) ConnectionRef(session, rootHandle);
  if (made == nullptr) return nullptr;
  LiveConnections& live = LiveConnections::Get();
  std::lock_guard<std::mutex> lock(live.lock);
  try {
    live.known.insert(made);
  } catch (const std::bad_alloc&) {
    // Not found by address; reached through its holders only.
  }
  return made;
}

ConnectionRef* ConnectionRef::AcquireIfLive(const void* address) noexcept {
  LiveConnections& live = LiveConnections::Get();
  std::lock_guard<std::mutex> lock(live.lock);
  auto found = live.known.find(static_cast<const ConnectionRef*>(address));
  if (found == live.known.end()) return nullptr;
  auto* connection = const_cast<ConnectionRef*>(*found);
  // One going away (its last count released) is not taken back.
  int32_t count = connection->m_count.load(std::memory_order_acquire);
  while (count > 0) {
    if (connection->m_count.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return connection;
  }
  return nullptr;
}

int32_t ConnectionRef::Release() noexcept {
  const int32_t left = m_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

objptr_t<DVSession> ConnectionRef::session() noexcept {
  std::lock_guard<std::mutex> lock(m_sessionLock);
  return m_session;
}

bool ConnectionRef::IsOver(const DVSession* session) noexcept {
  std::lock_guard<std::mutex> lock(m_sessionLock);
  return session != nullptr && m_session.get() == session;
}

bool ConnectionRef::Lock() noexcept {
  if (!connected() || m_closing.load(std::memory_order_acquire)) return false;
  m_lock.lock();
  if (connected() && !m_closing.load(std::memory_order_acquire)) {
    m_locks.fetch_add(1, std::memory_order_acq_rel);
    return true;
  }
  m_lock.unlock();
  return false;
}

void ConnectionRef::WaitForUnlock(ITracer* tracer) noexcept {
  m_closing.store(true, std::memory_order_release);
  for (uint32_t holders = m_locks.load(std::memory_order_acquire); holders != 0;
       holders = m_locks.load(std::memory_order_acquire)) {
    ZYN_TRACE(tracer, kImp) << "rmt\tWait for locked connection ref = " << holders;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void ConnectionRef::Detach() noexcept {
  objptr_t<DVSession> released;
  {
    std::lock_guard<std::mutex> connection(m_lock);  // no stub record is being made meanwhile
    m_detached.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> lock(m_sessionLock);
    released = std::move(m_session);
  }
}

bool ConnectionRef::GiveReference(const DravelObject* object) noexcept {
  std::lock_guard<std::mutex> lock(m_givenLock);
  try {
    m_given[object] += 1;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool ConnectionRef::TakeReference(const DravelObject* object) noexcept {
  std::lock_guard<std::mutex> lock(m_givenLock);
  auto found = m_given.find(object);
  if (found == m_given.end()) return false;
  if (--found->second == 0) m_given.erase(found);
  return true;
}

uint32_t ConnectionRef::TakeReferences(const DravelObject* object) noexcept {
  std::lock_guard<std::mutex> lock(m_givenLock);
  auto found = m_given.find(object);
  if (found == m_given.end()) return 0;
  const uint32_t count = found->second;
  m_given.erase(found);
  return count;
}

uint32_t ConnectionRef::givenReferences(const DravelObject* object) const noexcept {
  std::lock_guard<std::mutex> lock(m_givenLock);
  auto found = m_given.find(object);
  return found != m_given.end() ? found->second : 0;
}

// --- ProxyRecords ------------------------------------------------------------------

// --- the object events -------------------------------------------------------

// Every ProxyRecords while it exists, with the events running on it; the
// core's entries find the records of an object here.
struct ProxyRecords::Events {
  std::mutex lock;
  std::condition_variable idle;
  std::map<ProxyRecords*, int> known;  // guarded by lock: the events running on each

  static Events& Get() noexcept {
    // Never destroyed: the core may call an entry until the process ends.
    static Events* events = new Events;
    return *events;
  }
  // The records listing `object` (counted for the caller), or null.
  ProxyRecords* Enter(const DravelObject* object) noexcept {
    std::lock_guard<std::mutex> guard(lock);
    for (auto& [records, running] : known) {
      if (records->m_live != nullptr && records->m_live->IsInValidateList(object)) {
        ++running;
        return records;
      }
    }
    return nullptr;
  }
  void Leave(ProxyRecords* records) noexcept {
    std::lock_guard<std::mutex> guard(lock);
    auto found = known.find(records);
    if (found != known.end() && --found->second == 0) idle.notify_all();
  }

  static dvcore::legacy_result_t Initialised(DravelObject* object);
  // Entry 6: the records listing the object close it.
  template <bool (ProxyRecords::*Close)(DravelObject*) noexcept>
  static dvcore::legacy_result_t Closing(DravelObject* object);
  // Entry 10 of the proxies: the records listing the proxy carry the message.
  static dvcore::legacy_result_t MessageReceived(DravelObject* object, uint32_t messageClass, uint32_t messageId,
                                                 DravelObject* sender, DravelObject* context, DravelObject* receiver,
                                                 const void* buffer, const uint32_t* size);
};

namespace {

// The record a ProxyRecords is completing on this thread (entry 2 lists it).
struct Completing {
  const DravelObject* object;
  bool listed;
};
thread_local Completing* t_completing = nullptr;
thread_local ProxyRecords* t_completingRecords = nullptr;

}  // namespace

dvcore::legacy_result_t ProxyRecords::Events::Initialised(DravelObject* object) {
  if (t_completing != nullptr && t_completing->object == object && t_completingRecords != nullptr) {
    ProxyRecords* records = t_completingRecords;
    if (records->m_live != nullptr) records->m_live->UpdateValidateList(object, true, records->m_tracer);
    t_completing->listed = true;
  }
  return dvcore::kOk;
}

template <bool (ProxyRecords::*Close)(DravelObject*) noexcept>
dvcore::legacy_result_t ProxyRecords::Events::Closing(DravelObject* object) {
  Events& events = Get();
  if (ProxyRecords* records = events.Enter(object)) {
    (void)(records->*Close)(object);
    events.Leave(records);
  }
  return dvcore::kOk;
}

namespace {

// What a message to a proxy needs of the records: its connection, this
// process's server object and the call to the owner. One per message; the
// session described is held until the forward is done.
class RecordsMessageLayer final : public IMessageReceiveLayer {
 public:
  RecordsMessageLayer(ProxyRecords& records, const ProxyCore& core, ITracer* tracer) noexcept
      : m_records(records), m_core(core), m_tracer(tracer) {}

  void DescribeProxy(const DravelObject* proxy, ProxyConnection* out) noexcept override {
    ConnectionRef* connection = nullptr;
    uint64_t target = 0;
    if (!m_records.ConnectionOf(proxy, &connection, &target)) return;
    out->hasConnection = true;
    out->connected = connection->connected() && target != 0;
    m_session = connection->session();
    (void)connection->Release();
    if (m_session) {
      out->peerProcessId = m_session->peerProcessId();
      out->legacyAccessForbidden = m_session->legacyCallPermission() == kLegacyCallsRefused;
    }
    out->isConnectionRoot = m_records.IsRemoteRootProxy(proxy);
  }
  bool IsOwnServerObject(const DravelObject* sender) noexcept override {
    return m_core.serverObject != nullptr && sender == m_core.serverObject();
  }
  result_t Forward(DravelObject* proxy, uint32_t flags, uint32_t method, std::span<const uint32_t> types,
                   std::span<const uint64_t> values) noexcept override {
    return InvokeObject(m_records, proxy, flags, method, types, values, m_tracer);
  }

 private:
  ProxyRecords& m_records;
  const ProxyCore& m_core;
  ITracer* m_tracer;
  objptr_t<DVSession> m_session;
};

}  // namespace

dvcore::legacy_result_t ProxyRecords::Events::MessageReceived(DravelObject* object, uint32_t messageClass,
                                                              uint32_t messageId, DravelObject* sender,
                                                              DravelObject* context, DravelObject* receiver,
                                                              const void* buffer, const uint32_t* size) {
  Events& events = Get();
  ProxyRecords* records = events.Enter(object);
  if (records == nullptr) return dvcore::kOk;
  RecordsMessageLayer layer(*records, records->m_core, records->m_tracer);
  const result_t r = Proxy_MsgReceive(&layer, records->m_tracer, object, messageClass, messageId, sender, context,
                                      receiver, buffer, size);
  events.Leave(records);
  return static_cast<dvcore::legacy_result_t>(r);
}

ProxyRecords::ProxyRecords(const ProxyCore& core, IProxyPeer* peer, PublicObjectSet* published, ITracer* tracer,
                           LiveObjectList* live) noexcept
    : m_core(core), m_peer(peer), m_published(published), m_tracer(tracer), m_live(live) {
  Events& events = Events::Get();
  std::lock_guard<std::mutex> guard(events.lock);
  try {
    events.known.emplace(this, 0);
  } catch (const std::bad_alloc&) {
    // Unknown to the events: the core's closes of its records are not seen.
  }
}

ProxyRecords::~ProxyRecords() {
  Events& events = Events::Get();
  std::unique_lock<std::mutex> guard(events.lock);
  auto found = events.known.find(this);
  if (found == events.known.end()) return;
  events.idle.wait(guard, [&] { return found->second == 0; });
  events.known.erase(found);
}

void ProxyRecords::Complete(DravelObject* object) noexcept {
  Completing completing{object, false};
  Completing* const outerCompleting = std::exchange(t_completing, &completing);
  ProxyRecords* const outerRecords = std::exchange(t_completingRecords, this);
  (void)dvcore::SystemEntry<dvcore::CompleteObjectFn>(m_core.root, dvcore::kSysCompleteObject)(object);
  t_completing = outerCompleting;
  t_completingRecords = outerRecords;
  // A core whose interface has no initialised entry of ours still gets the
  // record listed.
  if (!completing.listed && m_live != nullptr) m_live->UpdateValidateList(object, true, m_tracer);
}

bool ProxyRecords::OnProxyClosing(DravelObject* proxy) noexcept {
  ConnectionRef* connection = nullptr;
  uint64_t stub = 0;
  bool tellOwner = false;
  {
    std::lock_guard<std::recursive_mutex> proxies(m_proxiesLock);
    // Listed and checked under the proxies lock: a close of the records'
    // own (which unlists first) or a peer's request holding the lock ends
    // before this goes on.
    if (m_live == nullptr || !m_live->IsInValidateList(proxy)) return false;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      ProxyData* data = ProxyDataOf(proxy);
      connection = std::exchange(data->connection, nullptr);
      stub = std::exchange(data->firstHandle, 0);
      // A remote root proxy stands for the peer's root, which no stub record holds.
      tellOwner = connection != nullptr && stub != 0 && data->secondHandle != 0 && data->remoteRoot == 0;
      data->secondHandle = 0;
      // The proxy's count leaves the proxies above it; none of them is
      // destroyed here (the core is destroying, maybe them too).
      for (DravelObject* up = data->parent; IsProxy(up) && !IsRemoteRoot(up); up = ProxyDataOf(up)->parent) {
        ProxyData* above = ProxyDataOf(up);
        if (above->secondHandle == 0) tellOwner = false;
        above->count -= 1;
      }
    }
    m_live->UpdateValidateList(proxy, false, m_tracer);
    (void)m_published->Remove(proxy, m_tracer);
    ForgetRootProxy(proxy);
  }
  {
    // The core frees the proxy when this returns: a holder reading into it
    // without the proxies lock (unlisted now, it gains no new one) is
    // waited for.
    std::unique_lock<std::mutex> lock(m_lock);
    m_letGo.wait(lock, [&] { return ProxyDataOf(proxy)->holds == 0; });
  }
  if (m_closingHook) m_closingHook(proxy);
  if (connection != nullptr) {
    if (tellOwner) {
      CloseStub(connection, stub);
    } else {
      (void)connection->Release();
    }
  }
  return true;
}

bool ProxyRecords::OnStubRecordClosing(DravelObject* record) noexcept {
  ConnectionRef* connection = nullptr;
  uint64_t handle = 0;
  {
    std::lock_guard<std::recursive_mutex> proxies(m_proxiesLock);
    if (m_live == nullptr || !m_live->IsInValidateList(record)) return false;
    StubData* data = StubDataOf(record);
    connection = data->connection;
    handle = data->handle;
    m_live->UpdateValidateList(record, false, m_tracer);
    (void)m_published->Remove(record, m_tracer);
    // A holder of the connection's lock (a stub record being looked up or
    // made on it) finishes first; the record is unhooked and its references
    // taken under that lock, so that a record made on the connection after
    // it keeps its own.
    const bool locked = connection != nullptr && connection->Lock();
    data->connection = nullptr;
    // The core is destroying the record, maybe with its object: the peer's
    // references to the object are dropped, not released through it.
    if (connection != nullptr && data->owner != nullptr) (void)connection->TakeReferences(data->owner);
    if (locked) connection->Unlock();
  }
  if (m_closingHook) m_closingHook(record);
  if (connection != nullptr) CloseProxy(connection, handle);
  return true;
}

namespace {

struct EventTable {
  dvcore::Entry entries[dvcore::kInternalTableEntries] = {};
  EventTable(dvcore::ObjectEventFn initialised, dvcore::ObjectEventFn closing,
             dvcore::MessageReceivedFn received = nullptr) noexcept {
    entries[dvcore::kInternalObjectInitialised] = reinterpret_cast<dvcore::Entry>(initialised);
    entries[dvcore::kInternalObjectClosing] = reinterpret_cast<dvcore::Entry>(closing);
    entries[dvcore::kInternalMessageReceived] = reinterpret_cast<dvcore::Entry>(received);
  }
};

}  // namespace

const dvcore::Entry* ProxyRecords::ProxyEvents() noexcept {
  static const EventTable table(&Events::Initialised, &Events::Closing<&ProxyRecords::OnProxyClosing>,
                                 &Events::MessageReceived);
  return table.entries;
}

const dvcore::Entry* ProxyRecords::StubEvents() noexcept {
  static const EventTable table(&Events::Initialised, &Events::Closing<&ProxyRecords::OnStubRecordClosing>);
  return table.entries;
}

bool ProxyRecords::IsProxy(const DravelObject* object) const noexcept {
  return object != nullptr && m_core.proxySystemTable != nullptr && TableOf(object) == m_core.proxySystemTable;
}

bool ProxyRecords::IsRemoteRootProxy(const DravelObject* object) const noexcept {
  if (!IsProxy(object)) return false;
  std::lock_guard<std::mutex> lock(m_lock);
  return ProxyDataOf(object)->remoteRoot != 0;
}

bool ProxyRecords::IsRemoteRoot(const DravelObject* object) const noexcept {
  if (object == nullptr) return false;
  return dvcore::SystemEntry<dvcore::ImplementsFn>(m_core.root, dvcore::kSysImplements)(
             const_cast<DravelObject*>(object), kRootProxyInterface) == dvcore::kTrue;
}

void ProxyRecords::Destroy(DravelObject* object) noexcept {
  // The root's own entry: a proxy's table forwards entry 23 to the peer.
  (void)m_published->Remove(object, m_tracer);
  if (m_live != nullptr) m_live->UpdateValidateList(object, false, m_tracer);
  ForgetRootProxy(object);
  if (m_closingHook) m_closingHook(object);
  (void)dvcore::SystemEntry<dvcore::DestroyObjectFn>(m_core.root, dvcore::kSysDestroyObject)(object);
  if (m_core.destroyed != nullptr) m_core.destroyed(object);
}

bool ProxyRecords::ConnectionOf(const DravelObject* proxy, ConnectionRef** connection, uint64_t* target) const noexcept {
  if (!IsProxy(proxy)) return false;
  std::lock_guard<std::mutex> lock(m_lock);
  const ProxyData* data = ProxyDataOf(proxy);
  if (data->connection == nullptr) return false;
  data->connection->Acquire();
  *connection = data->connection;
  *target = data->secondHandle;
  return true;
}

bool ProxyRecords::ConnectionOfInterfaceProxy(const DravelObject* object, ConnectionRef** connection,
                                              uint64_t* target) const noexcept {
  if (object == nullptr || IsProxy(object) || !m_published->AcceptsObject(object) || object->data == nullptr) {
    return false;
  }
  uint64_t words[2];
  std::memcpy(words, object->data, sizeof words);
  ConnectionRef* found = ConnectionRef::AcquireIfLive(reinterpret_cast<const void*>(static_cast<uintptr_t>(words[0])));
  if (found == nullptr) return false;
  *connection = found;
  *target = words[1];
  return true;
}

uint32_t ProxyRecords::NumberPropertyOf(DravelObject* object, uint32_t id) const noexcept {
  return NumberProperty(m_core.root, object, id);
}

int32_t ProxyRecords::ProxyCount(const DravelObject* proxy) const noexcept {
  std::lock_guard<std::mutex> lock(m_lock);
  return ProxyDataOf(proxy)->count;
}

void ProxyRecords::ForgetRootProxy(const DravelObject* object) noexcept {
  std::lock_guard<std::mutex> lock(m_lock);
  for (auto it = m_rootProxies.begin(); it != m_rootProxies.end(); ++it) {
    if (it->second == object) {
      m_rootProxies.erase(it);
      return;
    }
  }
}

result_t ProxyRecords::RootProxyOf(ConnectionRef* connection, DravelObject** out) noexcept {
  if (out != nullptr) *out = nullptr;
  if (connection == nullptr || out == nullptr || m_core.root == nullptr || m_core.createObject == nullptr) {
    return eInvalidArgument;
  }
  // Without the peer's root handle the proxy would stand for nothing.
  if (!connection->connected() || connection->rootHandle() == 0) return eLegacyNoConnection;
  // One per connection: made under the proxies lock.
  std::lock_guard<std::recursive_mutex> proxies(m_proxiesLock);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_rootProxies.find(connection);
    if (found != m_rootProxies.end()) {
      *out = found->second;
      return sOk;
    }
  }
  DravelObject* proxy = nullptr;
  const dvcore::legacy_result_t r = m_core.createObject(m_core.root, kRootProxyInterface, kLayerPluginId, &proxy);
  if (dvcore::Failed(r) || proxy == nullptr) return dvcore::Failed(r) ? static_cast<result_t>(r) : eUnexpected;
  ProxyData* data = ProxyDataOf(proxy);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    connection->Acquire();
    data->connection = connection;
    data->firstHandle = connection->rootHandle();
    data->secondHandle = connection->rootHandle();
    data->value = 0;
    data->holds = 0;
    data->owning = 0;
    data->closeRemotely = 0;
    data->remoteRoot = 1;
    data->count = 0;
    data->parent = m_core.root;
  }
  if (m_core.proxySystemTable != nullptr) SetTable(proxy, m_core.proxySystemTable);
  (void)m_published->Add(proxy, m_tracer);
  Complete(proxy);
  try {
    std::lock_guard<std::mutex> lock(m_lock);
    m_rootProxies.emplace(connection, proxy);
  } catch (const std::bad_alloc&) {
    // Not found again: the next request makes another, this one goes with the rundown.
  }
  *out = proxy;
  return sOk;
}

result_t ProxyRecords::CreateProxyObject(ConnectionRef* connection, DravelObject* parent, bool owning,
                                         const ProxyInfo& info, DravelObject** out) noexcept {
  if (out != nullptr) *out = nullptr;
  // A proxy without the handle of the peer's record would count as closed
  // from the start: never closed, it would keep its connection's count.
  if (connection == nullptr || parent == nullptr || out == nullptr || m_core.createObject == nullptr ||
      info.firstHandle == 0) {
    return eInvalidArgument;
  }
  DravelObject* proxy = nullptr;
  dvcore::legacy_result_t r = m_core.createObject(parent, info.interfaceId, kLayerPluginId, &proxy);
  if (dvcore::Failed(r) || proxy == nullptr) {
    // An interface not registered here: the object stands for it as a plain proxy.
    proxy = nullptr;
    r = m_core.createObject(parent, kProxyInterface, kLayerPluginId, &proxy);
    if (dvcore::Failed(r) || proxy == nullptr) return static_cast<result_t>(r);
  }
  ProxyData* data = ProxyDataOf(proxy);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    connection->Acquire();
    data->connection = connection;
    data->firstHandle = info.firstHandle;
    data->secondHandle = info.secondHandle;
    data->value = info.value;
    data->holds = 0;
    data->owning = owning ? 1 : 0;
    data->closeRemotely = 0;
    data->remoteRoot = 0;
    data->count = 0;
    data->parent = parent;
  }
  if (m_core.proxySystemTable != nullptr) SetTable(proxy, m_core.proxySystemTable);
  (void)m_published->Add(proxy, m_tracer);
  Complete(proxy);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (owning) data->count += 1;
    for (DravelObject* up = parent; IsProxy(up) && !IsRemoteRoot(up); up = ProxyDataOf(up)->parent) {
      ProxyDataOf(up)->count += 1;
    }
  }
  *out = proxy;
  return sOk;
}

DravelObject* ProxyRecords::FindStubRecord(const DravelObject* object, const ConnectionRef* connection) const noexcept {
  auto* o = const_cast<DravelObject*>(object);
  DravelObject* root = m_core.root;
  uint32_t children = 0;
  if (dvcore::Failed(dvcore::SystemEntry<dvcore::ChildCountFn>(root, dvcore::kSysChildCount)(o, &children))) {
    return nullptr;
  }
  for (uint32_t i = 0; i < children; ++i) {
    DravelObject* child = nullptr;
    if (dvcore::Failed(dvcore::SystemEntry<dvcore::ChildAtFn>(root, dvcore::kSysChildAt)(o, i, &child)) ||
        child == nullptr) {
      continue;
    }
    if (dvcore::SystemEntry<dvcore::ImplementsFn>(root, dvcore::kSysImplements)(child, kStubInterface) !=
        dvcore::kTrue) {
      continue;
    }
    if (StubDataOf(child)->connection == connection) return child;
  }
  return nullptr;
}

uint64_t ProxyRecords::CreateProxyStub(ConnectionRef* connection, DravelObject* object, bool addRef,
                                       bool exportState) noexcept {
  return MakeProxyStub(connection, object, addRef, exportState, false);
}

uint64_t ProxyRecords::GiveObject(ConnectionRef* connection, DravelObject* object) noexcept {
  return MakeProxyStub(connection, object, true, true, true);
}

result_t ProxyRecords::ReleaseGivenObject(ConnectionRef* connection, DravelObject* object) noexcept {
  DravelObject* root = m_core.root;
  if (connection == nullptr || object == nullptr || root == nullptr) return eInvalidArgument;
  // The layer's own records go with their counts, never a peer's release;
  // nor does the root.
  if (object == root || IsProxy(object) ||
      dvcore::SystemEntry<dvcore::ImplementsFn>(root, dvcore::kSysImplements)(object, kStubInterface) ==
          dvcore::kTrue) {
    return eInvalidArgument;
  }
  if (root->system[dvcore::kSysReleaseObject] == nullptr) return eNotSupported;
  // Only a reference this peer was handed and still holds: a peer cannot
  // release what it never got, nor one reference twice.
  if (!connection->TakeReference(object)) return eUnknownPublicObject;
  return static_cast<result_t>(dvcore::SystemEntry<dvcore::ReleaseObjectFn>(root, dvcore::kSysReleaseObject)(object));
}

void ProxyRecords::ReleaseThroughCore(DravelObject* object, uint32_t count) noexcept {
  DravelObject* root = m_core.root;
  if (object == nullptr || root == nullptr || root->system[dvcore::kSysReleaseObject] == nullptr) return;
  const auto release = dvcore::SystemEntry<dvcore::ReleaseObjectFn>(root, dvcore::kSysReleaseObject);
  for (uint32_t i = 0; i < count; ++i) (void)release(object);
}

uint64_t ProxyRecords::MakeProxyStub(ConnectionRef* connection, DravelObject* object, bool addRef, bool exportState,
                                     bool give) noexcept {
  if (object == nullptr || connection == nullptr) return 0;
  if (object == m_core.root || IsRemoteRoot(object)) {
    (void)m_published->Add(object, m_tracer);
    return connection->rootHandle();
  }
  if (IsProxy(object)) {
    std::lock_guard<std::mutex> lock(m_lock);
    const ProxyData* data = ProxyDataOf(object);
    if (data->connection == connection) return data->firstHandle;
    // Handing a proxy on to a third process is not offered.
    ZYN_TRACE(m_tracer, kErr) << "rmt\tRPC can't create proxy";
    return 0;
  }
  if (m_peer == nullptr || !connection->Lock()) {
    ZYN_TRACE(m_tracer, kErr) << "rmt\tFailed to lock session.";
    return 0;
  }
  uint64_t handle = 0;
  if (DravelObject* record = FindStubRecord(object, connection)) {
    StubData* data = StubDataOf(record);
    handle = data->handle;
    if (addRef) {
      data->count += 1;
      (void)m_peer->AddStubReference(connection, handle);
    }
    const bool exportNow = exportState && data->exported == 0;
    if (give) (void)connection->GiveReference(object);
    connection->Unlock();
    if (exportNow) ExportStubState(connection, object, record, handle);
    return handle;
  }
  DravelObject* record = nullptr;
  if (m_core.createObject == nullptr ||
      dvcore::Failed(m_core.createObject(object, kStubInterface, kLayerPluginId, &record)) ||
      record == nullptr) {
    connection->Unlock();
    return 0;
  }
  ZYN_TRACE(m_tracer, kImp) << "rmt\tCreate stub: object " << static_cast<const void*>(object) << ", stub "
                            << static_cast<const void*>(record);
  const bool objectAdded = !m_published->IsPublic(object, nullptr);
  (void)m_published->Add(object, m_tracer);
  (void)m_published->Add(record, m_tracer);
  StubDescription description;
  description.object = reinterpret_cast<uintptr_t>(object);
  description.record = reinterpret_cast<uintptr_t>(record);
  description.interfaceProperty = NumberProperty(m_core.root, object, kPropInterfaceValue);
  description.classProperty = NumberProperty(m_core.root, object, kPropClassValue);
  const result_t r = m_peer->CreateProxy(connection, connection->rootHandle(), addRef, description, &handle);
  if (ZYN_FAILED(r) || handle == 0) {
    Destroy(record);
    if (objectAdded) (void)m_published->Remove(object, m_tracer);
    ZYN_TRACE(m_tracer, kImp) << "rmt\tStub is closed: " << static_cast<const void*>(record);
    connection->Unlock();
    return 0;
  }
  StubData* data = StubDataOf(record);
  connection->Acquire();
  data->connection = connection;
  data->handle = handle;
  data->count = 1;
  data->exported = 0;
  data->owner = object;
  // Only a complete record is live: a peer naming it before cannot reach it.
  Complete(record);
  if (m_core.proxySystemTable2 != nullptr) SetTable(object, m_core.proxySystemTable2);
  if (give) (void)connection->GiveReference(object);
  connection->Unlock();
  if (exportState) ExportStubState(connection, object, record, handle);
  return handle;
}

void ProxyRecords::ExportStubState(ConnectionRef* connection, DravelObject* object, DravelObject* record,
                                   uint64_t handle) noexcept {
  if (ZYN_FAILED(ExportObjectState(*this, *m_peer, connection, object, handle))) return;
  // The record may have gone while the state travelled: marked only when still there.
  if (connection->Lock()) {
    if (FindStubRecord(object, connection) == record) StubDataOf(record)->exported = 1;
    connection->Unlock();
  }
}

void ProxyRecords::CloseProxyCall(DravelObject* proxy, bool close) noexcept {
  if (!IsProxy(proxy)) return;
  std::lock_guard<std::recursive_mutex> proxies(m_proxiesLock);
  ConnectionRef* connection = nullptr;
  DravelObject* walkFrom = proxy;
  bool destroyProxy = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    ProxyData* data = ProxyDataOf(proxy);
    connection = data->connection;
    if (close) {
      if (data->firstHandle == 0) return;  // closed already
      data->firstHandle = 0;
      data->secondHandle = 0;
      data->connection = nullptr;
      destroyProxy = data->count < 1;
      walkFrom = data->parent;
    }
  }
  if (close) {
    ForgetRootProxy(proxy);
    // The core tells the object's users; no lock of ours is held meanwhile.
    (void)dvcore::SystemEntry<dvcore::SendMessageFn>(m_core.root, dvcore::kSysSendMessage)(
        proxy, kMessageProxyClosing, nullptr, 0);
    ZYN_TRACE(m_tracer, kClose) << "rmt\tProxy closing call: object=" << static_cast<const void*>(proxy);
  }
  std::vector<DravelObject*> gone;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    for (DravelObject* up = walkFrom; IsProxy(up) && !IsRemoteRoot(up); up = ProxyDataOf(up)->parent) {
      ProxyData* data = ProxyDataOf(up);
      data->count -= 1;
      if (data->count < 1 && data->firstHandle == 0) gone.push_back(up);
    }
  }
  // Children first: a parent on the list outlives the proxies below it.
  if (destroyProxy) Destroy(proxy);
  for (DravelObject* object : gone) {
    if (object != proxy || !destroyProxy) Destroy(object);
  }
  if (close && connection != nullptr) (void)connection->Release();
}

result_t ProxyRecords::AddProxyReference(DravelObject* proxy) noexcept {
  if (!IsProxy(proxy)) return eInvalidArgument;
  std::lock_guard<std::recursive_mutex> proxies(m_proxiesLock);
  std::lock_guard<std::mutex> lock(m_lock);
  for (DravelObject* up = proxy; IsProxy(up) && !IsRemoteRoot(up); up = ProxyDataOf(up)->parent) {
    ProxyDataOf(up)->count += 1;
  }
  return sOk;
}

bool ProxyRecords::IsConnected(const DravelObject* proxy) const noexcept {
  if (!IsProxy(proxy)) return false;
  std::lock_guard<std::mutex> lock(m_lock);
  return ProxyDataOf(proxy)->firstHandle != 0;
}

void ProxyRecords::CloseStubRecord(DravelObject* record, bool forced) noexcept {
  if (record == nullptr) return;
  std::lock_guard<std::recursive_mutex> proxies(m_proxiesLock);
  StubData* data = StubDataOf(record);
  ConnectionRef* connection = data->connection;
  const bool locked = connection != nullptr && connection->Lock();
  const int32_t count = data->count;
  DravelObject* owner = data->owner;
  if (forced) data->exported = 0;
  data->count -= 1;
  const bool destroy = forced || data->count <= 0;
  // What the peer was given of the object goes with the record, taken in
  // the same locked step that unhooks the record: a stub record made on the
  // connection after it (method 1 again) counts its own references.
  uint32_t given = 0;
  if (destroy) {
    data->connection = nullptr;
    if (connection != nullptr && owner != nullptr) given = connection->TakeReferences(owner);
  }
  if (locked) connection->Unlock();
  if (forced && owner != nullptr) {
    // The object learns how many references the peer held to it.
    (void)dvcore::SystemEntry<dvcore::SendMessageFn>(m_core.root, dvcore::kSysSendMessage)(owner, kMessageStubClosed,
                                                                                          nullptr, count);
  }
  if (destroy) {
    // ...and goes back through the core: a peer gone, or done with its
    // proxy, cannot release it any more.
    Destroy(record);
    ReleaseThroughCore(owner, given);
    if (connection != nullptr) (void)connection->Release();
  }
}

size_t ProxyRecords::RundownConnection(const ConnectionRef* connection, const DVSession* session) noexcept {
  if (m_live == nullptr) return 0;
  std::lock_guard<std::recursive_mutex> proxies(m_proxiesLock);
  std::vector<DravelObject*> proxiesOf;
  std::vector<DravelObject*> stubsOf;
  try {
    const std::vector<const void*> live = m_live->Snapshot();
    auto ours = [&](ConnectionRef* c) {
      return c != nullptr && (c == connection || (session != nullptr && c->IsOver(session)));
    };
    // Listed records are complete and cannot go while the proxies lock is
    // held (every destroying path takes it).
    for (auto it = live.rbegin(); it != live.rend(); ++it) {
      auto* object = static_cast<DravelObject*>(const_cast<void*>(*it));
      if (IsProxy(object)) {
        ConnectionRef* c = nullptr;
        {
          std::lock_guard<std::mutex> lock(m_lock);
          c = ProxyDataOf(object)->connection;
        }
        if (ours(c)) proxiesOf.push_back(object);
      } else if (dvcore::SystemEntry<dvcore::ImplementsFn>(m_core.root, dvcore::kSysImplements)(
                     object, kStubInterface) == dvcore::kTrue) {
        if (ours(StubDataOf(object)->connection)) stubsOf.push_back(object);
      }
    }
  } catch (const std::bad_alloc&) {
    ZYN_TRACE(m_tracer, kErr) << "rmt\tRunDownClient not enough memory to store connection proxies, current "
                              << proxiesOf.size();
  }
  size_t closed = 0;
  for (DravelObject* record : stubsOf) {
    if (!m_live->IsInValidateList(record)) continue;
    CloseStubRecord(record, true);
    ++closed;
  }
  for (DravelObject* proxy : proxiesOf) {
    if (!m_live->IsInValidateList(proxy)) continue;
    CloseProxyCall(proxy, true);
    ++closed;
  }
  return closed;
}

DravelObject* ProxyRecords::LiveRecord(uint64_t handle, bool proxy) const noexcept {
  const void* address = reinterpret_cast<const void*>(static_cast<uintptr_t>(handle));
  if (address == nullptr || m_live == nullptr || !m_live->IsInValidateList(address)) return nullptr;
  auto* object = static_cast<DravelObject*>(const_cast<void*>(address));
  if (proxy) return IsProxy(object) ? object : nullptr;
  if (IsProxy(object)) return nullptr;
  return dvcore::SystemEntry<dvcore::ImplementsFn>(m_core.root, dvcore::kSysImplements)(object, kStubInterface) ==
                 dvcore::kTrue
             ? object
             : nullptr;
}

result_t ProxyRecords::PeerAddReference(uint64_t handle) noexcept {
  std::lock_guard<std::recursive_mutex> proxies(m_proxiesLock);
  DravelObject* proxy = LiveRecord(handle, true);
  return proxy != nullptr ? AddProxyReference(proxy) : eUnknownPublicObject;
}

result_t ProxyRecords::PeerCloseProxy(uint64_t handle) noexcept {
  std::lock_guard<std::recursive_mutex> proxies(m_proxiesLock);
  DravelObject* proxy = LiveRecord(handle, true);
  if (proxy == nullptr) return eUnknownPublicObject;
  CloseProxyCall(proxy, true);
  return sOk;
}

result_t ProxyRecords::PeerCloseStub(uint64_t handle) noexcept {
  std::lock_guard<std::recursive_mutex> proxies(m_proxiesLock);
  DravelObject* record = LiveRecord(handle, false);
  if (record == nullptr) return eUnknownPublicObject;
  CloseStubRecord(record, true);
  return sOk;
}

result_t ProxyRecords::ReleaseProxy(const void* object) noexcept {
  std::lock_guard<std::recursive_mutex> proxies(m_proxiesLock);
  DravelObject* proxy = LiveRecord(reinterpret_cast<uintptr_t>(object), true);
  if (proxy == nullptr) return eUnknownPublicObject;
  CloseProxyCall(proxy, false);
  return sOk;
}

DravelObject* ProxyRecords::HoldProxy(uint64_t handle) noexcept {
  std::lock_guard<std::recursive_mutex> proxies(m_proxiesLock);
  DravelObject* proxy = LiveRecord(handle, true);
  if (proxy == nullptr || ZYN_FAILED(AddProxyReference(proxy))) return nullptr;
  // The proxies above are held too: each walk back down finds them still there.
  std::lock_guard<std::mutex> lock(m_lock);
  for (DravelObject* up = proxy; IsProxy(up) && !IsRemoteRoot(up); up = ProxyDataOf(up)->parent) {
    ProxyDataOf(up)->holds += 1;
  }
  return proxy;
}

void ProxyRecords::LetGoProxy(DravelObject* proxy) noexcept {
  if (proxy == nullptr) return;
  std::lock_guard<std::recursive_mutex> proxies(m_proxiesLock);
  const bool listed = LiveRecord(reinterpret_cast<uintptr_t>(proxy), true) == proxy;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    ProxyData* data = ProxyDataOf(proxy);
    for (DravelObject* up = proxy; IsProxy(up) && !IsRemoteRoot(up); up = ProxyDataOf(up)->parent) {
      ProxyDataOf(up)->holds -= 1;
    }
    if (!listed) {
      // The core is closing it and waits for this hold: the count leaves the
      // proxies above, none destroyed here (as in the close itself).
      for (DravelObject* up = data->parent; IsProxy(up) && !IsRemoteRoot(up); up = ProxyDataOf(up)->parent) {
        ProxyDataOf(up)->count -= 1;
      }
    }
  }
  // Nothing of the proxy is read once the closes waiting are told.
  m_letGo.notify_all();
  if (listed) CloseProxyCall(proxy, false);
}

DravelObject* ProxyRecords::LiveProxy(uint64_t handle) const noexcept {
  std::lock_guard<std::recursive_mutex> proxies(m_proxiesLock);
  return LiveRecord(handle, true);
}

result_t ProxyRecords::SetProxyContext(const void* object, uint64_t secondHandle, uint32_t value) noexcept {
  std::lock_guard<std::recursive_mutex> proxies(m_proxiesLock);
  DravelObject* proxy = LiveRecord(reinterpret_cast<uintptr_t>(object), true);
  if (proxy == nullptr) return eUnknownPublicObject;
  std::lock_guard<std::mutex> lock(m_lock);
  ProxyData* data = ProxyDataOf(proxy);
  data->secondHandle = secondHandle;
  data->value = value;
  return sOk;
}

void ProxyRecords::CloseProxy(ConnectionRef* connection, uint64_t handle) noexcept {
  if (connection == nullptr) return;
  if (connection->connected() && m_peer != nullptr) {
    ZYN_TRACE(m_tracer, kClose) << "rmt\tClosing proxy... object=" << handle;
    (void)m_peer->CloseProxy(connection, handle);
    ZYN_TRACE(m_tracer, kClose) << "rmt\tClosing proxy done";
  }
  (void)connection->Release();
}

void ProxyRecords::CloseStub(ConnectionRef* connection, uint64_t handle) noexcept {
  if (connection == nullptr) return;
  if (connection->connected() && m_peer != nullptr) {
    ZYN_TRACE(m_tracer, kClose) << "rmt\tClosing stub... object=" << handle;
    (void)m_peer->CloseStub(connection, handle);
    ZYN_TRACE(m_tracer, kClose) << "rmt\tClosing stub done";
  }
  (void)connection->Release();
}

}  // namespace zyn::legacy
