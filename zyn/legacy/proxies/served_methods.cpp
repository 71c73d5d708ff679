#include "zyn/legacy/proxies/served_methods.h"

#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "zyn/legacy/call_dispatch/call_dispatch.h"
#include "zyn/legacy/message_receive/message_receive.h"
#include "zyn/legacy/proxies/invoke.h"

namespace zyn::legacy {
namespace {

using dvcore::DravelObject;
using dvcore::Entry;
using dvcore::legacy_result_t;
using U = uint64_t;

using dvcore::kInvalidArgument;
using dvcore::kNotFound;
using dvcore::kNotSupported;
using dvcore::kOk;

constexpr legacy_result_t kNoProcess = static_cast<legacy_result_t>(eNotFound);

thread_local const ServingContext* t_context = nullptr;

legacy_result_t Code(result_t r) noexcept { return static_cast<legacy_result_t>(r); }

template <typename T>
T* At(U word) noexcept {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(word));
}
// Whether `n` bytes at `address` lie inside the call data being served.
bool Inside(const ServingContext* c, U address, size_t n) noexcept {
  if (c->callData == nullptr || address == 0) return false;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(c->callData);
  return address >= begin && n <= c->callSize && address - begin <= c->callSize - n;
}
// An out handle's slot: the value of a by-reference record of the call at
// least 8 bytes wide, so the handle never lands in another record.
bool OutHandleSlot(const ServingContext* c, U address) noexcept {
  return Inside(c, address, sizeof(uint64_t)) &&
         IsOutValueSlot(reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), sizeof(uint64_t));
}
// The word an object record's slot points to (the dispatch passes the
// address of the record's 8 value bytes; 0 when the record is absent).
// False when the slot is not an address inside the call data.
bool WordAt(const ServingContext* c, U slot, uint64_t* word) noexcept {
  *word = 0;
  if (slot == 0) return true;
  if (!Inside(c, slot, sizeof *word)) return false;
  std::memcpy(word, At<const void>(slot), sizeof *word);
  return true;
}
void PutWord(U slot, uint64_t word) noexcept { std::memcpy(At<void>(slot), &word, sizeof word); }

// The context with its records, or null (the method then refuses).
const ServingContext* Records() noexcept {
  const ServingContext* c = t_context;
  if (c == nullptr || c->records == nullptr || c->published == nullptr) return nullptr;
  return c;
}
const ServingContext* Layer() noexcept {
  const ServingContext* c = Records();
  return c != nullptr && c->layer != nullptr ? c : nullptr;
}

// The object a peer named, when it may be used: public (null stays null).
bool Public(const ServingContext* c, uint64_t word, DravelObject** out) noexcept {
  *out = At<DravelObject>(word);
  return c->published->IsPublic(*out, nullptr);
}
// The object of an object record's slot: kInvalidArgument for a slot that
// is not inside the call data, 0x800000D0 for an object that is not public.
legacy_result_t ObjectAt(const ServingContext* c, U slot, DravelObject** out) noexcept {
  uint64_t word = 0;
  *out = nullptr;
  if (!WordAt(c, slot, &word)) return kInvalidArgument;
  return Public(c, word, out) ? kOk : Code(eUnknownPublicObject);
}

DravelObject* Root(const ServingContext* c) noexcept { return c->records->root(); }

// The core's lock of an object for the served method (owner key of the layer).
bool LockObject(const ServingContext* c, DravelObject* object, bool lock) noexcept {
  return !dvcore::Failed(dvcore::SystemEntry<dvcore::LockForCallFn>(Root(c), dvcore::kSysLockForCall)(
      object, kLayerPluginId, lock ? 1u : 0u));
}

legacy_result_t SendToRoot(const ServingContext* c, uint32_t messageClass, const void* data, uint32_t size) noexcept {
  DravelObject* root = Root(c);
  if (root == nullptr) return Code(eLegacyNoConnection);
  (void)dvcore::SystemEntry<dvcore::SendMessageFn>(root, dvcore::kSysSendMessage)(root, messageClass, data, size);
  return kOk;
}

