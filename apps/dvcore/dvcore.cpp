// dvcore.dll: our stand-in of the older framework's core module, loaded by
// its literal name. See README.md for what it models.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "zyn/legacy/core_contract/core_contract.h"

using namespace zyn::legacy::dvcore;

namespace {

// Implements an in-process object core that plug-ins drive through tables of function pointers.
// DravelLoad builds one Core, fills its tables and hands out a root object. Interfaces are then
// registered on the root, and objects are created from them as a tree of Records. Entry points
// take a DravelObject, which Lock turns into a live Record while taking the core's mutex. Plug-in
// code such as handlers, events and converters runs with that mutex released, so pointers it needs
// are copied first. Subtrees can be written to bytes and rebuilt, and DravelUnload ends the tree
// and then the core.
constexpr uint32_t kRecordMagic = 0x44564F42u;  // "BOVD"
// MayHandToPeer reads this property from the stored values; an object without it may be handed
// over.
constexpr uint32_t kPropLocalOnly = 0x20400F01u;
constexpr uint32_t kDefaultTraceLevel = 500;

// One stored property value as raw bytes. The kind follows from the property id, and the byte
// count is part of the contract: GetBytes refuses a read whose size differs from it.
struct Value {
  uint32_t kind = 0;
  std::vector<uint8_t> bytes;
};

// What a registration leaves behind. Each Record takes its own copy of this struct, but the three
// table pointers are borrowed, so the registering plug-in must keep its tables in place for as
// long as objects of the interface exist.
struct InterfaceRecord {
  uint32_t pluginId = 0;
  uint32_t interfaceId = 0;
  const Entry* internal = nullptr;
  // May be null, in which case NewRecord points the object at the core's noMethods table.
  Entry* methods = nullptr;
  const PropertyEntry* properties = nullptr;
  uint32_t propertyCount = 0;
  uint32_t objectSize = 0;
  bool server = false;
};

struct Core;

// The core's side of one object. Callers hold the address of the embedded `object`, whose `record`
// field leads back here, so a Record must stay at one address for its whole life. The parent and
// child pointers do not own anything; membership in Core::live decides whether a record still
// exists.
struct Record {
  uint32_t magic = kRecordMagic;
  Core* core = nullptr;
  DravelObject object{};
  InterfaceRecord iface;
  std::string name;
  Record* parent = nullptr;
  std::vector<Record*> children;
  std::map<uint32_t, Value> properties;
  // The object's own data block. object.data points into this buffer, so resizing the vector after
  // NewRecord would leave that pointer dangling.
  std::vector<uint8_t> data;
  // Owner key of the call lock, zero exactly when lockCount is zero. LockForCall keeps the pair in
  // step and refuses zero as a key.
  uint64_t lockOwner = 0;
  uint32_t lockCount = 0;
};

struct Core {
  // Records still live when a core is dropped unused.
  ~Core();
  // Not recursive: code that calls out to a plug-in must release it first, or a callback that
  // enters the core again on the same thread would block on itself.
  std::mutex mu;
  // Shared by every object of this core through object.system. Slots that FillTables does not set
  // stay null.
  Entry system[kSystemTableEntries] = {};
  Entry rootMethods[kRootMethodEntries] = {};
  Entry noMethods[kRootMethodEntries] = {};
  Entry serverMethods[kRootMethodEntries] = {};
  // Also a member of `live`, so Lock accepts it like other objects.
  Record* root = nullptr;
  std::set<Record*> live;                          // guarded by mu
  std::map<uint64_t, InterfaceRecord> interfaces;  // guarded by mu
  std::map<std::string, uint32_t> customByName;    // guarded by mu
  std::map<uint32_t, std::string> customById;      // guarded by mu
  uint32_t nextCustom = 0x100;                     // guarded by mu
};

// Deletes the records without closing events. DravelUnload has emptied `live` by the time it
// deletes the core, so this loop has work only when DravelLoad drops a core that lost the race to
// be the process's one core.
Core::~Core() {
  for (Record* r : live) delete r;
}

// The core the trace function writes through (one core per process).
std::atomic<Core*> g_core{nullptr};

// Plug-in id in the high half, interface id in the low half, so equal interface ids of two
// plug-ins do not collide: plug-in 2 with interface 5 gives 0x0000000200000005.
uint64_t Key(uint32_t plugin, uint32_t iface) { return (uint64_t{plugin} << 32) | iface; }

// The record of `object` when it is a live object of its core; the core's
// lock is taken into `lock`.
Record* Lock(DravelObject* object, std::unique_lock<std::mutex>& lock) {
  if (object == nullptr || object->record == nullptr) return nullptr;
  auto* r = static_cast<Record*>(object->record);
  if (r->magic != kRecordMagic || r->core == nullptr) return nullptr;
  // The mutex must be held before `live` is consulted, since another thread may be destroying the
  // object. It stays held in the caller's `lock` after return, which keeps the record alive until
  // the caller releases it.
  lock = std::unique_lock<std::mutex>(r->core->mu);
  return r->core->live.count(r) != 0 ? r : nullptr;
}

// --- little-endian byte records (the core's own state format) -------------------

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  // Lowest byte first whatever the host's byte order: 500, which is 0x1F4, becomes F4 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// A cursor over borrowed bytes. A read that asks for more than is left returns false and moves
// nothing, so a length taken from the input cannot carry `p` past the end.
struct Reader {
  const uint8_t* p;
  size_t left;
  bool Get32(uint32_t* v) {
    if (left < 4) return false;
    *v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    p += 4;
    left -= 4;
    return true;
  }
  bool Bytes(size_t n, std::vector<uint8_t>* out) {
    // Compares against the remaining count and not against `p + n`, which could overflow for a
    // huge n.
    if (left < n) return false;
    out->assign(p, p + n);
    p += n;
    left -= n;
    return true;
  }
};

// Properties that make sense in another process (no pointers, no handlers).
bool Portable(uint32_t kind) { return kind != kKindPointer && kind != kKindHandler; }

// What an export is given: the object converter, the property filter and
// their context (all null for serialising and measuring).
struct ExportCallbacks {
  ObjectConverterFn converter = nullptr;
  PropertyFilterFn filter = nullptr;
  void* context = nullptr;
};

// The properties `r` writes, their object values as the converter's handles.
// The callbacks run without the lock: the values are copied first.
std::vector<std::pair<uint32_t, Value>> StateOf(const Record* r, const ExportCallbacks& callbacks,
                                                std::unique_lock<std::mutex>* lock) {
  // Copies, not references: once the lock is released below, another thread may change or erase
  // the entries in r->properties.
  std::vector<std::pair<uint32_t, Value>> kept;
  for (const auto& [id, v] : r->properties) {
    if (Portable(v.kind)) kept.emplace_back(id, v);
  }
  // Without callbacks the lock is held throughout. Object values are pointers of this process, so
  // eight zero bytes take their place and keep the size that ReadState demands.
  if (callbacks.filter == nullptr && callbacks.converter == nullptr) {
    for (auto& [id, v] : kept) {
      if (v.kind == kKindObject) v.bytes.assign(8, 0);
    }
    return kept;
  }
  DravelObject* object = const_cast<DravelObject*>(&r->object);
  // The filter and converter belong to the caller and may call back into the core, which would
  // deadlock on the mutex if it were still held.
  if (lock != nullptr) lock->unlock();
  std::vector<std::pair<uint32_t, Value>> out;
  for (auto& [id, v] : kept) {
    // Any answer other than kOk leaves this property out of the result. The filter sees an object
    // value as the original pointer bytes, before conversion.
    if (callbacks.filter != nullptr &&
        callbacks.filter(object, id, v.bytes.empty() ? nullptr : v.bytes.data(), callbacks.context) != kOk) {
      continue;
    }
    if (v.kind == kKindObject) {
      DravelObject* referred = nullptr;
      if (v.bytes.size() == sizeof referred) std::memcpy(&referred, v.bytes.data(), sizeof referred);
      // Stays zero when there is no converter or when it writes nothing, because its result code
      // is not looked at.
      uint64_t handle = 0;
      if (callbacks.converter != nullptr) (void)callbacks.converter(object, referred, &handle, callbacks.context);
      v.bytes.resize(8);
      std::memcpy(v.bytes.data(), &handle, 8);
    }
    out.emplace_back(id, std::move(v));
  }
  // Gives the lock back in the state the caller passed it in.
  if (lock != nullptr) lock->lock();
  return out;
}

// Layout: the tag DVST, a count, then id, byte length and bytes for each value. One number
// property makes 4 + 4 + 4 + 4 + 4 = 20 bytes. The kind is not written, since ReadState derives it
// again from the id.
void WriteValues(const std::vector<std::pair<uint32_t, Value>>& values, std::vector<uint8_t>& out) {
  out.insert(out.end(), {'D', 'V', 'S', 'T'});
  Put32(out, static_cast<uint32_t>(values.size()));
  for (const auto& [id, v] : values) {
    Put32(out, id);
    Put32(out, static_cast<uint32_t>(v.bytes.size()));
    out.insert(out.end(), v.bytes.begin(), v.bytes.end());
  }
}

// Empty callbacks take the early return in StateOf, so passing no lock is correct here: the
// caller's lock is never dropped in the middle of a tree walk.
void WriteState(const Record* r, std::vector<uint8_t>& out) { WriteValues(StateOf(r, {}, nullptr), out); }

// Counterpart of WriteValues. A repeated id keeps its last value. On false, `out` may already hold
// the values read so far, so callers read into a temporary map and discard it.
bool ReadState(Reader& in, std::map<uint32_t, Value>* out) {
  std::vector<uint8_t> magic;
  uint32_t count = 0;
  if (!in.Bytes(4, &magic) || std::memcmp(magic.data(), "DVST", 4) != 0 || !in.Get32(&count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t id = 0, size = 0;
    Value v;
    if (!in.Get32(&id) || !in.Get32(&size) || !in.Bytes(size, &v.bytes)) return false;
    v.kind = PropertyKind(id);
    // Pointers and handlers are refused because they mean nothing outside the process that wrote
    // them. The size checks uphold what later code relies on, such as ImportState copying exactly
    // eight bytes of an object value.
    if (!Portable(v.kind) || (v.kind == kKindNumber && size != 4) || (v.kind == kKindString && size % 2 != 0) ||
        (v.kind == kKindObject && size != 8)) {
      return false;
    }
    (*out)[id] = std::move(v);
  }
  return true;
}

// Writes the object before its children, recursively, and ReadObject must read the fields in the
// same order. The interface id comes before the plug-in id, and the name has a length but no
// terminator. The caller holds the core's lock so that the tree cannot change meanwhile.
void WriteObject(const Record* r, std::vector<uint8_t>& out) {
  out.insert(out.end(), {'D', 'V', 'S', 'O'});
  Put32(out, r->iface.interfaceId);
  Put32(out, r->iface.pluginId);
  Put32(out, static_cast<uint32_t>(r->name.size()));
  out.insert(out.end(), r->name.begin(), r->name.end());
  WriteState(r, out);
  Put32(out, static_cast<uint32_t>(r->children.size()));
  for (const Record* c : r->children) WriteObject(c, out);
}

// --- object life ------------------------------------------------------------------

Record* NewRecord(Core* core, const InterfaceRecord& iface, Record* parent, const char* name) {
  // Needs the core's lock held by the caller, since it changes `live` and the parent's child list.
  // It raises no event; announcing the object is left to CompleteObject or Deserialize.
  auto r = std::make_unique<Record>();
  r->core = core;
  r->iface = iface;
  r->name = name != nullptr ? name : "";
  r->parent = parent;
  r->data.assign(iface.objectSize, 0);
  // Objects without a method table still get a valid pointer, to a table whose entries start out
  // null.
  r->object.methods = iface.methods != nullptr ? iface.methods : core->noMethods;
  r->object.system = core->system;
  // An interface with objectSize 0 gives its objects a null data pointer.
  r->object.data = r->data.empty() ? nullptr : r->data.data();
  r->object.record = r.get();
  Record* raw = r.release();
  core->live.insert(raw);
  if (parent != nullptr) parent->children.push_back(raw);
  return raw;
}

// Post-order: children before their parents.
void Subtree(Record* r, std::vector<Record*>& out) {
  // For a root with children A and B, where A has a child A1, the result is A1, A, B, root. The
  // lock must be held, as the child lists are read.
  for (Record* c : r->children) Subtree(c, out);
  out.push_back(r);
}

// A missing table or an empty slot counts as success, so a plug-in supplies only the events it
// cares about. Call it with the lock released.
legacy_result_t CallEvent(const InterfaceRecord& iface, size_t entry, DravelObject* object) {
  if (iface.internal == nullptr || iface.internal[entry] == nullptr) return kOk;
  return reinterpret_cast<ObjectEventFn>(iface.internal[entry])(object);
}

// Ends `r` and everything below it; closing events run without the lock.
void DestroyTree(Core* core, Record* r, std::unique_lock<std::mutex>& lock) {
  // The whole order is collected before anything is changed, because the child lists go away with
  // the records.
  std::vector<Record*> order;
  Subtree(r, order);
  // Only the top of the subtree must be unlinked, since its parent outlives it; the links inside
  // the subtree vanish together.
  if (r->parent != nullptr) {
    auto& siblings = r->parent->children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), r), siblings.end());
  }
  // Taken out of `live` before the lock is released, so no other call can reach these objects any
  // more. It also means that a closing event gets kInvalidArgument if it passes its own object
  // back to the core.
  for (Record* x : order) core->live.erase(x);
  lock.unlock();
  for (Record* x : order) {
    (void)CallEvent(x->iface, kInternalObjectClosing, &x->object);
    delete x;
  }
  // Callers expect the lock held on return; DravelUnload reads the root's child list again
  // straight afterwards.
  lock.lock();
}

