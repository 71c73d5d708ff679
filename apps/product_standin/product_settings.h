// apps/product_standin/product_settings.h
//
// The stand-in product's settings of the add-in, kept in a text file: one
// "name=value" per line, value 0 or 1, names "protection" (mail protection
// on), "incoming_only", "user_may_change" and the user's three switches
// "scan_on_delivery", "scan_on_read", "scan_on_send". Empty lines and lines
// starting with "#" are skipped; a file that is missing gives the defaults
// (everything on, the user may change the switches).
//   * `ParseSettings` / `FormatSettings`: the file's text and back;
//   * `SettingsService`: `IMailPluginSettingsService` over the file, read at
//     every GetSettings; SetUserSettings writes the user's switches back
//     (refused with kPolicyForbids while "user_may_change" is 0).
//
//   objptr_t<IMailPluginSettingsService> s(new product_standin::SettingsService("/etc/product/mail.conf"));
//
// Thread rule: the service may be called from several threads; its file is
// read and written under its own lock.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "plugins/mail_interfaces/mail_interfaces.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"

namespace product_standin {

// SetUserSettings while a policy forbids changes (facility 2, as the add-in
// reads it).
inline constexpr zyn::result_t kPolicyForbids = static_cast<zyn::result_t>(0x80020001u);
// A settings text that cannot be read: a line without "=", an unknown name,
// a value other than 0 or 1, a name given twice, or a line over 256 bytes.
inline constexpr zyn::result_t kBadSettings = zyn::eInvalidArgument;

// The defaults of a missing file.
MailPluginSettings DefaultSettings() noexcept;

// product_standin::ParseSettings()
//
// The settings `text` gives on top of the defaults: 0, or kBadSettings with
// `*line` (may be null) set to the 1-based number of the first bad line and
// `*out` untouched. Accepts "\n" and "\r\n" line ends.
[[nodiscard]] zyn::result_t ParseSettings(std::string_view text, MailPluginSettings* out, size_t* line = nullptr);

// product_standin::FormatSettings(): the six lines, in the order above.
std::string FormatSettings(const MailPluginSettings& settings);

class SettingsService : public zyn::ObjectImpl<plugins::mail::IMailPluginSettingsService> {
 public:
  explicit SettingsService(std::string file);

  // Slot 3: the file's settings (null: read and discarded): the defaults
  // when it is missing, kBadSettings for a text that cannot be read,
  // eAccessDenied when it cannot be opened.
  zyn::result_t GetSettings(::MailPluginSettings* out) noexcept override;
  // Slot 4: the three switches written into the file (the rest kept);
  // kPolicyForbids while the user may not change them; eInvalidArgument for
  // null; the read's failure as GetSettings; eAccessDenied when the file
  // cannot be replaced (it is written beside and renamed over, so a failed
  // write leaves the old file whole).
  zyn::result_t SetUserSettings(const ::MailSettings* settings) noexcept override;

 private:
  zyn::result_t Read(MailPluginSettings& out);

  const std::string m_file;
  std::mutex m_lock;  // held around each read and write of m_file
};

}  // namespace product_standin
