// platform/win/system/utf8.h
//
// Internal to platform_win_system: the conversions between the UTF-16 text of
// the calls it models and the UTF-8 that Linux hands out (environment
// strings, the host name).
//
//   std::u16string name = win::detail::Utf8ToUtf16Lossy(host);  // bad bytes -> U+FFFD
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace win::detail {

// win::detail::Utf16ToUtf8Strict()
//
// Standard UTF-8 of `text`; nullopt when it holds an unpaired surrogate.
std::optional<std::string> Utf16ToUtf8Strict(std::u16string_view text);

// win::detail::Utf8ToUtf16Lossy()
//
// UTF-16 of `text`; each byte that does not start a valid, shortest-form
// UTF-8 sequence becomes U+FFFD, and decoding goes on after it.
std::u16string Utf8ToUtf16Lossy(std::string_view text);

}  // namespace win::detail