// Creates the object but does not raise its initialised event: the caller sets properties first
// and then calls CompleteObject. On failure `*out` is null, provided `out` itself is not.
legacy_result_t Create(DravelObject* parent, uint32_t interfaceId, uint32_t pluginId, const char* name,
                       DravelObject** out) {
  if (out == nullptr) return kInvalidArgument;
  *out = nullptr;
  std::unique_lock<std::mutex> lock;
  Record* p = Lock(parent, lock);
  if (p == nullptr) return kInvalidArgument;
  auto it = p->core->interfaces.find(Key(pluginId, interfaceId));
  if (it == p->core->interfaces.end() && interfaceId == kServerObjectInterface) {
    // The core's own server interface, for whichever plug-in asks.
    InterfaceRecord server;
    // Stored in the registry, so the next request finds it directly. A plug-in's own registration
    // under the same key is found first and wins, but one attempted after this point gets
    // kAlreadyExists.
    server.pluginId = pluginId;
    server.interfaceId = interfaceId;
    server.methods = p->core->serverMethods;
    server.server = true;
    it = p->core->interfaces.emplace(Key(pluginId, interfaceId), server).first;
  }
  // The parent exists but nobody has registered this pair of plug-in and interface.
  if (it == p->core->interfaces.end()) return kNotFound;
  *out = &NewRecord(p->core, it->second, p, name)->object;
  return kOk;
}

