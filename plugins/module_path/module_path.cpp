// plugins/module_path/module_path.cpp
#include "plugins/module_path/module_path.h"

#include <cstdint>

#include "platform/win/core/error.h"
#include "zyn/base/exception.h"

namespace plugins {
namespace {

// Whether the last component of `folder` is "x64", ASCII letters in any case.
bool EndsInX64(const zyn::wstring_t& folder) {
  // The length test comes first, so the three characters may be read without a further bound
  // check; "x645" has four and is refused.
  const char16_t* first = folder.data();
  const char16_t* last = first + folder.size();
  const char16_t* name = zyn::host::FindFileNamePosition(first, last);
  if (last - name != 3) return false;
  return (name[0] == u'x' || name[0] == u'X') && name[1] == u'6' && name[2] == u'4';
}

struct FolderState {
  FolderState() noexcept { win::InitializeCriticalSection(&lock); }
  win::CRITICAL_SECTION lock;
  // Guarded by lock.
  zyn::wstring_t folder;
};

FolderState& State() noexcept {
  // Creation of a function-local static is thread-safe, so the lock is initialised once before its
  // first use. As the object is not destroyed, code that runs late in process exit can still take
  // the lock.
  static FolderState* state = new FolderState;  // lives to the end of the process
  return *state;
}

}  // namespace

zyn::wstring_t GetModuleFileNameString(win::HMODULE module) {
  zyn::wstring_t buffer;
  buffer.resize(win::MAX_PATH);
  // A name that fits gives its length without the NUL, which is below the buffer size; a cut-off
  // name gives the buffer size itself. For 300 characters the first call answers 260, the buffer
  // doubles to 520 and the next call answers 300.
  uint32_t n = win::GetModuleFileNameW(module, buffer.data(), static_cast<uint32_t>(buffer.size()));
  if (n == 0) return {};
  while (n >= buffer.size()) {
    // The size limit keeps the doubled value within the 32-bit size argument.
    if (win::GetLastError() != win::ERROR_INSUFFICIENT_BUFFER || buffer.size() > UINT32_MAX / 2) return {};
    buffer.resize(buffer.size() * 2);
    n = win::GetModuleFileNameW(module, buffer.data(), static_cast<uint32_t>(buffer.size()));
    if (n == 0) return {};
  }
  buffer.resize(n);
  return buffer;
}

zyn::wstring_t GetModuleFolder(win::HMODULE module) {
  const zyn::wstring_t name = GetModuleFileNameString(module);
  if (name.empty()) return {};
  return zyn::host::FolderOfPath(name.view());
}

zyn::wstring_t ModuleFolderOfFile(std::u16string_view fileName) {
  if (fileName.empty()) return {};
  zyn::wstring_t folder = zyn::host::FolderOfPath(fileName);
  // Only one level is taken off: "D:\x64\x64\a.dll" gives "D:\x64".
  if (EndsInX64(folder)) folder = zyn::host::FolderOfPath(folder.view());
  return folder;
}

void InitModulePath(win::HMODULE module) {
  const zyn::wstring_t name = GetModuleFileNameString(module);
  zyn::wstring_t folder = ModuleFolderOfFile(name.view());
  if (folder.empty()) {
    // Read before the message is built, because later calls may replace the thread's last error.
    const uint32_t error = win::GetLastError();
    std::u16string description = u"GetModuleFileNameW fail: ";
    static constexpr char16_t kDigits[] = u"0123456789abcdef";
    std::u16string digits;
    uint32_t v = error;
    // The lowest digit comes first and each later one goes in front: 126 gives "e", then "7e". The
    // body runs once even for 0, which gives "0".
    do {
      digits.insert(digits.begin(), kDigits[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    description += digits;
    throw zyn::CheckFailedException(__FILE__, __LINE__).SetDescription(description);
  }
  StoreModuleFolder(folder.view());
}

bool AttachModule(win::HMODULE module) noexcept {
  try {
    InitModulePath(module);
    return true;
  } catch (...) {
    return false;
  }
}

win::CRITICAL_SECTION& ModuleFolderLock() noexcept { return State().lock; }

void StoreModuleFolder(std::u16string_view folder) {
  // The copy is made before the lock is taken, so a failed allocation leaves the stored folder as
  // it was. After the swap `copy` holds the old text, which is freed after the guard has let go.
  zyn::wstring_t copy(folder.data(), folder.size());
  ModuleFolderLockGuard guard;
  State().folder.swap(copy);
}

zyn::wstring_t GetStoredModuleFolder() {
  // The returned copy is complete before the guard's destructor releases the lock.
  ModuleFolderLockGuard guard;
  return State().folder;
}

}  // namespace plugins
