// Element-range walks: over a set of descriptions, the bytes of a range walk
// are exactly the concatenation of one per-value walk per item, and reading
// them back gives the same items; plus the range edge cases.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/allocators.h"
#include "zyn/base/string.h"
#include "zyn/base/vector.h"
#include "zyn/typed_stream/testing/serializer_fixture.h"
#include "zyn/typed_stream/value_ops.h"

namespace zyn::typed_stream_test {
namespace {

using Walk = BinarySerializer3;

// Items of one description in storage of their own, constructed and
// destroyed by the description.
class Items {
 public:
  Items(const TypeDescription& d, size_t count)
      : m_d(d), m_count(count), m_storage(new std::max_align_t[(d.size * count) / sizeof(std::max_align_t) + 1]) {
    detail::ConstructValues(m_d, begin(), end());
  }
  ~Items() { detail::DestroyValues(m_d, begin(), end()); }
  Items(const Items&) = delete;
  Items& operator=(const Items&) = delete;

  uint8_t* begin() { return reinterpret_cast<uint8_t*>(m_storage.get()); }
  uint8_t* end() { return begin() + m_d.size * m_count; }
  uint8_t* at(size_t i) { return begin() + m_d.size * i; }
  template <typename T>
  T& as(size_t i) {
    return *reinterpret_cast<T*>(at(i));
  }

