// zyn/base/trace.h
//
// The trace statement: `ZYN_TRACE(tracer, level) << item << ...;` tests the
// level against the tracer's inline gate (ITracer::MayAccept) and then with
// one ITracer::ReserveRecord call, formats the items straight into the
// tracer's record buffer (`zyn::detail::TraceStream`) and submits it. When the
// tracer refuses the level (or is null) no item is evaluated and nothing is
// allocated; when its gate already refuses it, not even ReserveRecord is
// called. Also: the stream's flag manipulators (`zyn::fmt`),
// check locations, method entry/exit marks (`ZYN_TRACE_SCOPE`), deferred
// records over formatter chains (`zyn::detail::WriteTraceRecord`) and
// `zyn::text::EncodeUtf8`.
//
//   ZYN_TRACE(tracer, zyn::ITracer::tlERR) << "open failed: " << zyn::ResultCode(r)
//                                         << ", flags " << zyn::fmt::hex << zyn::fmt::showbase << flags;
//   ZYN_TRACE_SCOPE(tracer, "Loader::Start");   // "=> Loader::Start" now, "<= Loader::Start" at scope end
#pragma once

#include <cstddef>
#include <cstdint>
#include <ios>
#include <string>
#include <string_view>

#include "zyn/base/format.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/base/string.h"

namespace zyn {
class Exception;
}  // namespace zyn

namespace zyn::text {

// zyn::text::Utf8Length()
//
// Bytes that EncodeUtf8 writes for `cp`: 1 below 0x80, 2 below 0x800, 3 below
// 0x10000, 4 up to 0x10FFFF, and 1 (for "?") above.
constexpr size_t Utf8Length(char32_t cp) noexcept {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : cp <= 0x10FFFF ? 4 : 1;
}

// zyn::text::EncodeUtf8()
//
// Writes `cp` as standard UTF-8 at `out` (room for Utf8Length(cp) bytes) and
// returns the byte count. A surrogate code point is encoded like any other
// code point below 0x10000; a value above 0x10FFFF is written as "?".
size_t EncodeUtf8(char32_t cp, char* out) noexcept;

// zyn::text::Utf16ToUtf8Length()
//
// The UTF-8 size of `units` UTF-16 units: a lead (0xD800-0xDBFF) followed by
// a trail (0xDC00-0xDFFF) is one code point, any other unit is one by itself.
size_t Utf16ToUtf8Length(const char16_t* text, size_t units) noexcept;

}  // namespace zyn::text

namespace zyn::fmt {

// A flag manipulator of the trace stream: sets `set` after clearing `group`.
struct TraceFlag {
  uint32_t set;
  uint32_t group;
};
// Width of the next padded item (reset to 0 after it), fill character,
// precision.
struct SetWidth {
  int32_t width;
};
struct SetFill {
  char fill;
};
struct SetPrecision {
  int32_t precision;
};

// The trace stream's flag values. These are the framework's own constants;
// they do not follow any standard library's ios_base::fmtflags.
inline constexpr uint32_t kSkipWs = 0x1;
inline constexpr uint32_t kShowBase = 0x8;
inline constexpr uint32_t kLeft = 0x40;
inline constexpr uint32_t kRight = 0x80;
inline constexpr uint32_t kInternal = 0x100;
inline constexpr uint32_t kDec = 0x200;
inline constexpr uint32_t kOct = 0x400;
inline constexpr uint32_t kHex = 0x800;
inline constexpr uint32_t kScientific = 0x1000;
inline constexpr uint32_t kFixed = 0x2000;
inline constexpr uint32_t kAdjustField = kLeft | kRight | kInternal;
inline constexpr uint32_t kBaseField = kDec | kOct | kHex;
inline constexpr uint32_t kFloatField = kScientific | kFixed;
// The flags of a new stream (skipws | dec).
inline constexpr uint32_t kInitialFlags = 0x201;

inline constexpr TraceFlag dec{kDec, kBaseField};
inline constexpr TraceFlag oct{kOct, kBaseField};
inline constexpr TraceFlag hex{kHex, kBaseField};
inline constexpr TraceFlag showbase{kShowBase, 0};
inline constexpr TraceFlag left{kLeft, kAdjustField};
inline constexpr TraceFlag right{kRight, kAdjustField};
inline constexpr TraceFlag internal{kInternal, kAdjustField};
inline constexpr TraceFlag fixed{kFixed, kFloatField};
inline constexpr TraceFlag scientific{kScientific, kFloatField};

constexpr SetWidth setw(int32_t width) noexcept { return {width}; }
constexpr SetFill setfill(char fill) noexcept { return {fill}; }
constexpr SetPrecision setprecision(int32_t precision) noexcept { return {precision}; }

}  // namespace zyn::fmt

