// zyn/base/format.h
//
// Number, GUID and result-code formatting shared by trace records and the
// framework's text builders: `zyn::FormatSpec` (width, radix, alignment, fill,
// showbase), the `zyn::FormatUnsigned` family writing into a trace stream or a
// framework string, `zyn::FormatInt`, `zyn::FormatIntegerRadix`,
// `zyn::FormatNarrowText`, `zyn::WriteGuid`, `zyn::GuidLess`,
// `zyn::ResultWithText` and `zyn::WriteResultCode`.
//
//   zyn::FormatSpec layout;  layout.width = 4;  layout.fill = '0';  layout.align = 0;
//   zyn::FormatUnsigned(text, uint16_t{7}, 16, layout, "0x");       // appends "0x07"
//   ZYN_TRACE(tracer, zyn::ITracer::tlERR) << zyn::ResultCode(r);  // "0x80000046 (Invalid argument)"
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zyn/base/result.h"
#include "zyn/base/string.h"

namespace zyn {

namespace detail {
class TraceStream;
}  // namespace detail

// zyn::FormatSpec
//
// How a number or text is laid out. `radix` is clamped: below 2 it is taken
// as 10, above 36 as 36 (digits "0123456789abcdefghijklmnopqrstuvwxyz").
// `precision` is -1 for none; for texts it is the largest number of units
// taken. `align` > 0: right (padding before everything); 0: internal
// (padding between prefix and digits); < 0: left (padding after). `fill` is a
// code point; it is used only when the sink can hold it as one unit (below
// 0x10000 for UTF-16 strings; exactly one byte in the current locale for
// narrow sinks), otherwise no padding is written. `showbase` adds "0x" for
// radix 16 and "0" for radix 8 when the caller gives no prefix.
struct FormatSpec {
  int32_t width = 0;
  int32_t radix = 10;
  int32_t precision = -1;
  int32_t align = 1;
  uint32_t fill = ' ';
  bool showbase = false;
};

// zyn::NormalizeRadix()
//
// The radix actually used for `radix`: 10 below 2 (0 or 1 would divide by
// zero or never end), 36 above 36, otherwise `radix`.
constexpr uint32_t NormalizeRadix(int32_t radix) noexcept {
  return radix < 2 ? 10u : radix > 36 ? 36u : static_cast<uint32_t>(radix);
}

// {value, layout} pairs, written into a trace stream by the FormatSpec (radix
// included).
struct FormattedU32 {
  uint32_t value;
  FormatSpec layout;
};
struct FormattedU16 {
  uint16_t value;
  FormatSpec layout;
};
inline FormattedU32 Formatted(uint32_t value, const FormatSpec& layout) noexcept { return {value, layout}; }
inline FormattedU16 Formatted(uint16_t value, const FormatSpec& layout) noexcept { return {value, layout}; }

// zyn::FormatUnsigned() family
//
// Writes `value` by `layout`: the prefix (`prefix` when not null, else the
// showbase prefix), the digits from the most significant (0 gives "0"), and
// width - (prefix + digits) fill units placed by layout.align. The radix comes
// from the argument or from the FormatSpec as each form says. String sinks are
// appended to; they throw std::bad_alloc (or std::length_error) when they
// cannot grow, keeping what was appended before. The trace-stream forms never
// throw (an item that does not fit the record is dropped).
void FormatUnsigned(detail::TraceStream& out, uint32_t value, int32_t radix, const FormatSpec& layout,
                    const char* prefix = nullptr) noexcept;
// Radix from the FormatSpec.
void FormatUnsigned(detail::TraceStream& out, uint16_t value, const FormatSpec& layout,
                    const char* prefix = nullptr) noexcept;
void FormatUnsigned(detail::TraceStream& out, const FormattedU32& item) noexcept;
void FormatUnsigned(detail::TraceStream& out, const FormattedU16& item) noexcept;
void FormatUnsigned(string_t& out, uint64_t value, int32_t radix, const FormatSpec& layout,
                    const char* prefix = nullptr);
void FormatUnsigned(string_t& out, uint32_t value, int32_t radix, const FormatSpec& layout,
                    const char* prefix = nullptr);
void FormatUnsigned(string_t& out, uint16_t value, int32_t radix, const FormatSpec& layout,
                    const char* prefix = nullptr);
void FormatUnsigned(wstring_t& out, uint32_t value, int32_t radix, const FormatSpec& layout,
                    const char* prefix = nullptr);
// Radix from the FormatSpec.
void FormatUnsigned(wstring_t& out, uint16_t value, const FormatSpec& layout, const char* prefix = nullptr);

// zyn::FormatIntegerRadix()
//
// The 64-bit member of the family for UTF-16 strings; radix from the
// argument.
void FormatIntegerRadix(wstring_t& out, uint64_t value, int32_t radix, const FormatSpec& layout,
                        const char* prefix = nullptr);

// zyn::FormatNarrowText()
//
// Appends narrow `text` to a UTF-16 string: with layout.precision >= 0 at most
// that many bytes, stopping early at a zero byte (precision -1: up to the
// terminating zero); each byte converted on its own with the per-byte
// zyn::text::NarrowToUtf16 (conversion stops at a byte that is no character
// by itself); padded by layout.width, layout.align and layout.fill as numbers are.
// A null text is written as "(null)". Throws std::bad_alloc when `out` cannot
// grow.
void FormatNarrowText(wstring_t& out, const char* text, const FormatSpec& layout);

// zyn::FormatInt()
//
// A signed number into a trace stream by the stream's flags: in decimal "-"
// (a prefix, so internal padding goes after it) and the magnitude, computed
// as unsigned so that INT32_MIN and INT64_MIN print correctly; in radix 8 or
// 16 the two's-complement bit pattern of the value's width, as an unsigned
// number item. Never throws.
void FormatInt(detail::TraceStream& out, int32_t value) noexcept;
void FormatInt(detail::TraceStream& out, int64_t value) noexcept;

// zyn::Guid
//
// A 16-byte id kept in its stored byte order (no field is byte-swapped).
struct Guid {
  uint8_t bytes[16];
};
static_assert(sizeof(Guid) == 16);

// zyn::WriteGuid()
//
// "{", the 16 bytes at `guid` in stored order as upper-case hexadecimal
// pairs grouped 4-2-2-2-6 and joined by "-", "}", padded as a text item:
// 00 11 22 ... FF gives {00112233-4455-6677-8899-AABBCCDDEEFF}. Never throws.
void WriteGuid(detail::TraceStream& out, const void* guid) noexcept;

// zyn::GuidLess()
//
// True when the 16 bytes at `a` come before those at `b`, compared byte by
// byte in stored order as unsigned bytes; the order of maps keyed by ids.
inline bool GuidLess(const void* a, const void* b) noexcept { return std::memcmp(a, b, 16) < 0; }
inline bool GuidLess(const Guid& a, const Guid& b) noexcept { return GuidLess(a.bytes, b.bytes); }

// zyn::ResultWithText
//
// A result code with the function that gives its text (such as
// zyn::GetResultCodeText); the provider may be null.
struct ResultWithText {
  result_t code;
  ResultTextProvider provider;
};

// zyn::ResultCode()
//
// `code` with zyn::GetResultCodeText as its text provider.
inline ResultWithText ResultCode(result_t code) noexcept { return {code, &GetResultCodeText}; }

// zyn::WriteResultCode()
//
// "0x" and the code as 8 lower-case hexadecimal digits; then, when the
// provider gives a non-empty text, " (", the text and ")". Not padded. Never
// throws. Example: 0x80000046 (Invalid argument).
void WriteResultCode(detail::TraceStream& out, const ResultWithText& result) noexcept;

}  // namespace zyn
