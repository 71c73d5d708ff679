// zyn/typed_stream/utf.cpp
//
// UTF-8, UTF-16 and UTF-32 conversions of the typed stream.
#include "zyn/typed_stream/utf.h"

#include <cassert>

#include "platform/win/core/utf8.h"

namespace zyn::detail {

namespace {

// Converts text between UTF-8, UTF-16 and UTF-32 by pairing a decoder step, which takes one code
// point from the input, with an emitter, which writes that code point in the output encoding. A
// single loop drives each pair: the Count functions run it without a buffer, the Fill functions
// with one, and the string functions do both in turn. No state is kept between calls, so a Fill
// caller must supply room for what the matching Count returned for the same text.
bool IsSurrogate(char32_t cp) noexcept { return cp >= 0xD800 && cp <= 0xDFFF; }

// Writes cp (at most 0x10FFFF) as UTF-8; with a null `out` only counts.
size_t EmitUtf8(char32_t cp, char8_t* out) noexcept { return win::utf::EncodeUtf8(cp, out); }

// Relies on the decoder steps never yielding a surrogate or a value above 0x10FFFF; a surrogate
// would go out unchanged as a lone unit.
size_t EmitUtf16(char32_t cp, char16_t* out) noexcept {
  if (cp < 0x10000) {
    if (out != nullptr) out[0] = static_cast<char16_t>(cp);
    return 1;
  }
  if (out != nullptr) {
    // For 0x1F600, the difference 0xF600 shifted right by 10 is 0x3D, giving 0xD83D; the low ten
    // bits are 0x200, giving 0xDE00. The low half needs no subtraction because 0x10000 has its low
    // ten bits clear.
    out[0] = static_cast<char16_t>(0xD800 | ((cp - 0x10000) >> 10));
    out[1] = static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
  }
  return 2;
}

size_t EmitUtf32(char32_t cp, char32_t* out) noexcept {
  if (out != nullptr) out[0] = cp;
  return 1;
}

// The one loop behind every Count and Fill: decode a step, emit it (or only
// count it when `out` is null).
template <typename In, typename Out, typename Decode, typename Emit>
size_t Convert(range_t<const In> text, Out* out, Decode decode, Emit emit) noexcept {
  const In* p = text.begin();
  const In* end = text.end();
  size_t n = 0;
  // The test is for equality, so a decoder step must take at least one unit and never move past
  // the end.
  while (p != end) {
    const char32_t cp = decode(p, end);
    // Null is passed on as it is: null plus a nonzero n would no longer compare as null, and the
    // emitter would write through it.
    n += emit(cp, out == nullptr ? nullptr : out + n);
  }
  return n;
}

template <typename Out, typename In, typename Decode, typename Emit>
basic_string_t<Out> ConvertToString(range_t<const In> text, Decode decode, Emit emit) {
  const size_t n = Convert<In, Out>(text, nullptr, decode, emit);
  // The string gets its full length before the second pass, which writes straight into its
  // storage.
  basic_string_t<Out> result(n, Out{0});
  [[maybe_unused]] const size_t filled = Convert<In, Out>(text, result.data(), decode, emit);
  assert(filled == n);
  return result;
}

}  // namespace

char32_t DecodeUtf8Step(const char8_t*& p, const char8_t* end) noexcept {
  const uint8_t lead = static_cast<uint8_t>(*p++);
  if (lead < 0x80) return lead;
  uint32_t following = 0;
  char32_t cp = 0;
  char32_t smallest = 0;
  if (lead < 0xC0) {
    return kReplacementCharacter;  // a continuation byte without a lead
  } else if (lead < 0xE0) {
    following = 1;
    cp = lead & 0x1F;
    // The least code point that needs this sequence length. C0 80 decodes to 0, which is below
    // 0x80, and is rejected as overlong.
    smallest = 0x80;
  } else if (lead < 0xF0) {
    following = 2;
    cp = lead & 0x0F;
    smallest = 0x800;
  } else if (lead < 0xF8) {
    following = 3;
    cp = lead & 0x07;
    smallest = 0x10000;
  } else {
    return kReplacementCharacter;
  }
  for (uint32_t i = 0; i < following; ++i) {
    // A byte that does not continue the sequence is left for the next step.
    if (p == end || (static_cast<uint8_t>(*p) & 0xC0) != 0x80) return kReplacementCharacter;
    // E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
    cp = (cp << 6) | (static_cast<uint8_t>(*p++) & 0x3F);
  }
  // Checked only after the whole sequence is taken, so ED A0 80 (0xD800) yields one replacement
  // character, not three.
  if (cp < smallest || IsSurrogate(cp) || cp > 0x10FFFF) return kReplacementCharacter;
  return cp;
}

char32_t DecodeUtf16Step(const char16_t*& p, const char16_t* end) noexcept {
  // A lone or reversed surrogate is U+FFFD; the next unit is not taken.
  return win::utf::DecodeUtf16Step(p, end, win::utf::LoneSurrogate::kReplace);
}

// The end goes unused since one unit is a whole code point; the parameter keeps the signature
// Convert calls.
char32_t DecodeUtf32Step(const char32_t*& p, const char32_t* /*end*/) noexcept {
  const char32_t u = *p++;
  return IsSurrogate(u) || u > 0x10FFFF ? kReplacementCharacter : u;
}

size_t CountUtf16ToUtf8(range_t<const char16_t> text) noexcept {
  return Convert<char16_t, char8_t>(text, nullptr, DecodeUtf16Step, EmitUtf8);
}
size_t FillUtf16ToUtf8(range_t<const char16_t> text, char8_t* out) noexcept {
  return Convert<char16_t, char8_t>(text, out, DecodeUtf16Step, EmitUtf8);
}
size_t CountUtf32ToUtf8(range_t<const char32_t> text) noexcept {
  return Convert<char32_t, char8_t>(text, nullptr, DecodeUtf32Step, EmitUtf8);
}
size_t FillUtf32ToUtf8(range_t<const char32_t> text, char8_t* out) noexcept {
  return Convert<char32_t, char8_t>(text, out, DecodeUtf32Step, EmitUtf8);
}
size_t CountUtf8ToUtf16(range_t<const char8_t> text) noexcept {
  return Convert<char8_t, char16_t>(text, nullptr, DecodeUtf8Step, EmitUtf16);
}
size_t FillUtf8ToUtf16(range_t<const char8_t> text, char16_t* out) noexcept {
  return Convert<char8_t, char16_t>(text, out, DecodeUtf8Step, EmitUtf16);
}
size_t CountUtf8ToUtf32(range_t<const char8_t> text) noexcept {
  return Convert<char8_t, char32_t>(text, nullptr, DecodeUtf8Step, EmitUtf32);
}
size_t FillUtf8ToUtf32(range_t<const char8_t> text, char32_t* out) noexcept {
  return Convert<char8_t, char32_t>(text, out, DecodeUtf8Step, EmitUtf32);
}

string_t Utf16ToUtf8(range_t<const char16_t> text) { return ConvertToString<char8_t>(text, DecodeUtf16Step, EmitUtf8); }
string_t Utf32ToUtf8(range_t<const char32_t> text) { return ConvertToString<char8_t>(text, DecodeUtf32Step, EmitUtf8); }
wstring_t Utf8ToUtf16(range_t<const char8_t> text) {
  return ConvertToString<char16_t>(text, DecodeUtf8Step, EmitUtf16);
}
u32string_t Utf8ToUtf32(range_t<const char8_t> text) {
  return ConvertToString<char32_t>(text, DecodeUtf8Step, EmitUtf32);
}

}  // namespace zyn::detail
