#include "zyn/legacy/call_dispatch/call_dispatch.h"

#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "zyn/base/trace.h"
#include "zyn/legacy/call_data/call_data.h"

namespace zyn::legacy {
namespace {

using namespace call_data;
using dvcore::DravelObject;
using dvcore::Entry;
using dvcore::legacy_result_t;

constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kInf = ITracer::tlINF;

// System entry 31 releases an object the core rebuilt for the call.
using dvcore::kSysReleaseObject;
using dvcore::ReleaseObjectFn;

// The system entries a peer may call: those the layer's proxies forward to
// the owner, each with the shape of its arguments after the object. Any
// other entry of the core is refused, as its arguments are not known here.
// An argument the entry takes as an address must come from a record of the
// kind and width the entry writes or reads through it, and a number it
// takes must be a plain value, so a peer's number is never taken for an
// address nor an address for a size.
enum class Shape : uint8_t {
  kNumber,     // a plain value
  kOutNumber,  // a by-reference 32-bit value
  kOutObject,  // a by-reference object record with the object-pointer bit
  kBytes,      // a buffer record and its own size (two slots)
  kText,       // a narrow string record ending in its NUL
};
struct PeerSystemEntry {
  size_t index;
  std::array<Shape, 4> shapes;
  size_t count;
};
constexpr PeerSystemEntry kPeerSystemEntries[] = {
    {dvcore::kSysGetPointerProperty, {Shape::kNumber, Shape::kOutObject}, 2},
    {dvcore::kSysChildCount, {Shape::kOutNumber}, 1},
    {dvcore::kSysChildAt, {Shape::kNumber, Shape::kOutObject}, 2},
    {dvcore::kSysGetNumberProperty, {Shape::kNumber, Shape::kOutNumber}, 2},
    {dvcore::kSysSetValueProperty, {Shape::kNumber, Shape::kNumber}, 2},
    {dvcore::kSysSetNumberProperty, {Shape::kNumber, Shape::kNumber}, 2},
    {dvcore::kSysGetPropertyBytes, {Shape::kNumber, Shape::kBytes}, 2},
    {dvcore::kSysSetPropertyBytes, {Shape::kNumber, Shape::kBytes}, 2},
    {dvcore::kSysCompleteObject, {}, 0},
    {dvcore::kSysDestroyObject, {}, 0},
    {dvcore::kSysObjectEntry60, {}, 0},
    {dvcore::kSysObjectEntry66, {Shape::kOutNumber, Shape::kOutNumber}, 2},
    {dvcore::kSysCreateNamedObject, {Shape::kNumber, Shape::kNumber, Shape::kText, Shape::kOutObject}, 4},
};

const PeerSystemEntry* FindPeerSystemEntry(size_t index) noexcept {
  for (const PeerSystemEntry& e : kPeerSystemEntries) {
    if (e.index == index) return &e;
  }
  return nullptr;
}

// What a slot of the call was filled from.
struct SlotSource {
  bool address = false;     // the value's address in the call data (or null)
  bool sizeOfLast = false;  // the size of the buffer record of the slot before
  bool present = false;
  uint32_t type = 0;
  uint32_t size = 0;
  const uint8_t* data = nullptr;
};

// The least size of a value of the plain kinds the client writes with a
// fixed width, so that a method handed a pointer to it never reads or
// writes past the record.
uint32_t FixedWidthOf(uint32_t kind) noexcept {
  switch (kind) {
    case kKindU32:
    case 6:
    case 25:
    case 27:
      return 4;
    case 5:
    case kKindU64:
    case kKindObject:
      return 8;
    default:
      return 0;
  }
}

DravelObject* AsObject(uint64_t word) noexcept { return reinterpret_cast<DravelObject*>(static_cast<uintptr_t>(word)); }

uint64_t ReadWord(const uint8_t* at) noexcept {
  uint64_t v = 0;
  std::memcpy(&v, at, sizeof v);
  return v;
}

legacy_result_t CallWithSlots(Entry entry, const uint64_t* s, size_t n) {
  using U = uint64_t;
  switch (n) {
    case 1:
      return reinterpret_cast<legacy_result_t (*)(U)>(entry)(s[0]);
    case 2:
      return reinterpret_cast<legacy_result_t (*)(U, U)>(entry)(s[0], s[1]);
    case 3:
      return reinterpret_cast<legacy_result_t (*)(U, U, U)>(entry)(s[0], s[1], s[2]);
    case 4:
      return reinterpret_cast<legacy_result_t (*)(U, U, U, U)>(entry)(s[0], s[1], s[2], s[3]);
    case 5:
      return reinterpret_cast<legacy_result_t (*)(U, U, U, U, U)>(entry)(s[0], s[1], s[2], s[3], s[4]);
    case 6:
      return reinterpret_cast<legacy_result_t (*)(U, U, U, U, U, U)>(entry)(s[0], s[1], s[2], s[3], s[4], s[5]);
    case 7:
      return reinterpret_cast<legacy_result_t (*)(U, U, U, U, U, U, U)>(entry)(s[0], s[1], s[2], s[3], s[4], s[5],
                                                                               s[6]);
    case 8:
      return reinterpret_cast<legacy_result_t (*)(U, U, U, U, U, U, U, U)>(entry)(s[0], s[1], s[2], s[3], s[4], s[5],
                                                                                  s[6], s[7]);
    case 9:
      return reinterpret_cast<legacy_result_t (*)(U, U, U, U, U, U, U, U, U)>(entry)(s[0], s[1], s[2], s[3], s[4], s[5],
                                                                                     s[6], s[7], s[8]);
    default:
      return reinterpret_cast<legacy_result_t (*)(U, U, U, U, U, U, U, U, U, U)>(entry)(s[0], s[1], s[2], s[3], s[4],
                                                                                        s[5], s[6], s[7], s[8], s[9]);
  }
}

class CallScope;
// The call this thread dispatches (calls nest when a method calls out and
// the answer comes back on the same thread).
thread_local const CallScope* t_call = nullptr;

// What one call took, undone in reverse at the end.
class CallScope {
 public:
  explicit CallScope(ILegacyCallEnvironment* env) : m_env(env), m_outer(t_call) { t_call = this; }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  ~CallScope() {
    t_call = m_outer;
    if (m_impersonating) m_env->RevertImpersonation();
    if (m_inHost) m_env->LeaveHost();
    for (size_t i = m_locked; i > 0; --i) {
      (void)dvcore::SystemEntry<dvcore::LockForCallFn>(m_locks[i - 1].object, dvcore::kSysLockForCall)(
          m_locks[i - 1].object, m_locks[i - 1].key, 0);
    }
    for (DravelObject* rebuilt : m_rebuilt) {
      if (rebuilt != nullptr && rebuilt->system != nullptr && rebuilt->system[kSysReleaseObject] != nullptr) {
        (void)dvcore::SystemEntry<ReleaseObjectFn>(rebuilt, kSysReleaseObject)(rebuilt);
      }
    }
  }