// --- properties -------------------------------------------------------------------

// The table entry serving `id` for `r`: a field, or the "any other" handlers.
const PropertyEntry* TableEntry(const Record* r, uint32_t id) {
  // An exact match wins wherever it stands in the table, so the fallback is only remembered until
  // the loop ends. Callers compare the entry's id with `id` to tell the two cases apart.
  const PropertyEntry* other = nullptr;
  for (uint32_t i = 0; i < r->iface.propertyCount; ++i) {
    const PropertyEntry& e = r->iface.properties[i];
    if (e.id == id) return &e;
    if (e.id == kPropAnyOther) other = &e;
  }
  return other;
}

// Looks in three places in order: a field of the object's data block, a getter from the property
// table, then the stored values. The first two hide a stored value of the same id.
legacy_result_t GetBytes(DravelObject* object, uint32_t id, void* out, uint32_t size) {
  std::unique_lock<std::mutex> lock;
  Record* r = Lock(object, lock);
  if (r == nullptr || out == nullptr) return kInvalidArgument;
  if (const PropertyEntry* e = TableEntry(r, id)) {
    if (e->id == id && e->size != 0) {
      // The sum is made in 64 bits: offset 0xFFFFFFFC plus size 8 would wrap to 4 in 32 bits and
      // pass the bounds check.
      if (e->size != size || uint64_t{e->offset} + e->size > r->data.size()) return kInvalidArgument;
      std::memcpy(out, r->data.data() + e->offset, size);
      return kOk;
    }
    if (e->get != nullptr) {
      // The getter is copied out while the record is protected, then runs unlocked so that it can
      // use the core itself.
      auto get = e->get;
      lock.unlock();
      return get(object, id, out, size);
    }
  }
  auto it = r->properties.find(id);
  if (it == r->properties.end()) return kNotFound;
  if (it->second.bytes.size() != size) return kInvalidArgument;
  std::memcpy(out, it->second.bytes.data(), size);
  return kOk;
}

// Mirrors the lookup order of GetBytes, so a value written here is read back from the same place.
legacy_result_t SetBytes(DravelObject* object, uint32_t id, const void* value, uint32_t size) {
  std::unique_lock<std::mutex> lock;
  Record* r = Lock(object, lock);
  if (r == nullptr || (value == nullptr && size != 0)) return kInvalidArgument;
  if (const PropertyEntry* e = TableEntry(r, id)) {
    if (e->id == id && e->size != 0) {
      if (e->size != size || uint64_t{e->offset} + e->size > r->data.size()) return kInvalidArgument;
      // Writes straight into the block that object.data points to, so the plug-in sees the new
      // field value without a call.
      std::memcpy(r->data.data() + e->offset, value, size);
      return kOk;
    }
    if (e->set != nullptr) {
      auto set = e->set;
      lock.unlock();
      return set(object, id, value, size);
    }
  }
  Value v;
  // The kind comes from the id alone. An existing value is replaced whole, including its size.
  v.kind = PropertyKind(id);
  const auto* bytes = static_cast<const uint8_t*>(value);
  v.bytes.assign(bytes, bytes + size);
  r->properties[id] = std::move(v);
  return kOk;
}

legacy_result_t GetPointerProperty(DravelObject* object, uint32_t id, void** out) {
  return GetBytes(object, id, out, sizeof(void*));
}
// The kinds of 4-byte values that entries 4 and 10 read and set.
bool FourByteKind(uint32_t kind) { return kind == kKindNumber || kind == 6 || kind == 14 || kind == 20; }

