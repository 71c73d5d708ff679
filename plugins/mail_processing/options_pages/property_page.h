// plugins/mail_processing/options_pages/property_page.h
//
// The interfaces of the add-in's options pages: their own dual interfaces
// `IPageAntivirus` and `IPageUnableToConnect` (no methods beyond IDispatch)
// and the two class ids. What the pages implement for the mail client
// (`outlook::PropertyPage`, `outlook::PropertyPageSite`) is in its object
// model, platform/mail_client/outlook.h.
//
//   com::ComPtr<outlook::PropertyPage> page;  ...  page->Apply();
//
// Thread rule: the mail client's user-interface thread.
#pragma once

#include "platform/com/oleauto.h"
#include "platform/mail_client/outlook.h"

namespace plugins::mail_processing {

inline constexpr com::IID IID_IPageAntivirus = com::ParseGuid("31D9F7A4-6E2B-45C0-8F1D-A9B35C0E6274");
inline constexpr com::IID IID_IPageUnableToConnect = com::ParseGuid("E84C2B17-9D60-4A5F-B3C8-01F7D6A9E42B");
inline constexpr com::CLSID CLSID_PageAntivirus = com::ParseGuid("2E9B7D14-8C3A-4A61-9F05-B13D7E6A2C88");
inline constexpr com::CLSID CLSID_PageUnableToConnect = com::ParseGuid("5F1C0A93-7E24-4B6D-8D39-0A4F6B21E7C5");

// The pages' dual interfaces: no members of their own.
struct IPageAntivirus : com::IDispatch {
  static constexpr const com::IID& kIid = IID_IPageAntivirus;
};
struct IPageUnableToConnect : com::IDispatch {
  static constexpr const com::IID& kIid = IID_IPageUnableToConnect;
};

}  // namespace plugins::mail_processing