namespace zyn::detail {

// zyn::detail::TraceHolder
//
// The open record of one statement: the record buffer (owned by the
// statement until it is submitted) and the tracer it came from (borrowed).
struct TraceHolder {
  char* m_buffer = nullptr;
  ITracer* m_tracer = nullptr;
};

// zyn::detail::TraceLevelTester
//
// The level test of a statement: the tracer's inline gate first
// (ITracer::MayAccept, one load), then ReserveRecord.
class TraceLevelTester {
 public:
  static constexpr size_t kInitialRecordSize = 512;

  TraceLevelTester() noexcept = default;
  // The statement form: runs ShouldTrace at once.
  TraceLevelTester(ITracer* tracer, uint32_t level) noexcept { ShouldTrace(tracer, level); }
  template <typename T>
  TraceLevelTester(const objptr_t<T>& tracer, uint32_t level) noexcept {
    ShouldTrace(static_cast<ITracer*>(tracer.get()), level);
  }
  TraceLevelTester(const TraceLevelTester&) = delete;
  TraceLevelTester& operator=(const TraceLevelTester&) = delete;

  // zyn::detail::TraceLevelTester::ShouldTrace()
  //
  // With a null tracer, or one whose gate refuses `level` (MayAccept false),
  // there is no record and no call is made. Otherwise clears the holder's
  // buffer and calls tracer->ReserveRecord(level, &buffer, 512); a failed
  // call or a null buffer means no record. On success stores the tracer in
  // the holder and returns the holder; otherwise returns null.
  TraceHolder* ShouldTrace(ITracer* tracer, uint32_t level) noexcept {
    if (tracer == nullptr) return nullptr;
    m_holder.m_buffer = nullptr;
    if (!tracer->MayAccept(level)) return nullptr;
    if (tracer->ReserveRecord(level, &m_holder.m_buffer, kInitialRecordSize) != 0 || m_holder.m_buffer == nullptr) {
      return nullptr;
    }
    m_holder.m_tracer = tracer;
    return &m_holder;
  }

  // For the statement macro: true while the record is open and its items
  // have not been written; Close ends the statement's single pass.
  bool Open() const noexcept { return m_holder.m_tracer != nullptr; }
  void Close() noexcept { m_holder.m_tracer = nullptr; }

  TraceHolder m_holder;
};

// zyn::detail::CheckLocation
//
// Where a check failed: written as "file:line(expression),(condition) failed: ".
struct CheckLocation {
  const char* file;
  uint32_t line;
  const char* expression;
  const char* condition;
};

// zyn::detail::TraceStream
//
// Formats items into the record buffer of a holder, growing it through the
// tracer as needed (capacity 512 at first, at least doubling). Flags start at
// fmt::kInitialFlags, precision 6, width 0 (it applies to the next padded
// item only), fill ' '. Items never throw and never fail loudly: an item that
// cannot be placed is dropped. When an enlargement fails the tracer has freed
// the record, so the rest of the statement writes nothing and nothing is
// submitted. One thread, one statement.
class TraceStream {
 public:
  explicit TraceStream(TraceHolder& holder) noexcept : m_holder(holder), m_buffer(holder.m_buffer) {}
  // A record that was not submitted (an item's evaluation threw) is handed
  // back with the text written so far, so the tracer gets its buffer back.
  ~TraceStream() {
    if (m_buffer != nullptr) Submit();
  }
  TraceStream(const TraceStream&) = delete;
  TraceStream& operator=(const TraceStream&) = delete;

