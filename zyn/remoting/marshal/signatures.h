// zyn/remoting/marshal/signatures.h
//
// Argument marshallers generated from one signature table: a method's
// signature is written once as a list of parameter kinds
// (`InValue<uint64_t>`, `OutValue<zyn::string_t>`, `InText<...>`,
// `InInterface<I>`, `OutInterface<I>`), and `Signature<I, &I::Method,
// Kinds...>` derives from it both field tables (request: the in values;
// reply: the result and the out values; no-value entries elsewhere) and the
// two packs: `CallingPack` (a proxy method's, bound to the caller's
// arguments) and `CalledPack` (a stub invoker's, with storage for every
// value, calling the target). Both sides' records are arrays of value
// addresses, one per position, so the wire bytes are the templates' alone.
//
//   using ShowSettings = Signature<IMailPluginUiService, &IMailPluginUiService::ShowSettings, InValue<uint64_t>>;
//   ShowSettings::CallingPack pack(processId);          // in a proxy method
//   r = SyncMethodProxy5(&base, &frame, &pack);  return ZYN_FAILED(r) ? r : pack.Result();
//
// Null pointers: an out interface pointer or an in interface that is null
// on the calling side sets its position's mask bit; the called side hands
// the target a null pointer for it. Interface pointers cross as handles
// (interface_arguments.h); what the called side unmarshalled, and what the
// target returned, is released when the pack is destroyed.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "zyn/base/object.h"
#include "zyn/base/string.h"
#include "zyn/meta/holders.h"
#include "zyn/meta/record.h"
#include "zyn/remoting/arguments/interface_arguments.h"
#include "zyn/remoting/marshal/argument_tables.h"

