// platform/com/dual.h
//
// `com::Dual<Interface>`: the IDispatch half of a dual interface whose
// callers go through its table (ATL's IDispatchImpl without a type
// library): no type information, no names, and Invoke knows no member.
// `com::DualDispatch<Interface>` answers IID_IDispatch with it from a
// class's FindExtraInterface.
//
//   class Addin : public com::ComObject<Addin, com::Dual<IAddin>> { ... };
//   void* Addin::FindExtraInterface(const IID& iid) noexcept { return com::DualDispatch<IAddin>(iid, this); }
//
// Thread rule: none of its own; stateless.
#pragma once

#include <type_traits>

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
  // No names are known.
  HRESULT GetIDsOfNames(const IID&, char16_t**, uint32_t, LCID, DISPID*) noexcept override {
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT Invoke(DISPID, const IID&, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, uint32_t*) noexcept override {
    return DISP_E_MEMBERNOTFOUND;
  }
};

// The IDispatch of `self`'s Dual<Interface> for IID_IDispatch, else null.
// Without Interface, `self` must have one IDispatch base.
template <typename Interface = void, typename Self>
void* DualDispatch(const IID& iid, Self* self) noexcept {
  if (!(iid == IID_IDispatch)) return nullptr;
  if constexpr (std::is_void_v<Interface>) {
    return static_cast<IDispatch*>(self);
  } else {
    return static_cast<IDispatch*>(static_cast<Dual<Interface>*>(self));
  }
}

}  // namespace com
