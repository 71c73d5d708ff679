/*
 * Supplies the functions that go into the core's tables so that work on a proxy is done by the
 * process owning the object. A handler takes a Layer, a snapshot of the named layer's records and
 * tracer, describes its arguments in a type array and a value array, and sends them through
 * InvokeObject. Plain results arrive through pointers placed among the values; objects arrive as
 * handles that must match a live proxy. The creation hooks first ask where the object belongs and
 * use the saved root entry when it is here, while the message-handler hooks inform the peers and
 * then run the saved entry as well.
 */
#include "zyn/legacy/proxies/proxy_handlers.h"

#include <atomic>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "zyn/legacy/call_data/call_data.h"
#include "zyn/legacy/proxies/invoke.h"
#include "zyn/legacy/proxies/object_invoke.h"
#include "zyn/legacy/proxies/served_methods.h"

namespace zyn::legacy {
namespace {

using dvcore::DravelObject;
using dvcore::Entry;
using dvcore::legacy_result_t;
using dvcore::MessageHandlerRecord;
using namespace call_data;

// Type words for the arguments. A buffer type consumes two values, pointer and size, so the arrays
// may differ in length: {kKindU32, kOutValue} goes with {id, pointer, size}.
constexpr uint32_t kOutU32 = kByReference | kKindU32;
constexpr uint32_t kOutValue = kByReference | kOutObject | kKindBuffer;  // out only: nothing copied in
constexpr uint32_t kInBuffer = kByReference | kKindBuffer;               // by reference: passed by the dispatch
constexpr uint32_t kInText = kByReference | kKindNarrowString;
constexpr uint32_t kOutObjectValue = kByReference | kObjectPointer | kKindObject;
// The destroy forward needs no target handle of the proxy.
constexpr uint32_t kDestroyFlags = kFlagSystem | kFlagNoLock;

// Stored with release and loaded with acquire, so a thread that sees the pointer also sees what
// was written to the layer before it was named.
std::atomic<IProxyHandlerLayer*> g_layer{nullptr};
std::atomic<ResolveCreationTargetFn> g_resolve{nullptr};

legacy_result_t Code(result_t r) noexcept { return static_cast<legacy_result_t>(r); }
// Puts a pointer into a 64-bit value slot. What it points to must stay alive until the forwarding
// call returns.
uint64_t Word(const void* p) noexcept { return reinterpret_cast<uintptr_t>(p); }

// The layer's records and tracer for one handler call.
struct Layer {
  IProxyHandlerLayer* layer = nullptr;
  // Shared ownership keeps the records alive for the whole handler, even if the layer drops them
  // meanwhile.
  std::shared_ptr<ProxyRecords> records;
  objptr_t<ITracer> tracer;