  // Locks `object` for the call with `key`; the core's non-zero answer.
  legacy_result_t Lock(DravelObject* object, uint64_t key) noexcept {
    const legacy_result_t r =
        dvcore::SystemEntry<dvcore::LockForCallFn>(object, dvcore::kSysLockForCall)(object, key, 1);
    if (r == dvcore::kOk) m_locks[m_locked++] = {object, key};
    return r;
  }
  void EnteredHost() noexcept { m_inHost = true; }
  void Impersonating() noexcept { m_impersonating = true; }
  // Whether `slot` is one of this call's rebuilt-object slots.
  bool HoldsSlot(const void* slot) const noexcept {
    for (size_t i = 0; i < m_rebuiltCount; ++i) {
      if (slot == &m_rebuilt[i]) return true;
    }
    return false;
  }
  // Whether `slot` is the value of one of this call's by-reference records
  // at least `width` bytes wide.
  bool HoldsOutValue(const void* slot, size_t width) const noexcept {
    for (size_t i = 0; i < m_outCount; ++i) {
      if (slot == m_out[i].data && m_out[i].size >= width) return true;
    }
    return false;
  }
  void KeepOutValue(const uint8_t* data, uint32_t size) noexcept {
    if (m_outCount < m_out.size()) m_out[m_outCount++] = {data, size};
  }
  // Keeps a rebuilt object for its release; its slot in *slot.
  DravelObject** KeepRebuilt(DravelObject* object) noexcept {
    m_rebuilt[m_rebuiltCount] = object;
    return &m_rebuilt[m_rebuiltCount++];
  }

