// zyn/typed_stream/basic_values.cpp
//
// The typed stream's basic values: stream primitives and the stream varint,
// every value tag in both directions, string views, `any_t`, and the error
// lines of the walk.
#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "zyn/base/format.h"
#include "zyn/base/heap.h"
#include "zyn/base/trace.h"
#include "zyn/typed_stream/internal/walk.h"
#include "zyn/typed_stream/serializer.h"
#include "zyn/typed_stream/utf.h"
#include "zyn/typed_stream/value_ops.h"

namespace zyn {

using detail::typed_stream::Context;
using detail::typed_stream::NestedContext;

namespace {

using String8 = basic_string_t<char8_t>;
using String16 = basic_string_t<char16_t>;
using String32 = basic_string_t<char32_t>;

// A single IByteStream call moves at most this many bytes.
constexpr uint64_t kMaxTransfer = 0xFFFFFFFFu;

// Copies the bytes instead of dereferencing a cast pointer, so `object` needs no particular
// alignment and no aliasing rule is broken. T must be trivially copyable.
template <typename T>
T Load(const void* object) noexcept {
  T value;
  std::memcpy(&value, object, sizeof value);
  return value;
}
template <typename T>
void Store(void* object, T value) noexcept {
  std::memcpy(object, &value, sizeof value);
}

// Writes one error line: Error: `cause` while working on <path>: <code>.
template <typename Cause>
result_t ReportError(Context* context, const Cause& cause, result_t code) noexcept {
  // With the error level closed, nothing is formatted and only the code goes back. The code is
  // returned unchanged on both paths, so a caller can report and fail in a single return
  // statement.
  detail::TraceLevelTester tester(context->tracer, ITracer::tlERR);
  if (!tester.Open()) return code;
  detail::TraceStream out(tester.m_holder);
  out << "Error: `" << cause << "` while working on ";
  BinarySerializer3::AppendPath(out, context->path);
  out << ": " << ResultCode(code);
  out.Submit();
  return code;
}

// The text of a string kind as a range, for writing.
template <typename T>
range_t<const T> TextOf(const basic_string_t<T>& s) noexcept {
  return make_range(s.data(), s.size());
}
template <typename T>
range_t<const T> TextOf(const string_view_t<T>& v) noexcept {
  return make_range(v.data, static_cast<size_t>(v.size));
}

result_t WriteText(Context* context, range_t<const char8_t> text) {
  return BinarySerializer3::WriteNarrowText(context, text.begin(), text.size());
}
// Wide text is converted first, so the length in the stream counts UTF-8 bytes and not source
// units. One char16_t unit U+00E9 is written as 02 C3 A9.
result_t WriteText(Context* context, range_t<const char16_t> text) {
  const string_t utf8 = detail::Utf16ToUtf8(text);
  return BinarySerializer3::WriteNarrowText(context, utf8.data(), utf8.size());
}
result_t WriteText(Context* context, range_t<const char32_t> text) {
  const string_t utf8 = detail::Utf32ToUtf8(text);
  return BinarySerializer3::WriteNarrowText(context, utf8.data(), utf8.size());
}

// Reads the text of tag 7, 8 or 9 into `out` (process heap, no allocator).
// A conversion that runs out of memory gives eOutOfMemory.
result_t ReadText(Context* context, String8& out) { return BinarySerializer3::ReadNarrowString(context, &out); }
// The stream holds UTF-8 whatever the destination's unit width, so the text is read narrow and
// then converted. `out` is assigned only once both steps have succeeded.
result_t ReadText(Context* context, String16& out) {
  String8 utf8;
  const result_t r = BinarySerializer3::ReadNarrowString(context, &utf8);
  if (ZYN_FAILED(r)) return r;
  try {
    out = detail::Utf8ToUtf16(make_range(static_cast<const char8_t*>(utf8.data()), utf8.size()));
  } catch (...) {
    return eOutOfMemory;
  }
  return sOk;
}
result_t ReadText(Context* context, String32& out) {
  String8 utf8;
  const result_t r = BinarySerializer3::ReadNarrowString(context, &utf8);
  if (ZYN_FAILED(r)) return r;
  try {
    out = detail::Utf8ToUtf32(make_range(static_cast<const char8_t*>(utf8.data()), utf8.size()));
  } catch (...) {
    return eOutOfMemory;
  }
  return sOk;
}

// Reads a string into its destination: the destination's old buffer is
// released and it takes the new text (and no allocator).
template <typename S>
result_t ReadString(Context* context, void* object) {
  // Reading into a local keeps the destination's old text intact when the read or the conversion
  // fails.
  S text;
  const result_t r = ReadText(context, text);
  if (ZYN_FAILED(r)) return r;
  *static_cast<S*>(object) = std::move(text);
  return sOk;
}

// Picks the type description body by the width of the string's unit, so that the owned value made
// in ReadView is described as the same string type that was constructed in its block.
template <typename S>
const uint8_t* StringBody() noexcept {
  if constexpr (sizeof(typename S::value_type) == 1) {
    return kString8Body;
  } else if constexpr (sizeof(typename S::value_type) == 2) {
    return kString16Body;
  } else {
    return kString32Body;
  }
}

// A view: the text is read into a new heap string owned by the walk's
// owned-value list, and the view is pointed at it.
template <typename S>
result_t ReadView(Context* context, void* object) {
  using Unit = typename S::value_type;
  // Without a list to own the text the view would be left dangling, so the read is refused before
  // a byte is taken from the stream.
  if (context->ownedValues == nullptr) return eNotSupported;
  S text;
  const result_t r = ReadText(context, text);
  if (ZYN_FAILED(r)) return r;
  void* block = detail::ProcessHeapAlloc(sizeof(S));
  if (block == nullptr) return eOutOfMemory;
  S* owned = ::new (block) S(std::move(text));
  // From here the holder is responsible for the block and the string in it, so the failure return
  // below needs no cleanup of its own.
  OwnedValue holder(TypeDescription{nullptr, sizeof(S), 0, StringBody<S>(), 2}, block);
  if (!BinarySerializer3::AppendOwnedValue(*context->ownedValues, holder)) return eOutOfMemory;
  // The pointer is taken from the string in its final heap block, after the move. Taking it from
  // `text` would be wrong for short strings, whose characters may sit inside the string object
  // itself.
  detail::typed_stream::RecordPlace(context, object, owned->data());
  Store(object, string_view_t<Unit>{owned->data(), owned->size()});
  return sOk;
}

}  // namespace

// --- Stream primitives ----------------------------------------------------------

result_t BinarySerializer3::WriteAll(WalkContext* context, const void* data, uint64_t size) {
  // Repeats until everything is written, since a stream may accept less than it was offered. A
  // size of 0 succeeds without a Write call. A size of 0x100000001 is offered as 0xFFFFFFFF bytes
  // and, if those are all taken, then 2.
  IByteStream* stream = *context->stream;
  const auto* p = static_cast<const uint8_t*>(data);
  while (size != 0) {
    const auto chunk = static_cast<uint32_t>(std::min(size, kMaxTransfer));
    uint32_t done = 0;
    const result_t r = stream->Write(p, chunk, &done);
    if (ZYN_FAILED(r)) return r;
    // A successful call that moves nothing would otherwise keep this loop running forever.
    if (done == 0) return eBufferTooSmall;
    if (done > chunk) return eUnexpected;  // the stream claims more than it was given
    p += done;
    size -= done;
  }
  return sOk;
}

// The counterpart of WriteAll with the same chunking and the same treatment of short transfers.
// When it fails, the front of `buffer` may already have been overwritten.
result_t BinarySerializer3::ReadAll(WalkContext* context, void* buffer, uint64_t size) {
  IByteStream* stream = *context->stream;
  auto* p = static_cast<uint8_t*>(buffer);
  while (size != 0) {
    const auto chunk = static_cast<uint32_t>(std::min(size, kMaxTransfer));
    uint32_t done = 0;
    const result_t r = stream->Read(p, chunk, &done);
    if (ZYN_FAILED(r)) return r;
    if (done == 0) return eBufferTooSmall;
    // A larger count would wrap the unsigned `size` and carry `p` past the end of the buffer.
    if (done > chunk) return eUnexpected;
    p += done;
    size -= done;
  }
  return sOk;
}

result_t BinarySerializer3::ReadByte(WalkContext* context, uint8_t* out) { return ReadAll(context, out, 1); }

// Writes groups of seven bits, most significant first, with the high bit set on each byte but the
// last. The array is filled from its end because the lowest group is found first. For 300 the last
// byte is 2C and the one before it 82, so the stream gets 82 2C. Zero still takes one byte, and 64
// bits need at most ten.
result_t BinarySerializer3::WriteVarint(WalkContext* context, uint64_t value) {
  uint8_t bytes[10];
  size_t first = sizeof bytes - 1;
  bytes[first] = static_cast<uint8_t>(value & 0x7F);
  while ((value >>= 7) != 0) bytes[--first] = static_cast<uint8_t>((value & 0x7F) | 0x80);
  return WriteAll(context, bytes + first, sizeof bytes - first);
}

// Undoes WriteVarint: 82 2C gives (2 << 7) | 0x2C = 300. Leading zero groups are accepted, so 80
// 05 reads as 5. `*out` is set only when the closing byte has arrived.
result_t BinarySerializer3::ReadVarint(WalkContext* context, uint64_t* out) {
  uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    uint8_t b = 0;
    const result_t r = ReadByte(context, &b);
    if (ZYN_FAILED(r)) return r;
    // In a ten-byte varint the first group is shifted by 63 in total, so only its lowest bit
    // remains in the value.
    value = (value << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) {
      *out = value;
      return sOk;
    }
  }
  return eUnspecified;  // a 64-bit value never needs an 11th byte
}