namespace zyn::remoting::signature {

// The template of a value of type T carried by reference.
template <typename T>
constexpr const ArgumentFieldTemplate* ByReference() noexcept {
  if constexpr (std::is_same_v<T, bool>) {
    return &kBoolByReference;
  } else if constexpr (sizeof(T) == 8 && std::is_integral_v<T>) {
    return &kU64ByReference;
  } else if constexpr (std::is_integral_v<T>) {
    return &kI32ByReference;
  } else if constexpr (std::is_same_v<T, string_t>) {
    return &kNarrowStringByReference;
  } else if constexpr (std::is_same_v<T, vector_t<uint8_t>>) {
    return &kByteVectorByReference;
  } else {
    static_assert(std::is_same_v<T, wstring_t>, "no template for this value type");
    return &kWideStringByReference;
  }
}

inline bool MaskBit(const MarshalContext* context, uint32_t position) noexcept {
  return position < 32 && (context->mask & (1u << position)) != 0;
}
inline void SetMaskBit(MarshalContext* context, uint32_t position) noexcept {
  if (context->nullFlagsEnabled && position < 31) context->mask |= 1u << position;
}

// Where one position's value lives for the request and for the reply.
struct Refs {
  void* request = nullptr;
  void* reply = nullptr;
};

// A kind's hooks that do nothing.
struct NoHooks {
  template <typename Slot>
  static result_t MarshalCalling(Slot&, MarshalContext*, uint32_t) noexcept {
    return sOk;
  }
  template <typename Slot>
  static result_t DemarshalCalling(Slot&, MarshalContext*, uint32_t) noexcept {
    return sOk;
  }
  template <typename Slot>
  static result_t DemarshalCalled(Slot&, MarshalContext*, uint32_t) noexcept {
    return sOk;
  }
  template <typename Slot>
  static result_t MarshalCalled(Slot&, MarshalContext*, uint32_t) noexcept {
    return sOk;
  }
};

// An in value passed by value (u32, u64, bool, a signed offset).
template <typename T>
struct InValue : NoHooks {
  using Arg = T;
  struct Slot {
    T value{};
  };
  static constexpr const ArgumentFieldTemplate* kRequest = ByReference<T>();
  static constexpr const ArgumentFieldTemplate* kReply = &kNoValueTemplate;
  static Refs BindCalling(Slot& slot, Arg arg) noexcept {
    slot.value = arg;
    return {&slot.value, nullptr};
  }
  static Refs BindCalled(Slot& slot) noexcept { return {&slot.value, nullptr}; }
  static Arg ForTarget(Slot& slot) noexcept { return slot.value; }
};

// An in string passed by address; a null address travels as an empty string.
template <typename S>
struct InText : NoHooks {
  using Arg = const S*;
  struct Slot {
    S value;
  };
  static constexpr const ArgumentFieldTemplate* kRequest = ByReference<S>();
  static constexpr const ArgumentFieldTemplate* kReply = &kNoValueTemplate;
  static Refs BindCalling(Slot& slot, Arg arg) noexcept {
    return {arg != nullptr ? const_cast<S*>(arg) : &slot.value, nullptr};
  }
  static Refs BindCalled(Slot& slot) noexcept { return {&slot.value, nullptr}; }
  static Arg ForTarget(Slot& slot) noexcept { return &slot.value; }
};

// An out value (u32, u64, bool, string); a null out pointer on the calling
// side reads the reply into scratch storage.
template <typename T>
struct OutValue : NoHooks {
  using Arg = T*;
  struct Slot {
    T value{};
  };
  static constexpr const ArgumentFieldTemplate* kRequest = &kNoValueTemplate;
  static constexpr const ArgumentFieldTemplate* kReply = ByReference<T>();
  static Refs BindCalling(Slot& slot, Arg arg) noexcept { return {nullptr, arg != nullptr ? arg : &slot.value}; }
  static Refs BindCalled(Slot& slot) noexcept { return {nullptr, &slot.value}; }
  static Arg ForTarget(Slot& slot) noexcept { return &slot.value; }
};

// An interface pointer the caller passes in.
template <typename I>
struct InInterface {
  using Arg = I*;
  struct Slot {
    I* pointer = nullptr;  // calling side: the caller's (borrowed); called side: owned
    uint64_t handle = 0;
    bool owned = false;
    ~Slot() {
      if (owned) ReleaseObject(pointer);
    }
  };
  static constexpr const ArgumentFieldTemplate* kRequest = &kU64ByReference;
  static constexpr const ArgumentFieldTemplate* kReply = &kNoValueTemplate;
  static Refs BindCalling(Slot& slot, Arg arg) noexcept {
    slot.pointer = arg;
    return {&slot.handle, nullptr};
  }
  static Refs BindCalled(Slot& slot) noexcept { return {&slot.handle, nullptr}; }
  static Arg ForTarget(Slot& slot) noexcept { return slot.pointer; }
  static result_t MarshalCalling(Slot& slot, MarshalContext* context, uint32_t position) noexcept {
    if (slot.pointer == nullptr) SetMaskBit(context, position);
    return MarshalInterfaceArgument(I::uuid, slot.pointer, &slot.handle, context);
  }
  static result_t DemarshalCalling(Slot&, MarshalContext*, uint32_t) noexcept { return sOk; }
  static result_t DemarshalCalled(Slot& slot, MarshalContext* context, uint32_t position) noexcept {
    void* made = nullptr;
    if (const result_t r = UnmarshalInterfaceArgument(I::uuid, &slot.handle, &made, context); ZYN_FAILED(r)) return r;
    slot.pointer = static_cast<I*>(made);
    slot.owned = true;
    // The caller passed null: whatever arrived as a handle is not used.
    if (MaskBit(context, position) && slot.pointer != nullptr) {
      ReleaseObject(slot.pointer);
      slot.pointer = nullptr;
    }
    return sOk;
  }
  static result_t MarshalCalled(Slot&, MarshalContext*, uint32_t) noexcept { return sOk; }
};

// An interface pointer the target hands out.
template <typename I>
struct OutInterface {
  using Arg = I**;
  struct Slot {
    I** callerOut = nullptr;  // calling side
    I* pointer = nullptr;     // called side: the target's answer (owned)
    uint64_t handle = 0;
    bool nullOut = false;
    ~Slot() { ReleaseObject(pointer); }
  };
  static constexpr const ArgumentFieldTemplate* kRequest = &kNoValueTemplate;
  static constexpr const ArgumentFieldTemplate* kReply = &kU64ByReference;
  static Refs BindCalling(Slot& slot, Arg arg) noexcept {
    slot.callerOut = arg;
    return {nullptr, &slot.handle};
  }
  static Refs BindCalled(Slot& slot) noexcept { return {nullptr, &slot.handle}; }
  static Arg ForTarget(Slot& slot) noexcept { return slot.nullOut ? nullptr : &slot.pointer; }
  static result_t MarshalCalling(Slot& slot, MarshalContext* context, uint32_t position) noexcept {
    if (slot.callerOut == nullptr) SetMaskBit(context, position);
    return sOk;
  }
  static result_t DemarshalCalling(Slot& slot, MarshalContext* context, uint32_t) noexcept {
    if (slot.callerOut == nullptr) return sOk;
    void* made = nullptr;
    if (const result_t r = UnmarshalInterfaceArgument(I::uuid, &slot.handle, &made, context); ZYN_FAILED(r)) return r;
    *slot.callerOut = static_cast<I*>(made);
    return sOk;
  }
  static result_t DemarshalCalled(Slot& slot, MarshalContext* context, uint32_t position) noexcept {
    slot.nullOut = MaskBit(context, position);
    return sOk;
  }
  static result_t MarshalCalled(Slot& slot, MarshalContext* context, uint32_t) noexcept {
    return MarshalInterfaceArgument(I::uuid, slot.pointer, &slot.handle, context);
  }
};

// The templates a kind uses on each side; by default the same on both.
template <typename K>
struct SideTemplates {
  static constexpr const ArgumentFieldTemplate* CallingRequest() noexcept { return K::kRequest; }
  static constexpr const ArgumentFieldTemplate* CallingReply() noexcept { return K::kReply; }
  static constexpr const ArgumentFieldTemplate* CalledRequest() noexcept { return K::kRequest; }
  static constexpr const ArgumentFieldTemplate* CalledReply() noexcept { return K::kReply; }
};
template <typename K>
requires requires { K::kCalledRequest; }
struct SideTemplates<K> {
  static constexpr const ArgumentFieldTemplate* CallingRequest() noexcept { return K::kRequest; }
  static constexpr const ArgumentFieldTemplate* CallingReply() noexcept { return K::kReply; }
  static constexpr const ArgumentFieldTemplate* CalledRequest() noexcept { return K::kCalledRequest; }
  static constexpr const ArgumentFieldTemplate* CalledReply() noexcept { return K::kCalledReply; }
};

// The in-out byte range of a stream read: only its capacity travels in the
// request; the called side hands the target a zeroed buffer of that size,
// which the target may shorten but neither move nor lengthen (zeroed, so
// bytes the target leaves unwritten never carry old heap contents to the
// peer); that buffer goes into the reply's rope as it is (no copy of it is
// serialized), and the reply's bytes are copied from the received block
// straight into the caller's buffer, whose end is then set. A called side in
// the caller's own process (the request still holds the caller's lent node)
// hands the target the caller's buffer itself instead: no block, no zero
// fill (what the target leaves unwritten is the caller's own), no copy back.
struct InOutRange : NoHooks {
  using Arg = range_t<uint8_t>*;
  struct Slot {
    range_t<uint8_t>* caller = nullptr;  // calling side
    uint32_t capacity = 0;
    range_t<uint8_t> copy;       // calling side: the caller's buffer
    vector_t<uint8_t> buffer;    // called side
    range_t<uint8_t> lent;       // called side: the caller's buffer when lent (cut to the reply once checked)
    range_t<uint8_t> lentReply;  // called side: the lent bytes the reply carries
    range_t<uint8_t> working;    // called side: what the target sees
  };
  static constexpr const ArgumentFieldTemplate* kRequest = &kI32ByReference;
  static constexpr const ArgumentFieldTemplate* kReply = &kByteRangeByReference;
  static constexpr const ArgumentFieldTemplate* kCalledRequest = &kI32ByReference;
  static constexpr const ArgumentFieldTemplate* kCalledReply = &kByteVectorByReference;
  static Refs BindCalling(Slot& slot, Arg arg) noexcept {
    slot.caller = arg;
    if (arg != nullptr) {
      slot.copy = *arg;
      slot.capacity = static_cast<uint32_t>(arg->size());
    }
    return {&slot.capacity, &slot.copy};
  }
  static Refs BindCalled(Slot& slot) noexcept { return {&slot.capacity, &slot.buffer}; }
  static Arg ForTarget(Slot& slot) noexcept { return &slot.working; }
  // The block the target filled goes into the reply as it is (the lent
  // bytes when the target filled the caller's buffer).
  static vector_t<uint8_t>* CalledReplyBytes(Slot& slot) noexcept { return &slot.buffer; }
  static const range_t<uint8_t>* CalledReplyLent(Slot& slot) noexcept { return &slot.lentReply; }
  static range_t<uint8_t>* CalledLentTarget(Slot& slot) noexcept { return &slot.lent; }
  // The reply's bytes land in the caller's buffer, which is lent.
  static range_t<uint8_t>* CallingReplyInto(Slot& slot) noexcept { return &slot.copy; }
  static result_t DemarshalCalling(Slot& slot, MarshalContext*, uint32_t) noexcept {
    if (slot.caller != nullptr)
      *slot.caller = range_t<uint8_t>(slot.caller->begin(), slot.caller->begin() + slot.copy.size());
    return sOk;
  }
  static result_t DemarshalCalled(Slot& slot, MarshalContext* context, uint32_t) noexcept {
    if (slot.lent.begin() != nullptr && slot.lent.size() == slot.capacity && slot.capacity <= kMaxInOutBufferSize) {
      slot.working = slot.lent;
      return sOk;
    }
    slot.lent = {};
    if (const result_t r = SizeInOutBuffer(&slot.capacity, &slot.buffer, context); ZYN_FAILED(r)) return r;
    slot.working = slot.buffer.as_range();
    return sOk;
  }
  static result_t MarshalCalled(Slot& slot, MarshalContext* context, uint32_t) noexcept {
    InOutState state{context, sOk, 0};
    if (slot.lent.begin() != nullptr) {
      CheckInOutRange(&state, &slot.lent, slot.working);
      if (ZYN_SUCCEEDED(state.result)) slot.lentReply = slot.lent;
    } else {
      CheckInOutRange(&state, &slot.buffer, slot.working);
    }
    return state.result;
  }
};

// An in byte range (a stream write): the bytes travel as a rope node over
// the caller's own block (no copy of them is serialized); the called side
// hands the target a range over the received block where the bytes lie in
// one range of it, else over a copy.
struct InRange : NoHooks {
  using Arg = range_t<const uint8_t>;
  struct Slot {
    range_t<uint8_t> copy;         // calling side
    vector_t<uint8_t> buffer;      // called side: a copy of the bytes
    range_t<const uint8_t> view;   // called side: the bytes where they were received
    bool inPlace = false;          // called side: the target reads `view`
  };
  static constexpr const ArgumentFieldTemplate* kRequest = &kByteRangeByReference;
  static constexpr const ArgumentFieldTemplate* kReply = &kNoValueTemplate;
  static constexpr const ArgumentFieldTemplate* kCalledRequest = &kByteVectorByReference;
  static constexpr const ArgumentFieldTemplate* kCalledReply = &kNoValueTemplate;
  static Refs BindCalling(Slot& slot, Arg arg) noexcept {
    slot.copy = range_t<uint8_t>(const_cast<uint8_t*>(arg.begin()), const_cast<uint8_t*>(arg.end()));
    return {&slot.copy, nullptr};
  }
  static Refs BindCalled(Slot& slot) noexcept { return {&slot.buffer, nullptr}; }
  static Arg ForTarget(Slot& slot) noexcept { return slot.inPlace ? slot.view : slot.buffer.as_range(); }
  // The caller's block travels where it is.
  static const range_t<uint8_t>* CallingRequestBytes(Slot& slot) noexcept { return &slot.copy; }
  // The target reads the received block in place where it can.
  static TableArgumentPack::TakeOver CalledRequestView(Slot& slot) noexcept {
    return {nullptr, nullptr, nullptr, &slot.view, &slot.buffer, &slot.inPlace};
  }
};

// The template of a described record carried as an object pointer field
// (presence byte, serialization id, object): the entry is the address of an
// anyptr_t over the record.
template <types::serid_t Serid>
inline constexpr ArgumentFieldTemplate kRecordPointer{Serid, field_flags::kRequiredPointer | composition::kAnyPtr, 0,
                                                      nullptr};

// A described record the target fills (GetSettings). A null out pointer on
// the calling side reads the reply into scratch storage and discards it; a
// reply without the record leaves the caller's record untouched.
template <typename T, types::serid_t Serid>
struct OutRecord : NoHooks {
  using Arg = T*;
  struct Slot {
    T value{};
    anyptr_t holder;
    bool nullOut = false;
  };
  static constexpr const ArgumentFieldTemplate* kRequest = &kNoValueTemplate;
  static constexpr const ArgumentFieldTemplate* kReply = &kRecordPointer<Serid>;
  static Refs BindCalling(Slot& slot, Arg arg) noexcept {
    slot.holder.Assign(arg != nullptr ? arg : &slot.value, Serid, nullptr);
    return {nullptr, &slot.holder};
  }
  static Refs BindCalled(Slot& slot) noexcept {
    slot.holder.Assign(&slot.value, Serid, nullptr);
    return {nullptr, &slot.holder};
  }
  static Arg ForTarget(Slot& slot) noexcept { return slot.nullOut ? nullptr : &slot.value; }
  static result_t DemarshalCalled(Slot& slot, MarshalContext* context, uint32_t position) noexcept {
    slot.nullOut = MaskBit(context, position);
    if (slot.nullOut) slot.holder.Assign(nullptr, Serid, nullptr);  // nothing to send back
    return sOk;
  }
};

// A described record the caller passes in (SetUserSettings); a null
// pointer travels as an absent record, and the target then gets null.
template <typename T, types::serid_t Serid>
struct InRecord : NoHooks {
  using Arg = const T*;
  struct Slot {
    T value{};
    anyptr_t holder;
    bool nullIn = false;
  };
  static constexpr const ArgumentFieldTemplate* kRequest = &kRecordPointer<Serid>;
  static constexpr const ArgumentFieldTemplate* kReply = &kNoValueTemplate;
  static Refs BindCalling(Slot& slot, Arg arg) noexcept {
    slot.holder.Assign(const_cast<T*>(arg), Serid, nullptr);
    return {&slot.holder, nullptr};
  }
  static Refs BindCalled(Slot& slot) noexcept {
    slot.holder.Assign(&slot.value, Serid, nullptr);
    return {&slot.holder, nullptr};
  }
  // The record arrived when the holder still names the storage.
  static Arg ForTarget(Slot& slot) noexcept {
    return slot.nullIn || slot.holder.object() == nullptr ? nullptr : &slot.value;
  }
  static result_t DemarshalCalled(Slot& slot, MarshalContext* context, uint32_t position) noexcept {
    slot.nullIn = MaskBit(context, position);
    return sOk;
  }
};

inline constexpr meta::VectorAccessor<char> kNarrowUnitsAccessor{};
inline constexpr meta::VectorAccessor<char16_t> kWideUnitsAccessor{};

// A NUL-terminated name (8-bit or UTF-16): its units and the terminating
// NUL travel as an array; a null name travels as an empty array and sets
// its mask bit, and the called side then hands the target null. The target
// reads the name up to its NUL, so the called side refuses (eBadCallData,
// the call fails without reaching the target) an array whose only NUL is
// not its last unit: one without a NUL, one with a NUL before the end, and
// an empty one that the mask does not mark as null (without the mask in
// force an empty array is the only form a null name has).
template <typename Char>
struct InName : NoHooks {
  static_assert(std::is_same_v<Char, char> || std::is_same_v<Char, char16_t>);
  using Arg = const Char*;
  struct Slot {
    const Char* name = nullptr;  // calling side
    vector_t<Char> units;
  };
  static constexpr ArgumentFieldTemplate kUnits{std::is_same_v<Char, char> ? type_code::kUInt8 : type_code::kUInt16,
                                                field_flags::kVariableArray | field_flags::kRequiredPointer, 0,
                                                std::is_same_v<Char, char>
                                                    ? static_cast<const ElementAccessor*>(&kNarrowUnitsAccessor)
                                                    : static_cast<const ElementAccessor*>(&kWideUnitsAccessor)};
  static constexpr const ArgumentFieldTemplate* kRequest = &kUnits;
  static constexpr const ArgumentFieldTemplate* kReply = &kNoValueTemplate;
  static Refs BindCalling(Slot& slot, Arg arg) noexcept {
    slot.name = arg;
    return {&slot.units, nullptr};
  }
  static Refs BindCalled(Slot& slot) noexcept { return {&slot.units, nullptr}; }
  static Arg ForTarget(Slot& slot) noexcept { return slot.units.empty() ? nullptr : slot.units.data(); }
  static result_t DemarshalCalled(Slot& slot, MarshalContext* context, uint32_t position) noexcept {
    const size_t n = slot.units.size();
    if (n == 0) return MaskBit(context, position) || context->nullFlagsEnabled == 0 ? sOk : eBadCallData;
    for (size_t i = 0; i + 1 < n; ++i) {
      if (slot.units[i] == Char{}) return eBadCallData;
    }
    return slot.units[n - 1] == Char{} ? sOk : eBadCallData;
  }
  static result_t MarshalCalling(Slot& slot, MarshalContext* context, uint32_t position) noexcept {
    if (slot.name == nullptr) {
      SetMaskBit(context, position);
      return sOk;
    }
    size_t n = 0;
    while (slot.name[n] != Char{}) ++n;
    try {
      slot.units.append(slot.name, slot.name + n + 1);  // with the terminating NUL
    } catch (...) {
      return eOutOfMemory;
    }
    return sOk;
  }
};

// The list argument of the localisation lists: each 8-byte entry stands for
// the first UTF-16 unit it points to (0 for a null entry), and the count
// travels first. The called side backs every received entry with storage
// of its own ({unit, 0}) for the length of the call and hands the target a
// range over those entries.
struct InList : NoHooks {
  using Arg = range_t<const char16_t* const>*;
  using Entry = const char16_t*;
  struct Slot {
    Arg caller = nullptr;                    // calling side
    vector_t<char16_t> units;                // the units that travel
    vector_t<std::array<char16_t, 2>> own;   // called side: each entry's storage
    vector_t<Entry> entries;                 // called side: the entries the target sees
    range_t<const char16_t* const> working;  // called side
  };
  static constexpr const ArgumentFieldTemplate* kRequest = &InName<char16_t>::kUnits;
  static constexpr const ArgumentFieldTemplate* kReply = &kNoValueTemplate;
  static Refs BindCalling(Slot& slot, Arg arg) noexcept {
    slot.caller = arg;
    return {&slot.units, nullptr};
  }
  static Refs BindCalled(Slot& slot) noexcept { return {&slot.units, nullptr}; }
  static Arg ForTarget(Slot& slot) noexcept { return &slot.working; }
  static result_t MarshalCalling(Slot& slot, MarshalContext*, uint32_t) noexcept {
    if (slot.caller == nullptr) return sOk;
    try {
      for (Entry entry : *slot.caller) slot.units.push_back(entry != nullptr ? *entry : char16_t{0});
    } catch (...) {
      return eOutOfMemory;
    }
    return sOk;
  }
  static result_t DemarshalCalled(Slot& slot, MarshalContext*, uint32_t) noexcept {
    try {
      slot.own.resize(slot.units.size());
      slot.entries.resize(slot.units.size());
    } catch (...) {
      return eOutOfMemory;
    }
    for (size_t i = 0; i < slot.units.size(); ++i) {
      slot.own[i] = {slot.units[i], char16_t{0}};
      slot.entries[i] = slot.own[i].data();
    }
    slot.working = range_t<const char16_t* const>(slot.entries.data(), slot.entries.data() + slot.entries.size());
    return sOk;
  }
};

// A vector of described records the target fills (the localisation lists).
template <typename R>
struct OutRecordVector : NoHooks {
  using Arg = vector_t<R>*;
  static constexpr meta::VectorAccessor<R> kAccessor{&meta::Described<R>::record};
  static constexpr ArgumentFieldTemplate kItems{
      meta::Described<R>::serid, composition::kEmbedded | field_flags::kVariableArray | field_flags::kRequiredPointer,
      0, &kAccessor};
  struct Slot {
    vector_t<R> value;
  };
  static constexpr const ArgumentFieldTemplate* kRequest = &kNoValueTemplate;
  static constexpr const ArgumentFieldTemplate* kReply = &kItems;
  static Refs BindCalling(Slot& slot, Arg arg) noexcept { return {nullptr, arg != nullptr ? arg : &slot.value}; }
  static Refs BindCalled(Slot& slot) noexcept { return {nullptr, &slot.value}; }
  static Arg ForTarget(Slot& slot) noexcept { return &slot.value; }
};

// A kind whose called-side reply value is a byte vector that may go into
// the reply's rope as it is (TableArgumentPack::HandOver).
template <typename K>
concept HandsOverReplyBytes = requires(typename K::Slot& slot) {
  { K::CalledReplyBytes(slot) } -> std::same_as<vector_t<uint8_t>*>;
};
// A kind whose calling-side request value is the caller's own block, which
// the request's rope may point at (TableArgumentPack::HandOver).
template <typename K>
concept LendsRequestBytes = requires(typename K::Slot& slot) {
  { K::CallingRequestBytes(slot) } -> std::same_as<const range_t<uint8_t>*>;
};
// A kind whose calling-side reply bytes are read straight into fixed
// storage (TableArgumentPack::TakeOver).
template <typename K>
concept TakesReplyBytes = requires(typename K::Slot& slot) {
  { K::CallingReplyInto(slot) } -> std::same_as<range_t<uint8_t>*>;
};
// A kind whose called-side request bytes the target may read where they
// were received (TableArgumentPack::TakeOver).
template <typename K>
concept ViewsRequestBytes = requires(typename K::Slot& slot) {
  { K::CalledRequestView(slot) } -> std::same_as<TableArgumentPack::TakeOver>;
};

// The index of the first kind whose flag is set, else the number of kinds.
template <size_t N>
constexpr size_t FirstKind(const std::array<bool, N + 1>& flags) noexcept {
  size_t i = 0;
  while (i < N && !flags[i]) ++i;
  return i;
}

// Runs f(kind, slot, mask position) over the kinds of a signature in
// order, from the context's position on; stops at the first failure and
// advances the context's position by the signature's position count.
template <typename... Kinds, typename Slots, typename F, size_t... N>
result_t WalkKinds(F f, Slots& slots, MarshalContext* context, std::index_sequence<N...>) noexcept {
  (void)f;
  result_t r = sOk;
  const uint32_t base = context->position;
  ((ZYN_SUCCEEDED(r) ? (r = f(std::type_identity<Kinds>{}, std::get<N>(slots), base + N + 1), 0) : 0), ...);
  context->position = base + 1 + sizeof...(Kinds);
  return r;
}

// zyn::remoting::signature::Signature
//
// One method: interface I, the member `Method`, its parameter kinds in
// declaration order. Positions: 0 the result, then one per kind.
template <typename I, auto Method, typename... Kinds>
struct Signature {
  static constexpr uint32_t kPositions = 1 + sizeof...(Kinds);
  static_assert(kPositions <= kMaxArgumentPositions, "the descriptor holds at most 10 positions");

