// zyn/typed_stream/type_description.h
//
// The vocabulary of compiled type descriptions: `zyn::TypeDescription` (one
// decoded block: flags, size, body), the flag bits `zyn::TypeFlags`, the
// opcodes and value tags, shared-table entries, the in-memory forms the
// descriptions name (vector, range and string-view layouts, `zyn::OwnedValue`,
// `zyn::any_t`), the built-in void description, and the checked decoder that
// every walk and value operation goes through (`zyn::detail::DecodeType`).
//
//   zyn::TypeDescription d;
//   if (zyn::detail::DecodeBlock(bytes, length, table, d)) { ... d.size, d.flags, d.body ... }
//
// A description is a byte program that may come from outside: the decoder
// checks every extent against its enclosing block and every part against the
// object size its container gives it, so a walk that trusts a decoded part
// never reads past the description or touches memory outside the object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zyn/base/object.h"

namespace zyn {

// zyn::TypeFlags: the flags byte of a description.
struct TypeFlags {
  // The object cannot be read into in place (pointees at the first level).
  static constexpr uint8_t Const = 0x01;
  // Default construction is a fill with zero bytes.
  static constexpr uint8_t ZeroInit = 0x02;
  // Destruction does nothing.
  static constexpr uint8_t TrivialDestroy = 0x04;
  // Copying is a byte copy; runs of such 1-byte elements travel as raw bytes.
  static constexpr uint8_t TrivialCopy = 0x08;
  // Relocation is a byte copy.
  static constexpr uint8_t TrivialRelocate = 0x10;
  static constexpr uint8_t All = 0x1F;
};

// zyn::TypeOpcode: the first byte of a description body.
enum class TypeOpcode : uint8_t {
  Ref = 0,        // u8 shared-entry index
  Basic = 1,      // u8 value tag
  Pointer = 2,    // nested block: the pointee
  Array = 3,      // nested block: the element
  Tuple = 4,      // u8 (unused), length varint, member entries
  Struct = 5,     // u8 prototype index, two length-prefixed member lists
  Object = 6,     // u32 type id, two index varints, length-prefixed bytes
  Vector = 7,     // nested block: the element
  Optional = 8,   // nested block: the value
  ObjectRef = 9,  // u8 shared-entry index of an Object body
  Range = 10,     // length-prefixed element block, length-prefixed storage block
};

// zyn::ValueTag: the operand of a `Basic` body. Tags 10-15, 24-31 and above
// 35 are unknown. The two tags of each integer width travel identically.
enum class ValueTag : uint8_t {
  Void = 0,
  Unit8 = 1,
  Unit16 = 2,
  Unit32 = 3,
  View8 = 4,
  View16 = 5,
  View32 = 6,
  String8 = 7,
  String16 = 8,
  String32 = 9,
  Int8 = 16,
  UInt8 = 17,
  Int16 = 18,
  UInt16 = 19,
  Int32 = 20,
  UInt32 = 21,
  Int64 = 22,
  UInt64 = 23,
  Any = 32,
  Bool = 33,
  Value64 = 34,
  Value128 = 35,
};

// zyn::TypeDescription
//
// One decoded block. `table` is the shared table of the description module
// the block belongs to (indices in the body refer to it), `size` the size in
// bytes of a described object, `body` the opcode byte and its operands,
// `bodyLength` the bytes from `body` to the end of the block. The record
// borrows everything it points to.
struct TypeDescription {
  const void* const* table;
  uint64_t size;
  uint8_t flags;
  const uint8_t* body;
  uint64_t bodyLength;
};
static_assert(sizeof(TypeDescription) == 40);

// zyn::SharedTypeDescription
//
// A shared-table entry named by `Ref` and `ObjectRef`: `encoded` points at a
// description varint L followed by an L-byte block whose own indices refer to
// `table`.
struct SharedTypeDescription {
  const uint8_t* encoded;
  const void* const* table;
};

// The in-memory forms that descriptions name. Each matches the framework type
// it stands for byte for byte (`zyn::vector_t`, `zyn::range_t`).
//
// zyn::VectorLayout: {begin, end, capacity end, allocator (one reference;
// null: the process heap)}.
struct VectorLayout {
  uint8_t* begin;
  uint8_t* end;
  uint8_t* capacityEnd;
  IAllocator* allocator;
};
// zyn::RangeLayout: {begin, end}; borrows the elements.
struct RangeLayout {
  uint8_t* begin;
  uint8_t* end;
};
// zyn::string_view_t: a string view of tags 4-6: the first unit and the
// length in units (not a {begin, end} pair). Borrows the text.
template <typename T>
struct string_view_t {
  const T* data;
  uint64_t size;
};
static_assert(sizeof(VectorLayout) == 32 && sizeof(RangeLayout) == 16 && sizeof(string_view_t<char>) == 16);

// The built-in bodies, each followed in read-only data by the text "<END>"
// (not part of the body): the void body (Basic, tag 0) and the string bodies
// (Basic, tags 7, 8, 9) of the holders that back string views.
inline constexpr uint8_t kVoidBody[] = {0x01, 0x00, '<', 'E', 'N', 'D', '>'};
inline constexpr uint8_t kString8Body[] = {0x01, 0x07, '<', 'E', 'N', 'D', '>'};
inline constexpr uint8_t kString16Body[] = {0x01, 0x08, '<', 'E', 'N', 'D', '>'};
inline constexpr uint8_t kString32Body[] = {0x01, 0x09, '<', 'E', 'N', 'D', '>'};

// zyn::kVoidDescription: all five flags, size 0, body 01 00. It describes an
// empty `zyn::OwnedValue` and an empty `zyn::any_t`.
inline constexpr TypeDescription kVoidDescription{nullptr, 0, TypeFlags::All, kVoidBody, 2};

// zyn::OwnedValue
//
// Owns one heap object together with its description: `object` is a
// process-heap block of `description.size` bytes holding a live object of
// that description, or null. Empty: the void description and a null object.
// Copying copies the object by its description (std::bad_alloc when memory
// runs out); moving hands description and object over and leaves the source
// empty; destruction destroys and frees the object. The record holds no
// pointer to itself, so a list of holders may move them as bytes. Not
// synchronised.
struct OwnedValue {
  TypeDescription description = kVoidDescription;
  void* object = nullptr;

