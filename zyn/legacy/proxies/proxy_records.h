// zyn/legacy/proxies/proxy_records.h
//
// The proxy and stub records of the legacy layer: `ConnectionRef` (one
// peer session, counted by every proxy and stub record that uses it),
// `ProxyRecords` (proxies made under a parent for an object of the peer,
// stub records made under a local object for each connection that uses it,
// their counts and closes). The remote API calls a record needs of the peer
// go through `IProxyPeer`.
//
//   ProxyRecords records(core, &peer, &published, tracer);
//   r = records.CreateProxyObject(connection, parent, true, {iface, h1, h2, 0}, &proxy);
//   uint64_t handle = records.CreateProxyStub(connection, local, /*addRef=*/true);
// Thread-safe: stub records are searched and made under the connection's
// lock; proxy counts change under the records' lock; neither lock is held
// while a closing proxy is sent its message.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "zyn/base/itracer.h"
#include "zyn/base/result.h"
#include "zyn/legacy/core_contract/core_contract.h"
#include "zyn/legacy/proxies/layer_objects.h"
#include "zyn/base/object.h"
#include "zyn/legacy/public_objects/public_objects.h"
#include "zyn/legacy/sessions/session.h"

namespace zyn::legacy {

// zyn::legacy::ConnectionRef: a counted reference to one peer session.
// Create() gives it with one count (the connection's own); Release() frees
// it with the last. Detach() (the connection's rundown) ends its use: Lock()
// fails from then on and no call reaches the peer through it.
class ConnectionRef {
 public:
  static ConnectionRef* Create(DVSession* session, uint64_t rootHandle) noexcept;
  // The connection at `address` with one count more (for the caller to
  // release) when it is a ConnectionRef that exists and is not going away;
  // null otherwise (the address is not read).
  static ConnectionRef* AcquireIfLive(const void* address) noexcept;
  void Acquire() noexcept { m_count.fetch_add(1, std::memory_order_relaxed); }
  // The count left; the object is gone when it is 0.
  int32_t Release() noexcept;
  int32_t count() const noexcept { return m_count.load(std::memory_order_acquire); }
  // The handle of the peer's root (what the root and remote root proxies
  // are known under).
  uint64_t rootHandle() const noexcept { return m_rootHandle; }
  // The session, null after Detach.
  objptr_t<DVSession> session() noexcept;
  // Whether `session` is this connection's (false after Detach).
  bool IsOver(const DVSession* session) noexcept;
  // The peer asked to be told of this process's rundowns of it (the
  // kMessagePeerRunDown notice the rundown sends through the root).
  void RequestRundownNotice() noexcept { m_rundownNotice.store(true, std::memory_order_release); }
  bool rundownNoticeRequested() const noexcept { return m_rundownNotice.load(std::memory_order_acquire); }
  bool connected() const noexcept { return !m_detached.load(std::memory_order_acquire); }
  // The connection lock (stub records are searched and made under it);
  // false once detached. locked(): someone holds it.
  bool Lock() noexcept;
  void Unlock() noexcept {
    m_locks.fetch_sub(1, std::memory_order_release);
    m_lock.unlock();
  }
  bool locked() const noexcept { return m_locks.load(std::memory_order_acquire) != 0; }
  // WaitForUnlock (the rundown, before Detach): Lock() fails from now on,
  // and while a holder still has the lock the wait traces at 600
  // "rmt\tWait for locked connection ref = <holders>" every 50 ms.
  void WaitForUnlock(ITracer* tracer) noexcept;
  void Detach() noexcept;
  // The references to local objects that this connection's peer was handed
  // (ProxyRecords::GiveObject, remote API method 1) and has not given back,
  // one count per reference: GiveReference adds one (false when out of
  // memory: the reference is then not counted), TakeReference takes one
  // (false when none is left), TakeReferences takes all of an object's and
  // says how many; givenReferences counts them. The objects are keys only,
  // never read here.
  bool GiveReference(const dvcore::DravelObject* object) noexcept;
  bool TakeReference(const dvcore::DravelObject* object) noexcept;
  uint32_t TakeReferences(const dvcore::DravelObject* object) noexcept;
  uint32_t givenReferences(const dvcore::DravelObject* object) const noexcept;

