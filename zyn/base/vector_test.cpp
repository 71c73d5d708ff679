/*
 * Checks the growable array and the range view against exact capacities, pointers, reference
 * counts and error texts. Most cases hand the vector a counting allocator, perform one operation
 * and then compare its contents with a plain std::vector and the allocator's tallies with the
 * blocks and bytes that should be alive. Failure cases arm the allocator to refuse a chosen
 * allocation, expect an exception, and then check that block, size, capacity and elements are what
 * they were. A closing random run plays the same operations on a framework vector and on a
 * std::vector, keeping the model's new state only when the framework operation did not throw.
 */
#include "zyn/base/vector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/allocators.h"
#include "zyn/base/range.h"
#include "zyn/base/string.h"

namespace {

using zyn::vector_t;
using zyn::wstring_t;
using zyn::testing::CountingAllocator;

// `n`, hidden from the optimiser: a constant huge count lets the compiler
// warn about the (unreachable) zero-fill of that many elements.
size_t Opaque(size_t n) {
  volatile size_t hidden = n;
  return hidden;
}

// The length error `op` throws, or "" when it throws none.
template <typename Op>
std::string LengthErrorOf(Op&& op) {
  try {
    op();
  } catch (const std::length_error& e) {
    // Other exception types pass through, so an oversized request that reached the allocator and
    // ended in std::bad_alloc would fail the test instead of being taken for a length error.
    return e.what();
  }
  return "";
}

// Copies the elements out so that gtest can compare and print them as a whole. A vector that never
// allocated passes two null pointers, which form a valid empty range.
template <typename T>
std::vector<T> Contents(const vector_t<T>& v) {
  return std::vector<T>(v.begin(), v.end());
}

// A string long enough to live in a heap block of `alloc`.
wstring_t Long(const char16_t* tag, zyn::IAllocator* alloc) {
  // Both the constructor and the append work on a string tied to `alloc`. Later tests count one
  // live block per string built here, which is how live_blocks() exposes an element that was
  // leaked or destroyed too early.
  wstring_t s(u"element-with-a-heap-block-", alloc);
  s.append(tag, std::char_traits<char16_t>::length(tag));
  return s;
}

// ---------------------------------------------------------------------------
// range_t

TEST(Range, MakeRangeFormsAgree) {
  const uint8_t bytes[] = {1, 2, 3, 4};
  const auto by_count = zyn::make_range(bytes, 4);
  const auto by_end = zyn::make_range(bytes, bytes + 4);
  EXPECT_EQ(by_count.begin(), by_end.begin());
  EXPECT_EQ(by_count.end(), by_end.end());
  EXPECT_EQ(by_count.size(), 4u);
  EXPECT_FALSE(by_count.empty());
  EXPECT_EQ(by_count[3], 4);

  // A null pointer is acceptable as long as the count is zero; the view then reports itself empty
  // without reading through it.
  const auto empty = zyn::make_range(static_cast<const char8_t*>(nullptr), 0);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.size(), 0u);
  const zyn::range_t<const uint8_t> none;
  EXPECT_TRUE(none.empty());

  uint8_t mutable_bytes[2] = {5, 6};
  zyn::range_t<const uint8_t> as_const = zyn::make_range(mutable_bytes, 2);  // mutable -> const view
  EXPECT_EQ(as_const.size(), 2u);
  EXPECT_EQ(as_const.data(), mutable_bytes);
}

// ---------------------------------------------------------------------------
// Growth