  // Narrow texts ("(null)" for a null pointer) and ranges, padded.
  TraceStream& operator<<(const char* text) noexcept;
  TraceStream& operator<<(const char8_t* text) noexcept;
  TraceStream& operator<<(std::string_view text) noexcept;
  TraceStream& operator<<(std::u8string_view text) noexcept;
  TraceStream& operator<<(range_t<const char> text) noexcept;
  TraceStream& operator<<(range_t<const char8_t> text) noexcept;
  TraceStream& operator<<(const string_t& text) noexcept { return *this << text.view(); }
  TraceStream& operator<<(const std::string& text) noexcept { return *this << std::string_view(text); }
  // One character, padded.
  TraceStream& operator<<(char c) noexcept;
  // UTF-16 texts ("(null)" for a null pointer) written as UTF-8; the padding
  // counts UTF-16 units.
  TraceStream& operator<<(const char16_t* text) noexcept;
  TraceStream& operator<<(std::u16string_view text) noexcept;
  TraceStream& operator<<(range_t<const char16_t> text) noexcept;
  TraceStream& operator<<(const wstring_t& text) noexcept { return *this << text.view(); }
  // Unsigned numbers in radix 8 (oct), 16 (hex) or 10, digits
  // "0123456789abcdef", with showbase the prefix "0x" or "0"; padded.
  TraceStream& operator<<(unsigned int value) noexcept;
  TraceStream& operator<<(unsigned long value) noexcept;
  TraceStream& operator<<(unsigned long long value) noexcept;
  // Signed numbers (zyn::FormatInt).
  TraceStream& operator<<(int value) noexcept;
  TraceStream& operator<<(long value) noexcept;
  TraceStream& operator<<(long long value) noexcept;
  // A pointer: "0x" and its lower-case hexadecimal digits, no zero fill.
  TraceStream& operator<<(const void* pointer) noexcept;
  // Result code with its text (zyn::WriteResultCode).
  TraceStream& operator<<(const ResultWithText& result) noexcept;
  // GUID in stored byte order (zyn::WriteGuid).
  TraceStream& operator<<(const Guid& guid) noexcept;
  // "file:line(expression),(condition) failed: " (WriteCheckLocation).
  TraceStream& operator<<(const CheckLocation& location) noexcept;
  // The exception chain: display texts of the exception and its nested ones,
  // joined by ";" (WriteExceptionChain).
  TraceStream& operator<<(const Exception& exception) noexcept;
  // Numbers by a format description.
  TraceStream& operator<<(const FormattedU32& item) noexcept;
  TraceStream& operator<<(const FormattedU16& item) noexcept;
  // Manipulators.
  TraceStream& operator<<(fmt::TraceFlag flag) noexcept {
    m_flags = (m_flags & ~flag.group) | flag.set;
    return *this;
  }
  TraceStream& operator<<(fmt::SetWidth width) noexcept {
    m_width = width.width;
    return *this;
  }
  TraceStream& operator<<(fmt::SetFill fill) noexcept {
    m_fill = fill.fill;
    return *this;
  }
  TraceStream& operator<<(fmt::SetPrecision precision) noexcept {
    m_precision = precision.precision;
    return *this;
  }
  // The standard manipulators std::hex, std::oct, std::dec, std::showbase,
  // std::left, std::right, std::internal, std::fixed and std::scientific act
  // as their zyn::fmt namesakes; any other is ignored.
  TraceStream& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) noexcept;

  // zyn::detail::TraceStream::Extend()
  //
  // Makes room for `n` more bytes (growing the record when needed) and
  // returns where they start, the length already counting them; the caller
  // fills all n. Null when they cannot be had: length + n overflows, the
  // enlargement fails, or the record is gone; the item is then dropped.
  char* Extend(size_t n) noexcept;

  // zyn::detail::TraceStream::WritePadded()
  //
  // prefix and text padded to the width by the adjust flags (neither left
  // nor internal: padding, prefix, text; internal: prefix, padding, text;
  // left: prefix, text, padding) with the fill character; resets the width.
  void WritePadded(std::string_view prefix, std::string_view text) noexcept;
  // Where the padding goes: before the prefix, between prefix and text, or
  // after the text.
  enum class PadPlace { kBefore, kBetween, kAfter };
  // prefix and text with `pad` copies of `fill` at `place`, as one
  // extension of the record (dropped as a whole when it cannot be had). The
  // width is left as it is.
  void WritePadded(std::string_view prefix, std::string_view text, size_t pad, char fill, PadPlace place) noexcept;
  // UTF-16 text as UTF-8, padded by UTF-16 units; resets the width.
  void WriteUtf16(const char16_t* text, size_t units) noexcept;
  // Bytes as they are, not padded.
  void Write(std::string_view bytes) noexcept;
  // An unsigned number item by the stream's flags (radix and showbase).
  void WriteUnsigned(uint64_t value) noexcept;

