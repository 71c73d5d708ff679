// zyn/meta/holders.h
//
// The two typed pointers of described objects: `zyn::PolymorphicHolder`
// {object, record of its dynamic type, owning allocator}, which owns the
// object and destroys it through the record's traits, and
// `zyn::VariantHolder` (also named `zyn::anyptr_t`) {object, type word,
// owner}, which only keeps a reference on the owner.
//
//   zyn::PolymorphicHolder h(traits->Create(nullptr, alloc), &kWeeklyInfo, alloc);
//   zyn::PolymorphicHolder copy(h);     // a second object, made by the traits
//   h.Reset();                          // destroys and frees the first
//
// Neither is synchronised: a holder belongs to one thread at a time.
#pragma once

#include <cstdint>

#include "zyn/base/object.h"
#include "zyn/meta/meta_info.h"

namespace zyn {

// zyn::PolymorphicHolder
//
// Fields in order: object (null when empty), type (the record of the object's
// dynamic type), owner (the allocator holding the object's memory, one
// reference; null for a holder that does not own its object).
class PolymorphicHolder {
 public:
  PolymorphicHolder() noexcept = default;

  // Holds `object` of `type`; takes a reference on `owner`.
  PolymorphicHolder(void* object, const MetaInfo* type, IAllocator* owner) noexcept;

  // A copy made by Copy(other) (an independent object; see there).
  PolymorphicHolder(const PolymorphicHolder& other);

  // Takes the source's object, type and owner; the source is left empty.
  PolymorphicHolder(PolymorphicHolder&& other) noexcept;

  PolymorphicHolder& operator=(const PolymorphicHolder& other) {
    Copy(other);
    return *this;
  }
  PolymorphicHolder& operator=(PolymorphicHolder&& other) noexcept {
    Move(other);
    return *this;
  }

  // Reset(), then releases the owner.
  ~PolymorphicHolder();

  void* object() const noexcept { return m_object; }
  const MetaInfo* type() const noexcept { return m_type; }
  // Borrowed; null when the holder does not own its object.
  IAllocator* owner() const noexcept { return m_owner; }
  bool empty() const noexcept { return m_object == nullptr; }

  // zyn::PolymorphicHolder::Reset()
  //
  // With an owner and an object: destroys the object through the type's
  // traits (slot 2; skipped when the type or its traits are unknown) and
  // frees its memory through the owner. Without an owner only forgets the
  // object. The holder is then empty (object and type null) and keeps its
  // owner.
  void Reset() noexcept;

  // zyn::PolymorphicHolder::Assign()
  //
  // Holds {object, type, owner}: takes a reference on `owner` and releases
  // the previous owner. A previously held object other than `object` is
  // reset first, so an owned object is never lost.
  void Assign(void* object, const MetaInfo* type, IAllocator* owner) noexcept;

  // zyn::PolymorphicHolder::Copy()
  //
  // Makes this holder hold a copy of `source`'s object. An empty source
  // resets this holder. Otherwise the copy's allocator is `allocator` or,
  // when null, the source's owner; the source type's traits Create it
  // (source object as source). Strong guarantee: the copy is made before
  // this holder gives up its own object. Throws
  //   std::bad_alloc            no allocator (neither given nor owned by the
  //                             source: the copy would have no owner to free
  //                             it), or Create gave null;
  //   zyn::ResultCodeException  eInvalidType: the source has no type or no
  //                             traits to copy with;
  // and whatever the type's copy throws.
  void Copy(const PolymorphicHolder& source, IAllocator* allocator = nullptr);

  // zyn::PolymorphicHolder::Move()
  //
  // Resets this holder, releases its owner and takes the source's object,
  // type and owner; the source is left empty without an owner. Moving a
  // holder into itself changes nothing.
  void Move(PolymorphicHolder& source) noexcept;

 private:
  void* m_object = nullptr;
  const MetaInfo* m_type = nullptr;
  IAllocator* m_owner = nullptr;  // one reference
};

// zyn::VariantHolder
//
// A typed pointer of three words: object, type word, owner (an allocator
// reference, or null). As a member of a described type (composition 0x20000)
// the type word holds the serid of the object's dynamic type in its low 32
// bits; at the serializers' entry points it carries the object's MetaInfo*.
// The holder keeps one reference on the owner and releases it with itself;
// it never destroys or frees the object.
class VariantHolder {
 public:
  VariantHolder() noexcept = default;
  // Take a reference on `owner`.
  VariantHolder(void* object, const MetaInfo* type, IAllocator* owner = nullptr) noexcept;
  VariantHolder(void* object, types::serid_t serid, IAllocator* owner = nullptr) noexcept;
  // Copies the three words and takes one more reference on the owner.
  VariantHolder(const VariantHolder& other) noexcept;
  // Takes the three words; the source is left all null.
  VariantHolder(VariantHolder&& other) noexcept;
  VariantHolder& operator=(const VariantHolder& other) noexcept;
  VariantHolder& operator=(VariantHolder&& other) noexcept;
  // Releases the owner.
  ~VariantHolder();

  void* object() const noexcept { return m_object; }
  uintptr_t type_word() const noexcept { return m_type; }
  // The type word read as a member's dynamic serid (its low 32 bits).
  types::serid_t serid() const noexcept { return static_cast<types::serid_t>(m_type & 0xFFFFFFFFu); }
  // The type word read as an entry point's record.
  const MetaInfo* meta_info() const noexcept { return reinterpret_cast<const MetaInfo*>(m_type); }
  // Borrowed; may be null.
  IAllocator* owner() const noexcept { return m_owner; }

  // zyn::VariantHolder::Assign()
  //
  // Stores {object, type word, owner}, taking a reference on `owner` before
  // releasing the previous one (so assigning the same owner is safe).
  void Assign(void* object, const MetaInfo* type, IAllocator* owner) noexcept;
  void Assign(void* object, types::serid_t serid, IAllocator* owner) noexcept;

 private:
  void AssignWord(void* object, uintptr_t type, IAllocator* owner) noexcept;

  void* m_object = nullptr;
  uintptr_t m_type = 0;
  IAllocator* m_owner = nullptr;  // one reference
};

// The typed pointer as the serializers and argument records name it.
using anyptr_t = VariantHolder;

static_assert(sizeof(PolymorphicHolder) == 3 * sizeof(void*), "{object, type, owner}");
static_assert(sizeof(VariantHolder) == 3 * sizeof(void*), "{object, type word, owner}");

}  // namespace zyn
