// zyn/remoting/registry/stub_registry.cpp
#include "zyn/remoting/registry/stub_registry.h"

#include <new>

#include "zyn/base/format.h"
#include "zyn/base/trace.h"

namespace zyn::remoting {
namespace {

constexpr uint32_t kErr = ITracer::tlERR;
// This flag splits the handle table in two: our own stubs are keyed with it and the peer's objects
// without it. Both ends number their objects independently, so our stub 5 sits under 5 |
// kReceiverSide and the peer's object 5 under plain 5, and the two do not clash.
constexpr uint64_t kReceiverSide = kHandleReceiverSideFlag;

const void* Address(const void* p) noexcept { return p; }

}  // namespace

// The non-recursive writer-preferring kind makes new readers wait once a writer is waiting, so a
// steady stream of incoming calls cannot starve a change of the handle table. The price is that a
// thread holding a Reader must not take a second one: with a writer queued between the two, it
// would deadlock.
StubLookupLock::StubLookupLock() noexcept {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  for (Shard& shard : m_shards) pthread_rwlock_init(&shard.lock, &attributes);
  pthread_rwlockattr_destroy(&attributes);
}

StubLookupLock::~StubLookupLock() {
  for (Shard& shard : m_shards) pthread_rwlock_destroy(&shard.lock);
}

StubLookupLock::Reader::Reader(StubLookupLock& lock) noexcept {
  // The shard of the processor the reader runs on (kept for the unlock), so
  // readers running at the same time take different shards however many
  // threads there are.
  m_shard = &lock.m_shards[CurrentShard(kShards)].lock;
  // The shard pointer, not the processor number, is what the destructor uses, because the thread
  // may have moved to another processor by then and must unlock the lock it took.
  pthread_rwlock_rdlock(m_shard);
}

StubLookupLock::Reader::~Reader() { pthread_rwlock_unlock(m_shard); }

// A writer takes all shards, since a reader holds just one and the writer cannot know which. The
// fixed ascending order keeps two writers from each holding a shard the other needs.
void StubLookupLock::lock() noexcept {
  for (Shard& shard : m_shards) pthread_rwlock_wrlock(&shard.lock);
}

void StubLookupLock::unlock() noexcept {
  for (size_t i = kShards; i-- > 0;) pthread_rwlock_unlock(&m_shards[i].lock);
}

using LookupWriter = std::lock_guard<StubLookupLock>;

// Usable only inside StubRegistry members, because it reads m_services and this.
#define ZYN_REGISTRY_TRACE() ZYN_TRACE(m_services.tracer, kErr) << "ZYN remoting: StubRegistry(" << Address(this) << ")"

// The count starts at 1, and that first reference belongs to whoever constructed the object;
// CreateStubRegistry takes it over with attach() rather than adding another.
StubRegistry::StubRegistry(IServiceLocator* locator) : RefCounted(1), m_services(locator) {}

// Closing comes first so that stubs are disconnected while the services still exist; on a registry
// already closed it does nothing and the earlier close code stays. The entries are then swapped
// into a local map, and the handle table, which holds plain pointers into them, is emptied before
// they are destroyed. The services go last because m_context refers to them through plain
// pointers.
StubRegistry::~StubRegistry() {
  Close(eInvalidState);
  std::map<ObjectKey, std::unique_ptr<Entry>> objects;
  {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    objects.swap(m_objects);
    LookupWriter writer(m_lookupLock);
    m_handles.clear();
  }
  objects.clear();  // stubs still held are released here, with the lock not held
  m_generator.reset();
  m_modernFactory.reset();
  m_psRegistry.reset();
  m_metaInfoRegistry.reset();
  m_serializer3.reset();
  m_serializer.reset();
}

// Id 0 is answered like IStubRegistry3. A failed query sets *out to null and leaves the reference
// count alone.
result_t StubRegistry::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  if (iid == 0 || iid == IStubRegistry3::uuid) {
    *out = static_cast<IStubRegistry3*>(this);
  } else if (iid == IStubRegistry2::uuid) {
    *out = static_cast<IStubRegistry2*>(this);
  } else if (iid == IStubRegistry::uuid) {
    *out = static_cast<IStubRegistry*>(this);
  } else {
    *out = nullptr;
    return eNoInterface;
  }
  AddRef();
  return sOk;
}