// --- the methods -------------------------------------------------------------------

legacy_result_t Unsupported(U) { return kNotSupported; }

legacy_result_t GetObject(U, U objectSlot, U name, U nameSize, U out) {
  const ServingContext* c = Records();
  if (c == nullptr || c->caller == nullptr) return Code(eLegacyNoConnection);
  if (!OutHandleSlot(c, out)) return kInvalidArgument;
  DravelObject* object = nullptr;
  if (const legacy_result_t r = ObjectAt(c, objectSlot, &object); r != kOk) return r;
  if (object == nullptr) {
    if (nameSize == 0 || nameSize > kMaxObjectName || !Inside(c, name, nameSize)) return kInvalidArgument;
    if (c->layer == nullptr) return Code(eLegacyNoConnection);
    // The name is read within its record: a NUL is optional, bytes past it are not read.
    const char* text = At<const char>(name);
    const std::string key(text, strnlen(text, static_cast<size_t>(nameSize)));
    object = c->layer->FindNamedObject(key.c_str());
    if (object == nullptr) return kNotFound;
    if (!c->published->IsPublic(object, nullptr)) return Code(eUnknownPublicObject);
  }
  if (!LockObject(c, object, true)) return Code(eLegacyNoConnection);
  const uint64_t handle = c->records->GiveObject(c->caller, object);
  (void)LockObject(c, object, false);
  if (handle == 0) return Code(eLegacyNoConnection);
  PutWord(out, handle);
  return kOk;
}

legacy_result_t ReleaseObject(U, U objectSlot) {
  const ServingContext* c = Records();
  if (c == nullptr || c->caller == nullptr) return Code(eLegacyNoConnection);
  DravelObject* object = nullptr;
  if (const legacy_result_t r = ObjectAt(c, objectSlot, &object); r != kOk) return r;
  if (object == nullptr) return kInvalidArgument;
  return Code(c->records->ReleaseGivenObject(c->caller, object));
}

legacy_result_t CreateProxyFor(U, U parentHandle, U addRef, U description, U size, U out) {
  const ServingContext* c = Records();
  if (c == nullptr || c->caller == nullptr) return Code(eLegacyNoConnection);
  DravelObject* parent = nullptr;
  if (!Public(c, parentHandle, &parent) || parent == nullptr) return Code(eUnknownPublicObject);
  if (size != sizeof(StubDescription) || !Inside(c, description, sizeof(StubDescription)) || !OutHandleSlot(c, out)) {
    return kInvalidArgument;
  }
  StubDescription d;
  std::memcpy(&d, At<const void>(description), sizeof d);
  ProxyInfo info;
  info.interfaceId = d.interfaceProperty;
  info.firstHandle = d.record;
  info.secondHandle = d.object;
  info.value = d.classProperty;
  const auto make = [&]() -> legacy_result_t {
    if (!LockObject(c, parent, true)) return Code(eLegacyNoConnection);
    DravelObject* proxy = nullptr;
    const result_t r = c->records->CreateProxyObject(c->caller, parent, addRef != 0, info, &proxy);
    (void)LockObject(c, parent, false);
    if (ZYN_FAILED(r)) return Code(r);
    PutWord(out, reinterpret_cast<uintptr_t>(proxy));
    return kOk;
  };
  // A parent that is one of the records' proxies could be closed meanwhile:
  // the proxies lock keeps it. The root (under which the peer makes its stub
  // records) is not taken under it: the peer asks with its connection's
  // lock held, and a close here takes the proxies lock before a connection's.
  if (!c->records->IsProxy(parent)) return make();
  return c->records->UnderProxiesLock(make);
}