legacy_result_t GetNumberProperty(DravelObject* object, uint32_t id, uint32_t* out) {
  // The id must name a four-byte kind; anything else is refused before the object is even looked
  // at.
  if (!FourByteKind(PropertyKind(id))) return kInvalidArgument;
  return GetBytes(object, id, out, sizeof(uint32_t));
}
legacy_result_t SetNumberProperty(DravelObject* object, uint32_t id, uint32_t value) {
  if (!FourByteKind(PropertyKind(id))) return kInvalidArgument;
  return SetBytes(object, id, &value, sizeof value);
}
legacy_result_t SetValueProperty(DravelObject* object, uint32_t id, uint64_t value) {
  return SetBytes(object, id, &value, sizeof value);
}
legacy_result_t SetPointerProperty(DravelObject* object, uint32_t id, void* value) {
  const uint32_t kind = PropertyKind(id);
  if (kind != kKindPointer && kind != kKindHandler) return kInvalidArgument;
  // Null means removal: the stored entry is erased, and that succeeds even if there was none.
  // Deliver then finds no handler for that message class. A setter in the property table is not
  // called on this path.
  if (value == nullptr) {
    std::unique_lock<std::mutex> lock;
    Record* r = Lock(object, lock);
    if (r == nullptr) return kInvalidArgument;
    r->properties.erase(id);
    return kOk;
  }
  return SetBytes(object, id, &value, sizeof value);
}
legacy_result_t SetStringProperty(DravelObject* object, uint32_t id, const char16_t* text, uint32_t length,
                                  uint32_t codePage) {
  if (PropertyKind(id) != kKindString || codePage != 1200 || (text == nullptr && length != 0)) return kInvalidArgument;
  // `length` counts UTF-16 units and storage counts bytes, so five units take ten bytes. No
  // terminator is stored.
  return SetBytes(object, id, text, length * 2);
}
// Reads stored values only and does not consult the interface's property table.
legacy_result_t GetStringProperty(DravelObject* object, uint32_t id, char16_t* buffer, uint32_t capacity,
                                  uint32_t* length) {
  if (PropertyKind(id) != kKindString || length == nullptr) return kInvalidArgument;
  std::unique_lock<std::mutex> lock;
  Record* r = Lock(object, lock);
  if (r == nullptr) return kInvalidArgument;
  auto it = r->properties.find(id);
  if (it == r->properties.end()) return kNotFound;
  const uint32_t units = static_cast<uint32_t>(it->second.bytes.size() / 2);
  *length = units;
  // The length has been reported by now, so a call with a null buffer serves to measure. It
  // excludes the terminator: for "abc" it is 3, a capacity of 3 is refused and 4 succeeds.
  if (buffer == nullptr || capacity < units + 1) return kBufferTooSmall;
  std::memcpy(buffer, it->second.bytes.data(), units * 2);
  buffer[units] = u'\0';
  return kOk;
}

legacy_result_t Configure(DravelObject* object, uint32_t key, uint32_t value, uint32_t /*extra*/) {
  if (key != kConfigTraceLevel) return kInvalidArgument;
  return SetNumberProperty(object, kPropTraceLevel, value);
}

// --- tree, messages, locks ---------------------------------------------------------

legacy_result_t ChildCount(DravelObject* object, uint32_t* count) {
  std::unique_lock<std::mutex> lock;
  Record* r = Lock(object, lock);
  if (r == nullptr || count == nullptr) return kInvalidArgument;
  *count = static_cast<uint32_t>(r->children.size());
  return kOk;
}
// Children are in creation order. Destroying one shifts the later ones down, so an index is good
// only until the tree changes.
legacy_result_t ChildAt(DravelObject* object, uint32_t index, DravelObject** child) {
  std::unique_lock<std::mutex> lock;
  Record* r = Lock(object, lock);
  if (r == nullptr || child == nullptr) return kInvalidArgument;
  if (index >= r->children.size()) return kNotFound;
  *child = &r->children[index]->object;
  return kOk;
}
// Objects live in the caller's process, so the call target is the object itself.
legacy_result_t GetCallTarget(DravelObject* object, DravelObject** target) {
  std::unique_lock<std::mutex> lock;
  if (Lock(object, lock) == nullptr || target == nullptr) return kInvalidArgument;
  *target = object;
  return kOk;
}
legacy_result_t CreateObject(DravelObject* parent, uint32_t interfaceId, uint32_t pluginId, DravelObject** out) {
  return Create(parent, interfaceId, pluginId, nullptr, out);
}
legacy_result_t CreateNamedObject(DravelObject* parent, uint32_t interfaceId, uint32_t pluginId, const char* name,
                                  DravelObject** out) {
  return Create(parent, interfaceId, pluginId, name, out);
}
// Raises the initialised event and returns the plug-in's answer. The interface is copied in the
// inner block so that the lock is gone by the time the event runs.
legacy_result_t CompleteObject(DravelObject* object) {
  InterfaceRecord iface;
  {
    std::unique_lock<std::mutex> lock;
    Record* r = Lock(object, lock);
    if (r == nullptr) return kInvalidArgument;
    iface = r->iface;
  }
  return CallEvent(iface, kInternalObjectInitialised, object);
}
legacy_result_t Implements(DravelObject* object, uint32_t interfaceId) {
  std::unique_lock<std::mutex> lock;
  Record* r = Lock(object, lock);
  if (r == nullptr) return kInvalidArgument;
  return r->iface.interfaceId == interfaceId ? kTrue : kFalse;
}
legacy_result_t MayHandToPeer(DravelObject* object) {
  std::unique_lock<std::mutex> lock;
  Record* r = Lock(object, lock);
  if (r == nullptr) return kInvalidArgument;
  auto it = r->properties.find(kPropLocalOnly);
  // Absent, not four bytes long, or zero in its first byte: each counts as not local, so the
  // object may be handed over.
  const bool local = it != r->properties.end() && it->second.bytes.size() == 4 && it->second.bytes[0] != 0;
  return local ? kFalse : kTrue;
}
legacy_result_t DestroyObject(DravelObject* object) {
  std::unique_lock<std::mutex> lock;
  Record* r = Lock(object, lock);
  // The root is refused here because the core depends on it; only DravelUnload ends it.
  if (r == nullptr || r == r->core->root) return kInvalidArgument;
  DestroyTree(r->core, r, lock);
  return kOk;
}

// A message in its whole form (what entry 10 of an interface receives).
struct Message {
  uint32_t messageClass = 0;
  uint32_t messageId = 0;
  DravelObject* sender = nullptr;
  DravelObject* context = nullptr;
  DravelObject* receiver = nullptr;
  const void* buffer = nullptr;
  const uint32_t* size = nullptr;  // all ones: a serializable object in the buffer's place
};
// A marker address that is only compared, never read through. Code handling a Message must test
// for it before dereferencing `size`.
const uint32_t* const kSerializedSize = reinterpret_cast<const uint32_t*>(~uintptr_t{0});

