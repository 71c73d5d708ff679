// plugins/mail_processing/settings_provider/product_settings_provider.h
//
// `plugins::mail_processing::ProductSettingsProvider`: the add-in's copy of the
// product's settings of the add-in (MailPluginSettings), refreshed from the
// product's settings service at most once per second. It answers whether a
// message is scanned on reading, receiving or sending (`IsNeedScan`), gives
// the options page its view (`GetSettingsForPage`) and carries the user's
// switches back to the product (`SetUserSettings`). CAddin holds one, each
// options page its own.
//
//   zyn::objptr_t<ProductSettingsProvider> settings = ProductSettingsProvider::Create();
//   if (settings->IsNeedScan(CheckKind::kReceive)) ...  // throws when a due refresh fails
//
// Thread rule: any thread. The add-in calls it from the user-interface thread
// and from the background thread; the cached record and the refresh time are
// guarded by the provider's lock, and the remote call runs outside it.
#pragma once

#include <cstdint>
#include <mutex>

#include "plugins/mail_records/mail_records.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"

namespace plugins::mail_processing {

// What a message is being scanned on.
enum class CheckKind : uint8_t { kRead = 0, kReceive = 1, kSend = 2 };

// The options page's view: each byte 0 or 1.
struct PageSettingsView {
  uint8_t enabled;
  uint8_t isMutable;
  uint8_t incomingOnly;
  uint8_t onDelivery;
  uint8_t onRead;
  uint8_t onSend;
};
static_assert(sizeof(PageSettingsView) == 6);

// The least time between two refreshes, in milliseconds.
inline constexpr uint32_t kSettingsRefreshIntervalMs = 1000;

class ProductSettingsProvider : public zyn::ObjectImpl<> {
 public:
  // A provider with its tracer from the loader's service locator (the loader
  // is created when there is none yet) and an all-false record, counted among
  // the module's live objects. Throws zyn::GetInterfaceException when the
  // locator gives no tracer, or the loader's exception when it cannot start.
  static zyn::objptr_t<ProductSettingsProvider> Create();

  // ProductSettingsProvider::IsNeedScan()
  //
  // Refreshes when due, then: protection off -> false ("Plugin disabled.
  // Scanning not needed"); incoming mail only and `kind` 2 -> false ("Check
  // incoming only set. Scanning not need on send"); otherwise the user's
  // switch for the kind (read, delivery, send; any other kind false), traced
  // with areSettingsMutable. Every trace at level 700. Throws
  // zyn::CheckResultFailedException when a due refresh fails (the cached
  // record is kept as it was; the next attempt comes a second later).
  bool IsNeedScan(uint8_t kind);
  bool IsNeedScan(CheckKind kind) { return IsNeedScan(static_cast<uint8_t>(kind)); }

  // ProductSettingsProvider::IsProtectionOn()
  //
  // Refreshes when due, then the master switch of mail protection (the
  // background thread's question before each queued message). Throws when a
  // due refresh fails, so the caller can try the message again later.
  bool IsProtectionOn();

  // ProductSettingsProvider::GetSettingsForPage()
  //
  // Refreshes when due; a failed refresh is traced (level 300) and shows
  // protection as off. `incomingOnly` is shown only while the settings are
  // mutable. Never throws.
  PageSettingsView GetSettingsForPage() noexcept;

  // ProductSettingsProvider::SetUserSettings()
  //
  // Sends `settings` to the product's settings service. The cached record is
  // not changed: the next refresh brings the product's view. Throws
  // zyn::CheckResultFailedException with the lookup's or the service's code.
  void SetUserSettings(const MailSettings& settings);

  ProductSettingsProvider(const ProductSettingsProvider&) = delete;
  ProductSettingsProvider& operator=(const ProductSettingsProvider&) = delete;

 protected:
  ProductSettingsProvider();
  ~ProductSettingsProvider() override = default;

 private:
  // Gets the product's record when a second has passed since the last
  // attempt (or there was none), and gives the record to decide on.
  MailPluginSettings Refresh();

  // Constant after construction.
  const zyn::objptr_t<zyn::ITracer> m_tracer;

  std::mutex m_lock;
  bool m_attempted = false;         // guarded by m_lock: a refresh was ever started
  uint32_t m_lastRefreshTick = 0;   // guarded by m_lock
  MailPluginSettings m_settings{};  // guarded by m_lock
};

}  // namespace plugins::mail_processing
