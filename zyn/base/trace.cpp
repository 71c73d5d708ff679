// zyn/base/trace.cpp
//
// The trace stream's record growth and items, UTF-8 encoding of UTF-16 text,
// scope marks, exception chains and deferred records over formatter chains.
#include "zyn/base/trace.h"

#include <algorithm>
#include <cstring>

#include "platform/win/core/utf8.h"
#include "zyn/base/exception.h"

namespace zyn::text {

// Formats trace items as UTF-8 text straight into a buffer the tracer lends, and hands that buffer
// back once. Each stream operator turns its item into bytes through a padded, a raw or a UTF-16
// writer; these writers get their space from Extend, which has Reserve enlarge the record through
// the tracer when it is full. An item is therefore either written whole or dropped. Stream and
// holder both keep the buffer pointer, and growth and submission must update the two together.
// Flags, fill and a pending width stay in the stream between items. Scope marks and deferred
// formatter chains are further ways into the same stream.
size_t EncodeUtf8(char32_t cp, char* out) noexcept { return win::utf::EncodeUtf8(cp, reinterpret_cast<char8_t*>(out)); }

namespace {

// The code point starting at text[i] and the units it takes; a lone
// surrogate is kept, to be encoded on its own.
char32_t CodePointAt(const char16_t* text, size_t units, size_t i, size_t& taken) noexcept {
  const char16_t* p = text + i;
  // The step moves p past what it decoded, and that distance becomes `taken`. The pair D83D DE00
  // gives one code point and taken = 2; a D83D with no trail after it gives itself and taken = 1.
  const char32_t cp = win::utf::DecodeUtf16Step(p, text + units, win::utf::LoneSurrogate::kKeep);
  taken = static_cast<size_t>(p - (text + i));
  return cp;
}

}  // namespace

size_t Utf16ToUtf8Length(const char16_t* text, size_t units) noexcept {
  size_t bytes = 0;
  // Steps by code point, not by unit. EncodeUtf16 walks the text the same way, and the two must
  // stay in step because the encoder writes into space of exactly this size.
  for (size_t i = 0; i < units;) {
    size_t taken = 0;
    bytes += Utf8Length(CodePointAt(text, units, i, taken));
    i += taken;
  }
  return bytes;
}

namespace {

// Encodes units already measured by Utf16ToUtf8Length into `out`.
char* EncodeUtf16(const char16_t* text, size_t units, char* out) noexcept {
  // Does no bounds check of its own: the caller must have reserved the measured byte count.
  // Returns the end of the text so that padding can follow it.
  for (size_t i = 0; i < units;) {
    size_t taken = 0;
    out += EncodeUtf8(CodePointAt(text, units, i, taken), out);
    i += taken;
  }
  return out;
}

}  // namespace
}  // namespace zyn::text