// The short form of entries 28 and 29: id 0, no objects, the data as the
// buffer and the parameter as its size.
Message ShortMessage(uint32_t messageClass, const void* data, const uint32_t* parameter) {
  return Message{messageClass, 0, nullptr, nullptr, nullptr, data, parameter};
}

// Delivers one message to `r`'s handlers: the handler property of the
// message class (the buffer and its size), then the interface's
// message-received entry (the whole message). Called with the lock held;
// calls them after giving it up.
legacy_result_t Deliver(Record* r, const Message& m, std::unique_lock<std::mutex>& lock) {
  // The message class doubles as the id of the property holding its handler. Both targets are
  // fetched under the lock, because a callback may destroy this record; after the unlock the code
  // works from these copies and no longer touches `r`.
  MessageHandler handler = nullptr;
  auto it = r->properties.find(m.messageClass);
  if (it != r->properties.end() && it->second.kind == kKindHandler && it->second.bytes.size() == sizeof handler) {
    std::memcpy(&handler, it->second.bytes.data(), sizeof handler);
  }
  MessageReceivedFn received = nullptr;
  if (r->iface.internal != nullptr && r->iface.internal[kInternalMessageReceived] != nullptr) {
    received = reinterpret_cast<MessageReceivedFn>(r->iface.internal[kInternalMessageReceived]);
  }
  DravelObject* object = &r->object;
  lock.unlock();
  if (handler != nullptr) {
    // The handler takes a plain size, so a null pointer becomes 0, the marker becomes all ones,
    // and anything else is read through. The received entry below gets the pointer unchanged.
    handler(m.buffer, m.size == nullptr ? 0 : m.size == kSerializedSize ? ~uint32_t{0} : *m.size);
  }
  if (received != nullptr) {
    (void)received(object, m.messageClass, m.messageId, m.sender, m.context, m.receiver, m.buffer, m.size);
  }
  lock.lock();
  // Tells whether anyone was there to receive the message, not whether it was handled well; the
  // entry's own result is dropped.
  return handler != nullptr || received != nullptr ? kOk : kFalse;
}

legacy_result_t SendMessage(DravelObject* object, uint32_t messageClass, const void* data, uint32_t parameter) {
  std::unique_lock<std::mutex> lock;
  Record* r = Lock(object, lock);
  if (r == nullptr) return kInvalidArgument;
  // `parameter` is passed by address, which is valid because Deliver finishes its calls before
  // this frame ends.
  return Deliver(r, ShortMessage(messageClass, data, &parameter), lock);
}

legacy_result_t DeliverMessage(DravelObject* object, uint32_t messageClass, uint32_t messageId, DravelObject* sender,
                               DravelObject* context, DravelObject* receiver, const void* buffer,
                               const uint32_t* size) {
  std::unique_lock<std::mutex> lock;
  Record* r = Lock(object, lock);
  if (r == nullptr) return kInvalidArgument;
  return Deliver(r, Message{messageClass, messageId, sender, context, receiver, buffer, size}, lock);
}

// Works from a snapshot of the subtree, so objects that handlers create during the broadcast do
// not receive it.
legacy_result_t BroadcastMessage(DravelObject* object, uint32_t messageClass, const void* data, uint32_t parameter) {
  std::unique_lock<std::mutex> lock;
  Record* r = Lock(object, lock);
  if (r == nullptr) return kInvalidArgument;
  std::vector<Record*> order;
  Subtree(r, order);
  // Reversing the post-order puts each parent ahead of its children: A1, A, B, root becomes root,
  // B, A, A1.
  std::reverse(order.begin(), order.end());  // the object first
  legacy_result_t result = kFalse;
  for (Record* x : order) {
    // An object destroyed by an earlier handler is skipped.
    if (x->core->live.count(x) == 0) continue;
    // One receiver anywhere in the subtree is enough for kOk; with none the result stays kFalse.
    if (Deliver(x, ShortMessage(messageClass, data, &parameter), lock) == kOk) result = kOk;
  }
  return result;
}

// A counted lock kept as plain bookkeeping, separate from the mutex: it never waits, and the other
// functions here do not check it. If key 7 takes it twice, key 9 gets kLocked until key 7 has
// released it twice. Releasing with the wrong key, or when it is free, gives kNotLocked.
legacy_result_t LockForCall(DravelObject* object, uint64_t ownerKey, uint32_t take) {
  std::unique_lock<std::mutex> lock;
  Record* r = Lock(object, lock);
  if (r == nullptr || ownerKey == 0) return kInvalidArgument;
  if (take != 0) {
    if (r->lockCount != 0 && r->lockOwner != ownerKey) return kLocked;
    r->lockOwner = ownerKey;
    ++r->lockCount;
    return kOk;
  }
  if (r->lockCount == 0 || r->lockOwner != ownerKey) return kNotLocked;
  if (--r->lockCount == 0) r->lockOwner = 0;
  return kOk;
}

// --- state --------------------------------------------------------------------------

legacy_result_t CopyOut(const std::vector<uint8_t>& bytes, uint8_t* buffer, uint32_t size, uint32_t* needed) {
  // Set before the size check, so a first call with a null buffer learns the size even though it
  // returns kBufferTooSmall.
  if (needed != nullptr) *needed = static_cast<uint32_t>(bytes.size());
  if (buffer == nullptr || size < bytes.size()) return kBufferTooSmall;
  std::memcpy(buffer, bytes.data(), bytes.size());
  return kOk;
}

legacy_result_t ExportState(DravelObject* object, uint32_t* needed, uint32_t mode, uint8_t* buffer, uint32_t size,
                            ObjectConverterFn converter, PropertyFilterFn filter, void* context) {
  if (mode != kStateMode) return kInvalidArgument;
  std::vector<std::pair<uint32_t, Value>> values;
  {
    std::unique_lock<std::mutex> lock;
    Record* r = Lock(object, lock);
    if (r == nullptr) return kInvalidArgument;
    // May release and retake the lock around the callbacks. The result owns its bytes, so the
    // writing below needs no lock.
    values = StateOf(r, {converter, filter, context}, &lock);
  }
  std::vector<uint8_t> bytes;
  WriteValues(values, bytes);
  return CopyOut(bytes, buffer, size, needed);
}