  OwnedValue() noexcept = default;
  // Takes `object` (a process-heap block holding a live object of
  // `description`, or null).
  OwnedValue(const TypeDescription& d, void* o) noexcept : description(d), object(o) {}
  OwnedValue(const OwnedValue& other);
  OwnedValue(OwnedValue&& other) noexcept : description(other.description), object(other.object) {
    other.description = kVoidDescription;
    other.object = nullptr;
  }
  OwnedValue& operator=(const OwnedValue& other);
  OwnedValue& operator=(OwnedValue&& other) noexcept;
  ~OwnedValue();

  bool empty() const noexcept { return object == nullptr; }
  void swap(OwnedValue& other) noexcept;
};
static_assert(sizeof(OwnedValue) == 48);

// zyn::any_t
//
// The value of tag 32: a held value with its description and the
// serialization id of its type. Fields in order: description, object,
// serid (the first two form a zyn::OwnedValue). A non-empty value has a
// nonzero serid; an empty one holds the void description, a null object and
// serid 0. Copy and move as zyn::OwnedValue (a moved-from value is empty).
struct any_t {
  OwnedValue value;
  uint32_t serid = 0;

  any_t() noexcept = default;
  any_t(const any_t& other) : value(other.value), serid(other.serid) {}
  any_t(any_t&& other) noexcept : value(static_cast<OwnedValue&&>(other.value)), serid(other.serid) { other.serid = 0; }
  any_t& operator=(const any_t& other) {
    any_t copy(other);
    swap(copy);
    return *this;
  }
  any_t& operator=(any_t&& other) noexcept {
    any_t taken(static_cast<any_t&&>(other));
    swap(taken);
    return *this;
  }
  ~any_t() = default;

