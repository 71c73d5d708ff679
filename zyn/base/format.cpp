// zyn/base/format.cpp
//
// Numbers by a FormatSpec into trace streams and framework strings, signed
// numbers, GUIDs and result codes in trace records.
#include "zyn/base/format.h"

#include <climits>
#include <cstring>
#include <cuchar>
#include <cwchar>
#include <string_view>

#include "zyn/base/trace.h"

namespace zyn {
namespace {

constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// The digits of a number, most significant first, built from the end of a
// local buffer (64 digits cover a 64-bit value in radix 2).
class Digits {
 public:
  Digits(uint64_t value, uint32_t radix) noexcept {
    char* p = m_buffer + sizeof m_buffer;
    do {
      *--p = kDigits[value % radix];
      value /= radix;
    } while (value != 0);
    m_first = p;
  }
  std::string_view view() const noexcept {
    return {m_first, static_cast<size_t>(m_buffer + sizeof m_buffer - m_first)};
  }

 private:
  char m_buffer[64];
  const char* m_first;
};

// The prefix of a number: the caller's, else the showbase prefix of the
// radix, else none.
std::string_view NumberPrefix(const char* prefix, bool showbase, uint32_t radix) noexcept {
  if (prefix != nullptr) return prefix;
  if (!showbase) return {};
  if (radix == 16) return "0x";
  if (radix == 8) return "0";
  return {};
}

// The padding for `used` units at `width` (none when width is not larger).
size_t PaddingFor(int32_t width, size_t used) noexcept {
  return width > 0 && static_cast<size_t>(width) > used ? static_cast<size_t>(width) - used : 0;
}

// The fill code point as one narrow byte in the current locale, if it is
// one byte there.
bool NarrowFill(uint32_t fill, char& out) noexcept {
  char bytes[MB_LEN_MAX];
  std::mbstate_t state{};
  const size_t n = std::c32rtomb(bytes, static_cast<char32_t>(fill), &state);
  if (n != 1) return false;
  out = bytes[0];
  return true;
}

// Where a FormatSpec's alignment puts the padding: right-aligned before the
// prefix, 0 between prefix and digits, left-aligned after the digits.
using PadPlace = detail::TraceStream::PadPlace;
PadPlace PadPlaceOf(int32_t align) noexcept {
  return align > 0 ? PadPlace::kBefore : align == 0 ? PadPlace::kBetween : PadPlace::kAfter;
}

// A number by layout into a trace stream.
void StreamBySpec(detail::TraceStream& out, std::string_view prefix, std::string_view digits,
                  const FormatSpec& layout) noexcept {
  const size_t used = prefix.size() + digits.size();
  size_t pad = PaddingFor(layout.width, used);
  char fill = ' ';
  if (pad != 0 && !NarrowFill(layout.fill, fill)) pad = 0;  // the fill cannot be written: no padding
  out.WritePadded(prefix, digits, pad, fill, PadPlaceOf(layout.align));
}

// Appends ASCII text to a framework string, unit by unit widened.
void AppendAscii(string_t& out, std::string_view s) {
  out.append(reinterpret_cast<const char8_t*>(s.data()), s.size());
}
void AppendAscii(wstring_t& out, std::string_view s) {
  char16_t units[64];
  while (!s.empty()) {
    const size_t n = s.size() < 64 ? s.size() : 64;
    for (size_t i = 0; i < n; ++i) units[i] = static_cast<unsigned char>(s[i]);
    out.append(units, n);
    s.remove_prefix(n);
  }
}

// `pad` copies of `fill` appended.
template <typename Str, typename Unit>
void AppendFill(Str& out, size_t pad, Unit fill) {
  if (pad != 0) out.resize(out.size() + pad, fill);
}

// Lays out prefix, padding and text (already in the sink's units) into a
// string. The room is taken first, so a failure leaves the string as it was.
template <typename Str, typename Unit, typename PutText>
void AppendLaidOut(Str& out, std::string_view prefix, size_t text_units, const FormatSpec& layout, bool can_fill,
                   Unit fill, PutText put_text) {
  const size_t used = prefix.size() + text_units;
  const size_t pad = can_fill ? PaddingFor(layout.width, used) : 0;
  out.reserve_extra(nullptr, used + pad);
  switch (PadPlaceOf(layout.align)) {
    case PadPlace::kBefore:
      AppendFill(out, pad, fill);
      AppendAscii(out, prefix);
      put_text();
      break;
    case PadPlace::kBetween:
      AppendAscii(out, prefix);
      AppendFill(out, pad, fill);
      put_text();
      break;
    case PadPlace::kAfter:
    default:
      AppendAscii(out, prefix);
      put_text();
      AppendFill(out, pad, fill);
      break;
  }
}

void NarrowBySpec(string_t& out, uint64_t value, int32_t radix, const FormatSpec& layout, const char* prefix) {
  const uint32_t r = NormalizeRadix(radix);
  const Digits digits(value, r);
  const std::string_view pre = NumberPrefix(prefix, layout.showbase, r);
  char fill = ' ';
  const size_t used = pre.size() + digits.view().size();
  const bool can_fill = PaddingFor(layout.width, used) != 0 && NarrowFill(layout.fill, fill);
  AppendLaidOut(out, pre, digits.view().size(), layout, can_fill, static_cast<char8_t>(fill),
                [&] { AppendAscii(out, digits.view()); });
}

void WideBySpec(wstring_t& out, uint64_t value, int32_t radix, const FormatSpec& layout, const char* prefix) {
  const uint32_t r = NormalizeRadix(radix);
  const Digits digits(value, r);
  const std::string_view pre = NumberPrefix(prefix, layout.showbase, r);
  AppendLaidOut(out, pre, digits.view().size(), layout, layout.fill < 0x10000, static_cast<char16_t>(layout.fill),
                [&] { AppendAscii(out, digits.view()); });
}

}  // namespace

// ---------------------------------------------------------------------------
// Trace-stream sinks.

void FormatUnsigned(detail::TraceStream& out, uint32_t value, int32_t radix, const FormatSpec& layout,
                    const char* prefix) noexcept {
  const uint32_t r = NormalizeRadix(radix);
  const Digits digits(value, r);
  StreamBySpec(out, NumberPrefix(prefix, layout.showbase, r), digits.view(), layout);
}

void FormatUnsigned(detail::TraceStream& out, uint16_t value, const FormatSpec& layout, const char* prefix) noexcept {
  FormatUnsigned(out, static_cast<uint32_t>(value), layout.radix, layout, prefix);
}

void FormatUnsigned(detail::TraceStream& out, const FormattedU32& item) noexcept {
  FormatUnsigned(out, item.value, item.layout.radix, item.layout);
}

void FormatUnsigned(detail::TraceStream& out, const FormattedU16& item) noexcept {
  FormatUnsigned(out, item.value, item.layout);
}

void FormatInt(detail::TraceStream& out, int32_t value) noexcept {
  if (out.radix() != 10 || value >= 0) {
    out.WriteUnsigned(static_cast<uint32_t>(value));
    return;
  }
  // Negated as unsigned: INT32_MIN has no positive int32_t counterpart.
  const Digits digits(0u - static_cast<uint32_t>(value), 10);
  out.WritePadded("-", digits.view());
}

void FormatInt(detail::TraceStream& out, int64_t value) noexcept {
  if (out.radix() != 10 || value >= 0) {
    out.WriteUnsigned(static_cast<uint64_t>(value));
    return;
  }
  const Digits digits(uint64_t{0} - static_cast<uint64_t>(value), 10);
  out.WritePadded("-", digits.view());
}

void WriteGuid(detail::TraceStream& out, const void* guid) noexcept {
  const auto* bytes = static_cast<const uint8_t*>(guid);
  char text[38];
  char* p = text;
  *p++ = '{';
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    *p++ = kUpperHex[bytes[i] >> 4];
    *p++ = kUpperHex[bytes[i] & 0xF];
  }
  *p++ = '}';
  out.WritePadded({}, std::string_view(text, static_cast<size_t>(p - text)));
}

