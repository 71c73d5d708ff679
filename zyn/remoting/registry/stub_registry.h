// zyn/remoting/registry/stub_registry.h
//
// `zyn::remoting::StubRegistry`: the table of everything that crosses one
// connection. It holds a stub for every local object the peer may call
// (found by the handle the peer uses) and a record of every proxy this side
// made for the peer's objects (so the same remote object always comes back
// as the same proxy), creates both through the proxy/stub factories of each
// interface id, draws stub handles, counts how often a handle crossed so
// that releases balance, and recognises this side's objects coming back
// (proxy loop elimination). Also `StubRegistryFactory`, which makes
// registries not owned by a connection, and the older registry interfaces.
//
//   zyn::objptr_t<zyn::remoting::IStubRegistry3> registry;
//   r = zyn::remoting::CreateStubRegistry(locator, connection, generator, registry);
//   r = registry->CreateStub(IMailMessage::uuid, message, &handle);
//
// Thread-safe: one recursive lock guards both tables, the close code and the
// flags. Factory calls of CreateStub run outside it, those of CreateProxy
// inside it (a proxy creator must not block on a thread that needs the
// registry). Stubs are released, disconnected and release requests sent
// with the lock not held. InvokeStub, the lookup of every incoming call,
// does not take that lock: it reads the handle table under one shard of a
// reader lock (see `StubLookupLock`), and every change of the handle table
// or of the closed state also takes all shards, briefly, with no call out.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/registries/registry_interfaces.h"
#include "zyn/remoting/core/borrow.h"
#include "zyn/remoting/core/interfaces.h"
#include "zyn/remoting/handles/remote_handle.h"
#include "zyn/remoting/ps_factory/module_ps_factory.h"

namespace zyn::remoting {

// zyn::remoting::IStubRegistry2 (0x7D0567EA): the same operations in the
// second interface's slot order. The further argument of CreateProxy and
// CreateTemporaryProxy is ignored.
struct IStubRegistry2 : IObject {
  static constexpr iid_t uuid = 0x7D0567EAu;
  [[nodiscard]] virtual result_t CreateStub(iid_t iid, IObject* object, uint64_t* handle) noexcept = 0;
  [[nodiscard]] virtual result_t CreateStubEx(iid_t iid, IObject* object, uint64_t* handle) noexcept = 0;
  [[nodiscard]] virtual result_t InvokeStub(uint64_t handle, IStub** out) noexcept = 0;
  [[nodiscard]] virtual result_t ReleaseStub(uint64_t handle, uint32_t count) noexcept = 0;
  [[nodiscard]] virtual result_t CreateProxy(uint64_t handle, void* ignored, iid_t iid, void** out) noexcept = 0;
  virtual uint32_t ReleaseProxy(uint64_t handle) noexcept = 0;
  [[nodiscard]] virtual result_t CreateTemporaryProxy(uint64_t handle, void* ignored, iid_t iid,
                                                      void** out) noexcept = 0;
  [[nodiscard]] virtual result_t LookupProxy(uint64_t handle, iid_t iid, IObject* object) noexcept = 0;
};

// zyn::remoting::IStubRegistry (0x0A02577C): the oldest interface.
struct IStubRegistry : IObject {
  static constexpr iid_t uuid = 0x0A02577Cu;
  [[nodiscard]] virtual result_t CreateStub(iid_t iid, IObject* object, uint64_t* handle) noexcept = 0;
  [[nodiscard]] virtual result_t InvokeStub(uint64_t handle, IStub** out) noexcept = 0;
  [[nodiscard]] virtual result_t ReleaseStub(uint64_t handle, uint32_t count) noexcept = 0;
  [[nodiscard]] virtual result_t CreateProxy(uint64_t handle, void* ignored, iid_t iid, void** out) noexcept = 0;
  virtual uint32_t ReleaseProxy(uint64_t handle) noexcept = 0;
};

// The interface id of objects that marshal themselves by value.
inline constexpr iid_t kCustomMarshallingIid = kMarshalByValueIid;
// "No interface id".
inline constexpr iid_t kNoInterfaceId = 0xFFFFFFFFu;

// zyn::remoting::StubLookupLock
//
// A reader/writer lock for a table read on many threads at once and written
// rarely. Readers take the shard of the processor they run on in shared
// mode, so readers running at the same time write no common cache line
// (shards are 128 bytes apart for a lock under 64); a writer takes every
// shard in order (std::lock_guard on the whole lock). Each shard prefers
// writers, so a steady stream of lookups does not hold off exports and
// releases. Not recursive.
class StubLookupLock {
 public:
  static constexpr size_t kShards = 16;
  StubLookupLock() noexcept;
  ~StubLookupLock();
  StubLookupLock(const StubLookupLock&) = delete;
  StubLookupLock& operator=(const StubLookupLock&) = delete;

