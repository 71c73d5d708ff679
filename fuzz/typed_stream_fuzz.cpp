// Fuzz target of the typed-stream reader: arbitrary bytes are read against
// several descriptions (strings of all kinds, vectors, optionals, arrays,
// ranges, pointers below the first level, views, any_t through a type
// provider, a recursive pointer chain). The first input byte picks the
// description and how many bytes the stream moves per call; the rest follows
// the stream header. A read that succeeds must write back bytes that read
// again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "testing/fuzzing.h"
#include "zyn/base/string.h"
#include "zyn/base/vector.h"
#include "zyn/typed_stream/serializer.h"
#include "zyn/typed_stream/testing/description_builder.h"
#include "zyn/typed_stream/testing/memory_stream.h"
#include "zyn/typed_stream/value_ops.h"

namespace {

using zyn::TypeDescription;
using zyn::ValueTag;
using zyn::fuzzing::DroppingTracer;
using zyn::testing::Bytes;
namespace td = zyn::testing::td;

// Looks a description up by a linear search of `types`. No reference count is kept: the provider
// is a member of the Setup object, which is never freed, so AddRef and Release answer fixed
// numbers.
class MapProvider final : public zyn::ITypeProvider {
 public:
  uint32_t AddRef() noexcept override { return 2; }
  uint32_t Release() noexcept override { return 1; }
  zyn::result_t QueryInterface(zyn::iid_t, void** out) noexcept override {
    *out = nullptr;
    return zyn::eNoInterface;
  }
  // Setup registers ids 1 to 5; an id outside the list, such as 9, gets the void description and
  // false.
  zyn::TypeDescriptionRecord GetTypeDescription(uint32_t serid) noexcept override {
    for (const auto& [id, d] : types) {
      if (id == serid) return {d, true};
    }
    return {zyn::kVoidDescription, false};
  }
  std::vector<std::pair<uint32_t, TypeDescription>> types;
};

struct Opt32 {
  uint32_t value;
  uint8_t has;
};
struct Mixed {
  zyn::string_t name;
  zyn::vector_t<uint32_t> items;
  zyn::wstring_t title;
  Opt32 option;
  uint8_t bytes[4];
  uint64_t big;
  zyn::basic_string_t<char32_t> wide;
  bool flag;
};
struct Rec {
  zyn::wstring_t text;
  Opt32 option;
};
struct Inner {
  void* deeper;  // a pointer below the first level: owned storage
  zyn::range_t<uint16_t> range;
  zyn::string_view_t<char8_t> view;
  zyn::any_t any;
};

// Descriptions, the prototype they need and the caller storage of the
// pointer case; built once.
struct Setup {
  // The order of the pushes is part of the input format, since the first input byte selects by
  // index: 0 tuple, 1 vector of records, 2 range of records, 3 any_t, 4 pointer, 5 chain, 6 nested
  // vectors, 7 array. A new one in the middle changes what saved inputs mean.
  Setup() {
    const Bytes u32 = td::Basic(ValueTag::UInt32);
    const Bytes opt32 = td::Optional(u32, sizeof(Opt32));
    descriptions.push_back(lib.Decode(
        td::Tuple(sizeof(Mixed), {{"name", offsetof(Mixed, name), td::Basic(ValueTag::String8)},
                                  {"items", offsetof(Mixed, items), td::Vector(u32)},
                                  {"title", offsetof(Mixed, title), td::Basic(ValueTag::String16)},
                                  {"option", offsetof(Mixed, option), opt32},
                                  {"bytes", offsetof(Mixed, bytes), td::Array(td::Basic(ValueTag::UInt8), 1, 4)},
                                  {"big", offsetof(Mixed, big), td::Basic(ValueTag::UInt64)},
                                  {"wide", offsetof(Mixed, wide), td::Basic(ValueTag::String32)},
                                  {"flag", offsetof(Mixed, flag), td::Basic(ValueTag::Bool)}})));
    prototype.text = zyn::wstring_t(u"a prototype text longer than the inline buffer");
    const Bytes rec = td::Struct(sizeof(Rec), lib.AddPrototype(&prototype),
                                 {{"text", offsetof(Rec, text), td::Basic(ValueTag::String16)}},
                                 {{"option", offsetof(Rec, option), opt32}});
    descriptions.push_back(lib.Decode(td::Vector(rec)));
    descriptions.push_back(lib.Decode(td::Range(rec)));

    // Types an any_t may name.
    provider.types.push_back({1, lib.Decode(u32)});
    provider.types.push_back({2, lib.Decode(td::Vector(td::Basic(ValueTag::String8)))});
    provider.types.push_back({3, lib.Decode(td::Basic(ValueTag::View16))});
    provider.types.push_back({4, lib.Decode(rec)});
    // Id 5 is any_t itself, so an any_t may name another any_t inside it, and the nesting depth is
    // up to the input.
    provider.types.push_back({5, lib.Decode(td::Basic(ValueTag::Any))});
    descriptions.push_back(lib.Decode(td::Basic(ValueTag::Any)));

    const Bytes inner =
        td::Tuple(sizeof(Inner), {{"deeper", offsetof(Inner, deeper), td::Pointer(rec)},
                                  {"range", offsetof(Inner, range), td::Range(td::Basic(ValueTag::UInt16))},
                                  {"view", offsetof(Inner, view), td::Basic(ValueTag::View8)},
                                  {"any", offsetof(Inner, any), td::Basic(ValueTag::Any)}});
    // Taken before the push, so it is the index the next description gets, here 4. A push between
    // the two would make Object treat the wrong description as the pointer case.
    pointer_case = descriptions.size();
    inner_description = lib.Decode(inner);
    descriptions.push_back(lib.Decode(td::Pointer(inner)));

    // The slot number has to exist before the description that mentions it: the shared entry is a
    // pointer to whatever the same slot describes, that is, to another such pointer, without end.
    const uint8_t chain = lib.Reserve();
    lib.SetShared(chain, td::Pointer(td::Ref(chain, 8, td::kPlain)));
    chain_case = descriptions.size();
    descriptions.push_back(lib.Decode(td::Ref(chain, 8, td::kPlain)));

    descriptions.push_back(lib.Decode(td::Vector(td::Vector(td::Basic(ValueTag::UInt8)))));
    descriptions.push_back(lib.Decode(td::Array(opt32, sizeof(Opt32), 3, 0)));
  }

