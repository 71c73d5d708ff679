/*
 * Implements two holders that pair an object with a type and a counted reference on an allocator.
 * The polymorphic one owns its object when it has an owner: it destroys the object through the
 * type's traits, then frees the block through that owner, so the owner must be released last. The
 * variant one only counts references and overwrites its object pointer without touching the
 * object. In both, assignment takes or receives the new reference before it drops the old one.
 */
#include "zyn/meta/holders.h"

#include <new>
#include <utility>

#include "zyn/base/exception.h"

namespace zyn {

// ---------------------------------------------------------------------------
// PolymorphicHolder

PolymorphicHolder::PolymorphicHolder(void* object, const MetaInfo* type, IAllocator* owner) noexcept
    : m_object(object), m_type(type), m_owner(owner) {
  AddRefObject(m_owner);
}

// The members start out null, so the Reset inside Copy finds nothing to destroy, and if Copy
// throws there is nothing to give back.
PolymorphicHolder::PolymorphicHolder(const PolymorphicHolder& other) { Copy(other); }

PolymorphicHolder::PolymorphicHolder(PolymorphicHolder&& other) noexcept
    : m_object(std::exchange(other.m_object, nullptr)),
      m_type(std::exchange(other.m_type, nullptr)),
      m_owner(std::exchange(other.m_owner, nullptr)) {}

PolymorphicHolder::~PolymorphicHolder() {
  Reset();
  ReleaseObject(m_owner);
}

void PolymorphicHolder::Reset() noexcept {
  // The fields are cleared before the object is destroyed, so a destructor that reaches back to
  // this holder finds it empty.
  void* object = std::exchange(m_object, nullptr);
  const MetaInfo* type = std::exchange(m_type, nullptr);
  if (object == nullptr || m_owner == nullptr) return;
  if (type != nullptr && type->traits != nullptr) type->traits->Destroy(object);
  m_owner->Free(object);
}

void PolymorphicHolder::Assign(void* object, const MetaInfo* type, IAllocator* owner) noexcept {
  AddRefObject(owner);
  // Must come before the owner is exchanged, because Reset frees through m_owner, which has to be
  // the old allocator here.
  if (object != m_object) Reset();
  IAllocator* old = std::exchange(m_owner, owner);
  m_object = object;
  m_type = type;
  ReleaseObject(old);
}

void PolymorphicHolder::Copy(const PolymorphicHolder& source, IAllocator* allocator) {
  if (source.m_object == nullptr) {
    Reset();
    return;
  }
  const MetaInfo* type = source.m_type;
  if (type == nullptr || type->traits == nullptr) ZYN_THROW_RESULT(eInvalidType);
  // Holds its own reference while Create runs: an exception releases it, and success hands it to
  // m_owner through detach.
  objptr_t<IAllocator> owner(allocator != nullptr ? allocator : source.m_owner);
  if (owner == nullptr) throw std::bad_alloc();
  void* copy = type->traits->Create(source.m_object, owner.get());
  if (copy == nullptr) throw std::bad_alloc();
  // Nothing below throws; `source` may lie inside the object reset here, so
  // only the values taken above are used.
  Reset();
  IAllocator* old = std::exchange(m_owner, owner.detach());
  m_object = copy;
  m_type = type;
  ReleaseObject(old);
}

void PolymorphicHolder::Move(PolymorphicHolder& source) noexcept {
  if (&source == this) return;
  // The source is emptied before Reset, so it may itself lie inside the object that Reset
  // destroys.
  PolymorphicHolder taken(std::move(source));
  Reset();
  std::swap(m_object, taken.m_object);
  std::swap(m_type, taken.m_type);
  std::swap(m_owner, taken.m_owner);
  // `taken` now holds nothing but the previous owner, which it releases.
}

// ---------------------------------------------------------------------------
// VariantHolder

VariantHolder::VariantHolder(void* object, const MetaInfo* type, IAllocator* owner) noexcept
    : m_object(object), m_type(reinterpret_cast<uintptr_t>(type)), m_owner(owner) {
  AddRefObject(m_owner);
}

// Nothing in the holder records whether the word is a serid or a record pointer; the reader has to
// know which was stored.
VariantHolder::VariantHolder(void* object, types::serid_t serid, IAllocator* owner) noexcept
    : m_object(object), m_type(serid), m_owner(owner) {
  AddRefObject(m_owner);
}

VariantHolder::VariantHolder(const VariantHolder& other) noexcept
    : m_object(other.m_object), m_type(other.m_type), m_owner(other.m_owner) {
  AddRefObject(m_owner);
}

VariantHolder::VariantHolder(VariantHolder&& other) noexcept
    : m_object(std::exchange(other.m_object, nullptr)),
      m_type(std::exchange(other.m_type, 0)),
      m_owner(std::exchange(other.m_owner, nullptr)) {}

VariantHolder& VariantHolder::operator=(const VariantHolder& other) noexcept {
  AssignWord(other.m_object, other.m_type, other.m_owner);
  return *this;
}

VariantHolder& VariantHolder::operator=(VariantHolder&& other) noexcept {
  // Without this test a self-move would put the three words back and then release the owner they
  // still name.
  if (&other != this) {
    IAllocator* old = m_owner;
    m_object = std::exchange(other.m_object, nullptr);
    m_type = std::exchange(other.m_type, 0);
    m_owner = std::exchange(other.m_owner, nullptr);
    ReleaseObject(old);
  }
  return *this;
}

VariantHolder::~VariantHolder() { ReleaseObject(m_owner); }

void VariantHolder::Assign(void* object, const MetaInfo* type, IAllocator* owner) noexcept {
  AssignWord(object, reinterpret_cast<uintptr_t>(type), owner);
}

void VariantHolder::Assign(void* object, types::serid_t serid, IAllocator* owner) noexcept {
  AssignWord(object, serid, owner);
}

void VariantHolder::AssignWord(void* object, uintptr_t type, IAllocator* owner) noexcept {
  AddRefObject(owner);
  IAllocator* old = std::exchange(m_owner, owner);
  m_object = object;
  m_type = type;
  ReleaseObject(old);
}

}  // namespace zyn
