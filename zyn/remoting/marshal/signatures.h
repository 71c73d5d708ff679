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
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "zyn/base/object.h"
#include "zyn/base/string.h"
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

// A kind's hooks that do nothing.
struct NoHooks {
  template <typename Slot>
  static result_t MarshalCalling(Slot&, MarshalContext*, uint32_t) noexcept { return sOk; }
  template <typename Slot>
  static result_t DemarshalCalling(Slot&, MarshalContext*, uint32_t) noexcept { return sOk; }
  template <typename Slot>
  static result_t DemarshalCalled(Slot&, MarshalContext*, uint32_t) noexcept { return sOk; }
  template <typename Slot>
  static result_t MarshalCalled(Slot&, MarshalContext*, uint32_t) noexcept { return sOk; }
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
  static void* BindCalling(Slot& slot, Arg arg) noexcept {
    slot.value = arg;
    return &slot.value;
  }
  static void* BindCalled(Slot& slot) noexcept { return &slot.value; }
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
  static void* BindCalling(Slot& slot, Arg arg) noexcept {
    return arg != nullptr ? const_cast<S*>(arg) : &slot.value;
  }
  static void* BindCalled(Slot& slot) noexcept { return &slot.value; }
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
  static void* BindCalling(Slot& slot, Arg arg) noexcept { return arg != nullptr ? arg : &slot.value; }
  static void* BindCalled(Slot& slot) noexcept { return &slot.value; }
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
  static void* BindCalling(Slot& slot, Arg arg) noexcept {
    slot.pointer = arg;
    return &slot.handle;
  }
  static void* BindCalled(Slot& slot) noexcept { return &slot.handle; }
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
  static void* BindCalling(Slot& slot, Arg arg) noexcept {
    slot.callerOut = arg;
    return &slot.handle;
  }
  static void* BindCalled(Slot& slot) noexcept { return &slot.handle; }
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

  // Record layout of both sides: the address of each position's value.
  struct Record {
    void* refs[kPositions] = {};
  };

  static constexpr std::array<ArgumentFieldEntry, kPositions + 1> MakeTable(bool request) noexcept {
    std::array<ArgumentFieldEntry, kPositions + 1> table{};
    table[0] = {request ? &kNoValueTemplate : &kI32ByReference, 0};
    uint32_t i = 1;
    ((table[i] = {request ? Kinds::kRequest : Kinds::kReply, static_cast<uint32_t>(i * sizeof(void*))}, ++i), ...);
    return table;
  }
  static constexpr std::array<ArgumentFieldEntry, kPositions + 1> kRequestTable = MakeTable(true);
  static constexpr std::array<ArgumentFieldEntry, kPositions + 1> kReplyTable = MakeTable(false);

  // The pack of a proxy method.
  class CallingPack final : public TableArgumentPack {
   public:
    explicit CallingPack(typename Kinds::Arg... args) noexcept
        : TableArgumentPack(kRequestTable.data(), kReplyTable.data(), &m_record) {
      m_record.refs[0] = &m_result;
      Bind(std::index_sequence_for<Kinds...>{}, args...);
    }
    result_t Marshal(MarshalContext* context) noexcept override {
      return Each([context](auto kind, auto& slot, uint32_t at) { return decltype(kind)::type::MarshalCalling(slot, context, at); },
                  context);
    }
    result_t Demarshal(MarshalContext* context) noexcept override {
      return Each([context](auto kind, auto& slot, uint32_t at) { return decltype(kind)::type::DemarshalCalling(slot, context, at); },
                  context);
    }
    int32_t Invoke(void*) noexcept override { return 0; }
    int32_t Result() const noexcept { return m_result; }

   private:
    template <size_t... N>
    void Bind(std::index_sequence<N...>, typename Kinds::Arg... args) noexcept {
      ((m_record.refs[N + 1] = Kinds::BindCalling(std::get<N>(m_slots), args)), ...);
    }
    template <typename F>
    result_t Each(F f, MarshalContext* context) noexcept {
      return WalkKinds<Kinds...>(f, m_slots, context, std::index_sequence_for<Kinds...>{});
    }

    Record m_record;
    int32_t m_result = 0;
    std::tuple<typename Kinds::Slot...> m_slots;
  };

  // The pack of a stub invoker.
  class CalledPack final : public TableArgumentPack {
   public:
    CalledPack() noexcept : TableArgumentPack(kReplyTable.data(), kRequestTable.data(), &m_record) {
      m_record.refs[0] = &m_result;
      BindAll(std::index_sequence_for<Kinds...>{});
      target = nullptr;
    }
    result_t Marshal(MarshalContext* context) noexcept override {
      return Each([context](auto kind, auto& slot, uint32_t at) { return decltype(kind)::type::MarshalCalled(slot, context, at); },
                  context);
    }
    result_t Demarshal(MarshalContext* context) noexcept override {
      return Each([context](auto kind, auto& slot, uint32_t at) { return decltype(kind)::type::DemarshalCalled(slot, context, at); },
                  context);
    }
    int32_t Invoke(void* object) noexcept override {
      m_result = InvokeOf(static_cast<I*>(object), std::index_sequence_for<Kinds...>{});
      return m_result;
    }
    int32_t Result() const noexcept { return m_result; }

   private:
    template <size_t... N>
    void BindAll(std::index_sequence<N...>) noexcept {
      ((m_record.refs[N + 1] = Kinds::BindCalled(std::get<N>(m_slots))), ...);
    }
    template <size_t... N>
    int32_t InvokeOf(I* object, std::index_sequence<N...>) noexcept {
      return (object->*Method)(Kinds::ForTarget(std::get<N>(m_slots))...);
    }
    template <typename F>
    result_t Each(F f, MarshalContext* context) noexcept {
      return WalkKinds<Kinds...>(f, m_slots, context, std::index_sequence_for<Kinds...>{});
    }

    Record m_record;
    int32_t m_result = 0;
    std::tuple<typename Kinds::Slot...> m_slots;
  };
};

}  // namespace zyn::remoting::signature