  // Record layout of both sides: the address of each position's value, for
  // the request and for the reply.
  struct Record {
    void* request[kPositions] = {};
    void* reply[kPositions] = {};
  };

  template <const ArgumentFieldTemplate* (*Pick)(size_t)>
  static constexpr std::array<ArgumentFieldEntry, kPositions + 1> MakeTable(bool request) noexcept {
    std::array<ArgumentFieldEntry, kPositions + 1> table{};
    const uint32_t base = request ? offsetof(Record, request) : offsetof(Record, reply);
    table[0] = {request ? &kNoValueTemplate : &kI32ByReference, base};
    for (size_t i = 1; i < kPositions; ++i) {
      table[i] = {Pick(i - 1), static_cast<uint32_t>(base + i * sizeof(void*))};
    }
    return table;
  }
  static constexpr const ArgumentFieldTemplate* CallingRequestOf(size_t i) noexcept {
    constexpr const ArgumentFieldTemplate* kAll[] = {SideTemplates<Kinds>::CallingRequest()..., nullptr};
    return kAll[i];
  }
  static constexpr const ArgumentFieldTemplate* CallingReplyOf(size_t i) noexcept {
    constexpr const ArgumentFieldTemplate* kAll[] = {SideTemplates<Kinds>::CallingReply()..., nullptr};
    return kAll[i];
  }
  static constexpr const ArgumentFieldTemplate* CalledRequestOf(size_t i) noexcept {
    constexpr const ArgumentFieldTemplate* kAll[] = {SideTemplates<Kinds>::CalledRequest()..., nullptr};
    return kAll[i];
  }
  static constexpr const ArgumentFieldTemplate* CalledReplyOf(size_t i) noexcept {
    constexpr const ArgumentFieldTemplate* kAll[] = {SideTemplates<Kinds>::CalledReply()..., nullptr};
    return kAll[i];
  }
  static constexpr std::array<ArgumentFieldEntry, kPositions + 1> kCallingRequest = MakeTable<&CallingRequestOf>(true);
  static constexpr std::array<ArgumentFieldEntry, kPositions + 1> kCallingReply = MakeTable<&CallingReplyOf>(false);
  static constexpr std::array<ArgumentFieldEntry, kPositions + 1> kCalledRequest = MakeTable<&CalledRequestOf>(true);
  static constexpr std::array<ArgumentFieldEntry, kPositions + 1> kCalledReply = MakeTable<&CalledReplyOf>(false);