legacy_result_t StubForProcess(U, U objectSlot, U processId, U out) {
  const ServingContext* c = Layer();
  if (c == nullptr) return Code(eLegacyNoConnection);
  if (!OutHandleSlot(c, out)) return kInvalidArgument;
  DravelObject* object = nullptr;
  if (const legacy_result_t r = ObjectAt(c, objectSlot, &object); r != kOk) return r;
  if (object == nullptr) return kInvalidArgument;
  ConnectionRef* connection = c->layer->ConnectionToProcess(static_cast<uint32_t>(processId));
  if (connection == nullptr) return kNoProcess;
  const uint64_t handle = c->records->CreateProxyStub(connection, object, true);
  (void)connection->Release();
  PutWord(out, handle);
  // No stub made is no object handed on, not a success with handle 0.
  return handle != 0 ? kOk : Code(eLegacyNoConnection);
}

// The handle converter of an imported state: the self handle is the object
// itself; any other value is taken only when it is a live proxy of the
// records (a peer's number is never kept as an address unchecked).
struct ImportContext {
  ProxyRecords* records;
};
legacy_result_t ConvertStoredHandle(DravelObject* object, uint64_t stored, uint64_t* value, void* context) {
  auto* c = static_cast<ImportContext*>(context);
  *value = 0;
  if (stored == kSelfHandle) {
    *value = reinterpret_cast<uintptr_t>(object);
  } else if (stored != 0) {
    (void)c->records->WithLiveRecord(stored, true, [&](DravelObject* proxy) {
      *value = reinterpret_cast<uintptr_t>(proxy);
      return sOk;
    });
  }
  return kOk;
}

legacy_result_t ImportState(U, U handle, U bytes, U size) {
  const ServingContext* c = Records();
  if (c == nullptr) return Code(eLegacyNoConnection);
  if (size != 0 && !Inside(c, bytes, static_cast<size_t>(size))) return kInvalidArgument;
  DravelObject* root = Root(c);
  // The proxy is checked and counted under the proxies lock, then read into
  // without it: the import and the mark set properties the proxy may
  // forward to its peer, whose own requests here take that lock. The count
  // and the hold keep the proxy meanwhile (the core's close of it waits for
  // the hold); each stored handle is checked under the lock as it is
  // converted.
  DravelObject* proxy = c->records->HoldProxy(handle);
  if (proxy == nullptr) return kOk;
  ImportContext context{c->records};
  const legacy_result_t imported = dvcore::SystemEntry<dvcore::ImportStateFn>(root, dvcore::kSysImportState)(
      proxy, dvcore::kStateMode, At<const uint8_t>(bytes), static_cast<uint32_t>(size), &ConvertStoredHandle,
      &context);
  // Marked only when the state was taken: a state the core refused is not the object's.
  if (!dvcore::Failed(imported)) {
    (void)dvcore::SystemEntry<dvcore::SetNumberPropertyFn>(root, dvcore::kSysSetNumberProperty)(
        proxy, kPropStateImported, 1);
  }
  c->records->LetGoProxy(proxy);
  return kOk;
}

template <result_t (ProxyRecords::*Op)(uint64_t) noexcept>
legacy_result_t OnRecord(U, U handle) {
  const ServingContext* c = Records();
  if (c == nullptr) return Code(eLegacyNoConnection);
  return Code((c->records->*Op)(handle));
}

template <size_t Index>
legacy_result_t CreateUnder(U target, U outSlot, U interfaceId, U pluginId, U) {
  const ServingContext* c = Records();
  if (c == nullptr) return Code(eLegacyNoConnection);
  DravelObject* parent = nullptr;
  if (!Public(c, target, &parent) || parent == nullptr) return Code(eUnknownPublicObject);
  if (!OutHandleSlot(c, outSlot)) return kInvalidArgument;
  DravelObject* made = nullptr;
  const legacy_result_t r = dvcore::SystemEntry<dvcore::CreateObjectFn>(Root(c), Index)(
      parent, static_cast<uint32_t>(interfaceId), static_cast<uint32_t>(pluginId), &made);
  if (dvcore::Failed(r)) return r;
  PutWord(outSlot, reinterpret_cast<uintptr_t>(made));  // the dispatch hands it back as a stub
  return r;
}

