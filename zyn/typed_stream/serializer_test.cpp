// The typed-stream serializer: the stream header, stream behaviour (short
// transfers, failures, early ends), the pointer rules, owned storage and its
// refusal, optionals, arrays, vectors, ranges, object parts, description
// checks, the nesting limit, and the serializer objects and factories.
#include "zyn/typed_stream/serializer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "testing/allocators.h"
#include "testing/live_objects.h"
#include "zyn/base/string.h"
#include "zyn/base/vector.h"
#include "zyn/typed_stream/testing/serializer_fixture.h"
#include "zyn/typed_stream/value_ops.h"

namespace zyn::typed_stream_test {
namespace {

using zyn::testing::CountingAllocator;
using zyn::testing::LiveObjectBaseline;

// The path holds `user-defined value` alone, with no member or `[]` in front. The
// malformed-description test expects exactly this text even when the bad block sits inside a
// member or an element, so a description must be refused at the top of the walk and not on
// reaching the bad part. Lines are compared as whole strings, so a change of wording or
// punctuation breaks several tests.
const std::string kUnknownTypeLine =
    "Error: `unknown type` while working on `user-defined value`: 0x8000005d (Invalid type)";

// The in-memory form of an optional: the value at offset 0 and the has-value byte right behind it,
// here at offset 4, padded to 8 bytes. sizeof(Opt32) is what the descriptions pass as the block
// size; a size of 4 would leave no room for the byte and is refused.
struct Opt32 {
  uint32_t value;
  uint8_t has;
};

// A value with a part of most kinds.
struct Mixed {
  string_t name;
  vector_t<uint32_t> items;
  wstring_t title;
  Opt32 option;
  uint8_t bytes[4];
  uint64_t big;
};

// Offsets come from offsetof, so the description follows the compiler's layout of Mixed. The list
// must stay in ascending offset order without overlaps, because a description with members out of
// order or sharing bytes is refused; a member added to Mixed needs its entry at the matching
// place.
Bytes MixedBlock() {
  return td::Tuple(sizeof(Mixed),
                   {{"name", offsetof(Mixed, name), td::Basic(ValueTag::String8)},
                    {"items", offsetof(Mixed, items), td::Vector(td::Basic(ValueTag::UInt32))},
                    {"title", offsetof(Mixed, title), td::Basic(ValueTag::String16)},
                    {"option", offsetof(Mixed, option), td::Optional(td::Basic(ValueTag::UInt32), sizeof(Opt32))},
                    {"bytes", offsetof(Mixed, bytes), td::Array(td::Basic(ValueTag::UInt8), 1, 4)},
                    {"big", offsetof(Mixed, big), td::Basic(ValueTag::UInt64)}});
}

// The integers take varints of different length: 1 is one byte, 300 = 2 * 128 + 44 becomes 82 2C,
// and 0xFFFFFFFF needs five bytes, 8F FF FF FF 7F. With both texts and the array this gives the
// failure tests below many places to stop in the middle of a part.
Mixed SampleMixed() {
  Mixed m{string_t(u8"a name longer than the inline buffer"),
          {},
          wstring_t(u"t\u00EEtle"),
          {77, 1},
          {1, 2, 3, 4},
          0x0102030405060708ull};
  m.items.push_back(1);
  m.items.push_back(300);
  m.items.push_back(0xFFFFFFFF);
  return m;
}

// The ASSERT on the sizes ends this helper before the loop could index past the end of b.items. It
// returns from the helper only; the calling test carries on with its next statement.
void ExpectSameMixed(const Mixed& a, const Mixed& b) {
  EXPECT_EQ(a.name, b.name);
  ASSERT_EQ(a.items.size(), b.items.size());
  for (size_t i = 0; i < a.items.size(); ++i) EXPECT_EQ(a.items[i], b.items[i]);
  EXPECT_EQ(a.title, b.title);
  // Compared as present or absent, not byte for byte: the writer sends the has-value byte as it is
  // stored, while the reader stores 1 for a present value, so a stored 5 comes back as 1.
  EXPECT_EQ(a.option.has != 0, b.option.has != 0);
  EXPECT_EQ(a.option.value, b.option.value);
  EXPECT_EQ(std::memcmp(a.bytes, b.bytes, 4), 0);
  EXPECT_EQ(a.big, b.big);
}

// A tuple without members adds no byte of its own, not even a count, so the stream is the 4 header
// bytes. The object still needs a real address, which is why a dummy byte is passed: a null object
// is refused before the description matters.
TEST(TypedStreamSerializer, AValueOfAnEmptyTupleIsTheHeaderAlone) {
  SerializerFixture s;
  DescriptionLibrary lib;
  const TypeDescription d = lib.Decode(td::Tuple(0, {}));
  uint8_t nothing = 0;
  Bytes out;
  ASSERT_EQ(s.Write(d, &nothing, out), 0);
  EXPECT_EQ(out, Bytes({0x01, 0x00, 0x08, 0x00}));
  EXPECT_EQ(s.Read(d, &nothing, out), 0);
}

TEST(TypedStreamSerializer, TheHeaderMustBe01000800) {
  struct Case {
    const char* name;
    Bytes stream;
    result_t result;
    uint64_t consumed;
  };
  // The value byte 0x2A behind each complete header shows where reading stopped. A good header
  // consumes 4 + 1 = 5 bytes, while a wrong one stops at 4 with the value untouched. A header cut
  // short is a plain early end, so it gives eBufferTooSmall after the 2 bytes that were there, not
  // eInvalidVersion.
  const Case cases[] = {
      {"the header and a value", {0x01, 0x00, 0x08, 0x00, 0x2A}, 0, 5},
      {"version 7", {0x01, 0x00, 0x07, 0x00, 0x2A}, eInvalidVersion, 4},
      {"first byte", {0x02, 0x00, 0x08, 0x00, 0x2A}, eInvalidVersion, 4},
      {"last byte", {0x01, 0x00, 0x08, 0x01, 0x2A}, eInvalidVersion, 4},
      {"big-endian order", {0x00, 0x08, 0x00, 0x01, 0x2A}, eInvalidVersion, 4},
      {"two bytes of it", {0x01, 0x00}, eBufferTooSmall, 2},
      {"nothing", {}, eBufferTooSmall, 0},
  };
  SerializerFixture s;
  DescriptionLibrary lib;
  const TypeDescription d = lib.Decode(td::Basic(ValueTag::UInt8));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryByteStream stream(c.stream);
    uint8_t value = 0;
    TypedRef ref{&d, &value};
    EXPECT_EQ(s.serializer->Deserialize(&stream, &ref), c.result);
    EXPECT_EQ(stream.position(), c.consumed) << "nothing is read after a wrong header";
  }
  EXPECT_TRUE(s.Lines().empty());
}

// A stream may take or deliver fewer bytes than asked, and the serializer has to call again for
// the rest. With a chunk of 1 the header, texts and raw arrays are split at each byte boundary,
// yet the bytes must equal those of an unsplit write.
TEST(TypedStreamSerializer, AStreamThatMovesOneBytePerCallStillWorks) {
  SerializerFixture s;
  DescriptionLibrary lib;
  const TypeDescription d = lib.Decode(MixedBlock());
  const Mixed value = SampleMixed();
  const Bytes whole = s.Body(d, &value);

  MemoryByteStream out;
  out.set_chunk(1);
  // TypedRef carries a plain void* because the same structure serves reading and writing.
  // Serialize only reads the object, so casting away const here changes nothing.
  TypedRef ref{&d, const_cast<Mixed*>(&value)};
  ASSERT_EQ(s.serializer->Serialize(&ref, &out), 0);
  EXPECT_EQ(out.written(), WithHeader(whole));
  // One byte per call makes the number of calls equal the number of bytes, so this also rules out
  // extra writes of size 0.
  EXPECT_EQ(out.write_calls(), out.written().size());

  MemoryByteStream in(out.written());
  in.set_chunk(1);
  Mixed back{};
  TypedRef into{&d, &back};
  ASSERT_EQ(s.serializer->Deserialize(&in, &into), 0);
  EXPECT_EQ(in.left(), 0u);
  ExpectSameMixed(back, value);
}

TEST(TypedStreamSerializer, ReadFailuresAndEarlyEndsPassThroughAndLoseNothing) {
  SerializerFixture s;
  DescriptionLibrary lib;
  const TypeDescription d = lib.Decode(MixedBlock());
  const Mixed value = SampleMixed();
  Bytes whole;
  ASSERT_EQ(s.Write(d, &value, whole), 0);
  constexpr result_t kCode = static_cast<result_t>(0x80010102u);
  // The chunk of 1 turns a call count into a byte position, so the failure lands once on each
  // byte, header included. The loop stops before whole.size() because that many successful calls
  // deliver the complete value. Each pass also destroys a half-read Mixed, so a failed read has to
  // leave its strings and vector in a destructible state.
  for (uint64_t calls = 0; calls < whole.size(); ++calls) {
    SCOPED_TRACE(calls);
    MemoryByteStream failing(whole);
    failing.set_chunk(1);
    failing.FailAfter(calls, kCode);
    Mixed back{};
    TypedRef into{&d, &back};
    EXPECT_EQ(s.serializer->Deserialize(&failing, &into), kCode);

    // Here the stream runs dry instead of failing: it has no error code of its own to pass on, so
    // the serializer must turn a read of 0 bytes into eBufferTooSmall.
    MemoryByteStream ending(whole);
    ending.EndAt(calls);
    Mixed back2{};
    TypedRef into2{&d, &back2};
    EXPECT_EQ(s.serializer->Deserialize(&ending, &into2), eBufferTooSmall);
  }
  EXPECT_TRUE(s.Lines().empty()) << "stream failures write no line";
}

TEST(TypedStreamSerializer, WriteFailuresAndFullSinksPassThrough) {
  SerializerFixture s;
  DescriptionLibrary lib;
  const TypeDescription d = lib.Decode(MixedBlock());
  const Mixed value = SampleMixed();
  Bytes whole;
  ASSERT_EQ(s.Write(d, &value, whole), 0);
  constexpr result_t kCode = static_cast<result_t>(0x80010104u);
  TypedRef ref{&d, const_cast<Mixed*>(&value)};
  // With one byte per call, n successful writes leave exactly the first n bytes of the complete
  // stream, and nothing may be added after the failing call. For n = 4 that is the header alone.
  for (uint64_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    MemoryByteStream failing;
    failing.set_chunk(1);
    failing.FailAfter(n, kCode);
    EXPECT_EQ(s.serializer->Serialize(&ref, &failing), kCode);
    EXPECT_EQ(failing.written(), Bytes(whole.begin(), whole.begin() + n)) << "what was written stays";

    MemoryByteStream full;
    full.EndAt(n);
    EXPECT_EQ(s.serializer->Serialize(&ref, &full), eBufferTooSmall);
  }
}

TEST(TypedStreamSerializer, NullArgumentsAreRefused) {
  SerializerFixture s;
  DescriptionLibrary lib;
  const TypeDescription d = lib.Decode(td::Basic(ValueTag::UInt32));
  uint32_t v = 0;
  // The stream holds a good header and a complete value, so a refused Deserialize can only be due
  // to the null argument and not to the data.
  MemoryByteStream stream(WithHeader({0x01}));
  TypedRef ok{&d, &v};
  TypedRef no_description{nullptr, &v};
  TypedRef no_object{&d, nullptr};
  EXPECT_EQ(s.serializer->Serialize(&ok, nullptr), eInvalidArgument);
  EXPECT_EQ(s.serializer->Serialize(nullptr, &stream), eInvalidArgument);
  EXPECT_EQ(s.serializer->Serialize(&no_description, &stream), eInvalidArgument);
  EXPECT_EQ(s.serializer->Deserialize(&stream, &no_object), eInvalidArgument);
  EXPECT_EQ(s.serializer->Deserialize(nullptr, &ok), eInvalidArgument);
}

// The pointer rules: {stream 0 / 1} x {caller pointer null / set} x {Const /
// not} x {depth 0 / 1}.
TEST(TypedStreamSerializer, PointerRules) {
  struct Inner {
    uint32_t* q;
  };
  const std::string kStreamValid =
      "Error: `invalid indirection (in stream: valid ptr, in object: nullptr or const)` while working on "
      "`user-defined value`: 0x8000005d (Invalid type)";
  const std::string kStreamNull =
      "Error: `invalid indirection (in stream: nullptr, in object: valid ptr)` while working on `user-defined "
      "value`: 0x8000005d (Invalid type)";
  DescriptionLibrary lib;
  // Four two-way choices give 16 cases, each on objects of its own. At depth 0 the pointer is the
  // caller's and its pointee is used in place; at depth 1 it lies inside a pointee, where a
  // present value goes to storage the reader makes itself.
  for (int depth = 0; depth <= 1; ++depth) {
    for (int constant = 0; constant <= 1; ++constant) {
      // The Const flag belongs to the block of the pointee, not to that of the pointer. The depth
      // 1 description wraps the same pointer block in a tuple behind one more pointer, so both
      // depths test identical operands.
      const Bytes pointee = td::Block(td::kPlain | (constant ? TypeFlags::Const : 0), 4,
                                      td::BasicBody(static_cast<uint8_t>(ValueTag::UInt32)));
      const TypeDescription at_depth0 = lib.Decode(td::Pointer(pointee));
      const TypeDescription at_depth1 =
          lib.Decode(td::Pointer(td::Tuple(sizeof(Inner), {{"q", 0, td::Pointer(pointee)}}, td::kPlain)));
      for (int present = 0; present <= 1; ++present) {
        for (int set = 0; set <= 1; ++set) {
          SCOPED_TRACE(::testing::Message() << "depth " << depth << (constant ? " const" : "") << " stream " << present
                                            << (set ? " pointer set" : " pointer null"));
          // A new fixture for each case, so that Lines() holds what this one read reported and an
          // empty list really means no line was written.
          SerializerFixture s;
          uint32_t target = 7;
          uint32_t* pointer = set ? &target : nullptr;
          Inner inner{pointer};
          Inner* outer = &inner;
          result_t r;
          if (depth == 0) {
            // 01 announces a pointee and 2A is its value 42; 00 alone is a null pointer. At depth
            // 1 the extra leading 01 belongs to the outer pointer, which is set and plain in each
            // case.
            r = s.Read(at_depth0, &pointer, WithHeader(present ? Bytes{0x01, 0x2A} : Bytes{0x00}));
          } else {
            r = s.Read(at_depth1, &outer, WithHeader(present ? Bytes{0x01, 0x01, 0x2A} : Bytes{0x01, 0x00}));
          }
          result_t expected = 0;
          std::vector<std::string> lines;
          if (depth == 1) {
            // Below the first level a present pointee is storage of the
            // serializer's own: refused, and the pointer is put back to null.
            expected = present ? eNotSupported : 0;
            // q ends up null in both cases, even when it pointed at target before: a null on the
            // stream is stored as null and succeeds, while a present pointee is undone after the
            // refusal. Neither the Const flag nor the former pointer matters here, and no line is
            // expected.
            EXPECT_EQ(inner.q, nullptr);
            EXPECT_EQ(outer, &inner);
          } else {
            // At depth 0 stream and object must agree. A present pointee needs a set, non-const
            // pointer; a null on the stream needs a pointer that is null or const. So a set
            // pointer to a const pointee with 00 on the stream is accepted and left alone,
            // although the pointer is not null.
            const bool usable = set && !constant;
            if (present && usable) {
              EXPECT_EQ(target, 42u) << "read in place";
            } else if (present) {
              expected = eInvalidType;
              lines = {kStreamValid};
            } else if (usable) {
              expected = eInvalidType;
              lines = {kStreamNull};
            }
            EXPECT_EQ(pointer, set ? &target : nullptr) << "the pointer itself is never changed at depth 0";
          }
          EXPECT_EQ(r, expected);
          EXPECT_EQ(s.Lines(), lines);
        }
      }
    }
  }
}

TEST(TypedStreamSerializer, PointersAreWrittenAsAPresenceByteAndThePointee) {
  SerializerFixture s;
  DescriptionLibrary lib;
  const TypeDescription d = lib.Decode(td::Pointer(td::Basic(ValueTag::UInt32)));
  uint32_t target = 300;
  uint32_t* set = &target;
  uint32_t* null = nullptr;
  EXPECT_EQ(s.Body(d, &set), Bytes({0x01, 0x82, 0x2C}));
  EXPECT_EQ(s.Body(d, &null), Bytes({0x00}));
}

// A structure whose prototype holds storage from a counting allocator: every
// object made from it holds a block of that allocator until destroyed.
struct Holder {
  vector_t<uint32_t> items;
};

// Makes object construction and destruction countable. The description refers to the prototype by
// address, so an instance must stay where it is and outlive the reads that use its block. With no
// other Holder alive the allocator shows one live block and one reference, both the prototype's,
// and the tests compare with that.
class CountedPrototype {
 public:
  // The prototype's vector takes the address of alloc, so alloc has to be declared, and thereby
  // constructed, before it. The same order lets the vector give its block back before the
  // allocator goes away.
  explicit CountedPrototype(DescriptionLibrary& lib) : prototype{vector_t<uint32_t>(&alloc, 2)} {
    prototype.items.push_back(7);
    prototype.items.push_back(8);
    block = td::Struct(sizeof(Holder), lib.AddPrototype(&prototype),
                       {{"items", offsetof(Holder, items), td::Vector(td::Basic(ValueTag::UInt32))}});
  }
  CountingAllocator alloc;  // destroyed last: checks every block came back
  Holder prototype;
  Bytes block;
};

TEST(TypedStreamSerializer, APointerBelowTheFirstLevelIsRefusedFreedAndPutBack) {
  struct Inner {
    Holder* q;
  };
  DescriptionLibrary lib;
  CountedPrototype counted(lib);
  const TypeDescription d =
      lib.Decode(td::Pointer(td::Tuple(sizeof(Inner), {{"q", 0, td::Pointer(counted.block)}}, td::kPlain)));
  SerializerFixture s;
  struct Case {
    const char* name;
    Bytes stream;
    result_t result;
  };
  // The first 01 is the caller's outer pointer and the second is q, whose Holder the reader makes
  // from the prototype. Then comes the vector: count 1 with item 5 in the complete case, no count
  // at all in the second, and count 3 with a single item in the third. An early end keeps its own
  // code; eNotSupported is the answer only when the read itself succeeded.
  const Case cases[] = {
      {"read completely", {0x01, 0x01, 0x01, 0x05}, eNotSupported},
      {"stream ends inside the owned pointee", {0x01, 0x01}, eBufferTooSmall},
      {"stream ends inside its vector", {0x01, 0x01, 0x03, 0x05}, eBufferTooSmall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inner inner{nullptr};
    Inner* outer = &inner;
    EXPECT_EQ(s.Read(d, &outer, WithHeader(c.stream)), c.result);
    EXPECT_EQ(inner.q, nullptr) << "no pointer to freed storage is left";
    // The one block left is the prototype's. A Holder made for q had copied that storage, so a
    // second block here would mean the owned pointee was freed without being destroyed, or not
    // freed at all.
    EXPECT_EQ(counted.alloc.live_blocks(), 1u) << "the owned pointee was destroyed";
    EXPECT_EQ(counted.alloc.refs(), 1u);
  }
}

TEST(TypedStreamSerializer, ARangeLargerThanTheCallersBufferIsRefusedAndPutBack) {
  DescriptionLibrary lib;
  CountedPrototype counted(lib);
  SerializerFixture s;
  {
    SCOPED_TRACE("range of integers");
    const TypeDescription d = lib.Decode(td::Range(td::Basic(ValueTag::UInt32)));
    uint32_t buffer[4] = {1, 2, 3, 4};
    // The room is what the range spans, not the array behind it: begin to begin + 2 has place for
    // 2 items. The stream announces 3, so the read is refused although buffer could hold 4.
    range_t<uint32_t> range(buffer, buffer + 2);
    EXPECT_EQ(s.Read(d, &range, WithHeader({0x03, 0x0A, 0x0B, 0x0C})), eNotSupported);
    EXPECT_EQ(range.begin(), buffer);
    EXPECT_EQ(range.end(), buffer + 2) << "the range holds what it held before";
  }
  {
    SCOPED_TRACE("range of structures made from a counted prototype");
    const TypeDescription d = lib.Decode(td::Range(counted.block));
    Holder buffer[1];
    range_t<Holder> range(buffer, buffer + 1);
    // Two structures for a range of one: the first is an empty vector (00), the second holds the
    // single item 9 (01 09). Both are built in the reader's own storage from the prototype, so the
    // block and reference counts must be back at the prototype's afterwards.
    EXPECT_EQ(s.Read(d, &range, WithHeader({0x02, 0x00, 0x01, 0x09})), eNotSupported);
    EXPECT_EQ(range.begin(), buffer);
    EXPECT_EQ(range.end(), buffer + 1);
    EXPECT_EQ(counted.alloc.live_blocks(), 1u);
    EXPECT_EQ(counted.alloc.refs(), 1u);
  }
}

TEST(TypedStreamSerializer, ARangeThatFitsIsReadInPlace) {
  SerializerFixture s;
  DescriptionLibrary lib;
  const TypeDescription d = lib.Decode(td::Range(td::Basic(ValueTag::UInt32)));
  uint32_t buffer[4] = {1, 2, 3, 4};
  range_t<uint32_t> range(buffer, buffer + 4);
  EXPECT_EQ(s.Body(d, &range), Bytes({0x04, 0x01, 0x02, 0x03, 0x04}));
  // Three items fit into four places, so they land in the caller's buffer and end moves back to
  // begin + 3; buffer[3] keeps its old 4. The range itself has shrunk, so a later read into it
  // finds room for 3 items unless the caller widens it again.
  ASSERT_EQ(s.Read(d, &range, WithHeader({0x03, 0x0A, 0x0B, 0x0C})), 0);
  EXPECT_EQ(range.begin(), buffer);
  EXPECT_EQ(range.end(), buffer + 3);
  EXPECT_EQ(buffer[0], 10u);
  EXPECT_EQ(buffer[3], 4u);
  ASSERT_EQ(s.Read(d, &range, WithHeader({0x00})), 0);
  EXPECT_EQ(range.end(), range.begin()) << "an empty range on the stream sets end = begin";
  range_t<uint32_t> empty;
  EXPECT_EQ(s.Body(d, &empty), Bytes({0x00}));
}

// Views, ranges and pointers set to owned storage inside parts the reader
// made (vector elements, optional values, any_t values) are put back too.
TEST(TypedStreamSerializer, OwnedStorageLinkedFromNestedPartsIsPutBack) {
  DescriptionLibrary lib;
  SerializerFixture s;
  const Bytes view = td::Basic(ValueTag::View8);
  {
    SCOPED_TRACE("views in vector elements");
    const TypeDescription d = lib.Decode(td::Vector(view));
    vector_t<string_view_t<char8_t>> v;
    // The stream holds two texts of one byte each, "A" and "B". A view owns nothing, so the
    // characters go to the reader's storage and the call is refused. The vector keeps the two
    // elements it was given; just the views inside them return to null and 0.
    EXPECT_EQ(s.Read(d, &v, WithHeader({0x02, 0x01, 0x41, 0x01, 0x42})), eNotSupported);
    ASSERT_EQ(v.size(), 2u);
    for (const auto& item : v) {
      EXPECT_EQ(item.data, nullptr);
      EXPECT_EQ(item.size, 0u);
    }
  }
  {
    SCOPED_TRACE("a view in an optional value");
    struct OptView {
      string_view_t<char8_t> value;
      uint8_t has;
    };
    const TypeDescription d = lib.Decode(td::Optional(view, sizeof(OptView)));
    OptView o{{nullptr, 0}, 0};
    EXPECT_EQ(s.Read(d, &o, WithHeader({0x01, 0x02, 0x41, 0x42})), eNotSupported);
    // has stays 1 although the view is empty again: undoing covers the link to the reader's
    // storage, not the parts around it. After a refusal a caller cannot take a present value as a
    // complete one.
    EXPECT_EQ(o.has, 1);
    EXPECT_EQ(o.value.data, nullptr);
  }
  {
    SCOPED_TRACE("ranges in vector elements");
    const TypeDescription d = lib.Decode(td::Vector(td::Range(td::Basic(ValueTag::UInt8))));
    vector_t<range_t<uint8_t>> v;
    // One element, then its range of two bytes, 05 and 06. The range in a fresh vector element
    // spans nothing, so even a short one exceeds its room and needs owned storage.
    EXPECT_EQ(s.Read(d, &v, WithHeader({0x01, 0x02, 0x05, 0x06})), eNotSupported);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].begin(), nullptr);
  }
}

