// plugins/mail_processing/options_pages/property_page.h
//
// The interfaces of the add-in's options pages: the mail client's
// `PropertyPage` (what a page of its Options dialog implements) and
// `PropertyPageSite` (what the dialog gives the page to report changes),
// the pages' own dual interfaces `IPageAntivirus` and `IPageUnableToConnect`
// (no methods beyond IDispatch), the two class ids, and `DispatchObject`,
// the IDispatch of an interface without members.
//
//   com::ComPtr<PropertyPage> page;  ...  page->Apply();
//
// Thread rule: the mail client's user-interface thread.
#pragma once

#include "platform/com/object.h"
#include "platform/com/oleauto.h"

namespace plugins::mail_processing {

inline constexpr com::IID IID_PropertyPage = com::ParseGuid("0006307E-0000-0000-C000-000000000046");
inline constexpr com::IID IID_PropertyPageSite = com::ParseGuid("0006307F-0000-0000-C000-000000000046");
inline constexpr com::IID IID_IPageAntivirus = com::ParseGuid("31D9F7A4-6E2B-45C0-8F1D-A9B35C0E6274");
inline constexpr com::IID IID_IPageUnableToConnect = com::ParseGuid("E84C2B17-9D60-4A5F-B3C8-01F7D6A9E42B");
inline constexpr com::CLSID CLSID_PageAntivirus = com::ParseGuid("2E9B7D14-8C3A-4A61-9F05-B13D7E6A2C88");
inline constexpr com::CLSID CLSID_PageUnableToConnect = com::ParseGuid("5F1C0A93-7E24-4B6D-8D39-0A4F6B21E7C5");

// PropertyPage: a page of the mail client's Options dialog.
struct PropertyPage : com::IDispatch {
  static constexpr const com::IID& kIid = IID_PropertyPage;
  // Slot 7: the page's help file and context. E_POINTER when either pointer
  // is null.
  virtual com::HRESULT GetPageInfo(com::BSTR* helpFile, int32_t* helpContext) noexcept = 0;
  // Slot 8: whether the page has changes to apply (S_OK; E_POINTER for null).
  virtual com::HRESULT get_Dirty(com::VARIANT_BOOL* dirty) noexcept = 0;
  // Slot 9: applies the page's changes.
  virtual com::HRESULT Apply() noexcept = 0;
};

// PropertyPageSite: the Options dialog's side of a page.
struct PropertyPageSite : com::IDispatch {
  static constexpr const com::IID& kIid = IID_PropertyPageSite;
  // Slot 7: the page's state changed (the dialog enables its Apply button).
  virtual com::HRESULT OnStatusChange() noexcept = 0;
};

// The pages' dual interfaces: no members of their own.
struct IPageAntivirus : com::IDispatch {
  static constexpr const com::IID& kIid = IID_IPageAntivirus;
};
struct IPageUnableToConnect : com::IDispatch {
  static constexpr const com::IID& kIid = IID_IPageUnableToConnect;
};

// plugins::mail_processing::DispatchObject
//
// A ComObject whose first interface is a dual interface without members:
// IDispatch answers with it, no type information, no names, no members.
template <typename Self, typename... Interfaces>
class DispatchObject : public com::ComObject<Self, Interfaces...> {
 public:
  com::HRESULT GetTypeInfoCount(uint32_t* count) noexcept override {
    if (count == nullptr) return com::E_POINTER;
    *count = 0;
    return com::S_OK;
  }
  com::HRESULT GetTypeInfo(uint32_t, com::LCID, com::ITypeInfo**) noexcept override { return com::E_NOTIMPL; }
  com::HRESULT GetIDsOfNames(const com::IID&, char16_t**, uint32_t, com::LCID, com::DISPID*) noexcept override {
    return com::DISP_E_UNKNOWNNAME;
  }
  com::HRESULT Invoke(com::DISPID, const com::IID&, com::LCID, com::WORD, com::DISPPARAMS*, com::VARIANT*,
                      com::EXCEPINFO*, uint32_t*) noexcept override {
    return com::DISP_E_MEMBERNOTFOUND;
  }

 protected:
  void* FindExtraInterface(const com::IID& iid) noexcept override {
    if (iid == com::IID_IDispatch) return static_cast<First*>(this);
    return nullptr;
  }

 private:
  template <typename F, typename...>
  struct FirstOf {
    using type = F;
  };
  using First = typename FirstOf<Interfaces...>::type;
};

}  // namespace plugins::mail_processing
