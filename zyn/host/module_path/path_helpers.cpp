// zyn/host/module_path/path_helpers.cpp
#include "zyn/host/module_path/path_helpers.h"

#include <cstdint>

#include "platform/win/core/error.h"
#include "zyn/base/exception.h"

namespace plugins {
namespace {

// Works out which folder a loaded module lives in, keeps that folder for the rest of the process,
// and splits and joins Windows-style paths. InitModulePath gets the module's file name from the
// system, cuts it to a folder and hands that to StoreModuleFolder; GetStoredModuleFolder gives it
// back later. Both sides reach the one shared FolderState under ModuleFolderLockGuard.
bool IsSeparator(char16_t c) noexcept { return c == u'\\' || c == u'/'; }

zyn::wstring_t FolderOf(std::u16string_view path) {
  const char16_t* first = path.data();
  const char16_t* last = first + path.size();
  const char16_t* name = FindFileNamePosition(first, last);
  size_t length = static_cast<size_t>(name - first);
  // "D:\dir\a.dll" has its name at 7, so the separator at 6 goes and "D:\dir" is left. "D:\a.dll"
  // keeps all three characters of "D:\", because a bare "D:" means the current folder of that
  // drive.
  if (length > 0 && IsSeparator(first[length - 1])) {
    const bool afterDrive = length >= 2 && first[length - 2] == u':';
    const bool root = length == 1;
    if (!afterDrive && !root) --length;
  }
  return zyn::wstring_t(first, length);
}

// Whether the last component of `folder` is "x64", ASCII letters in any case.
bool EndsInX64(const zyn::wstring_t& folder) {
  const char16_t* first = folder.data();
  const char16_t* last = first + folder.size();
  const char16_t* name = FindFileNamePosition(first, last);
  // Exactly three characters make the indexing below valid. A folder that ends in a separator has
  // an empty last component and is turned down here.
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
  static FolderState* state = new FolderState;  // lives to the end of the process
  return *state;
}


}  // namespace

zyn::wstring_t FolderOfPath(std::u16string_view path) { return FolderOf(path); }

zyn::wstring_t GetModuleFileNameString(win::HMODULE module) {
  zyn::wstring_t buffer;
  buffer.resize(win::MAX_PATH);
  uint32_t n = win::GetModuleFileNameW(module, buffer.data(), static_cast<uint32_t>(buffer.size()));
  if (n == 0) return {};
  // A count that reaches the buffer size means the name was cut, so the buffer doubles (260, 520,
  // 1040) until the count stays below it.
  while (n >= buffer.size()) {
    // The size limit keeps the doubled value within the uint32_t passed to the system.
    if (win::GetLastError() != win::ERROR_INSUFFICIENT_BUFFER || buffer.size() > UINT32_MAX / 2) return {};
    buffer.resize(buffer.size() * 2);
    n = win::GetModuleFileNameW(module, buffer.data(), static_cast<uint32_t>(buffer.size()));
    if (n == 0) return {};
  }
  buffer.resize(n);
  return buffer;
}

const char16_t* FindFileNamePosition(const char16_t* first, const char16_t* last) noexcept {
  for (const char16_t* p = last; p != first; --p) {
    if (IsSeparator(p[-1])) return p;
  }
  if (last - first >= 2 && first[1] == u':') return first + 2;
  return first;
}

zyn::wstring_t GetModuleFolder(win::HMODULE module) {
  const zyn::wstring_t name = GetModuleFileNameString(module);
  if (name.empty()) return {};
  return FolderOf(name.view());
}

zyn::wstring_t ModuleFolderOfFile(std::u16string_view fileName) {
  if (fileName.empty()) return {};
  zyn::wstring_t folder = FolderOf(fileName);
  // "D:\P\x64\a.dll" first gives "D:\P\x64", then "D:\P". Only one level is removed.
  if (EndsInX64(folder)) folder = FolderOf(folder.view());
  return folder;
}

void InitModulePath(win::HMODULE module) {
  const zyn::wstring_t name = GetModuleFileNameString(module);
  zyn::wstring_t folder = ModuleFolderOfFile(name.view());
  if (folder.empty()) {
    const uint32_t error = win::GetLastError();
    std::u16string description = u"GetModuleFileNameW fail: ";
    static constexpr char16_t kDigits[] = u"0123456789abcdef";
    std::u16string digits;
    uint32_t v = error;
    // Digits go in at the front, lowest first: 0x7e inserts "e", then "7". Testing at the end
    // still gives "0" for zero.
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
  // The copy allocates before the lock is taken. After the swap it holds the old text, which is
  // freed once the guard, declared later, has let go.
  zyn::wstring_t copy(folder.data(), folder.size());
  ModuleFolderLockGuard guard;
  State().folder.swap(copy);
}

zyn::wstring_t GetStoredModuleFolder() {
  ModuleFolderLockGuard guard;
  // The returned string is built before the guard is destroyed, so the read is still under the
  // lock.
  return State().folder;
}

void AppendPathPart(zyn::wstring_t& folder, std::u16string_view part) {
  if (!folder.empty() && !IsSeparator(folder[folder.size() - 1])) folder.push_back(u'\\');
  folder.append(part.data(), part.size());
}

}  // namespace plugins
