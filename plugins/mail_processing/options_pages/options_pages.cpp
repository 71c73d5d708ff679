// plugins/mail_processing/options_pages/options_pages.cpp
#include "plugins/mail_processing/options_pages/options_pages.h"

#include <atomic>
#include <optional>
#include <string>

#include "platform/win/file/text.h"
#include "platform/win/system/process.h"
#include "plugins/descriptor/suite_descriptor.h"
#include "plugins/mail_processing/options_pages/page_templates.h"
#include "plugins/mail_processing/scanner_connection/remoting_helpers.h"
#include "plugins/registry/registry_impl.h"
#include "zyn/base/exception.h"
#include "zyn/base/trace.h"
#include "zyn/host/paths/path_rules.h"

namespace plugins::mail_processing {
namespace {

// The function that gives the registry root, replaceable through SetProductRegistryRootSource. It
// is atomic because reading and replacing it may happen on different threads.
std::atomic<PageRegistryRootFn> g_registry_root{&plugins::GetProductRegistryRoot};

// The product's name: "ProductName" of its "environment" key (32-bit view);
// empty when the root, the key or the value cannot be had.
zyn::wstring_t ReadProductName() noexcept {
  try {
    // Loaded once into a local, so the null test and the call use the same function even if the
    // source is replaced in between.
    const PageRegistryRootFn source = g_registry_root.load();
    if (source == nullptr) return {};
    zyn::wstring_t key = source();
    zyn::host::AppendPathPart(key, u"environment");
    plugins::RegistryKey registry;
    const plugins::RegistryKeyPath path{win::HKEY_LOCAL_MACHINE, std::move(key), plugins::kView32};
    if (std::optional<zyn::wstring_t> name = registry.GetStringValue(path, u"ProductName")) return std::move(*name);
  } catch (...) {
  }
  // Reached when the value is missing and also after an exception, which is swallowed here: the
  // name is just part of a hint text, and the page can do without it.
  return {};
}

// Used in the page's constructor, where a failing tracer lookup must not keep the page from being
// made.
zyn::objptr_t<zyn::ITracer> PageTracer() noexcept {
  try {
    return GetPluginTracer();
  } catch (...) {
    return {};  // a page without a tracer traces nothing
  }
}

// The switch controls of the page, with the keys of their texts.
constexpr int kSwitchIds[] = {kIdSettingsButton, kIdSettingsGroup, kIdOnDelivery, kIdOnRead, kIdOnSend};
struct TextKey {
  int id;
  const char16_t* key;
};
// The switch controls plus the title, which is why this is a separate table: the title is given
// its text here but is not hidden with the switches when protection is off.
constexpr TextKey kTextKeys[] = {
    {kIdSettingsButton, u"AntiVirusSettingsButton"},    {kIdSettingsGroup, u"AntiVirusSettings"},
    {kIdOnDelivery, u"AntiVirusSettingsUponReceiving"}, {kIdOnRead, u"AntiVirusSettingsWhenRead"},
    {kIdOnSend, u"AntiVirusSettingsUponSending"},       {kIdTitle, u"AntiVirusTitle"},
};

// Any nonzero value counts as checked, so a setting is not required to be exactly 1.
int CheckOf(uint8_t on) noexcept { return on != 0 ? dialog::BST_CHECKED : dialog::BST_UNCHECKED; }

}  // namespace

PageRegistryRootFn SetProductRegistryRootSource(PageRegistryRootFn source) noexcept {
  // Swaps in one step and returns the previous source, so a caller can put it back afterwards.
  return g_registry_root.exchange(source);
}

// Shared by both pages. The pointers are checked first, so a null gives E_POINTER and not
// E_NOTIMPL; the outputs are left unwritten in both cases.
com::HRESULT GetPageInfoOf(com::BSTR* helpFile, int32_t* helpContext) noexcept {
  if (helpFile == nullptr || helpContext == nullptr) return com::E_POINTER;
  return com::E_NOTIMPL;
}

// ---------------------------------------------------------------------------
// PageAntivirus

PageAntivirus::PageAntivirus() : m_tracer(PageTracer()) {}

PageAntivirus::~PageAntivirus() = default;

com::HRESULT PageAntivirus::SetClientSite(com::IUnknown* site) noexcept {
  // Dropped first, so a null site, or one without the page site interface, leaves the page with
  // none. OnCommand then skips its notification, and the call still succeeds.
  m_pageSite.Reset();
  if (site != nullptr) (void)site->QueryInterface(outlook::IID_PropertyPageSite, m_pageSite.VoidRef());
  m_dirty = false;
  return com::S_OK;
}

// Creates the window on the first call and returns the same one afterwards, so user input in it
// survives repeated calls.
dialog::Dialog& PageAntivirus::CreateWindow() {
  if (!m_window) {
    m_window = std::make_unique<dialog::Dialog>(PageAntivirusTemplate(), this);
    // A separate step after the assignment because the initialisation comes back to this object
    // through OnInitDialog, which uses `m_window`. Run from the dialog's constructor, it would
    // find that pointer still null.
    m_window->InitDialog();
  }
  return *m_window;
}

com::HRESULT PageAntivirus::GetPageInfo(com::BSTR* helpFile, int32_t* helpContext) noexcept {
  return GetPageInfoOf(helpFile, helpContext);
}

com::HRESULT PageAntivirus::get_Dirty(com::VARIANT_BOOL* dirty) noexcept {
  if (dirty == nullptr) return com::E_POINTER;
  *dirty = m_dirty ? com::VARIANT_TRUE : com::VARIANT_FALSE;
  return com::S_OK;
}

// Reads the boxes back into a MailSettings and hands it to the provider. An exception on the way
// is traced and becomes E_FAIL, since it must not leave a COM method.
com::HRESULT PageAntivirus::Apply() noexcept {
  try {
    // Settings that the user may not change are not sent, and the host is told success, as there
    // is nothing to save.
    if (m_view.isMutable != 1) {
      ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF) << "Not need update user settings on apply under policy";
      return com::S_OK;
    }
    // Both are missing if the window was never created, and the provider also if initialisation
    // stopped early. The check then throws and Apply ends in E_FAIL.
    ZYN_CHECK(m_settingsProvider && m_window);
    const auto on = [this](int id) { return m_window->CheckState(id) == dialog::BST_CHECKED; };
    MailSettings settings{};
    settings.checkOnDelivery = on(kIdOnDelivery);
    settings.checkOnRead = on(kIdOnRead);
    // While incoming-only is on the send box is disabled and unchecked; the
    // user's stored send switch is the product's to keep.
    settings.checkOnSend = m_view.incomingOnly == 1 ? m_view.onSend != 0 : on(kIdOnSend);
    m_settingsProvider->SetUserSettings(settings);
    return com::S_OK;
  } catch (...) {
    (void)zyn::ManageException(m_tracer.get());
    return com::E_FAIL;
  }
}