// The form is a varint byte count followed by the bytes, with no terminator: "abc" becomes 03 61
// 62 63. An empty text is the single byte 00.
result_t BinarySerializer3::WriteNarrowText(WalkContext* context, const char8_t* data, uint64_t length) {
  const result_t r = WriteVarint(context, length);
  if (ZYN_FAILED(r)) return r;
  return WriteAll(context, data, length);
}

// Reads what WriteNarrowText writes. The text is collected in a local, so `*out` keeps its old
// content on every failure.
result_t BinarySerializer3::ReadNarrowString(WalkContext* context, string_t* out) {
  uint64_t n = 0;
  result_t r = ReadVarint(context, &n);
  if (ZYN_FAILED(r)) return r;
  if (n == UINT64_MAX) return eOutOfMemory;  // no room for the terminator
  string_t text;
  uint64_t have = 0;
  try {
    // Grow by at most what has arrived (and one step), so that a count alone
    // never claims a large buffer.
    while (have < n) {
      // The first chunk is at most one step S, and later ones can match what is already held. For
      // n = 10S the chunks are S, S, 2S, 4S and 2S, so a false count fails in ReadAll soon after
      // the real data ends.
      const uint64_t chunk = std::min(n - have, std::max(have, detail::typed_stream::kReadGrowthStep));
      text.resize(have + chunk);
      r = ReadAll(context, text.data() + have, chunk);
      if (ZYN_FAILED(r)) return r;
      have += chunk;
    }
  } catch (...) {
    return eOutOfMemory;
  }
  *out = std::move(text);
  return sOk;
}

