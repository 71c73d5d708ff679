// zyn/legacy/loaders/module_paths.cpp
#include "zyn/legacy/loaders/module_paths.h"

#include "platform/win/core/error.h"
#include "platform/win/module/module.h"
#include "zyn/legacy/loaders/framework.h"

namespace zyn::legacy {

result_t DravelModuleFileName(void* module, std::u16string* out) noexcept {
  try {
    char16_t buffer[kDravelPathCapacity] = {};
    const uint32_t length =
        win::GetModuleFileNameW(static_cast<win::HMODULE>(module), buffer, static_cast<uint32_t>(kDravelPathCapacity));
    if (length == 0) return Win32ErrorToResult(win::GetLastError());
    // Windows reports a cut name with the buffer's full size and a name that fits with less, the
    // terminator not counted, so a length equal to the capacity already means failure.
    if (length >= kDravelPathCapacity) return eInvalidArgument;  // would be cut
    out->assign(buffer, length);
    return sOk;
  } catch (...) {
    return eOutOfMemory;
  }
}

result_t PathBesideModule(void* module, std::u16string_view file, std::u16string* out) noexcept {
  try {
    std::u16string path;
    if (const result_t r = DravelModuleFileName(module, &path); ZYN_FAILED(r)) return r;
    const size_t slash = path.find_last_of(u"/\\");
    // The separator stays: in C:\app\core.dll the last one is at index 6, so 7 characters are kept
    // and the file name follows them. Without a separator the result is the file name alone.
    path.resize(slash == std::u16string::npos ? 0 : slash + 1);
    path += file;
    if (path.size() >= kDravelPathCapacity) return eInvalidArgument;
    *out = std::move(path);
    return sOk;
  } catch (...) {
    return eOutOfMemory;
  }
}

// The function's own address picks the module, so the answer is the DLL or program this code is
// linked into. The reference count is left alone, so the caller must not free the handle.
void* ThisDravelModule() noexcept {
  win::HMODULE self = nullptr;
  (void)win::GetModuleHandleExW(
      win::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | win::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<const void*>(&ThisDravelModule), &self);
  return self;
}

}  // namespace zyn::legacy