// Keeps exceptions inside the noexcept callback. If InitDialog fails halfway, the window remains
// with whatever was set up to that point.
void PageAntivirus::OnInitDialog() noexcept {
  try {
    InitDialog();
  } catch (...) {
    (void)zyn::ManageException(m_tracer.get());
  }
}

// The order matters: localization comes first because the icons and texts need it, then the
// provider, then the view, then the controls filled from it. The timer is started last, so no tick
// is asked for before the state is complete.
void PageAntivirus::InitDialog() {
  zyn::objptr_t<mail::ILocalization> localization = GetRemoteService<mail::ILocalization>();
  if (!localization) return;  // traced by the lookup; the template's texts stay
  m_localization = std::move(localization);
  m_settingsProvider = ProductSettingsProvider::Create();
  m_enabledIcon = LoadResourceIcon(u"mail\\main1.ico");
  m_disabledIcon = LoadResourceIcon(u"mail\\disabled_main1.ico");
  m_view = m_settingsProvider->GetSettingsForPage();
  // Sets visibility, enabling, icon and texts. It writes the boxes just under policy, so their
  // first values are set separately after it.
  UpdateSettingsWindow();
  m_window->Check(kIdOnDelivery, CheckOf(m_view.onDelivery));
  m_window->Check(kIdOnRead, CheckOf(m_view.onRead));
  // With incoming-only on, the box is shown unchecked whatever the stored switch says. Apply makes
  // up for this by taking the send value from `m_view` and not from the box.
  m_window->Check(kIdOnSend, m_view.incomingOnly == 1 ? dialog::BST_UNCHECKED : CheckOf(m_view.onSend));
  bool rtl = false;
  if (ZYN_SUCCEEDED(m_localization->IsRightToLeft(&rtl)) && rtl) {
    for (const TextKey& text : kTextKeys) {
      // The flag is added to the styles the control already has, so those from the template are
      // kept.
      m_window->SetExStyle(text.id, m_window->ExStyle(text.id) | dialog::WS_EX_LAYOUTRTL);
    }
  }
  m_window->SetTimer(kPageTimerId, kPageTimerPeriodMs);
}