// --- Basic values -----------------------------------------------------------------

result_t BinarySerializer3::WriteBasicValue(uint32_t tag, WalkContext* context, const void* object) {
  switch (static_cast<ValueTag>(tag)) {
    case ValueTag::Void:
      return sOk;
    case ValueTag::Unit8:
    case ValueTag::Int8:
    case ValueTag::UInt8:
    case ValueTag::Bool:
      return WriteAll(context, object, 1);
    // Two-byte values are copied in memory order and not as varints, and ReadBasicValue reads them
    // back the same way.
    case ValueTag::Unit16:
    case ValueTag::Int16:
    case ValueTag::UInt16:
      return WriteAll(context, object, 2);
    // Signed values travel as their unsigned bit pattern, with no zigzag step. An Int32 of 5 takes
    // one byte, while -1 becomes 0xFFFFFFFF and takes five: 8F FF FF FF 7F.
    case ValueTag::Unit32:
    case ValueTag::Int32:
    case ValueTag::UInt32:
      return WriteVarint(context, Load<uint32_t>(object));
    // The same encoding over the full width, so a small value takes one byte and any negative
    // Int64 takes ten.
    case ValueTag::Int64:
    case ValueTag::UInt64:
    case ValueTag::Value64:
      return WriteVarint(context, Load<uint64_t>(object));
    case ValueTag::Value128:
      return WriteAll(context, object, 16);
    case ValueTag::String8:
      return WriteText(context, TextOf(*static_cast<const String8*>(object)));
    case ValueTag::String16:
      return WriteText(context, TextOf(*static_cast<const String16*>(object)));
    case ValueTag::String32:
      return WriteText(context, TextOf(*static_cast<const String32*>(object)));
    case ValueTag::View8:
      return WriteText(context, TextOf(Load<string_view_t<char8_t>>(object)));
    case ValueTag::View16:
      return WriteText(context, TextOf(Load<string_view_t<char16_t>>(object)));
    case ValueTag::View32:
      return WriteText(context, TextOf(Load<string_view_t<char32_t>>(object)));
    case ValueTag::Any:
      return WriteAny(context, static_cast<const any_t*>(object));
    default:
      return ReportUnknownType(context);
  }
}

