// plugins/helpers/temp_files.cpp
#include "plugins/helpers/temp_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/win/core/utf8.h"
#include "platform/win/file/directory.h"

namespace plugins::helpers {
namespace {

constexpr uint32_t kInitialTempPathUnits = 260;

bool EndsWithSeparator(std::u16string_view text) {
  return !text.empty() && (text.back() == u'\\' || text.back() == u'/');
}

}  // namespace

zyn::wstring_t GetTempFolder() {
  std::vector<char16_t> buffer(kInitialTempPathUnits);
  uint32_t length = win::GetTempPathW(static_cast<uint32_t>(buffer.size()), buffer.data());
  if (length >= buffer.size()) {
    buffer.resize(length);
    length = win::GetTempPathW(static_cast<uint32_t>(buffer.size()), buffer.data());
    if (length >= buffer.size()) return {};
  }
  return zyn::wstring_t(buffer.data(), length);
}

bool DeleteStaleTempFiles(std::optional<std::u16string_view> extension) {
  const zyn::wstring_t folder = GetTempFolder();
  if (folder.empty()) return false;
  zyn::wstring_t pattern = folder;
  if (!EndsWithSeparator(pattern.view())) pattern.push_back(u'\\');
  const std::u16string_view name = u"qmt.";
  pattern.append(name.data(), name.size());
  const std::u16string_view ext = extension.value_or(u"tmp");
  pattern.append(ext.data(), ext.size());

  win::FindData found;
  win::FindHandle search = win::FindFirstFileW(pattern.view(), &found);
  if (!search.IsValid()) return true;
  do {
    if (found.fileName.empty() || found.fileName[0] == u'.') continue;
    std::u16string path(folder.view());
    if (!EndsWithSeparator(path)) path.push_back(u'/');
    path += found.fileName;
    const std::optional<std::string> native = win::Utf16ToUtf8(path);
    if (!native) continue;
    // Decide on the entry itself, never on what a link points to; unlinking
    // needs no write permission on the file, so nothing is changed first.
    struct stat entry{};
    if (::lstat(native->c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) continue;
    (void)::unlink(native->c_str());
  } while (win::FindNextFileW(search, &found));
  win::FindClose(search);
  return true;
}

}  // namespace plugins::helpers
