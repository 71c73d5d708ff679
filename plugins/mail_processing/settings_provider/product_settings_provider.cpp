// plugins/mail_processing/settings_provider/product_settings_provider.cpp
#include "plugins/mail_processing/settings_provider/product_settings_provider.h"

#include <memory>

#include "platform/win/system/clock.h"
#include "plugins/loader/loader.h"
#include "plugins/mail_interfaces/mail_interfaces.h"
#include "plugins/mail_processing/scanner_connection/remoting_helpers.h"
#include "zyn/base/exception.h"
#include "zyn/base/objclient.h"
#include "zyn/base/trace.h"

namespace plugins::mail_processing {
namespace {

// The source and line of a failed settings call.
constexpr char kProviderFile[] = "product_settings_provider";
constexpr uint32_t kGetSettingsLine = 48;
constexpr uint32_t kSetUserSettingsLine = 97;

zyn::objptr_t<zyn::ITracer> TracerOfLoader() {
  zyn::objptr_t<zyn::IServiceLocator> locator;
  const std::shared_ptr<ILoader> loader = Loader::Instance();
  (void)loader->GetServiceLocator(locator.Ref());
  return zyn::GetInterface<zyn::ITracer>(locator.get());
}

}  // namespace

zyn::objptr_t<ProductSettingsProvider> ProductSettingsProvider::Create() {
  return zyn::objptr_t<ProductSettingsProvider>(zyn::detail::NewAllocatedObject<ProductSettingsProvider>(nullptr));
}

ProductSettingsProvider::ProductSettingsProvider() : m_tracer(TracerOfLoader()) {}

MailPluginSettings ProductSettingsProvider::Refresh() {
  bool due = false;
  MailPluginSettings cached{};
  {
    std::lock_guard lock(m_lock);
    // Read under the lock: a reading taken before another thread's refresh
    // would lie behind its time and look like a counter that wrapped.
    const uint32_t now = win::GetTickCount();
    // Unsigned subtraction: a counter that wrapped since still gives the
    // time passed.
    due = !m_attempted || now - m_lastRefreshTick >= kSettingsRefreshIntervalMs;
    if (due) {
      // Taken now, so a failure waits a second too, and another thread
      // meanwhile answers from the cached record instead of asking again.
      m_attempted = true;
      m_lastRefreshTick = now;
    }
    cached = m_settings;
  }
  if (!due) {
    ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF) << "Skip update for ConfigUpdateTime";
    return cached;
  }
  MailPluginSettings fresh{};
  const zyn::objptr_t<mail::IMailPluginSettingsService> service = GetProductService<mail::IMailPluginSettingsService>();
  const zyn::result_t r = service->GetSettings(&fresh);
  if (ZYN_FAILED(r)) throw zyn::CheckResultFailedException(kProviderFile, kGetSettingsLine, r);
  std::lock_guard lock(m_lock);
  m_settings = fresh;
  return fresh;
}

bool ProductSettingsProvider::IsNeedScan(uint8_t kind) {
  const MailPluginSettings s = Refresh();
  if (!s.isPluginEnabled) {
    ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF) << "Plugin disabled. Scanning not needed";
    return false;
  }
  if (s.forceCheckIncomingOnly && kind == static_cast<uint8_t>(CheckKind::kSend)) {
    ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF) << "Check incoming only set. Scanning not need on send";
    return false;
  }
  bool answer = false;
  switch (kind) {
    case static_cast<uint8_t>(CheckKind::kRead):
      answer = s.userSettings.checkOnRead;
      break;
    case static_cast<uint8_t>(CheckKind::kReceive):
      answer = s.userSettings.checkOnDelivery;
      break;
    case static_cast<uint8_t>(CheckKind::kSend):
      answer = s.userSettings.checkOnSend;
      break;
    default:
      answer = false;
      break;
  }
  ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF) << "IsNeedScan by user settings: " << (answer ? 1 : 0)
                                                 << ", areSettingsMutable: " << (s.areSettingsMutable ? 1 : 0);
  return answer;
}

bool ProductSettingsProvider::IsProtectionOn() { return Refresh().isPluginEnabled; }

PageSettingsView ProductSettingsProvider::GetSettingsForPage() noexcept {
  MailPluginSettings s{};
  bool enabled = false;
  try {
    s = Refresh();
    enabled = s.isPluginEnabled;
  } catch (...) {
    (void)zyn::ManageException(m_tracer.get());
    std::lock_guard lock(m_lock);
    s = m_settings;
  }
  PageSettingsView view{};
  view.enabled = enabled ? 1 : 0;
  view.isMutable = s.areSettingsMutable ? 1 : 0;
  view.onDelivery = s.userSettings.checkOnDelivery ? 1 : 0;
  view.onRead = s.userSettings.checkOnRead ? 1 : 0;
  view.onSend = s.userSettings.checkOnSend ? 1 : 0;
  view.incomingOnly = view.isMutable == 1 && s.forceCheckIncomingOnly ? 1 : 0;
  return view;
}

void ProductSettingsProvider::SetUserSettings(const MailSettings& settings) {
  const zyn::objptr_t<mail::IMailPluginSettingsService> service = GetProductService<mail::IMailPluginSettingsService>();
  const zyn::result_t r = service->SetUserSettings(&settings);
  if (ZYN_FAILED(r)) throw zyn::CheckResultFailedException(kProviderFile, kSetUserSettingsLine, r);
}

}  // namespace plugins::mail_processing
