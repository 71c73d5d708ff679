// zyn/meta/ser_value.h
//
// Defines `zyn::SerValue`, the tagged value in which one basic value travels
// between the serializer base and a concrete serializer, and in which property
// values are handed around: a 32-bit kind (`zyn::ser_kind`) and a payload big
// enough for the largest alternative. Owning kinds (interface pointer,
// strings, holder, byte vector) release what they own when the value is reset
// or re-set; the by-reference kinds point at a value held elsewhere and never
// copy or free it.
//
//   zyn::SerValue v;
//   v.Set<zyn::ser_kind::kString>(name);               // a copy of `name`
//   v.Set<zyn::ser_kind::ByRef(zyn::ser_kind::kUInt32)>(&record.count);  // the reader writes here
//
// Not synchronised: a value belongs to one thread at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/base/string.h"
#include "zyn/base/vector.h"
#include "zyn/meta/holders.h"

namespace zyn {

// The kinds of a SerValue. 0x4000 + k (k = 0 to 17) points at a value of kind
// k held elsewhere, 0x5007 at a byte vector; nothing else exists, and any
// other number in the kind word counts as a value that owns nothing. The
// integer kinds 3 to 6 are unsigned, 7 to 10 signed (the formats write both
// families alike by width).
namespace ser_kind {
inline constexpr uint32_t kEmpty = 0;
inline constexpr uint32_t kNothing = 1;  // a second valueless kind
inline constexpr uint32_t kBool = 2;
inline constexpr uint32_t kUInt8 = 3;
inline constexpr uint32_t kUInt16 = 4;
inline constexpr uint32_t kUInt32 = 5;
inline constexpr uint32_t kUInt64 = 6;
inline constexpr uint32_t kInt8 = 7;
inline constexpr uint32_t kInt16 = 8;
inline constexpr uint32_t kInt32 = 9;
inline constexpr uint32_t kInt64 = 10;
inline constexpr uint32_t kDouble = 11;
inline constexpr uint32_t kDateTime = 12;   // 64-bit, in file-time units
inline constexpr uint32_t kObject = 13;     // IObject*, one counted reference
inline constexpr uint32_t kString = 14;     // zyn::string_t
inline constexpr uint32_t kWString = 15;    // zyn::wstring_t
inline constexpr uint32_t kByteRange = 16;  // {u8* begin; u8* end}; the bytes belong to the caller
inline constexpr uint32_t kHolder = 17;     // zyn::PolymorphicHolder
inline constexpr uint32_t kVectorFlag = 0x1000;
inline constexpr uint32_t kByteVector = 0x1007;  // zyn::vector_t<uint8_t>
inline constexpr uint32_t kByRefFlag = 0x4000;
inline constexpr uint32_t kByteVectorRef = 0x5007;

// The by-reference form of `kind`.
constexpr uint32_t ByRef(uint32_t kind) noexcept { return kByRefFlag | kind; }
// True for 0x4000 to 0x4011 and 0x5007.
constexpr bool IsByRef(uint32_t kind) noexcept {
  return (kind >= kByRefFlag && kind <= ByRef(kHolder)) || kind == kByteVectorRef;
}
}  // namespace ser_kind

// The payload of kind 16.
using ByteRange = range_t<uint8_t>;

namespace detail {

template <uint32_t K>
constexpr auto SerPayloadTag() noexcept {
  using namespace ser_kind;
  if constexpr (K == kBool)
    return std::type_identity<bool>{};
  else if constexpr (K == kUInt8)
    return std::type_identity<uint8_t>{};
  else if constexpr (K == kUInt16)
    return std::type_identity<uint16_t>{};
  else if constexpr (K == kUInt32)
    return std::type_identity<uint32_t>{};
  else if constexpr (K == kUInt64)
    return std::type_identity<uint64_t>{};
  else if constexpr (K == kInt8)
    return std::type_identity<int8_t>{};
  else if constexpr (K == kInt16)
    return std::type_identity<int16_t>{};
  else if constexpr (K == kInt32)
    return std::type_identity<int32_t>{};
  else if constexpr (K == kInt64)
    return std::type_identity<int64_t>{};
  else if constexpr (K == kDouble)
    return std::type_identity<double>{};
  else if constexpr (K == kDateTime)
    return std::type_identity<uint64_t>{};
  else if constexpr (K == kObject)
    return std::type_identity<IObject*>{};
  else if constexpr (K == kString)
    return std::type_identity<string_t>{};
  else if constexpr (K == kWString)
    return std::type_identity<wstring_t>{};
  else if constexpr (K == kByteRange)
    return std::type_identity<ByteRange>{};
  else if constexpr (K == kHolder)
    return std::type_identity<PolymorphicHolder>{};
  else if constexpr (K == kByteVector)
    return std::type_identity<vector_t<uint8_t>>{};
  else if constexpr (K == ByRef(kEmpty) || K == ByRef(kNothing))
    return std::type_identity<void*>{};
  else if constexpr (K > ByRef(kNothing) && K <= ByRef(kHolder)) {
    return std::type_identity<typename decltype(SerPayloadTag<K - kByRefFlag>())::type*>{};
  } else if constexpr (K == kByteVectorRef)
    return std::type_identity<vector_t<uint8_t>*>{};
  else
    static_assert(K != K, "no SerValue kind with a payload has this number");
}

}  // namespace detail

// ser_payload_t<K>: the payload type of kind K (kinds 2 to 17, 0x1007, and
// pointers for the by-reference kinds).
template <uint32_t K>
using ser_payload_t = typename decltype(detail::SerPayloadTag<K>())::type;

// zyn::SerValue
//
// {u32 kind, payload}. Created empty (kind 0). Copying throws what copying
// the payload throws (std::bad_alloc, std::length_error, or a holder copy's
// exceptions, see PolymorphicHolder::Copy); every operation that copies gives
// the strong guarantee: on an exception the value is as it was.
class SerValue {
 public:
  SerValue() noexcept = default;