// Second construction phase, run once: m_psRegistry is set only near the end, so its presence
// marks a completed Init and a further call gets eAlreadyDone. A failure before that point leaves
// it null, and then FindFactory answers eNotInitialized.
result_t StubRegistry::Init(IORPCConnection* connection, ISequenceGenerator* generator) noexcept {
  if (connection == nullptr || generator == nullptr) return eInvalidArgument;
  if (m_psRegistry) return eAlreadyDone;
  IServiceLocator* locator = m_services.locator.get();
  if (locator == nullptr) return eInvalidArgument;
  if (const result_t r = GetInterface(locator, m_metaInfoRegistry); ZYN_FAILED(r)) {
    m_metaInfoRegistry.reset();
    ZYN_REGISTRY_TRACE() << " failed to get MetaInfoProvider. res = " << ResultCode(r);
    return r;
  }
  {
    // The whole context is assigned here with null serializers, so this has to precede
    // SetSerializer, which fills in those two fields; in the other order the assignment would wipe
    // them.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_context =
        ProxyCreationContext{locator,    m_services.allocator.get(),         m_services.tracer.get(),  nullptr, nullptr,
                             connection, static_cast<IStubRegistry3*>(this), m_metaInfoRegistry.get(), 0};
  }
  m_generator.reset(generator);
  if (const result_t r = SetSerializer(nullptr, nullptr); ZYN_FAILED(r)) {
    ZYN_REGISTRY_TRACE() << " failed to initialize the session serializer. res = " << ResultCode(r);
    return r;
  }
  objptr_t<IPSFactoryRegistry> psRegistry;
  if (const result_t r = locator->GetInterface(IPSFactoryRegistry::kAlternateUuid, 0, psRegistry.VoidRef());
      ZYN_FAILED(r) || !psRegistry) {
    ZYN_REGISTRY_TRACE() << " failed to get psfactory registry. res = " << ResultCode(r);
    return ZYN_FAILED(r) ? r : eNotFound;
  }
  m_psRegistry = std::move(psRegistry);
  // A registry that itself answers IPSFactory4 becomes the factory for every interface id.
  // Otherwise m_modernFactory stays null and FindFactory asks the registry for a factory per id.
  // Neither outcome is an error.
  if (ZYN_FAILED(m_psRegistry->QueryInterface(IPSFactory4::uuid, m_modernFactory.VoidRef()))) m_modernFactory.reset();
  return sOk;
}

// Installs the two serializers, getting defaults for null arguments. The binary one is mandatory:
// without it the call fails and the current pair stays. The typed one is optional: if it cannot be
// made, that is traced, m_serializer3 becomes null and the result is still sOk. Once ApplyFeatures
// has run, the call is refused with eInvalidState.
result_t StubRegistry::SetSerializer(IBinarySerializer* serializer, IBinarySerializer3* serializer3) noexcept {
  {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_serializerLocked) {
      ZYN_TRACE(m_services.tracer, kErr) << "ZYN remoting: Attempt to assign a serializer to StubRegistry("
                                         << Address(this) << ") which is already in use.";
      return eInvalidState;
    }
  }
  objptr_t<IBinarySerializer> binary(serializer);
  if (!binary) {
    const result_t r = m_services.locator
                           ? m_services.locator->GetInterface(IBinarySerializer::uuid, 0, binary.VoidRef())
                           : eInvalidArgument;
    if (ZYN_FAILED(r) || !binary) {
      ZYN_REGISTRY_TRACE() << " failed to get default global binary serializer. errCode = " << ResultCode(r);
      return ZYN_FAILED(r) ? r : eNotFound;
    }
  }
  objptr_t<IBinarySerializer3> typed(serializer3);
  if (!typed && m_services.locator) {
    objptr_t<IBinarySerializer3Factory> factory;
    const result_t r = m_services.locator->GetInterface(IBinarySerializer3Factory::uuid, 0, factory.VoidRef());
    if (ZYN_FAILED(r) || !factory) {
      ZYN_REGISTRY_TRACE() << " failed to get binary serializer3 factory. errCode = " << ResultCode(r)
                           << " - RTTI proxy/stubs will be inoperative";
    } else {
      const SerializerCreationRecord made = factory->CreateSerializer(1, nullptr);
      if (made.failed != 0) {
        ZYN_REGISTRY_TRACE() << " failed to create default global binary serializer3. errCode = "
                             << ResultCode(made.code) << " - RTTI proxy/stubs will be inoperative";
      } else {
        // attach() takes over the reference the creation record carries, without adding one.
        typed.attach(made.serializer);
      }
    }
  }
  {
    // Members and context pointers change under one lock, so DoCreateStub, which copies m_context
    // under the same lock, sees either the old pair or the new pair and not a mix. The swap leaves
    // the replaced serializers in the locals.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_serializer.swap(binary);
    m_serializer3.swap(typed);
    m_context.serializer = m_serializer.get();
    m_context.serializer3 = m_serializer3.get();
  }
  // The serializers replaced are released with the lock not held (typed first).
  typed.reset();
  binary.reset();
  return sOk;
}

// Fixes the connection's settings and, through m_serializerLocked, ends the time in which
// SetSerializer is accepted. The two booleans decide how handles are keyed and checked, so they
// belong before the first export or proxy: proxy keys built under one setting do not match those
// built under the other.
void StubRegistry::ApplyFeatures(bool proxyLoopElimination, bool objectFlagInStubHandle, uint32_t flags) noexcept {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_proxyLoopElimination = proxyLoopElimination;
  m_objectFlagInStubHandle = objectFlagInStubHandle;
  m_context.flags = flags;
  m_serializerLocked = true;
}