TEST(Vector, GrowthFollowsTheElementCount) {
  // The deciding figure is the element count, not the old capacity. With 8 of 13 used, 6 more do
  // not fit in the 5 free places; 6 is not above 8, so the result is 2 * 8 = 16 rather than 26.
  // With 3 of 13 used, 11 more exceed the 10 free places and also the count, so the result is
  // exactly 3 + 11 = 14.
  struct Row {
    const char* name;
    size_t count;     // elements before the append
    size_t capacity;  // capacity before the append
    size_t n;         // elements appended
    size_t expected;  // capacity after
    bool allocates;
  } rows[] = {
      {"empty + 1 -> 4", 0, 0, 1, 4, true},
      {"empty + 2 -> 4 (never below four)", 0, 0, 2, 4, true},
      {"4 of 4 + 1 -> 8", 4, 4, 1, 8, true},
      {"3 of 4 + 10 -> 13, not 8", 3, 4, 10, 13, true},
      {"8 of 13 + 6 -> 16: twice the count, not the capacity", 8, 13, 6, 16, true},
      {"3 of 13 + 11 -> 14: count + n when n exceeds the count", 3, 13, 11, 14, true},
      {"2 of 4 + 2 fits", 2, 4, 2, 4, false},
      {"empty + 0 allocates nothing", 0, 0, 0, 0, false},
  };
  // The same rule through every growing operation.
  enum class Op { kAppendRange, kAppendZeros, kResize, kPushBack, kInsert };
  for (Op op : {Op::kAppendRange, Op::kAppendZeros, Op::kResize, Op::kPushBack, Op::kInsert}) {
    for (const Row& row : rows) {
      // push_back can add just one element, so rows that append another number, zero included, do
      // not apply to it.
      if (op == Op::kPushBack && row.n != 1) continue;
      SCOPED_TRACE(testing::Message() << row.name << ", op " << static_cast<int>(op));
      CountingAllocator alloc;
      // The constructor allocates exactly the requested room, which is how a row reaches a
      // capacity such as 13 that the doubling rule would not produce from small counts. The pushes
      // that follow stay within that room.
      vector_t<uint32_t> v(&alloc, row.capacity);
      for (size_t i = 0; i < row.count; ++i) v.push_back(static_cast<uint32_t>(i));
      ASSERT_EQ(v.capacity(), row.capacity);
      // Taken after the set-up, so the difference below covers the tested operation alone.
      const uint64_t allocs_before = alloc.allocs();
      std::vector<uint32_t> extra(row.n, 0xABCDu);
      switch (op) {
        case Op::kAppendRange:
          v.append(extra.data(), extra.data() + extra.size());
          break;
        case Op::kAppendZeros:
          v.append_zeros(row.n);
          break;
        case Op::kResize:
          v.resize(row.count + row.n);
          break;
        case Op::kPushBack:
          v.push_back(0xABCDu);
          break;
        case Op::kInsert:
          // Inserting at the front makes the new elements rotate past all existing ones. In the
          // empty rows begin() is null, and the position is still valid because it is turned into
          // index 0 before anything grows.
          v.insert(v.begin(), extra.data(), extra.data() + extra.size());
          break;
      }
      EXPECT_EQ(v.capacity(), row.expected);
      EXPECT_EQ(v.size(), row.count + row.n);
      // Growth must cost one allocation however many elements are added; growing step by step
      // would show up here as a larger difference.
      EXPECT_EQ(alloc.allocs() - allocs_before, row.allocates ? 1u : 0u);
      if (row.expected != 0) {
        EXPECT_EQ(alloc.live_blocks(), 1u);
        // The byte total matches the new block alone, which proves the old one was given back.
        // `extra` is a std::vector with its own allocator and does not enter the tally.
        EXPECT_EQ(alloc.live_bytes(), row.expected * sizeof(uint32_t));
      }
    }
  }
}

// Follows a byte-by-byte fill. The first append gets the minimum of four, the fifth finds 4 of 4
// used and doubles to 8, and the ninth finds 8 of 8 used and doubles to 16.
TEST(Vector, ByteAppendsGrowFourThenEight) {
  CountingAllocator alloc;
  vector_t<uint8_t> v(&alloc);
  const size_t expected_capacity[] = {4, 4, 4, 4, 8, 8, 8, 8, 16};
  for (size_t i = 0; i < std::size(expected_capacity); ++i) {
    SCOPED_TRACE(i);
    const uint8_t b = static_cast<uint8_t>(0x10 + i);
    v.append(&b, &b + 1);
    EXPECT_EQ(v.capacity(), expected_capacity[i]);
    EXPECT_EQ(v.back(), b);
  }
  EXPECT_EQ(v.size(), 9u);
  for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i], 0x10 + i);
}

