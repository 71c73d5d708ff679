// zyn/typed_stream/type_description.cpp
//
// The checked decoder of compiled type descriptions.
#include "zyn/typed_stream/type_description.h"

#include <algorithm>
#include <cstring>

namespace zyn::detail {

namespace {

constexpr uint64_t kPointerSize = sizeof(void*);

uint64_t Left(const uint8_t* p, const uint8_t* end) noexcept { return static_cast<uint64_t>(end - p); }

// A length varint followed by that many bytes, all inside [p, end).
bool ReadExtent(const uint8_t*& p, const uint8_t* end, const uint8_t*& first, uint64_t& length) noexcept {
  uint32_t n = 0;
  if (!ReadDescriptionVarint(p, end, n)) return false;
  if (n > Left(p, end)) return false;
  first = p;
  length = n;
  p += n;
  return true;
}

// The operands of an `Object` body from *p: u32 type id (little-endian),
// index varints i1 and i2, a length-prefixed byte string.
bool ParseObjectOperands(const uint8_t* p, const uint8_t* end, const void* const* table, DecodedType& out) noexcept {
  if (Left(p, end) < 4) return false;
  out.typeId = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
               static_cast<uint32_t>(p[3]) << 24;
  p += 4;
  if (!ReadDescriptionVarint(p, end, out.index1)) return false;
  if (!ReadDescriptionVarint(p, end, out.index2)) return false;
  const uint8_t* first = nullptr;
  uint64_t length = 0;
  if (!ReadExtent(p, end, first, length)) return false;
  out.objectTable = table;
  out.objectBytes = first;
  out.objectBytesEnd = first + length;
  return true;
}

}  // namespace

bool ReadDescriptionVarint(const uint8_t*& p, const uint8_t* end, uint32_t& value) noexcept {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (p == end) return false;
    const uint8_t b = *p++;
    v |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      value = v;
      return true;
    }
  }
  if (p == end) return false;
  const uint8_t last = *p++;
  value = (last & 0x80) != 0 ? 0 : v | static_cast<uint32_t>(static_cast<uint64_t>(last) << 28);
  return true;
}

bool DecodeBlock(const uint8_t* bytes, uint64_t length, const void* const* table, TypeDescription& out) noexcept {
  if (bytes == nullptr || length == 0) return false;
  const uint8_t* p = bytes + 1;
  const uint8_t* end = bytes + length;
  uint32_t size = 0;
  if (!ReadDescriptionVarint(p, end, size)) return false;
  if (p == end) return false;  // no opcode
  out = TypeDescription{table, size, bytes[0], p, Left(p, end)};
  return true;
}

bool DecodeEntry(const void* const* table, uint32_t index, TypeDescription& out) noexcept {
  if (table == nullptr) return false;
  const auto* entry = static_cast<const SharedTypeDescription*>(table[index]);
  if (entry == nullptr || entry->encoded == nullptr) return false;
  const uint8_t* p = entry->encoded;
  uint32_t length = 0;
  // The entry's bytes have no recorded end; its length varint has at most 5.
  if (!ReadDescriptionVarint(p, p + 5, length)) return false;
  return DecodeBlock(p, length, entry->table, out);
}

int64_t BasicValueSize(uint32_t tag) noexcept {
  switch (static_cast<ValueTag>(tag)) {
    case ValueTag::Void:
      return 0;
    case ValueTag::Unit8:
    case ValueTag::Int8:
    case ValueTag::UInt8:
    case ValueTag::Bool:
      return 1;
    case ValueTag::Unit16:
    case ValueTag::Int16:
    case ValueTag::UInt16:
      return 2;
    case ValueTag::Unit32:
    case ValueTag::Int32:
    case ValueTag::UInt32:
      return 4;
    case ValueTag::Int64:
    case ValueTag::UInt64:
    case ValueTag::Value64:
      return 8;
    case ValueTag::View8:
    case ValueTag::View16:
    case ValueTag::View32:
    case ValueTag::Value128:
      return 16;
    case ValueTag::String8:
    case ValueTag::String16:
    case ValueTag::String32:
      return 48;
    case ValueTag::Any:
      return static_cast<int64_t>(sizeof(any_t));
    default:
      return -1;
  }
}

