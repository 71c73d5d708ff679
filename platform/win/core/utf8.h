// platform/win/core/utf8.h
//
// The one UTF-8 <-> UTF-16 conversion of the platform stand-ins, in a strict
// form (ill-formed input gives std::nullopt) and a lossy form (each ill-formed
// unit or byte becomes U+FFFD and conversion goes on after it).
//
//   std::optional<std::string> path = win::Utf16ToUtf8(u"C:/logs");  // nullopt on a lone surrogate
//   std::u16string host = win::Utf8ToUtf16Lossy(raw);                 // bad bytes -> U+FFFD
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace win {

// win::Utf16ToUtf8()
//
// The UTF-8 form of `text`; std::nullopt when it holds an unpaired surrogate
// (such text has no UTF-8 form). Never sets the last error.
std::optional<std::string> Utf16ToUtf8(std::u16string_view text);

// win::Utf16ToUtf8Lossy()
//
// The UTF-8 form of `text`, each unpaired surrogate written as U+FFFD
// ("\xEF\xBF\xBD"); the unit after a lone high surrogate is converted on its
// own. Never sets the last error.
std::string Utf16ToUtf8Lossy(std::u16string_view text);

// win::Utf8ToUtf16()
//
// The UTF-16 form of `text`; std::nullopt when it is not well-formed UTF-8
// (overlong forms, surrogate code points, values above U+10FFFF, truncated
// sequences). Never sets the last error.
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);

// win::Utf8ToUtf16Lossy()
//
// The UTF-16 form of `text`; each byte that does not start a valid,
// shortest-form UTF-8 sequence becomes U+FFFD, and decoding goes on with the
// next byte. Never sets the last error.
std::u16string Utf8ToUtf16Lossy(std::string_view text);

}  // namespace win
