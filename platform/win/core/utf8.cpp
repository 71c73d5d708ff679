// platform/win/core/utf8.cpp
//
// One decoder and one encoder per direction; the strict and lossy forms
// differ only in what they do with an ill-formed unit.
#include "platform/win/core/utf8.h"

#include <cstddef>
#include <cstdint>

namespace win {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// What a conversion does with an ill-formed unit or byte.
enum class OnIllFormed { kFail, kReplace };

// Decodes the code point that starts at text[i] into *cp and its length in
// units into *len. False for an unpaired surrogate (then *len is 1).
bool DecodeUtf16(std::u16string_view text, size_t i, char32_t* cp, size_t* len) {
  const char32_t c = text[i];
  *len = 1;
  if (c >= 0xD800 && c <= 0xDBFF) {
    if (i + 1 >= text.size()) return false;
    const char32_t low = text[i + 1];
    if (low < 0xDC00 || low > 0xDFFF) return false;
    *cp = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
    *len = 2;
    return true;
  }
  if (c >= 0xDC00 && c <= 0xDFFF) return false;
  *cp = c;
  return true;
}

// Decodes the UTF-8 sequence that starts at text[i] into *cp and its length
// in bytes into *len. False when the byte does not start a complete,
// shortest-form sequence of a scalar value (then *len is 1).
bool DecodeUtf8(std::string_view text, size_t i, char32_t* cp, size_t* len) {
  const auto b0 = static_cast<uint8_t>(text[i]);
  char32_t c = 0;
  size_t n = 0;
  char32_t min = 0;
  *len = 1;
  if (b0 < 0x80) {
    *cp = b0;
    return true;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    c = b0 & 0x1Fu;
    n = 2;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    c = b0 & 0x0Fu;
    n = 3;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    c = b0 & 0x07u;
    n = 4;
    min = 0x10000;
  } else {
    return false;  // a continuation byte, C0/C1 (always overlong) or F5 and up
  }
  if (i + n > text.size()) return false;  // truncated sequence
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<uint8_t>(text[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    c = (c << 6) | (b & 0x3Fu);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  *cp = c;
  *len = n;
  return true;
}

void AppendUtf8(char32_t cp, std::string& out) {
  char8_t bytes[4];
  const size_t n = utf::EncodeUtf8(cp, bytes);
  out.append(reinterpret_cast<const char*>(bytes), n);
}

void AppendUtf16(char32_t cp, std::u16string& out) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

// Converts `text` into *out; false (with *out partly written) when `policy`
// is kFail and an ill-formed unit is met.
bool ConvertUtf16ToUtf8(std::u16string_view text, OnIllFormed policy, std::string* out) {
  out->reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t len = 0;
    if (!DecodeUtf16(text, i, &cp, &len)) {
      if (policy == OnIllFormed::kFail) return false;
      cp = kReplacement;
    }
    AppendUtf8(cp, *out);
    i += len;
  }
  return true;
}

bool ConvertUtf8ToUtf16(std::string_view text, OnIllFormed policy, std::u16string* out) {
  out->reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t len = 0;
    if (!DecodeUtf8(text, i, &cp, &len)) {
      if (policy == OnIllFormed::kFail) return false;
      cp = kReplacement;
    }
    AppendUtf16(cp, *out);
    i += len;
  }
  return true;
}

}  // namespace

namespace utf {

char32_t DecodeUtf16Step(const char16_t*& p, const char16_t* end, LoneSurrogate lone) noexcept {
  const char32_t u = *p++;
  if (u < 0xD800 || u > 0xDFFF) return u;
  if (u <= 0xDBFF && p != end && *p >= 0xDC00 && *p <= 0xDFFF) {
    const char32_t low = *p++;
    return (((u & 0x3FF) << 10) | (low & 0x3FF)) + 0x10000;
  }
  return lone == LoneSurrogate::kReplace ? kReplacementCharacter : u;
}

size_t EncodeUtf8(char32_t cp, char8_t* out) noexcept {
  if (cp < 0x80) {
    if (out != nullptr) out[0] = static_cast<char8_t>(cp);
    return 1;
  }
  if (cp < 0x800) {
    if (out != nullptr) {
      out[0] = static_cast<char8_t>(0xC0 | (cp >> 6));
      out[1] = static_cast<char8_t>(0x80 | (cp & 0x3F));
    }
    return 2;
  }
  if (cp < 0x10000) {
    if (out != nullptr) {
      out[0] = static_cast<char8_t>(0xE0 | (cp >> 12));
      out[1] = static_cast<char8_t>(0x80 | ((cp >> 6) & 0x3F));
      out[2] = static_cast<char8_t>(0x80 | (cp & 0x3F));
    }
    return 3;
  }
  if (cp <= 0x10FFFF) {
    if (out != nullptr) {
      out[0] = static_cast<char8_t>(0xF0 | (cp >> 18));
      out[1] = static_cast<char8_t>(0x80 | ((cp >> 12) & 0x3F));
      out[2] = static_cast<char8_t>(0x80 | ((cp >> 6) & 0x3F));
      out[3] = static_cast<char8_t>(0x80 | (cp & 0x3F));
    }
    return 4;
  }
  if (out != nullptr) out[0] = u8'?';
  return 1;
}

size_t EncodeUtf16UnitUtf8(char16_t unit, uint8_t* out) noexcept {
  return EncodeUtf8(unit, reinterpret_cast<char8_t*>(out));
}

}  // namespace utf

std::optional<std::string> Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  if (!ConvertUtf16ToUtf8(text, OnIllFormed::kFail, &out)) return std::nullopt;
  return out;
}

std::string Utf16ToUtf8Lossy(std::u16string_view text) {
  std::string out;
  ConvertUtf16ToUtf8(text, OnIllFormed::kReplace, &out);
  return out;
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  if (!ConvertUtf8ToUtf16(text, OnIllFormed::kFail, &out)) return std::nullopt;
  return out;
}

std::u16string Utf8ToUtf16Lossy(std::string_view text) {
  std::u16string out;
  ConvertUtf8ToUtf16(text, OnIllFormed::kReplace, &out);
  return out;
}

}  // namespace win