namespace {

uint64_t AlignmentAt(const TypeDescription& d, uint32_t depth) noexcept;

uint64_t BasicAlignment(uint32_t tag) noexcept {
  // A 128-bit value travels as its 16 bytes and is copied bytewise both
  // ways: any offset will do (a GUID after a 32-bit member lies at 4).
  if (tag == static_cast<uint32_t>(ValueTag::Value128)) return 1;
  const int64_t size = BasicValueSize(tag);
  if (size <= 1) return 1;
  return size >= 8 ? 8 : static_cast<uint64_t>(size);
}

// The largest member alignment of a member list; the entries are decoded
// without their own alignment checks (the walk makes those).
uint64_t MembersAlignment(MemberList list, const void* const* table, uint64_t parentSize, uint32_t depth) noexcept {
  uint64_t alignment = 1;
  const uint8_t* p = list.begin;
  while (p != list.end) {
    const uint32_t n = *p++;
    if (n > Left(p, list.end)) break;
    p += n;
    uint32_t offset = 0;
    if (!ReadDescriptionVarint(p, list.end, offset)) break;
    const uint8_t* block = nullptr;
    uint64_t length = 0;
    if (!ReadExtent(p, list.end, block, length)) break;
    TypeDescription type{};
    if (!DecodeBlock(block, length, table, type) || type.size > parentSize) break;
    alignment = std::max(alignment, AlignmentAt(type, depth + 1));
  }
  return alignment;
}

uint64_t AlignmentAt(const TypeDescription& d, uint32_t depth) noexcept {
  if (depth > kMaxNesting || d.body == nullptr || d.bodyLength == 0) return 1;
  const uint8_t* p = d.body + 1;
  const uint8_t* end = d.body + d.bodyLength;
  switch (static_cast<TypeOpcode>(d.body[0])) {
    case TypeOpcode::Ref: {
      TypeDescription target{};
      if (p == end || !DecodeEntry(d.table, *p, target)) return 1;
      return AlignmentAt(target, depth + 1);
    }
    case TypeOpcode::Basic:
      return p == end ? 1 : BasicAlignment(*p);
    case TypeOpcode::Pointer:
    case TypeOpcode::Object:
    case TypeOpcode::ObjectRef:
    case TypeOpcode::Vector:
    case TypeOpcode::Range:
      return kPointerSize;
    case TypeOpcode::Array:
    case TypeOpcode::Optional: {
      TypeDescription nested{};
      if (!DecodeBlock(p, Left(p, end), d.table, nested)) return 1;
      return AlignmentAt(nested, depth + 1);
    }
    case TypeOpcode::Tuple: {
      if (p == end) return 1;
      ++p;
      MemberList list;
      uint64_t length = 0;
      if (!ReadExtent(p, end, list.begin, length)) return 1;
      list.end = list.begin + length;
      return MembersAlignment(list, d.table, d.size, depth);
    }
    case TypeOpcode::Struct: {
      if (p == end) return 1;
      ++p;
      uint64_t alignment = 1;
      for (int l = 0; l < 2; ++l) {
        MemberList list;
        uint64_t length = 0;
        if (!ReadExtent(p, end, list.begin, length)) return alignment;
        list.end = list.begin + length;
        alignment = std::max(alignment, MembersAlignment(list, d.table, d.size, depth));
      }
      return alignment;
    }
    default:
      return 1;
  }
}

}  // namespace

uint64_t AlignmentOf(const TypeDescription& d) noexcept { return AlignmentAt(d, 0); }

MemberCursor::Step MemberCursor::Next(MemberEntry& out) noexcept {
  if (m_p == m_end) return Step::End;
  const uint32_t n = *m_p++;
  if (n > Left(m_p, m_end)) return Step::Malformed;
  const char* name = reinterpret_cast<const char*>(m_p);
  m_p += n;
  if (m_named && (n == 0 || std::memchr(name, 0, n) == nullptr)) return Step::Malformed;
  uint32_t offset = 0;
  if (!ReadDescriptionVarint(m_p, m_end, offset)) return Step::Malformed;
  const uint8_t* block = nullptr;
  uint64_t length = 0;
  if (!ReadExtent(m_p, m_end, block, length)) return Step::Malformed;
  TypeDescription type{};
  if (!DecodeBlock(block, length, m_table, type)) return Step::Malformed;
  if (offset > m_parentSize || type.size > m_parentSize - offset) return Step::Malformed;
  // A member off its type's alignment would be read and written through
  // misaligned pointers.
  const uint64_t alignment = AlignmentOf(type);
  if (offset % alignment != 0) return Step::Malformed;
  out = MemberEntry{name, n, offset, type, alignment};
  return Step::Member;
}

