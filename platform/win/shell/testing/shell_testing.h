// platform/win/shell/testing/shell_testing.h
//
// Test hooks of the shell stand-in: the folder table and the shell's
// generation. Changes hold for the whole process until ResetShell().
//
//   win::shell_testing::SetKnownFolder(win::FOLDERID_Windows, u"C:\\Windows");
//   win::shell_testing::SetKnownFolderFunctionPresent(false);  // only SHGetFolderPathW is exported
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/win/shell/shell.h"

namespace win::shell_testing {

// The folder `id` has the path `path` from now on.
void SetKnownFolder(const KNOWNFOLDERID& id, std::u16string_view path);
// The folder `id` does not exist (kHResultFileNotFound).
void SetKnownFolderMissing(const KNOWNFOLDERID& id);
// Asking for folder `id` fails with `hresult` (a failure HRESULT).
void SetKnownFolderFailure(const KNOWNFOLDERID& id, int32_t hresult);
// With `present` false, "shell32" no longer exports SHGetKnownFolderPath
// (GetProcAddress gives error 127), as on a system that predates it.
void SetKnownFolderFunctionPresent(bool present);
// Back to the default table (README.md) with both functions exported.
void ResetShell();

}  // namespace win::shell_testing
