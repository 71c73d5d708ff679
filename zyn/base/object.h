// zyn/base/object.h
//
// The framework's object model: the base interface `zyn::IObject` (AddRef,
// Release, QueryInterface by 32-bit id), the allocator interface strings and
// vectors allocate through, object factories and the service locator, the
// smart pointer `zyn::objptr_t` that holds one reference, the reference count
// `zyn::RefCount` and the two identity bases that use it (`zyn::RefCounted`,
// its own count; `zyn::PartnerCounted`, a count kept by another object) with
// the interface-map helpers, the live-object counter, the host's
// `zyn::MallocAllocator`, and the one way objects are created and destroyed:
// `zyn::detail::NewObjectIn` / `DestroyObjectIn` (a block of an allocator the
// object may hold itself, the live-object counter), and on them the helpers
// of both sides of a factory (`zyn::CreateObject`, `zyn::CreateInstanceOf`,
// `zyn::NewObject`).
//
//   zyn::objptr_t<zyn::IAllocator> alloc;
//   if (ZYN_SUCCEEDED(zyn::GetInterface(locator, alloc))) alloc->Alloc(64);
//
// A class implementing interfaces and created through a factory:
//
//   class Clock : public zyn::ObjectImpl<IClock> { ... IClock methods ... };
//   // module entry answering class id 0x1234 with a factory for Clock:
//   zyn::GetObjectFactoryFn entry = &zyn::ObjectFactoryEntry<Clock, 0x1234>;
//
// Every interface declares its methods in its documented slot order; slots are
// fixed, new methods are added only at the end. Interface methods never let an
// exception escape.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

#include "zyn/base/result.h"

namespace zyn {

using iid_t = uint32_t;
using clsid_t = uint32_t;

// zyn::IObject
//
// Slot 0 AddRef returns the new count; slot 1 Release returns the new count and
// destroys the object at zero; slot 2 QueryInterface gives 0 and an AddRef'd
// pointer for a supported id (0 is the object itself), otherwise sets *out to
// null and returns eNoInterface. All three may be called from any thread.
struct IObject {
  static constexpr iid_t uuid = 0;
  virtual uint32_t AddRef() noexcept = 0;
  virtual uint32_t Release() noexcept = 0;
  [[nodiscard]] virtual result_t QueryInterface(iid_t iid, void** out) noexcept = 0;

 protected:
  ~IObject() = default;
};

// zyn::IAllocator
//
// Slot 3 Alloc(bytes) -> block or null; slot 4 Realloc(block, bytes) -> block
// or null (the old block stays valid on null); slot 5 Free(block). A null
// IAllocator* wherever one is expected means the process heap.
struct IAllocator : IObject {
  static constexpr iid_t uuid = 0x9CCA5603u;
  virtual void* Alloc(size_t size) noexcept = 0;
  virtual void* Realloc(void* block, size_t size) noexcept = 0;
  virtual void Free(void* block) noexcept = 0;
};

struct IServiceLocator;

// zyn::IObjectFactory
//
// Slot 3 CreateInstance(locator, iid, out): creates a new object of the
// factory's class for the locator and answers QueryInterface for iid into *out
// (already AddRef'd; the caller owns that reference).
struct IObjectFactory : IObject {
  static constexpr iid_t uuid = 0x80077A33u;
  [[nodiscard]] virtual result_t CreateInstance(IServiceLocator* locator, iid_t iid, void** out) noexcept = 0;
};

// zyn::IServiceLocator
//
// Slot 3 GetInterface(iid, instance key, out): the service that answers iid
// (instance 0 is the default instance), AddRef'd into *out; a failure sets
// *out to null.
struct IServiceLocator : IObject {
  static constexpr iid_t uuid = 0x84B5BC07u;
  [[nodiscard]] virtual result_t GetInterface(iid_t iid, uint32_t instance, void** out) noexcept = 0;
};

// Signature of a module's object-factory entry (`zynGetObjectFactory` and the
// in-program forms such as `zynGetObjectFactory_Tracer`): an unknown class id
// sets *out to null and gives eNotImplemented; otherwise *out holds the only
// reference to a new factory.
using GetObjectFactoryFn = result_t (*)(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out);

}  // namespace zyn

