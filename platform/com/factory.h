// platform/com/factory.h
//
// Class objects: `com::ClassFactory<T>` (a new T for every request, ATL's
// standard factory) and `com::SingletonClassFactory<T>` (one T for the life
// of the factory, shared by every request; aggregation refused; the one T
// holds the module only while a reference from outside the factory lives).
//
//   com::ComPtr<com::IClassFactory> f;
//   com::CreateComInstance<com::SingletonClassFactory<CExchClientExt>>(nullptr, com::IID_IClassFactory, f.VoidRef());
//   com::CoRegisterClassObject(kClsid, f.Get(), com::CLSCTX_INPROC_SERVER, com::REGCLS_MULTIPLEUSE, &cookie);
#pragma once

#include <mutex>
#include <type_traits>

#include "platform/com/interfaces.h"
#include "platform/com/object.h"

namespace com {

// com::ClassFactory
//
// CreateInstance makes a new T through CreateComInstance (so T's
// kAggregatable decides whether an outer object is accepted). The factory
// itself does not hold the module lock (LockServer does). Thread-safe.
template <typename T>
class ClassFactory : public ComObject<ClassFactory<T>, IClassFactory> {
 public:
  static constexpr bool kLocksModule = false;

  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) noexcept override {
    if (out == nullptr) return E_POINTER;
    return CreateComInstance<T>(outer, iid, out);
  }
  HRESULT LockServer(BOOL lock) noexcept override {
    lock ? LockModule() : UnlockModule();
    return S_OK;
  }
};

// com::SingletonObject
//
// The single instance a SingletonClassFactory keeps (ATL's global object):
// each reference handed out (AddRef, and a QueryInterface that answers,
// which takes its reference through AddRef) holds the module lock once, and
// each Release gives it back, so the object counts in ModuleLockCount only
// while someone outside the factory holds it. The factory's own reference is
// taken and dropped with InternalAddRef/InternalRelease and holds nothing.
template <typename T>
class SingletonObject final : public T {
 public:
  SingletonObject() {
    if (T::kLocksModule) UnlockModule();  // the lock the base took for the object's life
  }
  ~SingletonObject() override {
    if (T::kLocksModule) LockModule();  // given back by the base's destructor
  }
  ULONG AddRef() noexcept override {
    LockModule();
    return T::AddRef();
  }
  ULONG Release() noexcept override {
    const ULONG left = T::Release();
    UnlockModule();
    return left;
  }
};

// com::SingletonClassFactory
//
// The first CreateInstance that succeeds creates the one T (a
// SingletonObject<T>, so T may not be final) under the factory's lock and
// keeps it; every later one answers from the kept object (its QueryInterface
// for `iid`). A failed creation is returned and not kept: the next request
// tries again, so a passing failure (memory, a service not up yet) does not
// disable the class for the life of the module. An outer object gives
// CLASS_E_NOAGGREGATION, a null `out` E_POINTER. The object lives as long as
// the factory, and holds the module lock only through the references handed
// out. Thread-safe.
template <typename T>
class SingletonClassFactory : public ComObject<SingletonClassFactory<T>, IClassFactory> {
  static_assert(!std::is_final_v<T>, "the single instance is a SingletonObject<T>, derived from T");

 public:
  static constexpr bool kAggregatable = false;
  static constexpr bool kLocksModule = false;

  ~SingletonClassFactory() override {
    if (m_object != nullptr) m_object->InternalRelease();
  }

  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) noexcept override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_object == nullptr) {
      SingletonObject<T>* created = nullptr;
      const HRESULT hr = CreateComObject(&created);
      if (FAILED(hr)) return hr;
      m_object = created;
    }
    // The object lives while the factory does; its QueryInterface takes the
    // caller's reference (and with it the module lock).
    return m_object->QueryInterface(iid, out);
  }
  HRESULT LockServer(BOOL lock) noexcept override {
    lock ? LockModule() : UnlockModule();
    return S_OK;
  }

 private:
  std::mutex m_mutex;
  SingletonObject<T>* m_object = nullptr;  // guarded by m_mutex; the factory's own reference
};

}  // namespace com