  bool empty() const noexcept { return value.object == nullptr && serid == 0; }
  // Destroys the held value; the value becomes empty.
  void reset() noexcept {
    any_t empty_value;
    swap(empty_value);
  }
  void swap(any_t& other) noexcept {
    value.swap(other.value);
    const uint32_t s = serid;
    serid = other.serid;
    other.serid = s;
  }
};
static_assert(sizeof(any_t) == 56);

// zyn::ObjectDescription
//
// The operands of an `Object` body as the object value handler receives
// them: the shared table, entries i1 and i2 of it, the begin and end of the
// body's byte string, and the type id.
struct ObjectDescription {
  const void* const* table;
  const void* entry1;
  const void* entry2;
  const uint8_t* begin;
  const uint8_t* end;
  uint32_t typeId;
};

namespace detail {

// The deepest nesting a walk or a value operation follows: nested values,
// pointees, elements and shared-entry hops each count one level. A walk
// past it fails with eInvalidType ("unknown type").
inline constexpr uint32_t kMaxNesting = 256;

// zyn::detail::ReadDescriptionVarint()
//
// A description varint at *p, not beyond `end`: little-endian base-128, at
// most 5 bytes; bytes 1-4 carry 7 bits each (bit 7: another byte follows), a
// 5th byte is taken whole, shifted left by 28 and ORed in (cut to 32 bits),
// and gives 0 when its bit 7 is set. False when the bytes end before the
// varint does; *p is then unspecified.
bool ReadDescriptionVarint(const uint8_t*& p, const uint8_t* end, uint32_t& value) noexcept;

// zyn::detail::DecodeBlock()
//
// Decodes the `length` bytes at `bytes` as one block (flags, size varint,
// body to the end) with `table` as its shared table. False when the block is
// empty, its size varint runs out of the block, or no opcode byte follows.
bool DecodeBlock(const uint8_t* bytes, uint64_t length, const void* const* table, TypeDescription& out) noexcept;

// zyn::detail::DecodeEntry()
//
// Decodes shared entry `index` of `table` (a SharedTypeDescription). False for
// a null table, entry or encoded pointer, or a block DecodeBlock refuses. The
// table has no recorded length: the index must name an entry (descriptions
// are produced together with their tables).
bool DecodeEntry(const void* const* table, uint32_t index, TypeDescription& out) noexcept;

// zyn::detail::BasicValueSize()
//
// Bytes an object of value tag `tag` takes in memory, or -1 for an unknown tag.
int64_t BasicValueSize(uint32_t tag) noexcept;

// A member list of a `Tuple` or `Struct` body: the entry bytes.
struct MemberList {
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
};

// One member entry: its name (not zero-terminated for tuples), its offset in
// the enclosing object, its decoded block and the alignment of its type.
struct MemberEntry {
  const char* name;
  uint32_t nameLength;
  uint32_t offset;
  TypeDescription type;
  uint64_t alignment;
};

// zyn::detail::AlignmentOf()
//
// The alignment an object of `d` needs in memory: that of its value for a
// basic tag (1, 2, 4 or 8; 8 for views, strings and any_t; 1 for 128-bit
// values, which are copied bytewise),
// 8 for pointers, counted objects, vectors and ranges, the element's for an
// array, the value's for an optional, the referenced description's for a
// reference, the largest of the members' for a tuple or structure (1
// without members). 1 for a description that does not decode (using it
// fails anyway).
uint64_t AlignmentOf(const TypeDescription& d) noexcept;

// zyn::detail::MemberCursor
//
// Steps through a member list. Each entry is checked as it is reached: the
// name, offset varint, length varint and block lie inside the list; the block
// decodes; offset + member size lies inside the enclosing object; the offset
// is a multiple of the member type's alignment (AlignmentOf); and, with
// `named` (structures), the name holds a terminating zero byte (it is used as
// a zero-terminated path name).
class MemberCursor {
 public:
  enum class Step { Member, End, Malformed };

