// zyn/meta/record.h
//
// The one way to declare a described type: ZYN_DECLARE_RECORD in the header
// beside the C++ type (its serid), a constexpr field table built with the
// ZYN_META_* macros (offsets and sizes come from offsetof and sizeof), and
// ZYN_DEFINE_RECORD in one source file (the constinit MetaInfo and the
// record variable that other records and module tables point to).
//
//   // settings.h, at global namespace scope:
//   struct Limits { uint32_t low; uint32_t high; Inner inner; };
//   ZYN_DECLARE_RECORD(Limits, 0x12345678);
//   // settings.cpp:
//   constexpr zyn::MetaInfoField kLimitsFields[] = {
//       ZYN_META_FIELD(Limits, low, zyn::type_code::kUInt32, 0),
//       ZYN_META_FIELD(Limits, high, zyn::type_code::kUInt32, 0),
//       ZYN_META_EMBEDDED(Limits, inner, Inner),   // serid of Inner, flags 0x20010000
//       ZYN_META_END,
//   };
//   ZYN_DEFINE_RECORD(Limits, "Limits", kLimitsFields);
//
// Then zyn::meta::Described<Limits>::info is the record, ::record the
// variable holding its address, ::serid the id, and
// zyn::meta::ModuleEntry<Limits>() a row of a module table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "zyn/base/heap.h"
#include "zyn/meta/meta_info.h"

namespace zyn::meta {

// zyn::meta::Described
//
// Specialised for each described type by ZYN_DECLARE_RECORD with
//   serid   the type's serialization id;
//   info    its MetaInfo (defined by ZYN_DEFINE_RECORD);
//   record  the variable holding &info, which extended descriptors point to.
template <typename T>
struct Described;

// zyn::meta::TypeTraits
//
// The traits of a C++ type that models its described type with its own
// constructors: Construct is the copy constructor or default-initialisation
// (plain members keep what the memory held), Destroy the destructor, Copy and
// Move the assignments.
template <typename T>
class TypeTraits final : public ITypeTraits {
  static_assert(alignof(T) <= alignof(std::max_align_t), "allocator blocks are max_align_t aligned");

 public:
  constexpr TypeTraits() noexcept = default;

  void Construct(void* destination, const void* source) const override {
    if (source != nullptr) {
      ::new (destination) T(*static_cast<const T*>(source));
    } else {
      ::new (destination) T;
    }
  }
  void* Create(const void* source, IAllocator* allocator) const override {
    void* block = ::zyn::detail::AllocateBlock(allocator, sizeof(T));
    if (block == nullptr) return nullptr;
    try {
      Construct(block, source);
    } catch (...) {
      ::zyn::detail::FreeBlock(allocator, block);
      throw;
    }
    return block;
  }
  void Destroy(void* object) const noexcept override { static_cast<T*>(object)->~T(); }
  void Copy(const void* source, void* destination) const override {
    *static_cast<T*>(destination) = *static_cast<const T*>(source);
  }
  bool Move(void* source, void* destination) const override {
    *static_cast<T*>(destination) = std::move(*static_cast<T*>(source));
    return true;
  }
};

// The one traits object of T.
template <typename T>
inline constexpr TypeTraits<T> kTypeTraits{};

// zyn::meta::FieldExtension
//
// What a field's extension word points to: an extended descriptor or an
// element accessor (the conversion keeps the accessor's base address, which
// is what zyn::GetArrayAccessor reads back).
class FieldExtension {
 public:
  constexpr FieldExtension() noexcept = default;
  constexpr FieldExtension(std::nullptr_t) noexcept {}
  constexpr FieldExtension(const MetaInfoFieldExt* descriptor) noexcept : m_pointer(descriptor) {}
  constexpr FieldExtension(const ElementAccessor* accessor) noexcept : m_pointer(accessor) {}
  constexpr const void* get() const noexcept { return m_pointer; }