namespace zyn {

// Module-wide live-object counter: incremented when a framework object has
// been allocated, decremented when it is destroyed (also when its
// construction fails). Tests assert it returns to its baseline.
uint32_t GetLiveObjectCount() noexcept;
namespace detail {
void IncrementLiveObjects() noexcept;
void DecrementLiveObjects() noexcept;
}  // namespace detail

// ---------------------------------------------------------------------------
// Plain reference operations and the smart pointer.

// zyn::AddRefObject() / zyn::ReleaseObject()
//
// Call slot 0 or slot 1 of `object`; a null object is skipped and gives 0.
template <typename T>
inline uint32_t AddRefObject(T* object) noexcept {
  return object != nullptr ? object->AddRef() : 0;
}
template <typename T>
inline uint32_t ReleaseObject(T* object) noexcept {
  return object != nullptr ? object->Release() : 0;
}

// zyn::objptr_t
//
// Holds one reference to a framework interface T (or none). Copying AddRefs,
// destruction Releases, moving hands the reference over and leaves the source
// null. Owning a `zyn::objptr_t<T>` means owning that reference; a `T&` or raw
// `T*` parameter is borrowed. Not synchronised: one objptr_t belongs to one
// thread at a time (the object it points to may be shared freely).
template <typename T>
class objptr_t {
 public:
  using element_type = T;
  using ptr_t = T*;

