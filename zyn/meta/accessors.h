// zyn/meta/accessors.h
//
// The element accessors of array members (`zyn::ElementAccessor`):
// `zyn::meta::VectorAccessor<T>` over a `zyn::vector_t<T>` (variable length)
// and `zyn::meta::FixedArrayAccessor<T, N>` over N elements stored in place
// (fixed length), each optionally naming the record of its item type, and
// the byte-vector accessor `zyn::meta::kByteVectorAccessor`.
//
//   constexpr zyn::meta::FixedArrayAccessor<uint8_t, 6> kMac48Accessor{};
//   constexpr zyn::MetaInfoField f =
//       ZYN_META_FIELD(Mac48, addr, zyn::type_code::kByte, zyn::field_flags::kFixedArray, &kMac48Accessor);
//
// Accessors are immutable static objects, usable from any thread; the
// containers they reach belong to the caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zyn/base/exception.h"
#include "zyn/base/vector.h"
#include "zyn/meta/meta_info.h"

namespace zyn::detail {

// The record held by an item-record variable; eNotFound when there is none.
inline result_t ItemRecordOf(const MetaInfo* const* variable, const MetaInfo** type) noexcept {
  if (type == nullptr) return eInvalidArgument;
  *type = variable != nullptr ? *variable : nullptr;
  return *type != nullptr ? sOk : eNotFound;
}

}  // namespace zyn::detail

namespace zyn::meta {

// zyn::meta::VectorAccessor
//
// Count = end - begin; Resize resizes the vector (new elements zero or
// default-constructed; a failure to grow answers eOutOfMemory and leaves the
// vector unchanged); item size sizeof(T). A count that does not fit in 32
// bits answers eInvalidSize.
template <typename T>
class VectorAccessor final : public ElementAccessor {
 public:
  // `item_record`: the variable holding the record of T, or null for items
  // without a described type.
  constexpr explicit VectorAccessor(const MetaInfo* const* item_record = nullptr) noexcept
      : m_itemRecord(item_record) {}

  result_t Resize(void* container, uint32_t count) const noexcept override {
    if (container == nullptr) return eInvalidArgument;
    try {
      static_cast<vector_t<T>*>(container)->resize(count);
      return sOk;
    } catch (...) {
      return ManageException(static_cast<ITracer*>(nullptr));
    }
  }
  result_t GetCount(void* container, uint32_t* count) const noexcept override {
    if (container == nullptr || count == nullptr) return eInvalidArgument;
    const size_t n = static_cast<const vector_t<T>*>(container)->size();
    if (n > UINT32_MAX) return eInvalidSize;
    *count = static_cast<uint32_t>(n);
    return sOk;
  }
  result_t GetItem(void* container, uint32_t index, void** item) const noexcept override {
    if (container == nullptr || item == nullptr) return eInvalidArgument;
    vector_t<T>& v = *static_cast<vector_t<T>*>(container);
    if (index >= v.size()) return eInvalidArgument;
    *item = v.data() + index;
    return sOk;
  }
  result_t GetItemMetaInfo(const MetaInfo** type) const noexcept override {
    return ::zyn::detail::ItemRecordOf(m_itemRecord, type);
  }
  result_t GetItemSize(uint32_t* size) const noexcept override {
    if (size == nullptr) return eInvalidArgument;
    *size = static_cast<uint32_t>(sizeof(T));
    return sOk;
  }

 private:
  const MetaInfo* const* m_itemRecord;
};

// zyn::meta::FixedArrayAccessor
//
// N elements of T stored in place: count N; Resize accepts only N and
// answers eUnexpected for any other count; an index of N or more
// answers eInvalidArgument; item size sizeof(T).
template <typename T, uint32_t N>
class FixedArrayAccessor final : public ElementAccessor {
 public:
  constexpr explicit FixedArrayAccessor(const MetaInfo* const* item_record = nullptr) noexcept
      : m_itemRecord(item_record) {}

  result_t Resize(void* container, uint32_t count) const noexcept override {
    if (container == nullptr) return eInvalidArgument;
    return count == N ? sOk : eUnexpected;
  }
  result_t GetCount(void* container, uint32_t* count) const noexcept override {
    if (container == nullptr || count == nullptr) return eInvalidArgument;
    *count = N;
    return sOk;
  }
  result_t GetItem(void* container, uint32_t index, void** item) const noexcept override {
    if (container == nullptr || item == nullptr || index >= N) return eInvalidArgument;
    *item = static_cast<T*>(container) + index;
    return sOk;
  }
  result_t GetItemMetaInfo(const MetaInfo** type) const noexcept override {
    return ::zyn::detail::ItemRecordOf(m_itemRecord, type);
  }
  result_t GetItemSize(uint32_t* size) const noexcept override {
    if (size == nullptr) return eInvalidArgument;
    *size = static_cast<uint32_t>(sizeof(T));
    return sOk;
  }

 private:
  const MetaInfo* const* m_itemRecord;
};

// The accessor of a byte vector (`zyn::vector_t<uint8_t>`): item size 1, no
// item record.
inline constexpr VectorAccessor<uint8_t> kByteVectorAccessor{};

}  // namespace zyn::meta