  zyn::testing::DescriptionLibrary lib;
  Rec prototype{};
  MapProvider provider;
  std::vector<TypeDescription> descriptions;
  TypeDescription inner_description{};
  size_t pointer_case = 0;
  size_t chain_case = 0;
};

Setup& GetSetup() {
  static Setup* setup = new Setup();  // lives for the whole run
  return *setup;
}

// One object of a description, constructed by it; the pointer cases point
// at caller storage of their own, as a caller's object would.
class Object {
 public:
  // ConstructValue comes first because malloc leaves the block unset; only then is the pointer in
  // it replaced. The pointer case gets a pointee constructed by `inner_description`; the chain
  // gets the address of m_link, itself null, so it starts with one link.
  Object(const Setup& setup, size_t which) : m_d(setup.descriptions[which]) {
    m_block = std::malloc(m_d.size);
    zyn::detail::ConstructValue(m_d, m_block);
    if (which == setup.pointer_case) {
      m_pointeeD = setup.inner_description;
      m_pointee = std::malloc(m_pointeeD.size);
      zyn::detail::ConstructValue(m_pointeeD, m_pointee);
      *static_cast<void**>(m_block) = m_pointee;
    } else if (which == setup.chain_case) {
      *static_cast<void**>(m_block) = &m_link;
    }
  }
  ~Object() {
    zyn::detail::DestroyValue(m_d, m_block);
    std::free(m_block);
    if (m_pointee != nullptr) {
      zyn::detail::DestroyValue(m_pointeeD, m_pointee);
      std::free(m_pointee);
    }
  }
  // A copy would free the same blocks twice, and in the chain case its block would point at the
  // m_link of the other object.
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  zyn::TypedRef Ref() { return zyn::TypedRef{&m_d, m_block}; }

 private:
  TypeDescription m_d;
  void* m_block = nullptr;
  TypeDescription m_pointeeD{};
  void* m_pointee = nullptr;
  void* m_link = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Setup& setup = GetSetup();
  static DroppingTracer tracer;
  // With eight descriptions the low three bits select one and bit 7 is free for the chunk size:
  // 0x85 is 133, 133 % 8 is 5, the chain, with chunk 1. A count that does not divide 128 would tie
  // the two choices together.
  const size_t which = data[0] % setup.descriptions.size();
  const uint32_t chunk = (data[0] & 0x80) != 0 ? 1 : 0;

  const zyn::SerializerCreationRecord record = zyn::BinarySerializer3::Create(&tracer, 1, &setup.provider);
  if (record.failed != 0) return 0;
  zyn::IBinarySerializer3* serializer = record.serializer;

  // The header is prepended, so the input 03 AA BB is read as 01 00 08 00 AA BB against
  // description 3.
  Bytes input{0x01, 0x00, 0x08, 0x00};
  input.insert(input.end(), data + 1, data + size);
  {
    // This scope ends the objects and streams before the serializer is released.
    Object first(setup, which);
    zyn::testing::MemoryByteStream in(input);
    in.set_chunk(chunk);
    zyn::TypedRef ref = first.Ref();
    // A rejected read is a normal result for arbitrary bytes; `first` is still destroyed then,
    // whatever the read left in it.
    if (serializer->Deserialize(&in, &ref) == 0) {
      zyn::testing::MemoryByteStream out;
      if (serializer->Serialize(&ref, &out) == 0) {
        Object second(setup, which);
        zyn::testing::MemoryByteStream again_in(out.written());
        zyn::TypedRef ref2 = second.Ref();
        // From here on a failure is a bug, as the bytes came from the serializer itself. The trap
        // kills the process, which is how the fuzzer notices the input.
        if (serializer->Deserialize(&again_in, &ref2) != 0) __builtin_trap();
        zyn::testing::MemoryByteStream again_out;
        if (serializer->Serialize(&ref2, &again_out) != 0) __builtin_trap();
        // The two writes are compared with each other, not with the input, which may hold bytes
        // the read did not consume.
        if (again_out.written() != out.written()) __builtin_trap();
      }
    }
  }
  serializer->Release();
  return 0;
}
