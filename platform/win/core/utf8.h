// platform/win/core/utf8.h
//
// The one UTF module of the code base. The UTF-8 <-> UTF-16 conversions of
// the platform stand-ins, in a strict form (ill-formed input gives
// std::nullopt) and a lossy form (each ill-formed unit or byte becomes U+FFFD
// and conversion goes on after it); and the steps every other converter is
// built from (`win::utf`), with the deliberately different error policies
// named:
//   LoneSurrogate::kReplace  a lone surrogate is U+FFFD (typed streams, the
//                            lossy conversions here)
//   LoneSurrogate::kKeep     a lone surrogate is encoded on its own (trace
//                            text: nothing a caller traced is dropped)
//   EncodeUtf8               a value above U+10FFFF is '?'
//   EncodeUtf16UnitUtf8      per unit: each UTF-16 unit encoded alone, pairs
//                            included (the binary serializer's "strm" text)
//
//   std::optional<std::string> path = win::Utf16ToUtf8(u"C:/logs");  // nullopt on a lone surrogate
//   std::u16string host = win::Utf8ToUtf16Lossy(raw);                 // bad bytes -> U+FFFD
#pragma once

#include <cstddef>
#include <cstdint>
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

namespace utf {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// What a UTF-16 decoder step does with a surrogate that is not half of a pair.
enum class LoneSurrogate {
  kReplace,  // U+FFFD
  kKeep,     // its own value (0xD800-0xDFFF), for EncodeUtf8 to encode alone
};

// win::utf::DecodeUtf16Step()
//
// The code point at *p, advancing *p past what it took: a high surrogate
// followed by a low one is one code point; any other surrogate takes one unit
// and is handled as `lone` says (the next unit is not taken). *p must be
// before `end`.
char32_t DecodeUtf16Step(const char16_t*& p, const char16_t* end, LoneSurrogate lone) noexcept;

// win::utf::EncodeUtf8()
//
// `cp` as UTF-8 into `out` (room for 4 bytes; null: only counts), giving the
// number of bytes: 1 to 4; a surrogate value takes 3 bytes; a value above
// U+10FFFF is '?' (1 byte).
size_t EncodeUtf8(char32_t cp, char8_t* out) noexcept;

// win::utf::EncodeUtf16UnitUtf8()
//
// One UTF-16 unit as UTF-8 on its own: 1 to 3 bytes, a surrogate unit too
// (so a pair becomes two 3-byte sequences).
size_t EncodeUtf16UnitUtf8(char16_t unit, uint8_t* out) noexcept;

}  // namespace utf

}  // namespace win
