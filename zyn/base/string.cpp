// zyn/base/string.cpp
//
// The two string instances, the no-throw wrappers and the conversions between
// UTF-16 and the current locale's multibyte text.
#include "zyn/base/string.h"

#include <climits>
#include <cwchar>
#include <new>
#include <stdexcept>
#include <typeinfo>

namespace zyn {

namespace detail {

void ThrowLengthError(const char* what) { throw std::length_error(what); }
void ThrowOutOfRange(const char* what) { throw std::out_of_range(what); }
void ThrowBadAlloc() { throw std::bad_alloc(); }

}  // namespace detail

template class basic_string_t<char8_t>;
template class basic_string_t<char16_t>;

result_t AssignNoThrow(range_t<const char16_t> text, wstring_t& target) noexcept {
  try {
    // assign keeps the old block alive while copying, so `text` may lie in it.
    target.assign(text.begin(), text.size());
    return sOk;
  } catch (...) {
    return eOutOfMemory;
  }
}

result_t ResizeNoThrow(wstring_t& target, size_t n) noexcept {
  try {
    target.resize(n);
    return sOk;
  } catch (const std::bad_alloc&) {
    return eOutOfMemory;
  } catch (...) {
    return eUnspecified;
  }
}

}  // namespace zyn

namespace zyn::text {

namespace {

// Longest multibyte form accepted for one character.
constexpr size_t kMaxCharBytes = 8;

// The next character of [p, end): a lead surrogate followed by a trail
// surrogate is one code point; any other unit, a lone surrogate included, is a
// character by itself.
struct Utf16Char {
  uint32_t code_point;
  size_t units;
};

Utf16Char NextUtf16Char(const char16_t* p, const char16_t* end) noexcept {
  const uint32_t unit = *p;
  if (unit >= 0xD800 && unit <= 0xDBFF && end - p >= 2 && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
    return {(unit - 0xD800) * 0x400 + (static_cast<uint32_t>(p[1]) - 0xDC00) + 0x10000, 2};
  }
  return {unit, 1};
}

// Encodes one non-zero code point with a fresh conversion state into `out`
// (MB_LEN_MAX bytes); the number of bytes, or 0 when the locale cannot encode
// it in at most kMaxCharBytes bytes.
size_t EncodeChar(uint32_t code_point, char* out) noexcept {
  std::mbstate_t state{};
  // wchar_t holds whole code points on this platform (32 bits).
  static_assert(sizeof(wchar_t) >= 4);
  const size_t n = std::wcrtomb(out, static_cast<wchar_t>(code_point), &state);
  if (n == static_cast<size_t>(-1) || n == 0 || n > kMaxCharBytes) return 0;
  return n;
}

// Decodes the next non-zero character of [p, p + left) with a fresh state into
// `code_point`; the number of bytes it took, or 0 when the bytes do not form a
// whole character that UTF-16 can carry.
size_t DecodeChar(const char8_t* p, size_t left, uint32_t& code_point) noexcept {
  std::mbstate_t state{};
  wchar_t wc = 0;
  const size_t n = std::mbrtowc(&wc, reinterpret_cast<const char*>(p), left, &state);
  if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n > left) return 0;
  code_point = static_cast<uint32_t>(wc);
  if (code_point > 0x10FFFF) return 0;
  return n;
}

// Writes `code_point` as one unit or a surrogate pair at `out`; returns the
// number of units written.
size_t PutUtf16(uint32_t code_point, char16_t* out) noexcept {
  if (code_point <= 0xFFFF) {
    out[0] = static_cast<char16_t>(code_point);
    return 1;
  }
  const uint32_t v = code_point - 0x10000;
  out[0] = static_cast<char16_t>(0xD800 + (v >> 10));
  out[1] = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
  return 2;
}

}  // namespace

result_t Utf16ToNarrow(range_t<const char16_t> text, string_t& target) noexcept {
  char buffer[MB_LEN_MAX > kMaxCharBytes ? MB_LEN_MAX : kMaxCharBytes];
  const char16_t* const end = text.end();

  size_t bytes = 0;
  for (const char16_t* p = text.begin(); p != end;) {
    const Utf16Char c = NextUtf16Char(p, end);
    p += c.units;
    if (c.code_point == 0) {
      ++bytes;
      continue;
    }
    const size_t n = EncodeChar(c.code_point, buffer);
    if (n == 0) return eInvalidArgument;
    bytes += n;
  }

  try {
    target.resize(bytes);
  } catch (...) {
    return eOutOfMemory;
  }

  size_t at = 0;
  for (const char16_t* p = text.begin(); p != end;) {
    const Utf16Char c = NextUtf16Char(p, end);
    p += c.units;
    if (c.code_point == 0) {
      target[at++] = 0;
      continue;
    }
    const size_t n = EncodeChar(c.code_point, buffer);
    // The locale could have changed between the passes; never write past the
    // measured size.
    if (n == 0 || n > bytes - at) return eInvalidArgument;
    std::memcpy(target.data() + at, buffer, n);
    at += n;
  }
  if (at != bytes) return eInvalidArgument;
  return sOk;
}

result_t NarrowToUtf16(range_t<const char8_t> text, wstring_t& target) noexcept {
  const char8_t* const end = text.end();

  size_t units = 0;
  for (const char8_t* p = text.begin(); p != end;) {
    if (*p == 0) {
      ++units;
      ++p;
      continue;
    }
    uint32_t code_point = 0;
    const size_t n = DecodeChar(p, static_cast<size_t>(end - p), code_point);
    if (n == 0) return eInvalidArgument;
    units += code_point > 0xFFFF ? 2 : 1;
    p += n;
  }

  try {
    target.resize(units);
  } catch (...) {
    return eOutOfMemory;
  }

  size_t at = 0;
  for (const char8_t* p = text.begin(); p != end;) {
    if (*p == 0) {
      target[at++] = 0;
      ++p;
      continue;
    }
    uint32_t code_point = 0;
    const size_t n = DecodeChar(p, static_cast<size_t>(end - p), code_point);
    if (n == 0 || (code_point > 0xFFFF ? 2u : 1u) > units - at) return eInvalidArgument;
    at += PutUtf16(code_point, target.data() + at);
    p += n;
  }
  if (at != units) return eInvalidArgument;
  return sOk;
}

wstring_t NarrowToUtf16(range_t<const char8_t> text, IAllocator* allocator) {
  wstring_t result(allocator);
  const result_t r = NarrowToUtf16(text, result);
  if (r == eOutOfMemory) throw std::bad_alloc();
  if (ZYN_FAILED(r)) throw std::bad_cast();
  return result;
}

size_t NarrowToUtf16(cstr8_t bytes, size_t n, wstring_t& target) {
  size_t consumed = 0;
  for (; consumed < n; ++consumed) {
    std::mbstate_t state{};
    wchar_t wc = 0;
    const size_t r = std::mbrtowc(&wc, reinterpret_cast<const char*>(bytes + consumed), 1, &state);
    // 0: the zero byte gave the zero character; 1: the byte was a character.
    if (r != 0 && r != 1) break;
    const uint32_t code_point = static_cast<uint32_t>(wc);
    if (code_point > 0x10FFFF) break;
    char16_t units[2];
    target.append(units, PutUtf16(code_point, units));
  }
  return consumed;
}

}  // namespace zyn::text