// Only the first call has an effect. A success code still closes the registry but leaves
// m_closeCode at its earlier value. Entries stay in both tables with their stubs taken out; later
// operations test m_closed first and return the close code.
void StubRegistry::Close(result_t code) noexcept {
  std::vector<objptr_t<IStub>> stubs;
  {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_closed) return;
    {
      // After this no lookup reads an entry, so the stubs can be taken out.
      LookupWriter writer(m_lookupLock);
      if (ZYN_FAILED(code)) m_closeCode = code;
      m_closed = true;
    }
    try {
      // The size counts proxy entries as well, so it is an upper bound and push_back below cannot
      // reallocate. Running out of memory can therefore happen only here, before any stub has been
      // moved.
      stubs.reserve(m_objects.size());
      for (auto& [key, entry] : m_objects) {
        if (entry->stub) stubs.push_back(std::move(entry->stub));
        entry->lease.Retire();  // calls inside keep the stub until they leave
      }
    } catch (...) {
      // Not enough memory to collect them: they are released at destruction.
    }
  }
  // Disconnect runs with no lock held, so a stub that calls back into the registry or waits for
  // another thread cannot block on this one.
  for (objptr_t<IStub>& stub : stubs) (void)stub->Disconnect();
}

// Counts stub and proxy entries together. After Close the number stays as it was until
// destruction, since releases no longer remove entries.
size_t StubRegistry::ObjectCount() const {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_objects.size();
}

size_t StubRegistry::HandleCount() const {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_handles.size();
}

// Exports under exactly the id given, without asking the object whether it supports custom
// marshalling; CreateStubEx does ask.
result_t StubRegistry::CreateStub(iid_t iid, IObject* object, uint64_t* handle) noexcept {
  return DoCreateStub(iid, object, handle, false);
}

// An object that answers kCustomMarshallingIid is exported under that interface with the object-id
// flag in its handle, whatever `iid` was asked for. There is no fallback: on a connection without
// object ids, DoCreateStub refuses such an object with eInvalidVersion. A null object ends as
// eInvalidArgument there.
result_t StubRegistry::CreateStubEx(iid_t iid, IObject* object, uint64_t* handle) noexcept {
  if (object == nullptr) return DoCreateStub(kCustomMarshallingIid, nullptr, handle, true);
  objptr_t<IObject> byValue;
  if (ZYN_SUCCEEDED(object->QueryInterface(kCustomMarshallingIid, byValue.VoidRef())) && byValue) {
    return DoCreateStub(kCustomMarshallingIid, byValue.get(), handle, true);
  }
  return DoCreateStub(iid, object, handle, false);
}

// Counts one more export of a known object and returns its stored handle. For a proxy's entry that
// handle carries kReceiverSide, which tells the peer that the object is its own. Say the peer
// exported stub 7: our proxy's entry stores 7 | kReceiverSide, sending the proxy back sends that
// value, and the peer's CreateProxy finds its stub under that very key. Without loop elimination
// such a handle must not be sent, hence eInvalidIndex.
result_t StubRegistry::ReuseExportLocked(Entry& entry, uint64_t* out) noexcept {
  if (!m_proxyLoopElimination && (entry.handle & kReceiverSide) != 0) return eInvalidIndex;
  ++entry.peerReferences;
  *out = entry.handle;
  return sOk;
}

// Prefers the single factory found by Init; otherwise it asks the registry for the id's own
// factory, which must answer IPSFactory4. A success code with a null pointer is turned into
// eNotFound or eNoInterface, so sOk always comes with a usable `out`. `forProxy` changes only the
// trace text.
result_t StubRegistry::FindFactory(iid_t iid, objptr_t<IPSFactory4>& out, bool forProxy) noexcept {
  if (m_modernFactory) {
    out = m_modernFactory;
    return sOk;
  }
  if (!m_psRegistry) return eNotInitialized;
  objptr_t<IObject> legacy;
  if (const result_t r = m_psRegistry->GetFactory(iid, legacy.Ref()); ZYN_FAILED(r) || !legacy) {
    const result_t code = ZYN_FAILED(r) ? r : eNotFound;
    if (forProxy) {
      ZYN_TRACE(m_services.tracer, kErr)
          << "ZYN remoting, CreateProxy: cannot obtain a PS-factory to create a proxy for "
             "interface iid = "
          << iid << ", res = " << ResultCode(code);
    } else {
      ZYN_REGISTRY_TRACE() << "::DoCreateStub() cannot find a legacy PS-factory to create a stub for interface iid = "
                           << fmt::hex << iid;
    }
    return code;
  }
  if (const result_t r = legacy->QueryInterface(IPSFactory4::uuid, out.VoidRef()); ZYN_FAILED(r) || !out) {
    if (forProxy) {
      ZYN_TRACE(m_services.tracer, kErr) << "ZYN remoting, CreateProxy: PS-factory for interface iid = " << iid
                                         << " does not support modern interface (v4).";
    } else {
      ZYN_REGISTRY_TRACE() << "::DoCreateStub() legacy PS-factory for interface iid = " << fmt::hex << iid
                           << " does not support modern interface (v4).";
    }
    return ZYN_FAILED(r) ? r : eNoInterface;
  }
  return sOk;
}