TEST(TypedStreamSerializer, AViewInsideAnAnyValueIsPutBack) {
  FakeTypeProvider provider;
  DescriptionLibrary lib;
  provider.types[3] = lib.Decode(td::Basic(ValueTag::View8));
  SerializerFixture s(&provider);
  const TypeDescription d = lib.Decode(td::Basic(ValueTag::Any));
  any_t a;
  // 03 is the serid, which the provider maps to a view, and 02 41 42 is its text "AB". The any
  // value was read completely and therefore replaced, so it still holds a view object, whose link
  // into the freed text must be cut even though the object itself is not in the caller's memory.
  EXPECT_EQ(s.Read(d, &a, WithHeader({0x03, 0x02, 0x41, 0x42})), eNotSupported);
  // Has to stop the test on a mismatch, since the next lines dereference the held object as a
  // string view.
  ASSERT_EQ(a.serid, 3u) << "the any value itself was read";
  const auto* v = static_cast<const string_view_t<char8_t>*>(a.value.object);
  EXPECT_EQ(v->data, nullptr);
  EXPECT_EQ(v->size, 0u);
}

TEST(TypedStreamSerializer, OptionalsWriteTheirByteAndReadByIt) {
  CountingAllocator alloc;
  SerializerFixture s;
  DescriptionLibrary lib;
  {
    const TypeDescription d = lib.Decode(td::Optional(td::Basic(ValueTag::UInt32), sizeof(Opt32)));
    Opt32 none{123, 0};
    EXPECT_EQ(s.Body(d, &none), Bytes({0x00}));
    Opt32 stored5{42, 5};
    EXPECT_EQ(s.Body(d, &stored5), Bytes({0x05, 0x2A})) << "the has-value byte goes out as stored";
    // A nonzero byte other than 1 also means present: 07 is followed by the value 2A and has is
    // stored as 1. Writing the result again would therefore send 01, not the 07 that was read.
    ASSERT_EQ(s.Read(d, &none, WithHeader({0x07, 0x2A})), 0);
    EXPECT_EQ(none.has, 1);
    EXPECT_EQ(none.value, 42u);
  }
  {
    struct OptString {
      string_t value;
      uint8_t has;
    };
    const TypeDescription d = lib.Decode(td::Optional(td::Basic(ValueTag::String8), sizeof(OptString)));
    // Raw storage, because the value is no live string while has is 0. Construction and
    // destruction go through the description, which looks at the has-value byte; a plain OptString
    // variable would run the string's constructor and destructor regardless of it.
    alignas(OptString) unsigned char raw[sizeof(OptString)];
    detail::ConstructValue(d, raw);
    auto& o = *reinterpret_cast<OptString*>(raw);
    EXPECT_EQ(o.has, 0);
    ASSERT_EQ(s.Read(d, raw, WithHeader({0x01, 0x02, 0x68, 0x69})), 0) << "constructs the value first";
    EXPECT_EQ(o.has, 1);
    EXPECT_EQ(o.value, string_t(u8"hi"));
    // Plain assignment is fine here because the read above constructed the string. The text now
    // lives in a block of alloc, so reading 00 must run the string's destructor; merely clearing
    // has would leave that block alive.
    o.value = string_t(u8"a long text held through the counting allocator", &alloc);
    ASSERT_EQ(s.Read(d, raw, WithHeader({0x00})), 0);
    EXPECT_EQ(o.has, 0);
    EXPECT_EQ(alloc.live_blocks(), 0u) << "reading 00 destroyed the value";
    detail::DestroyValue(d, raw);
  }
}