  uint32_t flags() const noexcept { return m_flags; }
  void set_flags(uint32_t flags) noexcept { m_flags = flags; }
  int32_t width() const noexcept { return m_width; }
  int32_t precision() const noexcept { return m_precision; }
  char fill() const noexcept { return m_fill; }
  // The radix the flags select: 16 (hex), 8 (oct) or 10.
  uint32_t radix() const noexcept { return (m_flags & fmt::kHex) ? 16 : (m_flags & fmt::kOct) ? 8 : 10; }
  // The record text so far (null once submitted or lost).
  const char* data() const noexcept { return m_buffer; }
  size_t length() const noexcept { return m_length; }
  size_t capacity() const noexcept { return m_capacity; }
  // True once an enlargement has failed: the record is lost.
  bool failed() const noexcept { return m_failed; }

  // zyn::detail::TraceStream::Submit()
  //
  // Takes the buffer out of the holder (holder and stream forget it) and
  // hands it to the tracer's SubmitRecord with the length written; the
  // result is ignored. Without a buffer nothing is submitted.
  void Submit() noexcept;

 private:
  bool Reserve(size_t n) noexcept;

  TraceHolder& m_holder;
  char* m_buffer;
  size_t m_capacity = TraceLevelTester::kInitialRecordSize;
  size_t m_length = 0;
  uint32_t m_flags = fmt::kInitialFlags;
  int32_t m_precision = 6;
  int32_t m_width = 0;
  char m_fill = ' ';
  bool m_failed = false;
};

// zyn::detail::TraceStreamProxy
//
// Owns the stream of one statement; GetStream gives it.
class TraceStreamProxy {
 public:
  explicit TraceStreamProxy(TraceHolder& holder) noexcept : m_stream(holder) {}
  TraceStream& GetStream() noexcept { return m_stream; }

 private:
  TraceStream m_stream;
};

// zyn::detail::TraceFinalizer_Ignore
//
// Names the statement's source file and line; they are not part of the
// record.
struct TraceFinalizer_Ignore {
  constexpr TraceFinalizer_Ignore(const char* /*file*/, int /*line*/) noexcept {}
};

// zyn::detail::TraceSubmitter
//
// `submitter <<= stream` submits the stream's record (TraceStream::Submit).
struct TraceSubmitter {
  explicit constexpr TraceSubmitter(TraceFinalizer_Ignore) noexcept {}
  void operator<<=(TraceStream& stream) const noexcept { stream.Submit(); }
};

// zyn::detail::WriteCheckLocation()
void WriteCheckLocation(TraceStream& out, const CheckLocation& location) noexcept;

// zyn::detail::WriteExceptionChain()
//
// The display text of `exception` converted to narrow (zyn::text::
// Utf16ToNarrow), then for each nested exception ";" and its display text;
// a text that cannot be built or converted is written as
// "<Exception display text conversion error>".
void WriteExceptionChain(TraceStream& out, const Exception& exception) noexcept;

// zyn::detail::ScopeTrace
//
// Method entry and exit marks at level 700 (tlINF): the constructor writes
// "=> method [argument]", the destructor "<= method [argument]" (the
// argument, UTF-16, written as UTF-8 after a blank when the scope has one;
// "(null)" for a null method or argument). The tracer, method and argument
// are borrowed and must outlive the scope.
class ScopeTrace {
 public:
  ScopeTrace(ITracer* tracer, const char* method) noexcept;
  ScopeTrace(ITracer* tracer, const char* method, const char16_t* argument) noexcept;
  ~ScopeTrace();
  ScopeTrace(const ScopeTrace&) = delete;
  ScopeTrace& operator=(const ScopeTrace&) = delete;

  // One mark line: mark ("(null)" when null), " ", method and, with
  // has_argument, " " and the argument.
  static void Write(ITracer* tracer, const char* mark, const char* method, const char16_t* argument,
                    bool has_argument) noexcept;

 private:
  ITracer* m_tracer;
  const char* m_method;
  const char16_t* m_argument;
  bool m_hasArgument;
};

// Deferred records over formatter chains.
//
// A formatter writes one argument slot (an 8-byte slot holding the value, or
// the value's address, as each formatter says).
using TraceArgFormatter = void (*)(TraceStream& out, const void* slot);

// zyn::detail::TraceArg
//
// One node of a formatter chain; the chain ends at a node whose formatter is
// null (a null `next` ends it too).
struct TraceArg {
  TraceArgFormatter formatter;
  const TraceArg* next;
};