// Works in three phases: look for an existing export under the lock, make the stub with the lock
// released, then lock again and enter it. Because other threads run in between, the last phase
// repeats the closed and duplicate checks. A handle drawn by a call that then fails or loses the
// race is simply skipped, so the sequence may have gaps.
result_t StubRegistry::DoCreateStub(iid_t iid, IObject* object, uint64_t* out, bool objectId) noexcept {
  if (out == nullptr || object == nullptr || iid == kNoInterfaceId) return eInvalidArgument;
  if (objectId && !m_objectFlagInStubHandle) {
    ZYN_TRACE(m_services.tracer, kErr) << "ZYN remoting: Attempt to pass an object " << Address(object)
                                       << " which supports custom marshalling through a connection "
                                       << Address(m_context.connection) << " which doesn't support ObjectIds.";
    return eInvalidVersion;
  }
  // The key is address plus interface id, so one object exported under two interfaces gets two
  // stubs and two handles. The entry keeps only a plain pointer; the stub's own reference to the
  // object keeps the address from being reused while the export lasts.
  const ObjectKey key{reinterpret_cast<uintptr_t>(object), iid};
  {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_closed) return m_closeCode;
    auto found = m_objects.find(key);
    if (found != m_objects.end()) return ReuseExportLocked(*found->second, out);
  }
  objptr_t<IPSFactory4> factory;
  if (const result_t r = FindFactory(iid, factory, false); ZYN_FAILED(r)) return r;
  uint64_t handle = 0;
  if (const result_t r = m_generator ? m_generator->Next(&handle) : eNotInitialized; ZYN_FAILED(r)) {
    return r;
  }
  // The generator's value must leave the flag bits clear, because kHandleObjectIdFlag and
  // kReceiverSide are or-ed into it; a value already using them would be read as another kind of
  // handle.
  if ((handle & kHandleFlagBits) != 0) {
    ZYN_TRACE(m_services.tracer, kErr) << "ZYN remoting: Sequence generator " << Address(m_generator.get())
                                       << " has returned an out-of-range value 0x" << fmt::hex << handle
                                       << " to the StubRegistry(" << Address(this)
                                       << "). No one could possibly have made 2^60 remote calls, right?";
    return eInvalidResult;
  }
  ProxyCreationContext context;
  {
    // A copy, because the factory runs without the lock and SetSerializer or ApplyFeatures could
    // change m_context meanwhile. CreateProxyLocked keeps the lock and passes m_context itself.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    context = m_context;
  }
  const zyn::remoting::PSFactoryCallContext call{&context, zyn::remoting::kPSFactoryCallContextTag};
  objptr_t<IObject> made;
  if (const result_t r = factory->CreateStub(iid, &call, object, made.Ref()); ZYN_FAILED(r) || !made) {
    ZYN_TRACE(m_services.tracer, kErr)
        << "ZYN remoting: proxy-stub factory failed to create a stub for interface iid = " << iid << " in StubRegistry("
        << Address(this) << ")::DoCreateStub(). errCode = " << ResultCode(ZYN_FAILED(r) ? r : eUnexpected);
    return ZYN_FAILED(r) ? r : eUnexpected;
  }
  objptr_t<IStub> stub;
  if (const result_t r = made->QueryInterface(IStub::uuid, stub.VoidRef()); ZYN_FAILED(r)) return r;
  made.reset();
  // From here on the flag is part of the handle, in the table key as well as in the value
  // returned, so the peer has to send it back unchanged for lookups to match.
  if (objectId) handle |= kHandleObjectIdFlag;

  objptr_t<IStub> unused;  // released after unlocking
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // Close may have run while the stub was being made. An entry added now would miss its disconnect
  // pass, so the new stub is dropped instead.
  if (m_closed) {
    unused = std::move(stub);
    return m_closeCode;
  }
  try {
    auto [it, inserted] = m_objects.try_emplace(key);
    // Another thread exported the same object and interface first. Its entry wins and gains a peer
    // reference, so both callers return the same handle, and this call's stub is discarded.
    if (!inserted) {
      unused = std::move(stub);
      return ReuseExportLocked(*it->second, out);
    }
    it->second = std::make_unique<Entry>();
    Entry* entry = it->second.get();
    entry->key = key;
    // Must come before the stub is moved into the entry on the next line, since the lease is built
    // from stub.get(). With no memory for a lease the export still succeeds: BorrowStub then
    // answers eNoInterface while InvokeStub keeps working.
    entry->lease.lease = new (std::nothrow) StubLease(stub.get());  // none: calls count the stub
    entry->stub = std::move(stub);
    entry->object = object;
    entry->handle = handle;
    entry->iid = iid;
    // The handle about to be returned is the first reference the peer holds; ReuseExportLocked
    // adds the later ones and ReleaseStub takes them off.
    entry->peerReferences = 1;
    bool fresh = false;
    {
      // The entry is complete before a lookup can see it.
      LookupWriter writer(m_lookupLock);
      fresh = m_handles.try_emplace(handle | kReceiverSide, entry).second;
    }
    if (!fresh) {
      ZYN_TRACE(m_services.tracer, kErr) << "ZYN remoting: Handle collision in StubRegistry(" << Address(this)
                                         << "), handle = 0x" << fmt::hex << handle << ". Looks like a coding error.";
      // The stub is moved out before the entry is erased, so it is released after the lock is
      // dropped and not inside erase().
      unused = std::move(entry->stub);
      m_objects.erase(it);  // retires the lease nobody could borrow
      return eUnexpected;
    }
  } catch (...) {
    // Nothing half-inserted stays. Only this call's own insertion can throw
    // (an existing key is reused above without allocating), so an entry
    // under the key is the new one, whose handle never made it in.
    auto it = m_objects.find(key);
    if (it != m_objects.end()) {
      if (it->second) unused = std::move(it->second->stub);
      m_objects.erase(it);  // retires the lease nobody could borrow
    }
    if (stub) unused = std::move(stub);
    return eOutOfMemory;
  }
  *out = handle;
  return sOk;
}