 private:
  const void* m_pointer = nullptr;
};

// zyn::meta::MakeField()
//
// One field record, arguments in the record's own order; storageArgument and
// reserved are 0.
constexpr MetaInfoField MakeField(uint32_t type, const char* name, uint32_t flags, size_t offset, uint64_t size,
                                  FieldExtension extension = {},
                                  const IValueSerializer* valueSerializer = nullptr) noexcept {
  return MetaInfoField{type, name, flags, static_cast<uint32_t>(offset), size, valueSerializer, 0, extension.get(), 0};
}

// The record that ends every field table.
inline constexpr MetaInfoField kEndField{0, nullptr, field_flags::kEndOfTable, 0, 0, nullptr, 0, nullptr, 0};

// Flags of an embedded described member and of a base-type part: extended
// descriptor in force, composition 0x10000 or 0x40000 (and the base marker).
inline constexpr uint32_t kEmbeddedFlags = field_flags::kExtended | composition::kEmbedded;
inline constexpr uint32_t kBasePartFlags = field_flags::kExtended | composition::kNested | field_flags::kBasePart;

// The extended descriptor of an embedded member of type T: {2, 0x20010000,
// sizeof(T), no accessor, T's record variable, no traits}.
template <typename T>
inline constexpr MetaInfoFieldExt kEmbeddedExtension{2,       kEmbeddedFlags,        sizeof(T),
                                                     nullptr, &Described<T>::record, nullptr};

// The extended descriptor of the base-type part B: {2, 0x20040080,
// sizeof(B), no accessor, B's record variable, no traits}.
template <typename B>
inline constexpr MetaInfoFieldExt kBasePartExtension{2,       kBasePartFlags,        sizeof(B),
                                                     nullptr, &Described<B>::record, nullptr};

// zyn::meta::BasePart()
//
// The first record of a derived type's table: type the base's serid, no
// name, flags 0x20040080, offset 0, size sizeof(B), kBasePartExtension<B>.
template <typename Derived, typename B>
constexpr MetaInfoField BasePart() noexcept {
  static_assert(std::is_base_of_v<B, Derived>, "the base part describes a base class");
  return MakeField(Described<B>::serid, nullptr, kBasePartFlags, 0, sizeof(B), &kBasePartExtension<B>);
}

// zyn::meta::ModuleEntry(): the module-table row {serid, record} of T.
template <typename T>
constexpr MetaInfoModuleEntry ModuleEntry() noexcept {
  return MetaInfoModuleEntry{Described<T>::serid, &Described<T>::info};
}

// zyn::meta::IsWellFormedTable()
//
// True when `fields` ends with the end record, holds no earlier one, and
// every field lies inside a record of `record_size` bytes.
template <size_t N>
constexpr bool IsWellFormedTable(const MetaInfoField (&fields)[N], size_t record_size) noexcept {
  if (!IsEndRecord(fields[N - 1])) return false;
  for (size_t i = 0; i + 1 < N; ++i) {
    if (IsEndRecord(fields[i])) return false;
    if (fields[i].offset > record_size || fields[i].size > record_size - fields[i].offset) return false;
  }
  return true;
}

}  // namespace zyn::meta

// ZYN_DECLARE_RECORD(Type, serid)
//
// Declares `Type` a described type with serialization id `serid`. Use at
// global namespace scope, with the type's fully qualified name.
#define ZYN_DECLARE_RECORD(Type, Serid)                     \
  template <>                                               \
  struct zyn::meta::Described<Type> {                       \
    static constexpr ::zyn::types::serid_t serid = (Serid); \
    static const ::zyn::MetaInfo info;                      \
    static const ::zyn::MetaInfo* const record;             \
  }

// ZYN_DEFINE_RECORD(Type, name, fields)
// ZYN_DEFINE_RECORD_WITH_TRAITS(Type, name, fields, traits)
//
// Defines Type's record {serid, name, sizeof(Type), fields, traits} and its
// record variable, both constant-initialised. `fields` is a constexpr array
// of field records ending with ZYN_META_END; it is checked at compile time.
// The first form uses zyn::meta::kTypeTraits<Type>. Use at global namespace
// scope in exactly one source file.
#define ZYN_DEFINE_RECORD_WITH_TRAITS(Type, Name, Fields, Traits)                                               \
  static_assert(::zyn::meta::IsWellFormedTable(Fields, sizeof(Type)),                                           \
                "field table of " #Type ": end record missing or misplaced, or a field outside the type");      \
  constinit const ::zyn::MetaInfo zyn::meta::Described<Type>::info{::zyn::meta::Described<Type>::serid, (Name), \
                                                                   sizeof(Type), (Fields), (Traits)};           \
  constinit const ::zyn::MetaInfo* const zyn::meta::Described<Type>::record = &::zyn::meta::Described<Type>::info
#define ZYN_DEFINE_RECORD(Type, Name, Fields) \
  ZYN_DEFINE_RECORD_WITH_TRAITS(Type, Name, Fields, &::zyn::meta::kTypeTraits<Type>)

// ZYN_META_FIELD(Struct, member, type, flags [, extension [, valueSerializer]])
//
// The record of `member`: {type, "member", flags, offsetof, sizeof, ...}.
// `extension` is a MetaInfoFieldExt* or an ElementAccessor*. Works for derived
// and polymorphic types too (zyn::meta turns off -Winvalid-offsetof for its
// users); a member reached through a virtual base cannot be described.
#define ZYN_META_FIELD(Struct, member, Type, Flags, ...)                     \
  ::zyn::meta::MakeField((Type), #member, (Flags), offsetof(Struct, member), \
                         sizeof(Struct::member) __VA_OPT__(, ) __VA_ARGS__)

// ZYN_META_EMBEDDED(Struct, member, Type)
//
// An embedded described member of type `Type`: type word Type's serid, flags
// 0x20010000, extension zyn::meta::kEmbeddedExtension<Type>.
#define ZYN_META_EMBEDDED(Struct, member, Type)                                                    \
  ZYN_META_FIELD(Struct, member, ::zyn::meta::Described<Type>::serid, ::zyn::meta::kEmbeddedFlags, \
                 &::zyn::meta::kEmbeddedExtension<Type>)

// ZYN_META_BASE(Derived, Base): the base-type part (zyn::meta::BasePart).
#define ZYN_META_BASE(Derived, Base) (::zyn::meta::BasePart<Derived, Base>())

// ZYN_META_END: the end record.
#define ZYN_META_END (::zyn::meta::kEndField)
