// Typed-stream basic values: every value tag's bytes, the stream varint and
// its limits, strings and their conversions, string views, any_t, and the
// error lines with their paths.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/live_objects.h"
#include "zyn/base/string.h"
#include "zyn/typed_stream/testing/serializer_fixture.h"
#include "zyn/typed_stream/utf.h"
#include "zyn/typed_stream/value_ops.h"

namespace zyn::typed_stream_test {
namespace {

using u32string_t = basic_string_t<char32_t>;

template <typename T>
std::vector<uint32_t> Units(const basic_string_t<T>& s) {
  return std::vector<uint32_t>(s.begin(), s.end());
}

struct IntegerCase {
  const char* name;
  ValueTag tag;
  uint64_t value;  // stored in the tag's width, little-endian
  Bytes stream;
};

const IntegerCase kIntegerCases[] = {
    {"zero under tag 21", ValueTag::UInt32, 0, {0x00}},
    {"300 under tag 21", ValueTag::UInt32, 300, {0x82, 0x2C}},
    {"largest u32 under tag 21", ValueTag::UInt32, 0xFFFFFFFF, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
    // No zigzag form: -1 is the varint of its unsigned 32-bit pattern.
    {"-1 under tag 20", ValueTag::Int32, 0xFFFFFFFF, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
    {"127 under tag 3", ValueTag::Unit32, 127, {0x7F}},
    {"128 under tag 3", ValueTag::Unit32, 128, {0x81, 0x00}},
    {"largest u64 under tag 23",
     ValueTag::UInt64,
     UINT64_MAX,
     {0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
    {"-2 under tag 22", ValueTag::Int64, UINT64_MAX - 1, {0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7E}},
    {"2^35 under tag 34", ValueTag::Value64, uint64_t{1} << 35, {0x81, 0x80, 0x80, 0x80, 0x80, 0x00}},
    {"byte under tag 16", ValueTag::Int8, 0xAB, {0xAB}},
    {"byte under tag 17", ValueTag::UInt8, 0x01, {0x01}},
    {"unit under tag 1", ValueTag::Unit8, 0x7F, {0x7F}},
    {"little-endian under tag 18", ValueTag::Int16, 0x1234, {0x34, 0x12}},
    {"little-endian under tag 19", ValueTag::UInt16, 0xFFFE, {0xFE, 0xFF}},
    {"unit under tag 2", ValueTag::Unit16, 0x00E9, {0xE9, 0x00}},
    // A truth value goes out as stored.
    {"stored 5 under tag 33", ValueTag::Bool, 5, {0x05}},
};

TEST(BasicValues, IntegerTagsHaveTheirExactBytesAndReadBack) {
  SerializerFixture s;
  DescriptionLibrary lib;
  for (const IntegerCase& c : kIntegerCases) {
    SCOPED_TRACE(c.name);
    const TypeDescription d = lib.Decode(td::Basic(c.tag));
    uint64_t value = c.value;  // the low bytes hold the tag's width
    EXPECT_EQ(s.Body(d, &value), c.stream);
    uint64_t back = 0;
    ASSERT_EQ(s.Read(d, &back, WithHeader(c.stream)), 0);
    const uint64_t expected = c.tag == ValueTag::Bool ? 1 : c.value;
    EXPECT_EQ(back, expected);
  }
}

TEST(BasicValues, ReadingKeepsTheLowBitsOfALongVarint) {
  struct Case {
    const char* name;
    ValueTag tag;
    Bytes stream;
    uint64_t value;
  };
  const Case cases[] = {
      {"groups above 32 bits are cut under tag 20", ValueTag::Int32, {0x81, 0x80, 0x80, 0x80, 0x80, 0x00}, 0},
      {"300 under tag 21", ValueTag::UInt32, {0x82, 0x2C}, 300},
      {"a longer form than needed", ValueTag::UInt32, {0x80, 0x80, 0x05}, 5},
      {"ten bytes keep the low 64 bits",
       ValueTag::UInt64,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
       UINT64_MAX},
      {"any nonzero truth byte reads as 1", ValueTag::Bool, {0x80}, 1},
  };
  SerializerFixture s;
  DescriptionLibrary lib;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t back = 0;
    ASSERT_EQ(s.Read(lib.Decode(td::Basic(c.tag)), &back, WithHeader(c.stream)), 0);
    EXPECT_EQ(back, c.value);
  }
}

TEST(BasicValues, EveryTruncationOfAValueEndsWithBufferTooSmallAndLeavesTheDestination) {
  SerializerFixture s;
  DescriptionLibrary lib;
  for (const IntegerCase& c : kIntegerCases) {
    SCOPED_TRACE(c.name);
    const TypeDescription d = lib.Decode(td::Basic(c.tag));
    for (size_t len = 0; len < c.stream.size(); ++len) {
      uint64_t back = 0x5A5A5A5A5A5A5A5A;
      EXPECT_EQ(s.Read(d, &back, WithHeader(Bytes(c.stream.begin(), c.stream.begin() + len))), eBufferTooSmall)
          << "prefix " << len;
      EXPECT_EQ(back, 0x5A5A5A5A5A5A5A5Au);
    }
  }
  uint32_t back = 0;
  EXPECT_EQ(s.Read(lib.Decode(td::Basic(ValueTag::UInt32)), &back, WithHeader({0x80})), eBufferTooSmall);
}

TEST(BasicValues, AVarintLongerThanTenBytesIsRefused) {
  SerializerFixture s;
  DescriptionLibrary lib;
  uint64_t back = 0;
  const Bytes eleven(10, 0x80);
  MemoryByteStream stream(WithHeader(Cat({eleven, {0x01}})));
  const TypeDescription d = lib.Decode(td::Basic(ValueTag::UInt64));
  TypedRef value{&d, &back};
  EXPECT_EQ(s.serializer->Deserialize(&stream, &value), eUnspecified);
  EXPECT_EQ(stream.position(), 4u + 10u) << "nothing is read past the tenth byte";
}

TEST(BasicValues, SixteenByteValuesTravelAsTheyLie) {
  SerializerFixture s;
  DescriptionLibrary lib;
  const TypeDescription d = lib.Decode(td::Basic(ValueTag::Value128));
  uint8_t value[16];
  for (int i = 0; i < 16; ++i) value[i] = static_cast<uint8_t>(i * 17);
  const Bytes body = s.Body(d, value);
  EXPECT_EQ(body, Bytes(value, value + 16));
  uint8_t back[16] = {};
  ASSERT_EQ(s.Read(d, back, WithHeader(body)), 0);
  EXPECT_EQ(std::memcmp(back, value, 16), 0);
}

TEST(BasicValues, StringsTravelAsCountedUtf8) {
  SerializerFixture s;
  DescriptionLibrary lib;
  {
    SCOPED_TRACE("narrow");
    const TypeDescription d = lib.Decode(td::Basic(ValueTag::String8));
    const string_t empty;
    EXPECT_EQ(s.Body(d, &empty), Bytes({0x00}));
    const string_t text(u8"hello");
    EXPECT_EQ(s.Body(d, &text), Cat({{0x05}, Text("hello")}));
    const std::string long_text(300, 'x');
    const string_t big(reinterpret_cast<const char8_t*>(long_text.data()), long_text.size());
    const Bytes body = s.Body(d, &big);
    EXPECT_EQ(body, Cat({{0x82, 0x2C}, Text(long_text)}));
    string_t back(u8"previous text that is long enough for the heap");
    ASSERT_EQ(s.Read(d, &back, WithHeader(body)), 0);
    EXPECT_EQ(back, big);
    EXPECT_EQ(back.get_allocator(), nullptr);
  }
  {
    SCOPED_TRACE("UTF-16");
    const TypeDescription d = lib.Decode(td::Basic(ValueTag::String16));
    const wstring_t empty;
    EXPECT_EQ(s.Body(d, &empty), Bytes({0x00}));
    const wstring_t e_acute(u"\u00E9");
    EXPECT_EQ(s.Body(d, &e_acute), Bytes({0x02, 0xC3, 0xA9}));
    const wstring_t lone{std::u16string(1, char16_t(0xD800)).c_str()};
    EXPECT_EQ(s.Body(d, &lone), Bytes({0x03, 0xEF, 0xBF, 0xBD}));
    const char16_t units[] = {0xD800, 0x0041};
    const wstring_t high_then_ascii(units, 2);
    EXPECT_EQ(s.Body(d, &high_then_ascii), Bytes({0x04, 0xEF, 0xBF, 0xBD, 0x41}));
  }
  {
    SCOPED_TRACE("UTF-32");
    const TypeDescription d = lib.Decode(td::Basic(ValueTag::String32));
    const u32string_t emoji(U"\U0001F600");
    EXPECT_EQ(s.Body(d, &emoji), Bytes({0x04, 0xF0, 0x9F, 0x98, 0x80}));
  }
}

TEST(BasicValues, ReadingTextUnderTags8And9DecodesUtf8) {
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<uint32_t> utf16;
    std::vector<uint32_t> utf32;
  };
  const Case cases[] = {
      {"the byte after a two-byte lead is not taken when it is ascii",
       {0x02, 0xC3, 0x41},
       {0xFFFD, 0x41},
       {0xFFFD, 0x41}},
      {"a byte without bit 7 does not continue a sequence",
       {0x03, 0xE2, 0x02, 0x82},
       {0xFFFD, 0x02, 0xFFFD},
       {0xFFFD, 0x02, 0xFFFD}},
      {"U+1F600", {0x04, 0xF0, 0x9F, 0x98, 0x80}, {0xD83D, 0xDE00}, {0x1F600}},
      {"empty", {0x00}, {}, {}},
  };
  SerializerFixture s;
  DescriptionLibrary lib;
  const TypeDescription d16 = lib.Decode(td::Basic(ValueTag::String16));
  const TypeDescription d32 = lib.Decode(td::Basic(ValueTag::String32));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wstring_t w(u"old");
    ASSERT_EQ(s.Read(d16, &w, WithHeader(c.stream)), 0);
    EXPECT_EQ(Units(w), c.utf16);
    u32string_t u;
    ASSERT_EQ(s.Read(d32, &u, WithHeader(c.stream)), 0);
    EXPECT_EQ(Units(u), c.utf32);
  }
}

TEST(BasicValues, AStringCountIsNotTakenOnTrust) {
  SerializerFixture s;
  DescriptionLibrary lib;
  const TypeDescription d = lib.Decode(td::Basic(ValueTag::String8));
  {
    SCOPED_TRACE("a count of 2^40 with three bytes behind it");
    string_t back(u8"kept");
    // One buffer of that size would be refused by the heap (or the sanitizer).
    EXPECT_EQ(s.Read(d, &back, WithHeader(Cat({td::StreamVarint(uint64_t{1} << 40), Text("abc")}))), eBufferTooSmall);
    EXPECT_EQ(back, string_t(u8"kept"));
  }
  {
    SCOPED_TRACE("a count with no room for the terminator");
    string_t back;
    EXPECT_EQ(s.Read(d, &back, WithHeader(td::StreamVarint(UINT64_MAX))), eOutOfMemory);
  }
  {
    SCOPED_TRACE("a text longer than one growth step");
    const std::string text(200000, 'q');
    string_t back;
    ASSERT_EQ(s.Read(d, &back, WithHeader(Cat({td::StreamVarint(text.size()), Text(text)}))), 0);
    EXPECT_EQ(back.size(), text.size());
  }
}

TEST(BasicValues, UnknownTagsFailInBothDirections) {
  SerializerFixture s;
  DescriptionLibrary lib;
  for (uint8_t tag : {uint8_t{10}, uint8_t{15}, uint8_t{24}, uint8_t{31}, uint8_t{36}, uint8_t{255}}) {
    SCOPED_TRACE(static_cast<int>(tag));
    s.tracer.Clear();
    const TypeDescription d = lib.Decode(td::Block(td::kPlain, 16, td::BasicBody(tag)));
    uint8_t object[16] = {};
    Bytes out;
    EXPECT_EQ(s.Write(d, object, out), eInvalidType);
    EXPECT_EQ(out, kHeader);
    EXPECT_EQ(s.Read(d, object, WithHeader({0x00})), eInvalidType);
    const std::string line = "Error: `unknown type` while working on `user-defined value`: 0x8000005d (Invalid type)";
    EXPECT_EQ(s.Lines(), std::vector<std::string>({line, line}));
  }
}

TEST(BasicValues, AnyCarriesItsSeridAndItsValue) {
  FakeTypeProvider provider;
  DescriptionLibrary lib;
  const TypeDescription text = lib.Decode(td::Basic(ValueTag::String8));
  provider.types[0x1234] = text;
  {
    SerializerFixture s(&provider);
    const TypeDescription d = lib.Decode(td::Basic(ValueTag::Any));
    any_t empty;
    EXPECT_EQ(s.Body(d, &empty), Bytes({0x00})) << "an empty value is its serid 0 alone";

    any_t a;
    ASSERT_TRUE(detail::ResetOwnedValue(a.value, text));
    *static_cast<string_t*>(a.value.object) = string_t(u8"hi");
    a.serid = 0x1234;
    const Bytes body = s.Body(d, &a);
    EXPECT_EQ(body, Cat({td::StreamVarint(0x1234), {0x02}, Text("hi")}));

    any_t back;
    ASSERT_EQ(s.Read(d, &back, WithHeader(body)), 0);
    EXPECT_EQ(back.serid, 0x1234u);
    EXPECT_EQ(*static_cast<string_t*>(back.value.object), string_t(u8"hi"));

    // Serid 0 on the stream empties a value that holds one.
    ASSERT_EQ(s.Read(d, &back, WithHeader({0x00})), 0);
    EXPECT_TRUE(back.empty());
    EXPECT_EQ(back.value.description.body, kVoidDescription.body);
  }
  EXPECT_EQ(provider.refs, 0u);
}

TEST(BasicValues, AnAnyOfAnUnknownTypeIsRefusedAndLeftUnchanged) {
  struct Case {
    const char* name;
    bool with_provider;
  };
  const Case cases[] = {{"unknown to the provider", true}, {"serializer without a provider", false}};
  DescriptionLibrary lib;
  const TypeDescription d = lib.Decode(td::Basic(ValueTag::Any));
  const TypeDescription u32 = lib.Decode(td::Basic(ValueTag::UInt32));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTypeProvider provider;
    SerializerFixture s(c.with_provider ? &provider : nullptr);
    any_t a;
    ASSERT_TRUE(detail::ResetOwnedValue(a.value, u32));
    *static_cast<uint32_t*>(a.value.object) = 77;
    a.serid = 9;
    EXPECT_EQ(s.Read(d, &a, WithHeader(Cat({td::StreamVarint(0xABCD), {0x05}}))), eInvalidType);
    EXPECT_EQ(a.serid, 9u);
    EXPECT_EQ(*static_cast<uint32_t*>(a.value.object), 77u);
    EXPECT_EQ(s.Lines(), std::vector<std::string>({"Error: `typeid:0000abcd` while working on `user-defined "
                                                   "value`: 0x8000005d (Invalid type)"}));
    // Writing needs no provider.
    Bytes out;
    EXPECT_EQ(s.Write(d, &a, out), 0);
  }
}

TEST(BasicValues, TheErrorLineNamesTheNestedPath) {
  FakeTypeProvider provider;
  DescriptionLibrary lib;
  // A tuple whose only member has the unknown tag 10.
  const TypeDescription bad = lib.Decode(td::Tuple(4, {{"x", 0, td::Block(td::kPlain, 4, td::BasicBody(10))}}));
  provider.types[5] = bad;
  SerializerFixture s(&provider);
  const TypeDescription d = lib.Decode(td::Basic(ValueTag::Any));
  const std::string line =
      "Error: `unknown type` while working on `item` of `any_t::value()` of `user-defined value`: 0x8000005d "
      "(Invalid type)";
  any_t read_into;
  EXPECT_EQ(s.Read(d, &read_into, WithHeader({0x05, 0x00})), eInvalidType);
  EXPECT_TRUE(read_into.empty());
  any_t a;
  ASSERT_TRUE(detail::ResetOwnedValue(a.value, bad));
  a.serid = 5;
  Bytes out;
  EXPECT_EQ(s.Write(d, &a, out), eInvalidType);
  EXPECT_EQ(out, Cat({kHeader, {0x05}}));
  EXPECT_EQ(s.Lines(), std::vector<std::string>({line, line}));
}

TEST(BasicValues, StructureMembersNameThePathAndTracingIsOptional) {
  struct Named {
    uint32_t good;
    uint32_t bad;
  };
  DescriptionLibrary lib;
  const Named prototype{};
  const TypeDescription d =
      lib.Decode(td::Struct(sizeof(Named), lib.AddPrototype(&prototype), {{"good", 0, td::Basic(ValueTag::UInt32)}},
                            {{"bad", 4, td::Block(td::kPlain, 4, td::BasicBody(30))}}));
  SerializerFixture s;
  Named value{1, 2};
  Bytes out;
  EXPECT_EQ(s.Write(d, &value, out), eInvalidType);
  EXPECT_EQ(out, Cat({kHeader, {0x01}}));
  EXPECT_EQ(s.Lines(), std::vector<std::string>({"Error: `unknown type` while working on `bad` of `user-defined "
                                                 "value`: 0x8000005d (Invalid type)"}));
  // A tracer that refuses level 300 gets nothing; the result is the same.
  s.tracer.Clear();
  s.tracer.set_level(200);
  EXPECT_EQ(s.Write(d, &value, out), eInvalidType);
  EXPECT_TRUE(s.Lines().empty());
}

TEST(BasicValues, ViewsAreWrittenButReadingOneIsRefusedAndTheViewPutBack) {
  SerializerFixture s;
  DescriptionLibrary lib;
  {
    SCOPED_TRACE("narrow view");
    const TypeDescription d = lib.Decode(td::Basic(ValueTag::View8));
    const char8_t text[] = u8"abc";
    string_view_t<char8_t> view{text, 3};
    const Bytes body = s.Body(d, &view);
    EXPECT_EQ(body, Cat({{0x03}, Text("abc")}));
    EXPECT_EQ(s.Read(d, &view, WithHeader(Cat({{0x02}, Text("hi")}))), eNotSupported);
    EXPECT_EQ(view.data, text) << "the view holds what it held before";
    EXPECT_EQ(view.size, 3u);
  }
  {
    SCOPED_TRACE("UTF-16 view");
    const TypeDescription d = lib.Decode(td::Basic(ValueTag::View16));
    const char16_t text[] = u"\u00E9t\u00E9";
    string_view_t<char16_t> view{text, 3};
    EXPECT_EQ(s.Body(d, &view), Bytes({0x05, 0xC3, 0xA9, 0x74, 0xC3, 0xA9}));
    EXPECT_EQ(s.Read(d, &view, WithHeader({0x01, 0x41})), eNotSupported);
    EXPECT_EQ(view.data, text);
  }
  {
    SCOPED_TRACE("UTF-32 view");
    const TypeDescription d = lib.Decode(td::Basic(ValueTag::View32));
    const char32_t text[] = U"\U0001F600";
    string_view_t<char32_t> view{text, 1};
    EXPECT_EQ(s.Body(d, &view), Bytes({0x04, 0xF0, 0x9F, 0x98, 0x80}));
    string_view_t<char32_t> empty{nullptr, 0};
    EXPECT_EQ(s.Read(d, &empty, WithHeader({0x01, 0x41})), eNotSupported);
    EXPECT_EQ(empty.data, nullptr);
    EXPECT_EQ(empty.size, 0u);
  }
}

TEST(BasicValues, StreamVarintWriterUsesTheFewestBytes) {
  struct Case {
    uint64_t value;
    Bytes bytes;
  };
  const Case cases[] = {{0, {0x00}},
                        {1, {0x01}},
                        {127, {0x7F}},
                        {128, {0x81, 0x00}},
                        {300, {0x82, 0x2C}},
                        {16383, {0xFF, 0x7F}},
                        {16384, {0x81, 0x80, 0x00}},
                        {0xFFFFFFFF, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
                        {UINT64_MAX, {0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    MemoryByteStream stream;
    DirectWalk walk(stream);
    ASSERT_EQ(BinarySerializer3::WriteVarint(&walk.context, c.value), 0);
    EXPECT_EQ(stream.written(), c.bytes);
    EXPECT_EQ(td::StreamVarint(c.value), c.bytes);
    MemoryByteStream in(c.bytes);
    DirectWalk reader(in);
    uint64_t back = 0;
    ASSERT_EQ(BinarySerializer3::ReadVarint(&reader.context, &back), 0);
    EXPECT_EQ(back, c.value);
  }
}

}  // namespace
}  // namespace zyn::typed_stream_test
