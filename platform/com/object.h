// platform/com/object.h
//
// Implementing COM objects: `com::ComObject` (the IUnknown of a class with
// its interface map, atomic counts, optional aggregation), the module lock
// count that DllCanUnloadNow reads, the live-object count tests check, and
// the ATL-style exception `com::AtlException`.
//
//   class Pages : public com::ComObject<Pages, IPageAntivirus> { ... };
//   com::ComPtr<IPageAntivirus> page;
//   HRESULT hr = com::CreateComInstance<Pages>(nullptr, IPageAntivirus::kIid, page.VoidRef());
#pragma once

#include <atomic>
#include <new>
#include <type_traits>

#include "platform/com/com.h"

namespace com {

// com::ModuleLockCount() / LockModule() / UnlockModule()
//
// The module's lock count: every live ComObject (except class objects, see
// ComObject::kLocksModule) and every LockServer(TRUE) counts once.
// DllCanUnloadNow answers S_OK at zero. Thread-safe.
long ModuleLockCount() noexcept;
void LockModule() noexcept;
void UnlockModule() noexcept;
// com::LiveComObjectCount()
//
// ComObjects constructed and not yet destroyed in the process.
long LiveComObjectCount() noexcept;

// com::AtlException
//
// What ATL throws for a failed HRESULT (AtlThrow). It deliberately does not
// derive from std::exception, so a catch of std::exception does not see it
// and a framework boundary treats it as an exception of unknown type.
struct AtlException {
  HRESULT hr;
};
[[noreturn]] inline void AtlThrow(HRESULT hr) { throw AtlException{hr}; }

namespace detail {
// Counts kept by ComObjectRoot's constructor and destructor; `locks` says
// whether the object holds the module lock for its life.
void ObjectConstructed(bool locks) noexcept;
void ObjectDestroyed(bool locks) noexcept;
}  // namespace detail

// com::ComObjectRoot
//
// The identity of an object: the atomic count, the outer unknown when the
// object is aggregated, and the non-delegating IUnknown the outer object
// holds. Classes use it through ComObject.
class ComObjectRoot {
 public:
  ComObjectRoot(const ComObjectRoot&) = delete;
  ComObjectRoot& operator=(const ComObjectRoot&) = delete;

  // The interface of the object answering `iid`, without AddRef, or null.
  // IID_IUnknown is answered by ComObject itself.
  virtual void* FindInterface(const IID& iid) noexcept = 0;

