// plugins/module_path/module_path.h
//
// The add-in's module folder: the module's file name
// (`plugins::GetModuleFileNameString`), a module's folder
// (`plugins::GetModuleFolder`), the process-wide module folder set once at
// attach (`plugins::InitModulePath`, `plugins::AttachModule`) and read by the
// product descriptor (`plugins::GetStoredModuleFolder`). Folders are cut and
// joined by the host's path rules (zyn/host/paths/path_rules.h).
//
//   if (!plugins::AttachModule(module)) return false;       // the module's attach step
//   zyn::wstring_t dll = plugins::GetStoredModuleFolder();  // "D:\Program Files\Product"
//   zyn::host::AppendPathPart(dll, u"x64");                  // "D:\Program Files\Product\x64"
//
// A module that lies in a sub-folder named "x64" (any case) counts as living
// in the parent folder. Both "\" and "/" separate folders. The folder is
// guarded by ModuleFolderLock(); every function may run on any thread.
#pragma once

#include <string_view>

#include "platform/win/module/module.h"
#include "platform/win/sync/critical_section.h"
#include "zyn/base/string.h"
#include "zyn/host/paths/path_rules.h"

namespace plugins {

// plugins::GetModuleFileNameString()
//
// The full file name of `module` (null: the program). Starts with a buffer of
// MAX_PATH (260) units and doubles it while the name is cut off and the
// error is ERROR_INSUFFICIENT_BUFFER. Empty when the name cannot be had (a
// zero answer, any other error). Throws std::bad_alloc.
zyn::wstring_t GetModuleFileNameString(win::HMODULE module);

// plugins::GetModuleFolder()
//
// The folder of `module`'s file: the name cut where its file name starts,
// with the separator left at the end dropped unless it follows a drive colon
// (D:\ keeps its backslash) or is the whole path ("/"). Empty when the name
// cannot be had. Throws std::bad_alloc.
zyn::wstring_t GetModuleFolder(win::HMODULE module);

// plugins::ModuleFolderOfFile()
//
// The folder that InitModulePath stores for a module whose file name is
// `fileName`: the name's folder (as GetModuleFolder cuts it), or, when the
// folder's last component is exactly "x64" in any case, that folder's own
// folder. Empty for an empty name. Throws std::bad_alloc.
zyn::wstring_t ModuleFolderOfFile(std::u16string_view fileName);

// plugins::InitModulePath()
//
// Sets the process-wide module folder: GetModuleFolder(module), or, when its
// last component is "x64" in any case, that folder's own folder (cut by the
// same rule). Throws zyn::CheckFailedException with the description
// "GetModuleFileNameW fail: " and the last Windows error in lower-case
// hexadecimal when the folder is empty; std::bad_alloc. Takes the module
// folder's lock to store.
void InitModulePath(win::HMODULE module);

// plugins::AttachModule()
//
// The module's attach step as far as the folder goes: InitModulePath inside
// a handler, so that no exception leaves the module's entry point. False
// when the folder could not be set (the attach then fails and the module is
// not loaded); true otherwise.
[[nodiscard]] bool AttachModule(win::HMODULE module) noexcept;

// plugins::ModuleFolderLock()
//
// The process-wide critical section that guards the module folder; the
// product descriptor's singleton takes it too (recursive, so the descriptor
// may read the folder while holding it).
win::CRITICAL_SECTION& ModuleFolderLock() noexcept;

// plugins::ModuleFolderLockGuard
//
// Holds ModuleFolderLock() for its scope.
class ModuleFolderLockGuard {
 public:
  ModuleFolderLockGuard() noexcept { win::EnterCriticalSection(&ModuleFolderLock()); }
  ~ModuleFolderLockGuard() { win::LeaveCriticalSection(&ModuleFolderLock()); }
  ModuleFolderLockGuard(const ModuleFolderLockGuard&) = delete;
  ModuleFolderLockGuard& operator=(const ModuleFolderLockGuard&) = delete;
};

// plugins::StoreModuleFolder()
//
// Replaces the module folder with `folder` under the lock (InitModulePath's
// last step; tests set the folder directly). Throws std::bad_alloc.
void StoreModuleFolder(std::u16string_view folder);

// plugins::GetStoredModuleFolder()
//
// A copy of the module folder, taken under the lock; empty before the attach
// step. Throws std::bad_alloc.
zyn::wstring_t GetStoredModuleFolder();

}  // namespace plugins