TEST(Vector, LengthErrorsNameTheOperationAndChangeNothing) {
  CountingAllocator alloc;
  vector_t<uint16_t> v(&alloc);
  const uint16_t values[] = {1, 2, 3};
  v.append(values, values + 3);
  // Kept to show that a refused request does not move the elements to another block, even one with
  // equal contents.
  const uint16_t* const block = v.data();
  const size_t max = vector_t<uint16_t>::max_size();
  EXPECT_EQ(max, 0x7FFFFFFFFFFFFFFFull);
  EXPECT_EQ(vector_t<uint8_t>::max_size(), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(vector_t<uint32_t>::max_size(), 0x3FFFFFFFFFFFFFFFull);
  // SIZE_MAX / 48 rounds down to this number, so the expectation also pins the size of a string
  // object at 48 bytes.
  EXPECT_EQ(vector_t<wstring_t>::max_size(), 0x555555555555555ull);

  // Three elements are present in each case. Appending SIZE_MAX would wrap the sum 3 + n round to
  // 2, so the vector compares n with max_size() - 3 instead of adding. Resizing to max_size() + 1
  // asks for max_size() - 2 more elements, one above that limit. It reports "vector::append"
  // because resize grows through append_zeros; only reserve has its own text here.
  struct Row {
    const char* name;
    void (*op)(vector_t<uint16_t>&);
    const char* expected;
  } rows[] = {
      {"append past the largest count",
       [](vector_t<uint16_t>& x) { x.append_zeros(Opaque(vector_t<uint16_t>::max_size())); }, "vector::append"},
      {"append of SIZE_MAX elements", [](vector_t<uint16_t>& x) { x.append_zeros(Opaque(SIZE_MAX)); },
       "vector::append"},
      {"resize past the largest count",
       [](vector_t<uint16_t>& x) { x.resize(Opaque(vector_t<uint16_t>::max_size() + 1)); }, "vector::append"},
      {"reserve past the largest count",
       [](vector_t<uint16_t>& x) { x.reserve(Opaque(vector_t<uint16_t>::max_size() + 1)); }, "vector::reserve"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(LengthErrorOf([&] { row.op(v); }), row.expected);
    EXPECT_EQ(v.data(), block);
    EXPECT_EQ(Contents(v), (std::vector<uint16_t>{1, 2, 3}));
    EXPECT_EQ(v.capacity(), 4u);
  }
  // The allocator member already holds its reference when the length check in the constructor body
  // throws. Unwinding destroys that member, so the one reference counted below belongs to `v`.
  EXPECT_EQ(LengthErrorOf([&] { vector_t<uint16_t> w(&alloc, Opaque(SIZE_MAX)); }), "vector::reserve");
  EXPECT_EQ(alloc.refs(), 1u);  // the failed constructor kept no reference
}

TEST(Vector, ResizeReserveAndZeroFill) {
  CountingAllocator alloc;  // poisons new bytes with 0xCD, so missing zero-fill shows
  vector_t<uint8_t> v(&alloc);
  // Six elements exceed the count of zero, so the capacity becomes exactly 6.
  v.resize(6);
  EXPECT_EQ(Contents(v), std::vector<uint8_t>(6, 0));
  // Dirties the block so that the later in-place growth has stale bytes to clear; freshly
  // allocated memory would not test that path.
  std::memset(v.data(), 0x77, v.size());
  const uint8_t* const block = v.data();
  const size_t capacity = v.capacity();

  v.resize(0);  // keeps the block and its capacity
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.data(), block);
  EXPECT_EQ(v.capacity(), capacity);

  v.resize(3);  // grows in place, zero-filled over the old bytes
  EXPECT_EQ(v.data(), block);
  EXPECT_EQ(Contents(v), std::vector<uint8_t>(3, 0));

  const uint64_t allocs = alloc.allocs();
  v.reserve(2);  // below the capacity: nothing changes
  // The boundary case: a request equal to the capacity must also return early, because reserve
  // reallocates just for a larger n.
  v.reserve(capacity);
  EXPECT_EQ(alloc.allocs(), allocs);
  EXPECT_EQ(v.data(), block);

  v.reserve(100);  // exactly the count asked for
  EXPECT_EQ(v.capacity(), 100u);
  EXPECT_EQ(Contents(v), std::vector<uint8_t>(3, 0));
  EXPECT_EQ(alloc.live_blocks(), 1u);
  // One byte per element makes the live total equal to the capacity, and it would be larger if the
  // old six-byte block were still held.
  EXPECT_EQ(alloc.live_bytes(), 100u);
}

TEST(Vector, FailedAllocationThrowsBadAllocAndChangesNothing) {
  CountingAllocator alloc;
  vector_t<uint8_t> v(&alloc);
  const uint8_t bytes[] = {1, 2, 3, 4};
  v.append(bytes, bytes + 4);
  // Zero means that not even one more allocation succeeds. The refusal lasts through the four
  // attempts below, until FailNever().
  alloc.FailAfter(0);
  // The vector is full at 4 of 4, so even a single extra byte needs a new block and reaches the
  // refused allocation.
  EXPECT_THROW(v.append(bytes, bytes + 1), std::bad_alloc);
  EXPECT_THROW(v.reserve(64), std::bad_alloc);
  EXPECT_THROW(v.resize(5), std::bad_alloc);
  EXPECT_THROW(vector_t<uint8_t>(&alloc, 8), std::bad_alloc);
  EXPECT_EQ(Contents(v), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(v.capacity(), 4u);
  alloc.FailNever();
}

// Reads the object's own bytes, since the capacity end and the allocator pointer are private. Code
// that treats a zeroed 32-byte area as an empty vector depends on this, so adding a member or
// giving one a non-null default breaks the layout contract.
TEST(Vector, EmptyVectorIsAllZeros) {
  static_assert(sizeof(vector_t<uint8_t>) == 32);
  static_assert(sizeof(vector_t<wstring_t>) == 32);
  vector_t<uint8_t> v;
  const void* words[4];
  std::memcpy(words, static_cast<const void*>(&v), sizeof words);
  for (const void* w : words) EXPECT_EQ(w, nullptr);
  // The distance between two null pointers is zero, and fill_back returns on n == 0 before it
  // looks at the room or the allocator.
  v.append(nullptr, nullptr);  // an empty append allocates nothing
  std::memcpy(words, static_cast<const void*>(&v), sizeof words);
  for (const void* w : words) EXPECT_EQ(w, nullptr);
}

// Room for five and a single element give begin, end and capacity end three different addresses,
// so swapping two of the members would be noticed.
TEST(Vector, LayoutIsBeginEndCapacityAllocator) {
  CountingAllocator alloc;
  vector_t<uint32_t> v(&alloc, 5);
  v.push_back(7);
  void* words[4];
  std::memcpy(words, static_cast<const void*>(&v), sizeof words);
  EXPECT_EQ(words[0], v.data());
  EXPECT_EQ(words[1], v.data() + 1);
  EXPECT_EQ(words[2], v.data() + 5);
  // The words are compared as raw addresses, and a base subobject need not start where the whole
  // object does, so the pointer is first converted to the interface type the vector stores.
  EXPECT_EQ(words[3], static_cast<zyn::IAllocator*>(&alloc));
}

// ---------------------------------------------------------------------------
// Copies, moves and allocators

TEST(Vector, CopyAndAssignmentCarryTheSourceAllocator) {
  // Two allocators make it visible which one a vector ends up with. Each vector holds one
  // reference, so refs() counts the vectors currently tied to an allocator.
  CountingAllocator a, b;
  {
    vector_t<uint8_t> source(&b, 16);
    const uint8_t bytes[] = {9, 8, 7};
    source.append(bytes, bytes + 3);

    vector_t<uint8_t> copy(source);  // capacity = the source's count, shared allocator
    EXPECT_EQ(copy.capacity(), 3u);
    EXPECT_EQ(copy.get_allocator(), &b);
    EXPECT_EQ(Contents(copy), Contents(source));

    vector_t<uint8_t> target(&a);
    target.append(bytes, bytes + 1);
    // Assignment copies into a temporary on B, swaps, and lets the temporary die with A's old
    // block and reference. That is why A drops to zero at once, while B now serves `source`,
    // `copy` and `target`.
    target = source;  // adopts B; A's block and reference are given back
    EXPECT_EQ(target.get_allocator(), &b);
    EXPECT_EQ(Contents(target), Contents(source));
    EXPECT_EQ(a.live_blocks(), 0u);
    EXPECT_EQ(a.refs(), 0u);
    EXPECT_EQ(b.refs(), 3u);

    // Assignment compares addresses first and returns, so no temporary copy is made.
    target = target;  // self-assignment keeps everything
    EXPECT_EQ(Contents(target), Contents(source));

    // A move hands over the reference along with the block instead of taking another, so B's count
    // remains 3 and the source is back in the never-allocated state.
    vector_t<uint8_t> moved(std::move(target));
    EXPECT_EQ(moved.get_allocator(), &b);
    EXPECT_EQ(target.data(), nullptr);
    EXPECT_EQ(target.get_allocator(), nullptr);
    EXPECT_EQ(target.capacity(), 0u);
    EXPECT_EQ(b.refs(), 3u);

    vector_t<uint8_t> other(&a);
    other.append(bytes, bytes + 2);
    // The old contents of `other` end up in a temporary inside the assignment and are freed before
    // it returns, not left behind in `moved`.
    other = std::move(moved);
    EXPECT_EQ(other.get_allocator(), &b);
    EXPECT_EQ(a.live_blocks(), 0u);
    EXPECT_EQ(a.refs(), 0u);

    other.swap(copy);
    EXPECT_EQ(other.capacity(), 3u);
  }
  EXPECT_EQ(a.refs(), 0u);
  EXPECT_EQ(b.refs(), 0u);
  EXPECT_EQ(b.live_blocks(), 0u);
}

TEST(Vector, CopyAssignFailureKeepsTheTarget) {
  CountingAllocator a, b;
  vector_t<uint8_t> source(&b);
  const uint8_t bytes[] = {1, 2};
  source.append(bytes, bytes + 2);
  vector_t<uint8_t> target(&a);
  target.append(bytes, bytes + 1);
  // The refusal is set on B because the copy is allocated with the source's allocator. It fails
  // before the swap, so the target still has its own block on A.
  b.FailAfter(0);
  EXPECT_THROW(target = source, std::bad_alloc);
  b.FailNever();
  EXPECT_EQ(target.get_allocator(), &a);
  EXPECT_EQ(Contents(target), (std::vector<uint8_t>{1}));
}

TEST(Vector, ResetStorageAdoptsTheBlock) {
  CountingAllocator alloc;
  vector_t<uint16_t> v(&alloc);
  const uint16_t values[] = {1, 2, 3};
  v.append(values, values + 3);
  // The block has to come from the vector's own allocator, because the vector will later free it
  // through that allocator. For 16-bit values, plain assignment is enough to fill the two elements
  // it claims to hold.
  auto* block = static_cast<uint16_t*>(alloc.Alloc(10 * sizeof(uint16_t)));
  ASSERT_NE(block, nullptr);
  block[0] = 40;
  block[1] = 41;
  v.reset_storage(block, 2, 10);  // the old block is freed
  EXPECT_EQ(alloc.live_blocks(), 1u);
  EXPECT_EQ(v.data(), block);
  EXPECT_EQ(v.capacity(), 10u);
  EXPECT_EQ(Contents(v), (std::vector<uint16_t>{40, 41}));
  // Passing the current block must not free it. The count drops from 2 to 1, so just the end
  // pointer moves back.
  v.reset_storage(v.data(), 1, 10);  // the current block is kept, not freed
  EXPECT_EQ(alloc.live_blocks(), 1u);
  EXPECT_EQ(Contents(v), (std::vector<uint16_t>{40}));
  // A null block frees the storage and clears all three pointers, but the vector keeps its
  // allocator.
  v.reset_storage(nullptr, 0, 0);
  EXPECT_EQ(alloc.live_blocks(), 0u);
  EXPECT_EQ(v.capacity(), 0u);
}

// ---------------------------------------------------------------------------
// Insert, erase and self-referring sources

TEST(Vector, InsertPlacesElementsAtThePosition) {
  // Starting from capacity 0, the three initial bytes get a block of four, so two more need a new
  // one: 2 is not above the count of 3, which gives 2 * 3 = 6. New items are built at the end and
  // rotated: {1, 2, 3, 7, 8} with position 1 becomes {1, 7, 8, 2, 3}.
  struct Row {
    const char* name;
    size_t capacity;  // before: 0 grows, 16 fits
    size_t pos;
    std::vector<uint8_t> items;
    std::vector<uint8_t> expected;
  } rows[] = {
      {"front, growing", 0, 0, {7, 8}, {7, 8, 1, 2, 3}},
      {"middle, growing", 0, 1, {7, 8}, {1, 7, 8, 2, 3}},
      {"end, growing", 0, 3, {7}, {1, 2, 3, 7}},
      {"middle, in place", 16, 2, {7, 8, 9}, {1, 2, 7, 8, 9, 3}},
      {"nothing", 16, 1, {}, {1, 2, 3}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CountingAllocator alloc;
    vector_t<uint8_t> v(&alloc, row.capacity);
    const uint8_t start[] = {1, 2, 3};
    v.append(start, start + 3);
    uint8_t* at = v.insert(v.begin() + row.pos, row.items.data(), row.items.data() + row.items.size());
    // begin() is read again here because growth may have moved the elements; the position passed
    // in would then point into a freed block.
    EXPECT_EQ(at, v.begin() + row.pos);
    EXPECT_EQ(Contents(v), row.expected);
  }
  CountingAllocator alloc;
  vector_t<uint8_t> v(&alloc);
  // The vector has no block yet, so begin() is null and the insert acts as a first append.
  v.insert(v.begin(), uint8_t{5});
  v.insert(v.end(), uint8_t{6});
  v.insert(v.begin() + 1, uint8_t{9});
  EXPECT_EQ(Contents(v), (std::vector<uint8_t>{5, 9, 6}));
}

TEST(Vector, SourcesInsideTheVectorSurviveGrowth) {
  CountingAllocator alloc;  // poisons freed blocks
  {
    vector_t<uint8_t> bytes(&alloc);
    const uint8_t start[] = {1, 2, 3, 4};
    bytes.append(start, start + 4);  // 4 of 4: the next append grows
    // The four new bytes are written to the upper half of the new eight-byte block while the old
    // block is still alive. Freeing first would make the copy read poisoned memory.
    bytes.append(bytes.begin(), bytes.end());
    EXPECT_EQ(Contents(bytes), (std::vector<uint8_t>{1, 2, 3, 4, 1, 2, 3, 4}));
    // The source is {3, 4} at the end of a full block of eight. Both bytes are copied behind the
    // eight old ones in the new block, and the rotation then brings them to index 1.
    bytes.insert(bytes.begin() + 1, bytes.begin() + 6, bytes.end());  // 8 of 8: grows
    EXPECT_EQ(Contents(bytes), (std::vector<uint8_t>{1, 3, 4, 2, 3, 4, 1, 2, 3, 4}));
  }
  {
    vector_t<wstring_t> strings(&alloc);
    for (const char16_t* tag : {u"a", u"b", u"c", u"d"}) strings.push_back(Long(tag, &alloc));
    strings.push_back(strings[0]);  // 4 of 4: grows while copying from the old block
    // Five strings sit in a block of eight, so this append and the insert after it run in place,
    // without a new block.
    strings.append(strings.begin(), strings.begin() + 2);
    // The source "d" is copied to the end before the rotation shifts anything; rotating first
    // would leave the reference at index 3 naming a different string.
    strings.insert(strings.begin(), strings[3]);
    const std::u16string expected[] = {u"d", u"a", u"b", u"c", u"d", u"a", u"a", u"b"};
    ASSERT_EQ(strings.size(), std::size(expected));
    for (size_t i = 0; i < strings.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(strings[i], Long(expected[i].c_str(), &alloc));
    }
  }
  EXPECT_EQ(alloc.live_blocks(), 0u);
}

TEST(Vector, EraseAndShrinkDestroyTheRemovedElements) {
  CountingAllocator alloc;
  {
    vector_t<wstring_t> strings(&alloc);
    for (const char16_t* tag : {u"a", u"b", u"c", u"d", u"e"}) strings.push_back(Long(tag, &alloc));
    EXPECT_EQ(alloc.live_blocks(), 6u);  // the vector's block and five strings
    // "d" and "e" are moved down over "b" and "c", and the two leftover places at the end are
    // destroyed. Three strings plus the vector's block leave four live blocks.
    strings.erase(strings.begin() + 1, strings.begin() + 3);
    ASSERT_EQ(strings.size(), 3u);
    EXPECT_EQ(strings[1], Long(u"d", &alloc));
    EXPECT_EQ(alloc.live_blocks(), 4u);
    strings.resize(1);
    EXPECT_EQ(alloc.live_blocks(), 2u);
    strings.pop_back();
    EXPECT_EQ(alloc.live_blocks(), 1u);
    strings.resize(2);  // empty strings, no blocks of their own
    EXPECT_TRUE(strings[0].empty() && strings[1].empty());
    strings.clear();
    // The fifth push doubled the room from 4 to 8, and none of the erasing, shrinking or clearing
    // since then gives room back.
    EXPECT_EQ(strings.capacity(), 8u);
  }
  EXPECT_EQ(alloc.live_blocks(), 0u);
  EXPECT_EQ(alloc.refs(), 0u);

  vector_t<uint32_t> values;  // process heap
  const uint32_t v[] = {1, 2, 3, 4};
  values.append(v, v + 4);
  // Removing the first of four values shifts the rest down as raw bytes. The returned pointer
  // names the element that followed, which now sits at the front.
  EXPECT_EQ(values.erase(values.begin()), values.begin());
  values.erase(values.end() - 1);
  EXPECT_EQ(Contents(values), (std::vector<uint32_t>{2, 3}));
}

// ---------------------------------------------------------------------------
// Strong guarantee with string elements

TEST(Vector, StringElementsKeepTheStrongGuarantee) {
  // `fail_after` is the number of allocations allowed before one is refused. A growing append
  // first takes the new block and then one block per copied string, so 0, 1 and 2 hit the block,
  // the first copy and the second. In place there is no block to take, so 1 already hits the
  // second copy. Copying three strings needs one block plus three, so 3 hits the last of them.
  struct Row {
    const char* name;
    size_t count;     // strings before
    size_t capacity;  // capacity before
    int op;           // 0 append range of two, 1 push_back copy, 2 insert copy at 0, 3 reserve, 4 copy-assign
    uint64_t fail_after;
  } rows[] = {
      {"append, growing: the new block fails", 4, 4, 0, 0},
      {"append, growing: the first copy fails", 4, 4, 0, 1},
      {"append, growing: the second copy fails", 4, 4, 0, 2},
      {"append, in place: the second copy fails", 2, 8, 0, 1},
      {"push_back copy, growing: the new block fails", 4, 4, 1, 0},
      {"push_back copy, growing: the copy fails", 4, 4, 1, 1},
      {"insert copy, growing: the copy fails", 4, 4, 2, 1},
      {"insert copy, in place: the copy fails", 2, 8, 2, 0},
      {"reserve: the new block fails", 3, 4, 3, 0},
      {"copy-assign: the third copy fails", 3, 4, 4, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CountingAllocator alloc;
    {
      vector_t<wstring_t> v(&alloc, row.capacity);
      for (size_t i = 0; i < row.count; ++i) {
        const char16_t tag[] = {static_cast<char16_t>(u'a' + i), 0};
        v.push_back(Long(tag, &alloc));
      }
      vector_t<wstring_t> extra(&alloc);
      extra.push_back(Long(u"x", &alloc));
      extra.push_back(Long(u"y", &alloc));

      const wstring_t* const block = v.data();
      const size_t size = v.size(), capacity = v.capacity();
      // A deep copy made before failures are armed. It serves as the reference for the later
      // comparison and as the source in the copy-assign case, and its blocks are part of the live
      // count taken next.
      const vector_t<wstring_t> before = v;
      const uint64_t live_blocks = alloc.live_blocks();

      alloc.FailAfter(row.fail_after);
      bool threw = false;
      try {
        switch (row.op) {
          case 0:
            v.append(extra.begin(), extra.end());
            break;
          case 1:
            v.push_back(extra[0]);
            break;
          case 2:
            v.insert(v.begin(), extra[0]);
            break;
          case 3:
            v.reserve(64);
            break;
          default: {
            vector_t<wstring_t> copy(&alloc);
            copy.push_back(Long(u"one", &alloc));
            // Building `copy` has used up part of the allowance, so the countdown is restarted to
            // make the row's number apply to the assignment alone.
            alloc.FailAfter(row.fail_after);
            try {
              copy = before;
            } catch (const std::bad_alloc&) {
              EXPECT_EQ(copy.size(), 1u);
              EXPECT_EQ(copy[0], Long(u"one", &alloc));
              throw;
            }
          }
        }
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      alloc.FailNever();
      EXPECT_TRUE(threw);
      // An equal address shows that the old block was never given up, which also keeps a caller's
      // pointers into the vector valid after a failure.
      EXPECT_EQ(v.data(), block);
      EXPECT_EQ(v.size(), size);
      EXPECT_EQ(v.capacity(), capacity);
      for (size_t i = 0; i < size; ++i) EXPECT_EQ(v[i], before[i]) << "element " << i;
      EXPECT_EQ(alloc.live_blocks(), live_blocks);  // nothing half-built was left
    }
    // With all vectors gone, a block left here would be a string or array whose owner lost track
    // of it.
    EXPECT_EQ(alloc.live_blocks(), 0u);
    EXPECT_EQ(alloc.refs(), 0u);
  }
}

// ---------------------------------------------------------------------------
// Other element types

TEST(Vector, InterfacePointerElementsReleaseOnDestroy) {
  // This allocator is just something to point at; the vectors themselves use the process heap. Its
  // reference count therefore equals the number of non-null elements alive.
  CountingAllocator target;  // the object the elements point to
  {
    vector_t<zyn::objptr_t<zyn::IAllocator>> v;
    for (int i = 0; i < 5; ++i) v.emplace_back(&target);  // grows twice
    EXPECT_EQ(target.refs(), 5u);                         // moves add no references
    vector_t<zyn::objptr_t<zyn::IAllocator>> copy(v);
    EXPECT_EQ(target.refs(), 10u);
    // Three of the five copied pointers are released, leaving 5 + 2 = 7.
    copy.resize(2);
    EXPECT_EQ(target.refs(), 7u);
    copy.resize(4);  // null pointers
    EXPECT_EQ(copy[3], nullptr);
    // The remaining pointers are moved down one place and the vacated last one is destroyed, so
    // exactly one reference goes: 4 in `v` and 2 in `copy`.
    v.erase(v.begin());
    EXPECT_EQ(target.refs(), 6u);
  }
  EXPECT_EQ(target.refs(), 0u);
}

TEST(Vector, SixteenBitUnits) {
  vector_t<uint16_t> units(nullptr, 2);  // process heap, room for two
  EXPECT_EQ(units.capacity(), 2u);
  EXPECT_TRUE(units.empty());
  // The third push finds 2 of 2 used and doubles to 4.
  for (uint16_t u : {0xD83Du, 0xDE00u, 0x0041u}) units.push_back(u);
  EXPECT_EQ(units.capacity(), 4u);
  EXPECT_EQ(Contents(units), (std::vector<uint16_t>{0xD83D, 0xDE00, 0x0041}));
  // The cast selects the const overload, which yields a read-only view of the same elements.
  const auto r = static_cast<const vector_t<uint16_t>&>(units).as_range();
  EXPECT_EQ(r.size(), 3u);
  EXPECT_EQ(r.begin(), units.data());
}

// Random operations on framework vectors and on std::vector side by side,
// with allocations failing at random (the elements' own strings included):
// every operation either gives the standard vector's result or throws
// std::bad_alloc and changes nothing, and no block is lost.
template <typename T, typename Model, typename Make, typename ToModel>
void RunRandomVectorOperations(CountingAllocator& alloc, uint64_t seed, Make make, ToModel to_model,
                               uint64_t& failures) {
  // A fixed seed makes the sequence repeatable, so the run and step printed on a mismatch can be
  // reached again.
  std::mt19937_64 random(seed);
  for (int run = 0; run < 30; ++run) {
    vector_t<T> v(&alloc);
    std::vector<Model> model;
    for (int step = 0; step < 250; ++step) {
      // Gives a number in [0, n), with 0 for an empty range to avoid a division by zero.
      const auto pick = [&](uint64_t n) { return n == 0 ? 0 : static_cast<size_t>(random() % n); };
      std::vector<T> values;
      std::vector<Model> model_values;
      // Arguments, up to 11 values, are prepared before a failure is armed. The elements may
      // allocate from the same allocator, and an exception here would be outside the try block.
      for (size_t i = pick(12); i > 0; --i) {
        const auto n = static_cast<uint32_t>(random());
        values.push_back(make(n));
        model_values.push_back(to_model(make(n)));
      }
      const auto n = static_cast<uint32_t>(random());
      const T one = make(n);
      const size_t op = pick(9);
      // Positions satisfy 0 <= a <= b <= size, so both ends, empty ranges and the whole vector
      // come up for insert and erase.
      const size_t a = pick(model.size() + 1);
      const size_t b = a + pick(model.size() - a + 1);
      const size_t size = pick(model.size() + 20);
      // Each case works on this copy, which replaces the model only after the framework call has
      // succeeded.
      std::vector<Model> expected = model;
      // About one step in four allows zero to two further allocations, which moves the failure
      // between the new block and the elements' own blocks.
      if (pick(4) == 0) alloc.FailAfter(pick(3));
      try {
        switch (op) {
          case 0:
            v.push_back(one);
            expected.push_back(to_model(one));
            break;
          case 1:
            v.append(values.data(), values.data() + values.size());
            expected.insert(expected.end(), model_values.begin(), model_values.end());
            break;
          case 2:
            v.insert(v.data() + a, values.data(), values.data() + values.size());
            expected.insert(expected.begin() + static_cast<ptrdiff_t>(a), model_values.begin(), model_values.end());
            break;
          case 3:
            v.insert(v.data() + a, one);
            expected.insert(expected.begin() + static_cast<ptrdiff_t>(a), to_model(one));
            break;
          case 4:
            v.erase(v.data() + a, v.data() + b);
            expected.erase(expected.begin() + static_cast<ptrdiff_t>(a), expected.begin() + static_cast<ptrdiff_t>(b));
            break;
          case 5:
            v.resize(size);
            expected.resize(size, to_model(T()));
            break;
          case 6:
            v.reserve(model.size() + pick(40));
            break;
          // Exercises copy construction, copy assignment and swap together. The two steps that can
          // throw touch temporaries alone, so `v` changes only in the final swap, and its contents
          // stay equal to the model either way.
          case 7: {
            vector_t<T> copy(v);
            vector_t<T> other(&alloc);
            other = copy;
            v.swap(other);
            break;
          }
          default:
            // pop_back requires a non-empty vector, so the step does nothing when there is no
            // element.
            if (!model.empty()) {
              v.pop_back();
              expected.pop_back();
            }
            break;
        }
        model = std::move(expected);
      } catch (const std::bad_alloc&) {
        ++failures;  // the model stays: a failed operation changes nothing
      }
      // Must come before the next round builds its values, since a refusal still armed would throw
      // outside the try block.
      alloc.FailNever();
      ASSERT_EQ(v.size(), model.size()) << "run " << run << " step " << step << " operation " << op;
      for (size_t i = 0; i < model.size(); ++i) {
        // A failed assertion leaves this helper, not the calling test, which is also why the
        // helper must return void.
        ASSERT_TRUE(to_model(v.data()[i]) == model[i]) << "run " << run << " step " << step << " item " << i;
      }
    }
  }
}

TEST(Vector, RandomOperationsMatchTheStandardVectorUnderAllocationFailures) {
  CountingAllocator alloc;
  uint64_t failures = 0;
  // Plain integers take the byte-copy paths; the string run that follows takes the constructor and
  // destructor paths, where single elements can fail.
  RunRandomVectorOperations<uint32_t, uint32_t>(
      alloc, 0xD1FFu, [](uint32_t n) { return n; }, [](uint32_t n) { return n; }, failures);
  RunRandomVectorOperations<wstring_t, std::u16string>(
      alloc, 0xD2FFu,
      [&alloc](uint32_t n) {
        // Lengths run from 0 to 22 and the text depends on n alone, so two calls with the same n
        // give equal strings. For n = 25 the length is 2 and the letters are "za".
        std::u16string t(n % 23, u'\0');
        for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<char16_t>(u'a' + (n + i) % 26);
        return wstring_t(t.c_str(), &alloc);
      },
      [](const wstring_t& t) { return std::u16string(t.view()); }, failures);
  // Guards the test itself: without at least one refused allocation, the unchanged-on-failure
  // check would have had nothing to examine.
  EXPECT_GT(failures, 0u);
  EXPECT_EQ(alloc.live_blocks(), 0u);
}

}  // namespace