// Gives the caller a counted reference to the stub behind a handle the peer sent. A set
// kReceiverSide bit means the object lives on the sender's side, so there is nothing here to call.
result_t StubRegistry::InvokeStub(uint64_t handle, IStub** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  if ((handle & kReceiverSide) != 0) {
    ZYN_REGISTRY_TRACE() << ". The other party is trying to invoke a method of the service which is not located on "
                            "this end of the connection.";
    return eInvalidArgument;
  }
  // The lookup of every incoming call: a shared view of the handle table,
  // so calls on many threads do not wait for each other.
  StubLookupLock::Reader reader(m_lookupLock);
  if (m_closed) return m_closeCode;
  // Find and AddRef both happen under the shard lock. Close and ReleaseStub need every shard
  // before they detach a stub, so it cannot disappear between the two steps.
  auto it = m_handles.find(handle | kReceiverSide);
  if (it == m_handles.end() || it->second == nullptr || !it->second->stub) return eNotFound;
  *out = it->second->stub.get();
  (*out)->AddRef();
  return sOk;
}

// Holds its own references to the stub and, when the stub answers IRopeStub, to that interface, so
// a borrowing call needs no query or count of its own. A stub without IRopeStub leaves `ropes`
// null.
StubRegistry::StubLease::StubLease(IStub* stub) noexcept
    : usage(&StubLease::Finish, this), lent{objptr_t<IStub>(stub), {}} {
  if (ZYN_FAILED(stub->QueryInterface(IRopeStub::uuid, lent.ropes.VoidRef()))) lent.ropes.reset();
}

// The lease deletes itself through this callback given to `usage`, so it must live on the heap and
// must not be deleted elsewhere.
void StubRegistry::StubLease::Finish(void* lease) noexcept { delete static_cast<StubLease*>(lease); }

// The pointer is cleared before closing, because closing the usage may run Finish and free the
// lease at once. A second Retire finds null and does nothing.
void StubRegistry::LeaseHolder::Retire() noexcept {
  StubLease* retired = lease;
  lease = nullptr;
  if (retired != nullptr) retired->usage.Close();
}

// Like InvokeStub, but lends the stub through its lease instead of counting a reference, so
// concurrent calls do not contend on one counter. `out` must be empty on entry, as overwriting a
// live borrow would lose it. On eNoInterface the stub exists but has no lease, and InvokeStub can
// still reach it.
result_t StubRegistry::BorrowStub(uint64_t handle, BorrowedStub* out) noexcept {
  if (out == nullptr || *out) return eInvalidArgument;
  if ((handle & kReceiverSide) != 0) {
    IStub* none = nullptr;
    return InvokeStub(handle, &none);  // refused and traced there
  }
  StubLookupLock::Reader reader(m_lookupLock);
  if (m_closed) return m_closeCode;
  auto it = m_handles.find(handle | kReceiverSide);
  if (it == m_handles.end() || it->second == nullptr || !it->second->stub) return eNotFound;
  StubLease* lease = it->second->lease.lease;
  if (lease == nullptr) return eNoInterface;
  // A lease reachable here is not retired: retiring takes the lookup lock
  // (or follows the close, which lookups see first).
  ShardedUsage::Shard* shard = lease->usage.Enter();
  if (shard == nullptr) return eNotFound;
  *out = BorrowedStub(&lease->usage, shard, &lease->lent);
  return sOk;
}

