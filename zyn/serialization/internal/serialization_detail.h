// zyn/serialization/internal/serialization_detail.h
//
// Internal helpers shared by the serializers of this folder (not for other
// components): `zyn::detail::FieldCopy`, the field record handed on with a
// handled flag cleared. Objects are created with zyn::detail::NewAllocatedObject
// (zyn/base/object.h).
//
//   zyn::detail::FieldCopy copy(*field);
//   copy.Clear(zyn::field_flags::kPointer);   // where the effective flags come from
#pragma once

#include <cstdint>
#include <new>
#include <utility>

#include "zyn/base/object.h"
#include "zyn/meta/meta_info.h"

namespace zyn::detail {

// zyn::detail::FieldCopy
//
// A copy of a field record and, when its extended descriptor is in force,
// of the descriptor too (the copy's extension points at the copied
// descriptor), so that a bit can be cleared where the effective flags come
// from without touching the static records. Lives on the stack of the step
// that hands it on.
class FieldCopy {
 public:
  explicit FieldCopy(const MetaInfoField& field) noexcept : m_field(field) {
    if (const MetaInfoFieldExt* ext = ExtendedDescriptor(field)) {
      m_ext = *ext;
      m_field.extension = &m_ext;
    }
  }
  FieldCopy(const FieldCopy&) = delete;
  FieldCopy& operator=(const FieldCopy&) = delete;

  void Clear(uint32_t bits) noexcept {
    if (m_field.extension == &m_ext) {
      m_ext.flags &= ~bits;
    } else {
      m_field.flags &= ~bits;
    }
  }
  void SetSize(uint64_t size) noexcept { m_field.size = size; }
  void SetName(const char* name) noexcept { m_field.name = name; }
  void DropValueSerializer() noexcept { m_field.valueSerializer = nullptr; }
  const MetaInfoField* get() const noexcept { return &m_field; }

 private:
  MetaInfoField m_field;
  MetaInfoFieldExt m_ext{};
};

}  // namespace zyn::detail
