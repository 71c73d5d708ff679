// plugins/mail_processing/scanner_connection/system_library.cpp
#include "plugins/mail_processing/scanner_connection/system_library.h"

#include <vector>

#include "platform/win/core/error.h"
#include "platform/win/system/system_directory.h"
#include "zyn/host/paths/path_rules.h"

namespace plugins::mail_processing {

// Builds the full path of a system library and loads it: the folder is fetched first, the name is
// joined to it, and the result goes to LoadLibraryW.
zyn::wstring_t GetSystemDirectoryPath() {
  std::vector<char16_t> buffer(win::MAX_PATH);
  for (;;) {
    const uint32_t n = win::GetSystemDirectoryW(buffer.data(), static_cast<uint32_t>(buffer.size()));
    if (n == 0) return {};
    // On success n leaves out the terminating null; otherwise it is the size needed, null
    // included. A 300-unit folder gives 301 first, then 300 in the grown buffer.
    if (n < buffer.size()) return zyn::wstring_t(buffer.data(), n);
    buffer.resize(n);  // the room asked for; the folder may have grown in between, so ask again
  }
}

zyn::wstring_t SystemLibraryPath(std::u16string_view folder, std::u16string_view name) {
  zyn::wstring_t path(folder.data(), folder.size());
  if (!name.empty()) zyn::host::AppendPathPart(path, name);
  return path;
}

bool LoadSystemLibrary(std::u16string_view name, win::HMODULE* module) noexcept {
  try {
    const zyn::wstring_t path = SystemLibraryPath(GetSystemDirectoryPath().view(), name);
    const win::HMODULE loaded = win::LoadLibraryW(path.c_str());
    if (loaded == nullptr) return false;
    *module = loaded;
    return true;
  } catch (...) {
    // Building the path can throw before LoadLibraryW has set an error, so one is set here for the
    // caller.
    win::SetLastError(win::ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
}

}  // namespace plugins::mail_processing
