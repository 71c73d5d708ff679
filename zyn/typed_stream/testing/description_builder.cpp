// zyn/typed_stream/testing/description_builder.cpp
#include "zyn/typed_stream/testing/description_builder.h"

#include <cstdio>
#include <cstdlib>

namespace zyn::testing {

namespace td {

namespace {

// Encodes type descriptions from the inside out: a body is an opcode with its operands, Block puts
// flags and an object size before it, and the finished block is nested in another body or handed
// to a DescriptionLibrary. The encoding functions do not validate what they are given, so a test
// can also build malformed input. The library copies blocks into storage whose addresses stay
// fixed, because table slots and decoded descriptions hold raw pointers into it. Blocks name
// shared entries by table index, so the index has to be obtained first.
void Append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

// A length varint followed by the bytes.
Bytes Prefixed(const Bytes& bytes) {
  Bytes out = DescriptionVarint(static_cast<uint32_t>(bytes.size()));
  Append(out, bytes);
  return out;
}

Bytes OpcodeThen(TypeOpcode opcode, const Bytes& rest) {
  Bytes out{static_cast<uint8_t>(opcode)};
  Append(out, rest);
  return out;
}

}  // namespace

// Emits the low seven bits first and sets 0x80 while more groups follow: 300 gives 0xAC 0x02. Zero
// still takes one byte.
Bytes DescriptionVarint(uint32_t value) {
  Bytes out;
  for (int i = 0; i < 4; ++i) {
    const auto group = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
    if (value == 0) {
      out.push_back(group);
      return out;
    }
    out.push_back(group | 0x80);
  }
  out.push_back(static_cast<uint8_t>(value));  // the 5th byte carries the top 4 bits
  return out;
}

// Works from the last byte backwards: the lowest group has no 0x80, and higher groups are inserted
// in front with it, so 300 gives 0x82 0x2C.
Bytes StreamVarint(uint64_t value) {
  Bytes out{static_cast<uint8_t>(value & 0x7F)};
  while ((value >>= 7) != 0) out.insert(out.begin(), static_cast<uint8_t>((value & 0x7F) | 0x80));
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) Append(out, p);
  return out;
}

// `size` is the size of the described object, not of the body. The body's length is not written;
// the decoder takes everything up to the end of the block.
Bytes Block(uint8_t flags, uint32_t size, const Bytes& body) {
  Bytes out{flags};
  Append(out, DescriptionVarint(size));
  Append(out, body);
  return out;
}

Bytes MemberEntries(const std::vector<Member>& members) {
  Bytes out;
  for (const Member& m : members) {
    Bytes name(m.name.begin(), m.name.end());
    if (m.terminate) name.push_back(0);
    // The length is one byte and counts the terminator: "ab" becomes 3, 'a', 'b', 0. A name can
    // therefore take at most 255 bytes with its zero.
    out.push_back(static_cast<uint8_t>(name.size()));
    Append(out, name);
    Append(out, DescriptionVarint(m.offset));
    Append(out, Prefixed(m.block));
  }
  return out;
}

Bytes RefBody(uint8_t index) { return {static_cast<uint8_t>(TypeOpcode::Ref), index}; }
Bytes BasicBody(uint8_t tag) { return {static_cast<uint8_t>(TypeOpcode::Basic), tag}; }
Bytes PointerBody(const Bytes& pointee) { return OpcodeThen(TypeOpcode::Pointer, pointee); }
Bytes ArrayBody(const Bytes& element) { return OpcodeThen(TypeOpcode::Array, element); }
Bytes VectorBody(const Bytes& element) { return OpcodeThen(TypeOpcode::Vector, element); }
Bytes OptionalBody(const Bytes& value) { return OpcodeThen(TypeOpcode::Optional, value); }
Bytes ObjectRefBody(uint8_t index) { return {static_cast<uint8_t>(TypeOpcode::ObjectRef), index}; }

Bytes TupleBody(const std::vector<Member>& members) {
  // The decoder skips the byte after the opcode but requires it to be present.
  Bytes out{static_cast<uint8_t>(TypeOpcode::Tuple), 0};
  Append(out, Prefixed(MemberEntries(members)));
  return out;
}

Bytes StructBody(uint8_t prototype, const std::vector<Member>& first, const std::vector<Member>& second) {
  Bytes out{static_cast<uint8_t>(TypeOpcode::Struct), prototype};
  Append(out, Prefixed(MemberEntries(first)));
  // Written even when empty, as a single 0 length byte, because the decoder reads two lists.
  Append(out, Prefixed(MemberEntries(second)));
  return out;
}

Bytes ObjectBody(uint32_t typeId, uint32_t index1, uint32_t index2, const Bytes& bytes) {
  Bytes out{static_cast<uint8_t>(TypeOpcode::Object), static_cast<uint8_t>(typeId), static_cast<uint8_t>(typeId >> 8),
            static_cast<uint8_t>(typeId >> 16), static_cast<uint8_t>(typeId >> 24)};
  Append(out, DescriptionVarint(index1));
  Append(out, DescriptionVarint(index2));
  Append(out, Prefixed(bytes));
  return out;
}

Bytes RangeBody(const Bytes& element, const Bytes& storage) {
  Bytes out{static_cast<uint8_t>(TypeOpcode::Range)};
  // Two blocks follow each other here, so each needs a length; a lone nested block simply runs to
  // the end.
  Append(out, Prefixed(element));
  Append(out, Prefixed(storage));
  return out;
}

Bytes Basic(ValueTag tag) {
  const auto size = static_cast<uint32_t>(detail::BasicValueSize(static_cast<uint32_t>(tag)));
  switch (tag) {
    case ValueTag::String8:
    case ValueTag::String16:
    case ValueTag::String32:
    case ValueTag::Any:
      // DecodeType refuses any fast-path flag on these tags, since such values cannot be handled
      // as raw bytes.
      return Block(0, size, BasicBody(static_cast<uint8_t>(tag)));
    default:
      return Block(kPlain, size, BasicBody(static_cast<uint8_t>(tag)));
  }
}

Bytes Pointer(const Bytes& pointee) { return Block(kPlain, sizeof(void*), PointerBody(pointee)); }

Bytes Vector(const Bytes& element) {
  return Block(TypeFlags::ZeroInit | TypeFlags::TrivialRelocate, sizeof(VectorLayout), VectorBody(element));
}

// The decoder requires the storage to be a vector of the same element, so both are built from the
// same bytes.
Bytes Range(const Bytes& element) { return Block(kPlain, sizeof(RangeLayout), RangeBody(element, Vector(element))); }

Bytes Array(const Bytes& element, uint32_t elementSize, uint32_t count, uint8_t flags) {
  // The count itself is not encoded, only the product: 3 elements of 4 bytes give size 12. The
  // product must fit in 32 bits.
  return Block(flags, elementSize * count, ArrayBody(element));
}

Bytes Optional(const Bytes& value, uint32_t size, uint8_t flags) { return Block(flags, size, OptionalBody(value)); }

Bytes Tuple(uint32_t size, const std::vector<Member>& members, uint8_t flags) {
  return Block(flags, size, TupleBody(members));
}

Bytes Struct(uint32_t size, uint8_t prototype, const std::vector<Member>& first, const std::vector<Member>& second,
             uint8_t flags) {
  return Block(flags, size, StructBody(prototype, first, second));
}

Bytes Object(uint32_t typeId) { return Block(0, sizeof(void*), ObjectBody(typeId, 0, 0, {})); }

// `size` must equal the size of the entry referred to, or DecodeOperands refuses the reference.
Bytes Ref(uint8_t index, uint32_t size, uint8_t flags) { return Block(flags, size, RefBody(index)); }

}  // namespace td