  // The global is read once, so records, tracer and saved entries come from the same layer even
  // when another one is named during the call.
  Layer() noexcept : layer(g_layer.load(std::memory_order_acquire)) {
    if (layer != nullptr) {
      records = layer->Records();
      tracer = layer->Tracer();
    }
  }
  Entry Saved(size_t index) const noexcept { return layer != nullptr ? layer->SavedRootEntry(index) : nullptr; }
  bool Proxy(const DravelObject* object) const noexcept { return records && records->IsProxy(object); }
  // The forwarding call on a proxy of the records (anything else: 0x80000240).
  legacy_result_t Forward(DravelObject* proxy, uint32_t flags, uint32_t method, std::span<const uint32_t> types,
                          std::span<const uint64_t> values) const noexcept {
    // This test also proves that records is not null before it is dereferenced below.
    if (!Proxy(proxy)) return Code(eLegacyNoConnection);
    return Code(InvokeObject(*records, proxy, flags, method, types, values, tracer.get()));
  }
  // The live proxy of the records a peer handed back at `handle` (else null).
  DravelObject* HandedBack(uint64_t handle) const noexcept {
    // A number from the peer is not cast to a pointer here. It is looked up, and the result stays
    // null for handle 0, without records, or when the lookup does not run the callback.
    DravelObject* proxy = nullptr;
    if (records && handle != 0) {
      (void)records->WithLiveRecord(handle, true, [&](DravelObject* p) {
        proxy = p;
        return sOk;
      });
    }
    return proxy;
  }
};

// The proxy's close-remotely flag (set by a property call on any thread).
std::atomic_ref<uint8_t> CloseRemotely(DravelObject* proxy) noexcept {
  // The flag is an ordinary byte in the proxy's data, so code that may run concurrently has to
  // reach it through this reference; a plain access beside it would be a data race.
  return std::atomic_ref<uint8_t>(ProxyRecords::ProxyDataOf(proxy)->closeRemotely);
}

// Takes bits 28 to 30 and ignores bit 31. For 0x50400001 the shift gives 5, which is local; for
// 0x20401009 it gives 2, which is forwarded.
bool LocalClass(uint32_t argument) noexcept { return ((argument >> 28) & 7) == kLocalPropertyClass; }

// --- the proxies' overrides ---------------------------------------------------------

legacy_result_t GetBytes(DravelObject* object, uint32_t id, void* out, uint32_t size) {
  const Layer l;
  // The root's entry is called with the proxy as object, because the proxy's own slot holds this
  // very function and would recurse. Without records the call falls through to Forward, which
  // reports no connection.
  if (LocalClass(id) && l.records) {
    return dvcore::SystemEntry<dvcore::GetPropertyBytesFn>(l.records->root(), dvcore::kSysGetPropertyBytes)(object, id,
                                                                                                            out, size);
  }
  const uint32_t types[] = {kKindU32, kOutValue};
  const uint64_t values[] = {id, Word(out), size};
  return l.Forward(object, kFlagSystem, dvcore::kSysGetPropertyBytes, types, values);
}

// Entry 59 of the owner with the bytes.
legacy_result_t ForwardSet(const Layer& l, DravelObject* object, uint32_t id, const void* value,
                           uint32_t size) noexcept {
  // A null value with size 0 passes and gives an empty copy. Null with a size is refused before
  // any pointer arithmetic.
  if (value == nullptr && size != 0) return dvcore::kInvalidArgument;
  // The reply's copy lands in ours, never in the caller's value.
  std::vector<uint8_t> sent;
  // The function is noexcept, so an allocation failure that escaped would end the process.
  try {
    sent.assign(static_cast<const uint8_t*>(value), static_cast<const uint8_t*>(value) + size);
  } catch (const std::bad_alloc&) {
    return Code(eOutOfMemory);
  }
  const uint32_t types[] = {kKindU32, kInBuffer};
  const uint64_t values[] = {id, Word(sent.data()), size};
  return l.Forward(object, kFlagSystem, dvcore::kSysSetPropertyBytes, types, values);
}

legacy_result_t SetBytes(DravelObject* object, uint32_t id, const void* value, uint32_t size) {
  const Layer l;
  // The same split as in GetBytes, so a local-class value written here is read back from the same
  // place.
  if (LocalClass(id) && l.records) {
    return dvcore::SystemEntry<dvcore::SetPropertyBytesFn>(l.records->root(), dvcore::kSysSetPropertyBytes)(
        object, id, value, size);
  }
  return ForwardSet(l, object, id, value, size);
}

legacy_result_t Complete(DravelObject* object) {
  // The temporary Layer lives until the end of the full expression, so the records stay held
  // throughout the call.
  return Layer().Forward(object, kFlagSystem, dvcore::kSysCompleteObject, {}, {});
}

legacy_result_t Destroy(DravelObject* object) {
  const Layer l;
  const legacy_result_t r = l.Forward(object, kDestroyFlags, dvcore::kSysDestroyObject, {}, {});
  // Membership is tested again because the forwarded call may have removed the proxy, and its data
  // may be touched only while the records still know it. The flag counts whether or not the
  // forward succeeded.
  if (l.Proxy(object) && CloseRemotely(object).load(std::memory_order_acquire) != 0) {
    l.records->CloseProxyCall(object, true);
  }
  // The owner's answer is returned even after a local close: a refused destroy on a marked proxy
  // closes the proxy and still reports the refusal.
  return r;
}

legacy_result_t Entry60(DravelObject* object) {
  return Layer().Forward(object, kFlagSystem, dvcore::kSysObjectEntry60, {}, {});
}

legacy_result_t Entry66(DravelObject* object, uint32_t* first, uint32_t* second) {
  const uint32_t types[] = {kOutU32, kOutU32};
  // Both words are written through the caller's pointers when the reply is read.
  const uint64_t values[] = {Word(first), Word(second)};
  return Layer().Forward(object, kFlagSystem, dvcore::kSysObjectEntry66, types, values);
}

// --- object creation ---------------------------------------------------------------

// Whether an object of `classId` under *where is made here (else *where is
// the proxy of the process that makes it).
bool CreatedHere(DravelObject** where, uint32_t classId) noexcept {
  // With no resolver *where stays as it was and creation is local. The callers pass a copy of the
  // parent, since the resolver may replace it.
  const ResolveCreationTargetFn resolve = g_resolve.load(std::memory_order_acquire);
  return resolve == nullptr || resolve(where, classId, false) != 0;
}

// The object the owner made, as the live proxy of it it handed back.
legacy_result_t TakeMade(const Layer& l, legacy_result_t r, uint64_t made, DravelObject** out) noexcept {
  // On either failure *out is left alone, which is why the callers set it to null before they
  // begin. On success the owner's code is passed on unchanged.
  if (dvcore::Failed(r)) return r;
  DravelObject* proxy = l.HandedBack(made);
  if (proxy == nullptr) return Code(eLegacyNoConnection);
  *out = proxy;
  return r;
}

// One body serves two hooks. Index is the slot whose saved entry makes the object locally, Method
// the number the peer serves the request under, and the two numberings are separate.
template <size_t Index, uint32_t Method>
legacy_result_t Create(DravelObject* parent, uint32_t interfaceId, uint32_t pluginId, DravelObject** out) {
  if (out == nullptr) return dvcore::kInvalidArgument;
  *out = nullptr;
  const Layer l;
  DravelObject* where = parent;
  if (CreatedHere(&where, interfaceId)) {
    // Without a saved entry there is nothing local to run: this happens when no layer is named or
    // the layer has none for the slot.
    const Entry saved = l.Saved(Index);
    if (saved == nullptr) return dvcore::kNotInitialized;
    // The original parent is passed, not the copy the resolver was free to change.
    return reinterpret_cast<dvcore::CreateObjectFn>(saved)(parent, interfaceId, pluginId, out);
  }
  // The resolver chose another process but supplied no proxy to reach it through.
  if (where == nullptr) return Code(eLegacyNoConnection);
  // Stays 0 unless the reply fills it, and HandedBack turns 0 into null, so a success without an
  // object becomes a connection error.
  uint64_t made = 0;
  const uint32_t types[] = {kOutObjectValue, kKindU32, kKindU32, kKindU32};
  const uint64_t values[] = {Word(&made), interfaceId, pluginId, 0};
  const legacy_result_t r = l.Forward(where, kFlagRemoteApi, Method, types, values);
  return TakeMade(l, r, made, out);
}

// Follows the same path as Create, but the request goes out as a system entry rather than a remote
// API method, and its object result is the last argument instead of the first.
legacy_result_t CreateNamed(DravelObject* parent, uint32_t interfaceId, uint32_t pluginId, const char* name,
                            DravelObject** out) {
  if (out == nullptr) return dvcore::kInvalidArgument;
  *out = nullptr;
  const Layer l;
  DravelObject* where = parent;
  if (CreatedHere(&where, interfaceId)) {
    const Entry saved = l.Saved(dvcore::kSysCreateNamedObject);
    if (saved == nullptr) return dvcore::kNotInitialized;
    return reinterpret_cast<dvcore::CreateNamedObjectFn>(saved)(parent, interfaceId, pluginId, name, out);
  }
  if (where == nullptr) return Code(eLegacyNoConnection);
  std::string text;
  try {
    // Constructing a string from a null pointer is undefined, hence the test. The local path above
    // hands the name on as it came.
    text = name != nullptr ? name : "";
  } catch (const std::bad_alloc&) {
    return Code(eOutOfMemory);
  }
  uint64_t made = 0;
  const uint32_t types[] = {kKindU32, kKindU32, kInText, kOutObjectValue};
  const uint64_t values[] = {interfaceId, pluginId, Word(text.data()), Word(&made)};
  const legacy_result_t r = l.Forward(where, kFlagSystem, dvcore::kSysCreateNamedObject, types, values);
  return TakeMade(l, r, made, out);
}

// --- message-handler records -------------------------------------------------------

// The records with each object as its handle on `connection`.
bool ForConnection(ProxyRecords& records, ConnectionRef* connection, const MessageHandlerRecord* in, uint32_t count,
                   std::vector<MessageHandlerRecord>* out) noexcept {
  try {
    // The caller's array is copied, not edited: it is translated anew for every connection and
    // later goes to the saved entry with its original object pointers.
    out->assign(in, in + count);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (MessageHandlerRecord& record : *out) {
    // The field holds an object pointer on the way in and a handle on the way out, so a record
    // must go through this step exactly once.
    record.object = records.CreateProxyStub(
        connection, reinterpret_cast<DravelObject*>(static_cast<uintptr_t>(record.object)), false);
  }
  return true;
}

// Peers are told first, then the saved entry runs with the untranslated records and its result is
// returned. The forwarded result counts only when there is no saved entry, and results from the
// peers of a local object are dropped.
template <size_t Index, uint32_t Method>
legacy_result_t Handlers(DravelObject* object, const MessageHandlerRecord* records, uint32_t count) {
  if (records == nullptr && count != 0) return dvcore::kInvalidArgument;
  const Layer l;
  legacy_result_t forwarded = dvcore::kOk;
  // An empty list sends nothing and goes straight to the saved entry.
  if (l.records && count != 0) {
    const uint32_t types[] = {kInBuffer};
    std::vector<MessageHandlerRecord> sent;
    if (l.Proxy(object)) {
      // A proxy: the owner registers them for the object it stands for.
      ConnectionRef* connection = nullptr;
      uint64_t target = 0;
      // A successful lookup gives a counted connection, which is released whether or not the
      // records could be copied.
      if (l.records->ConnectionOf(object, &connection, &target)) {
        if (ForConnection(*l.records, connection, records, count, &sent)) {
          // The buffer's size is in bytes: three records travel as 3 *
          // sizeof(MessageHandlerRecord).
          const uint64_t values[] = {Word(sent.data()), sent.size() * sizeof(MessageHandlerRecord)};
          forwarded = l.Forward(object, kFlagRemoteApi, Method, types, values);
        }
        (void)connection->Release();
      }
    } else {
      // A local object: every peer that holds a proxy of it registers them
      // too. Its stub records are collected under the proxies lock (none can
      // go meanwhile), the peers called after it.
      struct Holder {
        ConnectionRef* connection;
        uint64_t handle;
      };
      // Each holder owns one count of its connection, given back in the sending loop after its
      // turn, sent or not.
      std::vector<Holder> holders;
      DravelObject* root = l.records->root();
      l.records->UnderProxiesLock([&] {
        uint32_t children = 0;
        if (dvcore::Failed(
                dvcore::SystemEntry<dvcore::ChildCountFn>(root, dvcore::kSysChildCount)(object, &children))) {
          return;
        }
        for (uint32_t i = 0; i < children; ++i) {
          DravelObject* child = nullptr;
          // Only children of the stub interface carry stub data. The interface must be checked
          // before StubDataOf, which would otherwise read some other object's data as a stub's.
          if (dvcore::Failed(dvcore::SystemEntry<dvcore::ChildAtFn>(root, dvcore::kSysChildAt)(object, i, &child)) ||
              child == nullptr ||
              dvcore::SystemEntry<dvcore::ImplementsFn>(root, dvcore::kSysImplements)(child, kStubInterface) !=
                  dvcore::kTrue) {
            continue;
          }
          ConnectionRef* connection = ProxyRecords::StubDataOf(child)->connection;
          // A child whose connection is missing or cannot be locked is skipped. The count is taken
          // and the handle read before Unlock, so both remain usable once the lock is gone.
          if (connection == nullptr || !connection->Lock()) continue;
          connection->Acquire();
          const uint64_t handle = ProxyRecords::StubDataOf(child)->handle;
          connection->Unlock();
          // If the list cannot grow, no holder exists to give the count back, so it is released at
          // once. The holders already collected are still served.
          try {
            holders.push_back({connection, handle});
          } catch (const std::bad_alloc&) {
            (void)connection->Release();
          }
        }
      });
      for (const Holder& holder : holders) {
        // The session may have gone since the holders were collected; that peer is then skipped.
        const objptr_t<DVSession> session = holder.connection->session();
        if (session != nullptr && ForConnection(*l.records, holder.connection, records, count, &sent)) {
          // Forward accepts only proxies and this object is local, so the header is built by hand
          // with the handle kept in the stub record as target.
          Header header;
          header.target = holder.handle;
          header.flags = kFlagRemoteApi;
          header.method = Method;
          const uint64_t values[] = {Word(sent.data()), sent.size() * sizeof(MessageHandlerRecord)};
          (void)InvokeOnSession(session.get(), header, types, values, {}, {}, l.tracer.get());
        }
        (void)holder.connection->Release();
      }
    }
  }
  const Entry saved = l.Saved(Index);
  if (saved == nullptr) return forwarded;
  return reinterpret_cast<dvcore::MessageHandlersFn>(saved)(object, records, count);
}

// Erases the signature for storage in a table. Whoever calls the entry must cast it back to its
// exact type, as calling through another type is undefined.
template <typename Fn>
Entry E(Fn fn) noexcept {
  return reinterpret_cast<Entry>(fn);
}

// The slot number appears both as the table index and as the template argument. They must match,
// or a hook would run the saved entry of a different slot. Slots not set here remain null.
ProxyHandlerTables MakeTables() noexcept {
  ProxyHandlerTables t;
  t.root[dvcore::kSysCreateObject] = E(&Create<dvcore::kSysCreateObject, kMethodCreateObject>);
  t.root[dvcore::kSysCreateObjectEx] = E(&Create<dvcore::kSysCreateObjectEx, kMethodCreateObjectEx>);
  t.root[dvcore::kSysCreateNamedObject] = E(&CreateNamed);
  t.root[dvcore::kSysAddMessageHandlers] = E(&Handlers<dvcore::kSysAddMessageHandlers, kMethodAddHandlers>);
  t.root[dvcore::kSysRemoveMessageHandlers] = E(&Handlers<dvcore::kSysRemoveMessageHandlers, kMethodRemoveHandlers>);
  t.proxy[dvcore::kSysGetPropertyBytes] = E(&GetBytes);
  t.proxy[dvcore::kSysCompleteObject] = E(&Complete);
  t.proxy[dvcore::kSysDestroyObject] = E(&Destroy);
  t.proxy[dvcore::kSysSetPropertyBytes] = E(&SetBytes);
  t.proxy[dvcore::kSysObjectEntry60] = E(&Entry60);
  t.proxy[dvcore::kSysObjectEntry66] = E(&Entry66);
  return t;
}

}  // namespace

void SetProxyHandlerLayer(IProxyHandlerLayer* layer) noexcept { g_layer.store(layer, std::memory_order_release); }

void SetCreationTargetResolver(ResolveCreationTargetFn resolve) noexcept {
  g_resolve.store(resolve, std::memory_order_release);
}

// Initialisation of the local static happens once even when threads race for it, and the returned
// reference stays valid for callers that keep it.
const ProxyHandlerTables& ProxyHandlers() noexcept {
  // Made on first use: the loaders' static tables are filled from it.
  static const ProxyHandlerTables tables = MakeTables();
  return tables;
}

// --- property handlers ---------------------------------------------------------------

legacy_result_t ProxyGetProperty(DravelObject* object, uint32_t id, void* out, uint32_t size) {
  if (out == nullptr) return dvcore::kInvalidArgument;
  const uint32_t kind = dvcore::PropertyKind(id);
  // Answered before a Layer is taken, so it works with no layer named and does not ask whether the
  // object is a proxy. In a larger buffer only the first four bytes are written.
  if (kind == kKindCodePage) {
    if (size < sizeof kProxyCodePage) return dvcore::kBufferTooSmall;
    std::memcpy(out, &kProxyCodePage, sizeof kProxyCodePage);
    return dvcore::kOk;
  }
  const Layer l;
  if (kind == dvcore::kKindObject) {
    if (size < sizeof(DravelObject*)) return dvcore::kInvalidArgument;
    // Cleared first, so the caller finds null rather than old bytes if the call fails. Copying by
    // memcpy puts no alignment demand on out.
    std::memset(out, 0, sizeof(DravelObject*));
    uint64_t handed = 0;
    const uint32_t types[] = {kKindU32, kOutObjectValue};
    const uint64_t values[] = {id, Word(&handed)};
    const legacy_result_t r = l.Forward(object, kFlagSystem, dvcore::kSysGetPointerProperty, types, values);
    if (dvcore::Failed(r)) return r;
    DravelObject* proxy = l.HandedBack(handed);
    // Handle 0 is a valid answer meaning no object and yields null with success. A non-zero handle
    // without a live proxy is an error.
    if (handed != 0 && proxy == nullptr) return Code(eLegacyNoConnection);
    std::memcpy(out, &proxy, sizeof proxy);
    return r;
  }
  const uint32_t types[] = {kKindU32, kOutValue};
  const uint64_t values[] = {id, Word(out), size};
  return l.Forward(object, kFlagSystem, dvcore::kSysGetPropertyBytes, types, values);
}

legacy_result_t ProxySetProperty(DravelObject* object, uint32_t id, const void* value, uint32_t size) {
  const Layer l;
  // Needed before the flag is touched, since only a proxy has that data. It also guarantees that
  // l.records is set for the object case below.
  if (!l.Proxy(object)) return Code(eLegacyNoConnection);
  if (id == kPropCloseRemotely) {
    uint8_t flag = 0;
    // Only the first byte is looked at, and any non-zero value is stored as 1. A null or empty
    // value clears the flag.
    if (value != nullptr && size != 0) flag = static_cast<const uint8_t*>(value)[0] != 0 ? 1 : 0;
    CloseRemotely(object).store(flag, std::memory_order_release);
    return dvcore::kOk;
  }
  if (dvcore::PropertyKind(id) == dvcore::kKindObject) {
    // The size must match a pointer exactly, whereas the get accepts a larger buffer.
    if (value == nullptr || size != sizeof(DravelObject*)) return dvcore::kInvalidArgument;
    DravelObject* referred = nullptr;
    std::memcpy(&referred, value, sizeof referred);
    ConnectionRef* connection = nullptr;
    uint64_t target = 0;
    // Checked even though the object is a proxy, because a proxy can be without a connection.
    if (!l.records->ConnectionOf(object, &connection, &target)) return Code(eLegacyNoConnection);
    // Handles belong to one connection, so the stub is made on the connection of the proxy being
    // set. That count can go before the call, as Forward looks up its own.
    const uint64_t handle = l.records->CreateProxyStub(connection, referred, false);
    (void)connection->Release();
    // The handle goes as a plain 64-bit number. Declared as an object, it would be taken for a
    // pointer and converted a second time.
    const uint32_t types[] = {kKindU32, kKindU64};
    const uint64_t values[] = {id, handle};
    return l.Forward(object, kFlagSystem, dvcore::kSysSetValueProperty, types, values);
  }
  // Always to the owner: the core's own entry would hand it back here.
  return ForwardSet(l, object, id, value, size);
}

}  // namespace zyn::legacy
