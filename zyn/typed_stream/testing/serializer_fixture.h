// zyn/typed_stream/testing/serializer_fixture.h
//
// Helpers shared by the typed-stream tests: a serializer made through the
// real class object, factory and CreateSerializer path with a capturing
// tracer; a fake type provider; byte-vector shorthands; and walk contexts
// over a memory stream for calling the walk entry points directly.
//
//   SerializerFixture s;
//   Bytes out;
//   EXPECT_EQ(s.Write(d, &value, out), 0);
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "testing/locators.h"
#include "testing/tracers.h"
#include "zyn/typed_stream/serializer.h"
#include "zyn/typed_stream/testing/description_builder.h"
#include "zyn/typed_stream/testing/memory_stream.h"

namespace zyn::typed_stream_test {

using zyn::testing::Bytes;
using zyn::testing::DescriptionLibrary;
using zyn::testing::MemoryByteStream;
namespace td = zyn::testing::td;

inline Bytes Cat(std::initializer_list<Bytes> parts) { return td::Concat(parts); }
inline const Bytes kHeader{0x01, 0x00, 0x08, 0x00};
inline Bytes WithHeader(const Bytes& body) { return Cat({kHeader, body}); }
inline Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A type provider over a map; lives on the test's stack.
class FakeTypeProvider final : public ITypeProvider {
 public:
  uint32_t AddRef() noexcept override { return ++refs; }
  uint32_t Release() noexcept override { return --refs; }
  result_t QueryInterface(iid_t, void** out) noexcept override {
    *out = nullptr;
    return eNoInterface;
  }
  TypeDescriptionRecord GetTypeDescription(uint32_t serid) noexcept override {
    ++lookups;
    const auto it = types.find(serid);
    if (it == types.end()) return TypeDescriptionRecord{kVoidDescription, false};
    return TypeDescriptionRecord{it->second, true};
  }

  std::map<uint32_t, TypeDescription> types;
  uint32_t refs = 0;
  uint32_t lookups = 0;
};

// A serializer made the way the system makes one: the class object of
// 0x387255CD, its factory for a locator that offers the tracer, then
// CreateSerializer(mode 1, provider).
class SerializerFixture {
 public:
  explicit SerializerFixture(ITypeProvider* provider = nullptr) {
    locator.Register(ITracer::uuid, &tracer);
    IObjectFactory* class_object = nullptr;
    EXPECT_EQ(GetTypedStreamObjectFactory(&locator, kBinarySerializer3ClassId, &class_object), 0);
    objptr_t<IBinarySerializer3Factory> factory;
    EXPECT_EQ(class_object->CreateInstance(&locator, IBinarySerializer3Factory::uuid, factory.VoidRef()), 0);
    class_object->Release();
    const SerializerCreationRecord record = factory->CreateSerializer(1, provider);
    EXPECT_EQ(record.failed, 0);
    serializer.attach(record.serializer);
  }

  // Serializes into `out` (header included).
  result_t Write(const TypeDescription& d, const void* object, Bytes& out) {
    MemoryByteStream stream;
    TypedRef value{&d, const_cast<void*>(object)};
    const result_t r = serializer->Serialize(&value, &stream);
    out = stream.written();
    return r;
  }
  // Serializes and expects success; returns the bytes after the header.
  Bytes Body(const TypeDescription& d, const void* object) {
    Bytes out;
    EXPECT_EQ(Write(d, object, out), 0);
    if (out.size() < 4) return {};
    return Bytes(out.begin() + 4, out.end());
  }
  // Deserializes `bytes` (header included) into `object`.
  result_t Read(const TypeDescription& d, void* object, const Bytes& bytes) {
    MemoryByteStream stream(bytes);
    TypedRef value{&d, object};
    return serializer->Deserialize(&stream, &value);
  }
  std::vector<std::string> Lines() const { return tracer.lines(); }

  zyn::testing::CapturingTracer tracer;
  zyn::testing::FakeServiceLocator locator;
  objptr_t<IBinarySerializer3> serializer;
};

// A walk context over a memory stream, for calling the walk directly. With
// `owned`, reads may create owned values (cleared by the destructor).
class DirectWalk {
 public:
  explicit DirectWalk(MemoryByteStream& s, ITracer* tracer = nullptr, bool owned = false) : stream(&s) {
    context = BinarySerializer3::WalkContext{tracer, nullptr, nullptr, &stream, 0, nullptr, owned ? &list : nullptr,
                                             0,      nullptr};
  }
  ~DirectWalk() { BinarySerializer3::ClearOwnedValues(list); }
  DirectWalk(const DirectWalk&) = delete;
  DirectWalk& operator=(const DirectWalk&) = delete;

  IByteStream* stream;
  BinarySerializer3::OwnedValueList list;
  BinarySerializer3::WalkContext context{};
};

}  // namespace zyn::typed_stream_test
