// zyn/typed_stream/value_ops.cpp
//
// Construction, copy, relocation and destruction by description, and the
// holder and vector operations built on them.
#include "zyn/typed_stream/value_ops.h"

#include <cstring>
#include <new>
#include <utility>

#include "zyn/base/heap.h"
#include "zyn/base/string.h"

namespace zyn {

namespace detail {
namespace {

using String8 = basic_string_t<char8_t>;
using String16 = basic_string_t<char16_t>;
using String32 = basic_string_t<char32_t>;
// Strings are built in place at offsets and strides taken from descriptions, so a change of their
// size has to stop the build.
static_assert(sizeof(String8) == 48 && sizeof(String16) == 48 && sizeof(String32) == 48);

uint8_t* Bytes(void* p) noexcept { return static_cast<uint8_t*>(p); }
const uint8_t* Bytes(const void* p) noexcept { return static_cast<const uint8_t*>(p); }

void Zero(void* p, uint64_t n) noexcept {
  // Empty ranges may come with a null pointer, which memset must not receive even for a length of
  // zero. CopyBytes tests for the same reason.
  if (n != 0) std::memset(p, 0, n);
}
void CopyBytes(void* to, const void* from, uint64_t n) noexcept {
  if (n != 0) std::memcpy(to, from, n);
}

bool Has(const TypeDescription& d, uint8_t flag) noexcept { return (d.flags & flag) != 0; }

// Number of whole items of `d` in [first, last).
uint64_t ItemCount(const TypeDescription& d, const void* first, const void* last) noexcept {
  // Guards the division, and treats a null or reversed range as empty. A trailing part item is
  // dropped: 20 bytes with an item size of 8 make 2 items.
  if (d.size == 0 || last <= first) return 0;
  return static_cast<uint64_t>(Bytes(last) - Bytes(first)) / d.size;
}

// The pieces, each for one item of an already decoded description. The
// "Body" forms decode first; the "Wrapped" forms apply the flag fast path
// first (what every nested part goes through).
void ConstructWrapped(const TypeDescription& d, uint8_t* object, uint32_t depth);
void ConstructBody(const TypeDescription& d, uint8_t* object, uint32_t depth);
void CopyWrapped(const TypeDescription& d, uint8_t* dst, const uint8_t* src, uint32_t depth);
void CopyBody(const TypeDescription& d, uint8_t* dst, const uint8_t* src, uint32_t depth);
// Construction and copying may throw, but relocation and destruction may not: the rollbacks and
// the vector growth run them at points where a second failure could not be undone.
void RelocateWrapped(const TypeDescription& d, uint8_t* dst, uint8_t* src, uint32_t depth) noexcept;
void RelocateBody(const TypeDescription& d, uint8_t* dst, uint8_t* src, uint32_t depth) noexcept;
void DestroyWrapped(const TypeDescription& d, uint8_t* object, uint32_t depth) noexcept;
void DestroyBody(const TypeDescription& d, uint8_t* object, uint32_t depth) noexcept;

void ConstructRange(const TypeDescription& d, uint8_t* first, uint64_t n, uint32_t depth);
void CopyRange(const TypeDescription& d, const uint8_t* first, uint64_t n, uint8_t* dst, uint32_t depth);
void RelocateRange(const TypeDescription& d, uint8_t* first, uint64_t n, uint8_t* dst, uint32_t depth) noexcept;
void DestroyRange(const TypeDescription& d, uint8_t* first, uint64_t n, uint32_t depth) noexcept;

// Destroys the first `count` members (in list order, both lists) of a
// decoded tuple or structure; the rollback of a failed member construction.
void DestroyMembers(const DecodedType& t, const TypeDescription& d, uint8_t* object, uint64_t count,
                    uint32_t depth) noexcept {
  const bool named = t.opcode == TypeOpcode::Struct;
  // Walks the lists as construction did and stops after `count` members. If the third member
  // failed, count is 2 and just the first two are destroyed.
  for (uint32_t l = 0; l < t.listCount && count != 0; ++l) {
    MemberCursor cursor(t.lists[l], d.table, d.size, named);
    MemberEntry m{};
    while (count != 0 && cursor.Next(m) == MemberCursor::Step::Member) {
      // The depth matches the one used in construction, so a member that was only zeroed for being
      // too deep is skipped here too.
      DestroyWrapped(m.type, object + m.offset, depth + 1);
      --count;
    }
  }
}

// Applies `step(member)` to every member of both lists in order; when a step
// throws, the members already done are destroyed and the exception goes on.
// A malformed entry ends the walk of the member lists (for every operation
// alike, so construction and destruction agree on the members made).
template <typename Step>
void ForEachMemberWithRollback(const DecodedType& t, const TypeDescription& d, uint8_t* object, uint32_t depth,
                               Step&& step) {
  const bool named = t.opcode == TypeOpcode::Struct;
  // Counts across both lists and rises only after a step returns. The member that threw is
  // therefore not counted and has to clean up after itself.
  uint64_t done = 0;
  try {
    for (uint32_t l = 0; l < t.listCount; ++l) {
      MemberCursor cursor(t.lists[l], d.table, d.size, named);
      MemberEntry m{};
      while (cursor.Next(m) == MemberCursor::Step::Member) {
        step(m);
        ++done;
      }
    }
  } catch (...) {
    DestroyMembers(t, d, object, done, depth);
    throw;
  }
}

// The walk without rollback, for relocation and destruction. It is noexcept, so a step that threw
// would end the program.
template <typename Step>
void ForEachMember(const DecodedType& t, const TypeDescription& d, Step&& step) noexcept {
  const bool named = t.opcode == TypeOpcode::Struct;
  for (uint32_t l = 0; l < t.listCount; ++l) {
    MemberCursor cursor(t.lists[l], d.table, d.size, named);
    MemberEntry m{};
    while (cursor.Next(m) == MemberCursor::Step::Member) step(m);
  }
}

// The element count is not stored but derived: 24 bytes of 8-byte elements are 3. The element size
// must not be zero.
uint64_t ArrayCount(const DecodedType& t, const TypeDescription& d) noexcept { return d.size / t.nested.size; }

// --- Construction ---------------------------------------------------------

void ConstructDecoded(const TypeDescription& d, const DecodedType& t, uint8_t* object, uint32_t depth) {
  // Writes the default state into raw memory; a value already living there would be overwritten
  // without being destroyed. `t` must be the decoded form of `d`.
  switch (t.opcode) {
    case TypeOpcode::Ref:
      // Goes to the Body form, so the flags of the referred description are not consulted; the
      // flags of the referring one were tested before decoding.
      ConstructBody(t.nested, object, depth + 1);
      return;
    case TypeOpcode::Basic:
      switch (static_cast<ValueTag>(t.tag)) {
        case ValueTag::String8:
          ::new (object) String8();
          return;
        case ValueTag::String16:
          ::new (object) String16();
          return;
        case ValueTag::String32:
          ::new (object) String32();
          return;
        case ValueTag::Any:
          ::new (object) any_t();
          return;
        default:
          Zero(object, static_cast<uint64_t>(BasicValueSize(t.tag)));
          return;
      }
    // All three kinds start as null, which destruction takes as nothing to release.
    case TypeOpcode::Pointer:
    case TypeOpcode::Object:
    case TypeOpcode::ObjectRef:
      *reinterpret_cast<void**>(object) = nullptr;
      return;
    case TypeOpcode::Array:
      ConstructRange(t.nested, object, ArrayCount(t, d), depth + 1);
      return;
    case TypeOpcode::Tuple:
      ForEachMemberWithRollback(t, d, object, depth,
                                [&](const MemberEntry& m) { ConstructWrapped(m.type, object + m.offset, depth + 1); });
      return;
    case TypeOpcode::Struct: {
      // The prototype is an object with the same member offsets. A structure starts as a
      // member-by-member copy of it, so its defaults need not be zero, and copying a string or
      // vector member may throw.
      const uint8_t* prototype = Bytes(t.prototype);
      ForEachMemberWithRollback(t, d, object, depth, [&](const MemberEntry& m) {
        CopyWrapped(m.type, object + m.offset, prototype + m.offset, depth + 1);
      });
      return;
    }
    case TypeOpcode::Vector:
      // An all-zero header is a valid empty vector: no items, no block and no allocator reference
      // to release.
      Zero(object, sizeof(VectorLayout));
      return;
    case TypeOpcode::Optional:
      // The presence flag is the byte right after the payload, so a payload of 8 bytes has it at
      // object[8]. Only the flag is written; the payload stays raw until a value is put there.
      object[t.nested.size] = 0;
      return;
    case TypeOpcode::Range:
      Zero(object, sizeof(RangeLayout));
      return;
  }
}

void ConstructBody(const TypeDescription& d, uint8_t* object, uint32_t depth) {
  // Descriptions can refer to further descriptions, so the depth limit is what bounds the
  // recursion.
  if (depth > kMaxNesting) {
    Zero(object, d.size);
    return;
  }
  DecodedType t;
  if (!DecodeType(d, t)) {
    Zero(object, d.size);  // no part to construct: at least no stray bytes
    return;
  }
  ConstructDecoded(d, t, object, depth);
}

void ConstructWrapped(const TypeDescription& d, uint8_t* object, uint32_t depth) {
  // The flag lets the whole value, padding included, be cleared without decoding its description.
  if (Has(d, TypeFlags::ZeroInit)) {
    Zero(object, d.size);
    return;
  }
  ConstructBody(d, object, depth);
}

// --- Copy -----------------------------------------------------------------

void CopyVector(const DecodedType& t, uint8_t* dst, const uint8_t* src, uint32_t depth) {
  // Makes a deep copy that is exactly as large as the contents. A source with 3 items of 16 bytes
  // and room for 8 gets a block of 48 bytes. The destination header is written only after all
  // items are copied, so a throw leaves it untouched with no allocator reference taken.
  const auto& from = *reinterpret_cast<const VectorLayout*>(src);
  auto& to = *reinterpret_cast<VectorLayout*>(dst);
  const uint64_t count = ItemCount(t.nested, from.begin, from.end);
  const uint64_t bytes = count * t.nested.size;
  uint8_t* block = nullptr;
  if (bytes != 0) {
    // The block must come from the source's allocator, because the new header names that allocator
    // and will later free the block through it.
    block = static_cast<uint8_t*>(AllocateBlock(from.allocator, bytes));
    if (block == nullptr) throw std::bad_alloc();
    try {
      if (Has(t.nested, TypeFlags::TrivialCopy)) {
        CopyBytes(block, from.begin, bytes);
      } else {
        CopyRange(t.nested, from.begin, count, block, depth + 1);
      }
    } catch (...) {
      // CopyRange has already destroyed the items it made, so only the block itself remains to be
      // given back.
      FreeBlock(from.allocator, block);
      throw;
    }
  }
  to.begin = block;
  to.end = block + bytes;
  to.capacityEnd = block + bytes;
  to.allocator = from.allocator;
  // Each vector header owns one reference on its allocator, which its destruction releases. A null
  // allocator goes with a block from the process heap, as in GrowVectorForReading.
  if (to.allocator != nullptr) to.allocator->AddRef();
}

void CopyDecoded(const TypeDescription& d, const DecodedType& t, uint8_t* dst, const uint8_t* src, uint32_t depth) {
  switch (t.opcode) {
    case TypeOpcode::Ref:
      CopyBody(t.nested, dst, src, depth + 1);
      return;
    case TypeOpcode::Basic:
      switch (static_cast<ValueTag>(t.tag)) {
        case ValueTag::String8:
          ::new (dst) String8(*reinterpret_cast<const String8*>(src));
          return;
        case ValueTag::String16:
          ::new (dst) String16(*reinterpret_cast<const String16*>(src));
          return;
        case ValueTag::String32:
          ::new (dst) String32(*reinterpret_cast<const String32*>(src));
          return;
        case ValueTag::Any:
          ::new (dst) any_t(*reinterpret_cast<const any_t*>(src));
          return;
        default:
          CopyBytes(dst, src, static_cast<uint64_t>(BasicValueSize(t.tag)));
          return;
      }
    // Pointers and ranges do not own what they point to. Copies share the target, and destruction
    // ignores both kinds.
    case TypeOpcode::Pointer:
      CopyBytes(dst, src, sizeof(void*));
      return;
    case TypeOpcode::Range:
      CopyBytes(dst, src, sizeof(RangeLayout));
      return;
    case TypeOpcode::Object:
    case TypeOpcode::ObjectRef: {
      // The copy shares the object, so it takes a reference of its own to balance the Release in
      // its destruction.
      IObject* p = *reinterpret_cast<IObject* const*>(src);
      if (p != nullptr) p->AddRef();
      *reinterpret_cast<IObject**>(dst) = p;
      return;
    }
    case TypeOpcode::Array:
      CopyRange(t.nested, src, ArrayCount(t, d), dst, depth + 1);
      return;
    case TypeOpcode::Tuple:
    case TypeOpcode::Struct:
      ForEachMemberWithRollback(t, d, dst, depth, [&](const MemberEntry& m) {
        CopyWrapped(m.type, dst + m.offset, src + m.offset, depth + 1);
      });
      return;
    case TypeOpcode::Vector:
      CopyVector(t, dst, src, depth);
      return;
    case TypeOpcode::Optional: {
      const uint64_t h = t.nested.size;
      // The payload goes first and the flag last, so a throwing copy never leaves the flag
      // claiming a value. An empty source leaves the destination payload raw.
      if (src[h] != 0) CopyWrapped(t.nested, dst, src, depth + 1);
      dst[h] = src[h];
      return;
    }
  }
}

void CopyBody(const TypeDescription& d, uint8_t* dst, const uint8_t* src, uint32_t depth) {
  // Too deep to copy properly. Zeroing rather than copying bytes keeps the destination from
  // holding pointers that the source may own.
  if (depth > kMaxNesting) {
    Zero(dst, d.size);
    return;
  }
  DecodedType t;
  if (!DecodeType(d, t)) return;
  CopyDecoded(d, t, dst, src, depth);
}

void CopyWrapped(const TypeDescription& d, uint8_t* dst, const uint8_t* src, uint32_t depth) {
  if (Has(d, TypeFlags::TrivialCopy)) {
    CopyBytes(dst, src, d.size);
    return;
  }
  CopyBody(d, dst, src, depth);
}

// --- Relocation -------------------------------------------------------------

template <typename S>
void RelocateString(uint8_t* dst, uint8_t* src) noexcept {
  // After this the source is raw memory, and its destructor must not run again.
  S* from = reinterpret_cast<S*>(src);
  ::new (dst) S(std::move(*from));  // takes a reference on the allocator
  from->~S();                       // releases the source's one
}

void RelocateDecoded(const TypeDescription& d, const DecodedType& t, uint8_t* dst, uint8_t* src,
                     uint32_t depth) noexcept {
  // Moves one value to raw memory and ends the source's life. Whatever bytes remain at the source
  // no longer count as a value, so callers may only free or reuse that memory.
  switch (t.opcode) {
    case TypeOpcode::Ref:
      RelocateBody(t.nested, dst, src, depth + 1);
      return;
    case TypeOpcode::Basic:
      switch (static_cast<ValueTag>(t.tag)) {
        case ValueTag::String8:
          RelocateString<String8>(dst, src);
          return;
        case ValueTag::String16:
          RelocateString<String16>(dst, src);
          return;
        case ValueTag::String32:
          RelocateString<String32>(dst, src);
          return;
        case ValueTag::Any: {
          any_t* from = reinterpret_cast<any_t*>(src);
          ::new (dst) any_t(std::move(*from));
          from->~any_t();
          return;
        }
        default:
          CopyBytes(dst, src, static_cast<uint64_t>(BasicValueSize(t.tag)));
          return;
      }
    case TypeOpcode::Pointer:
      CopyBytes(dst, src, sizeof(void*));
      return;
    case TypeOpcode::Range:
      CopyBytes(dst, src, sizeof(RangeLayout));
      return;
    case TypeOpcode::Vector:
      // Copying the header hands over the block and the allocator reference together, so no count
      // changes. The source still shows the old pointers and must not be destroyed.
      CopyBytes(dst, src, sizeof(VectorLayout));
      return;
    // The reference moves with the pointer, with neither AddRef nor Release.
    case TypeOpcode::Object:
    case TypeOpcode::ObjectRef:
      *reinterpret_cast<void**>(dst) = *reinterpret_cast<void**>(src);
      *reinterpret_cast<void**>(src) = nullptr;
      return;
    case TypeOpcode::Array:
      RelocateRange(t.nested, src, ArrayCount(t, d), dst, depth + 1);
      return;
    case TypeOpcode::Tuple:
    case TypeOpcode::Struct:
      ForEachMember(t, d,
                    [&](const MemberEntry& m) { RelocateWrapped(m.type, dst + m.offset, src + m.offset, depth + 1); });
      return;
    case TypeOpcode::Optional: {
      const uint64_t h = t.nested.size;
      // The source flag stays set although its payload is gone, so the source must not be treated
      // as an optional afterwards.
      dst[h] = src[h];
      if (src[h] != 0) RelocateWrapped(t.nested, dst, src, depth + 1);
      return;
    }
  }
}

void RelocateBody(const TypeDescription& d, uint8_t* dst, uint8_t* src, uint32_t depth) noexcept {
  if (depth > kMaxNesting) {
    // Unlike copying, relocation can move the bytes here: the source is given up, so any ownership
    // in them passes over once.
    CopyBytes(dst, src, d.size);
    return;
  }
  DecodedType t;
  if (!DecodeType(d, t)) return;
  RelocateDecoded(d, t, dst, src, depth);
}

void RelocateWrapped(const TypeDescription& d, uint8_t* dst, uint8_t* src, uint32_t depth) noexcept {
  if (Has(d, TypeFlags::TrivialRelocate)) {
    CopyBytes(dst, src, d.size);
    return;
  }
  RelocateBody(d, dst, src, depth);
}

// --- Destruction ------------------------------------------------------------

void DestroyDecoded(const TypeDescription& d, const DecodedType& t, uint8_t* object, uint32_t depth) noexcept {
  switch (t.opcode) {
    case TypeOpcode::Ref:
      DestroyBody(t.nested, object, depth + 1);
      return;
    case TypeOpcode::Basic:
      switch (static_cast<ValueTag>(t.tag)) {
        case ValueTag::String8:
          reinterpret_cast<String8*>(object)->~String8();
          return;
        case ValueTag::String16:
          reinterpret_cast<String16*>(object)->~String16();
          return;
        case ValueTag::String32:
          reinterpret_cast<String32*>(object)->~String32();
          return;
        case ValueTag::Any:
          reinterpret_cast<any_t*>(object)->~any_t();
          return;
        default:
          return;
      }
    case TypeOpcode::Object:
    case TypeOpcode::ObjectRef: {
      // Gives up the one reference this slot holds. The slot keeps its old pointer, as the memory
      // counts as raw from here on.
      IObject* p = *reinterpret_cast<IObject**>(object);
      if (p != nullptr) p->Release();
      return;
    }
    case TypeOpcode::Array:
      DestroyRange(t.nested, object, ArrayCount(t, d), depth + 1);
      return;
    case TypeOpcode::Tuple:
    case TypeOpcode::Struct:
      ForEachMember(t, d, [&](const MemberEntry& m) { DestroyWrapped(m.type, object + m.offset, depth + 1); });
      return;
    case TypeOpcode::Vector: {
      auto& v = *reinterpret_cast<VectorLayout*>(object);
      // The order matters: the items live in the block, and the block is freed through the
      // allocator, so the allocator reference has to go last.
      DestroyRange(t.nested, v.begin, ItemCount(t.nested, v.begin, v.end), depth + 1);
      FreeBlock(v.allocator, v.begin);
      if (v.allocator != nullptr) v.allocator->Release();
      return;
    }
    case TypeOpcode::Optional:
      // The payload is a live value only while the flag is set; otherwise its bytes may never have
      // been written.
      if (object[t.nested.size] != 0) DestroyWrapped(t.nested, object, depth + 1);
      return;
    case TypeOpcode::Pointer:
    case TypeOpcode::Range:
      return;
  }
}

void DestroyBody(const TypeDescription& d, uint8_t* object, uint32_t depth) noexcept {
  // At this depth construction and copying only write zeros, so there is nothing to release.
  if (depth > kMaxNesting) return;
  DecodedType t;
  if (!DecodeType(d, t)) return;
  DestroyDecoded(d, t, object, depth);
}

void DestroyWrapped(const TypeDescription& d, uint8_t* object, uint32_t depth) noexcept {
  if (Has(d, TypeFlags::TrivialDestroy)) return;
  DestroyBody(d, object, depth);
}

// --- Ranges -----------------------------------------------------------------
//
// Each decodes the element description once (following a `Ref` to its body)
// and then steps through the items by the stride.

void DestroyItems(const TypeDescription& d, const DecodedType& t, uint8_t* first, uint64_t n, uint32_t depth) noexcept {
  // `t` must be decoded from `d`, because the stride comes from one and the work to do from the
  // other.
  for (uint64_t i = 0; i < n; ++i) DestroyDecoded(d, t, first + i * d.size, depth);
}

void ConstructRangeBody(const TypeDescription& d, uint8_t* first, uint64_t n, uint32_t depth) {
  if (depth > kMaxNesting) {
    Zero(first, n * d.size);
    return;
  }
  DecodedType t;
  if (!DecodeType(d, t)) return;
  // From here on the stride is the referred description's size, so it must equal the size of the
  // reference. The recursion happens once for the range, not per item.
  if (t.opcode == TypeOpcode::Ref) {
    ConstructRangeBody(t.nested, first, n, depth + 1);
    return;
  }
  // Declared outside the try block so the handler knows how many items are complete. If item 3
  // throws, items 0 to 2 are destroyed here, and item 3 has undone its own parts.
  uint64_t i = 0;
  try {
    for (; i < n; ++i) ConstructDecoded(d, t, first + i * d.size, depth);
  } catch (...) {
    if (!Has(d, TypeFlags::TrivialDestroy)) DestroyItems(d, t, first, i, depth);
    throw;
  }
}

void ConstructRange(const TypeDescription& d, uint8_t* first, uint64_t n, uint32_t depth) {
  // Leaves before any pointer is used, so an empty range may have a null start.
  if (n == 0) return;
  if (Has(d, TypeFlags::ZeroInit)) {
    // The product cannot overflow for the callers here: n is either measured from existing memory
    // or checked against the size beforehand.
    Zero(first, n * d.size);
    return;
  }
  ConstructRangeBody(d, first, n, depth);
}

void CopyRangeBody(const TypeDescription& d, const uint8_t* first, uint64_t n, uint8_t* dst, uint32_t depth) {
  if (depth > kMaxNesting) {
    Zero(dst, n * d.size);
    return;
  }
  DecodedType t;
  if (!DecodeType(d, t)) return;
  if (t.opcode == TypeOpcode::Ref) {
    CopyRangeBody(t.nested, first, n, dst, depth + 1);
    return;
  }
  uint64_t i = 0;
  try {
    for (; i < n; ++i) CopyDecoded(d, t, dst + i * d.size, first + i * d.size, depth);
  } catch (...) {
    // Only the copies are undone; the source items were merely read and stay as they were.
    if (!Has(d, TypeFlags::TrivialDestroy)) DestroyItems(d, t, dst, i, depth);
    throw;
  }
}

void CopyRange(const TypeDescription& d, const uint8_t* first, uint64_t n, uint8_t* dst, uint32_t depth) {
  if (n == 0) return;
  if (Has(d, TypeFlags::TrivialCopy)) {
    CopyBytes(dst, first, n * d.size);
    return;
  }
  CopyRangeBody(d, first, n, dst, depth);
}

void RelocateRangeBody(const TypeDescription& d, uint8_t* first, uint64_t n, uint8_t* dst, uint32_t depth) noexcept {
  if (depth > kMaxNesting) {
    CopyBytes(dst, first, n * d.size);
    return;
  }
  DecodedType t;
  if (!DecodeType(d, t)) return;
  if (t.opcode == TypeOpcode::Ref) {
    RelocateRangeBody(t.nested, first, n, dst, depth + 1);
    return;
  }
  // Items move one by one through byte copies or moves, so the two ranges must not overlap.
  for (uint64_t i = 0; i < n; ++i) RelocateDecoded(d, t, dst + i * d.size, first + i * d.size, depth);
}

void RelocateRange(const TypeDescription& d, uint8_t* first, uint64_t n, uint8_t* dst, uint32_t depth) noexcept {
  if (n == 0) return;
  if (Has(d, TypeFlags::TrivialRelocate)) {
    CopyBytes(dst, first, n * d.size);
    return;
  }
  RelocateRangeBody(d, first, n, dst, depth);
}

void DestroyRangeBody(const TypeDescription& d, uint8_t* first, uint64_t n, uint32_t depth) noexcept {
  if (depth > kMaxNesting) return;
  DecodedType t;
  if (!DecodeType(d, t)) return;
  if (t.opcode == TypeOpcode::Ref) {
    DestroyRangeBody(t.nested, first, n, depth + 1);
    return;
  }
  DestroyItems(d, t, first, n, depth);
}

void DestroyRange(const TypeDescription& d, uint8_t* first, uint64_t n, uint32_t depth) noexcept {
  // For trivially destroyed items the whole walk is skipped, whatever their number.
  if (n == 0 || Has(d, TypeFlags::TrivialDestroy)) return;
  DestroyRangeBody(d, first, n, depth);
}

}  // namespace

// --- Public entry points ----------------------------------------------------

void ConstructValue(const TypeDescription& d, void* object) { ConstructWrapped(d, Bytes(object), 0); }

// The destination must be raw memory, as a value already there would be overwritten without being
// destroyed. If the copy throws, the parts already made are destroyed.
void CopyValue(const TypeDescription& d, void* destination, const void* source) {
  CopyWrapped(d, Bytes(destination), Bytes(source), 0);
}

// On return the value lives at the destination only, and the source may be freed but not
// destroyed.
void RelocateValue(const TypeDescription& d, void* destination, void* source) noexcept {
  RelocateWrapped(d, Bytes(destination), Bytes(source), 0);
}

void DestroyValue(const TypeDescription& d, void* object) noexcept { DestroyWrapped(d, Bytes(object), 0); }

void ConstructValues(const TypeDescription& d, void* first, void* last) {
  ConstructRange(d, Bytes(first), ItemCount(d, first, last), 0);
}

// The destination needs room for the whole items in the range. With a size of 16, a range of 40
// bytes copies 2 items and ignores the last 8 bytes.
void CopyValues(const TypeDescription& d, const void* first, const void* last, void* destination) {
  CopyRange(d, Bytes(first), ItemCount(d, first, last), Bytes(destination), 0);
}

void RelocateValues(const TypeDescription& d, void* first, void* last, void* destination) noexcept {
  RelocateRange(d, Bytes(first), ItemCount(d, first, last), Bytes(destination), 0);
}

void DestroyValues(const TypeDescription& d, void* first, void* last) noexcept {
  DestroyRange(d, Bytes(first), ItemCount(d, first, last), 0);
}

// Builds the new object completely before touching the holder. With no memory it returns false,
// and a throwing construction frees the block and passes on; in both cases the holder keeps its
// old value.
bool ResetOwnedValue(OwnedValue& holder, const TypeDescription& d) {
  void* block = ProcessHeapAlloc(d.size);
  if (block == nullptr) return false;
  try {
    ConstructValue(d, block);
  } catch (...) {
    ProcessHeapFree(block);
    throw;
  }
  // The old object leaves together with its old description, which is needed to destroy it.
  OwnedValue former(holder.description, holder.object);
  holder.description = d;
  holder.object = block;
  return true;  // `former` destroys and frees the previous object
}

void DestroyOwnedValue(OwnedValue& holder) noexcept {
  void* object = holder.object;
  // The holder is emptied before the object is destroyed, so code reached from that destruction
  // finds no half-dead value. The description is copied first because destruction still needs it.
  const TypeDescription description = holder.description;
  holder.object = nullptr;
  holder.description = kVoidDescription;
  if (object == nullptr) return;
  DestroyValue(description, object);
  // The block goes back to the process heap, so a holder may only own memory that came from there.
  ProcessHeapFree(object);
}

result_t GrowVectorForReading(const TypeDescription& element, VectorLayout& vector, uint64_t keep,
                              uint64_t n) noexcept {
  // Expects `keep` live items at the front; any beyond them would be neither moved nor destroyed.
  // Once this test passes, n == 0 implies keep == 0, so there is nothing to do.
  if (n < keep) return eInvalidArgument;
  if (n == 0) return sOk;
  // Checks the product before forming it: with 16-byte items, any n above 2^60 - 1 is refused. As
  // keep is at most n, `kept` cannot overflow either.
  if (element.size == 0 || n > UINT64_MAX / element.size) return eOutOfMemory;
  const uint64_t bytes = n * element.size;
  const uint64_t kept = keep * element.size;
  try {
    // Grows to exactly the bytes asked for, with no spare room, so a caller adding items in steps
    // has to choose n accordingly.
    if (bytes > static_cast<uint64_t>(vector.capacityEnd - vector.begin)) {
      auto* block = static_cast<uint8_t*>(ProcessHeapAlloc(bytes));
      if (block == nullptr) return eOutOfMemory;
      // Relocation ends the life of the old items, so the old block is freed without destroying
      // them.
      RelocateRange(element, vector.begin, keep, block, 0);
      FreeBlock(vector.allocator, vector.begin);
      if (vector.allocator != nullptr) vector.allocator->Release();
      // A null allocator marks the block as one from the process heap. The end is set after the
      // kept items only, so the header is already valid if the construction below throws.
      vector = VectorLayout{block, block + kept, block + bytes, nullptr};
    }
    ConstructRange(element, vector.begin + kept, n - keep, 0);
    // Moved only once the new items exist. With keep 2, n 5 and 8-byte items, 3 items are built at
    // offset 16 and the end goes to offset 40.
    vector.end = vector.begin + bytes;
  } catch (...) {
    // The function is noexcept, so whatever a construction throws is reported as this one code.
    return eOutOfMemory;
  }
  return sOk;
}

result_t ResizeVectorForReading(const TypeDescription& element, void* vector, uint64_t n) noexcept {
  if (element.size == 0) return n == 0 ? sOk : eOutOfMemory;
  // Repeats the growth check before anything is destroyed, so a count that is too large leaves the
  // old items in place.
  if (n > UINT64_MAX / element.size) return eOutOfMemory;
  auto& v = *static_cast<VectorLayout*>(vector);
  DestroyRange(element, v.begin, ItemCount(element, v.begin, v.end), 0);
  // The items are gone, so the vector must read as empty before growth can fail. The block stays
  // and is reused if it is large enough; for n == 0 it is simply kept.
  v.end = v.begin;
  return GrowVectorForReading(element, v, 0, n);
}

}  // namespace detail

// --- zyn::OwnedValue ----------------------------------------------------------

OwnedValue::OwnedValue(const OwnedValue& other) : description(other.description) {
  // With no object or a size of zero there is nothing to copy, so only the description is taken
  // and no block is allocated.
  if (other.object == nullptr || other.description.size == 0) return;
  void* block = detail::ProcessHeapAlloc(other.description.size);
  if (block == nullptr) throw std::bad_alloc();
  try {
    detail::CopyValue(other.description, block, other.object);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the block has to be
    // freed by hand.
    detail::ProcessHeapFree(block);
    throw;
  }
  object = block;
}

OwnedValue& OwnedValue::operator=(const OwnedValue& other) {
  if (this != &other) {
    // The copy is made before this holder changes, so a throw leaves it intact. After the swap,
    // `copy` destroys the old value.
    OwnedValue copy(other);
    swap(copy);
  }
  return *this;
}

OwnedValue& OwnedValue::operator=(OwnedValue&& other) noexcept {
  if (this != &other) {
    // Taking the value into a local first means the old value of this holder is destroyed here at
    // the end of the scope, not handed over to `other`.
    OwnedValue taken(std::move(other));
    swap(taken);
  }
  return *this;
}

OwnedValue::~OwnedValue() { detail::DestroyOwnedValue(*this); }

void OwnedValue::swap(OwnedValue& other) noexcept {
  // The description says how to destroy the object, so the two always have to change hands
  // together.
  std::swap(description, other.description);
  std::swap(object, other.object);
}

}  // namespace zyn