 private:
  ConnectionRef(DVSession* session, uint64_t rootHandle) noexcept;
  ~ConnectionRef();
  std::atomic<int32_t> m_count{1};
  std::atomic<bool> m_detached{false};
  std::atomic<uint32_t> m_locks{0};  // holders of m_lock through Lock()
  std::atomic<bool> m_rundownNotice{false};
  std::atomic<bool> m_closing{false};  // WaitForUnlock began: no new holder
  std::mutex m_lock;
  std::mutex m_sessionLock;
  objptr_t<DVSession> m_session;  // guarded by m_sessionLock
  const uint64_t m_rootHandle;
  mutable std::mutex m_givenLock;
  std::map<const dvcore::DravelObject*, uint32_t> m_given;  // guarded by m_givenLock
};

// The data of a proxy object (the proxy interface's object size is 56).
struct ProxyData {
  ConnectionRef* connection;      // one count of it
  uint64_t firstHandle;           // the peer's stub record; 0 once closed
  int32_t count;                  // this proxy and the proxies below it
  uint8_t owning;
  uint8_t closeRemotely;          // property 0x206000FF
  uint8_t remoteRoot;             // the connection's remote root proxy
  uint64_t secondHandle;          // the target of calls
  uint32_t value;                 // received with the handles
  uint32_t holds;                 // HoldProxy users of this proxy or one below it
  dvcore::DravelObject* parent;   // where it was made (the layer's own link)
};
static_assert(sizeof(ProxyData) <= 56);

// The data of a stub record (object size 56).
struct StubData {
  ConnectionRef* connection;  // one count of it
  uint64_t handle;            // the peer's proxy
  int32_t count;
  uint8_t exported;
  dvcore::DravelObject* owner;  // the local object it was made under
};
static_assert(sizeof(StubData) <= 56);

// What the peer says of a proxy it makes: interface and handles.
struct ProxyInfo {
  uint32_t interfaceId = 0;
  uint64_t firstHandle = 0;
  uint64_t secondHandle = 0;
  uint32_t value = 0;
};

// The 32-byte description of a local object the peer makes a proxy for.
struct StubDescription {
  uint64_t object = 0;
  uint64_t record = 0;
  uint32_t interfaceProperty = 0;  // property 0x21400080
  uint32_t classProperty = 0;      // property 0x215000C0
  uint64_t reserved = 0;
};
static_assert(sizeof(StubDescription) == 32);

// zyn::legacy::IProxyPeer: the remote API methods the records call on the
// peer of a connection. Any thread; called with the connection's lock held
// for CreateProxy and AddStubReference, with no lock for the closes.
class IProxyPeer {
 public:
  virtual ~IProxyPeer() = default;
  // Method 3: the peer makes its proxy for a local object under the proxy
  // of `parentHandle`; `handle` gets the proxy's handle.
  [[nodiscard]] virtual result_t CreateProxy(ConnectionRef* connection, uint64_t parentHandle, bool addRef,
                                             const StubDescription& description, uint64_t* handle) noexcept = 0;
  // Method 6 with a handle: one more reference to the peer's proxy.
  [[nodiscard]] virtual result_t AddStubReference(ConnectionRef* connection, uint64_t handle) noexcept = 0;
  // Method 7: the peer closes its proxy at `handle` (a stub record of ours
  // stood for it); method 8: the peer force-closes its stub record at
  // `handle` (a proxy of ours stood for it).
  [[nodiscard]] virtual result_t CloseProxy(ConnectionRef* connection, uint64_t handle) noexcept = 0;
  [[nodiscard]] virtual result_t CloseStub(ConnectionRef* connection, uint64_t handle) noexcept = 0;
  // Method 5: the peer's proxy at `handle` takes the exported state `bytes`
  // (no lock held). A peer that offers no road for it: eNotSupported.
  [[nodiscard]] virtual result_t SendState(ConnectionRef*, uint64_t, const uint8_t*, uint32_t) noexcept {
    return eNotSupported;
  }
};

// What the records use of the core: the root, its own (unhooked) creation
// entry, and the system tables that mark proxies and objects with stubs.
struct ProxyCore {
  dvcore::DravelObject* root = nullptr;
  dvcore::CreateObjectFn createObject = nullptr;  // the root's entry 19 before any hook
  const dvcore::Entry* proxySystemTable = nullptr;
  const dvcore::Entry* proxySystemTable2 = nullptr;
  // Told of every proxy and stub record as it is destroyed (null: none):
  // the address is only a key, never read. May run under the proxies lock.
  void (*destroyed)(const void* object) noexcept = nullptr;
  // This process's server object (the host's; null: none), whose global
  // messages a proxy keeps here. Called on the core's message threads.
  const dvcore::DravelObject* (*serverObject)() noexcept = nullptr;
};

// zyn::legacy::ProxyRecords
class ProxyRecords {
 public:
  // `live` (may be null) gets every proxy and stub record while it exists.
  // The records are known to the object events below from construction to
  // destruction (which waits for an event still running on them).
  ProxyRecords(const ProxyCore& core, IProxyPeer* peer, PublicObjectSet* published, ITracer* tracer,
               LiveObjectList* live = nullptr) noexcept;
  ~ProxyRecords();
  ProxyRecords(const ProxyRecords&) = delete;
  ProxyRecords& operator=(const ProxyRecords&) = delete;