 private:
  struct Locked {
    DravelObject* object;
    uint64_t key;
  };
  ILegacyCallEnvironment* m_env;
  std::array<Locked, 2> m_locks{};
  size_t m_locked = 0;
  bool m_inHost = false;
  bool m_impersonating = false;
  std::array<DravelObject*, kMaxRecords> m_rebuilt{};
  size_t m_rebuiltCount = 0;
  struct OutValue {
    const uint8_t* data;
    uint32_t size;
  };
  std::array<OutValue, kMaxRecords> m_out{};
  size_t m_outCount = 0;
  const CallScope* m_outer;
};

// The entry checks and the call itself.
result_t Dispatch(ILegacyCallEnvironment* env, ITracer* tracer, uint8_t* callData, size_t length) {
  Header h;
  if (callData == nullptr || ZYN_FAILED(ReadHeader(make_range(static_cast<const uint8_t*>(callData), length), &h))) {
    ZYN_TRACE(tracer, kErr) << "rmt\trpc_send_receive_server failed, " << ResultCode(eLegacyBadCall);
    return eLegacyBadCall;
  }
  const bool remoteApi = (h.flags & kFlagRemoteApi) != 0;
  const bool system = !remoteApi && (h.flags & kFlagSystem) != 0;
  const bool plain = (h.flags & kFlagPlain) != 0;
  const bool noLock = (h.flags & kFlagNoLock) != 0;
  const uint32_t iid = h.value;
  ZYN_TRACE(tracer, kInf) << "rmt\tDravel call: obj " << reinterpret_cast<const void*>(static_cast<uintptr_t>(h.target))
                          << ", flags 0x" << fmt::hex << h.flags << fmt::dec << ", iid "
                          << (remoteApi ? 0xFFFFFFFFu
                              : system  ? 0u
                                        : iid)
                          << ", method " << h.method;

  CallScope scope(env);
  DravelObject* object = AsObject(h.target);
  DravelObject* target = object;
  // The object and its call target: public, and locked unless asked not to.
  const auto refuse = [&](result_t why) {
    ZYN_TRACE(tracer, kErr) << "rmt\trpc_send_receive_server failed, " << ResultCode(why);
    return eLegacyCallRefused;
  };
  if (object != nullptr) {
    if (!env->IsPublicObject(object)) return refuse(eLegacyNotPublic);
    if (!noLock) {
      if (const legacy_result_t r = scope.Lock(object, plain ? 0 : kCallOwnerKey); r != dvcore::kOk) {
        return refuse(static_cast<result_t>(r));
      }
    }
    if (!plain && !env->IsRemoteRootProxy(object)) {
      DravelObject* callTarget = nullptr;
      const legacy_result_t r =
          dvcore::SystemEntry<dvcore::GetCallTargetFn>(object, dvcore::kSysGetCallTarget)(object, &callTarget);
      if (dvcore::Failed(r)) {
        ZYN_TRACE(tracer, kErr) << "rmt\trpc_send_receive_server exception";
        return static_cast<result_t>(r);
      }
      target = callTarget;
      if (target == nullptr || !env->IsPublicObject(target)) return refuse(eLegacyNotPublic);
      if (!noLock && target != object) {
        if (const legacy_result_t l = scope.Lock(target, 0); l != dvcore::kOk) return refuse(static_cast<result_t>(l));
      }
    }
  } else if (!remoteApi) {
    return refuse(eLegacyNotPublic);  // an interface or system call needs an object
  }

  // The method: its interface, count and expected types.
  InterfaceMethodInfo info;
  if (!remoteApi && !system) {
    if (dvcore::SystemEntry<dvcore::ImplementsFn>(target, dvcore::kSysImplements)(target, iid) != dvcore::kTrue) {
      ZYN_TRACE(tracer, kErr) << "rmt\ttrying to call incompatible object: " << static_cast<const void*>(target)
                              << " as iid " << iid;
      return eLegacyBadCall;
    }
    // Without a recorded interface the method count is unknown: an index
    // into the target's method table could not be checked.
    if (!env->DescribeInterface(iid, h.method, &info) || h.method >= info.methodCount) {
      ZYN_TRACE(tracer, kErr) << "rmt\ttrying to call nonexistent interface method: " << h.method;
      return eLegacyBadCall;
    }
    ZYN_TRACE(tracer, kInf) << "rmt\tChecked dravel call";
  }
  Entry entry = nullptr;
  const PeerSystemEntry* peerSystem = nullptr;
  if (remoteApi) {
    const Entry* table = env->RemoteApiMethods();
    if (h.method >= kRemoteApiMethodCount || table == nullptr || table[h.method] == nullptr) {
      ZYN_TRACE(tracer, kErr) << "rmt\ttrying to call nonexistent remote API method: " << h.method;
      return eLegacyBadCall;
    }
    entry = table[h.method];
  } else if (system) {
    if (h.method >= dvcore::kSystemTableEntries) {
      ZYN_TRACE(tracer, kErr) << "rmt\ttrying to call nonexistent system API method: " << h.method;
      return eLegacyBadCall;
    }
    // The object lock and the call-target query are the dispatch's own steps
    // around a call, not services for peers: a peer taking the lock as the
    // method would leave the object locked for every later call, and the
    // query writes a local address through an argument the peer chose.
    if (h.method == dvcore::kSysLockForCall || h.method == dvcore::kSysGetCallTarget) {
      ZYN_TRACE(tracer, kErr) << "rmt\trefused remote call of the dispatch's own system entry: " << h.method;
      return eLegacyBadCall;
    }
    peerSystem = FindPeerSystemEntry(h.method);
    if (peerSystem == nullptr) {
      ZYN_TRACE(tracer, kErr) << "rmt\trefused remote call of system entry: " << h.method;
      return eLegacyBadCall;
    }
    entry = target->system[h.method];
    if (entry == nullptr) {
      ZYN_TRACE(tracer, kErr) << "rmt\ttrying to call NULL system API method: " << h.method;
      return eLegacyBadCall;
    }
  } else {
    entry = target->methods[h.method];
    if (entry == nullptr) {
      ZYN_TRACE(tracer, kErr) << "rmt\ttrying to call nonexistent interface method: " << h.method;
      return eLegacyBadCall;
    }
  }

  // The argument slots, the call target first.
  std::array<uint64_t, kArgumentSlots> slots{};
  std::array<SlotSource, kArgumentSlots> sources{};
  size_t used = 0;
  slots[used++] = reinterpret_cast<uintptr_t>(target);
  size_t expected = 0;
  DravelObject* root = env->Root();
  const range_t<uint8_t> bytes = make_range(callData, length);
  const uint32_t first = h.records != 0 ? static_cast<uint32_t>(kHeaderSize) : 0;
  struct Kept {
    uint8_t* head;
    DravelObject** rebuilt;
    uint64_t given;  // an object record's word as the peer sent it
    // The record's type and size as walked: what the method wrote over the
    // call data never changes how much is written back.
    uint32_t type;
    uint32_t size;
  };
  std::array<Kept, kMaxRecords> kept{};
  size_t keptCount = 0;
  const result_t walked = WalkRecords(bytes, first, kMaxRecords, [&](const RecordView& r) -> result_t {
    if (info.types != nullptr) {
      if (expected == info.typeCount || info.types[expected] != r.type) {
        ZYN_TRACE(tracer, kErr) << "rmt\twrong parameter type or count to call interface " << iid << " method "
                                << h.method;
        return eLegacyBadCall;
      }
      ++expected;
    }
    const uint32_t kind = KindOf(r.type);
    const bool present = r.address != 0;
    const bool byReference = (r.type & kByReference) != 0;
    const bool pointer = byReference || kind == kKindNarrowString || kind == kKindWideString || kind == kKindBuffer ||
                         kind == kKindObject || kind == kKindSerializable;
    const size_t need = !pointer ? (r.size == 0 ? 1 : (size_t{r.size} + 7) / 8) : (kind == kKindBuffer ? 2 : 1);
    const size_t room = (kArgumentSlots - used) * 8;
    if (need * 8 > room) {
      ZYN_TRACE(tracer, kErr) << "rmt\tcall parameter stack overflow: " << room << " < " << need * 8;
      return eLegacyBadCall;
    }
    if (used + need > kMaxCallSlots) {
      ZYN_TRACE(tracer, kErr) << "rmt\tunsupported call parameter count: " << used + need;
      return eLegacyBadCall;
    }
    if (const uint32_t width = FixedWidthOf(kind);
        width != 0 && (byReference || kind == kKindObject) && present && r.size < width) {
      ZYN_TRACE(tracer, kErr) << "rmt\twrong parameter size " << r.size << " to call interface " << iid << " method "
                              << h.method;
      return eLegacyBadCall;
    }
    uint8_t* head = r.data - kRecordHeadSize;
    if (byReference && present) scope.KeepOutValue(r.data, r.size);
    if (!pointer) {
      std::memcpy(&slots[used], r.data, r.size);  // the rest of the slots stays zero
      for (size_t i = 0; i < need; ++i) sources[used + i] = {false, false, present, r.type, r.size, r.data};
      used += need;
      return sOk;
    }
    uint64_t address = present ? reinterpret_cast<uintptr_t>(r.data) : 0;
    if (kind == kKindSerializable && present) {
      if (r.size < kSerializableRoom) {
        ZYN_TRACE(tracer, kErr) << "rmt\twrong serializable parameter size " << r.size;
        return eLegacyBadCall;
      }
      DravelObject* rebuilt = nullptr;
      const legacy_result_t d = root != nullptr
                                    ? dvcore::MethodEntry<dvcore::DeserializeFn>(root, dvcore::kMethodDeserialize)(
                                          root, r.data, r.size - kSerializableRoom, nullptr, &rebuilt)
                                    : dvcore::kNotInitialized;
      uint32_t keptSize = r.size;
      if (dvcore::Failed(d)) {
        rebuilt = nullptr;
        std::memset(head + 4, 0, 4);  // the record's size: nothing to write back
        keptSize = 0;
      }
      DravelObject** slot = scope.KeepRebuilt(rebuilt);
      kept[keptCount++] = {head, slot, 0, r.type, keptSize};
      address = reinterpret_cast<uintptr_t>(slot);
    } else if (kind == kKindObject) {
      if (present && (r.type & kObjectPointer) == 0) {
        DravelObject* given = AsObject(ReadWord(r.data));
        if (given != nullptr && !env->IsPublicObject(given)) return eLegacyNotPublic;
      }
      kept[keptCount++] = {head, nullptr, r.size >= 8 ? ReadWord(r.data) : 0, r.type, r.size};
    } else if ((kind == kKindNarrowString || kind == kKindWideString || kind == kKindBuffer) && r.size == 0) {
      address = 0;
    }
    sources[used] = {true, false, present, r.type, r.size, r.data};
    slots[used++] = address;
    if (kind == kKindBuffer) {
      const bool byPointer = (r.type & kSizeByPointer) != 0;
      sources[used] = {byPointer, !byPointer, present, r.type, r.size, r.data};
      slots[used++] = byPointer ? reinterpret_cast<uintptr_t>(head + 4) : r.size;
    }
    return sOk;
  });
  if (walked == eMoreThan) {
    ZYN_TRACE(tracer, kErr) << "rmt\tunsupported call parameter count: " << kMaxRecords + 2;
    return eLegacyBadCall;
  }
  if (walked == eInvalidSize) {
    ZYN_TRACE(tracer, kErr) << "rmt\tmalformed call parameters to call interface " << iid << " method " << h.method;
    return eLegacyBadCall;
  }
  if (ZYN_FAILED(walked)) return walked;
  if (peerSystem != nullptr) {
    size_t at = 1;
    size_t argument = 0;
    const auto refuseArgument = [&] {
      ZYN_TRACE(tracer, kErr) << "rmt\twrong parameter " << argument + 1 << " to call system entry " << h.method;
      return eLegacyBadCall;
    };
    for (; argument < peerSystem->count; ++argument) {
      const Shape shape = peerSystem->shapes[argument];
      const SlotSource& src = sources[at];
      const uint32_t kind = KindOf(src.type);
      const bool byReference = (src.type & kByReference) != 0;
      switch (shape) {
        case Shape::kNumber:
          if (src.address) return refuseArgument();
          at += 1;
          break;
        case Shape::kOutNumber:
          if (!src.address || !src.present || !byReference || FixedWidthOf(kind) != 4 || src.size < 4) {
            return refuseArgument();
          }
          at += 1;
          break;
        case Shape::kOutObject:
          if (!src.address || !src.present || !byReference || kind != kKindObject || (src.type & kObjectPointer) == 0 ||
              src.size < 8) {
            return refuseArgument();
          }
          at += 1;
          break;
        case Shape::kBytes:
          // The size slot is the record's own size: the entry never reaches
          // past the record.
          if (!src.address || kind != kKindBuffer || at + 1 >= kArgumentSlots || !sources[at + 1].sizeOfLast ||
              (!src.present && src.size != 0)) {
            return refuseArgument();
          }
          at += 2;
          break;
        case Shape::kText:
          if (!src.address || !src.present || kind != kKindNarrowString || src.size == 0 ||
              src.data[src.size - 1] != 0) {
            return refuseArgument();
          }
          at += 1;
          break;
      }
    }
    if (used > at) {
      ZYN_TRACE(tracer, kErr) << "rmt\ttoo many parameters to call system entry " << h.method;
      return eLegacyBadCall;
    }
  }
  if (info.types != nullptr && expected != info.typeCount) {
    ZYN_TRACE(tracer, kErr) << "rmt\tnot enough parameters to call interface " << iid << " method " << h.method;
    return eLegacyBadCall;
  }

  // Host and identity for the call.
  if (env->EnterHost()) scope.EnteredHost();
  if ((h.flags & kFlagImpersonate) != 0) {
    if (const result_t r = env->ImpersonateClient(); ZYN_FAILED(r)) return r;
    scope.Impersonating();
  } else if (env->ImpersonateStoredToken()) {
    scope.Impersonating();
  }

  result_t result = static_cast<result_t>(CallWithSlots(entry, slots.data(), used));

  // Out objects handed back, serializables written back.
  for (size_t i = 0; i < keptCount; ++i) {
    uint8_t* head = kept[i].head;
    const uint32_t type = kept[i].type;
    const uint32_t size = kept[i].size;
    uint8_t* data = head + kRecordHeadSize;
    if (kept[i].rebuilt == nullptr) {
      if ((type & (kByReference | kOutObject)) == 0 || size < 8) continue;
      DravelObject* out = AsObject(ReadWord(data));
      uint64_t handle = 0;
      // A word the method left as the peer sent it is handed back only when
      // it names a public object: a peer's number is never taken for one.
      if (out != nullptr && ReadWord(data) == kept[i].given && !env->IsPublicObject(out)) out = nullptr;
      if (out != nullptr && ZYN_FAILED(env->HandBackObject(out, &handle))) {
        result = eUnexpected;
        continue;
      }
      std::memcpy(data, &handle, sizeof handle);
      continue;
    }
    DravelObject* rebuilt = *kept[i].rebuilt;
    if (rebuilt == nullptr || root == nullptr) continue;
    const auto serialize = dvcore::MethodEntry<dvcore::SerializeFn>(root, dvcore::kMethodSerialize);
    uint32_t needed = 0;
    const legacy_result_t s = serialize(root, rebuilt, data, size, &needed);
    if (s != dvcore::kBufferTooSmall || plain) continue;
    try {
      std::vector<uint8_t> grown(needed);
      const legacy_result_t again = serialize(root, rebuilt, grown.data(), needed, &needed);
      const result_t sent = dvcore::Failed(again)
                                ? static_cast<result_t>(again)
                                : env->SendGrownSerializable(object, grown.data(), static_cast<uint32_t>(grown.size()));
      if (ZYN_FAILED(sent))
        ZYN_TRACE(tracer, kErr) << "rmt\tcannot send serializable parameter back: " << ResultCode(sent);
    } catch (const std::bad_alloc&) {
      ZYN_TRACE(tracer, kErr) << "rmt\tcannot send serializable parameter back: " << ResultCode(eOutOfMemory);
    }
  }
  return result;
}

}  // namespace

result_t rpc_send_receive_server(ILegacyCallEnvironment* environment, ITracer* tracer, uint8_t* callData,
                                 size_t length) noexcept {
  if (environment == nullptr) return eInvalidArgument;
  const result_t r = Dispatch(environment, tracer, callData, length);
  if (ZYN_FAILED(r) && r != eLegacyCallRefused) {
    ZYN_TRACE(tracer, kErr) << "rmt\trpc_send_receive_server failed, " << ResultCode(r);
  }
  return r;
}

result_t LegacyCallEntry(ILegacyCallEnvironment* environment, ITracer* tracer, uint8_t* callData,
                         size_t length) noexcept {
  try {
    return rpc_send_receive_server(environment, tracer, callData, length);
  } catch (...) {
    return eUnknownException;
  }
}

bool IsRebuiltObjectSlot(const void* slot) noexcept { return t_call != nullptr && t_call->HoldsSlot(slot); }

bool IsOutValueSlot(const void* slot, size_t width) noexcept {
  return t_call != nullptr && t_call->HoldsOutValue(slot, width);
}

}  // namespace zyn::legacy
