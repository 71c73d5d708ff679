// plugins/mail_processing/options_pages/options_pages.h
//
// The add-in's two pages of the mail client's Options dialog:
//   * `PageAntivirus`: the protection state, the three scan switches (on
//     receiving, on reading, on sending), the product's policy, Apply, a
//     1000 ms timer that follows the protection state, and the button that
//     opens the product's settings window;
//   * `PageUnableToConnect`: a picture and a tooltip when the product cannot
//     be reached.
// Both are COM objects (PropertyPage) over the headless dialog model: the
// mail client (or a test) sets the client site, then creates the page's
// window, which sends WM_INITDIALOG.
//
//   com::ComPtr<IPageAntivirus> p;  com::CreateComInstance<PageAntivirus>(nullptr, IID_IPageAntivirus, p.VoidRef());
//   auto* page = static_cast<PageAntivirus*>(p.Get());
//   page->SetClientSite(site);  dialog::Dialog& window = page->CreateWindow();
//
// Thread rule: the mail client's user-interface thread only; the timer
// fires there. Remote calls (settings, texts, settings window) block it for
// their duration.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/com/dual.h"
#include "platform/com/object.h"
#include "platform/dialog/dialog.h"
#include "plugins/mail_interfaces/mail_interfaces.h"
#include "plugins/mail_processing/options_pages/property_page.h"
#include "plugins/mail_processing/settings_provider/product_settings_provider.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/string.h"

namespace plugins::mail_processing {

// The page's timer and its period.
inline constexpr int kPageTimerId = 1;
inline constexpr uint32_t kPageTimerPeriodMs = 1000;
// The localisation section of the page's texts and resources.
inline constexpr uint32_t kPageLocalizationSection = 1;
// The tooltip text of the unable-to-connect page.
inline constexpr char16_t kUnableToConnectTip[] = u"To protect email enable your security application.";

// plugins::mail_processing::SetProductRegistryRootSource()
//
// The source of the product's registry root below HKEY_LOCAL_MACHINE that
// the page reads the product name under (start: plugins::GetProductRegistryRoot).
// Returns the previous source. Tests install their own.
using PageRegistryRootFn = zyn::wstring_t (*)();
PageRegistryRootFn SetProductRegistryRootSource(PageRegistryRootFn source) noexcept;

// plugins::mail_processing::GetPageInfoOf()
//
// The answer of PropertyPage::GetPageInfo of both pages: E_POINTER when
// either pointer is null, else E_NOTIMPL.
com::HRESULT GetPageInfoOf(com::BSTR* helpFile, int32_t* helpContext) noexcept;

class PageAntivirus final
    : public com::ComObject<PageAntivirus, com::Dual<IPageAntivirus>, com::Dual<outlook::PropertyPage>>,
      public dialog::DialogHandler {
 public:
  PageAntivirus();
  ~PageAntivirus() override;

  // The client site (IOleObject::SetClientSite): the site's PropertyPageSite
  // is kept (none when it has none) and the page is not dirty. S_OK.
  com::HRESULT SetClientSite(com::IUnknown* site) noexcept;

  // The page's window from template 216; creating it sends WM_INITDIALOG.
  // A second call gives the same window.
  dialog::Dialog& CreateWindow();
  dialog::Dialog* Window() noexcept { return m_window.get(); }

  // PropertyPage:
  // GetPageInfo: GetPageInfoOf.
  com::HRESULT GetPageInfo(com::BSTR* helpFile, int32_t* helpContext) noexcept override;
  // get_Dirty: S_OK with whether a switch was ever clicked since the client
  // site was set (E_POINTER for null).
  com::HRESULT get_Dirty(com::VARIANT_BOOL* dirty) noexcept override;
  // Apply: under the product's policy (not mutable) traces "Not need update
  // user settings on apply under policy" and sends nothing; otherwise sends
  // the three switches (on only when checked; a missing control is off) with
  // SetUserSettings; while incoming-only is on, the send switch sent is the
  // product's own onSend (the box is disabled and unchecked then). S_OK; a
  // failure is traced (level 300) and gives E_FAIL, and the page stays dirty.
  com::HRESULT Apply() noexcept override;

  // The view last read from the settings provider.
  const PageSettingsView& View() const noexcept { return m_view; }

 protected:
  void* FindExtraInterface(const com::IID& iid) noexcept override {
    return com::DualDispatch<IPageAntivirus>(iid, this);
  }

 private:
  // dialog::DialogHandler: every handler catches and traces what is thrown.
  void OnInitDialog() noexcept override;
  void OnTimer(int id) noexcept override;
  void OnCommand(int id, uint16_t notification) noexcept override;

  void InitDialog();
  void UpdateSettingsWindow();
  void OnSettingsButton();
  zyn::wstring_t LocalizedString(const char16_t* key);
  void SetLocalizedItemText(int id, const char16_t* key);
  dialog::IconHandle LoadResourceIcon(const char16_t* name);

  const zyn::objptr_t<zyn::ITracer> m_tracer;
  PageSettingsView m_view{};
  dialog::IconHandle m_enabledIcon;
  dialog::IconHandle m_disabledIcon;
  bool m_dirty = false;
  com::ComPtr<outlook::PropertyPageSite> m_pageSite;
  zyn::objptr_t<mail::ILocalization> m_localization;
  zyn::objptr_t<ProductSettingsProvider> m_settingsProvider;
  std::unique_ptr<dialog::Dialog> m_window;
};

class PageUnableToConnect final
    : public com::ComObject<PageUnableToConnect, com::Dual<IPageUnableToConnect>, com::Dual<outlook::PropertyPage>>,
      public dialog::DialogHandler {
 public:
  // The page's window from template 217; creating it sends WM_INITDIALOG,
  // which records the tooltip over control 115 and activates it.
  dialog::Dialog& CreateWindow();
  dialog::Dialog* Window() noexcept { return m_window.get(); }

  // PropertyPage: GetPageInfoOf; Dirty S_OK with false; Apply S_OK, nothing done.
  com::HRESULT GetPageInfo(com::BSTR* helpFile, int32_t* helpContext) noexcept override;
  com::HRESULT get_Dirty(com::VARIANT_BOOL* dirty) noexcept override;
  com::HRESULT Apply() noexcept override;

 protected:
  void* FindExtraInterface(const com::IID& iid) noexcept override {
    return com::DualDispatch<IPageUnableToConnect>(iid, this);
  }

 private:
  void OnInitDialog() noexcept override;
  void OnTimer(int) noexcept override {}
  void OnCommand(int, uint16_t) noexcept override {}

  std::unique_ptr<dialog::Dialog> m_window;
};

}  // namespace plugins::mail_processing