  // The kinds whose bytes travel without a pass of their own, one per
  // direction and side (the number of kinds where there is none).
  static constexpr size_t kKinds = sizeof...(Kinds);
  static constexpr size_t kHandOver = FirstKind<kKinds>({HandsOverReplyBytes<Kinds>..., false});
  static constexpr size_t kLend = FirstKind<kKinds>({LendsRequestBytes<Kinds>..., false});
  static constexpr size_t kTake = FirstKind<kKinds>({TakesReplyBytes<Kinds>..., false});
  static constexpr size_t kView = FirstKind<kKinds>({ViewsRequestBytes<Kinds>..., false});

  // A table cut around the value of kind `index`: the entries before it
  // (head), or those after it (tail).
  static constexpr std::array<ArgumentFieldEntry, kPositions + 1> Cut(
      const std::array<ArgumentFieldEntry, kPositions + 1>& whole, size_t index, bool head) noexcept {
    std::array<ArgumentFieldEntry, kPositions + 1> table{};
    const size_t cut = index + 1;  // the value's position
    size_t n = 0;
    if (cut >= kPositions) return table;
    for (size_t i = head ? 0 : cut + 1; i < (head ? cut : kPositions); ++i) table[n++] = whole[i];
    return table;
  }
  static constexpr std::array<ArgumentFieldEntry, kPositions + 1> kCalledReplyHead = Cut(kCalledReply, kHandOver, true);
  static constexpr std::array<ArgumentFieldEntry, kPositions + 1> kCalledReplyTail = Cut(kCalledReply, kHandOver, false);
  static constexpr std::array<ArgumentFieldEntry, kPositions + 1> kCallingRequestHead = Cut(kCallingRequest, kLend, true);
  static constexpr std::array<ArgumentFieldEntry, kPositions + 1> kCallingRequestTail =
      Cut(kCallingRequest, kLend, false);
  static constexpr std::array<ArgumentFieldEntry, kPositions + 1> kCallingReplyHead = Cut(kCallingReply, kTake, true);
  static constexpr std::array<ArgumentFieldEntry, kPositions + 1> kCallingReplyTail = Cut(kCallingReply, kTake, false);
  static constexpr std::array<ArgumentFieldEntry, kPositions + 1> kCalledRequestHead = Cut(kCalledRequest, kView, true);
  static constexpr std::array<ArgumentFieldEntry, kPositions + 1> kCalledRequestTail =
      Cut(kCalledRequest, kView, false);