// Parses everything before touching the object, so malformed input changes nothing. Values are
// merged: properties absent from the bytes keep their old value, and table setters are not called.
legacy_result_t ImportState(DravelObject* object, uint32_t mode, const uint8_t* bytes, uint32_t size,
                            HandleConverterFn converter, void* context) {
  if (mode != kStateMode || (bytes == nullptr && size != 0)) return kInvalidArgument;
  std::map<uint32_t, Value> values;
  Reader in{bytes, size};
  // Bytes left over after the last value make the whole state invalid.
  if (!ReadState(in, &values) || in.left != 0) return kInvalidData;
  {
    std::unique_lock<std::mutex> lock;
    // Checked early so that the converter is not run for an object that is already gone. The lock
    // ends with this block because the converter runs without it.
    if (Lock(object, lock) == nullptr) return kInvalidArgument;
  }
  if (converter != nullptr) {
    for (auto& [id, v] : values) {
      if (v.kind != kKindObject) continue;
      // `value` stays zero when the converter writes nothing, so the stored handle is not kept as
      // if it were a pointer.
      uint64_t stored = 0, value = 0;
      std::memcpy(&stored, v.bytes.data(), 8);
      (void)converter(object, stored, &value, context);
      std::memcpy(v.bytes.data(), &value, 8);
    }
  }
  std::unique_lock<std::mutex> lock;
  // Looked up a second time because the object may have been destroyed while the converter ran.
  Record* r = Lock(object, lock);
  if (r == nullptr) return kInvalidArgument;
  for (auto& [id, v] : values) r->properties[id] = std::move(v);
  return kOk;
}

legacy_result_t Serialize(DravelObject* /*root*/, DravelObject* object, uint8_t* buffer, uint32_t size,
                          uint32_t* needed) {
  // Held for the whole walk, which is possible because no callback is involved; the tree written
  // is one consistent picture.
  std::unique_lock<std::mutex> lock;
  Record* r = Lock(object, lock);
  if (r == nullptr) return kInvalidArgument;
  std::vector<uint8_t> bytes;
  WriteObject(r, bytes);
  return CopyOut(bytes, buffer, size, needed);
}

// One serialised object and its children, rebuilt under `parent` (the lock
// held). False for malformed bytes or an unregistered interface; what was
// built so far is in `built`.
bool ReadObject(Core* core, Reader& in, Record* parent, int depth, std::vector<Record*>& built, Record** out) {
  std::vector<uint8_t> magic, name;
  uint32_t iface = 0, plugin = 0, nameSize = 0, children = 0;
  std::map<uint32_t, Value> values;
  // The top object has depth 0, so 65 levels are accepted; the limit keeps hostile or damaged
  // input from exhausting the stack. The reads follow the order in which WriteObject wrote.
  if (depth > 64 || !in.Bytes(4, &magic) || std::memcmp(magic.data(), "DVSO", 4) != 0 || !in.Get32(&iface) ||
      !in.Get32(&plugin) || !in.Get32(&nameSize) || !in.Bytes(nameSize, &name) || !ReadState(in, &values) ||
      !in.Get32(&children)) {
    return false;
  }
  auto it = core->interfaces.find(Key(plugin, iface));
  // Unlike Create, this does not add the core's server interface on demand, so such an object can
  // be rebuilt only if that key is already registered.
  if (it == core->interfaces.end()) return false;
  Record* r = NewRecord(core, it->second, parent, std::string(name.begin(), name.end()).c_str());
  // Stored directly, without going through SetBytes, so neither fields nor setters of the property
  // table are involved.
  r->properties = std::move(values);
  // Recorded, and `*out` set, before the children are read: the caller can then find and destroy a
  // half-built tree, and parents precede their children in `built`.
  built.push_back(r);
  *out = r;
  for (uint32_t i = 0; i < children; ++i) {
    Record* child = nullptr;
    if (!ReadObject(core, in, r, depth + 1, built, &child)) return false;
  }
  return true;
}

legacy_result_t Deserialize(DravelObject* root, const uint8_t* bytes, uint32_t size, DravelObject* parent,
                            DravelObject** out) {
  if (out == nullptr || (bytes == nullptr && size != 0)) return kInvalidArgument;
  *out = nullptr;
  std::unique_lock<std::mutex> lock;
  Record* rootRecord = Lock(root, lock);
  if (rootRecord == nullptr) return kInvalidArgument;
  Core* core = rootRecord->core;
  Record* p = rootRecord;
  if (parent != nullptr) {
    auto* pr = static_cast<Record*>(parent->record);
    // Tested against `live` directly, since the mutex is already held and calling Lock again would
    // deadlock. It also makes sure that the parent belongs to the same core as the root.
    if (pr == nullptr || core->live.count(pr) == 0) return kInvalidArgument;
    p = pr;
  }
  Reader in{bytes, size};
  std::vector<Record*> built;
  Record* top = nullptr;
  if (!ReadObject(core, in, p, 0, built, &top) || in.left != 0) {
    // Every object built so far hangs below `top`, so ending it ends them all. If even the first
    // object failed, `top` is null and nothing was created.
    if (top != nullptr) DestroyTree(core, top, lock);
    return kInvalidData;
  }
  lock.unlock();
  // Events wait until the whole tree stands, so a parent's event can already see its children.
  // They run in the order of `built`, parents first.
  for (Record* r : built) (void)CallEvent(r->iface, kInternalObjectInitialised, &r->object);
  *out = &top->object;
  return kOk;
}

// --- modules --------------------------------------------------------------------------

