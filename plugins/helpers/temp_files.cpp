// plugins/helpers/temp_files.cpp
#include "plugins/helpers/temp_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/win/core/utf8.h"
#include "platform/win/file/directory.h"

namespace plugins::helpers {
namespace {

constexpr uint32_t kInitialTempPathUnits = 260;

// Whether `name` is `wanted`, ASCII letters in any case, as the platform's
// file search compares names.
bool SameName(std::string_view name, std::string_view wanted) {
  if (name.size() != wanted.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(name[i]) != lower(wanted[i])) return false;
  }
  return true;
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
  std::u16string wanted = u"qmt.";
  wanted += extension.value_or(u"tmp");
  const std::optional<std::string> native_folder = win::Utf16ToUtf8(folder.view());
  const std::optional<std::string> native_name = win::Utf16ToUtf8(wanted);
  if (!native_folder || !native_name) return true;
  std::string directory = *native_folder;
  // The folder text may use either separator.
  for (char& c : directory) {
    if (c == '\\') c = '/';
  }
  DIR* search = ::opendir(directory.c_str());
  if (search == nullptr) return true;
  if (directory.back() != '/') directory.push_back('/');
  std::vector<std::string> matches;
  while (const dirent* entry = ::readdir(search)) {
    const std::string_view name = entry->d_name;
    if (name.empty() || name[0] == '.' || !SameName(name, *native_name)) continue;
    matches.emplace_back(directory + entry->d_name);
  }
  ::closedir(search);
  for (const std::string& path : matches) {
    // Decide on the entry itself, never on what a link points to; unlinking
    // needs no write permission on the file, so nothing is changed first.
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) continue;
    (void)::unlink(path.c_str());
  }
  return true;
}

}  // namespace plugins::helpers