TEST(TypedStreamSerializer, ArraysCarryTheirCountAndReadExactlyTheirElements) {
  SerializerFixture s;
  DescriptionLibrary lib;
  const TypeDescription bytes = lib.Decode(td::Array(td::Basic(ValueTag::UInt8), 1, 4));
  uint8_t a[4] = {9, 8, 7, 6};
  EXPECT_EQ(s.Body(bytes, a), Bytes({0x04, 9, 8, 7, 6}));
  {
    SCOPED_TRACE("a smaller count still reads the whole array");
    // The count on the stream is checked against the array, not used as its length: with count 2
    // the four elements 1 2 3 4 are still consumed, and the 0xEE behind them is the one byte left.
    // The array's size comes from the description.
    MemoryByteStream stream(WithHeader({0x02, 1, 2, 3, 4, 0xEE}));
    TypedRef ref{&bytes, a};
    ASSERT_EQ(s.serializer->Deserialize(&stream, &ref), 0);
    EXPECT_EQ(stream.left(), 1u);
    EXPECT_EQ(a[3], 4);
  }
  {
    SCOPED_TRACE("a larger count would write past the array");
    EXPECT_EQ(s.Read(bytes, a, WithHeader({0x05, 1, 2, 3, 4, 5})), eInvalidType);
    EXPECT_EQ(a[0], 1) << "nothing was read";
    EXPECT_EQ(s.Lines(), std::vector<std::string>({kUnknownTypeLine}));
  }
  const TypeDescription words = lib.Decode(td::Array(td::Basic(ValueTag::UInt32), 4, 3));
  uint32_t w[3] = {1, 300, 2};
  EXPECT_EQ(s.Body(words, w), Bytes({0x03, 0x01, 0x82, 0x2C, 0x02}));
}

