// apps/product_standin/product_settings.cpp
#include "apps/product_standin/product_settings.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include <filesystem>

namespace product_standin {
namespace {

// Counted in bytes without the line end, so a line of exactly 256 is still accepted.
constexpr size_t kMaxLine = 256;

// Each row sets exactly one of the two member pointers: `own` for a field of MailPluginSettings
// itself, `user` for one in its nested userSettings. Slot relies on this.
struct Field {
  const char* name;
  bool MailPluginSettings::*own;
  bool MailSettings::*user;
};
// Parsing and formatting both run over this table, so a new setting needs one row here. The row
// order is the order of the written lines.
constexpr Field kFields[] = {
    {"protection", &MailPluginSettings::isPluginEnabled, nullptr},
    {"incoming_only", &MailPluginSettings::forceCheckIncomingOnly, nullptr},
    {"user_may_change", &MailPluginSettings::areSettingsMutable, nullptr},
    {"scan_on_delivery", nullptr, &MailSettings::checkOnDelivery},
    {"scan_on_read", nullptr, &MailSettings::checkOnRead},
    {"scan_on_send", nullptr, &MailSettings::checkOnSend},
};

// Gives a reference, so the same lookup serves to read and to write. For "scan_on_read" `own` is
// null, and the result is s.userSettings.checkOnRead.
bool& Slot(MailPluginSettings& s, const Field& f) { return f.own != nullptr ? s.*f.own : s.userSettings.*f.user; }

}  // namespace

// The values are positional and so depend on the order of the fields in both structs.
MailPluginSettings DefaultSettings() noexcept { return MailPluginSettings{true, false, true, {true, true, true}}; }

zyn::result_t ParseSettings(std::string_view text, MailPluginSettings* out, size_t* badLine) {
  // Names the text leaves out keep their defaults. Working on a local keeps `*out` unchanged until
  // the whole text has been accepted.
  MailPluginSettings settings = DefaultSettings();
  bool seen[std::size(kFields)] = {};
  size_t number = 0;
  while (!text.empty()) {
    // Skipped lines count too, so in "\nspeed=1" the bad line is number 2.
    ++number;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto bad = [&] {
      if (badLine != nullptr) *badLine = number;
      return kBadSettings;
    };
    // Tested before comments are skipped, so an overlong comment is refused as well.
    if (line.size() > kMaxLine) return bad();
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return bad();
    // The split is at the first "=" and nothing is trimmed: "protection=1=1" has the value "1=1"
    // and is refused, as is "protection= 1".
    const std::string_view name = line.substr(0, eq), value = line.substr(eq + 1);
    if (value != "0" && value != "1") return bad();
    size_t i = 0;
    while (i < std::size(kFields) && name != kFields[i].name) ++i;
    if (i == std::size(kFields) || seen[i]) return bad();
    seen[i] = true;
    Slot(settings, kFields[i]) = value == "1";
  }
  if (out != nullptr) *out = settings;
  return zyn::sOk;
}

std::string FormatSettings(const MailPluginSettings& settings) {
  // Slot needs a settings object it may change, hence the copy.
  MailPluginSettings copy = settings;
  std::string text;
  for (const Field& f : kFields) text += std::string(f.name) + "=" + (Slot(copy, f) ? "1" : "0") + "\n";
  return text;
}

SettingsService::SettingsService(std::string file) : m_file(std::move(file)) {}

// Takes no lock itself; both callers already hold m_lock, and std::mutex must not be locked twice
// by one thread.
zyn::result_t SettingsService::Read(MailPluginSettings& out) {
  std::error_code ec;
  if (!std::filesystem::exists(m_file, ec)) {
    out = DefaultSettings();
    return zyn::sOk;
  }
  std::ifstream in(m_file, std::ios::binary);
  // A file that exists but does not open is an error and not "the defaults"; otherwise
  // SetUserSettings would go on to replace it with defaults.
  if (!in) return zyn::eAccessDenied;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ParseSettings(text, &out);
}

zyn::result_t SettingsService::GetSettings(::MailPluginSettings* out) noexcept {
  try {
    std::lock_guard guard(m_lock);
    MailPluginSettings settings{};
    if (const zyn::result_t r = Read(settings); ZYN_FAILED(r)) return r;
    if (out != nullptr) *out = settings;
    return zyn::sOk;
  } catch (...) {
    return zyn::eOutOfMemory;
  }
}

zyn::result_t SettingsService::SetUserSettings(const ::MailSettings* user) noexcept {
  if (user == nullptr) return zyn::eInvalidArgument;
  try {
    // The lock spans the read, the change and the rename, so two callers cannot overwrite each
    // other's result with settings read earlier.
    std::lock_guard guard(m_lock);
    MailPluginSettings settings{};
    if (const zyn::result_t r = Read(settings); ZYN_FAILED(r)) return r;
    if (!settings.areSettingsMutable) return kPolicyForbids;
    settings.userSettings = *user;
    // Placed in the same folder as the target, because a rename cannot cross file systems.
    const std::string next = m_file + ".new";
    {
      std::ofstream out(next, std::ios::binary | std::ios::trunc);
      out << FormatSettings(settings);
      // Flushed before the test, since a failed write may only show once the buffer is written
      // out. The block then closes the stream before the rename.
      out.flush();
      if (!out) return zyn::eAccessDenied;
    }
    if (std::rename(next.c_str(), m_file.c_str()) != 0) return zyn::eAccessDenied;
    return zyn::sOk;
  } catch (...) {
    return zyn::eOutOfMemory;
  }
}

}  // namespace product_standin