  // The internal tables (dvcore::kInternalTableEntries entries) the layer
  // registers its proxy interfaces (remote root proxies, proxies, registered
  // remote interfaces) and its stub interface with. The core calls, on any
  // thread and without its lock:
  // - entry 2 (object initialised) when an object of the interface is
  //   completed: a record being completed by some ProxyRecords on this thread
  //   is listed live there (a record is listed once its data is complete);
  // - entry 6 (object closing) when the core destroys one: a proxy or stub
  //   record still listed by some ProxyRecords is closed there (below).
  // Both answer 0. The proxies' table also has
  // - entry 10 (message received): a message the core delivers to a proxy
  //   still listed by some ProxyRecords is carried to its owner
  //   (`Proxy_MsgReceive`, zyn/legacy/message_receive, forwarded with
  //   InvokeObject); its result. An object no records list: 0, not read.
  static const dvcore::Entry* ProxyEvents() noexcept;
  static const dvcore::Entry* StubEvents() noexcept;
  // Called with every proxy and stub record that goes (the records destroy
  // it, or the core destroys it while listed): the server records' host use
  // of a marked parent is released through it. Set before the records are
  // used.
  void SetClosingHook(std::function<void(const void* object)> hook) { m_closingHook = std::move(hook); }

  // CreateProxyObject: a proxy under `parent` for the peer's object: its
  // interface (the unregistered-proxy interface when the core refuses that
  // one), its data from `info`, completed, the proxies' system table, made
  // public; the counts of the proxies above it up to a remote root proxy
  // (and its own when `owning`) and of the connection grow by one.
  // eInvalidArgument for a null argument; the core's refusal otherwise.
  [[nodiscard]] result_t CreateProxyObject(ConnectionRef* connection, dvcore::DravelObject* parent, bool owning,
                                           const ProxyInfo& info, dvcore::DravelObject** out) noexcept;
  // RootProxyOf: the remote root proxy of `connection` (interface
  // 0x83000000 under the root, made on first use): the peer's root as this
  // process reaches it, its calls going to the connection's root handle,
  // public and live; it counts the connection once and goes with the
  // connection's rundown (or when the core destroys it). eInvalidArgument
  // without a connection or core; 0x80000240 for a detached connection or
  // one whose peer's root handle is not known; the core's refusal.
  [[nodiscard]] result_t RootProxyOf(ConnectionRef* connection, dvcore::DravelObject** out) noexcept;
  // CreateProxyStub: the handle under which `object` is known to the peer
  // of `connection`: 0 for null; the root or a remote root proxy: the
  // connection's root handle (the object made public); a proxy of the same
  // connection: its first handle; a proxy of another connection: 0 (traced
  // "rmt\tRPC can't create proxy"); a local object: its stub record of the
  // connection (with `addRef`, one count more, the peer told), else a new
  // record the peer makes its proxy for (0 when it refuses, the record
  // gone). 0 too when the connection cannot be locked. With `exportState`,
  // a local object's state goes to the peer once per stub record
  // (ExportObjectState, after the connection's lock is given back); a
  // failed export leaves the record unexported, the handle valid.
  uint64_t CreateProxyStub(ConnectionRef* connection, dvcore::DravelObject* object, bool addRef,
                           bool exportState = false) noexcept;
  // GiveObject: what a peer that asked for `object` is handed (remote API
  // method 1): CreateProxyStub with addRef and export; for a local object
  // the connection also counts one reference of its peer to it
  // (ConnectionRef::GiveReference), under the connection's lock as the stub
  // record is found or made. A stub record these records close (its count
  // gone, forced, or the connection's rundown) gives the references of its
  // connection to its object back through the core (system entry 31, one
  // call each, when the core has it); one the core destroys drops them
  // unreleased (the object is going). 0 as CreateProxyStub.
  uint64_t GiveObject(ConnectionRef* connection, dvcore::DravelObject* object) noexcept;
  // ReleaseGivenObject: one reference that the peer of `connection` was
  // given to `object` (GiveObject) released through the core (system entry
  // 31; its result) (remote API method 2). eInvalidArgument for null, the
  // root, a remote root or a record of the layer (they go with their
  // counts); eNotSupported for a core without the entry (nothing taken);
  // eUnknownPublicObject when the connection holds no reference to it.
  [[nodiscard]] result_t ReleaseGivenObject(ConnectionRef* connection, dvcore::DravelObject* object) noexcept;
  // CloseProxyCall: with `close`, a connected proxy is disconnected (sent
  // kMessageProxyClosing, handles cleared) and destroyed when its count is
  // below 1; then every proxy above it (from the proxy itself without
  // `close`) up to a remote root proxy loses one count and is destroyed
  // when below 1 and no longer connected. The proxy's connection count is
  // released.
  void CloseProxyCall(dvcore::DravelObject* proxy, bool close) noexcept;
  // AddProxyReference: the reverse of CloseProxyCall without close: the
  // count of the proxy and of each proxy above it (up to a remote root
  // proxy) rise by one. eInvalidArgument for an object that is no proxy.
  // The connection stays counted once per proxy whatever these counts do:
  // a proxy gives its connection count back when it is disconnected, so a
  // count taken or dropped here can neither free the connection under a
  // live proxy nor release it twice.
  [[nodiscard]] result_t AddProxyReference(dvcore::DravelObject* proxy) noexcept;
  // What a peer asks of the records it was handed (remote API methods 6, 7
  // and 8) and the remote API's release and add-reference of a proxy: each
  // names an object by address, which is used only when it is in the live
  // objects list and of the right kind (a proxy; a stub record for
  // PeerCloseStub), checked and used under the proxies lock so that it
  // cannot go in between; any other address gives 0x800000D0 and is not
  // read. PeerAddReference/AddRefProxy: AddProxyReference; PeerCloseProxy:
  // CloseProxyCall with close; ReleaseProxy: without; PeerCloseStub: the
  // stub record closed, forced.
  [[nodiscard]] result_t PeerAddReference(uint64_t handle) noexcept;
  [[nodiscard]] result_t PeerCloseProxy(uint64_t handle) noexcept;
  [[nodiscard]] result_t PeerCloseStub(uint64_t handle) noexcept;
  [[nodiscard]] result_t ReleaseProxy(const void* object) noexcept;
  // HoldProxy: the live proxy of these records at `handle` with one count
  // more (AddProxyReference; checked and counted under the proxies lock)
  // and held, it and the proxies above it, so that it stays while the
  // caller uses it without the lock, as when a call made with it may reach
  // the peer: the core's close of a held proxy waits for LetGoProxy (the
  // holder must not destroy it itself). LetGoProxy gives the count and the
  // hold back, once per HoldProxy (a proxy disconnected meanwhile goes
  // then). Null for any other address, which is not read.
  dvcore::DravelObject* HoldProxy(uint64_t handle) noexcept;
  void LetGoProxy(dvcore::DravelObject* proxy) noexcept;
  // SetProxyContext: the two values a proxy receives with its handles (the
  // handle its calls go to, and the 32-bit value) replaced, for a live
  // proxy of these records only (checked and set under the proxies lock);
  // eUnknownPublicObject for any other object, which is not read.
  [[nodiscard]] result_t SetProxyContext(const void* object, uint64_t secondHandle, uint32_t value) noexcept;
  // The live proxy of these records at `handle` (what a peer's reply names),
  // null for anything else (which is not read).
  dvcore::DravelObject* LiveProxy(uint64_t handle) const noexcept;
  // Whether the proxy still has its peer's handle (false for no proxy).
  bool IsConnected(const dvcore::DravelObject* proxy) const noexcept;
  // CloseStubRecord: one count less (forced: the exported state cleared and
  // the parent sent kMessageStubClosed with the record's count); at zero or
  // forced the record is destroyed and no longer public, and the references
  // its connection's peer was given to the object go back (GiveObject).
  void CloseStubRecord(dvcore::DravelObject* record, bool forced) noexcept;
  // The peer's records of ours: CloseProxy (remote API method 7, traced at
  // 900 "rmt\tClosing proxy... object=") and CloseStub (method 8), each
  // when connected, then the connection's count released.
  void CloseProxy(ConnectionRef* connection, uint64_t handle) noexcept;
  void CloseStub(ConnectionRef* connection, uint64_t handle) noexcept;