// Takes back `count` of the peer's references and removes the export when none remain. After three
// exports of one object, a release of 2 leaves 1, and a further release of 1 removes it. A count
// above what is held also removes it rather than wrapping the unsigned counter, and 0 changes
// nothing.
result_t StubRegistry::ReleaseStub(uint64_t handle, uint32_t count) noexcept {
  if ((handle & kReceiverSide) != 0) {
    ZYN_REGISTRY_TRACE() << ". The other party is trying to release an object which is not located on this end of "
                            "the connection.";
    return eInvalidArgument;
  }
  std::unique_ptr<Entry> taken;  // released after unlocking
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (m_closed) return m_closeCode;
  // Reading m_handles without a lookup shard is fine here: whoever changes the table holds m_lock
  // too.
  auto it = m_handles.find(handle | kReceiverSide);
  if (it == m_handles.end() || it->second == nullptr || !it->second->stub) return eNotFound;
  Entry* entry = it->second;
  if (count < entry->peerReferences) {
    entry->peerReferences -= count;
    return sOk;
  }
  {
    // The handle goes first, under the writer lock, so that no lookup can still reach the entry
    // when TakeEntryLocked takes it out of its owner map.
    LookupWriter writer(m_lookupLock);
    m_handles.erase(it);
  }
  taken = TakeEntryLocked(entry);
  return sOk;
}

// Checks the handle before anything is locked, then does the work under m_lock, factory call
// included. The mutex is recursive, so a creator may call back into the registry on the same
// thread.
result_t StubRegistry::CreateProxy(uint64_t handle, iid_t iid, void** out) noexcept {
  if (out == nullptr || iid == kNoInterfaceId) return eInvalidArgument;
  *out = nullptr;
  // 0 names no object and 1 the connection's services: neither has a proxy.
  if ((handle & ~kReceiverSide) == kNoObjectHandle || (handle & ~kReceiverSide) == kServiceHandle) {
    ZYN_REGISTRY_TRACE() << " is passed the reserved handle " << HandleText{handle} << " to make a proxy of.";
    return eInvalidArgument;
  }
  if ((handle & kReceiverSide) != 0 && !m_proxyLoopElimination) {
    ZYN_REGISTRY_TRACE() << " is passed a handle to a local service, but proxy loop elimination is inactive for the "
                            "current connection.";
    return eInvalidArgument;
  }
  try {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return CreateProxyLocked(handle, iid, out);
  } catch (const std::bad_alloc&) {
    return eOutOfMemory;
  } catch (...) {
    return eUnexpected;
  }
}

// Two kinds of handle can be found here: a peer's object that already has a proxy, or, with
// kReceiverSide set, one of our own exports coming home. The second returns the local object
// itself, so calls on it skip the connection. Only an unknown peer handle leads to the factory.
result_t StubRegistry::CreateProxyLocked(uint64_t handle, iid_t iid, void** out) {
  if (m_closed) return m_closeCode;
  auto found = m_handles.find(handle);
  if (found != m_handles.end() && found->second != nullptr) {
    Entry& entry = *found->second;
    // The same handle always names the same interface of the same object.
    if (entry.iid != iid) {
      ZYN_REGISTRY_TRACE() << " is asked for interface " << iid << " of handle " << HandleText{handle}
                           << ", which crossed as interface " << entry.iid << ".";
      return eInvalidArgument;
    }
    // proxyUses counts how often the handle arrived, which is what the peer must get back in the
    // end. proxyLives counts revivals: AddRef returning 1 means the count had already reached zero
    // and a ReleaseProxy for that life is still due. Lives then go from 1 to 2, the late
    // ReleaseProxy brings them back to 1 and reports the proxy as still in use.
    ++entry.proxyUses;
    if (entry.object->AddRef() == 1) ++entry.proxyLives;
    *out = entry.object;
    return sOk;
  }
  // One of our own handles that names no stub: refused, so that no proxy is
  // ever keyed in the stubs' part of the handle space.
  if ((handle & kReceiverSide) != 0) return eNotFound;
  objptr_t<IPSFactory4> factory;
  if (const result_t r = FindFactory(iid, factory, true); ZYN_FAILED(r)) return r;
  const zyn::remoting::PSFactoryCallContext call{&m_context, zyn::remoting::kPSFactoryCallContextTag};
  void* proxy = nullptr;
  if (const result_t r = factory->CreateProxy(iid, &call, handle, &proxy); ZYN_FAILED(r) || proxy == nullptr) {
    const result_t code = ZYN_FAILED(r) ? r : eUnexpected;
    ZYN_TRACE(m_services.tracer, kErr) << "ZYN remoting, CreateProxy: PS-factory for interface iid = " << iid
                                       << " failed to create a proxy object. errCode = " << ResultCode(code);
    return code;
  }
  IObject* object = static_cast<IObject*>(proxy);
  // With loop elimination the key includes `iid`, so DoCreateStub finds this entry when the proxy
  // is exported again and sends the peer's own handle. Without it the key uses kNoInterfaceId, an
  // id DoCreateStub rejects, so the proxy is exported through a stub like any other object.
  const ObjectKey key{reinterpret_cast<uintptr_t>(object), m_proxyLoopElimination ? iid : kNoInterfaceId};
  try {
    auto entry = std::make_unique<Entry>();
    entry->key = key;
    entry->object = object;
    // Stored with the side flag, ready to be sent back, although the handle table keys the entry
    // by the plain handle.
    entry->handle = handle | kReceiverSide;
    entry->iid = iid;
    // The factory's reference goes to the caller; the entry keeps only a plain pointer and counts
    // this as one arrival and one life.
    entry->proxyUses = 1;
    entry->proxyLives = 1;
    Entry* raw = entry.get();
    LookupWriter writer(m_lookupLock);
    auto [slot, fresh] = m_handles.try_emplace(handle, raw);
    if (!fresh) return eUnexpected;
    // If the owner map cannot grow, the handle is withdrawn while the writer lock is still held,
    // so no lookup ever sees a pointer to the entry about to be freed.
    try {
      m_objects[key] = std::move(entry);
    } catch (...) {
      m_handles.erase(handle);
      throw;
    }
  } catch (...) {
    // The new proxy must not ask the registry about a handle it never entered.
    object->Release();
    return eOutOfMemory;
  }
  *out = proxy;
  return sOk;
}