// A 128-bit value is copied bytewise: after a 32-bit member it lies at
// offset 4, which its C++ layout allows, and is written and read there.
TEST(TypedStreamSerializer, A128BitValueAfterA32BitMemberTravels) {
  struct WithGuid {
    uint32_t n;
    uint8_t guid[16];
  };
  static_assert(offsetof(WithGuid, guid) == 4);
  SerializerFixture s;
  DescriptionLibrary lib;
  // The tuple is 20 bytes with the 128-bit member at offset 4. Demanding 8- or 16-byte alignment
  // for that kind of value would refuse this ordinary layout. On the stream the integer is a
  // varint, 82 2C, and the 16 bytes A0 to AF follow unchanged.
  const TypeDescription d =
      lib.Decode(td::Tuple(sizeof(WithGuid), {{"n", offsetof(WithGuid, n), td::Basic(ValueTag::UInt32)},
                                              {"guid", offsetof(WithGuid, guid), td::Basic(ValueTag::Value128)}}));
  WithGuid value{300, {}};
  for (uint8_t i = 0; i < 16; ++i) value.guid[i] = static_cast<uint8_t>(0xA0 + i);
  Bytes body = {0x82, 0x2C};
  body.insert(body.end(), value.guid, value.guid + 16);
  EXPECT_EQ(s.Body(d, &value), body);
  WithGuid back{};
  ASSERT_EQ(s.Read(d, &back, WithHeader(body)), 0);
  EXPECT_EQ(back.n, 300u);
  EXPECT_EQ(std::memcmp(back.guid, value.guid, 16), 0);
  EXPECT_EQ(s.Lines(), std::vector<std::string>{});
}