// The cases must mirror WriteBasicValue tag by tag, because the stream carries no tag here and a
// mismatch would shift everything read after it.
result_t BinarySerializer3::ReadBasicValue(uint32_t tag, WalkContext* context, void* object) {
  switch (static_cast<ValueTag>(tag)) {
    case ValueTag::Void:
      return sOk;
    case ValueTag::Unit8:
    case ValueTag::Int8:
    case ValueTag::UInt8:
    case ValueTag::Bool: {
      uint8_t b = 0;
      const result_t r = ReadByte(context, &b);
      if (ZYN_FAILED(r)) return r;
      // Any nonzero byte becomes 1, because a bool object holding another bit pattern is not a
      // valid bool.
      if (static_cast<ValueTag>(tag) == ValueTag::Bool) b = b != 0 ? 1 : 0;
      *static_cast<uint8_t*>(object) = b;
      return sOk;
    }
    case ValueTag::Unit16:
    case ValueTag::Int16:
    case ValueTag::UInt16: {
      // Read into a local first, so a stream that ends after one byte leaves the object unchanged.
      uint8_t bytes[2];
      const result_t r = ReadAll(context, bytes, sizeof bytes);
      if (ZYN_FAILED(r)) return r;
      std::memcpy(object, bytes, sizeof bytes);
      return sOk;
    }
    case ValueTag::Unit32:
    case ValueTag::Int32:
    case ValueTag::UInt32: {
      uint64_t v = 0;
      const result_t r = ReadVarint(context, &v);
      if (ZYN_FAILED(r)) return r;
      Store(object, static_cast<uint32_t>(v));  // higher groups are cut
      return sOk;
    }
    case ValueTag::Int64:
    case ValueTag::UInt64:
    case ValueTag::Value64: {
      uint64_t v = 0;
      const result_t r = ReadVarint(context, &v);
      if (ZYN_FAILED(r)) return r;
      Store(object, v);
      return sOk;
    }
    // This reads straight into the object, so a failure part way can leave some of the 16 bytes
    // replaced.
    case ValueTag::Value128:
      return ReadAll(context, object, 16);
    case ValueTag::String8:
      return ReadString<String8>(context, object);
    case ValueTag::String16:
      return ReadString<String16>(context, object);
    case ValueTag::String32:
      return ReadString<String32>(context, object);
    case ValueTag::View8:
      return ReadView<String8>(context, object);
    case ValueTag::View16:
      return ReadView<String16>(context, object);
    case ValueTag::View32:
      return ReadView<String32>(context, object);
    case ValueTag::Any:
      return ReadAny(context, static_cast<any_t*>(object));
    default:
      return ReportUnknownType(context);
  }
}

// Writes the elements back to back, without a count, and stops at the first failure. A zero stride
// writes nothing, where it would otherwise loop forever. A tail shorter than one stride is left
// out: 10 bytes with a stride of 4 give two elements.
result_t BinarySerializer3::WriteBasicRange(uint32_t tag, WalkContext* context, const ElementRange* range) {
  const uint64_t stride = range->element->size;
  for (const uint8_t* item = range->begin; stride != 0 && static_cast<uint64_t>(range->end - item) >= stride;
       item += stride) {
    const result_t r = WriteBasicValue(tag, context, item);
    if (ZYN_FAILED(r)) return r;
  }
  return sOk;
}

// Fills a range whose length is already fixed by the caller, under the same bounds as
// WriteBasicRange. Elements read before a failure keep their new values.
result_t BinarySerializer3::ReadBasicRange(uint32_t tag, WalkContext* context, ElementRange* range) {
  const uint64_t stride = range->element->size;
  for (uint8_t* item = range->begin; stride != 0 && static_cast<uint64_t>(range->end - item) >= stride;
       item += stride) {
    detail::typed_stream::CountVisit(context);
    const result_t r = ReadBasicValue(tag, context, item);
    if (ZYN_FAILED(r)) return r;
  }
  return sOk;
}

