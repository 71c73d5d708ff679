// zyn/serialization/internal/binary_values.h
//
// What the binary serializer's walk (binary_serializer.cpp) and its compiled
// plans (internal/binary_plans.cpp) share: the mode bits both test, strings
// and plain values straight between memory and the stream, which members
// may go that way, and the reading of an object's size prefix.
//
//   if (const uint32_t kind = zyn::detail::binary_values::DirectKind(field); kind != 0)
//     r = zyn::detail::binary_values::WriteDirect(out, kind, member, strm);
//
// Free functions over the caller's buffers; the direct-member switch is
// process-wide (TEST_SetBinaryDirectMembers).
#pragma once

#include <atomic>
#include <cstdint>

#include "zyn/base/result.h"
#include "zyn/meta/meta_info.h"
#include "zyn/meta/ser_value.h"
#include "zyn/serialization/binary_format.h"
#include "zyn/serialization/binary_interfaces.h"
#include "zyn/serialization/serializer_base.h"

namespace zyn::detail::binary_values {

using OutputBuffer = binary::OutputBuffer;
using InputBuffer = binary::InputBuffer;

inline constexpr uint32_t kNoObjectSize = IBinarySerializer::SerMode_NoObjectSize;
inline constexpr uint32_t kMeasure = IBinarySerializer::SerMode_Measure;
inline constexpr uint32_t kStrict = IBinarySerializer::SerMode_Strict;
inline constexpr uint32_t kEndOffsets = IBinarySerializer::SerMode_ObjectEndOffsets;
inline constexpr uint32_t kStrm = IBinarySerializer::SerMode_StrmCompatible;
inline constexpr uint64_t kMaxLength = 0xFFFFFFFFu;
inline constexpr uint32_t kMaxNarrowCount = 0x7FFFFFFFu;

// Whether an object of `kind` carries a size prefix in `mode`.
constexpr bool HasPrefix(uint32_t mode, uint32_t kind) noexcept {
  return ((mode & kEndOffsets) != 0 || kind != object_kind::kTopLevel) && (mode & kNoObjectSize) == 0;
}

// The kinds WriteDirect and ReadDirect handle.
constexpr bool IsDirectKind(uint32_t kind) noexcept {
  return (kind >= ser_kind::kBool && kind <= ser_kind::kDateTime) || kind == ser_kind::kString ||
         kind == ser_kind::kWString || kind == ser_kind::kByteVector;
}

// Strings and byte blocks with their counts ("strm": the strings' form of
// that mode). Writing: eInvalidArgument for a length the format cannot
// carry (or text missing behind a length); reading: eUnspecified for a
// count beyond the data or text that does not parse.
result_t WriteNarrow(OutputBuffer& out, const char8_t* text, uint64_t length, bool strm) noexcept;
result_t WriteWide(OutputBuffer& out, const char16_t* text, uint64_t length, bool strm) noexcept;
result_t ReadNarrow(InputBuffer& in, bool strm, string_t& target);
result_t ReadWide(InputBuffer& in, bool strm, wstring_t& target);
result_t WriteBytes(OutputBuffer& out, const uint8_t* bytes, uint64_t count) noexcept;

// Writes the value of kind `kind` at `address` (a bool as one byte 0 or 1;
// integers by width; strings and byte vectors with their counts).
result_t WriteDirect(OutputBuffer& out, uint32_t kind, const void* address, bool strm) noexcept;
// Reads a value of kind `kind` into `address`, as WriteDirect wrote it.
result_t ReadDirect(InputBuffer& in, uint32_t kind, void* address, bool strm);

// Whether plain members and records go straight between memory and the
// stream: the switch of TEST_SetBinaryDirectMembers (binary_serializer.h).
extern std::atomic<bool> g_direct_members;
inline bool DirectMembersOn() noexcept { return g_direct_members.load(std::memory_order_relaxed); }

// The record of an embedded (0x10000) or nested (0x40000) member that the
// field itself names, when nothing else about the member needs the
// serializer base's walk; *kind is then its object kind. Null otherwise.
const MetaInfo* DirectObject(const MetaInfoField& field, uint32_t* kind) noexcept;

// The kind in which a member goes straight between memory and the stream,
// or 0 when it needs the serializer base's walk: a custom serializer,
// specific data, pointers, arrays and byte blocks, companions, compositions,
// and codes without a plain value (37, 41, 66 and up among them).
uint32_t DirectKind(const MetaInfoField& field) noexcept;

// The kind of the value a member points at when the member is a plain
// pointer (kPointer and nothing else the walk tests first) to a value that
// DirectKind would send straight between memory and the stream, as the
// argument records of remote calls hold their values; 0 otherwise. The walk
// writes and reads such a value where the pointer points, and fails the
// member with eInvalidArgument when it is null.
uint32_t PointeeKind(const MetaInfoField& field) noexcept;

// Whether a member is a value of code 37 (no value) that nothing else
// about it sends to another form: the walk writes and reads no byte for it
// and goes on with the next member.
bool IsNoValueMember(const MetaInfoField& field) noexcept;

// The address a pointer member holds.
inline void* LoadAddress(const void* member) noexcept {
  void* address;
  __builtin_memcpy(&address, member, sizeof address);
  return address;
}

// Reads an object's prefix in `mode` and gives the position where its body
// ends in *end. No prefix: eOutOfSpace; part of one: eInvalidSize; an end
// offset behind the reader: eUnspecified; a body beyond the data (or the
// enclosing object): eOutOfSpace, which the enclosing object's end turns
// into success.
result_t ReadPrefix(InputBuffer& in, uint32_t mode, uint32_t* end) noexcept;

}  // namespace zyn::detail::binary_values