// A handle with the object-id flag was exported under kCustomMarshallingIid, so its proxy has to
// be made for that interface, since CreateProxyLocked refuses any other id for a known handle. The
// wanted interface is then queried from it, and the intermediate reference is dropped on return.
// Other handles take the ordinary path.
result_t StubRegistry::CreateTemporaryProxy(uint64_t handle, iid_t iid, void** out) noexcept {
  if (!m_objectFlagInStubHandle || (handle & kHandleObjectIdFlag) == 0) return CreateProxy(handle, iid, out);
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  objptr_t<IObject> temporary;
  if (const result_t r = CreateProxy(handle, kCustomMarshallingIid, temporary.VoidRef()); ZYN_FAILED(r)) {
    ZYN_TRACE(m_services.tracer, kErr) << "ZYN remoting: Cannot create temporary proxy for marshalled-by-value object "
                                       << HandleText{handle} << ", iid=" << iid << ".";
    return r;
  }
  if (const result_t r = temporary->QueryInterface(iid, out); ZYN_FAILED(r)) {
    ZYN_TRACE(m_services.tracer, kErr) << "ZYN remoting: Cannot obtain target interface " << iid
                                       << " from marshalled-by-value object " << HandleText{handle} << ".";
    return r;
  }
  return sOk;
}

// Makes an existing handle stand for `object`. The entry is copied with its handle and counts,
// given the new key and object, entered in the owner map, and only then does the handle table
// switch to it. An unknown handle gives eNotFound.
result_t StubRegistry::LookupProxy(uint64_t handle, iid_t iid, IObject* object) noexcept {
  if (object == nullptr) return eInvalidArgument;
  std::unique_ptr<Entry> old;  // released after unlocking
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (m_closed) return m_closeCode;
  auto it = m_handles.find(handle);
  if (it == m_handles.end() || it->second == nullptr) return eNotFound;
  Entry* current = it->second;
  const ObjectKey key{reinterpret_cast<uintptr_t>(object), m_proxyLoopElimination ? iid : kNoInterfaceId};
  // An entry already under the new key (the handle's own among them) stays
  // where it is: replacing it would leave the handle table pointing at freed
  // memory.
  if (m_objects.count(key) != 0) return eFound;
  try {
    auto entry = std::make_unique<Entry>(*current);
    entry->key = key;
    entry->object = object;
    object->AddRef();
    Entry* raw = entry.get();
    // This insertion may throw, so it precedes the switch of the handle: on failure the handle
    // still points to the old entry, which is untouched.
    m_objects.emplace(key, std::move(entry));
    LookupWriter writer(m_lookupLock);
    it->second = raw;
  } catch (...) {
    return eOutOfMemory;
  }
  // The old entry can leave only now that the handle table no longer points to it.
  old = TakeEntryLocked(current);
  return sOk;
}

// Ends one life of a proxy. A result of 1 means the proxy was handed out again in the meantime and
// must stay; 0 means the registry has no further use for it. Handles that are unknown or belong to
// a stub also give 0.
uint32_t StubRegistry::ReleaseProxy(uint64_t handle) noexcept {
  if ((handle & kReceiverSide) != 0) {
    ZYN_TRACE(m_services.tracer, kErr) << "ZYN remoting: StubRegistry(" << Address(this)
                                       << "): ReleaseProxy is called with a handle 0x" << fmt::hex << handle
                                       << " that is actually a handle of a stub, not a proxy.";
    return 0;
  }
  uint32_t uses = 0;
  IORPCConnection* connection = nullptr;
  std::unique_ptr<Entry> taken;
  {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    auto it = m_handles.find(handle);
    if (it == m_handles.end() || it->second == nullptr) return 0;
    Entry* entry = it->second;
    if (entry->proxyLives > 0) --entry->proxyLives;
    if (entry->proxyLives > 0) return 1;
    // Tested after the lives, so a revived proxy is kept even on a closed registry. Once closed,
    // the entry stays for the destructor and nothing is sent to the peer.
    if (m_closed) return 0;
    uses = entry->proxyUses;
    {
      LookupWriter writer(m_lookupLock);
      m_handles.erase(it);
    }
    taken = TakeEntryLocked(entry);
    connection = m_context.connection;
  }
  // Returns all arrivals at once, outside the lock because this goes to the connection. A handle
  // received three times is released with 3, matching the three exports the peer counted in its
  // own entry.
  if (uses > 0 && connection != nullptr) (void)connection->ReleaseRemoteHandle(handle, uses);
  return 0;
}