legacy_result_t LoadModule(DravelObject* root, void** module, const char16_t* path, uint32_t /*flags*/,
                           uint32_t codePage) {
  std::unique_lock<std::mutex> lock;
  if (Lock(root, lock) == nullptr || module == nullptr || path == nullptr || codePage != 1200) return kInvalidArgument;
  // Loading a library runs its initialisers, which may call the core, so the lock is not kept
  // across dlopen.
  lock.unlock();
  std::string file;
  for (const char16_t* p = path; *p != u'\0'; ++p) {
    const char32_t c = *p;
    // Turns the UTF-16 path into UTF-8 for dlopen, with backslashes becoming slashes. For example,
    // 0xE9 gives C3 A9, and 0x20AC gives E2 82 AC.
    if (c == u'\\') {
      file.push_back('/');
    } else if (c < 0x80) {
      file.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      file.push_back(static_cast<char>(0xC0 | (c >> 6)));
      file.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      file.push_back(static_cast<char>(0xE0 | (c >> 12)));
      file.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      file.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  // RTLD_NOW makes an unresolved symbol fail here and not at a later call. An empty path is
  // treated as not loaded without asking dlopen.
  void* handle = file.empty() ? nullptr : ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  *module = handle;
  return handle != nullptr ? kOk : kModuleNotLoaded;
}

// --- root methods -------------------------------------------------------------------

legacy_result_t AddInterface(DravelObject* root, const InterfaceRecord& record) {
  std::unique_lock<std::mutex> lock;
  Record* r = Lock(root, lock);
  // Any live object passes Lock, but only the root may register interfaces.
  if (r == nullptr || r != r->core->root) return kInvalidArgument;
  if (record.propertyCount != 0 && record.properties == nullptr) return kInvalidArgument;
  const uint64_t key = Key(record.pluginId, record.interfaceId);
  // The first registration stands. Replacing it would leave older objects, which carry their own
  // copy, with different tables from newer ones.
  if (r->core->interfaces.count(key) != 0) return kAlreadyExists;
  r->core->interfaces[key] = record;
  return kOk;
}

InterfaceRecord MakeInterface(uint32_t pluginId, uint32_t interfaceId, const Entry* internalTable,
                              const Entry* methodTable, const void* propertyTable, uint32_t propertyCount,
                              uint32_t objectSize, bool server) {
  InterfaceRecord record;
  record.pluginId = pluginId;
  record.interfaceId = interfaceId;
  record.internal = internalTable;
  // The cast only matches the field's type; the core does not write to the plug-in's table.
  record.methods = const_cast<Entry*>(methodTable);
  record.properties = static_cast<const PropertyEntry*>(propertyTable);
  record.propertyCount = propertyCount;
  record.objectSize = objectSize;
  record.server = server;
  return record;
}

legacy_result_t RegisterInterface(DravelObject* root, uint32_t pluginId, uint32_t interfaceId,
                                  const Entry* internalTable, const Entry* methodTable, uint32_t /*methodCount*/,
                                  const void* propertyTable, uint32_t propertyCount, uint32_t objectSize) {
  return AddInterface(root, MakeInterface(pluginId, interfaceId, internalTable, methodTable, propertyTable,
                                          propertyCount, objectSize, false));
}

// The interface id comes before the plug-in id here, the reverse of RegisterInterface. The unnamed
// parameters must stay, since callers reach this through an untyped table entry and rely on their
// positions. The server flag set here is what StartServerObject checks.
legacy_result_t RegisterServerInterface(DravelObject* root, uint32_t, uint32_t interfaceId, uint32_t pluginId, uint32_t,
                                        uint32_t, uint32_t, const Entry* internalTable, const Entry* methodTable,
                                        uint32_t, const void* propertyTable, uint32_t propertyCount,
                                        uint32_t objectSize, uint32_t, const void*, uint32_t, uint32_t) {
  return AddInterface(root, MakeInterface(pluginId, interfaceId, internalTable, methodTable, propertyTable,
                                          propertyCount, objectSize, true));
}

legacy_result_t RegisterCustomProperty(DravelObject* root, const char* name, uint32_t type, uint32_t* id) {
  std::unique_lock<std::mutex> lock;
  Record* r = Lock(root, lock);
  // `type` may use only bits 20 to 26, leaving the low 20 bits free for the running number.
  if (r == nullptr || name == nullptr || id == nullptr || (type & ~0x07F00000u) != 0) return kInvalidArgument;
  Core* core = r->core;
  auto it = core->customByName.find(name);
  // A known name returns its existing id along with kAlreadyExists, even when the requested type
  // differs.
  if (it != core->customByName.end()) {
    *id = it->second;
    return kAlreadyExists;
  }
  if (core->nextCustom > 0xFFFFF) return kInvalidArgument;
  // The first custom property of type 0x00400000 gets 0x20400100. The check above stops the
  // counter at 0xFFFFF, before it could spill into the type bits.
  const uint32_t value = 0x20000000u | type | core->nextCustom++;
  core->customByName[name] = value;
  core->customById[value] = name;
  *id = value;
  return kOk;
}

legacy_result_t FindCustomProperty(DravelObject* root, const char* name, uint32_t type, uint32_t* id) {
  std::unique_lock<std::mutex> lock;
  Record* r = Lock(root, lock);
  if (r == nullptr || name == nullptr || id == nullptr) return kInvalidArgument;
  auto it = r->core->customByName.find(name);
  // The type must match exactly; a name registered under another type is reported as not found.
  if (it == r->core->customByName.end() || (it->second & 0x07F00000u) != type) return kNotFound;
  *id = it->second;
  return kOk;
}

legacy_result_t FindCustomPropertyById(DravelObject* root, uint32_t id, char* name, uint32_t size) {
  std::unique_lock<std::mutex> lock;
  Record* r = Lock(root, lock);
  if (r == nullptr || name == nullptr) return kInvalidArgument;
  auto it = r->core->customById.find(id);
  if (it == r->core->customById.end()) return kNotFound;
  // `size` counts the terminator too, so a name of five characters needs six bytes.
  if (size < it->second.size() + 1) return kBufferTooSmall;
  std::memcpy(name, it->second.c_str(), it->second.size() + 1);
  return kOk;
}

// The trace function: a line at or below the root's level goes, formatted,
// to the root's trace output handler as a message of that class.
legacy_result_t Trace(void* /*object*/, uint32_t level, const char* format, va_list args) {
  Core* core = g_core.load(std::memory_order_acquire);
  if (core == nullptr || format == nullptr) return kNotInitialized;
  DravelObject* root = &core->root->object;
  uint32_t threshold = 0;
  // With the default level of 500, a line at 500 goes out and one at 501 returns kFalse before any
  // formatting is done.
  if (Failed(GetNumberProperty(root, kPropTraceLevel, &threshold)) || level > threshold) return kFalse;
  char line[2048];
  va_list copy;
  va_copy(copy, args);
  // Longer text is cut to 2047 characters plus the terminator. Formatting uses a copy because it
  // consumes the argument list, which belongs to the caller.
  const int n = std::vsnprintf(line, sizeof line, format, copy);
  va_end(copy);
  if (n < 0) return kInvalidArgument;
  // The level travels as the message parameter, so the handler receives it where a size would
  // normally be. `line` is on this stack frame, so a handler that wants to keep the text must copy
  // it.
  return SendMessage(root, kPropTraceOutput, line, level);
}

legacy_result_t GetFunction(DravelObject* root, void* out, uint32_t count, uint32_t functionId, uint32_t /*version*/) {
  std::unique_lock<std::mutex> lock;
  // Exactly one function is handed out per call, so `count` has to be 1.
  if (Lock(root, lock) == nullptr || out == nullptr || count != 1) return kInvalidArgument;
  if (functionId != kTraceFunctionId) return kNotFound;
  TraceFn fn = &Trace;
  std::memcpy(out, &fn, sizeof fn);
  return kOk;
}

// Drops the function's type so that it fits a table slot. Whoever calls through the slot must cast
// back to the exact signature, as CallEvent does.
template <typename Fn>
Entry E(Fn fn) {
  return reinterpret_cast<Entry>(fn);
}

// Method slot 1 of a server object: marks it started (a number property the
// tests read back).
constexpr uint32_t kPropServerStarted = 0x20400FFFu;
legacy_result_t StartServerObject(DravelObject* server) {
  std::unique_lock<std::mutex> lock;
  Record* r = Lock(server, lock);
  if (r == nullptr || !r->iface.server) return kInvalidArgument;
  // The property itself is the started mark, so a second start reports kAlreadyExists.
  if (r->properties.count(kPropServerStarted) != 0) return kAlreadyExists;
  Value started;
  started.kind = kKindNumber;
  // The number 1 as four little-endian bytes, the size that GetNumberProperty asks for.
  started.bytes = {1, 0, 0, 0};
  r->properties[kPropServerStarted] = started;
  return kTrue;
}

// Runs before the root exists, so no object is handed out while its tables are still empty. Slots
// not named here remain null.
void FillTables(Core* core) {
  core->serverMethods[kServerMethodStart] = E(&StartServerObject);
  Entry* s = core->system;
  s[kSysGetPointerProperty] = E(&GetPointerProperty);
  s[kSysChildCount] = E(&ChildCount);
  s[kSysChildAt] = E(&ChildAt);
  s[kSysGetNumberProperty] = E(&GetNumberProperty);
  s[kSysSetValueProperty] = E(&SetValueProperty);
  s[kSysSetNumberProperty] = E(&SetNumberProperty);
  s[kSysGetPropertyBytes] = E(&GetBytes);
  s[kSysSetPropertyBytes] = E(&SetBytes);
  s[kSysGetCallTarget] = E(&GetCallTarget);
  s[kSysCreateObject] = E(&CreateObject);
  s[kSysCompleteObject] = E(&CompleteObject);
  s[kSysImplements] = E(&Implements);
  s[kSysMayHandToPeer] = E(&MayHandToPeer);
  s[kSysDestroyObject] = E(&DestroyObject);
  s[kSysSendMessage] = E(&SendMessage);
  s[kSysBroadcastMessage] = E(&BroadcastMessage);
  s[kSysDeliverMessage] = E(&DeliverMessage);
  s[kSysConfigure] = E(&Configure);
  s[kSysLoadModule] = E(&LoadModule);
  s[kSysCreateObjectEx] = E(&CreateObject);
  s[kSysSetStringProperty] = E(&SetStringProperty);
  s[kSysGetStringProperty] = E(&GetStringProperty);
  s[kSysSetPointerProperty] = E(&SetPointerProperty);
  s[kSysExportState] = E(&ExportState);
  s[kSysImportState] = E(&ImportState);
  s[kSysCreateNamedObject] = E(&CreateNamedObject);
  s[kSysLockForCall] = E(&LockForCall);
  Entry* m = core->rootMethods;
  m[kMethodRegisterInterface] = E(&RegisterInterface);
  m[kMethodRegisterCustomProperty] = E(&RegisterCustomProperty);
  m[kMethodFindCustomProperty] = E(&FindCustomProperty);
  m[kMethodRegisterServerInterface] = E(&RegisterServerInterface);
  m[kMethodGetFunction] = E(&GetFunction);
  m[kMethodSerialize] = E(&Serialize);
  m[kMethodDeserialize] = E(&Deserialize);
  m[kMethodFindCustomPropertyById] = E(&FindCustomPropertyById);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) legacy_result_t DravelUnload(DravelObject* root) {
  std::unique_lock<std::mutex> lock;
  Record* r = Lock(root, lock);
  if (r == nullptr || r != r->core->root) return kInvalidArgument;
  Core* core = r->core;
  // Children first (with their closing events), then the root itself.
  while (!r->children.empty()) DestroyTree(core, r->children.back(), lock);
  // The root must leave `live` before the core is deleted, or the destructor would delete it a
  // second time.
  core->live.erase(r);
  // The mutex is a member of the core, so it has to be released before the core is destroyed.
  lock.unlock();
  Core* expected = core;
  // Clears the global only if it still names this core, after which Trace answers kNotInitialized
  // and a new DravelLoad can succeed.
  g_core.compare_exchange_strong(expected, nullptr);
  delete r;
  delete core;
  return kOk;
}

// Builds a complete core privately, publishes it, then lets the callback set things up. Success is
// reported as kTrue, not kOk, and `*root` stays null on each failure.
__attribute__((visibility("default"))) legacy_result_t DravelLoad(DravelObject** root, uint32_t /*flags*/,
                                                                  PluginCallback callback, void* context,
                                                                  uint64_t /*value*/) {
  if (root == nullptr) return kInvalidArgument;
  *root = nullptr;
  Core* expected = nullptr;
  auto core = std::make_unique<Core>();
  FillTables(core.get());
  InterfaceRecord rootInterface;
  // Root methods are attached directly and the interface is not registered, so Create cannot make
  // a second root.
  rootInterface.methods = core->rootMethods;
  {
    std::lock_guard<std::mutex> lock(core->mu);
    core->root = NewRecord(core.get(), rootInterface, nullptr, "root");
    Value level;
    level.kind = PropertyKind(kPropTraceLevel);
    // 500 is 0x1F4, stored as F4 01 00 00.
    level.bytes = {static_cast<uint8_t>(kDefaultTraceLevel), static_cast<uint8_t>(kDefaultTraceLevel >> 8), 0, 0};
    core->root->properties[kPropTraceLevel] = level;
  }
  // On failure the unique_ptr drops the new core, and its destructor frees the root record.
  if (!g_core.compare_exchange_strong(expected, core.get())) return kAlreadyExists;  // one core per process
  // From here on the core is published and DravelUnload is what destroys it.
  Core* raw = core.release();
  DravelObject* object = &raw->root->object;
  // Runs with the core published and unlocked, so the callback can already register interfaces and
  // create objects. If it fails, everything it built is unloaded again and its own result is
  // returned.
  if (callback != nullptr) {
    const legacy_result_t r = callback(object, context);
    if (Failed(r)) {
      (void)DravelUnload(object);
      return r;
    }
  }
  *root = object;
  return kTrue;
}

}  // extern "C"
