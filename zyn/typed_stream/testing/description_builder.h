// zyn/typed_stream/testing/description_builder.h
//
// Test support: builds compiled type descriptions the way a description
// generator would emit them: encoded blocks (flags, size varint, body) with
// the bodies of every opcode and their member entries, and a library that
// owns shared entries, prototypes and the shared table. The system has no
// generator of its own; tests and fuzz targets describe their C++ types with
// this.
//
//   zyn::testing::DescriptionLibrary lib;
//   namespace td = zyn::testing::td;
//   const zyn::TypeDescription d = lib.Decode(td::Vector(td::Basic(zyn::ValueTag::String8)));
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "zyn/typed_stream/type_description.h"

namespace zyn::testing {

using Bytes = std::vector<uint8_t>;

namespace td {

// Flags of the common kinds of types.
inline constexpr uint8_t kPlain =
    TypeFlags::ZeroInit | TypeFlags::TrivialDestroy | TypeFlags::TrivialCopy | TypeFlags::TrivialRelocate;

// Encoding primitives.
Bytes DescriptionVarint(uint32_t value);  // little-endian groups, at most 5 bytes
Bytes StreamVarint(uint64_t value);       // the stream's varint, most significant group first
Bytes Concat(std::initializer_list<Bytes> parts);

// An encoded block: flags, size varint, body.
Bytes Block(uint8_t flags, uint32_t size, const Bytes& body);

// One member entry of a tuple or structure list. `name` is stored with a
// terminating zero unless `terminate` is false.
struct Member {
  std::string name;
  uint32_t offset;
  Bytes block;
  bool terminate = true;
};
Bytes MemberEntries(const std::vector<Member>& members);

// Bodies, opcode byte first.
Bytes RefBody(uint8_t index);
Bytes BasicBody(uint8_t tag);
Bytes PointerBody(const Bytes& pointee);
Bytes ArrayBody(const Bytes& element);
Bytes TupleBody(const std::vector<Member>& members);
Bytes StructBody(uint8_t prototype, const std::vector<Member>& first, const std::vector<Member>& second = {});
Bytes ObjectBody(uint32_t typeId, uint32_t index1, uint32_t index2, const Bytes& bytes);
Bytes VectorBody(const Bytes& element);
Bytes OptionalBody(const Bytes& value);
Bytes ObjectRefBody(uint8_t index);
Bytes RangeBody(const Bytes& element, const Bytes& storage);

// Blocks with the size and flags the framework's own types have.
// A basic value: its tag's size; plain tags kPlain, strings and any_t 0.
Bytes Basic(ValueTag tag);
// A pointer (8 bytes, kPlain).
Bytes Pointer(const Bytes& pointee);
// A zyn::vector_t of the element (32 bytes, ZeroInit | TrivialRelocate).
Bytes Vector(const Bytes& element);
// A zyn::range_t of the element (16 bytes, kPlain) with a vector of the
// element as its storage.
Bytes Range(const Bytes& element);
// A fixed array of `count` elements of `elementSize` bytes; `flags` are the
// array's own (those of a plain element by default).
Bytes Array(const Bytes& element, uint32_t elementSize, uint32_t count, uint8_t flags = kPlain);
// An optional value of `size` bytes in all (value, has-value byte, padding).
Bytes Optional(const Bytes& value, uint32_t size, uint8_t flags = TypeFlags::ZeroInit);
// A tuple or structure of `size` bytes.
Bytes Tuple(uint32_t size, const std::vector<Member>& members, uint8_t flags = 0);
Bytes Struct(uint32_t size, uint8_t prototype, const std::vector<Member>& first, const std::vector<Member>& second = {},
             uint8_t flags = 0);
// A counted object pointer (8 bytes, no flags).
Bytes Object(uint32_t typeId);
// A shared-entry reference of `size` bytes.
Bytes Ref(uint8_t index, uint32_t size, uint8_t flags);

}  // namespace td

// zyn::testing::DescriptionLibrary
//
// Owns the encoded blocks, shared entries and the shared table (256 slots,
// stable for the library's life) of a set of descriptions. Decoded
// descriptions point into the library: keep it alive while they are used.
class DescriptionLibrary {
 public:
  DescriptionLibrary();
  DescriptionLibrary(const DescriptionLibrary&) = delete;
  DescriptionLibrary& operator=(const DescriptionLibrary&) = delete;

  // A shared entry (zyn::SharedTypeDescription with this library's table)
  // holding `block`; returns its index.
  uint8_t AddShared(const Bytes& block);
  // An index reserved now and filled later with SetShared (recursive types).
  uint8_t Reserve();
  void SetShared(uint8_t index, const Bytes& block);
  // A table slot pointing at `prototype` (a structure's prototype object) or
  // at anything else (`entry`, as an Object body's operands).
  uint8_t AddPrototype(const void* prototype) { return AddEntry(prototype); }
  uint8_t AddEntry(const void* entry);

  // Decodes `block` (a copy is kept) with this library's table. A block that
  // does not decode is a mistake in the test: it prints the reason and
  // aborts.
  TypeDescription Decode(const Bytes& block);
  // Keeps a copy of `bytes` for the library's life and returns its address
  // (for descriptions a test puts together by hand).
  const uint8_t* Keep(const Bytes& bytes);

  const void* const* table() const noexcept { return m_table.data(); }

 private:
  std::deque<Bytes> m_blocks;
  std::deque<SharedTypeDescription> m_entries;
  std::array<const void*, 256> m_table{};
  uint32_t m_used = 0;
};

}  // namespace zyn::testing