// --- any_t ------------------------------------------------------------------------

result_t BinarySerializer3::WriteAny(WalkContext* context, const any_t* value) {
  result_t r = WriteVarint(context, value->serid);
  if (ZYN_FAILED(r)) return r;
  // A held value without its object cannot be written.
  if (value->value.object == nullptr && value->value.description.size != 0) return ReportUnknownType(context);
  // Adds a path node for the held value, so an error inside it is reported as lying within
  // `any_t::value()`.
  NestedContext nested(context, "any_t::value()", 0);
  r = WriteValue(value->value.description, nested.get(), value->value.object);
  return ZYN_FAILED(r) ? r : sOk;
}

// Reads the id, looks up its type, builds a fresh object of that type and reads into it. `*value`
// changes only for an empty value or after a complete read; on failure it keeps its former object
// and id.
result_t BinarySerializer3::ReadAny(WalkContext* context, any_t* value) {
  uint64_t id = 0;
  result_t r = ReadVarint(context, &id);
  if (ZYN_FAILED(r)) return r;
  const auto serid = static_cast<uint32_t>(id);
  if (serid == 0) {
    value->reset();  // the stream holds an empty value
    return sOk;
  }
  // An id can only be resolved through a provider, so a missing provider is reported just like an
  // id the provider does not know.
  if (context->typeProvider == nullptr) return ReportUnknownTypeId(context, serid);
  const TypeDescriptionRecord found = context->typeProvider->GetTypeDescription(serid);
  if (!found.found) return ReportUnknownTypeId(context, serid);
  OwnedValue fresh;
  // Asked before the object is created, so a type that is turned down here costs no allocation.
  if (!detail::typed_stream::ReaderMayAllocate(found.description)) return eOutOfMemory;
  if (!detail::ResetOwnedValue(fresh, found.description)) return eOutOfMemory;
  // The depth rises by one for each any_t held inside another, since such nesting is decided by
  // the stream.
  NestedContext nested(context, "any_t::value()", context->depth + 1);
  r = ReadValue(found.description, nested.get(), fresh.object);
  if (ZYN_FAILED(r)) return r;  // `fresh` destroys the partly read value
  value->value.swap(fresh);     // the former value leaves with `fresh`
  value->serid = serid;
  return sOk;
}

// --- Error lines --------------------------------------------------------------------

void BinarySerializer3::AppendPath(detail::TraceStream& out, const PathNode* path) noexcept {
  // Walks from the innermost node outwards, which gives text such as `any_t::value()` of
  // `user-defined value`. A null path gives just the closing part.
  for (const PathNode* node = path; node != nullptr; node = node->parent) {
    out << "`" << node->name << "` of ";
  }
  out << "`user-defined value`";
}

// Returns eNotImplemented, unlike the other reports below, which return eInvalidType.
result_t BinarySerializer3::ReportExternalType(WalkContext* context, uint32_t typeId) {
  return ReportError(context, typeId, eNotImplemented);
}

result_t BinarySerializer3::ReportIndirectionStreamValid(WalkContext* context) {
  return ReportError(context, "invalid indirection (in stream: valid ptr, in object: nullptr or const)", eInvalidType);
}

result_t BinarySerializer3::ReportIndirectionStreamNull(WalkContext* context) {
  return ReportError(context, "invalid indirection (in stream: nullptr, in object: valid ptr)", eInvalidType);
}

result_t BinarySerializer3::ReportUnknownType(WalkContext* context) {
  return ReportError(context, "unknown type", eInvalidType);
}

result_t BinarySerializer3::ReportUnknownTypeId(WalkContext* context, uint32_t serid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char cause[] = "typeid:00000000";
  // Eight hex digits are written over the zeros after the seven characters of "typeid:", highest
  // digit first with shifts from 28 down to 0. A serid of 0x1A2B gives typeid:00001a2b. No
  // allocation is needed on this error path.
  for (int i = 0; i < 8; ++i) cause[7 + i] = kDigits[(serid >> (28 - 4 * i)) & 0xF];
  // The text lives in this function's frame, which is enough because ReportError submits the line
  // before it returns.
  return ReportError(context, static_cast<const char*>(cause), eInvalidType);
}

}  // namespace zyn
