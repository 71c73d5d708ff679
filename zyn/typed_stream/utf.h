// zyn/typed_stream/utf.h
//
// The UTF conversions of the typed stream's text values: UTF-16 and UTF-32
// text to UTF-8 for writing, UTF-8 to UTF-16 and UTF-32 for reading. Each
// conversion is one decoder step applied twice, once to count the output
// units and once to fill them, so the converting functions allocate exactly
// once and the two passes always agree. Malformed input never fails: each bad
// sequence becomes U+FFFD and the conversion goes on.
//
//   zyn::string_t utf8 = zyn::detail::Utf16ToUtf8(zyn::make_range(text.data(), text.size()));
//   zyn::wstring_t back = zyn::detail::Utf8ToUtf16(zyn::make_range(utf8.data(), utf8.size()));
//
// Rules:
//   UTF-16: a high surrogate followed by a low one is one code point; any
//     other surrogate unit is U+FFFD by itself (the next unit is not taken).
//   UTF-32: surrogate values and values above 0x10FFFF are U+FFFD.
//   UTF-8: a lead byte 0x00-0x7F stands alone, 0xC0-0xDF, 0xE0-0xEF and
//     0xF0-0xF7 take 1, 2 and 3 continuation bytes (10xxxxxx); a stray
//     continuation byte or a lead of 0xF8-0xFF is U+FFFD by itself. A byte
//     that should continue a sequence but does not (or the end of the text)
//     ends it as U+FFFD without being taken, so it starts the next step.
//     Overlong forms, surrogate values and values above 0x10FFFF are U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zyn/base/range.h"
#include "zyn/base/string.h"

namespace zyn::detail {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

using u32string_t = basic_string_t<char32_t>;

// One decoder step each: the code point at *p (never above 0x10FFFF, never a
// surrogate), advancing *p past what it took. *p must be before `end`.
char32_t DecodeUtf8Step(const char8_t*& p, const char8_t* end) noexcept;
char32_t DecodeUtf16Step(const char16_t*& p, const char16_t* end) noexcept;
char32_t DecodeUtf32Step(const char32_t*& p, const char32_t* end) noexcept;

// Counting and filling passes. A Fill writes exactly the Count of the same
// text into `out` and returns the number of units written.
size_t CountUtf16ToUtf8(range_t<const char16_t> text) noexcept;
size_t FillUtf16ToUtf8(range_t<const char16_t> text, char8_t* out) noexcept;
size_t CountUtf32ToUtf8(range_t<const char32_t> text) noexcept;
size_t FillUtf32ToUtf8(range_t<const char32_t> text, char8_t* out) noexcept;
size_t CountUtf8ToUtf16(range_t<const char8_t> text) noexcept;
size_t FillUtf8ToUtf16(range_t<const char8_t> text, char16_t* out) noexcept;
size_t CountUtf8ToUtf32(range_t<const char8_t> text) noexcept;
size_t FillUtf8ToUtf32(range_t<const char8_t> text, char32_t* out) noexcept;

// Converting functions: count, one allocation on the process heap, fill.
// Throw std::bad_alloc when the block cannot be had and std::length_error
// ("zyn::basic_string_t fill constructor") for an impossible length.
string_t Utf16ToUtf8(range_t<const char16_t> text);
string_t Utf32ToUtf8(range_t<const char32_t> text);
wstring_t Utf8ToUtf16(range_t<const char8_t> text);
u32string_t Utf8ToUtf32(range_t<const char8_t> text);

}  // namespace zyn::detail