bool ResolveRefs(const TypeDescription& d, TypeDescription& out) noexcept {
  TypeDescription current = d;
  for (uint32_t hops = 0; hops <= kMaxNesting; ++hops) {
    if (current.body == nullptr || current.bodyLength == 0) return false;
    if (current.body[0] != static_cast<uint8_t>(TypeOpcode::Ref)) {
      out = current;
      return true;
    }
    if (current.bodyLength < 2) return false;
    TypeDescription next{};
    if (!DecodeEntry(current.table, current.body[1], next)) return false;
    current = next;
  }
  return false;
}

bool SameDescription(const TypeDescription& a, const TypeDescription& b) noexcept {
  TypeDescription ra{}, rb{};
  if (!ResolveRefs(a, ra) || !ResolveRefs(b, rb)) return false;
  return ra.table == rb.table && ra.size == rb.size && ra.flags == rb.flags && ra.bodyLength == rb.bodyLength &&
         std::memcmp(ra.body, rb.body, ra.bodyLength) == 0;
}

namespace {

// Elements follow each other at their size: at least one byte, and a
// multiple of their alignment so that each one is aligned.
bool AlignedElements(const TypeDescription& element) noexcept {
  return element.size >= 1 && element.size % AlignmentOf(element) == 0;
}

}  // namespace

namespace {

// Members lie one after the other, in the order of their lists: each one
// starts at or after the end of the one before (members without bytes may
// lie anywhere), so that no two share bytes. Entries that do not parse are
// left to the member cursor.
bool MembersApart(const MemberList* lists, uint32_t count, const void* const* table) noexcept {
  uint64_t end = 0;
  for (uint32_t l = 0; l < count; ++l) {
    const uint8_t* p = lists[l].begin;
    while (p != lists[l].end) {
      const uint32_t n = *p++;
      if (n > Left(p, lists[l].end)) return true;
      p += n;
      uint32_t offset = 0;
      if (!ReadDescriptionVarint(p, lists[l].end, offset)) return true;
      const uint8_t* block = nullptr;
      uint64_t length = 0;
      if (!ReadExtent(p, lists[l].end, block, length)) return true;
      TypeDescription type{};
      if (!DecodeBlock(block, length, table, type)) return true;
      if (type.size == 0) continue;
      if (offset < end) return false;
      end = offset + type.size;
    }
  }
  return true;
}

}  // namespace

bool DecodeOperands(const TypeDescription& d, DecodedType& out) noexcept {
  if (d.body == nullptr || d.bodyLength == 0) return false;
  const uint8_t op = d.body[0];
  const uint8_t* p = d.body + 1;
  const uint8_t* end = d.body + d.bodyLength;
  out = DecodedType{};
  out.opcode = static_cast<TypeOpcode>(op);
  switch (static_cast<TypeOpcode>(op)) {
    case TypeOpcode::Ref:
      return p < end && DecodeEntry(d.table, *p, out.nested) && out.nested.size == d.size;
    case TypeOpcode::Basic: {
      if (p == end) return false;
      out.tag = *p;
      const int64_t need = BasicValueSize(out.tag);
      return need >= 0 && static_cast<uint64_t>(need) <= d.size;
    }
    case TypeOpcode::Pointer:
      return DecodeBlock(p, Left(p, end), d.table, out.nested) && d.size >= kPointerSize;
    case TypeOpcode::Array:
      return DecodeBlock(p, Left(p, end), d.table, out.nested) && AlignedElements(out.nested);
    case TypeOpcode::Vector:
      return DecodeBlock(p, Left(p, end), d.table, out.nested) && AlignedElements(out.nested) &&
             d.size >= sizeof(VectorLayout);
    case TypeOpcode::Optional:
      // The has-value byte lies at offset value.size.
      return DecodeBlock(p, Left(p, end), d.table, out.nested) && out.nested.size < d.size;
    case TypeOpcode::Tuple: {
      if (p == end) return false;
      ++p;  // not used by any walk
      uint64_t length = 0;
      if (!ReadExtent(p, end, out.lists[0].begin, length)) return false;
      out.lists[0].end = out.lists[0].begin + length;
      out.listCount = 1;
      return MembersApart(out.lists, 1, d.table);
    }
    case TypeOpcode::Struct: {
      if (p == end) return false;
      const uint8_t index = *p++;
      for (MemberList& list : out.lists) {
        uint64_t length = 0;
        if (!ReadExtent(p, end, list.begin, length)) return false;
        list.end = list.begin + length;
      }
      out.listCount = 2;
      if (d.table == nullptr) return false;
      out.prototype = d.table[index];
      return out.prototype != nullptr && MembersApart(out.lists, 2, d.table);
    }
    case TypeOpcode::Object:
      return ParseObjectOperands(p, end, d.table, out) && d.size >= kPointerSize;
    case TypeOpcode::ObjectRef: {
      if (p == end) return false;
      TypeDescription entry{};
      if (!DecodeEntry(d.table, *p, entry)) return false;
      const uint8_t* q = entry.body;
      const uint8_t* qend = entry.body + entry.bodyLength;
      uint32_t opcode = 0;
      if (!ReadDescriptionVarint(q, qend, opcode) || opcode != static_cast<uint32_t>(TypeOpcode::Object)) {
        return false;
      }
      return ParseObjectOperands(q, qend, entry.table, out) && d.size >= kPointerSize;
    }
    case TypeOpcode::Range: {
      const uint8_t* a = nullptr;
      const uint8_t* b = nullptr;
      uint64_t la = 0, lb = 0;
      if (!ReadExtent(p, end, a, la) || !ReadExtent(p, end, b, lb)) return false;
      if (!DecodeBlock(a, la, d.table, out.nested) || !DecodeBlock(b, lb, d.table, out.storage)) return false;
      if (!AlignedElements(out.nested) || d.size < sizeof(RangeLayout) || out.storage.size < sizeof(VectorLayout)) {
        return false;
      }
      // The storage is read and destroyed as a vector of A elements: it must
      // be one, or its destruction would treat the elements as another type.
      TypeDescription vector{};
      if (!ResolveRefs(out.storage, vector)) return false;
      if (vector.body[0] != static_cast<uint8_t>(TypeOpcode::Vector) || vector.size < sizeof(VectorLayout)) {
        return false;
      }
      TypeDescription element{};
      if (!DecodeBlock(vector.body + 1, vector.bodyLength - 1, vector.table, element)) return false;
      // The storage is made, read and destroyed by its own description.
      DecodedType storage;
      return SameDescription(element, out.nested) && DecodeType(out.storage, storage);
    }
    default:
      return false;
  }
}

