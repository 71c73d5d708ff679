// platform/win/system/system_directory.cpp
#include "platform/win/system/system_directory.h"

#include <sys/stat.h>

#include <cstring>
#include <optional>

#include "platform/win/core/error.h"
#include "platform/win/core/runtime_root.h"
#include "platform/win/core/utf8.h"

namespace win {

std::string SystemFolder() {
  std::string folder = RuntimeRoot();
  // "Windows", then "System32": each made when missing.
  const size_t split = folder.size() + std::strlen("/Windows");
  // The split was taken from the root's length before this append: for a root "/tmp/r" it is 6 + 8
  // = 14, so the first mkdir gets "/tmp/r/Windows". mkdir makes one level only, hence the parent
  // first.
  folder += kSystemFolderBelowRoot;
  (void)::mkdir(folder.substr(0, split).c_str(), 0700);
  (void)::mkdir(folder.c_str(), 0700);
  return folder;
}

uint32_t GetSystemDirectoryW(char16_t* buffer, uint32_t size) noexcept {
  if (buffer == nullptr && size > 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  try {
    const std::optional<std::u16string> path = Utf8ToUtf16(SystemFolder());
    if (!path) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    // The size includes the NUL, so a path of 20 units needs 21. Size 0 ends here for every path,
    // which keeps a null buffer away from the memcpy.
    if (path->size() >= size) return static_cast<uint32_t>(path->size() + 1);
    std::memcpy(buffer, path->data(), path->size() * sizeof(char16_t));
    buffer[path->size()] = u'\0';
    return static_cast<uint32_t>(path->size());
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

}  // namespace win