  // The shard of the calling thread's processor in shared mode.
  class Reader {
   public:
    explicit Reader(StubLookupLock& lock) noexcept;
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

   private:
    pthread_rwlock_t* m_shard;
  };
  void lock() noexcept;
  void unlock() noexcept;

 private:
  // One shard per 128 bytes; padded rather than over-aligned, since the
  // registry is placed in memory from an allocator.
  struct Shard {
    pthread_rwlock_t lock;
    char pad[128 - sizeof(pthread_rwlock_t) % 128];
  };
  static_assert(sizeof(Shard) >= sizeof(pthread_rwlock_t) + 64, "two shards' locks never share a cache line");
  Shard m_shards[kShards];
};

// zyn::remoting::StubRegistry
//
// Reference counted (1 at creation), counted in the live-object counter.
// QueryInterface: 0 and IStubRegistry3::uuid -> IStubRegistry3,
// IStubRegistry::uuid, IStubRegistry2::uuid -> those; others eNoInterface.
class StubRegistry final : public RefCounted, public IStubRegistry3, public IStubRegistry2, public IStubRegistry {
 public:
  explicit StubRegistry(IServiceLocator* locator);
  ~StubRegistry() override;

  uint32_t AddRef() noexcept override { return RefCounted::AddRef(); }
  uint32_t Release() noexcept override { return RefCounted::Release(); }
  result_t QueryInterface(iid_t iid, void** out) noexcept override;

  // zyn::remoting::StubRegistry::Init()
  //
  // Binds the registry to `connection` (not held) and `generator` (held):
  // gets the meta-info registry and the PS-factory registry from the
  // locator, the default serializers (SetSerializer(none, none)), and the
  // PS-factory registry's IPSFactory4 when it has one. eInvalidArgument for
  // a null argument, eAlreadyDone when already initialised, the locator's
  // failures (traced).
  [[nodiscard]] result_t Init(IORPCConnection* connection, ISequenceGenerator* generator) noexcept;

  // zyn::remoting::StubRegistry::SetSerializer()
  //
  // Replaces the serializers of arguments (none: the locator's default
  // binary serializer; none for the typed stream: one made by the locator's
  // typed-stream serializer factory, or none, traced, when that fails).
  // eInvalidState (traced) once the serializer is locked.
  [[nodiscard]] result_t SetSerializer(IBinarySerializer* serializer, IBinarySerializer3* serializer3) noexcept;

  // zyn::remoting::StubRegistry::ApplyFeatures()
  //
  // The connection's negotiated features, applied once: proxy loop
  // elimination, object-id handles, the flags of the creation context (bit
  // 0: nullArgumentFlags); locks the serializer.
  void ApplyFeatures(bool proxyLoopElimination, bool objectFlagInStubHandle, uint32_t flags) noexcept;

  // zyn::remoting::StubRegistry::Close()
  //
  // Once: stores `code` as the close code when it is negative, marks the
  // registry closed; then, with the lock not held, disconnects and releases
  // every stub. Proxies keep their entries until destruction.
  void Close(result_t code) noexcept;