TEST(TypedStreamSerializer, VectorsCarryTheirCount) {
  SerializerFixture s;
  DescriptionLibrary lib;
  const TypeDescription d = lib.Decode(td::Vector(td::Basic(ValueTag::UInt16)));
  vector_t<uint16_t> v;
  EXPECT_EQ(s.Body(d, &v), Bytes({0x00}));
  v.push_back(0x0102);
  v.push_back(0x0304);
  // 16-bit elements go out as two raw bytes, low byte first: 0x0102 becomes 02 01. This differs
  // from 32-bit elements, which are varints, so 300 would be 82 2C there. The leading 02 is the
  // number of elements, not of bytes.
  EXPECT_EQ(s.Body(d, &v), Bytes({0x02, 0x02, 0x01, 0x04, 0x03}));
  // Reading replaces what the vector held: count 0 empties it, and the next read leaves one
  // element instead of appending to older ones.
  ASSERT_EQ(s.Read(d, &v, WithHeader({0x00})), 0);
  EXPECT_TRUE(v.empty());
  ASSERT_EQ(s.Read(d, &v, WithHeader({0x01, 0x05, 0x00})), 0);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0], 5);
  const TypeDescription raw = lib.Decode(td::Vector(td::Basic(ValueTag::UInt8)));
  vector_t<uint8_t> b;
  ASSERT_EQ(s.Read(raw, &b, WithHeader({0x03, 0xAA, 0xBB, 0xCC})), 0);
  EXPECT_EQ(Bytes(b.begin(), b.end()), Bytes({0xAA, 0xBB, 0xCC}));
}

TEST(TypedStreamSerializer, FreshVectorElementsAreReadAtDepthZero) {
  SerializerFixture s;
  DescriptionLibrary lib;
  const TypeDescription d = lib.Decode(td::Vector(td::Pointer(td::Basic(ValueTag::UInt32))));
  vector_t<uint32_t*> v;
  ASSERT_EQ(s.Read(d, &v, WithHeader({0x02, 0x00, 0x00})), 0);
  EXPECT_EQ(v.size(), 2u);
  // The second element has presence byte 01 while the pointer in the vector is null. Elements
  // count as the caller's level, depth 0, so this is a mismatch and gives eInvalidType; were they
  // read one level deeper, the reader would make a pointee of its own and answer eNotSupported.
  // The `[]` in the line is the path node for an element.
  EXPECT_EQ(s.Read(d, &v, WithHeader({0x02, 0x00, 0x01, 0x05})), eInvalidType);
  EXPECT_EQ(s.Lines(), std::vector<std::string>({"Error: `invalid indirection (in stream: valid ptr, in object: "
                                                 "nullptr or const)` while working on `[]` of `user-defined "
                                                 "value`: 0x8000005d (Invalid type)"}));
}

TEST(TypedStreamSerializer, AVectorCountIsNotTakenOnTrust) {
  struct Case {
    const char* name;
    Bytes block;
    Bytes stream;
    result_t result;
  };
  // One byte in memory and nothing on the stream. The end of the data can never stop a vector of
  // these, so the count itself needs a bound: a thousand are accepted and a million are refused.
  const Bytes empty_item =
      td::Tuple(1, {}, TypeFlags::ZeroInit | TypeFlags::TrivialDestroy | TypeFlags::TrivialRelocate);
  // Counts and sizes are claims, and memory must follow the bytes that really arrive. 2^40
  // integers would be 4 TiB, so reading has to run out of data first. For 2^62 elements of 4 bytes
  // the byte size is 2^64, which wraps to 0 in 64 bits and must be caught before it is used. The
  // last case keeps the limit from being too strict: 64 KiB elements backed by 64 KiB of data
  // still read.
  const Case cases[] = {
      // One allocation of 2^40 elements would be refused by the heap (and
      // the sanitizer); the storage grows only as elements arrive.
      {"2^40 integers with three behind", td::Vector(td::Basic(ValueTag::UInt32)),
       Cat({td::StreamVarint(uint64_t{1} << 40), {1, 2, 3}}), eBufferTooSmall},
      {"2^40 raw bytes with three behind", td::Vector(td::Basic(ValueTag::UInt8)),
       Cat({td::StreamVarint(uint64_t{1} << 40), {1, 2, 3}}), eBufferTooSmall},
      {"a count whose byte size overflows", td::Vector(td::Basic(ValueTag::UInt32)),
       td::StreamVarint(uint64_t{1} << 62), eOutOfMemory},
      // Items that carry no bytes: a count is all there is.
      {"a million empty items", td::Vector(empty_item), td::StreamVarint(1000000), eOutOfMemory},
      {"a thousand empty items", td::Vector(empty_item), td::StreamVarint(1000), 0},
      // An element claiming far more memory than its content and the
      // stream can fill is refused before anything is allocated for it.
      {"one item of 2 GiB holding one byte", td::Vector(td::Tuple(0x80000000u, {{"b", 0, td::Basic(ValueTag::UInt8)}})),
       Cat({td::StreamVarint(1), {7}}), eOutOfMemory},
      {"one item of 1 GiB of raw bytes", td::Vector(td::Array(td::Basic(ValueTag::UInt8), 1, 0x40000000u)),
       Cat({td::StreamVarint(1), {7}}), eOutOfMemory},
      {"items of 64 KiB of raw bytes read back", td::Vector(td::Array(td::Basic(ValueTag::UInt8), 1, 0x10000u)),
       Cat({td::StreamVarint(1), td::StreamVarint(0x10000), Bytes(0x10000, 7)}), 0},
  };
  SerializerFixture s;
  DescriptionLibrary lib;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One variable can stand in for each element type because none of the elements here needs
    // destroying: the vector's own destructor treats the contents as integers and just frees the
    // storage.
    vector_t<uint32_t> v;  // same layout for every element type
    EXPECT_EQ(s.Read(lib.Decode(c.block), &v, WithHeader(c.stream)), c.result);
  }
}