template <size_t Index>
legacy_result_t HandlerRecords(U target, U bytes, U size) {
  const ServingContext* c = Layer();
  if (c == nullptr) return Code(eLegacyNoConnection);
  const size_t count = static_cast<size_t>(size) / sizeof(dvcore::MessageHandlerRecord);
  if (count != 0 && !Inside(c, bytes, count * sizeof(dvcore::MessageHandlerRecord))) return kInvalidArgument;
  std::vector<dvcore::MessageHandlerRecord> records;
  try {
    records.resize(count);
  } catch (...) {
    return Code(eOutOfMemory);
  }
  if (count != 0) std::memcpy(records.data(), At<const void>(bytes), count * sizeof(dvcore::MessageHandlerRecord));
  for (const dvcore::MessageHandlerRecord& record : records) {
    DravelObject* object = nullptr;
    if (!Public(c, record.object, &object)) return Code(eUnknownPublicObject);
  }
  const Entry saved = c->layer->SavedRootEntry(Index);
  if (saved == nullptr) return kNotSupported;
  return reinterpret_cast<dvcore::MessageHandlersFn>(saved)(At<DravelObject>(target), records.data(),
                                                            static_cast<uint32_t>(count));
}

// Delivers what methods 13 and 14 carry, the three objects checked first.
legacy_result_t Deliver(const ServingContext* c, U target, ServedMessage& m, U sender, U context, U receiver) {
  for (auto [slot, out] : {std::pair{sender, &m.sender}, {context, &m.context}, {receiver, &m.receiver}}) {
    if (const legacy_result_t r = ObjectAt(c, slot, out); r != kOk) return r;
  }
  if (m.messageClass == kMessageManager || m.messageClass == kMessageRemoteGlobal) {
    return c->layer->OnManagerMessage(m);
  }
  DravelObject* object = nullptr;
  if (!Public(c, target, &object) || object == nullptr) return Code(eUnknownPublicObject);
  DravelObject* root = Root(c);
  if (root->system[dvcore::kSysDeliverMessage] != nullptr) {
    // The whole message where the core takes it: id and objects too.
    const uint32_t size = m.size;
    const uint32_t* sizePointer = m.size == kSerializedMessageSize ? kSerializableMessage
                                  : m.data != nullptr              ? &size
                                                                   : nullptr;
    return dvcore::SystemEntry<dvcore::DeliverMessageFn>(root, dvcore::kSysDeliverMessage)(
        object, m.messageClass, m.messageId, m.sender, m.context, m.receiver, m.data, sizePointer);
  }
  return dvcore::SystemEntry<dvcore::SendMessageFn>(root, dvcore::kSysSendMessage)(object, m.messageClass, m.data,
                                                                                   m.size);
}

legacy_result_t Message(U target, U cls, U id, U sender, U context, U receiver, U buffer, U sizeField) {
  const ServingContext* c = Layer();
  if (c == nullptr) return Code(eLegacyNoConnection);
  ServedMessage m;
  m.messageClass = static_cast<uint32_t>(cls);
  m.messageId = static_cast<uint32_t>(id);
  if (buffer != 0) {
    // The size slot is the address of the record's size field (20 bytes
    // before its value) or, without that flag, the size itself.
    uint64_t size = sizeField;
    if (sizeField == buffer - 20 && Inside(c, sizeField, sizeof(uint32_t))) {
      uint32_t field = 0;
      std::memcpy(&field, At<const void>(sizeField), sizeof field);
      size = field;
    }
    if (size > c->callSize || !Inside(c, buffer, static_cast<size_t>(size))) return kInvalidArgument;
    m.data = At<const void>(buffer);
    m.size = static_cast<uint32_t>(size);
  }
  return Deliver(c, target, m, sender, context, receiver);
}

