// platform/win/file/text.h
//
// The translation of a Windows-style UTF-16 path into the UTF-8 path that the
// POSIX calls take (`win::ToNativePath`). It also brings in the strict
// UTF-16 <-> UTF-8 conversions (`win::Utf16ToUtf8`, `win::Utf8ToUtf16`) of
// platform/win/core/utf8.h, which the file stand-in and its callers use.
//
//   std::string native;
//   if (!win::ToNativePath(u"C:\\logs\\trace.log", &native)) return win::GetLastError();
#pragma once

#include <string>
#include <string_view>

#include "platform/win/core/utf8.h"

namespace win {

// win::ToNativePath()
//
// Turns a Windows-style path into the UTF-8 path given to the POSIX calls:
//   - the long-path prefix "\\?\" (or "//?/") is dropped, and "\\?\UNC\"
//     becomes "//";
//   - both '\' and '/' separate components and come out as '/';
//   - everything else is kept as it is (no drive letters, no case folding:
//     "C:\x" is the relative path "C:/x").
// Fails, with the last error set, for an empty path (ERROR_PATH_NOT_FOUND, as
// CreateFileW(L"") gives), a NUL inside the path or an unpaired surrogate
// (ERROR_INVALID_NAME). When `allowWildcards` is false, the characters that
// Windows refuses in names ('<', '>', '"', '|', '?', '*' and the control
// characters 1-31) also give ERROR_INVALID_NAME; the search functions pass
// true so that their last component may carry '*' and '?'.
[[nodiscard]] bool ToNativePath(std::u16string_view path, std::string* out, bool allowWildcards = false);

}  // namespace win