namespace {

constexpr uint8_t kFastPaths =
    TypeFlags::ZeroInit | TypeFlags::TrivialDestroy | TypeFlags::TrivialCopy | TypeFlags::TrivialRelocate;

// The fast-path flags an object of `d` may carry: those its parts allow.
// A string is neither zeros when empty nor copied, moved or destroyed as
// bytes; a vector and a counted object are only zeros when empty and moved
// as bytes; composites allow what all their parts allow.
uint8_t AllowedFlags(const TypeDescription& d, uint32_t depth) noexcept {
  if (depth > kMaxNesting) return 0;
  DecodedType t;
  if (!DecodeOperands(d, t)) return 0;
  switch (t.opcode) {
    case TypeOpcode::Ref:
    case TypeOpcode::Array:
      return AllowedFlags(t.nested, depth + 1);
    case TypeOpcode::Basic:
      switch (static_cast<ValueTag>(t.tag)) {
        case ValueTag::String8:
        case ValueTag::String16:
        case ValueTag::String32:
        case ValueTag::Any:
          return 0;
        default:
          return kFastPaths;
      }
    case TypeOpcode::Pointer:
    case TypeOpcode::Range:
      return kFastPaths;
    case TypeOpcode::Vector:
    case TypeOpcode::Object:
    case TypeOpcode::ObjectRef:
      return TypeFlags::ZeroInit | TypeFlags::TrivialRelocate;
    case TypeOpcode::Optional:
      // A zero has-value byte is an empty optional.
      return TypeFlags::ZeroInit | (AllowedFlags(t.nested, depth + 1) & ~TypeFlags::ZeroInit);
    case TypeOpcode::Tuple:
    case TypeOpcode::Struct: {
      uint8_t allowed = kFastPaths;
      for (uint32_t l = 0; l < t.listCount; ++l) {
        MemberCursor cursor(t.lists[l], d.table, d.size, t.opcode == TypeOpcode::Struct);
        MemberEntry m{};
        MemberCursor::Step step;
        while ((step = cursor.Next(m)) == MemberCursor::Step::Member) allowed &= AllowedFlags(m.type, depth + 1);
        if (step == MemberCursor::Step::Malformed) return 0;
      }
      return allowed;
    }
    default:
      return 0;
  }
}

}  // namespace

bool DecodeType(const TypeDescription& d, DecodedType& out) noexcept {
  if (!DecodeOperands(d, out)) return false;
  // A fast path its parts do not allow would copy, move, fill or skip the
  // destruction of an object that needs its own steps (a string copied as
  // bytes is freed twice).
  const uint8_t claimed = d.flags & kFastPaths;
  return claimed == 0 || (claimed & ~AllowedFlags(d, 0)) == 0;
}

}  // namespace zyn::detail
