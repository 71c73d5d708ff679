/*
 * Moves strings, byte blocks and plain values between memory and the binary stream, and decides
 * from a field record whether a member can go that way. A caller first asks DirectKind,
 * DirectObject, PointeeKind or IsNoValueMember; a kind so found goes to WriteDirect or ReadDirect,
 * which hand strings on to the narrow and wide functions. The writer and reader of a form must
 * change together: `strm` alters both the count and the units, and these functions write no mark
 * of the form used. The readers hold a count against the bytes left before they allocate or copy.
 * Buffers belong to the caller; the shared state is the direct-member switch.
 */
#include "zyn/serialization/internal/binary_values.h"

#include <atomic>
#include <cstring>

#include "platform/win/core/utf8.h"
#include "zyn/base/string.h"
#include "zyn/base/vector.h"
#include "zyn/serialization/binary_serializer.h"

namespace zyn {

namespace detail {

namespace binary_values {
// While this is off, DirectKind, DirectObject and IsNoValueMember answer 0, null and false, which
// sends members to the serializer base's walk. Relaxed order is enough because the flag guards no
// other data.
std::atomic<bool> g_direct_members{true};
}  // namespace binary_values

using binary_values::g_direct_members;

void TEST_SetBinaryDirectMembers(bool on) noexcept { g_direct_members.store(on, std::memory_order_relaxed); }
bool TEST_DirectMembersEnabled() noexcept { return g_direct_members.load(std::memory_order_relaxed); }

}  // namespace detail

namespace detail::binary_values {

// ---------------------------------------------------------------------------
// Strings.

result_t WriteNarrow(OutputBuffer& out, const char8_t* text, uint64_t length, bool strm) noexcept {
  // Tested before the pointer, so a null text of length 0 is a valid empty string. In "strm" form
  // too it is the single byte 0, without a terminating NUL.
  if (length == 0) return out.WriteByte(0);
  if (text == nullptr) return eInvalidArgument;
  // "abc" has count 3, or 4 in "strm" form, where the NUL written at the end is counted.
  const uint64_t count = strm ? length + 1 : length;
  if (count > kMaxLength) return eInvalidArgument;
  if (const result_t r = out.WriteVarint(count); ZYN_FAILED(r)) return r;
  if (const result_t r = out.Write(text, length); ZYN_FAILED(r)) return r;
  return strm ? out.WriteByte(0) : sOk;
}

result_t WriteWide(OutputBuffer& out, const char16_t* text, uint64_t length, bool strm) noexcept {
  if (length == 0) return out.WriteByte(0);
  if (text == nullptr) return eInvalidArgument;
  // The "strm" count is the size of the text in UTF-16 bytes with its NUL, not the number of bytes
  // that follow: "ab" gives 6, and ReadWide gets its 3 units back as 6 / 2.
  const uint64_t count = strm ? 2 * length + 2 : length;
  // The length is tested by itself because 2 * length + 2 can wrap: a length of 2^63 would give a
  // count of 2 and pass the second test.
  if (length > kMaxLength || count > kMaxLength) return eInvalidArgument;
  if (const result_t r = out.WriteVarint(count); ZYN_FAILED(r)) return r;
  for (uint64_t i = 0; i < length; ++i) {
    // Three bytes hold a 16-bit unit in both forms: three varint groups carry 21 bits, and UTF-8
    // needs at most three bytes up to 0xFFFF.
    uint8_t bytes[3];
    // "strm" text is per unit: each unit as UTF-8 on its own (surrogates too),
    // the form the "strm" reader decodes.
    const uint32_t n = strm ? static_cast<uint32_t>(win::utf::EncodeUtf16UnitUtf8(text[i], bytes))
                            : binary::EncodeVarint(text[i], bytes);
    if (const result_t r = out.Write(bytes, n); ZYN_FAILED(r)) return r;
  }
  return strm ? out.WriteByte(0) : sOk;
}

result_t ReadNarrow(InputBuffer& in, bool strm, string_t& target) {
  uint32_t count = 0;
  if (const result_t r = in.ReadVarint32(&count); ZYN_FAILED(r)) return r;
  // A count beyond the data is a malformed stream, not a short one.
  if (count > kMaxNarrowCount || count > in.left()) return eUnspecified;
  // The "strm" form's count includes the terminating NUL, which is passed over.
  const uint32_t length = strm && count > 0 ? count - 1 : count;
  // The target changes only after the count has passed its checks, and the position moves after
  // the copy, by the whole count, so that the next read starts behind the NUL.
  target.assign(reinterpret_cast<const char8_t*>(in.data + in.position), length);
  in.position += count;
  return sOk;
}

namespace {

// A unit of the ordinary wide form: a varint of at most three bytes whose
// value fits 16 bits. Data that ends inside the unit, a unit that would need
// a fourth byte and one above 0xFFFF are malformed.
result_t ReadWideUnit(InputBuffer& in, char16_t* unit) noexcept {
  uint32_t value = 0;
  for (uint32_t i = 0; i < 3; ++i) {
    if (in.position >= in.limit) return eUnspecified;
    const uint8_t byte = in.data[in.position++];
    // Groups come highest first: the bytes C1 2C give 0x41, then (0x41 << 7) | 0x2C = 0x20AC.
    value = (value << 7) | (byte & 0x7F);
    if ((byte & 0x80) == 0) {
      // Three groups can hold up to 0x1FFFFF. The bytes 84 80 00 give 0x10000, which a cast would
      // silently turn into 0.
      if (value > 0xFFFF) return eUnspecified;
      *unit = static_cast<char16_t>(value);
      return sOk;
    }
  }
  return eUnspecified;
}

// A unit of the "strm" form: one UTF-8 sequence of one to three bytes. Any
// other lead byte gives '?' and its continuation bytes are passed over.
result_t ReadStrmUnit(InputBuffer& in, char16_t* unit) noexcept {
  // Worked example: E2 82 AC has lead bits 2, then (2 << 6) | 0x02 = 0x82, then (0x82 << 6) | 0x2C
  // = 0x20AC. A four-byte sequence such as F0 9F 98 80 becomes one '?', as does a stray
  // continuation byte in lead position.
  if (in.position >= in.limit) return eUnspecified;
  const uint8_t lead = in.data[in.position++];
  uint32_t continuations = 0;
  uint32_t value = 0;
  if (lead < 0x80) {
    *unit = lead;
    return sOk;
  }
  if ((lead & 0xE0) == 0xC0) {
    continuations = 1;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    continuations = 2;
    value = lead & 0x0F;
  } else {
    while (in.position < in.limit && (in.data[in.position] & 0xC0) == 0x80) ++in.position;
    *unit = u'?';
    return sOk;
  }
  for (uint32_t i = 0; i < continuations; ++i) {
    if (in.position >= in.limit) return eUnspecified;  // the data ends inside the string
    const uint8_t byte = in.data[in.position];
    if ((byte & 0xC0) != 0x80) return eUnspecified;  // text that does not parse
    value = (value << 6) | (byte & 0x3F);
    ++in.position;
  }
  *unit = static_cast<char16_t>(value);
  return sOk;
}

}  // namespace

result_t ReadWide(InputBuffer& in, bool strm, wstring_t& target) {
  uint32_t count = 0;
  if (const result_t r = in.ReadVarint32(&count); ZYN_FAILED(r)) return r;
  // An odd "strm" count is rounded down by the division, so 7 is read as 3 units, just like 6.
  const uint32_t units = strm ? count / 2 : count;
  // Every unit takes at least one byte: more units than bytes is malformed.
  if (units > in.left()) return eUnspecified;
  // The units are decoded into a local string, so a failure part way leaves the target as it was.
  // The reader's position is not put back.
  wstring_t text(units, u'\0');
  for (uint32_t i = 0; i < units; ++i) {
    const result_t r = strm ? ReadStrmUnit(in, &text[i]) : ReadWideUnit(in, &text[i]);
    if (ZYN_FAILED(r)) return r;
  }
  // The "strm" form's last unit is its terminating NUL.
  const uint32_t length = strm && units > 0 ? units - 1 : units;
  target.assign(text.data(), length);
  return sOk;
}

result_t WriteBytes(OutputBuffer& out, const uint8_t* bytes, uint64_t count) noexcept {
  // Unlike the strings, an empty block takes no shortcut: its count 0 goes through WriteVarint
  // like any other.
  if (count > kMaxLength) return eInvalidArgument;
  if (const result_t r = out.WriteVarint(count); ZYN_FAILED(r)) return r;
  return out.Write(bytes, count);
}

// ---------------------------------------------------------------------------
// Plain values straight between memory and the stream.

result_t WriteDirect(OutputBuffer& out, uint32_t kind, const void* address, bool strm) noexcept {
  // Signed and unsigned kinds of one width share a branch because the bits are written as they
  // are, without a sign transform: an int32 of -1 goes out as 0xFFFFFFFF and is read back by
  // ReadVarint32. A double travels as its 64-bit pattern, so 1.0 is the integer
  // 0x3FF0000000000000. The memcpy calls avoid any demand on alignment or type at the address.
  switch (kind) {
    case ser_kind::kBool:
      return out.WriteByte(*static_cast<const uint8_t*>(address) != 0 ? 1 : 0);
    case ser_kind::kUInt8:
    case ser_kind::kInt8:
      return out.WriteByte(*static_cast<const uint8_t*>(address));
    case ser_kind::kUInt16:
    case ser_kind::kInt16: {
      uint16_t v;
      std::memcpy(&v, address, sizeof v);
      return out.WriteU16(v);
    }
    case ser_kind::kUInt32:
    case ser_kind::kInt32: {
      uint32_t v;
      std::memcpy(&v, address, sizeof v);
      return out.WriteVarint(v);
    }
    case ser_kind::kUInt64:
    case ser_kind::kInt64:
    case ser_kind::kDouble:
    case ser_kind::kDateTime: {
      uint64_t v;
      std::memcpy(&v, address, sizeof v);
      return out.WriteVarint(v);
    }
    case ser_kind::kString: {
      const auto& text = *static_cast<const string_t*>(address);
      return WriteNarrow(out, text.data(), text.size(), strm);
    }
    case ser_kind::kWString: {
      const auto& text = *static_cast<const wstring_t*>(address);
      return WriteWide(out, text.data(), text.size(), strm);
    }
    case ser_kind::kByteVector: {
      const auto& bytes = *static_cast<const vector_t<uint8_t>*>(address);
      return WriteBytes(out, bytes.data(), bytes.size());
    }
    default:
      return eNotSupported;
  }
}

result_t ReadDirect(InputBuffer& in, uint32_t kind, void* address, bool strm) {
  switch (kind) {
    case ser_kind::kBool: {
      // Read into a local and reduced to 0 or 1, since a C++ bool holding another byte value must
      // not be read. A failed read leaves the member alone, as it does for the 16, 32 and 64-bit
      // kinds below.
      uint8_t byte = 0;
      if (const result_t r = in.ReadByte(&byte); ZYN_FAILED(r)) return r;
      *static_cast<uint8_t*>(address) = byte != 0 ? 1 : 0;
      return sOk;
    }
    case ser_kind::kUInt8:
    case ser_kind::kInt8:
      return in.ReadByte(static_cast<uint8_t*>(address));
    case ser_kind::kUInt16:
    case ser_kind::kInt16: {
      uint16_t v = 0;
      if (const result_t r = in.ReadU16(&v); ZYN_FAILED(r)) return r;
      std::memcpy(address, &v, sizeof v);
      return sOk;
    }
    case ser_kind::kUInt32:
    case ser_kind::kInt32: {
      uint32_t v = 0;
      if (const result_t r = in.ReadVarint32(&v); ZYN_FAILED(r)) return r;
      std::memcpy(address, &v, sizeof v);
      return sOk;
    }
    case ser_kind::kUInt64:
    case ser_kind::kInt64:
    case ser_kind::kDouble:
    case ser_kind::kDateTime: {
      uint64_t v = 0;
      if (const result_t r = in.ReadVarint64(&v); ZYN_FAILED(r)) return r;
      std::memcpy(address, &v, sizeof v);
      return sOk;
    }
    case ser_kind::kString:
      return ReadNarrow(in, strm, *static_cast<string_t*>(address));
    case ser_kind::kWString:
      return ReadWide(in, strm, *static_cast<wstring_t*>(address));
    case ser_kind::kByteVector: {
      auto& target = *static_cast<vector_t<uint8_t>*>(address);
      uint32_t count = 0;
      if (const result_t r = in.ReadVarint32(&count); ZYN_FAILED(r)) return r;
      // Must come before the clear: a count that is too large then neither empties the member nor
      // causes a large allocation.
      if (count > in.left()) return eUnspecified;
      const uint8_t* first = in.data + in.position;
      target.clear();
      target.append(first, first + count);
      in.position += count;
      return sOk;
    }
    default:
      return eNotSupported;
  }
}

const MetaInfo* DirectObject(const MetaInfoField& field, uint32_t* kind) noexcept {
  if (field.valueSerializer != nullptr || !DirectMembersOn()) return nullptr;
  const uint32_t flags = EffectiveFlags(field);
  // Each of these forms needs a step of the walk, such as following a pointer or reading a
  // companion flag, before the object itself is reached.
  constexpr uint32_t kSpecial = field_flags::kSpecificData | field_flags::kRequiredPointer | field_flags::kPointer |
                                field_flags::kVariableArray | field_flags::kFixedArray | field_flags::kEnabled |
                                field_flags::kInitialized;
  if ((flags & kSpecial) != 0) return nullptr;
  const uint32_t composition_kind = CompositionKind(flags);
  if (composition_kind == composition::kEmbedded) {
    *kind = object_kind::kEmbedded;
  } else if (composition_kind == composition::kNested) {
    *kind = object_kind::kNested;
  } else {
    return nullptr;
  }
  // This can still be null when the field names no record itself. *kind is set by then, so test
  // the returned pointer, not *kind.
  return NestedRecordOf(field);
}

uint32_t DirectKind(const MetaInfoField& field) noexcept {
  if (field.valueSerializer != nullptr) return 0;
  const uint32_t flags = EffectiveFlags(field);
  constexpr uint32_t kSpecial = field_flags::kSpecificData | field_flags::kRequiredPointer | field_flags::kPointer |
                                field_flags::kVariableArray | field_flags::kFixedArray | field_flags::kEnabled |
                                field_flags::kInitialized;
  // Both the effective flags and the field's own are tested: with an extended descriptor in force
  // they can differ, and a special form in either one needs the walk.
  if (((flags | field.flags) & kSpecial) != 0) return 0;
  switch (CompositionKind(flags)) {
    case composition::kEmbedded:
    case composition::kAnyPtr:
    case composition::kHolder:
    case composition::kNested:
      return 0;
    default:
      break;
  }
  if (!DirectMembersOn()) return 0;
  if (field.type == type_code::kBool) return ser_kind::kBool;
  // Written as stored, which no value kind carries: StoreBasicField below.
  if (field.type == type_code::kBoolByte) return 0;
  // Codes from kTableSize on have no value kind, so they are turned away before the lookup.
  if (field.type >= type_code::kTableSize) return 0;
  const uint32_t kind = ValueKindOfTypeCode(field.type);
  return IsDirectKind(kind) ? kind : 0;
}

uint32_t PointeeKind(const MetaInfoField& field) noexcept {
  // A field with an extended descriptor is refused because the pointer bit is cleared below in the
  // field's own flags, which would not change the effective flags then.
  if (field.valueSerializer != nullptr || ExtendedDescriptor(field) != nullptr) return 0;
  // The forms the walk tests before a pointer, which a pointee never takes.
  constexpr uint32_t kEarlier = field_flags::kSpecificData | field_flags::kRequiredPointer |
                                field_flags::kVariableArray | field_flags::kFixedArray | field_flags::kEnabled |
                                field_flags::kInitialized;
  if ((field.flags & field_flags::kPointer) == 0 || (field.flags & kEarlier) != 0) return 0;
  // Works on a copy, since the field records are shared and must not change. The copy describes
  // the member as if the value lay there directly, which is the question DirectKind answers.
  MetaInfoField pointee = field;
  pointee.flags &= ~field_flags::kPointer;
  return DirectKind(pointee);
}

bool IsNoValueMember(const MetaInfoField& field) noexcept {
  if (field.type != type_code::kNoValue || field.valueSerializer != nullptr || !DirectMembersOn()) return false;
  if (ExtendedDescriptor(field) != nullptr) return false;
  constexpr uint32_t kOtherForms = field_flags::kSpecificData | field_flags::kRequiredPointer | field_flags::kPointer |
                                   field_flags::kVariableArray | field_flags::kFixedArray | field_flags::kEnabled |
                                   field_flags::kInitialized | field_flags::kCompositionMask;
  // The own flags are the effective ones here, as fields with an extended descriptor have already
  // left. Any composition bit also disqualifies the member, whatever its type code.
  return (field.flags & kOtherForms) == 0;
}

// The prefix is either an absolute end offset or a body size counted from behind the prefix. With
// the reader at 10 after the prefix, a body of 20 bytes is announced as 30 in the first form and
// as 20 in the second; both give *end = 30. *end is written on success only.
result_t ReadPrefix(InputBuffer& in, uint32_t mode, uint32_t* end) noexcept {
  uint32_t value = 0;
  if (const result_t r = in.ReadU32(&value); ZYN_FAILED(r)) return r;
  if ((mode & kEndOffsets) != 0) {
    // An absolute end offset behind the reader cannot be an object's end.
    if (value < in.position) return eUnspecified;
    // An end beyond the data: no data where the object should be, which the
    // enclosing object ends as a shorter writer's.
    if (value > in.limit) return eOutOfSpace;
    *end = value;
    return sOk;
  }
  // Compared with the bytes left rather than by adding first, because position + value could
  // overflow 32 bits and look like a valid end.
  if (value > in.left()) return eOutOfSpace;
  *end = in.position + value;
  return sOk;
}

}  // namespace detail::binary_values

}  // namespace zyn