// Moves an entry out of its owner map so that the caller can destroy it after unlocking. The
// pointer comparison guards against a different entry under the same key, in which case nothing is
// removed and the result is null. The caller must hold m_lock and have already removed or
// redirected the handle that points to the entry.
std::unique_ptr<StubRegistry::Entry> StubRegistry::TakeEntryLocked(const Entry* entry) noexcept {
  auto it = m_objects.find(entry->key);
  if (it == m_objects.end() || it->second.get() != entry) return nullptr;
  std::unique_ptr<Entry> taken = std::move(it->second);
  m_objects.erase(it);
  return taken;
}

// Same as the three-argument form; the pointer argument has no effect.
result_t StubRegistry::CreateProxy(uint64_t handle, void* /*ignored*/, iid_t iid, void** out) noexcept {
  return CreateProxy(handle, iid, out);
}

result_t StubRegistry::CreateTemporaryProxy(uint64_t handle, void* /*ignored*/, iid_t iid, void** out) noexcept {
  return CreateTemporaryProxy(handle, iid, out);
}

#undef ZYN_REGISTRY_TRACE

// Builds and initializes a registry in memory from the locator's allocator. Without a generator it
// makes one starting from kFirstSequencePreset. `out` is cleared first and stays null on every
// failure.
result_t CreateStubRegistry(IServiceLocator* locator, IORPCConnection* connection, ISequenceGenerator* generator,
                            objptr_t<StubRegistry>& out) noexcept {
  out.reset();
  if (connection == nullptr || locator == nullptr) return eInvalidArgument;
  objptr_t<ISequenceGenerator> own(generator);
  objptr_t<IAllocator> allocator;
  if (const result_t r = GetInterface(locator, allocator); ZYN_FAILED(r)) return r;
  if (!own) {
    if (const result_t r = CreateSequenceGenerator(allocator.get(), kFirstSequencePreset, own); ZYN_FAILED(r)) return r;
  }
  void* block = zyn::detail::AllocThrough(allocator.get(), sizeof(StubRegistry));
  if (block == nullptr) return eOutOfMemory;
  StubRegistry* registry = nullptr;
  try {
    // The constructor may throw, and the exception is turned into a result code here because this
    // function is noexcept.
    registry = zyn::detail::ConstructObjectIn<StubRegistry>(allocator.get(), block, locator);
  } catch (...) {
    return zyn::detail::ResultOfConstructionException(locator);
  }
  // Ownership passes to `out` before Init, so a failed Init only has to reset it and the
  // destructor cleans up whatever was already set.
  out.attach(registry);
  if (const result_t r = registry->Init(connection, own.get()); ZYN_FAILED(r)) {
    out.reset();
    return r;
  }
  return sOk;
}

// ---------------------------------------------------------------------------
// StubRegistryFactory

StubRegistryFactory::StubRegistryFactory(IServiceLocator* locator) noexcept : ObjectImpl(0), m_locator(locator) {}

StubRegistryFactory::~StubRegistryFactory() = default;

// Registries from this factory have loop elimination on and object ids off. Proxies sent back
// therefore return as the peer's own handles, while CreateStubEx refuses objects with custom
// marshalling and CreateTemporaryProxy behaves like CreateProxy. ApplyFeatures also freezes the
// default serializers Init installed.
result_t StubRegistryFactory::Make(IORPCConnection* connection, uint32_t flags, objptr_t<StubRegistry>& out) noexcept {
  if (const result_t r = remoting::CreateStubRegistry(m_locator.get(), connection, nullptr, out); ZYN_FAILED(r))
    return r;
  out->ApplyFeatures(true, false, flags);
  return sOk;
}

// This overload turns on kFlagNullArgumentFlags in the creation context, while the IStubRegistry2
// one passes no flags; the two otherwise build the same object. detach() hands the registry's
// single reference to the caller.
result_t StubRegistryFactory::CreateStubRegistry(IORPCConnection* connection, IStubRegistry3** out) noexcept {
  if (connection == nullptr || out == nullptr) return eInvalidArgument;
  *out = nullptr;
  objptr_t<StubRegistry> registry;
  if (const result_t r = Make(connection, kFlagNullArgumentFlags, registry); ZYN_FAILED(r)) return r;
  *out = static_cast<IStubRegistry3*>(registry.detach());
  return sOk;
}

result_t StubRegistryFactory::CreateStubRegistry(IORPCConnection* connection, IStubRegistry2** out) noexcept {
  if (connection == nullptr || out == nullptr) return eInvalidArgument;
  *out = nullptr;
  objptr_t<StubRegistry> registry;
  if (const result_t r = Make(connection, 0, registry); ZYN_FAILED(r)) return r;
  *out = static_cast<IStubRegistry2*>(registry.detach());
  return sOk;
}

}  // namespace zyn::remoting