// Brings the window in line with `m_view`. It runs once at the start and again when protection is
// turned on or off, so it leaves the user's unsaved ticks alone unless a policy fixes the values.
void PageAntivirus::UpdateSettingsWindow() {
  if (!m_localization) return;
  dialog::Dialog& w = *m_window;
  const bool enabled = m_view.enabled != 0;
  const bool isMutable = m_view.isMutable != 0;
  // With protection off the settings button, the group and the three boxes are hidden; the state
  // text, icon and hint remain to explain why.
  for (int id : kSwitchIds) w.Show(id, enabled);
  SetLocalizedItemText(kIdState, enabled ? u"AntiVirusMailProtectionEnabled" : u"AntiVirusMailProtectionDisabled");
  w.SetIcon(kIdIcon, enabled ? m_enabledIcon : m_disabledIcon);
  w.Enable(kIdOnDelivery, isMutable);
  w.Enable(kIdOnRead, isMutable);
  // The send box has an extra condition: with `isMutable` 1 and `incomingOnly` 1 the other two
  // boxes can be changed, but this one cannot.
  w.Enable(kIdOnSend, isMutable && m_view.incomingOnly == 0);
  if (!isMutable) {
    // Under policy the product's values win.
    w.Check(kIdOnDelivery, CheckOf(m_view.onDelivery));
    w.Check(kIdOnRead, CheckOf(m_view.onRead));
    w.Check(kIdOnSend, CheckOf(m_view.onSend));
  }
  if (!enabled) {
    zyn::wstring_t text = LocalizedString(u"AntiVirusRun");
    const zyn::wstring_t name = ReadProductName();
    // The hint is the localized text, a space and the product's name. If the name cannot be read,
    // the text simply ends after the space.
    text.append(u" ", 1);
    text.append(name.data(), name.size());
    w.SetItemText(kIdHint, text.view());
  } else {
    SetLocalizedItemText(kIdHint, u"AntiVirusDisableOrConfigure");
  }
  // The service is looked up just to see whether it can be had now; the reference is dropped at
  // once. OnSettingsButton looks it up again, as it may have gone by then.
  w.Enable(kIdSettingsButton, static_cast<bool>(GetRemoteService<mail::IMailPluginUiService>()));
  for (const TextKey& t : kTextKeys) SetLocalizedItemText(t.id, t.key);
}

// Polls the provider so that an open page follows changes made elsewhere. Without a provider there
// is nothing to ask.
void PageAntivirus::OnTimer(int id) noexcept {
  try {
    if (id != kPageTimerId || !m_settingsProvider) return;
    const uint8_t wasEnabled = m_view.enabled;
    // The view is replaced on each tick that gets here, even if the window is not redrawn, so
    // Apply decides with the latest policy and send values.
    m_view = m_settingsProvider->GetSettingsForPage();
    // A redraw follows a change of this one switch. Ticks without it leave the controls untouched,
    // which also spares the user's unsaved choices.
    if (m_view.enabled == wasEnabled) return;
    ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF) << "Update settings window";
    UpdateSettingsWindow();
  } catch (...) {
    (void)zyn::ManageException(m_tracer.get());
  }
}

