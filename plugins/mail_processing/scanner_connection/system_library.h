// plugins/mail_processing/scanner_connection/system_library.h
//
// Libraries of the Windows system folder: `GetSystemDirectoryPath` (the
// folder) and `LoadSystemLibrary` (a library of that folder by file name).
// The MAPI loader loads the MAPI stub library this way.
//
//   win::HMODULE stub = nullptr;
//   if (!LoadSystemLibrary(u"mapistub.dll", &stub)) ...  // the folder's file, never a searched name
//
// Thread rule: any thread.
#pragma once

#include <string_view>

#include "platform/win/module/module.h"
#include "zyn/base/string.h"

namespace plugins::mail_processing {

// plugins::mail_processing::GetSystemDirectoryPath()
//
// The system folder (GetSystemDirectoryW with a buffer of 260 units, grown to
// the length it asks for); empty when the folder cannot be had. Throws
// std::bad_alloc.
zyn::wstring_t GetSystemDirectoryPath();

// plugins::mail_processing::SystemLibraryPath()
//
// `folder`, then `name` when it is not empty, with a "\" between them unless
// the folder is empty or already ends in "\" or "/". Throws std::bad_alloc.
zyn::wstring_t SystemLibraryPath(std::u16string_view folder, std::u16string_view name);

// plugins::mail_processing::LoadSystemLibrary()
//
// LoadLibraryW of SystemLibraryPath(GetSystemDirectoryPath(), name). True
// with the handle in `*module` (the caller frees it); false, `*module`
// untouched and the Windows error in win::GetLastError() otherwise. Never
// throws.
bool LoadSystemLibrary(std::u16string_view name, win::HMODULE* module) noexcept;

}  // namespace plugins::mail_processing