TEST(TypedStreamSerializer, APointeeClaimingFarMoreThanItsContentIsNotAllocated) {
  SerializerFixture s;
  DescriptionLibrary lib;
  // The caller's pointer leads to a pointer the reader fills with a pointee
  // of its own: 2 GiB for one byte of data.
  const TypeDescription d =
      lib.Decode(td::Pointer(td::Pointer(td::Tuple(0x80000000u, {{"b", 0, td::Basic(ValueTag::UInt8)}}))));
  void* inner = nullptr;
  void* outer = &inner;
  // outer is the caller's, so inner is filled in place at the next level, where a pointee must be
  // made. The error shows when the check happens: eOutOfMemory comes from the claimed size, before
  // the value 07 is read, whereas a pointee that was made and read would end in eNotSupported.
  EXPECT_EQ(s.Read(d, &outer, WithHeader({0x01, 0x01, 0x07})), eOutOfMemory);
  EXPECT_EQ(inner, nullptr);
}

TEST(TypedStreamSerializer, VectorItemsAreMadeOnlyAFewAheadOfTheData) {
  DescriptionLibrary lib;
  CountedPrototype counted(lib);
  SerializerFixture s;
  const TypeDescription d = lib.Decode(td::Vector(counted.block));
  vector_t<Holder> v;
  const uint64_t made_before = counted.alloc.allocs();
  // A million items are announced; one arrives.
  EXPECT_EQ(s.Read(d, &v, WithHeader(Cat({td::StreamVarint(1000000), {0x00}}))), eBufferTooSmall);
  // Each item made copies the prototype's vector and so costs at least one allocation, which makes
  // the counter a measure of items constructed ahead of the data. Constructing the announced
  // million up front would exceed the bound at once.
  EXPECT_LE(counted.alloc.allocs() - made_before, 16u) << "each item made copies the prototype's storage";
  // The failed read leaves the items it had made in v. They are dropped here so that the next
  // check sees the prototype's block alone.
  v = vector_t<Holder>();
  EXPECT_EQ(counted.alloc.live_blocks(), 1u);
}

TEST(TypedStreamSerializer, AVectorLargerThanOneGrowthStepReadsBack) {
  SerializerFixture s;
  DescriptionLibrary lib;
  const TypeDescription d = lib.Decode(td::Vector(td::Basic(ValueTag::String8)));
  vector_t<string_t> v;
  // Texts beyond the inline buffer own heap storage, so when the vector's storage grows the
  // elements already read must move without losing or doubling it. The last element is compared
  // because it arrives after the final growth.
  for (int i = 0; i < 5000; ++i) v.emplace_back(u8"an item text beyond the inline buffer");
  const Bytes body = s.Body(d, &v);
  vector_t<string_t> back;
  ASSERT_EQ(s.Read(d, &back, WithHeader(body)), 0);
  ASSERT_EQ(back.size(), v.size());
  EXPECT_EQ(back[4999], v[4999]);
}

TEST(TypedStreamSerializer, ObjectPartsFailWithNotImplementedAfterWhatCameBefore) {
  struct WithObject {
    uint32_t before;
    IObject* object;
  };
  SerializerFixture s;
  DescriptionLibrary lib;
  const TypeDescription d = lib.Decode(
      td::Tuple(sizeof(WithObject), {{"before", 0, td::Basic(ValueTag::UInt32)}, {"object", 8, td::Object(42)}}));
  WithObject value{5, nullptr};
  Bytes out;
  EXPECT_EQ(s.Write(d, &value, out), eNotImplemented);
  EXPECT_EQ(out, WithHeader({0x05}));
  WithObject back{0, nullptr};
  EXPECT_EQ(s.Read(d, &back, WithHeader({0x06, 0x00})), eNotImplemented);
  EXPECT_EQ(back.before, 6u);
  // The cause is the type id 42 in decimal, and the path names `item` where the description calls
  // the member "object". The line is expected twice, once for the write and once for the read;
  // both directions keep what was handled before the part.
  const std::string line = "Error: `42` while working on `item` of `user-defined value`: 0x80000043 (Not implemented)";
  EXPECT_EQ(s.Lines(), std::vector<std::string>({line, line}));

  // The same through a shared entry (ObjectRef).
  const uint8_t entry = lib.AddShared(td::Object(7));
  const TypeDescription by_ref = lib.Decode(td::Block(0, 8, td::ObjectRefBody(entry)));
  IObject* none = nullptr;
  EXPECT_EQ(s.Write(by_ref, &none, out), eNotImplemented);
}

// Walks that do have an object value handler hand it the decoded operands.
TEST(TypedStreamSerializer, AnObjectValueHandlerGetsTheOperandsAndItsObjectReplacesTheOldOne) {
  // Lives on the test's stack, so its reference count is a constant and never deletes it. It
  // stores the operands by value, but begin and end in that copy still point at the operand bytes,
  // which therefore have to outlive the call for the comparison further down.
  class Handler final : public IObjectValueHandler {
   public:
    uint32_t AddRef() noexcept override { return 1; }
    uint32_t Release() noexcept override { return 1; }
    result_t QueryInterface(iid_t, void** out) noexcept override {
      *out = nullptr;
      return eNoInterface;
    }
    result_t WriteObject(const ObjectDescription* operands, void* object) noexcept override {
      seen = *operands;
      written = object;
      return 0;
    }
    ObjectReadRecord ReadObject(const ObjectDescription* operands, BinarySerializer3::WalkContext*) noexcept override {
      seen = *operands;
      // The record hands over one counted reference, which the part keeps. Without this AddRef the
      // part's later release would take away a reference that belongs to someone else.
      replacement->AddRef();
      ObjectReadRecord record{};
      record.object = replacement;
      return record;
    }
    ObjectDescription seen{};
    void* written = nullptr;
    IObject* replacement = nullptr;
  };
  CountingAllocator old_object;
  CountingAllocator new_object;
  old_object.AddRef();  // the part's reference
  DescriptionLibrary lib;
  int first = 1, second = 2;
  const uint8_t e1 = lib.AddEntry(&first);
  const uint8_t e2 = lib.AddEntry(&second);
  const TypeDescription d = lib.Decode(td::Block(0, 8, td::ObjectBody(0x01020304, e1, e2, {0xAA, 0xBB})));
  Handler handler;
  handler.replacement = &new_object;
  IObject* part = &old_object;

  MemoryByteStream out;
  // The walk is started directly because Serialize and Deserialize leave the handler null. No
  // header is involved either, and the input stream can stay empty since this handler reads
  // nothing from it.
  DirectWalk writer(out);
  writer.context.objectHandler = &handler;
  ASSERT_EQ(BinarySerializer3::WriteValue(d, &writer.context, &part), 0);
  EXPECT_EQ(handler.written, &old_object);
  EXPECT_EQ(handler.seen.typeId, 0x01020304u);
  EXPECT_EQ(handler.seen.entry1, &first);
  EXPECT_EQ(handler.seen.entry2, &second);
  EXPECT_EQ(Bytes(handler.seen.begin, handler.seen.end), Bytes({0xAA, 0xBB}));

  MemoryByteStream in;
  DirectWalk reader(in);
  reader.context.objectHandler = &handler;
  ASSERT_EQ(BinarySerializer3::ReadValue(d, &reader.context, &part), 0);
  EXPECT_EQ(part, &new_object);
  EXPECT_EQ(old_object.refs(), 0u) << "the former object was released";
  // Gives back the reference the part has held since the read; part is a bare pointer and releases
  // nothing by itself.
  new_object.Release();
}