legacy_result_t SerializableMessage(U target, U cls, U id, U sender, U context, U receiver, U rebuiltSlot) {
  const ServingContext* c = Layer();
  if (c == nullptr) return Code(eLegacyNoConnection);
  // The dispatch's slot of the object it rebuilt from the record (never a
  // number a peer sent in its place).
  if (!IsRebuiltObjectSlot(At<const void>(rebuiltSlot))) return kInvalidArgument;
  ServedMessage m;
  m.messageClass = static_cast<uint32_t>(cls);
  m.messageId = static_cast<uint32_t>(id);
  std::memcpy(&m.data, At<const void>(rebuiltSlot), sizeof m.data);  // null when it could not be rebuilt
  m.size = kSerializedMessageSize;
  return Deliver(c, target, m, sender, context, receiver);
}

legacy_result_t RootPrepared(U) {
  const ServingContext* c = Layer();
  if (c == nullptr) return Code(eLegacyNoConnection);
  c->layer->MarkRootPrepared();
  return kOk;
}

legacy_result_t CloseRequest(U) {
  const ServingContext* c = Records();
  if (c == nullptr) return Code(eLegacyNoConnection);
  return SendToRoot(c, kMessagePeerRunDown, nullptr, 0);
}

legacy_result_t RootMessage(U, U cls, U data, U size) {
  const ServingContext* c = Records();
  if (c == nullptr) return Code(eLegacyNoConnection);
  if (data == 0 || size == 0) return kOk;
  if (!Inside(c, data, static_cast<size_t>(size))) return kInvalidArgument;
  return SendToRoot(c, static_cast<uint32_t>(cls), At<const void>(data), static_cast<uint32_t>(size));
}

template <typename Fn>
Entry E(Fn fn) noexcept {
  return reinterpret_cast<Entry>(fn);
}

const std::array<Entry, kRemoteApiMethodCount> kTable = [] {
  std::array<Entry, kRemoteApiMethodCount> t{};
  t[0] = E(&Unsupported);
  t[kMethodGetObject] = E(&GetObject);
  t[kMethodReleaseObject] = E(&ReleaseObject);
  t[3] = E(&CreateProxyFor);
  t[kMethodStubForProcess] = E(&StubForProcess);
  t[kMethodImportState] = E(&ImportState);
  t[6] = E(&OnRecord<&ProxyRecords::PeerAddReference>);
  t[7] = E(&OnRecord<&ProxyRecords::PeerCloseProxy>);
  t[8] = E(&OnRecord<&ProxyRecords::PeerCloseStub>);
  t[kMethodCreateObject] = E(&CreateUnder<dvcore::kSysCreateObject>);
  t[kMethodCreateObjectEx] = E(&CreateUnder<dvcore::kSysCreateObjectEx>);
  t[kMethodAddHandlers] = E(&HandlerRecords<dvcore::kSysAddMessageHandlers>);
  t[kMethodRemoveHandlers] = E(&HandlerRecords<dvcore::kSysRemoveMessageHandlers>);
  t[kMethodMessage] = E(&Message);
  t[kMethodSerializableMessage] = E(&SerializableMessage);
  t[kMethodRootPrepared] = E(&RootPrepared);
  t[kMethodCloseRequest] = E(&CloseRequest);
  t[kMethodRootMessage] = E(&RootMessage);
  t[18] = E(&Unsupported);
  return t;
}();

}  // namespace

ServingScope::ServingScope(const ServingContext& context) noexcept : m_context(context), m_previous(t_context) {
  t_context = &m_context;
}

ServingScope::~ServingScope() { t_context = m_previous; }

const Entry* ServedRecordMethods() noexcept { return kTable.data(); }

}  // namespace zyn::legacy
