#include "zyn/meta/ser_value.h"

#include <cstring>
#include <type_traits>
#include <utility>

namespace zyn {

namespace {

template <uint32_t... Kinds>
struct KindList {};

// Every kind that has a payload: the value kinds and the by-reference kinds.
using PayloadKinds = KindList<2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, ser_kind::kByteVector,   //
                              0x4000, 0x4001, 0x4002, 0x4003, 0x4004, 0x4005, 0x4006, 0x4007, 0x4008, 0x4009,  //
                              0x400A, 0x400B, 0x400C, 0x400D, 0x400E, 0x400F, 0x4010, 0x4011,                  //
                              ser_kind::kByteVectorRef>;

// The scalar kinds, whose zero value is their default.
using ScalarKinds = KindList<2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12>;

// Calls f(std::integral_constant<uint32_t, K>) for the payload kind K equal
// to `kind`; false when `kind` has no payload.
template <typename F, uint32_t... Kinds>
bool VisitPayloadKind(uint32_t kind, F&& f, KindList<Kinds...>) {
  return ((kind == Kinds ? (f(std::integral_constant<uint32_t, Kinds>{}), true) : false) || ...);
}
template <typename F>
bool VisitPayloadKind(uint32_t kind, F&& f) {
  return VisitPayloadKind(kind, std::forward<F>(f), PayloadKinds{});
}

}  // namespace

SerValue::SerValue(const SerValue& other) { Assign(other); }

SerValue::SerValue(SerValue&& other) noexcept { TakePayload(other); }

SerValue& SerValue::operator=(SerValue&& other) noexcept {
  if (&other == this) return *this;
  // `other` may live inside this value's payload (a variant member of a held
  // object): take its payload out before releasing ours.
  SerValue taken(std::move(other));
  other.Reset();
  ReleasePayload();
  TakePayload(taken);
  return *this;
}

void SerValue::ReleasePayload() noexcept {
  switch (m_kind) {
    case ser_kind::kObject:
      ReleaseObject(As<IObject*>());
      break;
    case ser_kind::kString:
      As<string_t>().~string_t();
      break;
    case ser_kind::kWString:
      As<wstring_t>().~wstring_t();
      break;
    case ser_kind::kHolder:
      As<PolymorphicHolder>().~PolymorphicHolder();
      break;
    case ser_kind::kByteVector:
      As<vector_t<uint8_t>>().~vector_t();
      break;
    default:  // scalars, ranges, references and unknown kinds own nothing
      break;
  }
  m_kind = ser_kind::kEmpty;
  std::memset(m_payload, 0, sizeof m_payload);
}

void SerValue::TakePayload(SerValue& other) noexcept {
  const uint32_t kind = other.m_kind;
  switch (kind) {
    case ser_kind::kObject:
      Store<ser_kind::kObject>(std::exchange(other.As<IObject*>(), nullptr));
      break;
    case ser_kind::kString:
      Store<ser_kind::kString>(std::move(other.As<string_t>()));
      break;
    case ser_kind::kWString:
      Store<ser_kind::kWString>(std::move(other.As<wstring_t>()));
      break;
    case ser_kind::kHolder:
      Store<ser_kind::kHolder>(std::move(other.As<PolymorphicHolder>()));
      break;
    case ser_kind::kByteVector:
      Store<ser_kind::kByteVector>(std::move(other.As<vector_t<uint8_t>>()));
      break;
    default:  // trivially copyable payloads (or none)
      std::memcpy(m_payload, other.m_payload, sizeof m_payload);
      m_kind = kind;
      break;
  }
}

void SerValue::Assign(const SerValue& other) {
  if (&other == this) return;
  const uint32_t kind = other.m_kind;
  const bool set = VisitPayloadKind(kind, [&](auto k) {
    constexpr uint32_t K = decltype(k)::value;
    Set<K>(other.As<ser_payload_t<K>>());
  });
  if (set) return;
  // Kinds 0 and 1, and any number without a payload: nothing to copy.
  ReleasePayload();
  m_kind = kind;
}

result_t SerValue::SetFrom(uint32_t kind, const void* address) {
  if (kind == ser_kind::kEmpty || kind == ser_kind::kNothing) {
    ReleasePayload();
    m_kind = kind;
    return sOk;
  }
  bool known = false;
  bool set = false;
  VisitPayloadKind(kind, [&](auto k) {
    constexpr uint32_t K = decltype(k)::value;
    using T = ser_payload_t<K>;
    known = true;
    if (address == nullptr) return;
    set = true;
    if constexpr (ser_kind::IsByRef(K)) {
      Set<K>(static_cast<T>(const_cast<void*>(address)));
    } else if constexpr (K == ser_kind::kBool) {
      uint8_t byte;
      std::memcpy(&byte, address, 1);
      Set<K>(byte != 0);
    } else if constexpr (std::is_trivially_copyable_v<T>) {
      // Members of described records need not be aligned for their type.
      T copy;
      std::memcpy(static_cast<void*>(&copy), address, sizeof copy);
      Set<K>(copy);
    } else {
      Set<K>(*static_cast<const T*>(address));
    }
  });
  if (!known) return eNotSupported;
  return set ? sOk : eInvalidArgument;
}

result_t SerValue::SetDefault(uint32_t kind) noexcept {
  ReleasePayload();
  switch (kind) {
    case ser_kind::kEmpty:
      return sOk;
    case ser_kind::kNothing:
      m_kind = kind;
      return sOk;
    case ser_kind::kString:
      Store<ser_kind::kString>(string_t());
      return sOk;
    case ser_kind::kWString:
      Store<ser_kind::kWString>(wstring_t());
      return sOk;
    case ser_kind::kHolder:
      Store<ser_kind::kHolder>(PolymorphicHolder());
      return sOk;
    case ser_kind::kByteVector:
      Store<ser_kind::kByteVector>(vector_t<uint8_t>());
      return sOk;
    default:
      break;
  }
  const bool scalar = VisitPayloadKind(
      kind, [&](auto k) { Store<decltype(k)::value>(ser_payload_t<decltype(k)::value>{}); }, ScalarKinds{});
  return scalar ? sOk : eNotSupported;
}

}  // namespace zyn