  // IStubRegistry3 (and the same operations of the older interfaces).
  result_t CreateStub(iid_t iid, IObject* object, uint64_t* handle) noexcept override;
  result_t CreateStubEx(iid_t iid, IObject* object, uint64_t* handle) noexcept override;
  result_t InvokeStub(uint64_t handle, IStub** out) noexcept override;
  // zyn::remoting::StubRegistry::LentStub / BorrowedStub
  //
  // A stub lent to one incoming call, not counted: the stub's lease keeps
  // it (and its rope interface, null when it has none) until the last call
  // that borrowed it has left, however the registry lets it go meanwhile.
  struct LentStub {
    objptr_t<IStub> stub;
    objptr_t<IRopeStub> ropes;
  };
  using BorrowedStub = Borrowed<const LentStub>;
  // zyn::remoting::StubRegistry::BorrowStub()
  //
  // InvokeStub without counting: the stub of `handle` lent into *out (which
  // must be empty). eNoInterface for a stub made without a lease (no memory
  // for it then): the caller takes InvokeStub's road. InvokeStub's failures
  // otherwise.
  [[nodiscard]] result_t BorrowStub(uint64_t handle, BorrowedStub* out) noexcept;
  result_t ReleaseStub(uint64_t handle, uint32_t count) noexcept override;
  result_t CreateProxy(uint64_t handle, iid_t iid, void** out) noexcept override;
  result_t CreateTemporaryProxy(uint64_t handle, iid_t iid, void** out) noexcept override;
  result_t LookupProxy(uint64_t handle, iid_t iid, IObject* object) noexcept override;
  uint32_t ReleaseProxy(uint64_t handle) noexcept override;
  result_t CreateProxy(uint64_t handle, void* ignored, iid_t iid, void** out) noexcept override;
  result_t CreateTemporaryProxy(uint64_t handle, void* ignored, iid_t iid, void** out) noexcept override;

  // For tests and the connection: the creation context handed to factories.
  const ProxyCreationContext& CreationContext() const noexcept { return m_context; }
  // The number of entries of the object and handle tables.
  size_t ObjectCount() const;
  size_t HandleCount() const;

 private:
  using ObjectKey = std::pair<uintptr_t, iid_t>;
  // A reference to a stub (and to its rope interface) that incoming calls
  // borrow; retired when the registry lets the stub go, ended by the last
  // call that borrowed it.
  struct StubLease {
    explicit StubLease(IStub* stub) noexcept;
    static void Finish(void* lease) noexcept;
    ShardedUsage usage;
    LentStub lent;
  };
  // Owns the entry's lease: retires it when the entry goes or lets its stub
  // go. A copy starts without one.
  struct LeaseHolder {
    LeaseHolder() noexcept = default;
    LeaseHolder(const LeaseHolder&) noexcept {}
    LeaseHolder& operator=(const LeaseHolder&) noexcept { return *this; }
    ~LeaseHolder() { Retire(); }
    void Retire() noexcept;
    StubLease* lease = nullptr;
  };
  struct Entry {
    ObjectKey key{};  // where the entry sits in the object table
    objptr_t<IStub> stub;
    LeaseHolder lease;          // the stub's hold for borrowing calls (not copied)
    IObject* object = nullptr;  // the local object, or the proxy (no reference)
    uint64_t handle = 0;
    iid_t iid = 0;
    uint32_t peerReferences = 0;
    uint32_t proxyUses = 0;
    uint32_t proxyLives = 0;
  };
  // Takes `entry` out of the object table (the caller releases it after
  // unlocking).
  std::unique_ptr<Entry> TakeEntryLocked(const Entry* entry) noexcept;

  result_t DoCreateStub(iid_t iid, IObject* object, uint64_t* out, bool objectId) noexcept;
  result_t FindFactory(iid_t iid, objptr_t<IPSFactory4>& out, bool forProxy) noexcept;
  result_t CreateProxyLocked(uint64_t handle, iid_t iid, void** out);
  // Raises the peer references of an export found in the object table.
  result_t ReuseExportLocked(Entry& entry, uint64_t* out) noexcept;