  // A deep copy by kind (as Assign).
  SerValue(const SerValue& other);

  // Moves the source's payload in (interface pointer, string buffers, holder
  // fields, vector storage); the source keeps its kind with an empty payload
  // (null pointer, empty string keeping its allocator, empty holder, empty
  // vector), and stays safe to destroy, reset or assign.
  SerValue(SerValue&& other) noexcept;

  SerValue& operator=(const SerValue& other) {
    Assign(other);
    return *this;
  }

  // Takes the source's payload as the move constructor does, then resets the
  // source to kind 0. Self-assignment changes nothing.
  SerValue& operator=(SerValue&& other) noexcept;

  // Releases what the kind owns.
  ~SerValue() { ReleasePayload(); }

  uint32_t kind() const noexcept { return m_kind; }
  bool empty() const noexcept { return m_kind == ser_kind::kEmpty; }

  // zyn::SerValue::Set<K>()
  //
  // The setter of kind K: a copy of `value` becomes the payload (a string or
  // vector copy, a holder clone made by its type's traits with the source's
  // owner, an interface pointer with a new reference, the pointer itself for
  // the by-reference kinds). When the value already has kind K only the
  // payload is assigned; otherwise the old payload is released and the new
  // one stored. The copy is made before anything is released, so the source
  // may lie inside the current payload, and an interface pointer gains its
  // new reference before the old one goes (setting the pointer already held
  // keeps the object alive).
  template <uint32_t K>
  void Set(const ser_payload_t<K>& value);

  // zyn::SerValue::MoveIn()
  //
  // Move-in setters of kinds 14, 15, 0x1007 and 17: the value takes the
  // source's buffer or storage (with the source's allocator reference) or
  // object; the source is left empty.
  void MoveIn(string_t&& value) noexcept { MoveInPayload<ser_kind::kString>(std::move(value)); }
  void MoveIn(wstring_t&& value) noexcept { MoveInPayload<ser_kind::kWString>(std::move(value)); }
  void MoveIn(vector_t<uint8_t>&& value) noexcept { MoveInPayload<ser_kind::kByteVector>(std::move(value)); }
  void MoveIn(PolymorphicHolder&& value) noexcept { MoveInPayload<ser_kind::kHolder>(std::move(value)); }

  // zyn::SerValue::SetFrom()
  //
  // Sets kind `kind` from the member at `address`: kinds 0 to 17 and 0x1007
  // copy the value found there (as Set; kind 2 reads one byte as not-zero,
  // scalars are read without alignment demands), the by-reference kinds store
  // `address` itself. Results:
  //   sOk               set;
  //   eNotSupported     any other kind: the value is unchanged;
  //   eInvalidArgument  a null `address` for a kind other than 0 and 1: the
  //                     value is unchanged.
  [[nodiscard]] result_t SetFrom(uint32_t kind, const void* address);

