// Fuzz target of the typed-stream serializer and the value operations with
// hostile type descriptions: the input carries the description itself (and
// up to three shared entries it may refer to) together with the stream. The
// object is constructed by the description, read from the stream, written
// back, copied, relocated and destroyed by it, and a run of three objects is
// constructed and destroyed; every description the decoder accepts must be
// safe for all of that.
//
// Input: byte 0: bit 0 the table form (0: shared entries in slots 0-2; 1:
// zero-filled prototype objects in slots 0-2, for structures), bits 1-2 the
// number of shared entries, bit 7 one stream byte per call; then per shared
// entry a length byte and its block; then a length byte and the
// description's block; the rest follows the stream header.
//
// Slots of the table hold either shared entries or prototypes, never both:
// a structure takes whatever its slot holds as its prototype object, which
// the description's producer vouches for. In the first form, opcode bytes 5
// (structures) in the blocks are therefore read as 4 (tuples).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "testing/fuzzing.h"
#include "zyn/typed_stream/serializer.h"
#include "zyn/typed_stream/testing/description_builder.h"
#include "zyn/typed_stream/testing/memory_stream.h"
#include "zyn/typed_stream/value_ops.h"

namespace {

using zyn::TypeDescription;
using zyn::fuzzing::DroppingTracer;
using zyn::testing::Bytes;
namespace td = zyn::testing::td;

// Objects larger than this are not made by the target itself.
constexpr uint64_t kMaxObject = 1 << 20;
constexpr size_t kSlots = 3;

// Zero-filled prototype objects (an all-zero object of every described kind
// is a valid empty one).
alignas(16) uint8_t g_prototypes[kSlots][kMaxObject / 16];

struct Table {
  std::vector<Bytes> encoded;  // per entry: description varint L, then the L-byte block
  zyn::SharedTypeDescription entries[kSlots]{};
  const void* slots[256]{};
};

Bytes Block(const uint8_t*& p, const uint8_t* end, bool tuplesOnly) {
  const size_t n = p < end ? *p++ : 0;
  const size_t take = std::min<size_t>(n, static_cast<size_t>(end - p));
  Bytes block(p, p + take);
  p += take;
  if (tuplesOnly) {
    for (uint8_t& b : block) {
      if (b == 5) b = 4;
    }
  }
  return block;
}

// An object of `d` in a block of its own, constructed, destroyed at the end.
class Object {
 public:
  explicit Object(const TypeDescription& d) : m_d(d), m_block(std::aligned_alloc(16, Rounded(d.size))) {
    std::memset(m_block, 0xA5, Rounded(d.size));
    zyn::detail::ConstructValue(m_d, m_block);
  }
  ~Object() {
    zyn::detail::DestroyValue(m_d, m_block);
    std::free(m_block);
  }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  void* get() const { return m_block; }
  static size_t Rounded(uint64_t size) { return static_cast<size_t>((size + 16) / 16 * 16); }

 private:
  TypeDescription m_d;
  void* m_block;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static DroppingTracer tracer;
  const uint8_t selector = data[0];
  const bool prototypes = (selector & 1) != 0;
  const size_t shared = prototypes ? 0 : std::min<size_t>((selector >> 1) & 3, kSlots);
  const uint32_t chunk = (selector & 0x80) != 0 ? 1 : 0;
  const uint8_t* p = data + 1;
  const uint8_t* end = data + size;

  Table table;
  for (size_t i = 0; i < shared; ++i) {
    const Bytes block = Block(p, end, true);
    Bytes encoded = td::DescriptionVarint(static_cast<uint32_t>(block.size()));
    encoded.insert(encoded.end(), block.begin(), block.end());
    table.encoded.push_back(std::move(encoded));
  }
  for (size_t i = 0; i < kSlots; ++i) {
    if (prototypes) {
      table.slots[i] = g_prototypes[i];
    } else if (i < shared) {
      table.entries[i] = zyn::SharedTypeDescription{table.encoded[i].data(), table.slots};
      table.slots[i] = &table.entries[i];
    }
  }
  const Bytes main = Block(p, end, !prototypes);
  TypeDescription d{};
  if (!zyn::detail::DecodeBlock(main.data(), main.size(), table.slots, d)) return 0;
  if (d.size > kMaxObject) return 0;

  Bytes input{0x01, 0x00, 0x08, 0x00};
  input.insert(input.end(), p, end);

  const zyn::SerializerCreationRecord record = zyn::BinarySerializer3::Create(&tracer, 1, nullptr);
  if (record.failed != 0) return 0;
  zyn::IBinarySerializer3* serializer = record.serializer;
  {
    Object object(d);
    zyn::testing::MemoryByteStream in(input);
    in.set_chunk(chunk);
    zyn::TypedRef ref{&d, object.get()};
    (void)serializer->Deserialize(&in, &ref);
    zyn::testing::MemoryByteStream out;
    (void)serializer->Serialize(&ref, &out);

    // Copy, relocate and destroy by the same description.
    void* copy = std::aligned_alloc(16, Object::Rounded(d.size));
    void* moved = std::aligned_alloc(16, Object::Rounded(d.size));
    try {
      zyn::detail::CopyValue(d, copy, object.get());
      zyn::detail::RelocateValue(d, moved, copy);
      zyn::detail::DestroyValue(d, moved);
    } catch (...) {
      // Out of memory while copying: nothing was made.
    }
    std::free(copy);
    std::free(moved);

    // A run of three by the range operations.
    if (d.size != 0 && d.size <= kMaxObject / 4) {
      const size_t bytes = static_cast<size_t>(3 * d.size);
      void* run = std::aligned_alloc(16, Object::Rounded(bytes));
      try {
        zyn::detail::ConstructValues(d, run, static_cast<uint8_t*>(run) + bytes);
        zyn::detail::DestroyValues(d, run, static_cast<uint8_t*>(run) + bytes);
      } catch (...) {
      }
      std::free(run);
    }
  }
  serializer->Release();
  return 0;
}
