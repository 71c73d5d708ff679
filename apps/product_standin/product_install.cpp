// apps/product_standin/product_install.cpp
#include "apps/product_standin/product_install.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/win/core/utf8.h"
#include "platform/win/registry/registry.h"

namespace product_standin {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kView = win::KEY_WOW64_32KEY;

void SetText(win::HKEY key, const char16_t* name, const std::u16string& text) {
  const auto bytes = static_cast<uint32_t>((text.size() + 1) * sizeof(char16_t));
  if (win::RegSetValueExW(key, name, 0, win::REG_SZ, reinterpret_cast<const uint8_t*>(text.c_str()), bytes) !=
      win::ERROR_SUCCESS) {
    throw std::runtime_error("installing the product: writing its environment key");
  }
}

void RemoveKeys() noexcept {
  (void)win::RegDeleteKeyExW(win::HKEY_LOCAL_MACHINE, kEnvironmentKey, kView, 0);
  (void)win::RegDeleteKeyExW(win::HKEY_LOCAL_MACHINE, kRegistryRoot, kView, 0);
}

// Puts `from` beside `to` and renames it over, so a loaded module of that
// name keeps its own file: a hard link where both lie on one file system (a
// built add-in is tens of megabytes, and every demo run keeps its product's
// folder), a copy elsewhere.
void CopyModule(const fs::path& from, const fs::path& to) {
  fs::path next = to;
  next += ".new";
  std::error_code ec;
  fs::remove(next, ec);
  fs::create_hard_link(from, next, ec);
  if (ec) fs::copy_file(from, next, fs::copy_options::overwrite_existing);
  fs::rename(next, to);
}

// A folder's absolute form with a separator at the end, as the product
// gives its folders.
std::string FolderText(const fs::path& folder) {
  std::string text = fs::absolute(folder).lexically_normal().string();
  if (text.empty() || text.back() != '/') text.push_back('/');
  return text;
}

}  // namespace

InstalledProduct::InstalledProduct(const InstallPlan& plan) {
  const fs::path folder = fs::absolute(plan.folder).lexically_normal();
  fs::create_directories(folder / "x64");
  if (!plan.addin.empty()) CopyModule(plan.addin, folder / kAddinFileName);
  CopyModule(plan.descriptor, folder / "x64" / "suite_descriptor.dll");
  fs::create_directories(plan.traceFolder);
  const std::string traces = FolderText(plan.traceFolder);
  const std::string data = plan.dataFolder.empty() ? traces : FolderText(plan.dataFolder);
  if (!plan.dataFolder.empty()) fs::create_directories(plan.dataFolder);

  win::HKEY key = nullptr;
  if (win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, kEnvironmentKey, 0, nullptr, win::REG_OPTION_NON_VOLATILE,
                           win::KEY_ALL_ACCESS | kView, nullptr, &key, nullptr) != win::ERROR_SUCCESS) {
    throw std::runtime_error("installing the product: making its environment key");
  }
  try {
    SetText(key, u"ProductName", kProductName);
    SetText(key, u"DataRoot", win::Utf8ToUtf16Lossy(data));
    SetText(key, u"TraceRoot", win::Utf8ToUtf16Lossy(traces));
  } catch (...) {
    (void)win::RegCloseKey(key);
    RemoveKeys();
    throw;
  }
  (void)win::RegCloseKey(key);
  m_folder = folder.string();
  if (!plan.addin.empty()) m_addin = (folder / kAddinFileName).string();
  m_traceFolder = traces;
}

InstalledProduct::~InstalledProduct() { RemoveKeys(); }

}  // namespace product_standin