// zyn::detail::WriteTraceRecord()
//
// Writes the record that ShouldTrace opened in `holder` from an argument
// block of 2n 8-byte slots (n scratch slots, then the n arguments in output
// order) and a chain of n formatters: stores the formatters from `head` on in
// the scratch slots, applies them from the last stored to the first (the
// k-th applied gets argument slot n + k) and submits. An exception is
// swallowed and the record is lost.
void WriteTraceRecord(TraceHolder& holder, uint64_t* block, const TraceArg* head) noexcept;

// The chain formatters; "value": the slot holds the value, "ref": the slot
// holds the value's address.
namespace trace_args {
void NarrowText(TraceStream& out, const void* slot);      // value: const char*
void NarrowTextRef(TraceStream& out, const void* slot);   // ref: const char* const*
void U16(TraceStream& out, const void* slot);             // value
void U32(TraceStream& out, const void* slot);             // value
void U64(TraceStream& out, const void* slot);             // value
void U32Ref(TraceStream& out, const void* slot);          // ref: const uint32_t*
void U64Ref(TraceStream& out, const void* slot);          // ref: const uint64_t*
void I32(TraceStream& out, const void* slot);             // value
void I32Ref(TraceStream& out, const void* slot);          // ref: const int32_t*
void Pointer(TraceStream& out, const void* slot);         // value: "0x" and hex digits, no zero fill
void U64HexRef(TraceStream& out, const void* slot);       // ref: "0x" and hex digits
void Iid(TraceStream& out, const void* slot);             // ref: const uint32_t*; "iid:" and 8 hex digits
void Clsid(TraceStream& out, const void* slot);           // ref: const uint32_t*; "clsid=0x" and 8 hex digits
void Result(TraceStream& out, const void* slot);          // ref: const ResultWithText*
void ExceptionChain(TraceStream& out, const void* slot);  // value: const Exception*
void GuidRef(TraceStream& out, const void* slot);         // ref: 16 bytes
void Location(TraceStream& out, const void* slot);        // ref: const CheckLocation*
void SpecU32(TraceStream& out, const void* slot);         // ref: const FormattedU32*
void SpecU16(TraceStream& out, const void* slot);         // ref: const FormattedU16*
void WideText(TraceStream& out, const void* slot);        // value: const char16_t*
void WideTextRef(TraceStream& out, const void* slot);     // ref: const char16_t* const*
void NarrowRange(TraceStream& out, const void* slot);     // ref: const range_t<const char>*
void StdString(TraceStream& out, const void* slot);       // ref: const std::string*
}  // namespace trace_args

}  // namespace zyn::detail

#define ZYN_TRACE_CONCAT_INNER_(a, b) a##b
#define ZYN_TRACE_CONCAT_(a, b) ZYN_TRACE_CONCAT_INNER_(a, b)

// ZYN_TRACE(tracer, level) << item << ...;
//
// One trace record at `level` into `tracer` (ITracer* or objptr_t<ITracer>;
// null traces nothing). `tracer` and `level` are evaluated once; the items
// only when the tracer accepts the level. A single statement, safe inside an
// unbraced if/else.
#define ZYN_TRACE(tracer, level)                                                                       \
  for (::zyn::detail::TraceLevelTester zyn_trace_tester_((tracer), (level)); zyn_trace_tester_.Open(); \
       zyn_trace_tester_.Close())                                                                      \
  ::zyn::detail::TraceSubmitter(::zyn::detail::TraceFinalizer_Ignore(__FILE__, __LINE__)) <<=          \
      ::zyn::detail::TraceStreamProxy(zyn_trace_tester_.m_holder).GetStream()

// ZYN_TRACE_SCOPE(tracer, method) / ZYN_TRACE_SCOPE_ARG(tracer, method, argument)
//
// "=> method" at level 700 now and "<= method" when the enclosing scope ends
// (with the UTF-16 argument after a blank in the second form).
#define ZYN_TRACE_SCOPE(tracer, method) \
  const ::zyn::detail::ScopeTrace ZYN_TRACE_CONCAT_(zyn_scope_trace_, __LINE__)((tracer), (method))
#define ZYN_TRACE_SCOPE_ARG(tracer, method, argument) \
  const ::zyn::detail::ScopeTrace ZYN_TRACE_CONCAT_(zyn_scope_trace_, __LINE__)((tracer), (method), (argument))

// ZYN_CHECK_LOCATION(expression, condition): a zyn::detail::CheckLocation for
// the current file and line, with the two source texts.
#define ZYN_CHECK_LOCATION(expression, condition) \
  (::zyn::detail::CheckLocation{__FILE__, static_cast<uint32_t>(__LINE__), (expression), (condition)})