  // Its block comes from the locator's allocator, which it holds.
  void Destroy() noexcept override { zyn::detail::DestroyObjectIn(this, m_services.allocator.get()); }

  // Constant after Init.
  const LocatorServices m_services;
  objptr_t<IMetaInfoRegistryV1> m_metaInfoRegistry;
  objptr_t<IPSFactoryRegistry> m_psRegistry;
  objptr_t<IPSFactory4> m_modernFactory;
  objptr_t<ISequenceGenerator> m_generator;

  mutable std::recursive_mutex m_lock;
  // Taken inside m_lock, never the other way round: read by InvokeStub
  // alone, written (all shards) wherever m_handles, an Entry's stub while its
  // handle is in m_handles, m_closeCode or m_closed change.
  mutable StubLookupLock m_lookupLock;
  // Guarded by m_lock.
  objptr_t<IBinarySerializer> m_serializer;
  objptr_t<IBinarySerializer3> m_serializer3;
  std::map<ObjectKey, std::unique_ptr<Entry>> m_objects;
  // Guarded by m_lock for writers and readers; InvokeStub reads it under
  // m_lookupLock alone.
  std::map<uint64_t, Entry*> m_handles;
  ProxyCreationContext m_context;
  // Guarded like m_handles.
  result_t m_closeCode = eInvalidState;
  bool m_closed = false;
  bool m_proxyLoopElimination = false;
  bool m_objectFlagInStubHandle = false;
  bool m_serializerLocked = false;
};

// zyn::remoting::CreateStubRegistry()
//
// A new registry for `connection` (not held) with `generator` (held; none:
// a new generator, whose first handle is 3 like a connection's), through
// the locator's allocator; *out holds the only reference. eInvalidArgument
// for a null connection; creation and Init failures.
[[nodiscard]] result_t CreateStubRegistry(IServiceLocator* locator, IORPCConnection* connection,
                                          ISequenceGenerator* generator, objptr_t<StubRegistry>& out) noexcept;

// zyn::remoting::IStubRegistryFactory3 (0xDDDA1FF6) / IStubRegistryFactory2
// (0xAE091F2C): registries not owned by a connection, drawing handles of
// their own, with proxy loop elimination on, object-id handles off, the
// serializer locked, and flags bit 0 = 1 (factory 3) or 0 (factory 2).
struct IStubRegistryFactory3 : IObject {
  static constexpr iid_t uuid = 0xDDDA1FF6u;
  [[nodiscard]] virtual result_t CreateStubRegistry(IORPCConnection* connection, IStubRegistry3** out) noexcept = 0;
};
struct IStubRegistryFactory2 : IObject {
  static constexpr iid_t uuid = 0xAE091F2Cu;
  [[nodiscard]] virtual result_t CreateStubRegistry(IORPCConnection* connection, IStubRegistry2** out) noexcept = 0;
};

// zyn::remoting::StubRegistryFactory
//
// Holds the locator it was made with (and through it the registries'
// allocator and tracer). Both operations give eInvalidArgument for a null
// connection or out.
class StubRegistryFactory : public ObjectImpl<IStubRegistryFactory3, IStubRegistryFactory2> {
 public:
  explicit StubRegistryFactory(IServiceLocator* locator) noexcept;
  ~StubRegistryFactory() override;

  result_t CreateStubRegistry(IORPCConnection* connection, IStubRegistry3** out) noexcept override;
  result_t CreateStubRegistry(IORPCConnection* connection, IStubRegistry2** out) noexcept override;

 private:
  result_t Make(IORPCConnection* connection, uint32_t flags, objptr_t<StubRegistry>& out) noexcept;

  objptr_t<IServiceLocator> m_locator;
};

}  // namespace zyn::remoting