  template <size_t N>
  using KindAt = std::tuple_element_t<N, std::tuple<Kinds...>>;

  // The constant descriptor of one of the tables above.
  template <const std::array<ArgumentFieldEntry, kPositions + 1>& Table>
  static const MetaInfo* Info() noexcept {
    return ConstantArgumentsDescriptor<Table>::Get();
  }

  // What both packs hold: the record, the result, the kinds' storage.
  class PackBase : public TableArgumentPack {
   public:
    int32_t Result() const noexcept { return m_result; }

   protected:
    PackBase(const ArgumentFieldEntry* send, const ArgumentFieldEntry* receive) noexcept
        : TableArgumentPack(send, receive, &m_record) {
      m_record.reply[0] = &m_result;
    }
    void Place(size_t position, Refs refs) noexcept {
      m_record.request[position] = refs.request;
      m_record.reply[position] = refs.reply;
    }
    template <typename F>
    result_t Each(F f, MarshalContext* context) noexcept {
      return WalkKinds<Kinds...>(f, m_slots, context, std::index_sequence_for<Kinds...>{});
    }

    Record m_record;
    int32_t m_result = 0;
    std::tuple<typename Kinds::Slot...> m_slots;
  };

  // The pack of a proxy method.
  class CallingPack final : public PackBase {
   public:
    explicit CallingPack(typename Kinds::Arg... args) noexcept
        : PackBase(kCallingRequest.data(), kCallingReply.data()) {
      this->SetDescriptors(Info<kCallingRequest>(), Info<kCallingReply>());
      Bind(std::index_sequence_for<Kinds...>{}, args...);
      if constexpr (kLend < kKinds) {
        static_assert(SideTemplates<KindAt<kLend>>::CallingRequest() == &kByteRangeByReference,
                      "only a byte range is lent");
        this->SetHandOver({kCallingRequestHead.data(), kCallingRequestTail.data(), nullptr,
                           KindAt<kLend>::CallingRequestBytes(std::get<kLend>(this->m_slots)),
                           Info<kCallingRequestHead>(), Info<kCallingRequestTail>()});
      }
      if constexpr (kTake < kKinds) {
        static_assert(SideTemplates<KindAt<kTake>>::CallingReply() == &kByteRangeByReference,
                      "only a byte range is taken over");
        range_t<uint8_t>* into = KindAt<kTake>::CallingReplyInto(std::get<kTake>(this->m_slots));
        TableArgumentPack::TakeOver take{kCallingReplyHead.data(), kCallingReplyTail.data(), into};
        take.headInfo = Info<kCallingReplyHead>();
        take.tailInfo = Info<kCallingReplyTail>();
        this->SetTakeOver(take);
        this->SetLentBuffer(into);
      }
    }
    result_t Marshal(MarshalContext* context) noexcept override {
      return this->Each([context](auto kind, auto& slot,
                                  uint32_t at) { return decltype(kind)::type::MarshalCalling(slot, context, at); },
                        context);
    }
    result_t Demarshal(MarshalContext* context) noexcept override {
      return this->Each([context](auto kind, auto& slot,
                                  uint32_t at) { return decltype(kind)::type::DemarshalCalling(slot, context, at); },
                        context);
    }
    int32_t Invoke(void*) noexcept override { return 0; }