  // RundownConnection: the peer of `connection` went away (its rundown, or
  // the layer's stop): every proxy and stub record of it in the live
  // objects list (a record whose connection is `connection`, or one over
  // `session` when given) is collected, newest first, and closed while it
  // is still listed at its turn: proxies disconnected (CloseProxyCall with
  // close: sent kMessageProxyClosing, destroyed unless still counted),
  // stub records closed forced (their objects sent kMessageStubClosed).
  // The peer is not called. The proxies lock is held throughout, so no
  // peer request can name a record meanwhile. Returns how many were closed.
  size_t RundownConnection(const ConnectionRef* connection, const DVSession* session) noexcept;
  // WithLiveRecord: `fn(object)` for the live proxy (with `proxy`) or stub
  // record at `handle`, run under the proxies lock so that the record cannot
  // go meanwhile; fn's result, or 0x800000D0 (fn not run, nothing read) for
  // any other address. UnderProxiesLock: fn() under the proxies lock.
  template <typename Fn>
  result_t WithLiveRecord(uint64_t handle, bool proxy, Fn&& fn) noexcept {
    std::lock_guard<std::recursive_mutex> proxies(m_proxiesLock);
    dvcore::DravelObject* object = LiveRecord(handle, proxy);
    return object != nullptr ? fn(object) : eUnknownPublicObject;
  }
  template <typename Fn>
  auto UnderProxiesLock(Fn&& fn) noexcept {
    std::lock_guard<std::recursive_mutex> proxies(m_proxiesLock);
    return fn();
  }