  MemberCursor(MemberList list, const void* const* table, uint64_t parentSize, bool named) noexcept
      : m_p(list.begin), m_end(list.end), m_table(table), m_parentSize(parentSize), m_named(named) {}

  Step Next(MemberEntry& out) noexcept;

 private:
  const uint8_t* m_p;
  const uint8_t* m_end;
  const void* const* m_table;
  uint64_t m_parentSize;
  bool m_named;
};

// zyn::detail::DecodedType
//
// The operands of one description, decoded and checked once (see DecodeType).
struct DecodedType {
  TypeOpcode opcode = TypeOpcode::Basic;
  uint8_t tag = 0;            // Basic
  TypeDescription nested{};   // Ref target, Pointer pointee, Array/Vector element, Optional value, Range A
  TypeDescription storage{};  // Range B
  MemberList lists[2];        // Tuple: lists[0]; Struct: both
  uint32_t listCount = 0;
  const void* prototype = nullptr;  // Struct
  // Object and ObjectRef: the type id, the table and raw index operands, and
  // the byte string. Table entries are looked up only for a handler.
  uint32_t typeId = 0;
  const void* const* objectTable = nullptr;
  uint32_t index1 = 0;
  uint32_t index2 = 0;
  const uint8_t* objectBytes = nullptr;
  const uint8_t* objectBytesEnd = nullptr;
};

// zyn::detail::DecodeType()
//
// Decodes and checks the opcode and operands of `d`; false means the
// description cannot be used (a walk reports "unknown type" and eInvalidType; a
// value operation does nothing for that part). Checks, besides the extents of
// every operand inside the body:
//   - the opcode is 0-10; an `ObjectRef` entry's body starts with opcode 6;
//   - `Ref`: the entry decodes and has exactly `d.size` bytes (elements of
//     a reference are laid out with the one size and walked with the other);
//   - `Basic`: the tag is known and its value fits in `d.size`;
//   - `Pointer`, `Object`, `ObjectRef`: `d.size` holds a pointer; `Vector`
//     a vector and `Range` a range;
//   - `Array`, `Vector`, `Range`: the element size is at least 1 and a
//     multiple of the element's alignment (so every element is aligned);
//   - `Optional`: the value and its has-value byte fit in `d.size`;
//   - `Tuple`, `Struct`: the members lie one after the other in list order
//     (each starts at or after the end of the one before; members without
//     bytes may lie anywhere), so no two share bytes;
//   - `Struct`: the prototype entry is not null;
//   - `Range`: block B is a vector (through shared entries) whose element is
//     the same description as block A.
// Member entries are checked when a MemberCursor reaches them. The fast-path
// flags (ZeroInit, TrivialDestroy, TrivialCopy, TrivialRelocate) must be
// allowed by every part: strings and any_t allow none, vectors and counted
// objects only ZeroInit and TrivialRelocate.
bool DecodeType(const TypeDescription& d, DecodedType& out) noexcept;

// zyn::detail::ResolveRefs()
//
// Follows `Ref` descriptions from `d` to the first description that is not a
// `Ref` (at most kMaxNesting hops); false when an entry does not decode or
// the chain is longer.
bool ResolveRefs(const TypeDescription& d, TypeDescription& out) noexcept;

// zyn::detail::SameDescription()
//
// True when both resolve (ResolveRefs) to descriptions with the same table,
// size and flags and the same body bytes.
bool SameDescription(const TypeDescription& a, const TypeDescription& b) noexcept;

}  // namespace detail
}  // namespace zyn