  // zyn::SerValue::SetDefault()
  //
  // Kinds 0 to 12, 14, 15, 17 and 0x1007 get their zero value (0, false, an
  // empty string, an empty holder, an empty vector) and answer sOk. Any other
  // kind (13, 16, the by-reference kinds, any other number) leaves the value
  // empty and answers eNotSupported.
  [[nodiscard]] result_t SetDefault(uint32_t kind) noexcept;

  // zyn::SerValue::Assign()
  //
  // By the source's kind, as that kind's setter with the source's payload
  // (kind 0 resets, kind 1 holds nothing, by-reference kinds copy the
  // address). Assigning a value to itself changes nothing.
  void Assign(const SerValue& other);

  // zyn::SerValue::Reset(): releases the payload and sets kind 0.
  void Reset() noexcept { ReleasePayload(); }

  // zyn::SerValue::Get<K>()
  //
  // The payload of kind K; throws std::bad_cast when the value has another
  // kind. The reference is valid until the value changes.
  template <uint32_t K>
  ser_payload_t<K>& Get() {
    if (m_kind != K) throw std::bad_cast();
    return As<ser_payload_t<K>>();
  }
  template <uint32_t K>
  const ser_payload_t<K>& Get() const {
    if (m_kind != K) throw std::bad_cast();
    return As<ser_payload_t<K>>();
  }

  // zyn::SerValue::TryGet<K>(): the payload of kind K, or null for another kind.
  template <uint32_t K>
  ser_payload_t<K>* TryGet() noexcept {
    return m_kind == K ? &As<ser_payload_t<K>>() : nullptr;
  }
  template <uint32_t K>
  const ser_payload_t<K>* TryGet() const noexcept {
    return m_kind == K ? &As<ser_payload_t<K>>() : nullptr;
  }

 private:
  static constexpr size_t kPayloadSize = std::max({sizeof(string_t), sizeof(wstring_t), sizeof(vector_t<uint8_t>),
                                                   sizeof(PolymorphicHolder), sizeof(ByteRange), sizeof(uint64_t)});

  template <typename T>
  T& As() noexcept {
    return *std::launder(reinterpret_cast<T*>(m_payload));
  }
  template <typename T>
  const T& As() const noexcept {
    return *std::launder(reinterpret_cast<const T*>(m_payload));
  }

  // Constructs kind K's payload from `payload`; the value must hold no
  // payload (kind 0 after ReleasePayload).
  template <uint32_t K, typename T>
  void Store(T&& payload) noexcept {
    ::new (static_cast<void*>(m_payload)) ser_payload_t<K>(std::forward<T>(payload));
    m_kind = K;
  }

  template <uint32_t K>
  void MoveInPayload(ser_payload_t<K>&& value) noexcept {
    ser_payload_t<K> taken(std::move(value));  // `value` may be this value's own payload
    ReleasePayload();
    Store<K>(std::move(taken));
  }

  // Destroys what the kind owns and sets kind 0. Kinds 13 and 17 tolerate the
  // null payload a move leaves behind.
  void ReleasePayload() noexcept;

  // Moves `other`'s payload into this value, which holds none; `other` keeps
  // its kind with an emptied payload.
  void TakePayload(SerValue& other) noexcept;

  uint32_t m_kind = ser_kind::kEmpty;
  alignas(8) unsigned char m_payload[kPayloadSize] = {};
};

template <uint32_t K>
void SerValue::Set(const ser_payload_t<K>& value) {
  using T = ser_payload_t<K>;
  if constexpr (K == ser_kind::kObject) {
    IObject* object = value;
    AddRefObject(object);
    ReleasePayload();
    Store<K>(object);
  } else if constexpr (std::is_trivially_copyable_v<T>) {
    const T copy = value;
    ReleasePayload();
    Store<K>(copy);
  } else if constexpr (K == ser_kind::kHolder) {
    if (m_kind == K) {
      if (&value != &As<T>()) As<T>().Copy(value);
    } else {
      T copy(value);
      ReleasePayload();
      Store<K>(std::move(copy));
    }
  } else {
    if (m_kind == K) {
      As<T>() = value;  // strings and vectors assign with the strong guarantee
    } else {
      T copy(value);
      ReleasePayload();
      Store<K>(std::move(copy));
    }
  }
}

static_assert(sizeof(SerValue) == 8 + 48, "{u32 kind, payload the size of a framework string}");

}  // namespace zyn
