// platform/com/factory.h
//
// Class objects: `com::ClassFactory<T>` (a new T for every request, ATL's
// standard factory) and `com::SingletonClassFactory<T>` (one T for the life
// of the factory, shared by every request; aggregation refused).
//
//   com::ComPtr<com::IClassFactory> f;
//   com::CreateComInstance<com::SingletonClassFactory<CExchClientExt>>(nullptr, com::IID_IClassFactory, f.VoidRef());
//   com::CoRegisterClassObject(kClsid, f.Get(), com::CLSCTX_INPROC_SERVER, com::REGCLS_MULTIPLEUSE, &cookie);
#pragma once

#include <mutex>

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

// com::SingletonClassFactory
//
// The first CreateInstance that succeeds creates the one T under the
// factory's lock and keeps it; every later one answers from the kept object
// (its QueryInterface for `iid`). A failed creation is returned and not kept:
// the next request tries again, so a passing failure (memory, a service not
// up yet) does not disable the class for the life of the module. An outer
// object gives CLASS_E_NOAGGREGATION, a null `out` E_POINTER. The object
// lives as long as the factory. Thread-safe.
template <typename T>
class SingletonClassFactory : public ComObject<SingletonClassFactory<T>, IClassFactory> {
 public:
  static constexpr bool kAggregatable = false;
  static constexpr bool kLocksModule = false;

  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) noexcept override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    ComPtr<IUnknown> object;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!m_object) {
        ComPtr<IUnknown> created;
        const HRESULT hr = CreateComInstance<T>(nullptr, IID_IUnknown, created.VoidRef());
        if (FAILED(hr)) return hr;
        m_object = std::move(created);
      }
      object = m_object;
    }
    return object->QueryInterface(iid, out);
  }
  HRESULT LockServer(BOOL lock) noexcept override {
    lock ? LockModule() : UnlockModule();
    return S_OK;
  }

 private:
  std::mutex m_mutex;
  ComPtr<IUnknown> m_object;  // guarded by m_mutex: null until a creation succeeds
};

}  // namespace com
