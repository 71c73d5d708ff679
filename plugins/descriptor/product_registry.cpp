// plugins/descriptor/product_registry.cpp
#include "plugins/descriptor/product_registry.h"

#include <vector>

#include "platform/win/registry/registry.h"
#include "zyn/host/paths/path_rules.h"

namespace plugins {
namespace {

// Closes the key on every path.
class OpenKey {
 public:
  // Copies the path because a string view need not end in a NUL, which the registry call requires.
  // A failed open leaves a null key, which ReadText answers with no value, so callers need no
  // check of their own.
  explicit OpenKey(std::u16string_view path) {
    const zyn::wstring_t z(path.data(), path.size());
    if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, z.c_str(), 0, kEnvironmentKeyAccess, &m_key) !=
        win::ERROR_SUCCESS) {
      m_key = nullptr;
    }
  }
  ~OpenKey() {
    if (m_key != nullptr) win::RegCloseKey(m_key);
  }
  // A copy would close the same key twice.
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  win::HKEY get() const { return m_key; }

 private:
  win::HKEY m_key = nullptr;
};

// The value as text, from an open key (see ReadEnvironmentText).
std::optional<zyn::wstring_t> ReadText(win::HKEY key, std::u16string_view name) {
  if (key == nullptr) return std::nullopt;
  const zyn::wstring_t z(name.data(), name.size());
  uint32_t bytes = 0;
  // With no data buffer the call reports only the size in bytes.
  if (win::RegQueryValueExW(key, z.c_str(), nullptr, nullptr, nullptr, &bytes) != win::ERROR_SUCCESS) {
    return std::nullopt;
  }
  // A value that grows between the size query and the read is asked again.
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::vector<uint8_t> data(bytes);
    uint32_t got = bytes;
    const uint32_t error = win::RegQueryValueExW(key, z.c_str(), nullptr, nullptr, data.data(), &got);
    // The value outgrew the buffer, so the next attempt uses the size just reported. After four
    // attempts the value counts as unreadable.
    if (error == win::ERROR_MORE_DATA) {
      bytes = got;
      continue;
    }
    if (error != win::ERROR_SUCCESS) return std::nullopt;
    // Never past what the registry returned; an odd last byte is no unit.
    const size_t units = std::min<size_t>(got, data.size()) / 2;
    zyn::wstring_t text;
    for (size_t i = 0; i < units; ++i) {
      // Joins two bytes, low byte first: 0x61 and 0x00 give u'a'.
      const auto unit = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
      if (unit == u'\0') break;
      text.push_back(unit);
    }
    return text;
  }
  return std::nullopt;
}

// Follows references by recursion. With BaseFolder "%Root%/bin" and Root "/opt/p", the closing
// sign is at 5, the name is the four units from 1, and "/bin" is appended to the resolved
// "/opt/p".
zyn::wstring_t Resolve(win::HKEY key, std::u16string_view name, uint32_t depth) {
  const std::optional<zyn::wstring_t> value = ReadText(key, name);
  if (!value) return {};
  const std::u16string_view text = value->view();
  if (!text.empty() && text[0] == u'%') {
    const size_t close = text.find(u'%', 1);
    // A second sign at position 1 would enclose an empty name, so a text starting with "%%" is
    // returned literally.
    if (close != std::u16string_view::npos && close >= 2) {
      // Also what ends a cycle, since visited names are not recorded.
      if (depth + 1 > kMaxReferenceDepth) return {};
      zyn::wstring_t resolved = Resolve(key, text.substr(1, close - 1), depth + 1);
      if (resolved.empty()) return {};
      const std::u16string_view rest = text.substr(close + 1);
      resolved.append(rest.data(), rest.size());
      return resolved;
    }
  }
  return *value;
}

}  // namespace

zyn::wstring_t EnvironmentKeyPath(std::u16string_view root) {
  zyn::wstring_t path(root.data(), root.size());
  zyn::host::AppendPathPart(path, u"environment");
  return path;
}

std::optional<zyn::wstring_t> ReadEnvironmentText(std::u16string_view keyPath, std::u16string_view name) {
  const OpenKey key(keyPath);
  return ReadText(key.get(), name);
}

zyn::wstring_t ReadDataFolder(std::u16string_view root) {
  if (root.empty()) return {};
  const OpenKey key(EnvironmentKeyPath(root).view());
  if (const std::optional<zyn::wstring_t> traceRoot = ReadText(key.get(), u"TraceRoot")) {
    // Just one step: the value of QXAppData is returned as it stands, even if it holds a reference
    // itself.
    if (traceRoot->view() == u"%QXAppData%") return ReadText(key.get(), u"QXAppData").value_or(zyn::wstring_t());
    return *traceRoot;
  }
  return ReadText(key.get(), u"DataRoot").value_or(zyn::wstring_t());
}

zyn::wstring_t ReadBaseFolder(std::u16string_view root) {
  if (root.empty()) return {};
  const OpenKey key(EnvironmentKeyPath(root).view());
  return Resolve(key.get(), u"BaseFolder", 0);
}

}  // namespace plugins
