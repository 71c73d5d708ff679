// platform/com/dual.h
//
// `com::Dual<Interface>`: the IDispatch half of a dual interface whose
// callers go through its table (ATL's IDispatchImpl without a type
// library): no type information, no names, and Invoke knows no member.
//
//   class Addin : public com::ComObject<Addin, com::Dual<IAddin>> { ... };
//
// Thread rule: none of its own; stateless.
#pragma once

#include "platform/com/oleauto.h"

namespace com {

template <typename Interface>
class Dual : public Interface {
 public:
  HRESULT GetTypeInfoCount(uint32_t* count) noexcept override {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo**) noexcept override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const IID&, char16_t**, uint32_t, LCID, DISPID*) noexcept override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, const IID&, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, uint32_t*) noexcept override {
    return DISP_E_MEMBERNOTFOUND;
  }
};

}  // namespace com