 private:
  TypeDescription m_d;
  size_t m_count;
  std::unique_ptr<std::max_align_t[]> m_storage;
};

struct TwoMembers {
  uint32_t a;
  string_t b;
};
struct Opt32 {
  uint32_t value;
  uint8_t has;
};

uint32_t g_targets[8] = {10, 11, 12, 13, 14, 15, 16, 17};
uint32_t g_read_targets[8] = {};

struct RangeCase {
  const char* name;
  std::function<Bytes(DescriptionLibrary&)> block;
  size_t count;
  // Gives the items their values; `u32` is the description that serid 0x44
  // names for any_t items.
  std::function<void(Items&, const TypeDescription& u32)> fill;
  // Readies fresh items to be read into (pointers that must be set).
  std::function<void(Items&)> prepare = [](Items&) {};
};

std::vector<RangeCase> Cases() {
  return {
      {"integers", [](DescriptionLibrary&) { return td::Basic(ValueTag::UInt32); }, 5,
       [](Items& it, const TypeDescription&) {
         for (size_t i = 0; i < 5; ++i) it.as<uint32_t>(i) = static_cast<uint32_t>(i * 1000003);
       }},
      {"narrow strings", [](DescriptionLibrary&) { return td::Basic(ValueTag::String8); }, 3,
       [](Items& it, const TypeDescription&) {
         it.as<string_t>(0) = string_t(u8"");
         it.as<string_t>(1) = string_t(u8"short");
         it.as<string_t>(2) = string_t(u8"a text that does not fit the inline buffer");
       }},
      {"UTF-16 strings", [](DescriptionLibrary&) { return td::Basic(ValueTag::String16); }, 2,
       [](Items& it, const TypeDescription&) {
         it.as<wstring_t>(0) = wstring_t(u"\u00E9t\u00E9");
         it.as<wstring_t>(1) = wstring_t(u"\U0001F600");
       }},
      {"tuples",
       [](DescriptionLibrary&) {
         return td::Tuple(sizeof(TwoMembers), {{"a", offsetof(TwoMembers, a), td::Basic(ValueTag::UInt32)},
                                               {"b", offsetof(TwoMembers, b), td::Basic(ValueTag::String8)}});
       },
       3,
       [](Items& it, const TypeDescription&) {
         for (size_t i = 0; i < 3; ++i) {
           it.as<TwoMembers>(i).a = static_cast<uint32_t>(300 * i);
           it.as<TwoMembers>(i).b = string_t(i == 1 ? u8"one" : u8"other");
         }
       }},
      {"structures through a shared entry",
       [](DescriptionLibrary& lib) {
         static const TwoMembers prototype{5, string_t(u8"prototype")};
         const uint8_t entry =
             lib.AddShared(td::Struct(sizeof(TwoMembers), lib.AddPrototype(&prototype),
                                      {{"a", offsetof(TwoMembers, a), td::Basic(ValueTag::UInt32)}},
                                      {{"b", offsetof(TwoMembers, b), td::Basic(ValueTag::String8)}}));
         return td::Ref(entry, sizeof(TwoMembers), 0);
       },
       2, [](Items& it, const TypeDescription&) { it.as<TwoMembers>(1).a = 77; }},
      {"optionals", [](DescriptionLibrary&) { return td::Optional(td::Basic(ValueTag::UInt32), sizeof(Opt32)); }, 4,
       [](Items& it, const TypeDescription&) {
         it.as<Opt32>(1) = Opt32{300, 1};
         it.as<Opt32>(3) = Opt32{7, 1};
       }},
      {"vectors", [](DescriptionLibrary&) { return td::Vector(td::Basic(ValueTag::UInt16)); }, 3,
       [](Items& it, const TypeDescription&) {
         it.as<vector_t<uint16_t>>(0).push_back(1);
         it.as<vector_t<uint16_t>>(2).push_back(2);
         it.as<vector_t<uint16_t>>(2).push_back(0xFFFF);
       }},
      {"pointers", [](DescriptionLibrary&) { return td::Pointer(td::Basic(ValueTag::UInt32)); }, 4,
       [](Items& it, const TypeDescription&) {
         it.as<uint32_t*>(0) = &g_targets[0];
         it.as<uint32_t*>(2) = &g_targets[2];
       },
       [](Items& it) {
         it.as<uint32_t*>(0) = &g_read_targets[0];
         it.as<uint32_t*>(2) = &g_read_targets[2];
       }},
      {"byte arrays", [](DescriptionLibrary&) { return td::Array(td::Basic(ValueTag::UInt8), 1, 3); }, 2,
       [](Items& it, const TypeDescription&) {
         for (size_t i = 0; i < 6; ++i) it.begin()[i] = static_cast<uint8_t>(i + 1);
       }},
      {"integer arrays", [](DescriptionLibrary&) { return td::Array(td::Basic(ValueTag::UInt32), 4, 2); }, 2,
       [](Items& it, const TypeDescription&) { it.as<uint32_t>(1) = 1u << 20; }},
      {"ranges", [](DescriptionLibrary&) { return td::Range(td::Basic(ValueTag::UInt32)); }, 2,
       [](Items& it, const TypeDescription&) {
         it.as<range_t<uint32_t>>(1) = range_t<uint32_t>(g_targets, g_targets + 3);
       }},
      {"views", [](DescriptionLibrary&) { return td::Basic(ValueTag::View8); }, 2,
       [](Items& it, const TypeDescription&) {
         it.as<string_view_t<char8_t>>(0) = {u8"view", 4};
       }},
      {"any values", [](DescriptionLibrary&) { return td::Basic(ValueTag::Any); }, 3,
       [](Items& it, const TypeDescription& u32) {
         ASSERT_TRUE(detail::ResetOwnedValue(it.as<any_t>(1).value, u32));
         *static_cast<uint32_t*>(it.as<any_t>(1).value.object) = 300;
         it.as<any_t>(1).serid = 0x44;
       }},
  };
}

TEST(ElementRange, BytesAreThePerItemBytesAndReadBackEqual) {
  for (const RangeCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    DescriptionLibrary lib;
    const TypeDescription d = lib.Decode(c.block(lib));
    FakeTypeProvider provider;
    const TypeDescription u32 = lib.Decode(td::Basic(ValueTag::UInt32));
    provider.types[0x44] = u32;
    Items items(d, c.count);
    c.fill(items, u32);

    MemoryByteStream whole;
    DirectWalk range_walk(whole);
    Walk::ElementRange range{&d, items.begin(), items.end()};
    ASSERT_EQ(Walk::WriteElementRange(&d, &range_walk.context, &range), 0);

    MemoryByteStream per_item;
    DirectWalk item_walk(per_item);
    for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(Walk::WriteValue(d, &item_walk.context, items.at(i)), 0);
    EXPECT_EQ(whole.written(), per_item.written());

    Items back(d, c.count);
    c.prepare(back);
    MemoryByteStream in(whole.written());
    DirectWalk reader(in, nullptr, /*owned=*/true);
    reader.context.typeProvider = &provider;
    Walk::ElementRange into{&d, back.begin(), back.end()};
    ASSERT_EQ(Walk::ReadElementRange(&d, &reader.context, &into), 0);
    EXPECT_EQ(in.left(), 0u);

    MemoryByteStream again;
    DirectWalk rewrite(again);
    Walk::ElementRange read_range{&d, back.begin(), back.end()};
    ASSERT_EQ(Walk::WriteElementRange(&d, &rewrite.context, &read_range), 0);
    EXPECT_EQ(again.written(), whole.written()) << "the items read back write the same bytes";
  }
}

TEST(ElementRange, AVectorOfTuplesInterleavesTheMembersItemByItem) {
  struct Pair {
    uint8_t a;
    uint8_t b;
  };
  SerializerFixture s;
  DescriptionLibrary lib;
  const TypeDescription d = lib.Decode(
      td::Vector(td::Tuple(sizeof(Pair), {{"a", 0, td::Basic(ValueTag::UInt8)}, {"b", 1, td::Basic(ValueTag::UInt8)}},
                           td::kPlain & ~TypeFlags::TrivialCopy)));
  vector_t<Pair> v;
  v.push_back({0xA0, 0xB0});
  v.push_back({0xA1, 0xB1});
  v.push_back({0xA2, 0xB2});
  EXPECT_EQ(s.Body(d, &v), Bytes({0x03, 0xA0, 0xB0, 0xA1, 0xB1, 0xA2, 0xB2}));
}

TEST(ElementRange, AnUnknownItemDescriptionIsReportedOnlyWhenThereIsAnItem) {
  SerializerFixture s;
  DescriptionLibrary lib;
  const TypeDescription d = lib.Decode(td::Vector(td::Block(0, 4, {12})));
  vector_t<uint32_t> v;
  EXPECT_EQ(s.Body(d, &v), Bytes({0x00}));
  EXPECT_EQ(s.Read(d, &v, WithHeader({0x00})), 0);
  EXPECT_TRUE(s.Lines().empty());
  v.push_back(1);
  Bytes out;
  EXPECT_EQ(s.Write(d, &v, out), eInvalidType);
  EXPECT_EQ(out, WithHeader({0x01}));
  EXPECT_EQ(s.Read(d, &v, WithHeader({0x01, 0x00})), eInvalidType);
  const std::string line =
      "Error: `unknown type` while working on `[]` of `user-defined value`: 0x8000005d (Invalid type)";
  EXPECT_EQ(s.Lines(), std::vector<std::string>({line, line}));
}

TEST(ElementRange, RangeItemsAreReadInPlaceOrIntoOwnedStorage) {
  SerializerFixture s;
  DescriptionLibrary lib;
  const TypeDescription d = lib.Decode(td::Array(td::Range(td::Basic(ValueTag::UInt32)), 16, 1, td::kPlain));
  uint32_t buffer[4] = {1, 2, 3, 4};
  range_t<uint32_t> item(buffer, buffer + 4);
  ASSERT_EQ(s.Read(d, &item, WithHeader({0x01, 0x03, 0x07, 0x08, 0x09})), 0);
  EXPECT_EQ(item.begin(), buffer);
  EXPECT_EQ(item.end(), buffer + 3);
  EXPECT_EQ(buffer[2], 9u);
  EXPECT_EQ(buffer[3], 4u);
  item = range_t<uint32_t>(buffer, buffer + 4);
  EXPECT_EQ(s.Read(d, &item, WithHeader({0x01, 0x05, 1, 2, 3, 4, 5})), eNotSupported);
  EXPECT_EQ(item.begin(), buffer);
  EXPECT_EQ(item.end(), buffer + 4);
}

TEST(ElementRange, AnOptionalItemReadAsAbsentLosesItsValue) {
  zyn::testing::CountingAllocator alloc;
  struct OptString {
    string_t value;
    uint8_t has;
  };
  SerializerFixture s;
  DescriptionLibrary lib;
  const TypeDescription text = lib.Decode(td::Basic(ValueTag::String8));
  const TypeDescription d = lib.Decode(td::Array(td::Optional(td::Basic(ValueTag::String8), sizeof(OptString)),
                                                 sizeof(OptString), 2, TypeFlags::ZeroInit));
  alignas(OptString) unsigned char raw[2 * sizeof(OptString)];
  detail::ConstructValue(d, raw);
  auto* items = reinterpret_cast<OptString*>(raw);
  detail::ConstructValue(text, &items[0].value);
  items[0].value = string_t(u8"held through the counting allocator", &alloc);
  items[0].has = 1;
  ASSERT_EQ(s.Read(d, raw, WithHeader({0x02, 0x00, 0x01, 0x01, 0x41})), 0);
  EXPECT_EQ(items[0].has, 0);
  EXPECT_EQ(alloc.live_blocks(), 0u) << "the old value was destroyed";
  EXPECT_EQ(items[1].has, 1);
  EXPECT_EQ(items[1].value, string_t(u8"A"));
  detail::DestroyValue(d, raw);
}

}  // namespace
}  // namespace zyn::typed_stream_test