  bool IsProxy(const dvcore::DravelObject* object) const noexcept;
  // Whether `object` is a connection's remote root proxy made by these records.
  bool IsRemoteRootProxy(const dvcore::DravelObject* object) const noexcept;
  static ProxyData* ProxyDataOf(const dvcore::DravelObject* object) noexcept {
    return static_cast<ProxyData*>(object->data);
  }
  static StubData* StubDataOf(const dvcore::DravelObject* object) noexcept {
    return static_cast<StubData*>(object->data);
  }
  // The proxy's connection (with one count more, for the caller to release)
  // and the handle its calls go to; false when it has none.
  bool ConnectionOf(const dvcore::DravelObject* proxy, ConnectionRef** connection, uint64_t* target) const noexcept;
  // The connection (with one count more) and target of an object the core
  // made for an interface registered for remoting: an object of the core,
  // not a proxy of these records, whose data begins with a live
  // ConnectionRef and the 64-bit handle its calls go to. False for anything
  // else (whose data is then read no further). The caller checks that the
  // object is of a registered interface.
  bool ConnectionOfInterfaceProxy(const dvcore::DravelObject* object, ConnectionRef** connection,
                                  uint64_t* target) const noexcept;
  // A number property of an object (0 when it has none), through the root.
  uint32_t NumberPropertyOf(dvcore::DravelObject* object, uint32_t id) const noexcept;
  dvcore::DravelObject* root() const noexcept { return m_core.root; }
  // Whether `object` is an object of the core these records' public objects accept.
  bool AcceptsObject(const void* object) const noexcept { return m_published->AcceptsObject(object); }
  // The proxy's count (under the records' lock).
  int32_t ProxyCount(const dvcore::DravelObject* proxy) const noexcept;
  // The stub record of `object` for `connection` (null: none).
  dvcore::DravelObject* FindStubRecord(const dvcore::DravelObject* object, const ConnectionRef* connection) const noexcept;