  ULONG InternalAddRef() noexcept { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG InternalRelease() noexcept {
    const ULONG left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  HRESULT InternalQueryInterface(const IID& iid, void** out) noexcept;

  // The outer unknown when aggregated, else null. Constant after creation.
  IUnknown* Outer() const noexcept { return m_outer; }
  // The non-delegating unknown handed to an aggregating outer object.
  IUnknown* Inner() noexcept { return &m_inner; }

 protected:
  explicit ComObjectRoot(bool locksModule) noexcept : m_locksModule(locksModule) {
    detail::ObjectConstructed(m_locksModule);
  }
  virtual ~ComObjectRoot() { detail::ObjectDestroyed(m_locksModule); }
  // The identity's IUnknown (the first interface of the class).
  virtual IUnknown* Identity() noexcept = 0;

 private:
  template <typename T>
  friend HRESULT CreateComInstance(IUnknown* outer, const IID& iid, void** out);
  template <typename T>
  friend HRESULT CreateComObject(T** out);

  struct InnerUnknown final : IUnknown {
    explicit InnerUnknown(ComObjectRoot* r) noexcept : root(r) {}
    // IID_IUnknown gives the non-delegating unknown itself, as the outer
    // object expects; every other id is answered by the object's map.
    HRESULT QueryInterface(const IID& iid, void** out) noexcept override {
      if (out != nullptr && iid == IID_IUnknown) {
        *out = this;
        root->InternalAddRef();
        return S_OK;
      }
      return root->InternalQueryInterface(iid, out);
    }
    ULONG AddRef() noexcept override { return root->InternalAddRef(); }
    ULONG Release() noexcept override { return root->InternalRelease(); }
    ComObjectRoot* root;
  };

  const bool m_locksModule;
  std::atomic<ULONG> m_refs{0};
  IUnknown* m_outer = nullptr;  // not counted: the outer object owns us
  InnerUnknown m_inner{this};
};

// com::ComObject
//
// Base of a class implementing `Interfaces` (each with a static kIid): the
// IUnknown of every interface, answering IID_IUnknown (with the first
// interface), each listed kIid, and whatever the class adds through
// `FindExtraInterface` (a base interface such as IDispatch of a dual
// interface). When aggregated, the public IUnknown methods go to the outer
// object. The count starts at 0; creation helpers take the first reference.
template <typename Self, typename... Interfaces>
class ComObject : public ComObjectRoot, public Interfaces... {
 public:
  // Whether CreateComInstance accepts an outer object; a class refusing
  // aggregation declares its own `kAggregatable = false`.
  static constexpr bool kAggregatable = true;
  // Whether a live object holds the module lock. Class objects declare
  // false: a client that keeps one holds the module with LockServer, as COM
  // asks of it, so a cached factory does not keep the module loaded.
  static constexpr bool kLocksModule = true;

  ComObject() noexcept : ComObjectRoot(Self::kLocksModule) {}

  HRESULT QueryInterface(const IID& iid, void** out) noexcept override {
    if (IUnknown* outer = Outer()) return outer->QueryInterface(iid, out);
    return InternalQueryInterface(iid, out);
  }
  ULONG AddRef() noexcept override {
    if (IUnknown* outer = Outer()) return outer->AddRef();
    return InternalAddRef();
  }
  ULONG Release() noexcept override {
    if (IUnknown* outer = Outer()) return outer->Release();
    return InternalRelease();
  }

  void* FindInterface(const IID& iid) noexcept override {
    void* found = nullptr;
    ((found == nullptr && iid == Interfaces::kIid ? (found = static_cast<Interfaces*>(this)) : nullptr), ...);
    return found != nullptr ? found : FindExtraInterface(iid);
  }

 protected:
  // A class answering further ids overrides this.
  virtual void* FindExtraInterface(const IID&) noexcept { return nullptr; }
  IUnknown* Identity() noexcept override { return static_cast<First*>(this); }

 private:
  template <typename F, typename...>
  struct FirstOf {
    using type = F;
  };
  using First = typename FirstOf<Interfaces...>::type;
};

// com::CreateComInstance()
//
// A new T, asked for `iid` into *out. With an `outer` object the new object
// is aggregated: only IID_IUnknown may be asked (anything else gives
// CLASS_E_NOAGGREGATION) and *out receives its non-delegating unknown; a T
// whose `kAggregatable` is false refuses every outer with
// CLASS_E_NOAGGREGATION. E_OUTOFMEMORY when construction fails; a T whose
// construction throws AtlException gives its code. The object is destroyed
// when the answer fails.
template <typename T>
HRESULT CreateComInstance(IUnknown* outer, const IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (outer != nullptr && (!T::kAggregatable || !(iid == IID_IUnknown))) return CLASS_E_NOAGGREGATION;
  T* object = nullptr;
  try {
    object = new T();
  } catch (const AtlException& e) {
    return e.hr;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  object->m_outer = outer;
  object->InternalAddRef();
  HRESULT hr;
  if (outer != nullptr) {
    *out = object->Inner();
    object->InternalAddRef();
    hr = S_OK;
  } else {
    hr = object->InternalQueryInterface(iid, out);
  }
  object->InternalRelease();
  return hr;
}

// com::CreateComObject()
//
// A new T (not aggregated) with one reference held by *out, for code that
// needs the class itself (CComObject<T>::CreateInstance followed by AddRef).
template <typename T>
HRESULT CreateComObject(T** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  try {
    *out = new T();
  } catch (const AtlException& e) {
    return e.hr;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  (*out)->InternalAddRef();
  return S_OK;
}

}  // namespace com