// Descriptions can come from outside: a malformed one is refused with the
// "unknown type" line, in both directions, before anything is moved.
TEST(TypedStreamSerializer, MalformedDescriptionsAreRefused) {
  DescriptionLibrary lib;
  const Bytes u32 = td::Basic(ValueTag::UInt32);
  const Bytes size0 = td::Block(td::kPlain, 0, td::BasicBody(0));
  // Reserved but never filled, so blocks that name this entry refer to nothing. Both the reference
  // case and the structure without a prototype use it.
  const uint8_t missing = lib.Reserve();
  const uint8_t wide = lib.AddShared(td::Basic(ValueTag::UInt64));
  const uint8_t narrow = lib.AddShared(u32);
  const uint8_t not_object = lib.AddShared(u32);
  struct Case {
    const char* name;
    Bytes block;
  };
  // The alignment cases follow from strides and nesting. Elements of 6 bytes with a 32-bit member
  // at 0 put the second one at offset 6, off its 4-byte alignment; 12-byte elements with a 64-bit
  // member put the second at 12, off 8. A tuple at offset 4 whose own member is a pointer at 0
  // places that pointer at 4. For shared bytes, a covers 0 to 3 and b starts at 2.
  const Case cases[] = {
      {"vector of 0-byte elements", td::Block(0x12, 32, td::VectorBody(size0))},
      {"array of 0-byte elements", td::Block(td::kPlain, 4, td::ArrayBody(size0))},
      {"range of 0-byte elements", td::Block(td::kPlain, 16, td::RangeBody(size0, td::Vector(size0)))},
      {"member list longer than the body", td::Block(0, 4, {0x04, 0x00, 0x10})},
      {"member block longer than its list", td::Block(0, 4, {0x04, 0x00, 0x04, 0x00, 0x00, 0x09, 0x0C})},
      {"member outside the object", td::Tuple(4, {{"a", 2, u32}})},
      {"size varint runs out of its block", td::Block(td::kPlain, 8, {0x02, 0x0E, 0x80})},
      {"nested block without opcode", td::Block(td::kPlain, 8, {0x02, 0x0E, 0x04})},
      {"missing shared entry", td::Ref(missing, 4, 0)},
      {"shared entry larger than the reference", td::Ref(wide, 4, 0)},
      // Elements of a reference would be laid out with the reference's size
      // and destroyed with the entry's.
      {"shared entry smaller than the reference", td::Ref(narrow, 8, 0)},
      {"member off its alignment", td::Tuple(16, {{"a", 2, u32}})},
      {"string member off its alignment", td::Tuple(64, {{"s", 4, td::Basic(ValueTag::String8)}})},
      // Fast paths a part does not allow would copy a string as bytes (and
      // free it twice), skip its destruction or fill it with zeros.
      {"string claiming byte copies", td::Block(td::kPlain, 48, td::BasicBody(7))},
      {"vector claiming byte copies", td::Block(td::kPlain, 32, td::VectorBody(u32))},
      {"tuple of a string claiming trivial destruction",
       td::Tuple(48, {{"s", 0, td::Basic(ValueTag::String8)}}, TypeFlags::TrivialDestroy)},
      {"array of any values claiming zeros", td::Array(td::Basic(ValueTag::Any), 56, 1, TypeFlags::ZeroInit)},
      {"members sharing bytes", td::Tuple(8, {{"a", 0, u32}, {"b", 2, td::Basic(ValueTag::UInt16)}})},
      {"members out of order", td::Tuple(8, {{"a", 4, u32}, {"b", 0, u32}})},
      {"tuple member off the alignment of its own members",
       td::Tuple(32, {{"t", 4, td::Tuple(16, {{"p", 0, td::Pointer(u32)}})}})},
      {"array elements whose size breaks their alignment",
       td::Block(td::kPlain, 12, td::ArrayBody(td::Tuple(6, {{"a", 0, u32}}, td::kPlain)))},
      {"vector elements whose size breaks their alignment",
       td::Vector(td::Tuple(12, {{"a", 0, td::Basic(ValueTag::UInt64)}}, td::kPlain))},
      {"optional without room for its byte", td::Optional(u32, 4)},
      {"pointer in 4 bytes", td::Block(td::kPlain, 4, td::PointerBody(u32))},
      {"vector in 16 bytes", td::Block(0x12, 16, td::VectorBody(u32))},
      {"basic value larger than its block", td::Block(td::kPlain, 2, td::BasicBody(21))},
      {"range storage that is no vector", td::Block(td::kPlain, 16, td::RangeBody(u32, u32))},
      {"range storage of another element",
       td::Block(td::kPlain, 16, td::RangeBody(u32, td::Vector(td::Basic(ValueTag::String8))))},
      {"structure name without its zero", td::Struct(4, lib.AddPrototype(&lib), {{"n", 0, u32, false}})},
      {"structure without a prototype", td::Struct(4, missing, {{"n", 0, u32}})},
      {"object reference to a non-object entry", td::Block(0, 8, td::ObjectRefBody(not_object))},
      {"opcode 11", td::Block(0, 8, {11})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SerializerFixture s;
    const TypeDescription d = lib.Decode(c.block);
    // 64 zeroed bytes match the largest object size among the blocks. Zeros also read as null
    // pointers and empty vectors, so a check that came too late would not hide behind a crash on
    // random contents.
    alignas(16) uint8_t object[64] = {};
    Bytes out;
    EXPECT_EQ(s.Write(d, object, out), eInvalidType);
    // The header goes out before the description is looked at, so a refused write leaves those 4
    // bytes and nothing of the value.
    EXPECT_EQ(out, kHeader);
    EXPECT_EQ(s.Read(d, object, WithHeader({0x01, 0x01, 0x01, 0x01})), eInvalidType);
    EXPECT_EQ(s.Lines(), std::vector<std::string>({kUnknownTypeLine, kUnknownTypeLine}));
  }
}

// Elements of a reference whose size is not its entry's would be read at
// one stride and destroyed at another.
TEST(TypedStreamSerializer, ElementsOfAMismatchedReferenceAreRefused) {
  SerializerFixture s;
  DescriptionLibrary lib;
  const uint8_t text = lib.AddShared(td::Basic(ValueTag::String8));
  // The entry is a 48-byte string but the reference claims 56. Storage laid out by the reference
  // puts the second element at 56, while destruction by the entry would look for it at 48, in the
  // middle of the first gap.
  const TypeDescription d = lib.Decode(td::Vector(td::Ref(text, 56, 0)));
  const Bytes stream = WithHeader(Cat({td::StreamVarint(3), {1, 'a', 1, 'b', 1, 'c'}}));
  alignas(16) uint8_t object[sizeof(VectorLayout)] = {};
  EXPECT_EQ(s.Read(d, object, stream), eInvalidType);
  // The buffer is plain bytes with no destructor, so whatever the read left in it has to be
  // destroyed through the description. After the refusal that must work on an empty vector.
  detail::DestroyValue(d, object);
}

TEST(TypedStreamSerializer, NestingIsLimited) {
  DescriptionLibrary lib;
  // A pointer to a pointer to a pointer ...
  const uint8_t chain = lib.Reserve();
  // The entry's number is reserved first because its block has to name itself. Each step through
  // it consumes one presence byte, so the depth of the walk is set by the data and not by the size
  // of the description.
  lib.SetShared(chain, td::Pointer(td::Ref(chain, 8, td::kPlain)));
  const TypeDescription d = lib.Decode(td::Ref(chain, 8, td::kPlain));
  // A reference to itself.
  const uint8_t loop = lib.Reserve();
  // This reference leads back to itself without a pointer in between and consumes no stream byte.
  // Neither the end of the data nor a null can stop it, which leaves the nesting limit as the
  // thing that ends the walk.
  lib.SetShared(loop, td::Ref(loop, 8, 0));
  const TypeDescription loop_d = lib.Decode(td::Ref(loop, 8, 0));

  SerializerFixture s;
  s.tracer.set_level(200);  // the lines would name hundreds of path nodes
  {
    SCOPED_TRACE("writing a chain of 300 pointers");
    std::vector<void*> links(301, nullptr);
    // Slot i points at slot i + 1 and the last slot stays null, so 300 links are present before
    // the walk would reach an end. The limit must stop it earlier. The shorter chain has 100
    // present pointers and one null, which makes 101 presence bytes behind the 4 of the header.
    for (size_t i = 0; i < 300; ++i) links[i] = &links[i + 1];
    Bytes out;
    EXPECT_EQ(s.Write(d, links.data(), out), eInvalidType);
    std::vector<void*> short_links(101, nullptr);
    for (size_t i = 0; i < 100; ++i) short_links[i] = &short_links[i + 1];
    EXPECT_EQ(s.Write(d, short_links.data(), out), 0);
    EXPECT_EQ(out.size(), 4u + 101u);
  }
  {
    SCOPED_TRACE("reading a chain of 300 pointers");
    void* second = nullptr;
    void* first = &second;
    // The result tells which check fired: with 300 bytes of 01 the data would end in
    // eBufferTooSmall, so eInvalidType means the limit came first. first leads to second, the
    // caller's, and the pointers below that lie in storage the reader made. The shorter stream
    // ends in a null and reads completely, and is then refused for that storage.
    EXPECT_EQ(s.Read(d, &first, WithHeader(Bytes(300, 0x01))), eInvalidType);
    EXPECT_EQ(second, nullptr) << "put back before the owned chain was freed";
    EXPECT_EQ(s.Read(d, &first, WithHeader(Cat({Bytes(100, 0x01), {0x00}}))), eNotSupported);
    EXPECT_EQ(second, nullptr);
  }
  {
    SCOPED_TRACE("a reference to itself");
    uint64_t object = 0;
    Bytes out;
    EXPECT_EQ(s.Write(loop_d, &object, out), eInvalidType);
    EXPECT_EQ(s.Read(loop_d, &object, WithHeader({0x00})), eInvalidType);
  }
}

TEST(TypedStreamSerializer, AnExceptionInsideTheWalkBecomesItsResult) {
  struct Rec {
    string_t name;
  };
  struct OptRec {
    // Raw bytes instead of a Rec member, so that no string is constructed or destroyed with OptRec
    // itself. has is 0 both before the read and after its failure, so nothing here ever needs
    // destroying.
    alignas(Rec) unsigned char value[sizeof(Rec)];  // raw while has is 0
    uint8_t has;
  };
  CountingAllocator alloc;
  {
    // Kept in an inner scope so the prototype has given back its block and its allocator reference
    // before the count is checked at the end of the test.
    const Rec prototype{string_t(u8"a prototype text beyond the inline buffer", &alloc)};
    DescriptionLibrary lib;
    const Bytes rec =
        td::Struct(sizeof(Rec), lib.AddPrototype(&prototype), {{"name", 0, td::Basic(ValueTag::String8)}});
    const TypeDescription d = lib.Decode(td::Optional(rec, sizeof(OptRec)));
    SerializerFixture s;
    OptRec o{};
    alloc.FailAfter(0);  // constructing the value copies the prototype's text
    // Deserialize is noexcept, so an exception from copying the prototype has to be caught inside
    // and turned into a code. has may become 1 only after the construction succeeded; set earlier,
    // it would mark a value that was never built, and destroying it later would touch raw memory.
    EXPECT_EQ(s.Read(d, &o, WithHeader({0x01, 0x01, 0x41})), eOutOfMemory);
    alloc.FailNever();
    EXPECT_EQ(o.has, 0);
    EXPECT_TRUE(s.Lines().empty());
  }
  EXPECT_EQ(alloc.refs(), 0u);
}

TEST(TypedStreamSerializer, TheClassObjectMakesFactoriesThatMakeSerializers) {
  LiveObjectBaseline live;
  zyn::testing::CapturingTracer tracer;
  FakeTypeProvider provider;
  {
    zyn::testing::FakeServiceLocator locator;
    locator.Register(ITracer::uuid, &tracer);
    IObjectFactory* class_object = nullptr;
    EXPECT_EQ(GetTypedStreamObjectFactory(&locator, 0x12345678, &class_object), eNotImplemented);
    EXPECT_EQ(class_object, nullptr);
    ASSERT_EQ(GetTypedStreamObjectFactory(&locator, 0x387255CD, &class_object), 0);
    EXPECT_EQ(live.delta(), 1);

    // Starts as a non-null value so that the null found afterwards must have been stored by the
    // failing call.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(class_object->CreateInstance(&locator, 0xDEADBEEF, &out), eNoInterface);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(live.delta(), 1) << "a factory not handed out is destroyed at once";

    IBinarySerializer3Factory* factory = nullptr;
    ASSERT_EQ(class_object->CreateInstance(&locator, 0xBC8460F1, reinterpret_cast<void**>(&factory)), 0);
    EXPECT_EQ(live.delta(), 2);
    // The class object does not hold the tracer: it looks it up in the locator for each factory.
    // Hence two references here although three objects could have kept one.
    EXPECT_EQ(tracer.refs(), 2u) << "the locator's registration and the factory";
    void* q = nullptr;
    EXPECT_EQ(factory->QueryInterface(0, &q), 0);
    EXPECT_EQ(q, factory);
    static_cast<IObject*>(q)->Release();
    EXPECT_EQ(factory->QueryInterface(0x7FC56A0A, &q), eNoInterface);

    // The serializer takes its own references to provider and tracer, which makes 1 and 3. That is
    // what lets the factory and the class object be released first further down while the
    // serializer remains usable.
    const SerializerCreationRecord record = factory->CreateSerializer(1, &provider);
    ASSERT_EQ(record.failed, 0);
    IBinarySerializer3* serializer = record.serializer;
    EXPECT_EQ(live.delta(), 3);
    EXPECT_EQ(provider.refs, 1u);
    EXPECT_EQ(tracer.refs(), 3u);
    // The cast to the implementation class is valid because this factory creates BinarySerializer3
    // objects; the interface itself has no way to ask for the mode.
    EXPECT_EQ(static_cast<BinarySerializer3*>(serializer)->mode(), 1u);
    EXPECT_EQ(serializer->QueryInterface(0x7FC56A0A, &q), 0);
    EXPECT_EQ(q, serializer);
    static_cast<IObject*>(q)->Release();
    EXPECT_EQ(serializer->QueryInterface(0xBC8460F1, &q), eNoInterface);
    EXPECT_EQ(q, nullptr);

    EXPECT_EQ(factory->Release(), 0u);
    EXPECT_EQ(class_object->Release(), 0u);
    EXPECT_EQ(serializer->Release(), 0u);
    EXPECT_EQ(provider.refs, 0u);
    EXPECT_EQ(tracer.refs(), 1u) << "only the locator's registration is left";
  }
}

TEST(TypedStreamSerializer, AClassObjectWithoutATracerInTheLocatorFails) {
  LiveObjectBaseline live;
  zyn::testing::FakeServiceLocator locator;
  IObjectFactory* class_object = nullptr;
  // Making the class object succeeds without a tracer, since nothing looks for one yet. The lookup
  // happens in CreateInstance, where its failure is thrown and then turned back into a result: the
  // locator's eNoInterface first, then the code set for the tracer's id, passed on unchanged.
  ASSERT_EQ(GetTypedStreamObjectFactory(&locator, 0x387255CD, &class_object), 0);
  void* out = nullptr;
  EXPECT_EQ(class_object->CreateInstance(&locator, 0xBC8460F1, &out), eNoInterface);
  EXPECT_EQ(out, nullptr);
  locator.SetFailure(ITracer::uuid, static_cast<result_t>(0x80010107u));
  EXPECT_EQ(class_object->CreateInstance(&locator, 0xBC8460F1, &out), static_cast<result_t>(0x80010107u));
  class_object->Release();
}

}  // namespace
}  // namespace zyn::typed_stream_test
