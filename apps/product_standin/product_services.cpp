// apps/product_standin/product_services.cpp
#include "apps/product_standin/product_services.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include "platform/win/core/utf8.h"

namespace product_standin {
namespace {

using zyn::result_t;

// The options pages' keys and their English texts.
struct Text {
  // Both views point at string literals, which live as long as the program, so a view taken from
  // the table never dangles.
  std::u16string_view key, text;
};
// GetString and GetStrings both answer from this table through FindText. The search is linear and
// the first match wins, so a key listed twice would only ever give its first text.
constexpr Text kTexts[] = {
    {u"AntiVirusTitle", u"Tillbrook Delivery"},
    {u"AntiVirusSettings", u"Mail protection settings"},
    {u"AntiVirusMailProtectionEnabled", u"Mail protection is on."},
    {u"AntiVirusMailProtectionDisabled", u"Mail protection is off."},
    {u"AntiVirusSettingsUponReceiving", u"Scan upon receiving"},
    {u"AntiVirusSettingsWhenRead", u"Scan when read"},
    {u"AntiVirusSettingsUponSending", u"Scan upon sending"},
    {u"AntiVirusSettingsButton", u"Settings..."},
    {u"AntiVirusDisableOrConfigure", u"Open the security application to turn mail protection on or off."},
    {u"AntiVirusRun", u"Start the security application to protect your mail."},
};

// Returns a pointer into kTexts instead of a copy, so that null can mean "unknown key" and stay
// distinct from a text that happens to be empty.
const std::u16string_view* FindText(std::u16string_view key) {
  for (const Text& t : kTexts) {
    if (t.key == key) return &t.text;
  }
  return nullptr;
}

// When the conversion gives no value the result is "?", so callers always have a string to store.
std::string Narrow(std::u16string_view text) { return win::Utf16ToUtf8(text).value_or("?"); }

// `name` ("mail\\main1.ico") below `folder`; false for a name that is empty,
// absolute, not ASCII or climbs out of the folder.
bool ResourceFile(const std::string& folder, const char16_t* name, std::filesystem::path& out) {
  // An empty name has to be refused here: joined to the folder it would name the folder itself and
  // not a file in it.
  if (name == nullptr || *name == u'\0') return false;
  std::string relative;
  for (const char16_t* p = name; *p != u'\0'; ++p) {
    // What passes is 0x20 to 0x7F, so the cast to char below loses nothing.
    if (*p >= 0x80 || *p < 0x20) return false;
    // Backslashes become "/" before the path is split. Otherwise, where "\" is no separator,
    // "..\mail.conf" would count as one part and the ".." test below would not see it.
    relative.push_back(*p == u'\\' ? '/' : static_cast<char>(*p));
  }
  const std::filesystem::path path(relative);
  // Joining an absolute path with operator/ discards the left side, so "/etc/passwd" would replace
  // the folder instead of going below it.
  if (path.is_absolute()) return false;
  // Whole parts are compared: "a..b.ico" passes, while "mail/../main1.ico" is refused even though
  // it would end up inside the folder.
  for (const auto& part : path) {
    if (part == "..") return false;
  }
  out = std::filesystem::path(folder) / path;
  return true;
}

}  // namespace

UiService::UiService(std::shared_ptr<ScanJournal> journal) : m_journal(std::move(journal)) {}

// Building the text and noting it may throw, and an exception leaving a noexcept method ends the
// process, hence the catch. Without a journal the call still succeeds.
result_t UiService::ShowSettings(uint64_t processId) noexcept {
  try {
    if (m_journal) m_journal->Note("settings window shown for process " + std::to_string(processId));
    return zyn::sOk;
  } catch (...) {
    return zyn::eOutOfMemory;
  }
}

Localization::Localization(std::string resourceFolder) : m_resourceFolder(std::move(resourceFolder)) {}

result_t Localization::IsRightToLeft(bool* out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  *out = false;
  return zyn::sOk;
}

// The section is ignored, so a key has the same text in every section. On an unknown key `*out`
// keeps what it held.
result_t Localization::GetString(uint32_t, const char16_t* key, zyn::wstring_t* out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  if (key == nullptr) return zyn::eNotFound;
  const std::u16string_view* text = FindText(key);
  if (text == nullptr) return zyn::eNotFound;
  try {
    out->assign(text->data(), text->size());
    return zyn::sOk;
  } catch (...) {
    return zyn::eOutOfMemory;
  }
}

// The file is read completely before `*out` is cleared, so a refused name or a file that cannot be
// opened leaves the caller's earlier bytes in place.
result_t Localization::GetResourceData(uint32_t, const char16_t* name, zyn::vector_t<uint8_t>* out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  try {
    std::filesystem::path path;
    if (!ResourceFile(m_resourceFolder, name, path)) return zyn::eInvalidArgument;
    std::ifstream in(path, std::ios::binary);
    if (!in) return zyn::eNotFound;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out->clear();
    for (char c : bytes) out->push_back(static_cast<uint8_t>(c));
    return zyn::sOk;
  } catch (...) {
    return zyn::eOutOfMemory;
  }
}

result_t Localization::GetResourcePath(uint32_t, const char16_t* name, zyn::wstring_t* out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  try {
    std::filesystem::path path;
    if (!ResourceFile(m_resourceFolder, name, path)) return zyn::eInvalidArgument;
    const std::string text = path.string();
    const std::u16string wide(text.begin(), text.end());  // ASCII by ResourceFile; the folder is the product's own
    out->assign(wide.data(), wide.size());
    return zyn::sOk;
  } catch (...) {
    return zyn::eOutOfMemory;
  }
}

result_t Localization::GetResources(uint32_t, const zyn::wstring_t*, zyn::range_t<const char16_t* const>*,
                                    zyn::vector_t<plugins::mail::ResourceHolder>*) noexcept {
  return zyn::eNotImplemented;
}

// Unknown and null keys are skipped, not reported, so `*out` can be shorter than `entries`. For
// known, unknown, known it holds two pairs, and callers must match by name and not by position.
result_t Localization::GetStrings(uint32_t, zyn::range_t<const char16_t* const>* entries,
                                  zyn::vector_t<plugins::mail::LocalizationPair>* out) noexcept {
  if (entries == nullptr || out == nullptr) return zyn::eInvalidArgument;
  try {
    out->clear();
    for (const char16_t* key : *entries) {
      if (key == nullptr) continue;
      const std::u16string_view* text = FindText(key);
      if (text == nullptr) continue;
      plugins::mail::LocalizationPair pair;
      const std::string name = Narrow(key), value = Narrow(*text);
      // Both halves of the pair are stored as UTF-8, so the key is converted as well as the text.
      pair.name.assign(reinterpret_cast<const char8_t*>(name.data()), name.size());
      pair.utf8Value.assign(reinterpret_cast<const char8_t*>(value.data()), value.size());
      out->push_back(std::move(pair));
    }
    return zyn::sOk;
  } catch (...) {
    return zyn::eOutOfMemory;
  }
}

// A second call with the same id replaces the first service. The map has no lock, so every call
// must come before other threads can look services up.
void ProductRoot::Serve(zyn::iid_t iid, zyn::objptr_t<zyn::IObject> service) { m_services[iid] = std::move(service); }

result_t ProductRoot::GetService(zyn::iid_t iid, uint32_t, void** out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  *out = nullptr;
  // The root answers for its own two ids from itself. An entry for it in m_services would make it
  // hold a counted pointer to itself and keep it alive forever.
  if (iid == plugins::mail::IProductRoot::uuid || iid == zyn::IServiceLocator::uuid) return QueryInterface(iid, out);
  const auto it = m_services.find(iid);
  // The second test covers an id that was served with a null pointer.
  if (it == m_services.end() || !it->second) return zyn::eNotFound;
  // The map holds IObject pointers, but the caller expects one to the interface `iid`, so the
  // service itself is asked for it.
  return it->second->QueryInterface(iid, out);
}

result_t ProductRoot::GetInterface(zyn::iid_t iid, uint32_t instance, void** out) noexcept {
  return GetService(iid, instance, out);
}

ProductLocator::ProductLocator(zyn::objptr_t<ProductRoot> root, zyn::objptr_t<zyn::IServiceLocator> host)
    : m_root(std::move(root)), m_host(std::move(host)) {}

result_t ProductLocator::GetInterface(zyn::iid_t iid, uint32_t instance, void** out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  *out = nullptr;
  // Both values must match: IServiceLocator with instance 0 is not a request for the root and goes
  // on to the host.
  if (iid == zyn::IServiceLocator::uuid && instance == plugins::mail::IProductRoot::uuid) {
    return m_root->QueryInterface(zyn::IServiceLocator::uuid, out);
  }
  if (!m_host) return zyn::eNotFound;
  return m_host->GetInterface(iid, instance, out);
}

// Only the three paths are set, so "/p" gives "/p/mail.conf", "/p/scans.log" and "/p/resources";
// the read size and the held subject keep their defaults.
ProductOptions ProductOptions::InFolder(const std::string& folder) {
  ProductOptions options;
  options.settingsFile = folder + "/mail.conf";
  options.journalFile = folder + "/scans.log";
  options.resourceFolder = folder + "/resources";
  return options;
}

// The scanner is built from the `journal` member, so `journal` must stay declared before `scanner`
// in the struct: members are initialised in declaration order, whatever the order written here.
Product::Product(const ProductOptions& options)
    : journal(std::make_shared<ScanJournal>(options.journalFile)),
      scanner(new ProductScanner(journal, options.chunk, options.hold)),
      root(new ProductRoot) {
  // The scanner is reachable by id through the root and also directly as a member, which gives the
  // owner of the Product its concrete type, for instance for ReleaseHeld().
  root->Serve(plugins::mail::IMailScanner::uuid,
              zyn::objptr_t<zyn::IObject>(static_cast<plugins::mail::IMailScanner*>(scanner.get())));
  // Unlike the scanner, the remaining services are kept by Product only through the root's map.
  root->Serve(plugins::mail::IMailPluginSettingsService::uuid,
              zyn::objptr_t<zyn::IObject>(static_cast<plugins::mail::IMailPluginSettingsService*>(
                  new SettingsService(options.settingsFile))));
  root->Serve(plugins::mail::IMailPluginUiService::uuid,
              zyn::objptr_t<zyn::IObject>(static_cast<plugins::mail::IMailPluginUiService*>(new UiService(journal))));
  root->Serve(plugins::mail::ILocalization::uuid,
              zyn::objptr_t<zyn::IObject>(static_cast<plugins::mail::ILocalization*>(
                  new Localization(options.resourceFolder))));
}

}  // namespace product_standin
