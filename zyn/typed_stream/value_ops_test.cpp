// Value operations by description: construction (prototype copies), copy,
// relocation, destruction, their rollback, holders and the vector resize.
#include "zyn/typed_stream/value_ops.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <string>

#include "testing/allocators.h"
#include "zyn/base/string.h"
#include "zyn/base/vector.h"
#include "zyn/typed_stream/testing/serializer_fixture.h"

namespace zyn::typed_stream_test {
namespace {

using zyn::detail::ConstructValue;
using zyn::detail::ConstructValues;
using zyn::detail::CopyValue;
using zyn::detail::CopyValues;
using zyn::detail::DestroyValue;
using zyn::detail::DestroyValues;
using zyn::detail::RelocateValue;
using zyn::testing::CountingAllocator;

// The string block counts below rely on this length: at 37 units the text does not fit inline, so
// each live string_t holding it accounts for one heap block.
constexpr char8_t kLong[] = u8"a text too long for the inline buffer";

// Pairs a member that owns memory, and so can fail to copy, with a plain one that cannot.
struct Rec {
  string_t name;
  uint32_t n;
};

// The argument is the index that AddPrototype returned, so the block must be decoded by the same
// DescriptionLibrary that registered the prototype.
Bytes RecBlock(uint8_t prototype) {
  return td::Struct(sizeof(Rec), prototype,
                    {{"name", offsetof(Rec, name), td::Basic(ValueTag::String8)},
                     {"n", offsetof(Rec, n), td::Basic(ValueTag::UInt32)}});
}

// Raw storage for one object of T, filled with a pattern so that bytes the
// operations leave alone show.
template <typename T>
struct Raw {
  // No destructor ever runs for T here: a test that makes an object in this storage must end it
  // through DestroyValue, RelocateValue or an explicit destructor call, or the allocator counts
  // stay too high. The alignment lets the bytes be used as a T.
  alignas(T) unsigned char bytes[sizeof(T)];
  Raw() { std::memset(bytes, 0xCD, sizeof bytes); }
  T* get() { return reinterpret_cast<T*>(bytes); }
};

TEST(ValueOps, StructConstructionCopiesEveryMemberFromThePrototype) {
  // The allocator outlives the inner block, so that its counts can be read once the prototype has
  // gone too.
  CountingAllocator alloc;
  {
    const Rec prototype{string_t(kLong, &alloc), 7};
    DescriptionLibrary lib;
    const TypeDescription d = lib.Decode(RecBlock(lib.AddPrototype(&prototype)));
    Raw<Rec> raw;
    ConstructValue(d, raw.get());
    Rec& made = *raw.get();
    EXPECT_EQ(made.name, prototype.name);
    EXPECT_NE(made.name.data(), prototype.name.data()) << "the structure owns its own copy";
    EXPECT_EQ(made.name.get_allocator(), &alloc);
    EXPECT_EQ(made.n, 7u);
    // One block is the prototype's text and the other is the copy's; a shared buffer would leave
    // the count at 1.
    EXPECT_EQ(alloc.live_blocks(), 2u);
    DestroyValue(d, raw.get());
    EXPECT_EQ(alloc.live_blocks(), 1u);
  }
  EXPECT_EQ(alloc.refs(), 0u);
}

TEST(ValueOps, CopyOfAVectorOfStringsHasItsOwnStorageFromTheSameAllocator) {
  CountingAllocator alloc;
  {
    DescriptionLibrary lib;
    const TypeDescription d = lib.Decode(td::Vector(td::Basic(ValueTag::String8)));
    // Room for both elements is taken up front, so the storage stays a single block while they are
    // added.
    vector_t<string_t> source(&alloc, 2);
    source.emplace_back(kLong, &alloc);
    source.emplace_back(u8"short", &alloc);
    const uint64_t blocks_before = alloc.live_blocks();  // storage + one heap text

    Raw<vector_t<string_t>> raw;
    CopyValue(d, raw.get(), &source);
    vector_t<string_t>& copy = *raw.get();
    ASSERT_EQ(copy.size(), 2u);
    EXPECT_NE(copy.data(), source.data());
    EXPECT_EQ(copy.get_allocator(), &alloc);
    EXPECT_EQ(copy[0], source[0]);
    EXPECT_EQ(copy[1], source[1]);
    EXPECT_NE(copy[0].data(), source[0].data());
    // Each side has one storage block and one block for the long text, which makes 2 * 2 = 4. The
    // text "short" sits inside its string_t and adds nothing.
    EXPECT_EQ(alloc.live_blocks(), 2 * blocks_before);

    DestroyValue(d, raw.get());  // the strings, then the storage
    EXPECT_EQ(alloc.live_blocks(), blocks_before);
  }
  EXPECT_EQ(alloc.live_blocks(), 0u);
  EXPECT_EQ(alloc.refs(), 0u);
}

TEST(ValueOps, RelocatingAStringMovesItsTextAndItsAllocatorReference) {
  struct Case {
    const char* name;
    const char8_t* text;
    bool heap;
  };
  // The two texts need different handling: a heap buffer can change hands by pointer, while inline
  // units live inside the source object and have to be copied out.
  const Case cases[] = {{"inline text", u8"abc", false}, {"heap text", kLong, true}};
  DescriptionLibrary lib;
  const TypeDescription d = lib.Decode(td::Basic(ValueTag::String8));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingAllocator alloc;
    Raw<string_t> from;
    Raw<string_t> to;
    ::new (from.get()) string_t(c.text, &alloc);
    // The address is taken before the move because `from` may no longer be read as a string
    // afterwards.
    const char8_t* heap_data = from.get()->data();
    EXPECT_EQ(alloc.refs(), 1u);

    RelocateValue(d, to.get(), from.get());  // `from` is raw storage now
    EXPECT_EQ(std::u8string_view(to.get()->data(), to.get()->size()), std::u8string_view(c.text));
    EXPECT_EQ(to.get()->get_allocator(), &alloc);
    // The count stays at 1 throughout: it would be 2 if the destination added a reference and the
    // source kept its own, and 0 if the only reference were dropped.
    EXPECT_EQ(alloc.refs(), 1u) << "the source's reference was released";
    if (c.heap) {
      EXPECT_EQ(to.get()->data(), heap_data) << "a heap buffer is taken over";
    } else {
      // The inline buffer starts 32 bytes into a string_t. The result must point into `to`, since
      // the storage of `from` may be reused. Both sides are cast because their pointer types
      // differ and would not compare otherwise.
      EXPECT_EQ(static_cast<const void*>(to.get()->data()), static_cast<const void*>(to.bytes + 32))
          << "inline units are copied into the destination's own buffer";
    }
    // Only `to` holds a live string here; destroying `from` as well would release the allocator
    // reference a second time.
    to.get()->~string_t();
    EXPECT_EQ(alloc.live_blocks(), 0u);
  }
}

TEST(ValueOps, CopyOfAnEmptyOptionalCopiesOnlyTheHasValueByte) {
  // The has-value byte directly follows the value, which is the layout the optional operations
  // work on.
  struct Opt {
    string_t value;
    uint8_t has;
  };
  DescriptionLibrary lib;
  const TypeDescription d = lib.Decode(td::Optional(td::Basic(ValueTag::String8), sizeof(Opt)));
  Raw<Opt> source;
  // The value is deliberately never constructed. Its bytes are still the 0xCD pattern, so an
  // operation that ignored the zero flag would treat garbage as a string.
  source.get()->has = 0;
  Raw<Opt> copy;
  CopyValue(d, copy.get(), source.get());
  EXPECT_EQ(copy.get()->has, 0);
  // ASSERT stops at the first changed byte instead of reporting each one.
  for (size_t i = 0; i < sizeof(string_t); ++i) ASSERT_EQ(copy.bytes[i], 0xCD) << "value byte " << i << " touched";
}

TEST(ValueOps, CopyOfAnAnyWhoseDescriptionHasSizeZeroHasNoObject) {
  DescriptionLibrary lib;
  const TypeDescription empty_tuple = lib.Decode(td::Tuple(0, {}));
  any_t a;
  ASSERT_TRUE(detail::ResetOwnedValue(a.value, empty_tuple));
  a.serid = 5;
  // The source does own a block even for size 0, so the null object checked below results from the
  // copy and is not inherited.
  ASSERT_NE(a.value.object, nullptr);
  const any_t copy(a);
  EXPECT_EQ(copy.value.object, nullptr);
  EXPECT_EQ(copy.value.description.size, 0u);
  EXPECT_EQ(copy.serid, 5u);
}

TEST(ValueOps, MovingAnAnyLeavesTheSourceEmpty) {
  DescriptionLibrary lib;
  const TypeDescription u32 = lib.Decode(td::Basic(ValueTag::UInt32));
  any_t a;
  ASSERT_TRUE(detail::ResetOwnedValue(a.value, u32));
  *static_cast<uint32_t*>(a.value.object) = 9;
  a.serid = 3;
  any_t b(std::move(a));
  EXPECT_TRUE(a.empty());
  // The description goes back to void along with the object, so the source does not keep
  // describing a value it no longer has.
  EXPECT_EQ(a.value.description.body, kVoidDescription.body);
  EXPECT_EQ(b.serid, 3u);
  EXPECT_EQ(*static_cast<uint32_t*>(b.value.object), 9u);
  any_t c(b);
  // A copy needs its own object, unlike the move above, because both holders stay live and each
  // owns what it points to.
  EXPECT_NE(c.value.object, b.value.object);
  EXPECT_EQ(*static_cast<uint32_t*>(c.value.object), 9u);
}

TEST(ValueOps, DestroyingAnArrayOfThreeStringsDestroysEachOnce) {
  CountingAllocator alloc;
  DescriptionLibrary lib;
  const TypeDescription d = lib.Decode(td::Array(td::Basic(ValueTag::String8), sizeof(string_t), 3, 0));
  Raw<string_t[3]> raw;
  // Dereferencing get() yields the array, so the index steps by one string_t and not by the whole
  // array.
  for (int i = 0; i < 3; ++i) ::new (&(*raw.get())[i]) string_t(kLong, &alloc);
  EXPECT_EQ(alloc.live_blocks(), 3u);
  DestroyValue(d, raw.get());
  EXPECT_EQ(alloc.live_blocks(), 0u);
  // The free count complements the live count: three blocks went in, and exactly three frees show
  // that none was released twice.
  EXPECT_EQ(alloc.frees(), 3u);
  EXPECT_EQ(alloc.refs(), 0u);
}

TEST(ValueOps, CopyThatFailsOnTheThirdOfFiveStringsDestroysTheFirstTwoOnce) {
  CountingAllocator alloc;
  DescriptionLibrary lib;
  const TypeDescription d = lib.Decode(td::Basic(ValueTag::String8));
  string_t source[5] = {string_t(kLong, &alloc), string_t(kLong, &alloc), string_t(kLong, &alloc),
                        string_t(kLong, &alloc), string_t(kLong, &alloc)};
  const uint64_t frees_before = alloc.frees();
  Raw<string_t[5]> copies;
  // Two more allocations succeed and the third throws. Copies 0 and 1 raise the live blocks from 5
  // to 7, copy 2 fails, and the rollback brings them back to 5.
  alloc.FailAfter(2);
  EXPECT_THROW(CopyValues(d, source, source + 5, copies.get()), std::bad_alloc);
  alloc.FailNever();
  EXPECT_EQ(alloc.frees() - frees_before, 2u) << "exactly the two copies made";
  EXPECT_EQ(alloc.live_blocks(), 5u);
  // One reference per source string remains, so neither the undone copies nor the failed one kept
  // a reference to the allocator.
  EXPECT_EQ(alloc.refs(), 5u);
}

TEST(ValueOps, ConstructionOfStructuresRollsBackWhenAPrototypeCopyFails) {
  CountingAllocator alloc;
  {
    const Rec prototype{string_t(kLong, &alloc), 1};
    DescriptionLibrary lib;
    const TypeDescription d = lib.Decode(RecBlock(lib.AddPrototype(&prototype)));
    Raw<Rec[4]> items;
    // Set after the prototype has its text, so the two permitted allocations go to items 0 and 1;
    // item 2 throws and the live blocks go from 3 back to 1.
    alloc.FailAfter(2);
    // The array is dereferenced before 4 is added, giving the end of the four items; items.get() +
    // 4 would skip four whole arrays.
    EXPECT_THROW(ConstructValues(d, items.get(), *items.get() + 4), std::bad_alloc);
    alloc.FailNever();
    EXPECT_EQ(alloc.live_blocks(), 1u) << "only the prototype's text is left";
  }
  EXPECT_EQ(alloc.refs(), 0u);
}

TEST(ValueOps, ObjectReferencesAreCountedByCopyAndDestruction) {
  CountingAllocator object;  // any counted object will do
  struct Two {
    IObject* a;
    IObject* b;
  };
  DescriptionLibrary lib;
  const TypeDescription d = lib.Decode(
      td::Tuple(sizeof(Two), {{"a", offsetof(Two, a), td::Object(1)}, {"b", offsetof(Two, b), td::Object(2)}}));
  // Storing the raw pointer adds no reference, so the count of 1 seen after the copy belongs to
  // the copy alone.
  Two source{&object, nullptr};
  Two copy{};
  CopyValue(d, &copy, &source);
  EXPECT_EQ(copy.a, &object);
  EXPECT_EQ(copy.b, nullptr);
  EXPECT_EQ(object.refs(), 1u);
  Two moved{};
  RelocateValue(d, &moved, &copy);
  // With the pointer cleared and no AddRef made, the single reference simply changes owner, and
  // the count stays at 1.
  EXPECT_EQ(copy.a, nullptr) << "relocation takes the pointer";
  EXPECT_EQ(object.refs(), 1u);
  DestroyValue(d, &moved);
  EXPECT_EQ(object.refs(), 0u);
  // The fields are filled beforehand to show that construction writes the nulls itself. It treats
  // the target as raw storage and does not release the old pointers, for which no reference was
  // ever taken.
  Two fresh{&object, &object};
  ConstructValue(d, &fresh);
  EXPECT_EQ(fresh.a, nullptr);
  EXPECT_EQ(fresh.b, nullptr);
}

TEST(ValueOps, ResizeForReadingGivesFreshElements) {
  DescriptionLibrary lib;
  {
    SCOPED_TRACE("strings");
    const TypeDescription element = lib.Decode(td::Basic(ValueTag::String8));
    vector_t<string_t> v;
    ASSERT_EQ(detail::ResizeVectorForReading(element, &v, 4), 0);
    ASSERT_EQ(v.size(), 4u);
    for (const string_t& s : v) EXPECT_TRUE(s.empty());
  }
  {
    SCOPED_TRACE("zero-initialised elements");
    const TypeDescription element = lib.Decode(td::Basic(ValueTag::UInt32));
    vector_t<uint32_t> v;
    ASSERT_EQ(detail::ResizeVectorForReading(element, &v, 3), 0);
    ASSERT_EQ(v.size(), 3u);
    for (uint32_t x : v) EXPECT_EQ(x, 0u);
  }
}

TEST(ValueOps, ResizeForReadingDestroysTheElementsItReplaces) {
  CountingAllocator alloc;
  {
    DescriptionLibrary lib;
    const TypeDescription element = lib.Decode(td::Basic(ValueTag::String8));
    // Capacity 4 gives one storage block, and the three long texts bring the live count to 4.
    // Resizing to 2 fits that capacity, so no new block is needed.
    vector_t<string_t> v(&alloc, 4);
    v.emplace_back(kLong, &alloc);
    v.emplace_back(kLong, &alloc);
    v.emplace_back(kLong, &alloc);
    EXPECT_EQ(alloc.live_blocks(), 4u);
    ASSERT_EQ(detail::ResizeVectorForReading(element, &v, 2), 0);
    EXPECT_EQ(alloc.live_blocks(), 1u) << "the three texts are freed; the storage is reused";
    ASSERT_EQ(v.size(), 2u);
    EXPECT_TRUE(v[0].empty());
    // The allocator stays with the vector because its storage was kept; it is dropped only when
    // the storage is replaced.
    EXPECT_EQ(v.get_allocator(), &alloc);
  }
  EXPECT_EQ(alloc.live_blocks(), 0u);
  EXPECT_EQ(alloc.refs(), 0u);
}

TEST(ValueOps, ResizeForReadingMovesToTheProcessHeapWhenItMustGrow) {
  CountingAllocator alloc;
  DescriptionLibrary lib;
  const TypeDescription element = lib.Decode(td::Basic(ValueTag::UInt32));
  // Capacity 1 cannot hold the 3 elements requested below, which forces a new block.
  vector_t<uint32_t> v(&alloc, 1);
  v.push_back(5);
  ASSERT_EQ(detail::ResizeVectorForReading(element, &v, 3), 0);
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(v.get_allocator(), nullptr);
  EXPECT_EQ(alloc.live_blocks(), 0u);
  // The reference is already gone while `v` is still alive, so it was released by the resize and
  // not by the vector's destructor.
  EXPECT_EQ(alloc.refs(), 0u);
}

TEST(ValueOps, ResizeForReadingRefusesACountWhoseSizeOverflows) {
  DescriptionLibrary lib;
  const TypeDescription element = lib.Decode(td::Basic(ValueTag::UInt32));
  vector_t<uint32_t> v;
  v.push_back(1);
  // With 4-byte elements the product is (2^63 - 1) * 4, which exceeds 64 bits. This has to be
  // detected before the old elements are destroyed, as the checks below expect the 1 to survive.
  EXPECT_EQ(detail::ResizeVectorForReading(element, &v, UINT64_MAX / 2), eOutOfMemory);
  ASSERT_EQ(v.size(), 1u) << "an overflowing count leaves the vector as it was";
  EXPECT_EQ(v[0], 1u);
}

TEST(ValueOps, ResetOwnedValueReplacesAndDestroysTheFormerObject) {
  CountingAllocator alloc;
  {
    const Rec prototype{string_t(kLong, &alloc), 3};
    DescriptionLibrary lib;
    const TypeDescription rec = lib.Decode(RecBlock(lib.AddPrototype(&prototype)));
    const TypeDescription u32 = lib.Decode(td::Basic(ValueTag::UInt32));
    OwnedValue holder;
    ASSERT_TRUE(detail::ResetOwnedValue(holder, rec));
    EXPECT_EQ(static_cast<Rec*>(holder.object)->n, 3u);
    EXPECT_EQ(alloc.live_blocks(), 2u);
    // The former Rec is destroyed through its own description, which frees its text and takes the
    // count from 2 to 1. The new integer's block comes from the process heap, so `alloc` does not
    // see it.
    ASSERT_TRUE(detail::ResetOwnedValue(holder, u32));
    EXPECT_EQ(alloc.live_blocks(), 1u);
    EXPECT_EQ(*static_cast<uint32_t*>(holder.object), 0u);
    detail::DestroyOwnedValue(holder);
    EXPECT_TRUE(holder.empty());
  }
  EXPECT_EQ(alloc.refs(), 0u);
}

// Descriptions that rely on a flag they do not carry still get a defined
// object: null pointers, empty vectors and ranges, an empty optional.
TEST(ValueOps, ConstructionWithoutFlagsStillGivesEmptyParts) {
  struct Parts {
    void* pointer;
    VectorLayout vector;
    RangeLayout range;
    uint32_t value;
    uint8_t has;
  };
  DescriptionLibrary lib;
  const Bytes u32 = td::Basic(ValueTag::UInt32);
  // Each td::Block passes 0 for its flags, so no fast path applies to these members and
  // construction has to walk each body to make it empty.
  const TypeDescription d = lib.Decode(
      td::Tuple(sizeof(Parts), {{"p", offsetof(Parts, pointer), td::Block(0, 8, td::PointerBody(u32))},
                                {"v", offsetof(Parts, vector), td::Block(0, 32, td::VectorBody(u32))},
                                {"r", offsetof(Parts, range), td::Block(0, 16, td::RangeBody(u32, td::Vector(u32)))},
                                {"o", offsetof(Parts, value), td::Block(0, 5, td::OptionalBody(u32))}}));
  // The 0xCD fill matters here: a null or zero found below must have been written by
  // ConstructValue.
  Raw<Parts> raw;
  ConstructValue(d, raw.get());
  EXPECT_EQ(raw.get()->pointer, nullptr);
  EXPECT_EQ(raw.get()->vector.begin, nullptr);
  EXPECT_EQ(raw.get()->vector.allocator, nullptr);
  EXPECT_EQ(raw.get()->range.begin, nullptr);
  EXPECT_EQ(raw.get()->has, 0);
  // Destruction must accept the same flagless parts in their empty state, with null pointers and
  // no storage to free.
  DestroyValue(d, raw.get());
}

// A malformed member ends the member list for every operation alike, so
// what construction made is exactly what destruction ends.
TEST(ValueOps, MalformedPartsAreLeftAloneByEveryOperation) {
  CountingAllocator alloc;
  {
    const Rec prototype{string_t(kLong, &alloc), 1};
    DescriptionLibrary lib;
    const uint8_t proto = lib.AddPrototype(&prototype);
    // Member "n" claims 8 bytes at offset 48 of a 56-byte structure.
    const TypeDescription d =
        lib.Decode(td::Struct(sizeof(Rec), proto,
                              {{"name", offsetof(Rec, name), td::Basic(ValueTag::String8)},
                               {"n", offsetof(Rec, n), td::Block(td::kPlain, 16, td::BasicBody(21))}}));
    Raw<Rec> raw;
    ConstructValue(d, raw.get());
    // The name comes before the malformed member, so it is constructed, copied and destroyed as
    // usual. The test does not look at `n`, which no operation writes.
    EXPECT_EQ(raw.get()->name, prototype.name);
    Raw<Rec> copy;
    CopyValue(d, copy.get(), raw.get());
    DestroyValue(d, copy.get());
    DestroyValue(d, raw.get());
    // Three texts were live, those of the prototype, `raw` and `copy`; the two destructions leave
    // the prototype's.
    EXPECT_EQ(alloc.live_blocks(), 1u);
  }
  EXPECT_EQ(alloc.refs(), 0u);
}

// A structure that contains itself inline (through a shared entry) has no
// end; the operations stop at the nesting limit instead of recursing on.
TEST(ValueOps, ASelfContainingDescriptionDoesNotRecurseWithoutEnd) {
  DescriptionLibrary lib;
  // Reserving the entry first provides an index that the tuple can refer to before its own
  // description is stored.
  const uint8_t self = lib.Reserve();
  lib.SetShared(self, td::Tuple(8, {{"", 0, td::Ref(self, 8, 0), false}}));
  const TypeDescription d = lib.Decode(td::Ref(self, 8, 0));
  // A plain integer serves as the object, since zero-filling it or moving its bytes at the nesting
  // limit leaves nothing to release.
  uint64_t object = 0x1234;
  ConstructValue(d, &object);
  uint64_t copy = 0;
  CopyValue(d, &copy, &object);
  uint64_t moved = 0;
  RelocateValue(d, &moved, &copy);
  DestroyValue(d, &moved);
  DestroyValue(d, &object);
  // Getting this far is the result: recursion without a limit would exhaust the stack in one of
  // the calls above.
  SUCCEED();
}

}  // namespace
}  // namespace zyn::typed_stream_test