void WriteResultCode(detail::TraceStream& out, const ResultWithText& result) noexcept {
  char code[10] = {'0', 'x'};
  const uint32_t value = static_cast<uint32_t>(result.code);
  for (int i = 0; i < 8; ++i) code[2 + i] = kDigits[(value >> (28 - 4 * i)) & 0xF];
  out.Write(std::string_view(code, sizeof code));
  if (result.provider == nullptr) return;
  const ResultText text = result.provider(result.code);
  if (text.text == nullptr || text.length == 0) return;
  out.Write(" (");
  out.Write(std::string_view(text.text, text.length));
  out.Write(")");
}

// ---------------------------------------------------------------------------
// String sinks.

void FormatUnsigned(string_t& out, uint64_t value, int32_t radix, const FormatSpec& layout, const char* prefix) {
  NarrowBySpec(out, value, radix, layout, prefix);
}

void FormatUnsigned(string_t& out, uint32_t value, int32_t radix, const FormatSpec& layout, const char* prefix) {
  NarrowBySpec(out, value, radix, layout, prefix);
}

void FormatUnsigned(string_t& out, uint16_t value, int32_t radix, const FormatSpec& layout, const char* prefix) {
  NarrowBySpec(out, value, radix, layout, prefix);
}

void FormatUnsigned(wstring_t& out, uint32_t value, int32_t radix, const FormatSpec& layout, const char* prefix) {
  WideBySpec(out, value, radix, layout, prefix);
}

void FormatUnsigned(wstring_t& out, uint16_t value, const FormatSpec& layout, const char* prefix) {
  WideBySpec(out, value, layout.radix, layout, prefix);
}

void FormatIntegerRadix(wstring_t& out, uint64_t value, int32_t radix, const FormatSpec& layout, const char* prefix) {
  WideBySpec(out, value, radix, layout, prefix);
}

void FormatNarrowText(wstring_t& out, const char* text, const FormatSpec& layout) {
  if (text == nullptr) text = "(null)";
  const size_t bytes =
      layout.precision >= 0 ? ::strnlen(text, static_cast<size_t>(layout.precision)) : std::strlen(text);
  wstring_t converted;
  text::NarrowToUtf16(reinterpret_cast<cstr8_t>(text), bytes, converted);
  AppendLaidOut(out, {}, converted.size(), layout, layout.fill < 0x10000, static_cast<char16_t>(layout.fill),
                [&] { out.append(converted.data(), converted.size()); });
}

}  // namespace zyn