 private:
  bool IsRemoteRoot(const dvcore::DravelObject* object) const noexcept;
  // The object events (ProxyEvents, StubEvents) on these records.
  struct Events;
  // Completes a record (root's system entry 20) and lists it live.
  void Complete(dvcore::DravelObject* object) noexcept;
  // Entry 6 on a record the core destroys while it is listed here: a proxy
  // gives its count back to the proxies above it and, when it still has
  // its connection, has the owner close its stub record (CloseStub) when
  // every proxy above it still holds its handle; a stub record has the peer
  // close its proxy (CloseProxy). Both leave the live list and the public
  // objects first, under the proxies lock (and, for a stub record, wait for
  // a holder of its connection's lock); the peer is called without a lock.
  // False when the object is not listed here.
  bool OnProxyClosing(dvcore::DravelObject* proxy) noexcept;
  bool OnStubRecordClosing(dvcore::DravelObject* record) noexcept;
  // The live proxy or stub record at `handle`, null when none (proxies lock held).
  dvcore::DravelObject* LiveRecord(uint64_t handle, bool proxy) const noexcept;
  void Destroy(dvcore::DravelObject* object) noexcept;
  // CreateProxyStub, with `give` counting the reference on the connection.
  uint64_t MakeProxyStub(ConnectionRef* connection, dvcore::DravelObject* object, bool addRef, bool exportState,
                         bool give) noexcept;
  // `count` references to a local object given back through the core.
  void ReleaseThroughCore(dvcore::DravelObject* object, uint32_t count) noexcept;
  // The object's state to the peer (with export), the record marked exported.
  void ExportStubState(ConnectionRef* connection, dvcore::DravelObject* object, dvcore::DravelObject* record,
                       uint64_t handle) noexcept;
  // `object` is no longer a connection's remote root proxy.
  void ForgetRootProxy(const dvcore::DravelObject* object) noexcept;

  ProxyCore m_core;
  IProxyPeer* m_peer;
  PublicObjectSet* m_published;
  ITracer* m_tracer;
  LiveObjectList* m_live;
  std::function<void(const void*)> m_closingHook;
  std::map<const ConnectionRef*, dvcore::DravelObject*> m_rootProxies;  // guarded by m_lock
  // The proxies lock: taken by every operation that may destroy a record,
  // and by the peer's requests across their check and use (before the
  // connection's lock and m_lock).
  mutable std::recursive_mutex m_proxiesLock;
  mutable std::mutex m_lock;  // the proxies' counts and handles
  std::condition_variable m_letGo;  // a hold given back (with m_lock)
};

}  // namespace zyn::legacy