  constexpr objptr_t() noexcept = default;
  constexpr objptr_t(std::nullptr_t) noexcept {}
  // Takes a new reference to `p` (AddRef). Use attach() to adopt one instead.
  explicit objptr_t(T* p) noexcept : m_ptr(p) { AddRefObject(m_ptr); }
  objptr_t(const objptr_t& other) noexcept : m_ptr(other.m_ptr) { AddRefObject(m_ptr); }
  objptr_t(objptr_t&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
  // From a pointer to a derived interface.
  template <typename U>
  requires(std::is_convertible_v<U*, T*> && !std::is_same_v<U, T>) objptr_t(const objptr_t<U>& other)
  noexcept : m_ptr(other.get()) { AddRefObject(m_ptr); }
  template <typename U>
  requires(std::is_convertible_v<U*, T*> && !std::is_same_v<U, T>) objptr_t(objptr_t<U>&& other)
  noexcept : m_ptr(other.detach()) {}

  ~objptr_t() { ReleaseObject(m_ptr); }

  // The new reference is taken before the old one is released, so assigning a
  // pointer to itself is safe.
  objptr_t& operator=(const objptr_t& other) noexcept {
    reset(other.m_ptr);
    return *this;
  }
  // Takes the source's pointer, sets the source to null and releases the
  // pointer held before (once).
  objptr_t& operator=(objptr_t&& other) noexcept {
    if (this != &other) {
      T* old = m_ptr;
      m_ptr = other.m_ptr;
      other.m_ptr = nullptr;
      ReleaseObject(old);
    }
    return *this;
  }
  objptr_t& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  T* get() const noexcept { return m_ptr; }
  T* operator->() const noexcept { return m_ptr; }
  T& operator*() const noexcept { return *m_ptr; }
  explicit operator bool() const noexcept { return m_ptr != nullptr; }

  // zyn::objptr_t::Ref()
  //
  // The address of the held pointer, for an out parameter that stores an
  // AddRef'd pointer. A pointer held before is released first so that the
  // call filling the slot cannot overwrite (and leak) a reference.
  ptr_t* Ref() noexcept {
    reset();
    return &m_ptr;
  }
  // Ref() as the `void**` that QueryInterface and GetInterface take.
  void** VoidRef() noexcept { return reinterpret_cast<void**>(Ref()); }

  // Releases the held pointer (if any) and holds nothing.
  void reset() noexcept {
    T* old = m_ptr;
    m_ptr = nullptr;
    ReleaseObject(old);
  }
  // Takes a new reference to `p` (AddRef), then releases the old pointer.
  void reset(T* p) noexcept {
    AddRefObject(p);
    T* old = m_ptr;
    m_ptr = p;
    ReleaseObject(old);
  }
  // Adopts a reference the caller owned (no AddRef); releases the old pointer.
  void attach(T* p) noexcept {
    T* old = m_ptr;
    m_ptr = p;
    ReleaseObject(old);
  }
  // Gives up the reference without releasing it; the caller now owns it.
  [[nodiscard]] T* detach() noexcept {
    T* p = m_ptr;
    m_ptr = nullptr;
    return p;
  }
  void swap(objptr_t& other) noexcept { std::swap(m_ptr, other.m_ptr); }

  friend bool operator==(const objptr_t& a, const objptr_t& b) noexcept { return a.m_ptr == b.m_ptr; }
  friend bool operator==(const objptr_t& a, std::nullptr_t) noexcept { return a.m_ptr == nullptr; }
  friend bool operator==(const objptr_t& a, const T* b) noexcept { return a.m_ptr == b; }

 private:
  T* m_ptr = nullptr;
};

// ---------------------------------------------------------------------------
// Blocks through an optional allocator.

namespace detail {

// A block of `bytes` from `allocator`, or from the process heap when it is
// null; null when memory is exhausted.
inline void* AllocThrough(IAllocator* allocator, size_t bytes) noexcept {
  return allocator != nullptr ? allocator->Alloc(bytes) : std::malloc(bytes);
}
// Gives a block from AllocThrough back to where it came from; null is skipped.
inline void FreeThrough(IAllocator* allocator, void* block) noexcept {
  if (block == nullptr) return;
  if (allocator != nullptr) {
    allocator->Free(block);
  } else {
    std::free(block);
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Reference counting and interface maps.

// zyn::RefCount
//
// A framework object's 32-bit reference count, changed only by atomic
// increments and decrements: kept by the object itself (zyn::RefCounted) or
// by another object it lives and dies with (zyn::PartnerCounted). The
// decrement releases this thread's writes and the thread that reaches 0
// acquires everyone's, so the destructor sees the object's final state.
class RefCount {
 public:
  explicit RefCount(uint32_t initial = 0) noexcept : m_value(initial) {}
  RefCount(const RefCount&) = delete;
  RefCount& operator=(const RefCount&) = delete;

  // The new count.
  uint32_t Increment() noexcept { return m_value.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Raises the count only while it is above 0: the new count, or 0 (and no
  // change) once the count has reached 0, so an object being destroyed is
  // never handed out again.
  uint32_t IncrementIfAlive() noexcept {
    uint32_t count = m_value.load(std::memory_order_relaxed);
    while (count != 0) {
      if (m_value.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return count + 1;
    }
    return 0;
  }
  // The new count.
  uint32_t Decrement() noexcept { return m_value.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  // Only meaningful while no other thread holds a reference.
  uint32_t Current() const noexcept { return m_value.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> m_value;
};

// zyn::RefCounted
//
// The identity part of a framework object: its own zyn::RefCount and the
// destroy operation (slot 3, right after the three IObject slots) that
// Release calls when the count reaches 0. QueryInterface is left to the
// class (see zyn::ObjectImpl). The count starts at `initial_refs` (0 or 1;
// see zyn::CreateInstanceOf for what each means).
class RefCounted : public IObject {
 public:
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  uint32_t AddRef() noexcept override { return m_refs.Increment(); }
  uint32_t Release() noexcept override {
    const uint32_t left = m_refs.Decrement();
    if (left == 0) Destroy();
    return left;
  }

 protected:
  explicit RefCounted(uint32_t initial_refs = 0) noexcept : m_refs(initial_refs) {}

  // Slot 3: ends the object. Objects made by the creation helpers below free
  // their block through the allocator they came from and leave the live-object
  // counter; the default is for objects made with plain `new`.
  virtual void Destroy() noexcept { delete this; }
  virtual ~RefCounted() = default;

  // The current count; only meaningful while no other thread holds a
  // reference (the creation helpers read it right after construction).
  uint32_t CurrentRefs() const noexcept { return m_refs.Current(); }

 private:
  RefCount m_refs;
};

// zyn::PartnerCounted
//
// The identity part of a framework object whose count another object keeps
// (a zyn::RefCount of its partner, named with CountIn): two objects that
// live and die together, where the partner must be able to refuse a
// reference to this one once it is being destroyed. AddRef raises the
// partner's count only while it is above 0 (zyn::RefCount::IncrementIfAlive)
// and gives 0 without a count; Release lowers it and at 0 calls
// LastReleased, which destroys the object (slot 3, as zyn::RefCounted's). A
// class whose object may be handed out again at count 0 overrides AddRef
// and LastReleased.
class PartnerCounted : public IObject {
 public:
  PartnerCounted(const PartnerCounted&) = delete;
  PartnerCounted& operator=(const PartnerCounted&) = delete;

  uint32_t AddRef() noexcept override { return m_count != nullptr ? m_count->IncrementIfAlive() : 0; }
  uint32_t Release() noexcept override {
    if (m_count == nullptr) return 0;
    const uint32_t left = m_count->Decrement();
    if (left == 0) LastReleased();
    return left;
  }

 protected:
  PartnerCounted() noexcept = default;

  // Slot 3: ends the object, as zyn::RefCounted::Destroy.
  virtual void Destroy() noexcept { delete this; }
  virtual ~PartnerCounted() = default;
  // Called when the count reaches 0.
  virtual void LastReleased() noexcept { Destroy(); }

  // Names the count (the partner's; it must outlive every AddRef and
  // Release of this object).
  void CountIn(RefCount* count) noexcept { m_count = count; }
  uint32_t CurrentRefs() const noexcept { return m_count != nullptr ? m_count->Current() : 0; }

 private:
  RefCount* m_count = nullptr;
};

namespace detail {

template <typename First, typename... Rest>
struct FirstOfImpl {
  using type = First;
};
template <typename... Ts>
using FirstOf = typename FirstOfImpl<Ts...>::type;

// zyn::detail::FindInterfaceOffset()
//
// Searches `ids[0..n)` in table order for `iid` and returns `object` plus the
// offset at the same index of `offsets`, or null when the id is not listed.
void* FindInterfaceOffset(void* object, iid_t iid, const iid_t* ids, const ptrdiff_t* offsets, size_t n) noexcept;

// Byte offset of the `Part` subobject inside `*self`.
template <typename Part, typename Self>
inline ptrdiff_t PartOffset(Self* self) noexcept {
  return reinterpret_cast<char*>(static_cast<Part*>(self)) - reinterpret_cast<char*>(self);
}

}  // namespace detail

// zyn::interface_entry
//
// One row of an interface map: id `Id` answers with the object's `Part`
// subobject (an interface it derives from unambiguously, or RefCounted for
// the identity). The default id is the part's own `uuid`.
template <typename Part, iid_t Id = Part::uuid>
struct interface_entry {
  using part = Part;
  static constexpr iid_t id = Id;
};
// The identity row that every map begins with: id 0 is the object itself.
using identity_entry = interface_entry<RefCounted, 0>;

// zyn::QueryInterfaceByMap()
//
// QueryInterface over the map `Entries` (ids in table order, offsets of the
// parts computed from `self`): a listed id stores the part, AddRef'd through
// `self`, and gives 0; any other id stores null and gives eNoInterface. A null
// `out` gives eInvalidArgument.
template <typename Self, typename... Entries>
[[nodiscard]] result_t QueryInterfaceByMap(Self* self, iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  static constexpr iid_t kIds[] = {Entries::id...};
  const ptrdiff_t offsets[] = {detail::PartOffset<typename Entries::part>(self)...};
  void* part = detail::FindInterfaceOffset(self, iid, kIds, offsets, sizeof...(Entries));
  if (part == nullptr) {
    *out = nullptr;
    return eNoInterface;
  }
  self->AddRef();
  *out = part;
  return sOk;
}

// zyn::SingleInterfaceQueryInterface()
//
// QueryInterface of an object that has only its identity interface: id 0
// gives `self` (AddRef'd), every other id null and eNoInterface.
[[nodiscard]] result_t SingleInterfaceQueryInterface(IObject* self, iid_t iid, void** out) noexcept;

// zyn::ObjectImpl
//
// Base of a class implementing `Interfaces`: the RefCounted identity followed
// by one part per interface, with the interface map {0, Interfaces::uuid...}
// where id 0 answers the first interface (the identity when there is none).
// AddRef, Release and QueryInterface of every part forward to the identity's,
// so the answers (and the count) are the same through any part. A class that
// answers further ids (an interface's base interface, an alias id) overrides
// QueryInterface with zyn::QueryInterfaceByMap and its own rows.
template <typename... Interfaces>
class ObjectImpl : public RefCounted, public Interfaces... {
 public:
  uint32_t AddRef() noexcept override { return RefCounted::AddRef(); }
  uint32_t Release() noexcept override { return RefCounted::Release(); }
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    if constexpr (sizeof...(Interfaces) == 0) {
      return QueryInterfaceByMap<ObjectImpl, identity_entry>(this, iid, out);
    } else {
      // Id 0 answers the primary (first listed) interface, so a caller that
      // asks for the object itself can use it through that interface's slots.
      return QueryInterfaceByMap<ObjectImpl, interface_entry<detail::FirstOf<Interfaces...>, 0>,
                                 interface_entry<Interfaces>...>(this, iid, out);
    }
  }

 protected:
  explicit ObjectImpl(uint32_t initial_refs = 0) noexcept : RefCounted(initial_refs) {}
  ~ObjectImpl() override = default;
};

// ---------------------------------------------------------------------------
// Creating objects (the factory side).

// The prefix of the trace line written when creating an object throws.
inline constexpr char kConstructionExceptionPrefix[] = "Exception during object construction: ";

namespace detail {

// zyn::detail::ResultOfConstructionException()
//
// The result of an exception thrown while the creation helpers allocated or
// constructed an object: zyn::ManageException(locator, "Exception during
// object construction: "), which traces it at level 300 through the
// locator's tracer (none without a locator or tracer) and gives the carried
// code of a zyn::ResultCodeException, eOutOfMemory for out-of-memory and
// length errors, eUnknownException otherwise. Call only from inside a catch
// handler: it rethrows the current exception to classify it. `locator` is the
// locator the object was being created for.
result_t ResultOfConstructionException(IServiceLocator* locator) noexcept;

// Whether an object counts in the live-object counter: every framework
// object does, except the stubs of remoting, which their connection's stub
// registry accounts for.
enum class LiveCount : uint8_t { kCounted, kNotCounted };

// zyn::detail::ConstructObjectIn()
//
// The one creation step every object of the framework shares: in `block`,
// a block of at least sizeof(C) from `allocator` (null: the process heap),
// the live-object counter incremented (unless kNotCounted) and C constructed
// from `args`. An exception of C's constructor is let through with the
// block freed and the counter restored.
template <typename C, LiveCount Live = LiveCount::kCounted, typename... Args>
C* ConstructObjectIn(IAllocator* allocator, void* block, Args&&... args) {
  if constexpr (Live == LiveCount::kCounted) IncrementLiveObjects();
  try {
    return ::new (block) C(std::forward<Args>(args)...);
  } catch (...) {
    FreeThrough(allocator, block);
    if constexpr (Live == LiveCount::kCounted) DecrementLiveObjects();
    throw;
  }
}

// zyn::detail::NewObjectIn()
//
// ConstructObjectIn in a new block of `allocator`; std::bad_alloc when the
// block cannot be had.
template <typename C, LiveCount Live = LiveCount::kCounted, typename... Args>
C* NewObjectIn(IAllocator* allocator, Args&&... args) {
  void* block = AllocThrough(allocator, sizeof(C));
  if (block == nullptr) throw std::bad_alloc();
  return ConstructObjectIn<C, Live>(allocator, block, std::forward<Args>(args)...);
}

// zyn::detail::DestroyObjectIn()
//
// The one destruction step: ends `object`, made by ConstructObjectIn in a
// block of `allocator` (the object's own allocator, which the object may
// hold: a reference is held here across its destructor and the free), runs
// its destructors (the most derived object's for a polymorphic T), frees the
// block (the most derived object's address) and leaves the live-object
// counter (unless kNotCounted).
template <LiveCount Live = LiveCount::kCounted, typename T>
void DestroyObjectIn(T* object, IAllocator* allocator) noexcept {
  void* block;
  if constexpr (std::is_polymorphic_v<T>) {
    block = dynamic_cast<void*>(object);
  } else {
    block = object;
  }
  AddRefObject(allocator);
  object->~T();
  FreeThrough(allocator, block);
  ReleaseObject(allocator);
  if constexpr (Live == LiveCount::kCounted) DecrementLiveObjects();
}

// An object made by the creation helpers for a class that does not hold
// its allocator: `C` plus the allocator its block came from (one reference;
// null for the process heap). Its destroy operation is DestroyObjectIn.
template <typename C>
class AllocatedObject final : public C {
 public:
  template <typename... Args>
  explicit AllocatedObject(IAllocator* allocator, Args&&... args)
      : C(std::forward<Args>(args)...), m_allocator(allocator) {}

  uint32_t RefsAfterConstruction() const noexcept { return this->CurrentRefs(); }

  // Also used directly to end an object nobody holds a reference to.
  void Destroy() noexcept override { DestroyObjectIn(this, m_allocator.get()); }

 private:
  ~AllocatedObject() override = default;
  template <LiveCount Live, typename T>
  friend void DestroyObjectIn(T* object, IAllocator* allocator) noexcept;

  objptr_t<IAllocator> m_allocator;
};

// zyn::detail::NewAllocatedObject()
//
// NewObjectIn of AllocatedObject<C>: a block for C from `allocator` (null:
// the process heap), the live-object counter incremented and C constructed
// from `args`; the object's count is what C starts with. Throws
// std::bad_alloc when the block cannot be had and lets an exception of C's
// constructor through, with the block freed and the count restored.
template <typename C, typename... Args>
AllocatedObject<C>* NewAllocatedObject(IAllocator* allocator, Args&&... args) {
  static_assert(std::is_base_of_v<RefCounted, C> || std::is_base_of_v<PartnerCounted, C>,
                "framework objects derive from zyn::RefCounted or zyn::PartnerCounted");
  static_assert(alignof(AllocatedObject<C>) <= alignof(std::max_align_t), "allocator blocks are max_align_t aligned");
  return NewObjectIn<AllocatedObject<C>>(allocator, allocator, std::forward<Args>(args)...);
}

}  // namespace detail

// zyn::HasInitializeObject
//
// A class whose creation has a second step after construction (creating the
// semaphores of its reader/writer lock, for instance): `InitializeObject()`
// returns 0 or the failure that ends the creation.
template <typename C>
concept HasInitializeObject = requires(C& c) {
  { c.InitializeObject() } -> std::same_as<result_t>;
};

// zyn::CreateInstanceWithAllocator()
//
// The factory-side creation pattern with the allocator already chosen (null:
// the process heap), in this order:
//   1. a block for C from `allocator`;
//   2. the live-object counter is incremented and C constructed from `args`;
//   3. C::InitializeObject() when C has one (zyn::HasInitializeObject);
//   4. QueryInterface(iid, out).
// The new object hands exactly one reference to the caller: a class whose
// count starts at 0 gives the one QueryInterface takes; a class whose count
// starts at 1 drops its own after QueryInterface. Results:
//   an exception in steps 1 and 2 (no block is the out-of-memory exception)
//                     becomes detail::ResultOfConstructionException(locator):
//                     traced through the locator's tracer, eOutOfMemory for
//                     exhausted memory; the block is freed and the
//                     live-object count restored;
//   the failure of InitializeObject or of QueryInterface (e.g. eNoInterface)
//                     the new object is destroyed and that failure returned.
// *out is null on every failure. `locator` is only used to report. Takes no
// lock; callable from any thread.
template <typename C, typename... Args>
[[nodiscard]] result_t CreateInstanceWithAllocator(IServiceLocator* locator, IAllocator* allocator, iid_t iid,
                                                   void** out, Args&&... args) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  detail::AllocatedObject<C>* object = nullptr;
  try {
    object = detail::NewAllocatedObject<C>(allocator, std::forward<Args>(args)...);
  } catch (...) {
    return detail::ResultOfConstructionException(locator);
  }
  if constexpr (HasInitializeObject<C>) {
    const result_t init = object->InitializeObject();
    if (ZYN_FAILED(init)) {
      object->Destroy();
      return init;
    }
  }
  const bool holds_own_reference = object->RefsAfterConstruction() != 0;
  const result_t r = object->QueryInterface(iid, out);
  if (ZYN_FAILED(r)) {
    *out = nullptr;
    object->Destroy();
    return r;
  }
  if (holds_own_reference) object->Release();
  return r;
}

// zyn::NewObject()
//
// The creation template for a class its creator uses by its own type (no
// QueryInterface): a new C from `allocator` (null: the process heap),
// counted in the live-object counter, into `out` with the one reference C
// starts with (a count of 0 is raised to 1). eOutOfMemory when memory runs
// out (the block or inside C's constructor); any other exception of C's
// constructor becomes
// detail::ResultOfConstructionException(locator) (untraced for a null
// locator). Takes no lock.
template <typename C, typename... Args>
[[nodiscard]] result_t NewObject(IServiceLocator* locator, IAllocator* allocator, objptr_t<C>& out,
                                 Args&&... args) noexcept {
  out.reset();
  detail::AllocatedObject<C>* object = nullptr;
  try {
    object = detail::NewAllocatedObject<C>(allocator, std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    return eOutOfMemory;
  } catch (...) {
    return detail::ResultOfConstructionException(locator);
  }
  if (object->RefsAfterConstruction() != 0) {
    out.attach(object);
  } else {
    out.reset(object);
  }
  return sOk;
}

// zyn::GetInterface() (non-throwing form)
//
// Asks `locator`'s GetInterface (slot 3) for T's uuid, instance 0, into `out`
// (any pointer held before is released). Returns the locator's result; a null
// locator gives eInvalidArgument.
template <typename T>
[[nodiscard]] result_t GetInterface(IServiceLocator* locator, objptr_t<T>& out) noexcept {
  if (locator == nullptr) {
    out.reset();
    return eInvalidArgument;
  }
  return locator->GetInterface(T::uuid, 0, out.VoidRef());
}

// zyn::CreateInstanceOf()
//
// CreateInstance as every class implements it: obtains `locator`'s IAllocator
// (GetInterface; a failure is returned as is, a null locator gives
// eInvalidArgument), then creates C through it as CreateInstanceWithAllocator
// does.
template <typename C, typename... Args>
[[nodiscard]] result_t CreateInstanceOf(IServiceLocator* locator, iid_t iid, void** out, Args&&... args) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  objptr_t<IAllocator> allocator;
  const result_t r = GetInterface(locator, allocator);
  if (ZYN_FAILED(r)) return r;
  return CreateInstanceWithAllocator<C>(locator, allocator.get(), iid, out, std::forward<Args>(args)...);
}

// zyn::ClassFactory<C, Source>
//
// The one class factory of the framework: {interface, count}, answering ids 0
// and IObjectFactory::uuid (0x80077A33) with itself (zyn::ObjectImpl's map).
// CreateInstance(locator, iid, out) is `Source::Create<C>(locator, iid, out)`:
// the memory-source policy decides where the object's memory comes from and
// what its constructor is given. The policies:
//   zyn::FromLocatorAllocator        the locator's allocator (ObjectFactory)
//   zyn::services::FromServiceAllocator
//                                    the locator's allocator, the
//                                    constructor given ServiceCreation
//                                    (zyn/services/service_object.h)
//   zyn::FromProcessHeap             the process heap, no locator needed
//                                    (zyn/tracer/heap_factory.h)
template <typename C, typename Source>
class ClassFactory : public ObjectImpl<IObjectFactory> {
 public:
  result_t CreateInstance(IServiceLocator* locator, iid_t iid, void** out) noexcept override {
    return Source::template Create<C>(locator, iid, out);
  }
};

// zyn::ClassFactoryEntry<C, Clsid, Source>
//
// A module entry (GetObjectFactoryFn) offering the one class C under class id
// `Clsid`: another id sets *out to null and gives eNotImplemented
// (eNotImplemented); a factory that cannot be allocated gives eOutOfMemory;
// otherwise *out holds the only reference to a new ClassFactory<C, Source>
// (from the process heap, counted as live).
template <typename C, clsid_t Clsid, typename Source>
[[nodiscard]] result_t ClassFactoryEntry(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  if (clsid != Clsid) return eNotImplemented;
  return CreateInstanceWithAllocator<ClassFactory<C, Source>>(locator, nullptr, IObjectFactory::uuid,
                                                              reinterpret_cast<void**>(out));
}

// zyn::FromLocatorAllocator
//
// Memory-source policy: zyn::CreateInstanceOf<C>, with the locator passed to
// C's constructor when C takes one.
struct FromLocatorAllocator {
  template <typename C>
  [[nodiscard]] static result_t Create(IServiceLocator* locator, iid_t iid, void** out) noexcept {
    if constexpr (std::is_constructible_v<C, IServiceLocator*>) {
      return CreateInstanceOf<C>(locator, iid, out, locator);
    } else {
      return CreateInstanceOf<C>(locator, iid, out);
    }
  }
};

// zyn::ObjectFactory
//
// The class factory of C: CreateInstance is zyn::CreateInstanceOf<C>, with
// the locator passed to C's constructor when C takes one.
template <typename C>
using ObjectFactory = ClassFactory<C, FromLocatorAllocator>;

// zyn::ObjectFactoryEntry
//
// ClassFactoryEntry with objects from the locator's allocator.
template <typename C, clsid_t Clsid>
[[nodiscard]] result_t ObjectFactoryEntry(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept {
  return ClassFactoryEntry<C, Clsid, FromLocatorAllocator>(locator, clsid, out);
}

// zyn::ObjectFactoryChain
//
// A module entry over several classes: tries `Entries` in order and returns
// the first result that is not eNotImplemented (eNotImplemented with *out
// null when none offers the class id).
template <GetObjectFactoryFn... Entries>
[[nodiscard]] result_t ObjectFactoryChain(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  result_t r = eNotImplemented;
  (void)((r = Entries(locator, clsid, out), r != eNotImplemented) || ...);
  return r;
}

// ---------------------------------------------------------------------------
// Creating objects (the client side).

// zyn::CreateObject()
//
// Creation through a module entry: calls `entry` for `clsid`; on success calls
// the factory's CreateInstance(locator, iid, out); releases the factory;
// returns the first failure or the result of CreateInstance. *out is null on
// failure. A null entry or out gives eInvalidArgument.
[[nodiscard]] result_t CreateObject(GetObjectFactoryFn entry, IServiceLocator* locator, iid_t iid, clsid_t clsid,
                                    void** out) noexcept;

// zyn::CreateObject() into a smart pointer, asking for T's uuid.
template <typename T>
[[nodiscard]] result_t CreateObject(GetObjectFactoryFn entry, IServiceLocator* locator, clsid_t clsid,
                                    objptr_t<T>& out) noexcept {
  return CreateObject(entry, locator, T::uuid, clsid, out.VoidRef());
}

// ---------------------------------------------------------------------------
// The host's allocator.

// zyn::MallocAllocator
//
// The allocator the host offers: a heap object {interface, 32-bit count}.
// AddRef and Release change the count atomically; the last Release leaves the
// live-object counter and frees the object. QueryInterface answers 0 and
// IAllocator::uuid with the object itself. Alloc, Realloc and Free are the
// runtime library's malloc, realloc and free. Usable from any thread.
class MallocAllocator final : public IAllocator {
 public:
  // zyn::MallocAllocator::Create()
  //
  // A new allocator into `out` (the only reference); eOutOfMemory when the
  // object itself cannot be allocated.
  [[nodiscard]] static result_t Create(objptr_t<IAllocator>& out) noexcept;

  uint32_t AddRef() noexcept override;
  uint32_t Release() noexcept override;
  result_t QueryInterface(iid_t iid, void** out) noexcept override;
  void* Alloc(size_t size) noexcept override;
  void* Realloc(void* block, size_t size) noexcept override;
  void Free(void* block) noexcept override;

  MallocAllocator(const MallocAllocator&) = delete;
  MallocAllocator& operator=(const MallocAllocator&) = delete;

 private:
  MallocAllocator() noexcept = default;
  ~MallocAllocator() = default;

  std::atomic<uint32_t> m_refs{1};  // the creator's reference
};

}  // namespace zyn