void PageAntivirus::OnCommand(int id, uint16_t notification) noexcept {
  try {
    // Controls send other notifications through the same callback; without this test they could
    // mark the page as changed.
    if (notification != dialog::BN_CLICKED) return;
    if (id == kIdOnDelivery || id == kIdOnRead || id == kIdOnSend) {
      // Set before the site is told, because the host may answer the notification by asking
      // get_Dirty straight away.
      m_dirty = true;
      if (m_pageSite) (void)m_pageSite->OnStatusChange();
    } else if (id == kIdSettingsButton) {
      OnSettingsButton();
    }
  } catch (...) {
    (void)zyn::ManageException(m_tracer.get());
  }
}

void PageAntivirus::OnSettingsButton() {
  zyn::objptr_t<mail::IMailPluginUiService> ui = GetRemoteService<mail::IMailPluginUiService>();
  // The button may have been enabled while the service was still there, so a missing one is
  // checked for here. The exception is traced by OnCommand.
  ZYN_CHECK(ui);
  ZYN_CHECK_RESULT(ui->ShowSettings(win::GetCurrentProcessId()));
}

// Falls back to the key itself when there is no localization or the lookup fails, so a control
// shows a readable name instead of an empty text.
zyn::wstring_t PageAntivirus::LocalizedString(const char16_t* key) {
  zyn::wstring_t text;
  if (m_localization && ZYN_SUCCEEDED(m_localization->GetString(kPageLocalizationSection, key, &text))) return text;
  return zyn::wstring_t(key);
}

void PageAntivirus::SetLocalizedItemText(int id, const char16_t* key) {
  // The view points into a temporary string, which lives until the end of this statement and so
  // through the call.
  m_window->SetItemText(id, LocalizedString(key).view());
}

// Asks localization for the file's path, converts it to the platform's form and loads a 32 by 32
// icon. A failed path lookup or conversion gives a null icon, not an exception, so the page still
// opens. `m_localization` must be set before the call.
dialog::IconHandle PageAntivirus::LoadResourceIcon(const char16_t* name) {
  zyn::wstring_t path;
  if (ZYN_FAILED(m_localization->GetResourcePath(kPageLocalizationSection, name, &path))) return nullptr;
  std::string native;
  if (!win::ToNativePath(path.view(), &native)) return nullptr;
  return dialog::LoadIconFromFile(native, 32, 32);
}

// ---------------------------------------------------------------------------
// PageUnableToConnect

dialog::Dialog& PageUnableToConnect::CreateWindow() {
  // Same two steps as in PageAntivirus: the pointer is stored first because OnInitDialog works
  // through it.
  if (!m_window) {
    m_window = std::make_unique<dialog::Dialog>(PageUnableToConnectTemplate(), this);
    m_window->InitDialog();
  }
  return *m_window;
}

com::HRESULT PageUnableToConnect::GetPageInfo(com::BSTR* helpFile, int32_t* helpContext) noexcept {
  return GetPageInfoOf(helpFile, helpContext);
}

com::HRESULT PageUnableToConnect::get_Dirty(com::VARIANT_BOOL* dirty) noexcept {
  // This page has nothing to edit, so it reports no changes, and its Apply succeeds without doing
  // anything.
  if (dirty == nullptr) return com::E_POINTER;
  *dirty = com::VARIANT_FALSE;
  return com::S_OK;
}

com::HRESULT PageUnableToConnect::Apply() noexcept { return com::S_OK; }

void PageUnableToConnect::OnInitDialog() noexcept {
  const dialog::Control* picture = m_window->Find(kIdBitmap);
  // Without the picture there is nothing to attach the tip to, and the page is shown without one.
  if (picture == nullptr) return;
  dialog::Tooltip tip;
  tip.windowClass = dialog::kTooltipClass;
  tip.style = dialog::WS_POPUP | dialog::TTS_ALWAYSTIP | dialog::TTS_NOPREFIX;
  tip.exStyle = dialog::WS_EX_TOPMOST;
  tip.ownerControl = kIdBitmap;
  // The tip covers the picture's own rectangle, so it follows the template if the picture is moved
  // or resized there.
  tip.toolRect = picture->place;
  tip.subclass = true;
  tip.text = kUnableToConnectTip;
  m_window->CreateTooltip(tip);
  // Activated after it has been created, as there is no tip to switch on before that.
  m_window->ActivateTooltip(true);
}

}  // namespace plugins::mail_processing