DescriptionLibrary::DescriptionLibrary() = default;

uint8_t DescriptionLibrary::AddEntry(const void* entry) {
  // Indexes are single bytes in the encoding, so a 257th entry could not be addressed.
  if (m_used == m_table.size()) {
    std::fprintf(stderr, "DescriptionLibrary: more than 256 table entries\n");
    std::abort();
  }
  m_table[m_used] = entry;
  return static_cast<uint8_t>(m_used++);
}

// The slot stays null, and does not decode as a shared entry, until SetShared fills it.
uint8_t DescriptionLibrary::Reserve() { return AddEntry(nullptr); }

void DescriptionLibrary::SetShared(uint8_t index, const Bytes& block) {
  Bytes encoded = td::DescriptionVarint(static_cast<uint32_t>(block.size()));
  encoded.insert(encoded.end(), block.begin(), block.end());
  // Appending to a deque leaves existing elements in place, so slots that point at earlier entries
  // stay valid.
  m_entries.push_back(SharedTypeDescription{Keep(encoded), m_table.data()});
  m_table[index] = &m_entries.back();
}

uint8_t DescriptionLibrary::AddShared(const Bytes& block) {
  const uint8_t index = Reserve();
  SetShared(index, block);
  return index;
}

const uint8_t* DescriptionLibrary::Keep(const Bytes& bytes) {
  m_blocks.push_back(bytes);
  return m_blocks.back().data();
}

TypeDescription DescriptionLibrary::Decode(const Bytes& block) {
  const uint8_t* kept = Keep(block);
  TypeDescription d{};
  // Checks only the flags, size and presence of an opcode. Operands are not examined, so a bad
  // body can still be returned.
  if (!detail::DecodeBlock(kept, block.size(), m_table.data(), d)) {
    std::fprintf(stderr, "DescriptionLibrary::Decode: the block does not decode\n");
    std::abort();
  }
  return d;
}

}  // namespace zyn::testing