namespace zyn::detail {

namespace {

// Shared by the narrow and the UTF-16 overloads, so that a null text looks the same from both.
constexpr std::string_view kNull = "(null)";
constexpr char kLowerHex[] = "0123456789abcdef";

// Reads a value of type T from an 8-byte argument slot.
template <typename T>
T ReadSlot(const void* slot) noexcept {
  // Copying avoids alignment and aliasing trouble in reading a slot as another type. T must be
  // trivially copyable and at most 8 bytes; a smaller T takes the first bytes of the slot, which
  // are the low ones on a little-endian machine.
  T value;
  std::memcpy(&value, slot, sizeof value);
  return value;
}

// "0x" and the hexadecimal digits of `value`, no zero fill.
void WriteHexNoFill(TraceStream& out, uint64_t value) noexcept {
  // Room for "0x" and the 16 digits of a full 64-bit value, filled from the end backwards.
  char digits[18];
  char* p = digits + sizeof digits;
  // Testing after the first digit makes zero come out as "0x0" rather than a bare "0x".
  do {
    *--p = kLowerHex[value & 0xF];
    value >>= 4;
  } while (value != 0);
  *--p = 'x';
  *--p = '0';
  // The raw Write neither uses nor resets the width, so a pending setw passes over this item to
  // the next padded one.
  out.Write(std::string_view(p, static_cast<size_t>(digits + sizeof digits - p)));
}

// `label` and the 8 zero-filled lower-case hexadecimal digits of `value`.
void WriteLabeledHex8(TraceStream& out, std::string_view label, uint32_t value) noexcept {
  char digits[8];
  // The shift runs from 28 down to 0, highest digit first: 0x1a2b becomes "00001a2b".
  for (int i = 0; i < 8; ++i) digits[i] = kLowerHex[(value >> (28 - 4 * i)) & 0xF];
  out.Write(label);
  out.Write(std::string_view(digits, sizeof digits));
}

}  // namespace

// ---------------------------------------------------------------------------
// Record growth.

bool TraceStream::Reserve(size_t n) noexcept {
  // A failed enlargement is final: without the m_failed test a later, shorter item could still fit
  // and leave a gap in the middle of the text.
  if (m_buffer == nullptr || m_failed) return false;
  // Keeps the sum below from wrapping to a small number that would seem to fit. m_failed stays
  // false here, so later items can still be written.
  if (n > SIZE_MAX - m_length) return false;  // the item is dropped
  const size_t needed = m_length + n;
  if (needed <= m_capacity) return true;
  const size_t doubled = m_capacity > SIZE_MAX / 2 ? SIZE_MAX : 2 * m_capacity;
  // Doubling keeps the number of enlargements low, while a large item gets its full size at once.
  // With 500 of 512 bytes used, 20 more give max(520, 1024) = 1024, and 2000 more give max(2500,
  // 1024) = 2500.
  const size_t size = std::max(needed, doubled);
  const result_t r = m_holder.m_tracer->ReserveRecord(ITracer::tlANY, &m_holder.m_buffer, size);
  // The tracer may have moved or dropped the record, so the stream's copy is refreshed before the
  // result is looked at. A pointer obtained from an earlier Extend must not be used after this.
  m_buffer = m_holder.m_buffer;
  if (r != 0 || m_buffer == nullptr) {
    // The tracer frees the record when it cannot enlarge it, so the text so
    // far is gone. Opening a new record here would submit it at another
    // level, so the rest of the statement writes nothing and nothing is
    // submitted. (A tracer that kept the record despite failing gets it back
    // with the text written before.)
    m_failed = true;
    return false;
  }
  // Set only after success, so that m_capacity never exceeds what the tracer granted.
  m_capacity = size;
  return true;
}

// The length grows only once the space is there, so a failed call leaves it at the text already
// written. The new bytes are uninitialized until the caller fills them.
char* TraceStream::Extend(size_t n) noexcept {
  if (!Reserve(n)) return nullptr;
  char* at = m_buffer + m_length;
  m_length += n;
  return at;
}

// Both pointers are cleared before the tracer is called. That makes a second call harmless,
// including the one the destructor would otherwise make after a normal submission.
void TraceStream::Submit() noexcept {
  char* buffer = m_holder.m_buffer;
  m_holder.m_buffer = nullptr;
  m_buffer = nullptr;
  if (buffer != nullptr && m_holder.m_tracer != nullptr) {
    (void)m_holder.m_tracer->SubmitRecord(buffer, m_length);
  }
}

// ---------------------------------------------------------------------------
// Writers.

void TraceStream::Write(std::string_view bytes) noexcept {
  if (bytes.empty()) return;
  char* p = Extend(bytes.size());
  if (p != nullptr) std::memcpy(p, bytes.data(), bytes.size());
}

void TraceStream::WritePadded(std::string_view prefix, std::string_view text) noexcept {
  const size_t used = prefix.size() + text.size();
  // A zero or negative width means no padding, and a width smaller than the item never cuts it.
  // Comparing before subtracting keeps the unsigned difference from wrapping.
  const size_t pad = m_width > 0 && static_cast<size_t>(m_width) > used ? static_cast<size_t>(m_width) - used : 0;
  // Reset before the early return, so that an empty item or one that finds no room uses up the
  // width too.
  m_width = 0;
  if (used + pad == 0) return;
  // Left wins if both flags are set. With width 8, prefix "0x" and text "1f", the padding is 4:
  // "0x1f" then four fills for left, "0x", four fills, "1f" for internal, otherwise four fills
  // then "0x1f".
  const PadPlace place = (m_flags & fmt::kLeft)       ? PadPlace::kAfter
                         : (m_flags & fmt::kInternal) ? PadPlace::kBetween
                                                      : PadPlace::kBefore;
  WritePadded(prefix, text, pad, m_fill, place);
}

void TraceStream::WritePadded(std::string_view prefix, std::string_view text, size_t pad, char fill,
                              PadPlace place) noexcept {
  // One extension for all three parts, so a prefix or padding is never left behind without its
  // text.
  char* p = Extend(prefix.size() + text.size() + pad);
  if (p == nullptr) return;
  auto put = [&p](std::string_view s) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  auto put_pad = [&p, pad, fill] {
    std::memset(p, fill, pad);
    p += pad;
  };
  switch (place) {
    case PadPlace::kBefore:
      put_pad();
      put(prefix);
      put(text);
      break;
    case PadPlace::kBetween:
      put(prefix);
      put_pad();
      put(text);
      break;
    case PadPlace::kAfter:
    default:
      put(prefix);
      put(text);
      put_pad();
      break;
  }
}

void TraceStream::WriteUtf16(const char16_t* text, size_t units) noexcept {
  // Padding counts UTF-16 units while the space is counted in bytes. One U+00E9 at width 5 gets 4
  // fills and takes 2 bytes, so 6 bytes are reserved.
  const size_t pad = m_width > 0 && static_cast<size_t>(m_width) > units ? static_cast<size_t>(m_width) - units : 0;
  m_width = 0;
  // Measured once, reserved once, encoded in place.
  const size_t bytes = text::Utf16ToUtf8Length(text, units);
  if (bytes + pad == 0) return;
  char* p = Extend(bytes + pad);
  if (p == nullptr) return;
  // Only the left flag matters here: there is no prefix to split from, so internal pads in front
  // like right.
  if (m_flags & fmt::kLeft) {
    p = text::EncodeUtf16(text, units, p);
    std::memset(p, m_fill, pad);
  } else {
    std::memset(p, m_fill, pad);
    text::EncodeUtf16(text, units, p + pad);
  }
}

void TraceStream::WriteUnsigned(uint64_t value) noexcept {
  const uint32_t r = radix();
  // The longest case is octal, where a 64-bit value needs 22 digits.
  char digits[24];
  char* p = digits + sizeof digits;
  do {
    *--p = kLowerHex[value % r];
    value /= r;
  } while (value != 0);
  std::string_view prefix;
  // The prefix goes by radix alone, so zero is written as "0x0" in hexadecimal and "00" in octal.
  // It is passed separately so that internal padding can go between it and the digits.
  if (m_flags & fmt::kShowBase) prefix = r == 16 ? "0x" : r == 8 ? "0" : "";
  WritePadded(prefix, std::string_view(p, static_cast<size_t>(digits + sizeof digits - p)));
}

// ---------------------------------------------------------------------------
// Items.

TraceStream& TraceStream::operator<<(const char* text) noexcept {
  // The null test must come first, since building a string_view from a null pointer is undefined.
  WritePadded({}, text == nullptr ? kNull : std::string_view(text));
  return *this;
}

TraceStream& TraceStream::operator<<(const char8_t* text) noexcept {
  return *this << reinterpret_cast<const char*>(text);
}

TraceStream& TraceStream::operator<<(std::string_view text) noexcept {
  WritePadded({}, text);
  return *this;
}

TraceStream& TraceStream::operator<<(std::u8string_view text) noexcept {
  WritePadded({}, std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  return *this;
}

TraceStream& TraceStream::operator<<(range_t<const char> text) noexcept {
  WritePadded({}, std::string_view(text.data(), text.size()));
  return *this;
}

TraceStream& TraceStream::operator<<(range_t<const char8_t> text) noexcept {
  WritePadded({}, std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  return *this;
}

TraceStream& TraceStream::operator<<(char c) noexcept {
  // The view points at the parameter itself, which is enough because the byte is copied before the
  // call returns.
  WritePadded({}, std::string_view(&c, 1));
  return *this;
}

TraceStream& TraceStream::operator<<(const char16_t* text) noexcept {
  if (text == nullptr) {
    WritePadded({}, kNull);
  } else {
    WriteUtf16(text, std::char_traits<char16_t>::length(text));
  }
  return *this;
}

TraceStream& TraceStream::operator<<(std::u16string_view text) noexcept {
  WriteUtf16(text.data(), text.size());
  return *this;
}

TraceStream& TraceStream::operator<<(range_t<const char16_t> text) noexcept {
  WriteUtf16(text.data(), text.size());
  return *this;
}

TraceStream& TraceStream::operator<<(unsigned int value) noexcept {
  WriteUnsigned(value);
  return *this;
}

TraceStream& TraceStream::operator<<(unsigned long value) noexcept {
  WriteUnsigned(value);
  return *this;
}

TraceStream& TraceStream::operator<<(unsigned long long value) noexcept {
  WriteUnsigned(static_cast<uint64_t>(value));
  return *this;
}

TraceStream& TraceStream::operator<<(int value) noexcept {
  FormatInt(*this, static_cast<int32_t>(value));
  return *this;
}

TraceStream& TraceStream::operator<<(long value) noexcept {
  // long is 32 bits on some platforms and 64 on others, so it is widened to be handled alike on
  // both.
  FormatInt(*this, static_cast<int64_t>(value));
  return *this;
}

TraceStream& TraceStream::operator<<(long long value) noexcept {
  FormatInt(*this, static_cast<int64_t>(value));
  return *this;
}

TraceStream& TraceStream::operator<<(const void* pointer) noexcept {
  // A null pointer is written as "0x0", not "(null)". A char pointer picks a text overload
  // instead, so cast it to const void* to trace its address.
  WriteHexNoFill(*this, reinterpret_cast<uintptr_t>(pointer));
  return *this;
}

TraceStream& TraceStream::operator<<(const ResultWithText& result) noexcept {
  WriteResultCode(*this, result);
  return *this;
}

TraceStream& TraceStream::operator<<(const Guid& guid) noexcept {
  WriteGuid(*this, guid.bytes);
  return *this;
}

TraceStream& TraceStream::operator<<(const CheckLocation& location) noexcept {
  WriteCheckLocation(*this, location);
  return *this;
}

TraceStream& TraceStream::operator<<(const Exception& exception) noexcept {
  WriteExceptionChain(*this, exception);
  return *this;
}

TraceStream& TraceStream::operator<<(const FormattedU32& item) noexcept {
  FormatUnsigned(*this, item);
  return *this;
}

TraceStream& TraceStream::operator<<(const FormattedU16& item) noexcept {
  FormatUnsigned(*this, item);
  return *this;
}

TraceStream& TraceStream::operator<<(std::ios_base& (*manipulator)(std::ios_base&)) noexcept {
  using Manipulator = std::ios_base& (*)(std::ios_base&);
  struct Known {
    Manipulator manipulator;
    fmt::TraceFlag flag;
  };
  // Function addresses are matched one by one and mapped to the stream's own flags, whose values
  // differ from the library's.
  const Known known[] = {
      {&std::dec, fmt::dec},           {&std::oct, fmt::oct},     {&std::hex, fmt::hex},
      {&std::showbase, fmt::showbase}, {&std::left, fmt::left},   {&std::right, fmt::right},
      {&std::internal, fmt::internal}, {&std::fixed, fmt::fixed}, {&std::scientific, fmt::scientific},
  };
  for (const Known& k : known) {
    // Going through the flag operator clears the rest of the group, so std::hex replaces dec
    // instead of joining it.
    if (k.manipulator == manipulator) return *this << k.flag;
  }
  return *this;
}

void WriteCheckLocation(TraceStream& out, const CheckLocation& location) noexcept {
  out << location.file << ":" << location.line << "(" << location.expression << "),(" << location.condition
      << ") failed: ";
}

void WriteExceptionChain(TraceStream& out, const Exception& exception) noexcept {
  for (const Exception* e = &exception; e != nullptr; e = e->GetNested()) {
    if (e != &exception) out.Write(";");
    // Ends the walk early, since building and converting further display texts would be wasted
    // work.
    if (out.data() == nullptr) return;  // the record is gone
    // Building the text can throw, and this function is noexcept, so an escaping exception would
    // end the process. Catching inside the loop also lets the remaining nested exceptions be
    // written.
    try {
      const wstring_t display = e->GetDisplayText();
      string_t narrow;
      if (ZYN_SUCCEEDED(text::Utf16ToNarrow(make_range(display.data(), display.size()), narrow))) {
        out.Write(std::string_view(reinterpret_cast<const char*>(narrow.data()), narrow.size()));
        // Skips the error text below, which is reached by both a failed conversion and a caught
        // exception.
        continue;
      }
    } catch (...) {
    }
    out.Write("<Exception display text conversion error>");
  }
}

// ---------------------------------------------------------------------------
// Scope marks.

ScopeTrace::ScopeTrace(ITracer* tracer, const char* method) noexcept
    : m_tracer(tracer), m_method(method), m_argument(nullptr), m_hasArgument(false) {
  Write(m_tracer, "=>", m_method, nullptr, false);
}

ScopeTrace::ScopeTrace(ITracer* tracer, const char* method, const char16_t* argument) noexcept
    : m_tracer(tracer), m_method(method), m_argument(argument), m_hasArgument(true) {
  // The flag is true even for a null argument, which is then written as "(null)" instead of being
  // left out.
  Write(m_tracer, "=>", m_method, m_argument, true);
}

// Runs on every way out of the scope, including an exception. The mark is a separate record with
// its own level test, so an entry mark can appear without its exit mark if the tracer's level
// changes meanwhile.
ScopeTrace::~ScopeTrace() { Write(m_tracer, "<=", m_method, m_argument, m_hasArgument); }

void ScopeTrace::Write(ITracer* tracer, const char* mark, const char* method, const char16_t* argument,
                       bool has_argument) noexcept {
  ZYN_TRACE(tracer, ITracer::tlINF) << mark << " " << method << (has_argument ? " " : "")
                                    << (has_argument ? argument : u"");
}

// ---------------------------------------------------------------------------
// Deferred records.

void WriteTraceRecord(TraceHolder& holder, uint64_t* block, const TraceArg* head) noexcept {
  try {
    // If a formatter throws, unwinding destroys the stream, whose destructor hands the tracer the
    // text written so far.
    TraceStream stream(holder);
    size_t n = 0;
    for (const TraceArg* node = head; node != nullptr && node->formatter != nullptr; node = node->next) {
      // The chain can only be followed forwards but must be applied backwards, so the scratch half
      // of the block serves as a stack. A chain longer than that half would overwrite the
      // arguments.
      block[n++] = reinterpret_cast<uintptr_t>(node->formatter);
    }
    for (size_t k = 0; k < n; ++k) {
      // With a chain C, B, A the scratch slots 0 to 2 hold C, B, A. A is then applied to slot 3, B
      // to slot 4 and C to slot 5, so the head of the chain writes the last item.
      const auto formatter = reinterpret_cast<TraceArgFormatter>(static_cast<uintptr_t>(block[n - 1 - k]));
      formatter(stream, &block[n + k]);
    }
    stream.Submit();
  } catch (...) {
  }
}

namespace trace_args {

void NarrowText(TraceStream& out, const void* slot) { out << ReadSlot<const char*>(slot); }
// Reads twice: the slot gives the address of a pointer variable, and that gives the text. The
// variable must still be alive when the record is written.
void NarrowTextRef(TraceStream& out, const void* slot) { out << *ReadSlot<const char* const*>(slot); }
void U16(TraceStream& out, const void* slot) { out.WriteUnsigned(ReadSlot<uint16_t>(slot)); }
void U32(TraceStream& out, const void* slot) { out.WriteUnsigned(ReadSlot<uint32_t>(slot)); }
void U64(TraceStream& out, const void* slot) { out.WriteUnsigned(ReadSlot<uint64_t>(slot)); }
void U32Ref(TraceStream& out, const void* slot) { out.WriteUnsigned(*ReadSlot<const uint32_t*>(slot)); }
void U64Ref(TraceStream& out, const void* slot) { out.WriteUnsigned(*ReadSlot<const uint64_t*>(slot)); }
void I32(TraceStream& out, const void* slot) { FormatInt(out, ReadSlot<int32_t>(slot)); }
void I32Ref(TraceStream& out, const void* slot) { FormatInt(out, *ReadSlot<const int32_t*>(slot)); }
void Pointer(TraceStream& out, const void* slot) { WriteHexNoFill(out, ReadSlot<uintptr_t>(slot)); }
void U64HexRef(TraceStream& out, const void* slot) { WriteHexNoFill(out, *ReadSlot<const uint64_t*>(slot)); }
// Reads just the first four bytes at the address, as one 32-bit number, so its digits follow the
// machine's byte order.
void Iid(TraceStream& out, const void* slot) { WriteLabeledHex8(out, "iid:", *ReadSlot<const uint32_t*>(slot)); }
void Clsid(TraceStream& out, const void* slot) { WriteLabeledHex8(out, "clsid=0x", *ReadSlot<const uint32_t*>(slot)); }
void Result(TraceStream& out, const void* slot) { WriteResultCode(out, *ReadSlot<const ResultWithText*>(slot)); }
void ExceptionChain(TraceStream& out, const void* slot) { WriteExceptionChain(out, *ReadSlot<const Exception*>(slot)); }
// The slot's address goes on without being dereferenced, because WriteGuid takes the bytes
// themselves.
void GuidRef(TraceStream& out, const void* slot) { WriteGuid(out, ReadSlot<const void*>(slot)); }
void Location(TraceStream& out, const void* slot) { WriteCheckLocation(out, *ReadSlot<const CheckLocation*>(slot)); }
void SpecU32(TraceStream& out, const void* slot) { FormatUnsigned(out, *ReadSlot<const FormattedU32*>(slot)); }
void SpecU16(TraceStream& out, const void* slot) { FormatUnsigned(out, *ReadSlot<const FormattedU16*>(slot)); }
void WideText(TraceStream& out, const void* slot) { out << ReadSlot<const char16_t*>(slot); }
void WideTextRef(TraceStream& out, const void* slot) { out << *ReadSlot<const char16_t* const*>(slot); }
void NarrowRange(TraceStream& out, const void* slot) {
  const auto* range = ReadSlot<const range_t<const char>*>(slot);
  // Written raw, so a pending width is neither applied nor used up, unlike the same range sent
  // through the stream operator.
  out.Write(std::string_view(range->data(), range->size()));
}
void StdString(TraceStream& out, const void* slot) { out.Write(*ReadSlot<const std::string*>(slot)); }

}  // namespace trace_args

}  // namespace zyn::detail