   private:
    template <size_t... N>
    void Bind(std::index_sequence<N...>, typename Kinds::Arg... args) noexcept {
      (this->Place(N + 1, Kinds::BindCalling(std::get<N>(this->m_slots), args)), ...);
    }
  };

  // The pack of a stub invoker.
  class CalledPack final : public PackBase {
   public:
    CalledPack() noexcept : PackBase(kCalledReply.data(), kCalledRequest.data()) {
      this->SetDescriptors(Info<kCalledReply>(), Info<kCalledRequest>());
      Bind(std::index_sequence_for<Kinds...>{});
      if constexpr (kHandOver < kKinds) {
        static_assert(SideTemplates<KindAt<kHandOver>>::CalledReply() == &kByteVectorByReference,
                      "only a byte vector is handed over");
        auto& slot = std::get<kHandOver>(this->m_slots);
        this->SetHandOver({kCalledReplyHead.data(), kCalledReplyTail.data(), KindAt<kHandOver>::CalledReplyBytes(slot),
                           KindAt<kHandOver>::CalledReplyLent(slot), Info<kCalledReplyHead>(),
                           Info<kCalledReplyTail>()});
        this->SetLentTarget(KindAt<kHandOver>::CalledLentTarget(slot));
      }
      if constexpr (kView < kKinds) {
        static_assert(SideTemplates<KindAt<kView>>::CalledRequest() == &kByteVectorByReference,
                      "only a byte vector is read in place");
        TableArgumentPack::TakeOver take = KindAt<kView>::CalledRequestView(std::get<kView>(this->m_slots));
        take.head = kCalledRequestHead.data();
        take.tail = kCalledRequestTail.data();
        take.headInfo = Info<kCalledRequestHead>();
        take.tailInfo = Info<kCalledRequestTail>();
        this->SetTakeOver(take);
      }
    }
    result_t Marshal(MarshalContext* context) noexcept override {
      return this->Each([context](auto kind, auto& slot,
                                  uint32_t at) { return decltype(kind)::type::MarshalCalled(slot, context, at); },
                        context);
    }
    result_t Demarshal(MarshalContext* context) noexcept override {
      return this->Each([context](auto kind, auto& slot,
                                  uint32_t at) { return decltype(kind)::type::DemarshalCalled(slot, context, at); },
                        context);
    }
    int32_t Invoke(void* object) noexcept override {
      this->m_result = InvokeOf(static_cast<I*>(object), std::index_sequence_for<Kinds...>{});
      return this->m_result;
    }

   private:
    template <size_t... N>
    void Bind(std::index_sequence<N...>) noexcept {
      (this->Place(N + 1, Kinds::BindCalled(std::get<N>(this->m_slots))), ...);
    }
    template <size_t... N>
    int32_t InvokeOf(I* object, std::index_sequence<N...>) noexcept {
      return (object->*Method)(Kinds::ForTarget(std::get<N>(this->m_slots))...);
    }
  };
};

}  // namespace zyn::remoting::signature
