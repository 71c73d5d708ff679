/*
 * Checks the inline-buffer strings, their allocator handling, the no-throw wrappers, the
 * allocation helpers and the conversions between UTF-8 and UTF-16. Many cases are table rows run
 * against a fresh CountingAllocator, which counts blocks, bytes and references and can refuse
 * requests. The objects under test often sit in an inner scope, so counts read after it show what
 * their destructors left behind. Refusal stays armed until FailNever, so set-up allocations come
 * before FailAfter. Expected texts are built apart from the string being changed, and a closing
 * random test runs it beside std::u16string.
 */
#include "zyn/base/string.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "testing/allocators.h"
#include "zyn/base/heap.h"

namespace {

using zyn::string_t;
using zyn::wstring_t;
using zyn::testing::CountingAllocator;

// The units of a string, for comparing and printing. Narrow texts are
// compared as std::string: the installed GoogleTest cannot print char8_t text.
std::string Text(const string_t& s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }
// Built from data() and size(), not from a terminated pointer, so zero units inside a text take
// part in the comparison. The terminator lies outside size(), which is why tests check
// data()[size()] separately.
std::u16string Text(const wstring_t& s) { return std::u16string(s.data(), s.size()); }
std::string B(std::u8string_view text) { return std::string(reinterpret_cast<const char*>(text.data()), text.size()); }

// True when the string's units live in its own inline buffer.
template <typename T>
bool IsInline(const zyn::basic_string_t<T>& s) {
  // Compares addresses: the units are inline exactly when data() points into the bytes of the
  // object itself. Covering the whole object spares the test from knowing where in it the buffer
  // lies.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* self = reinterpret_cast<const unsigned char*>(&s);
  return p >= self && p < self + sizeof s;
}

// The narrow text "0123456789abcdefghij..." of n units.
std::u8string Digits(size_t n) {
  // The alphabet has 62 units and repeats after that, so unit 62 is '0' again. It is local to the
  // function, and thus built on first call, because kLong below calls Digits during static
  // initialization.
  static const std::u8string kAlphabet = u8"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::u8string s;
  while (s.size() < n) s += kAlphabet;
  // Whole alphabets are cut to n, so a shorter result is always a prefix of a longer one. Tests
  // rely on this when they compare Digits(20) with text taken from elsewhere.
  s.resize(n);
  return s;
}

std::u16string WideDigits(size_t n) {
  // Widening unit by unit is a correct conversion only because the alphabet is pure ASCII.
  const std::u8string narrow = Digits(n);
  return std::u16string(narrow.begin(), narrow.end());
}

// Expects `op` to throw E whose what() is `text`.
template <typename E>
void ExpectThrowWithText(const std::function<void()>& op, const char* text) {
  // The handler for E has to stand before the one for std::exception, which would otherwise take
  // every E as well. Catching by reference also accepts classes derived from E. The second handler
  // turns a wrong type into a readable failure with its name and text.
  try {
    op();
    ADD_FAILURE() << "no exception, expected \"" << text << "\"";
  } catch (const E& e) {
    EXPECT_STREQ(e.what(), text);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception " << typeid(e).name() << ": " << e.what();
  }
}

// --- Shape and growth -------------------------------------------------------

TEST(BasicString, FreshStringsAreEmptyInlineAndTerminated) {
  // Both kinds have 16 bytes of inline units: 15 narrow units plus the terminator, or 7 wide units
  // plus the terminator at two bytes each.
  const string_t narrow;
  EXPECT_EQ(narrow.size(), 0u);
  EXPECT_EQ(narrow.capacity(), 15u);
  EXPECT_EQ(narrow.data()[0], 0);
  EXPECT_TRUE(IsInline(narrow));
  EXPECT_EQ(narrow.get_allocator(), nullptr);

  const wstring_t wide;
  EXPECT_EQ(wide.size(), 0u);
  EXPECT_EQ(wide.capacity(), 7u);
  EXPECT_EQ(wide.data()[0], 0);
  EXPECT_TRUE(IsInline(wide));

  CountingAllocator alloc;
  {
    const string_t with_allocator(&alloc);
    EXPECT_EQ(with_allocator.get_allocator(), &alloc);
    // The string takes its reference at construction, even though it needs no block; the two
    // checks after the scope show that the reference is returned and that nothing was ever
    // allocated.
    EXPECT_EQ(alloc.refs(), 1u);
  }
  EXPECT_EQ(alloc.refs(), 0u);
  EXPECT_EQ(alloc.allocs(), 0u);
}

// One row describes a string that starts empty and receives the appends one after another. The
// last field counts blocks over the string's whole life, replaced ones included, while on_heap
// speaks of the end state only.
struct GrowthRow {
  const char* name;
  bool wide;
  std::vector<size_t> appends;  // appended unit counts, in order
  size_t capacity;              // capacity after the appends
  bool on_heap;
  uint64_t blocks_taken;
};

// A string that must grow takes the larger of the needed size and twice its present capacity.
// Appending 30 units to an empty narrow string gives max(30, 30) = 30; one more gives max(31, 60)
// = 60, which is the second block of that row. Wide strings start from 7, so their first step is
// max(8, 14) = 14.
TEST(BasicString, GrowthKeepsInlineThenAtLeastDoubles) {
  const GrowthRow rows[] = {
      {"15 narrow units stay inline", false, {15}, 15, false, 0},
      {"the 16th narrow unit moves to a block of 30", false, {15, 1}, 30, true, 1},
      {"16 narrow units at once: max(16, 30)", false, {16}, 30, true, 1},
      {"40 narrow units at once: max(40, 30)", false, {40}, 40, true, 1},
      {"30 then 1 doubles to 60", false, {30, 1}, 60, true, 2},
      {"7 wide units stay inline", true, {7}, 7, false, 0},
      {"the 8th wide unit moves to a block of 14", true, {7, 1}, 14, true, 1},
      {"nothing appended", false, {0, 0}, 15, false, 0},
  };
  for (const GrowthRow& row : rows) {
    SCOPED_TRACE(row.name);
    CountingAllocator alloc;
    if (row.wide) {
      wstring_t s(&alloc);
      std::u16string expected;
      for (size_t n : row.appends) {
        // Each part starts again at '0', so {15, 1} yields the first 15 digits followed by another
        // '0'. A unit written to the wrong place therefore changes the text.
        const std::u16string part = WideDigits(n);
        s.append(part.data(), part.size());
        expected += part;
      }
      EXPECT_EQ(Text(s), expected);
      EXPECT_EQ(s.capacity(), row.capacity);
      EXPECT_EQ(!IsInline(s), row.on_heap);
      EXPECT_EQ(s.data()[s.size()], 0);
      if (row.on_heap) {
        EXPECT_TRUE(alloc.owns(s.data()));
      }
      // At most one block may be live however many were taken: after {30, 1} the block of 30 must
      // already have been returned.
      EXPECT_EQ(alloc.live_blocks(), row.on_heap ? 1u : 0u);
    } else {
      string_t s(&alloc);
      std::u8string expected;
      for (size_t n : row.appends) {
        const std::u8string part = Digits(n);
        s.append(part.data(), part.size());
        expected += part;
      }
      EXPECT_EQ(Text(s), B(expected));
      EXPECT_EQ(s.capacity(), row.capacity);
      EXPECT_EQ(!IsInline(s), row.on_heap);
      EXPECT_EQ(s.data()[s.size()], 0);
      if (row.on_heap) {
        EXPECT_TRUE(alloc.owns(s.data()));
      }
      EXPECT_EQ(alloc.live_blocks(), row.on_heap ? 1u : 0u);
    }
    // Read after the string is destroyed. The number of blocks taken is a running total and
    // survives that, while the live count must have dropped to zero.
    EXPECT_EQ(alloc.allocs(), row.blocks_taken);
    EXPECT_EQ(alloc.live_blocks(), 0u);
  }
}

// Constructors size the block to the request and do not apply the doubling used by growth: 16
// units give a capacity of 16, where appending 16 would give 30.
TEST(BasicString, ConstructorsTakeExactlyWhatTheyNeed) {
  CountingAllocator alloc;
  {
    const string_t small(&alloc, 15);
    EXPECT_TRUE(IsInline(small));
    EXPECT_EQ(small.capacity(), 15u);

    const string_t large(&alloc, 16);
    EXPECT_FALSE(IsInline(large));
    EXPECT_EQ(large.capacity(), 16u);
    EXPECT_EQ(large.size(), 0u);
    EXPECT_EQ(large.data()[0], 0);
    // 16 units plus the terminator, one byte each. The inline string beside it adds nothing.
    EXPECT_EQ(alloc.live_bytes(), 17u);

    const std::u8string twenty = Digits(20);
    const string_t from_text(twenty.c_str(), &alloc);
    EXPECT_EQ(Text(from_text), B(twenty));
    EXPECT_EQ(from_text.capacity(), 20u);

    const string_t from_range(zyn::make_range(twenty.data() + 2, 5), &alloc);
    EXPECT_EQ(Text(from_range), B(u8"23456"));
    const string_t from_pair(twenty.data(), twenty.data() + 3);
    EXPECT_EQ(Text(from_pair), B(u8"012"));

    const wstring_t filled(9, u'x', &alloc);
    EXPECT_EQ(Text(filled), u"xxxxxxxxx");
    EXPECT_EQ(filled.capacity(), 9u);
    EXPECT_EQ(filled.data()[9], 0);

    // The cast selects the text constructor, since a constructor taking an allocator pointer
    // exists too. A null text counts as empty.
    const string_t from_null(static_cast<zyn::cstr8_t>(nullptr));
    EXPECT_TRUE(from_null.empty());
    // The strings small, large, from_text, from_range and filled each hold one reference. The
    // other two were built without the allocator and hold none.
    EXPECT_EQ(alloc.refs(), 5u);
  }
  EXPECT_EQ(alloc.refs(), 0u);
  EXPECT_EQ(alloc.live_blocks(), 0u);
}

// --- Appending from inside the string ---------------------------------------

struct SelfAppendRow {
  const char* name;
  size_t length;    // initial text length
  size_t capacity;  // initial capacity asked of the constructor
  size_t prefix;    // units of the string's own start that are appended
  size_t capacity_after;
};

// The expected capacities follow the growth rule: 15 + 1 units need 16, so max(16, 30) = 30, and
// 20 + 10 need 30, so max(30, 40) = 40. An asked capacity of 0 means the inline 15. The last two
// rows have room, so source and destination stay in one buffer.
constexpr SelfAppendRow kSelfAppendRows[] = {
    {"inline 15 + own first unit: inline to heap step", 15, 0, 1, 30},
    {"inline 10 + own 10: inline to heap step", 10, 0, 10, 30},
    {"heap 20 + own first half: old block replaced", 20, 20, 10, 40},
    {"heap 30 + whole self: old block replaced", 30, 30, 30, 60},
    {"heap with room: no reallocation", 20, 40, 10, 40},
    {"inline with room", 6, 0, 3, 15},
};

// The three spellings are separate overloads, so each has to cope on its own with a source inside
// the string.
enum class AppendForm { kPointerCount, kFirstLast, kRange };

TEST(BasicString, SelfAppendSurvivesReallocation) {
  for (AppendForm form : {AppendForm::kPointerCount, AppendForm::kFirstLast, AppendForm::kRange}) {
    for (const SelfAppendRow& row : kSelfAppendRows) {
      SCOPED_TRACE(row.name);
      SCOPED_TRACE(static_cast<int>(form));
      CountingAllocator alloc;  // poisons freed blocks with 0xDD
      {
        const std::u8string text = Digits(row.length);
        string_t s(&alloc, row.capacity);
        // The initial text fits the capacity asked for, or the inline buffer, so this append never
        // grows the string. The self-append below thus starts from exactly the capacity in the
        // row.
        s.append(text.data(), text.size());
        switch (form) {
          case AppendForm::kPointerCount:
            // The source points into the buffer that this call may replace. The old units have to
            // be copied before the old block is freed; read later, they would come back as the
            // allocator's poison and fail the text comparison.
            s.append(s.data(), row.prefix);
            break;
          case AppendForm::kFirstLast:
            s.append(s.data(), s.data() + row.prefix);
            break;
          case AppendForm::kRange:
            s.append(zyn::make_range(s.data(), row.prefix));
            break;
        }
        EXPECT_EQ(Text(s), B(text + text.substr(0, row.prefix)));
        EXPECT_EQ(s.capacity(), row.capacity_after);
        EXPECT_EQ(s.data()[s.size()], 0);
        // Only the current block is left; a replaced one was given back.
        EXPECT_EQ(alloc.live_blocks(), IsInline(s) ? 0u : 1u);
      }
      EXPECT_EQ(alloc.live_blocks(), 0u);
    }
  }
}

TEST(BasicString, SelfPushBackAndWideSelfAppend) {
  CountingAllocator alloc;
  {
    const std::u8string text = Digits(30);
    // Built from text, the string has a capacity of exactly 30, so the next unit cannot fit and
    // the block must be replaced.
    string_t s(text.c_str(), &alloc);
    s.push_back(s[0]);  // the unit is read before the block is replaced
    EXPECT_EQ(Text(s), B(text + u8"0"));

    const std::u16string wide_text = WideDigits(7);
    wstring_t w(wide_text.c_str(), &alloc);
    // Gives 0123456 followed by 2345, 11 units in a capacity of max(11, 14) = 14. Doubling that
    // text needs 22, so the next call moves to max(22, 28) = 28 while reading from the block it
    // leaves.
    w.append(w.data() + 2, 4);     // 7 inline -> 11 on the heap
    w.append(w.data(), w.size());  // heap -> heap
    const std::u16string once = wide_text + wide_text.substr(2, 4);
    EXPECT_EQ(Text(w), once + once);
  }
  EXPECT_EQ(alloc.live_blocks(), 0u);
}

// --- Failure leaves the string unchanged ------------------------------------

struct FailingOpRow {
  const char* name;
  // A plain function pointer, so the operations cannot capture anything. One that needs the
  // allocator gets it from the string, as the copy-assignment row does.
  void (*op)(string_t& s);
};

// At 40 units it exceeds both start lengths used below, 15 and 20, so even a plain assignment from
// it has to allocate.
const std::u8string kLong = Digits(40);

const FailingOpRow kFailingOps[] = {
    {"append(pointer, n)", [](string_t& s) { s.append(kLong.data(), 30); }},
    {"append(first, last)", [](string_t& s) { s.append(kLong.data(), kLong.data() + 30); }},
    {"append of itself", [](string_t& s) { s.append(s.data(), s.size()); }},
    {"push_back at full capacity", [](string_t& s) { s.push_back(u8'!'); }},
    {"assign longer", [](string_t& s) { s.assign(kLong.data(), kLong.size()); }},
    {"insert", [](string_t& s) { s.insert(5, kLong.data(), 30); }},
    {"insert of its own slice", [](string_t& s) { s.insert(0, s.data() + 1, s.size() - 1); }},
    {"replace longer", [](string_t& s) { s.replace(2, 1, kLong.data(), 30); }},
    {"resize zero-fill", [](string_t& s) { s.resize(40); }},
    {"resize fill", [](string_t& s) { s.resize(40, u8'x'); }},
    {"reserve_extra", [](string_t& s) { s.reserve_extra(nullptr, 30); }},
    {"resize_extra_at", [](string_t& s) { s.resize_extra_at(nullptr, 30, 3, 2); }},
    {"copy-assign, same allocator",
     [](string_t& s) {
       // The source needs a block of its own, so refusal is lifted while it is built and armed
       // again just before the assignment. When that throws, unwinding destroys the source and
       // returns its block, which brings the live count back to the caller's figure.
       auto* alloc = static_cast<CountingAllocator*>(s.get_allocator());
       alloc->FailNever();
       const string_t source(kLong.c_str(), alloc);
       alloc->FailAfter(0);
       s = source;
     }},
};

TEST(BasicString, FailedAllocationThrowsBadAllocAndChangesNothing) {
  // Each start is full (size == capacity) so that every operation must grow.
  for (size_t start_length : {size_t{15}, size_t{20}}) {
    for (const FailingOpRow& row : kFailingOps) {
      SCOPED_TRACE(row.name);
      SCOPED_TRACE(start_length);
      CountingAllocator alloc;
      {
        const std::u8string text = Digits(start_length);
        string_t s(text.c_str(), &alloc);
        ASSERT_EQ(s.capacity(), start_length);
        // Address, capacity and block count are noted along with the text. Equal text alone would
        // not show that the string still uses its original storage instead of a copy. The block
        // count is 0 for the inline start and 1 for the other.
        const char8_t* data = s.data();
        const uint64_t blocks = alloc.live_blocks();

        alloc.FailAfter(0);
        EXPECT_THROW(row.op(s), std::bad_alloc);
        alloc.FailNever();

        EXPECT_EQ(Text(s), B(text));
        EXPECT_EQ(s.data(), data);
        EXPECT_EQ(s.capacity(), start_length);
        EXPECT_EQ(s.data()[s.size()], 0);
        EXPECT_EQ(alloc.live_blocks(), blocks);
        // Shows that the exception came from a refused request, not from a check that ran before
        // the allocator was asked.
        EXPECT_GE(alloc.failures(), 1u);
      }
      EXPECT_EQ(alloc.live_blocks(), 0u);
      EXPECT_EQ(alloc.refs(), 0u);
    }
  }
}

// The string's destructor does not run when its constructor throws, so the allocator reference
// taken on the way has to be released by other means. Each row asks for more than fits inline: 40
// or 20 narrow units against 15, and 20 wide ones against 7.
TEST(BasicString, FailedConstructionReleasesItsAllocator) {
  const struct {
    const char* name;
    void (*make)(zyn::IAllocator* alloc);
  } rows[] = {
      {"capacity", [](zyn::IAllocator* a) { string_t s(a, 40); }},
      {"text", [](zyn::IAllocator* a) { string_t s(kLong.c_str(), a); }},
      {"pointer and count", [](zyn::IAllocator* a) { string_t s(kLong.data(), 20, a); }},
      {"fill", [](zyn::IAllocator* a) { wstring_t s(20, u'x', a); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CountingAllocator alloc;
    alloc.FailAfter(0);
    EXPECT_THROW(row.make(&alloc), std::bad_alloc);
    EXPECT_EQ(alloc.refs(), 0u);
    EXPECT_EQ(alloc.add_refs(), alloc.releases());
    EXPECT_EQ(alloc.live_blocks(), 0u);
  }

  // Copy construction is tested apart because its source must exist first. The one reference left
  // at the end is the source's; the failed copy must have dropped its own.
  CountingAllocator alloc;
  const string_t source(kLong.c_str(), &alloc);
  alloc.FailAfter(0);
  EXPECT_THROW(string_t copy(source), std::bad_alloc);
  alloc.FailNever();
  EXPECT_EQ(alloc.refs(), 1u);
}

// Unlike the operations above, reserve returns false when memory is refused and leaves text,
// capacity and storage alone. It takes what was asked without doubling and ignores requests that
// are already covered.
TEST(BasicString, WideReserveReportsFailureWithoutThrowing) {
  CountingAllocator alloc;
  wstring_t s(u"abcde", &alloc);
  alloc.FailAfter(0);
  EXPECT_FALSE(s.reserve(100));
  alloc.FailNever();
  EXPECT_EQ(Text(s), u"abcde");
  EXPECT_EQ(s.capacity(), 7u);
  EXPECT_TRUE(IsInline(s));

  EXPECT_TRUE(s.reserve(7));  // fits: nothing taken
  // The refused request above is counted under failures, not here, so zero means that no block has
  // been handed out so far.
  EXPECT_EQ(alloc.allocs(), 0u);
  EXPECT_TRUE(s.reserve(100));
  EXPECT_EQ(s.capacity(), 100u);
  // (100 + 1) units of two bytes each, the extra one for the terminator.
  EXPECT_EQ(alloc.live_bytes(), 202u);  // exactly n + 1 units
  EXPECT_EQ(Text(s), u"abcde");
  EXPECT_TRUE(s.reserve(50));  // never shrinks
  EXPECT_EQ(s.capacity(), 100u);

  // Counts whose byte size does not fit in 64 bits are refused before the
  // allocator is asked.
  const uint64_t allocs = alloc.allocs();
  EXPECT_FALSE(s.reserve(SIZE_MAX));
  // With the terminator this is 2^63 units, or 2^64 bytes, which wraps to 0 in 64 bits. Unchecked,
  // it would turn into a tiny block. SIZE_MAX already wraps when the terminator is added.
  EXPECT_FALSE(s.reserve(0x7FFFFFFFFFFFFFFFull));
  EXPECT_EQ(alloc.allocs(), allocs);
  // Still the single refusal from the start of the test: neither oversized request was passed on.
  EXPECT_EQ(alloc.failures(), 1u);
  EXPECT_EQ(Text(s), u"abcde");
}

// --- Allocator references ---------------------------------------------------

enum class Who { kNone, kA, kB };
// Assignments need a target that already exists; the two constructions create it, so they ignore
// target_before.
enum class Op { kCopyConstruct, kMoveConstruct, kCopyAssign, kMoveAssign };

// Describes one transfer between two strings and who holds which allocator afterwards. The
// reference counts include the source, also after a move, since a moved-from string keeps its
// allocator.
struct RefRow {
  const char* name;
  Op op;
  Who target_before;  // ignored for constructors
  Who source;
  size_t length;  // source text length (inline up to 15)
  Who target_after;
  uint32_t a_refs, b_refs;  // while both strings live
};

// The target ends with the source's allocator in every row, null included. Assigning a B string to
// an A string therefore leaves A with 0 references and B with 2, one for each string. Between two
// A strings the count is 2 for A.
constexpr RefRow kRefRows[] = {
    {"copy from B", Op::kCopyConstruct, Who::kNone, Who::kB, 5, Who::kB, 0, 2},
    {"copy from B, heap", Op::kCopyConstruct, Who::kNone, Who::kB, 30, Who::kB, 0, 2},
    {"copy from the process heap", Op::kCopyConstruct, Who::kNone, Who::kNone, 30, Who::kNone, 0, 0},
    {"move from B, inline", Op::kMoveConstruct, Who::kNone, Who::kB, 5, Who::kB, 0, 2},
    {"move from B, heap", Op::kMoveConstruct, Who::kNone, Who::kB, 30, Who::kB, 0, 2},
    {"copy-assign A to A", Op::kCopyAssign, Who::kA, Who::kA, 30, Who::kA, 2, 0},
    {"copy-assign B to A", Op::kCopyAssign, Who::kA, Who::kB, 30, Who::kB, 0, 2},
    {"copy-assign B to A, inline", Op::kCopyAssign, Who::kA, Who::kB, 5, Who::kB, 0, 2},
    {"copy-assign heap-less to A", Op::kCopyAssign, Who::kA, Who::kNone, 30, Who::kNone, 0, 0},
    {"copy-assign B to heap-less", Op::kCopyAssign, Who::kNone, Who::kB, 30, Who::kB, 0, 2},
    {"move-assign A to A", Op::kMoveAssign, Who::kA, Who::kA, 30, Who::kA, 2, 0},
    {"move-assign B to A", Op::kMoveAssign, Who::kA, Who::kB, 30, Who::kB, 0, 2},
    {"move-assign B to A, inline", Op::kMoveAssign, Who::kA, Who::kB, 5, Who::kB, 0, 2},
    {"move-assign heap-less to A", Op::kMoveAssign, Who::kA, Who::kNone, 30, Who::kNone, 0, 0},
    {"move-assign B to heap-less", Op::kMoveAssign, Who::kNone, Who::kB, 30, Who::kB, 0, 2},
};

TEST(BasicString, CopyAndMoveFollowTheAllocatorRules) {
  for (const RefRow& row : kRefRows) {
    SCOPED_TRACE(row.name);
    CountingAllocator a, b;
    // Null stands for the process heap, the same meaning it has in the string constructors.
    auto pick = [&](Who who) -> zyn::IAllocator* {
      return who == Who::kA ? &a : who == Who::kB ? static_cast<zyn::IAllocator*>(&b) : nullptr;
    };
    {
      const std::u8string text = Digits(row.length);
      string_t source(text.c_str(), pick(row.source));
      // Noted before the operation, because a move resets the source to its inline buffer and the
      // old address could no longer be asked for.
      const char8_t* source_block = source.data();
      const bool source_on_heap = !IsInline(source);
      // The target starts with a longer heap text of its own, so assignment
      // must also dispose of it.
      std::optional<string_t> target;
      if (row.op == Op::kCopyAssign || row.op == Op::kMoveAssign) {
        // 50 units always need a block. When the source has another allocator, this block still
        // has to go back to the one that supplied it, which the live counts of a and b confirm
        // after the scope.
        target.emplace(Digits(50).c_str(), pick(row.target_before));
      }
      switch (row.op) {
        case Op::kCopyConstruct:
          target.emplace(source);
          break;
        case Op::kMoveConstruct:
          target.emplace(std::move(source));
          break;
        case Op::kCopyAssign:
          *target = source;
          break;
        case Op::kMoveAssign:
          *target = std::move(source);
          break;
      }
      EXPECT_EQ(Text(*target), B(text));
      EXPECT_EQ(target->get_allocator(), pick(row.target_after));
      EXPECT_EQ(source.get_allocator(), pick(row.source));  // the source keeps its allocator
      EXPECT_EQ(a.refs(), row.a_refs);
      EXPECT_EQ(b.refs(), row.b_refs);
      if (row.op == Op::kMoveConstruct || row.op == Op::kMoveAssign) {
        // A moved-from string is not just destructible: it is empty, inline, terminated and at its
        // starting capacity, so it can be used again at once.
        EXPECT_TRUE(source.empty());
        EXPECT_TRUE(IsInline(source));
        EXPECT_EQ(source.capacity(), 15u);
        EXPECT_EQ(source.data()[0], 0);
        // A heap block changes owner by pointer; inline text is copied.
        if (source_on_heap) {
          EXPECT_EQ(target->data(), source_block);
        } else {
          EXPECT_TRUE(IsInline(*target));
        }
      } else {
        EXPECT_EQ(Text(source), B(text));
      }
    }
    EXPECT_EQ(a.refs(), 0u);
    EXPECT_EQ(b.refs(), 0u);
    // Final counts of zero could hide nothing only if taking and releasing match, so the totals
    // are compared too.
    EXPECT_EQ(a.add_refs(), a.releases());
    EXPECT_EQ(b.add_refs(), b.releases());
    EXPECT_EQ(a.live_blocks(), 0u);
    EXPECT_EQ(b.live_blocks(), 0u);
  }
}

// With one allocator on both sides, 20 units fit the existing capacity of 40. The assignment then
// copies into the present block, keeping address and capacity, and does not shrink to the source's
// size.
TEST(BasicString, CopyAssignWithSameAllocatorKeepsALargeEnoughBlock) {
  CountingAllocator a;
  string_t target(&a, 40);
  target.append(kLong.data(), 35);
  const char8_t* block = target.data();
  const string_t source(Digits(20).c_str(), &a);
  target = source;
  EXPECT_EQ(target.data(), block);
  EXPECT_EQ(target.capacity(), 40u);
  EXPECT_EQ(Text(target), B(Digits(20)));
  const uint64_t allocs = a.allocs();
  // Must not free or clear the buffer that is also the source. The allocation count, read just
  // before, shows that no detour through a new block was taken either.
  target = target;  // self-assignment
  EXPECT_EQ(Text(target), B(Digits(20)));
  EXPECT_EQ(a.allocs(), allocs);
}

TEST(BasicString, SelfMoveAssignChangesNothing) {
  CountingAllocator a;
  string_t s(kLong.c_str(), &a);
  // Going through a reference keeps the compiler from diagnosing the self-move. A move that took
  // over the block and then reset its source would leave this string empty.
  string_t& alias = s;
  s = std::move(alias);
  EXPECT_EQ(Text(s), B(kLong));
  EXPECT_EQ(a.refs(), 1u);
  EXPECT_EQ(a.live_blocks(), 1u);
}

// --- Editing ----------------------------------------------------------------

TEST(BasicString, AssignReplacesInPlace) {
  CountingAllocator a;
  string_t s(Digits(20).c_str(), &a);
  const char8_t* block = s.data();

  // Units 5 to 14 go to 0 to 9, so source and destination overlap in 5 to 9. The copy has to cope
  // with overlap or it would read units it has already overwritten.
  s.assign(s.data() + 5, 10);  // from inside itself, shorter
  EXPECT_EQ(Text(s), B(u8"56789abcde"));
  EXPECT_EQ(s.data(), block);
  EXPECT_EQ(s.capacity(), 20u);

  s.assign(zyn::make_range(kLong.data(), 18));  // longer, still fits
  EXPECT_EQ(Text(s), B(kLong.substr(0, 18)));
  EXPECT_EQ(s.data(), block);

  s.assign(kLong.data(), 25);  // grows: max(25, 40)
  EXPECT_EQ(Text(s), B(kLong.substr(0, 25)));
  EXPECT_EQ(s.capacity(), 40u);
  EXPECT_EQ(a.live_blocks(), 1u);

  s.assign(kLong.data(), 0);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.data()[0], 0);
}

// The inserted units are always a slice of the string itself, given by start and length; pos is
// where they go, counted in the text before the change.
struct InsertRow {
  const char* name;
  size_t length;  // of the string
  size_t pos;
  size_t slice_start, slice_length;
};

// In the first row 10 + 5 units just fit the inline 15. Opening the gap at 0 shifts the slice from
// 5..9 to 10..14, and its old address then holds 01234, so copying from there would insert the
// wrong units. The second row needs 16 and leaves the inline buffer, which makes the source
// disappear from under the copy in another way.
constexpr InsertRow kInsertRows[] = {
    {"prepend own tail, stays inline", 10, 0, 5, 5},
    {"middle slice into the middle, inline to heap", 10, 4, 2, 6},
    {"slice after the insertion point", 20, 3, 10, 8},
    {"slice spanning the insertion point", 20, 8, 5, 10},
    {"whole string at its end", 20, 20, 0, 20},
    {"whole string at its start", 12, 0, 0, 12},
    {"empty slice", 8, 3, 2, 0},
};

TEST(BasicString, InsertOfOwnSliceMatchesInsertingACopy) {
  for (bool range_form : {false, true}) {
    for (const InsertRow& row : kInsertRows) {
      SCOPED_TRACE(row.name);
      SCOPED_TRACE(range_form ? "first, last" : "pointer, n");
      CountingAllocator a;
      {
        const std::u8string text = Digits(row.length);
        string_t s(text.c_str(), &a);
        // Taken before the call and pointing into the live buffer, this pointer is what makes the
        // insertion a self-insertion.
        const char8_t* slice = s.data() + row.slice_start;
        if (range_form) {
          s.insert(row.pos, slice, slice + row.slice_length);
        } else {
          s.insert(row.pos, slice, row.slice_length);
        }
        std::u8string expected = text;
        // substr makes a separate copy first, so the expected text follows the rule under test:
        // the units inserted are those the slice had before the change.
        expected.insert(row.pos, text.substr(row.slice_start, row.slice_length));
        EXPECT_EQ(Text(s), B(expected));
        EXPECT_EQ(s.data()[s.size()], 0);
        EXPECT_EQ(a.live_blocks(), IsInline(s) ? 0u : 1u);
      }
      EXPECT_EQ(a.live_blocks(), 0u);
    }
  }

  wstring_t w(u"world");
  w.insert(0, u"hello ", 6);
  EXPECT_EQ(Text(w), u"hello world");
  // Inserting at size() is allowed and amounts to appending. 11 + 5 units exceed the capacity of
  // 14, so the source block is replaced during the call.
  w.insert(w.size(), zyn::make_range(w.data(), 5));
  EXPECT_EQ(Text(w), u"hello worldhello");
  // One past size() is the first invalid position. The string has to be intact after the
  // exception, as the next check shows.
  ExpectThrowWithText<std::out_of_range>([&] { w.insert(w.size() + 1, u"x", 1); }, "zyn::basic_string_t::insert");
  EXPECT_EQ(Text(w), u"hello worldhello");
}

// The count may run past the end of the text; only the position has to be valid.
struct ReplaceRow {
  const char* name;
  std::u8string_view text;
  size_t pos, count;
  std::u8string_view replacement;
  std::u8string_view expected;
};

// A count beyond the end is cut to what is left: at 6 of 11 units, 100 becomes 5. At position 3 of
// abc it becomes 0, so the replacement is simply added at the end.
const ReplaceRow kReplaceRows[] = {
    {"longer, in place", u8"hello world", 6, 5, u8"there, friend", u8"hello there, friend"},
    {"longer, reallocates", u8"0123456789abcde", 2, 1, u8"XXXXXXXXXX", u8"01XXXXXXXXXX3456789abcde"},
    {"shorter moves the tail left", u8"hello world", 0, 5, u8"hi", u8"hi world"},
    {"same length", u8"hello world", 6, 5, u8"WORLD", u8"hello WORLD"},
    {"count cut to the size", u8"hello world", 6, 100, u8"you", u8"hello you"},
    {"at the size appends", u8"abc", 3, 4, u8"def", u8"abcdef"},
    {"empty replacement erases", u8"abcdef", 1, 3, u8"", u8"aef"},
};

TEST(BasicString, ReplaceTable) {
  for (const ReplaceRow& row : kReplaceRows) {
    SCOPED_TRACE(row.name);
    string_t s(row.text.data(), row.text.size());
    s.replace(row.pos, row.count, row.replacement.data(), row.replacement.size());
    EXPECT_EQ(Text(s), B(row.expected));
    EXPECT_EQ(s.data()[s.size()], 0);
  }
}

// In the second row the text shrinks in place and the tail moves left by 2. Units 6 and 7 end up
// at 4 and 5, and address 6 then holds the former unit 8. Copying after that move would insert 89
// instead of 67, so the source must be read or tracked as it was before.
TEST(BasicString, ReplaceWithOwnUnitsUsesTheTextBeforeTheChange) {
  const struct {
    const char* name;
    size_t pos, count, from, n;
  } rows[] = {
      {"longer, source in the moving tail", 1, 1, 5, 4},
      {"shorter, source in the moving tail", 0, 4, 6, 2},
      {"longer, reallocates", 2, 2, 0, 20},
      {"source overlapping the replaced units", 2, 5, 3, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CountingAllocator a;
    {
      const std::u8string text = Digits(14);
      string_t s(text.c_str(), &a);
      // 14 units start inline and become 28 in a block of max(28, 30) = 30. A row that needs more
      // than 30 therefore replaces the block, the others work inside it.
      s.append(s.data(), s.size());  // 28 units on the heap
      const std::string before = Text(s);
      s.replace(row.pos, row.count, s.data() + row.from, row.n);
      std::string expected = before;
      expected.replace(row.pos, row.count, before.substr(row.from, row.n));
      EXPECT_EQ(Text(s), expected);
    }
    EXPECT_EQ(a.live_blocks(), 0u);
  }

  string_t s(u8"abc");
  // Position 4 is past the size of 3, which is refused even though nothing is to be removed.
  ExpectThrowWithText<std::out_of_range>([&] { s.replace(4, 0, u8"x", 1); }, "zyn::basic_string_t::replace");
  EXPECT_EQ(Text(s), B(u8"abc"));
}

TEST(BasicString, ResizeTable) {
  const std::u8string ten = u8"0123456789";
  {
    string_t s(ten.c_str());
    s.resize(3);
    EXPECT_EQ(Text(s), B(u8"012"));
    EXPECT_EQ(s.data()[3], 0);
    // Shrinking moves the terminator but leaves the capacity as it was.
    EXPECT_EQ(s.capacity(), 15u);
  }
  {
    string_t s(ten.c_str());
    s.resize(12, u8'x');
    EXPECT_EQ(Text(s), B(u8"0123456789xx"));
  }
  {
    string_t s(ten.c_str());
    s.resize(20);  // zero-fill, grows to max(20, 30)
    EXPECT_EQ(s.size(), 20u);
    EXPECT_EQ(s.capacity(), 30u);
    // The ten added units are zeros inside the text, so the expected string needs an explicit
    // count; the terminator at 20 is a further zero after them.
    EXPECT_EQ(Text(s), B(ten + std::u8string(10, u8'\0')));
    EXPECT_EQ(s.data()[20], 0);
  }
  {
    wstring_t w(u"abcdef");
    w.resize(9, u'-');
    EXPECT_EQ(Text(w), u"abcdef---");
    w.resize(0);
    EXPECT_TRUE(w.empty());
    EXPECT_EQ(w.data()[0], 0);
    // Growing from 6 to 9 took max(9, 14) = 14 units, and resizing to 0 kept that block.
    EXPECT_EQ(w.capacity(), 14u);
  }
}

// The call drops count units at pos and makes the text longer by extra, leaving a gap of count +
// extra units. In the first row the size goes from 10 to 13, the tail 6789 moves from 6 to 9, and
// units 4 to 8 are left open.
TEST(BasicString, ResizeExtraAtOpensAGapWithoutCopyingOverwrittenUnits) {
  const struct {
    const char* name;
    size_t capacity;  // of the string holding "0123456789"
    size_t extra, pos, count;
  } rows[] = {
      {"in place", 30, 3, 4, 2},
      {"reallocating", 0, 20, 4, 2},
      {"at the end", 0, 10, 10, 0},
      {"whole text overwritten", 0, 10, 0, 10},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CountingAllocator a;
    {
      string_t s(&a, row.capacity);
      s.append(u8"0123456789", 10);
      s.resize_extra_at(nullptr, row.extra, row.pos, row.count);
      ASSERT_EQ(s.size(), 10 + row.extra);
      EXPECT_EQ(s.data()[s.size()], 0);
      // Head and moved tail are kept; the gap is the caller's to fill.
      EXPECT_EQ(Text(s).substr(0, row.pos), std::string("0123456789").substr(0, row.pos));
      // The gap is skipped here because its units hold no promised value until the caller writes
      // them.
      const size_t tail_at = row.pos + row.count + row.extra;
      EXPECT_EQ(Text(s).substr(tail_at), std::string("0123456789").substr(row.pos + row.count));
      EXPECT_EQ(a.live_blocks(), IsInline(s) ? 0u : 1u);
    }
  }

  string_t s(u8"abc");
  // 2 + 2 exceeds the size of 3. Here the count is not cut to the rest of the text, as replace
  // does, but refused.
  ExpectThrowWithText<std::out_of_range>([&] { s.resize_extra_at(nullptr, 1, 2, 2); },
                                         "zyn::basic_string_t::resize_extra_at");
  EXPECT_EQ(Text(s), B(u8"abc"));
}

TEST(BasicString, SubstrTable) {
  CountingAllocator a;
  const wstring_t s(u"hello world", &a);
  EXPECT_EQ(Text(s.substr(6, 5)), u"world");
  // The huge count is cut to the 5 units left. Adding it to the position first would wrap round
  // and give a wrong end.
  EXPECT_EQ(Text(s.substr(6, SIZE_MAX)), u"world");
  EXPECT_EQ(Text(s.substr(0, 0)), u"");
  const wstring_t at_end = s.substr(s.size(), 5);
  EXPECT_TRUE(at_end.empty());
  EXPECT_EQ(at_end.data()[0], 0);
  EXPECT_EQ(s.substr(0, 100).get_allocator(), nullptr);  // always the process heap
  // A start equal to the size gives an empty string, one more is an error. The text expected here
  // names append(), not substr.
  ExpectThrowWithText<std::out_of_range>([&] { (void)s.substr(s.size() + 1, 5); }, "zyn::basic_string_t::append()");
  // Only s itself holds a reference, so none of the substrings took one.
  EXPECT_EQ(a.refs(), 1u);
}

TEST(BasicString, SwapExchangesBlocksAndInlineTexts) {
  const struct {
    const char* name;
    size_t left, right;  // text lengths: up to 15 inline
  } rows[] = {
      {"inline with inline", 3, 12}, {"inline with heap", 5, 30}, {"heap with inline", 40, 15},
      {"heap with heap", 20, 35},    {"empty with heap", 0, 16},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CountingAllocator a, b;
    {
      const std::u8string left_text = Digits(row.left);
      std::u8string right_text = Digits(row.right);
      // Both texts would otherwise begin with the same units; the '#' makes the right one differ
      // from its very first unit.
      for (auto& c : right_text) c = static_cast<char8_t>(c == u8'0' ? u8'#' : c);
      string_t left(left_text.c_str(), &a);
      string_t right(right_text.c_str(), &b);
      // Null records that the text was inline, where no address can be expected to travel: inline
      // units are copied, and only a heap block keeps its address in the other string.
      const char8_t* left_block = IsInline(left) ? nullptr : left.data();
      const char8_t* right_block = IsInline(right) ? nullptr : right.data();
      const size_t left_capacity = left.capacity();
      const size_t right_capacity = right.capacity();

      swap(left, right);

      EXPECT_EQ(Text(left), B(right_text));
      EXPECT_EQ(Text(right), B(left_text));
      // The allocators change sides together with the texts. Each block thus stays paired with the
      // allocator that supplied it and must later free it.
      EXPECT_EQ(left.get_allocator(), &b);
      EXPECT_EQ(right.get_allocator(), &a);
      EXPECT_EQ(left.capacity(), right_capacity);
      EXPECT_EQ(right.capacity(), left_capacity);
      if (right_block != nullptr) {
        EXPECT_EQ(left.data(), right_block);
      } else {
        EXPECT_TRUE(IsInline(left));
      }
      if (left_block != nullptr) {
        EXPECT_EQ(right.data(), left_block);
      } else {
        EXPECT_TRUE(IsInline(right));
      }
      EXPECT_EQ(left.data()[left.size()], 0);
      EXPECT_EQ(right.data()[right.size()], 0);
      EXPECT_EQ(a.refs(), 1u);
      EXPECT_EQ(b.refs(), 1u);
    }
    EXPECT_EQ(a.live_blocks(), 0u);
    EXPECT_EQ(b.live_blocks(), 0u);
  }
}

TEST(BasicString, EqualityComparesSizeAndUnitsOnly) {
  CountingAllocator a;
  const struct {
    const char16_t* left;
    const char16_t* right;
    bool equal;
  } rows[] = {
      {u"", u"", true},
      {u"abc", u"abc", true},
      {u"abc", u"abd", false},
      {u"abc", u"ab", false},
      {u"a long text past the inline", u"a long text past the inline", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::u16string(row.left).size());
    // The left string uses the counting allocator and the right one the process heap, so equality
    // must not depend on where the units live.
    const wstring_t left(row.left, &a);
    const wstring_t right(row.right);
    EXPECT_EQ(left == right, row.equal);
    EXPECT_EQ(left != right, !row.equal);
  }
  // The texts differ only behind a zero unit. A comparison that stopped at the first zero would
  // call them equal.
  const wstring_t with_zero(u"a\0b", 3);
  EXPECT_FALSE(with_zero == wstring_t(u"a\0c", 3));
}

// --- Length limits ----------------------------------------------------------

TEST(BasicString, LengthErrorsNameTheMember) {
  const char8_t* text = u8"abcde";
  const char16_t* wide = u"abcde";
  const struct {
    const char* name;
    // These operations capture the two texts by reference, which the function pointers of the
    // earlier tables could not do.
    std::function<void()> op;
    const char* what;
  } rows[] = {
      // size + n would wrap past 2^64 if it were added up unchecked.
      {"narrow reserve_extra wrapping",
       [&] {
         string_t s(text);
         // 5 + (2^64 - 3) would wrap to 2 and look like a request that already fits.
         s.reserve_extra(nullptr, SIZE_MAX - 2);
       },
       "zyn::basic_string_t::reserve_extra()"},
      {"narrow reserve_extra reaching 2^64 - 2",
       [&] {
         string_t s(text);
         // The sum is 2^64 - 2 and does not wrap, yet it is refused: the largest narrow size
         // accepted is one less.
         s.reserve_extra(nullptr, 0xFFFFFFFFFFFFFFFEull - 5);
       },
       "zyn::basic_string_t::reserve_extra()"},
      {"narrow append",
       [&] {
         string_t s(text);
         // The check has to come before any unit is read, since the source holds nowhere near this
         // many.
         s.append(text, SIZE_MAX);
       },
       "zyn::basic_string_t::reserve_extra()"},
      {"narrow resize",
       [&] {
         string_t s(text);
         s.resize(SIZE_MAX);
       },
       "zyn::basic_string_t::reserve_extra()"},
      {"wide reserve_extra reaching 2^63 - 1",
       [&] {
         wstring_t s(wide);
         // Wide strings have the lower limit: a size of 2^63 - 1 is refused here, and one less is
         // the largest accepted.
         s.reserve_extra(nullptr, 0x7FFFFFFFFFFFFFFFull - 5);
       },
       "zyn::basic_string_t::reserve_extra()"},
      {"wide resize_extra_at wrapping",
       [&] {
         wstring_t s(wide);
         s.resize_extra_at(nullptr, SIZE_MAX, 1, 2);
       },
       "zyn::basic_string_t::resize_extra_at"},
      {"narrow resize_extra_at",
       [&] {
         string_t s(text);
         // 5 + (2^64 - 5) wraps to exactly 0.
         s.resize_extra_at(nullptr, SIZE_MAX - 4, 0, 0);
       },
       "zyn::basic_string_t::resize_extra_at"},
      {"narrow insert",
       [&] {
         string_t s(text);
         s.insert(0, text, SIZE_MAX - 3);
       },
       "zyn::basic_string_t::insert"},
      {"narrow constructor", [&] { string_t s(text, SIZE_MAX); }, "zyn::basic_string_t constructor"},
      {"wide constructor", [&] { wstring_t s(wide, 0x8000000000000000ull); }, "zyn::basic_string_t constructor"},
      {"narrow fill constructor", [&] { string_t s(SIZE_MAX, u8'x'); }, "zyn::basic_string_t fill constructor"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ExpectThrowWithText<std::length_error>(row.op, row.what);
  }
}

TEST(BasicString, LargestAllowedRequestsReachTheAllocatorOrAreRefused) {
  // Just below the limits the request is legal; the allocator refuses it.
  {
    CountingAllocator a;
    string_t s(u8"abcde", &a);
    a.FailAfter(0);
    // The new size is 2^64 - 3, the largest narrow one. With the terminator it is still a valid
    // byte count, so the allocator gets asked and its refusal arrives as bad_alloc, not as a
    // length error.
    EXPECT_THROW(s.reserve_extra(nullptr, 0xFFFFFFFFFFFFFFFEull - 6), std::bad_alloc);
    EXPECT_EQ(a.failures(), 1u);
    EXPECT_EQ(Text(s), B(u8"abcde"));
  }
  {
    CountingAllocator a;
    wstring_t s(u"abcde", &a);
    a.FailAfter(0);
    // The size is 2^63 - 2; with the terminator that is 2^63 - 1 units, or 2^64 - 2 bytes, just
    // within 64 bits.
    EXPECT_THROW(s.reserve_extra(nullptr, 0x7FFFFFFFFFFFFFFFull - 6), std::bad_alloc);
    EXPECT_EQ(a.failures(), 1u);
    EXPECT_EQ(Text(s), u"abcde");
  }
  // The process heap refuses what no heap can give instead of failing hard.
  {
    string_t s(u8"abcde");
    EXPECT_THROW(s.reserve_extra(nullptr, 0xFFFFFFFFFFFFFFFEull - 6), std::bad_alloc);
    EXPECT_EQ(Text(s), "abcde");
    wstring_t w(u"abcde");
    EXPECT_FALSE(w.reserve(0x7FFFFFFFFFFFFFFEull));
    EXPECT_THROW((void)zyn::Allocator().Allocate(SIZE_MAX), std::bad_alloc);
  }
  // Requests whose byte count cannot be represented never reach the
  // allocator (and never read the source).
  const struct {
    const char* name;
    void (*make)(zyn::IAllocator* a);
  } rows[] = {
      {"wide constructor at its limit", [](zyn::IAllocator* a) { wstring_t s(u"x", 0x7FFFFFFFFFFFFFFFull, a); }},
      {"wide fill constructor at its limit", [](zyn::IAllocator* a) { wstring_t s(0x7FFFFFFFFFFFFFFFull, u'x', a); }},
      {"narrow capacity SIZE_MAX", [](zyn::IAllocator* a) { string_t s(a, SIZE_MAX); }},
      {"wide capacity 2^63", [](zyn::IAllocator* a) { wstring_t s(a, 0x8000000000000000ull); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CountingAllocator a;
    // At 2^63 - 1 wide units the terminator brings the block to 2^64 bytes, which cannot be
    // expressed. The outcome is bad_alloc, while a text count one higher fails the constructor's
    // length check instead.
    EXPECT_THROW(row.make(&a), std::bad_alloc);
    // Granted plus refused requests make zero, so the allocator was never asked.
    EXPECT_EQ(a.allocs() + a.failures(), 0u);
    EXPECT_EQ(a.refs(), 0u);
  }
}

// --- No-throw wrappers ------------------------------------------------------

TEST(NoThrowWrappers, ReportFailuresAsResultCodes) {
  CountingAllocator a;
  wstring_t s(u"abc", &a);
  EXPECT_EQ(zyn::AssignNoThrow(zyn::make_range(u"hello", 5), s), 0);
  EXPECT_EQ(Text(s), u"hello");
  // The source lies inside the target and overlaps its new place, so this goes through the same
  // self-assignment path as assign.
  EXPECT_EQ(zyn::AssignNoThrow(zyn::make_range(s.data() + 1, 3), s), 0);  // from itself
  EXPECT_EQ(Text(s), u"ell");

  const std::u16string long_text = WideDigits(30);
  a.FailAfter(0);
  EXPECT_EQ(zyn::AssignNoThrow(zyn::make_range(long_text.data(), long_text.size()), s),
            static_cast<zyn::result_t>(0x80000041u));
  // Refusal is still armed from the call above, and growing from 3 to 30 units needs a new block.
  // Both failures must leave the text alone.
  EXPECT_EQ(zyn::ResizeNoThrow(s, 30), static_cast<zyn::result_t>(0x80000041u));
  a.FailNever();
  EXPECT_EQ(Text(s), u"ell");

  // Refusal has been lifted by now, so this failure comes from the size alone and carries a
  // different code from running out of memory.
  EXPECT_EQ(zyn::ResizeNoThrow(s, SIZE_MAX), static_cast<zyn::result_t>(0x8000004Bu));  // a length error
  EXPECT_EQ(zyn::ResizeNoThrow(s, 5), 0);
  // The two added units are zeros; the count keeps them in the expected text, which a plain
  // literal would lose.
  EXPECT_EQ(Text(s), std::u16string(u"ell\0\0", 5));
}

// --- Allocation helpers -----------------------------------------------------

TEST(Allocator, AllocatesThroughTheHeldAllocatorOrTheProcessHeap) {
  CountingAllocator a;
  {
    const zyn::Allocator holder(&a);
    EXPECT_EQ(holder.get(), &a);
    EXPECT_EQ(a.refs(), 1u);

    void* bytes = holder.Allocate(10);
    char16_t* units = holder.AllocateUnits(4);
    // 10 bytes plus 4 units of two bytes each. Unlike the strings, the helper adds nothing for a
    // terminator.
    EXPECT_EQ(a.live_bytes(), 18u);
    // The buffer carries its own holder, hence the second reference, so it can be freed without
    // the object that made it. Three elements of four bytes raise the live total from 18 to 30.
    zyn::AllocatedBuffer<uint32_t> buffer = holder.AllocateBuffer<uint32_t>(3);
    EXPECT_EQ(buffer.end - buffer.begin, 3);
    EXPECT_EQ(buffer.holder.get(), &a);
    EXPECT_EQ(a.refs(), 2u);
    EXPECT_EQ(a.live_bytes(), 30u);
    buffer.holder.Free(buffer.begin);
    holder.Free(units);
    holder.Free(bytes);
    holder.Free(nullptr);

    a.FailAfter(0);
    EXPECT_THROW((void)holder.Allocate(1), std::bad_alloc);
    a.FailNever();
    // Counts whose byte size does not fit in 64 bits are refused outright.
    EXPECT_THROW((void)holder.AllocateUnits(SIZE_MAX / 2 + 1), std::bad_alloc);
    // (2^62 - 1) * 8 is far beyond 64 bits, and the request above comes to exactly 2^64 bytes. The
    // failure count stays at 1, from the refused single byte, so neither reached the allocator.
    EXPECT_THROW((void)holder.AllocateBuffer<uint64_t>(SIZE_MAX / 4), std::bad_alloc);
    EXPECT_EQ(a.failures(), 1u);

    zyn::Allocator copy = holder;  // holder, buffer.holder and copy
    EXPECT_EQ(a.refs(), 3u);
    // A moved-from holder gives its reference away and becomes null, so the total stays at 3. This
    // differs from a moved-from string, which keeps its allocator.
    zyn::Allocator moved = std::move(copy);
    EXPECT_EQ(a.refs(), 3u);
    EXPECT_EQ(copy.get(), nullptr);
  }
  EXPECT_EQ(a.refs(), 0u);
  EXPECT_EQ(a.live_blocks(), 0u);

  const zyn::Allocator heap;
  // A request for zero bytes still yields a real pointer that has to be freed.
  void* block = heap.Allocate(0);
  EXPECT_NE(block, nullptr);
  heap.Free(block);
}

TEST(DeferredFree, FreesAtDestructionAndAtOnceWhenReplaced) {
  CountingAllocator a;
  zyn::IAllocator* field = &a;
  {
    zyn::detail::DeferredFree holder;
    void* first = a.Alloc(8);
    void* second = a.Alloc(8);
    // Park takes over one block and frees it later through the allocator named by the field.
    // Parking a second block while one is held frees the first immediately, so at most one block
    // waits at a time.
    holder.Park(first, &field, 8);
    EXPECT_EQ(a.frees(), 0u);
    holder.Park(second, &field, 8);
    EXPECT_EQ(a.frees(), 1u);
    EXPECT_FALSE(a.owns(first));
    EXPECT_TRUE(a.owns(second));
  }
  EXPECT_EQ(a.frees(), 2u);
  EXPECT_EQ(a.live_blocks(), 0u);

  // A null allocator field means the process heap. It is declared before the holder, so the
  // address given to Park is still valid when the holder's destructor runs at the end of the test.
  zyn::IAllocator* process_heap = nullptr;
  zyn::detail::DeferredFree holder;
  holder.Park(zyn::detail::ProcessHeapAlloc(4), &process_heap, 4);
}

// --- Conversions ------------------------------------------------------------

class TextConversion : public ::testing::Test {
 protected:
  // The conversion tests expect UTF-8 on the narrow side, so they run under a UTF-8 locale or are
  // skipped. The locale belongs to the whole process, which is why TearDown sets it back for the
  // tests that follow.
  void SetUp() override {
    if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) GTEST_SKIP() << "the C.UTF-8 locale is not available";
  }
  void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

struct Utf16Row {
  const char* name;
  // An owning string, not a pointer, so that a row can contain zero units and surrogates without
  // partners.
  std::u16string utf16;
  zyn::result_t to_narrow;  // Utf16ToNarrow result
  std::string narrow;       // expected bytes when 0
};

TEST_F(TextConversion, Utf16ToNarrowTable) {
  // The pair D83D DE00 stands for 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, four bytes in UTF-8.
  // Converting each half by itself would give two three-byte sequences that are not valid UTF-8.
  const Utf16Row rows[] = {
      {"ascii", u"abc", 0, "abc"},
      {"empty", u"", 0, ""},
      {"two-byte", u"\u00E9", 0, "\xC3\xA9"},
      {"three-byte", u"\u20AC", 0, "\xE2\x82\xAC"},
      {"surrogate pair is one character", std::u16string{0xD83D, 0xDE00}, 0, "\xF0\x9F\x98\x80"},
      {"largest code point", std::u16string{0xDBFF, 0xDFFF}, 0, "\xF4\x8F\xBF\xBF"},
      {"embedded zero", std::u16string{u'a', 0, u'b'}, 0, std::string("a\0b", 3)},
      // Bad rows: a surrogate without its partner cannot be encoded.
      {"lone lead surrogate", std::u16string{0xD800}, static_cast<zyn::result_t>(0x80000046u), ""},
      {"lone trail surrogate", std::u16string{u'x', 0xDC00}, static_cast<zyn::result_t>(0x80000046u), ""},
      {"lead at the end of the range", std::u16string{u'a', 0xD83D}, static_cast<zyn::result_t>(0x80000046u), ""},
      {"pair in the wrong order", std::u16string{0xDE00, 0xD83D}, static_cast<zyn::result_t>(0x80000046u), ""},
      {"lead followed by a plain unit", std::u16string{0xD83D, u'a'}, static_cast<zyn::result_t>(0x80000046u), ""},
  };
  for (const Utf16Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starting with text in the target shows that a conversion replaces the content and does not
    // add to it. After an error the content is left unchecked.
    string_t out(u8"previous content");
    // Starts at a value that no row expects, so a call that throws cannot pass for a success.
    zyn::result_t r = -1;
    EXPECT_NO_THROW(r = zyn::text::Utf16ToNarrow(zyn::make_range(row.utf16.data(), row.utf16.size()), out));
    EXPECT_EQ(r, row.to_narrow);
    if (r == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.size()), row.narrow);
      EXPECT_EQ(out.data()[out.size()], 0);
    }
  }
}

struct NarrowRow {
  const char* name;
  std::string narrow;
  zyn::result_t to_utf16;
  std::u16string utf16;
};

TEST_F(TextConversion, NarrowToUtf16Table) {
  // The encoded surrogate decodes to 0xD800 and the last row to 0x110000. Both are well formed as
  // bit patterns and must be refused for the value they give.
  const NarrowRow rows[] = {
      {"ascii", "abc", 0, u"abc"},
      {"empty", "", 0, u""},
      {"mixed widths", "a\xC3\xA9\xE2\x82\xAC", 0, u"a\u00E9\u20AC"},
      {"four bytes become a surrogate pair", "\xF0\x9F\x98\x80", 0, std::u16string{0xD83D, 0xDE00}},
      {"pair between plain units", "<\xF0\x9F\x98\x80>", 0, std::u16string{u'<', 0xD83D, 0xDE00, u'>'}},
      {"largest code point", "\xF4\x8F\xBF\xBF", 0, std::u16string{0xDBFF, 0xDFFF}},
      {"zero byte gives a zero unit", std::string("a\0b", 3), 0, std::u16string{u'a', 0, u'b'}},
      // Bad rows.
      {"truncated four-byte sequence", "\xF0\x9F\x98", static_cast<zyn::result_t>(0x80000046u), u""},
      {"truncated after text", "ab\xC3", static_cast<zyn::result_t>(0x80000046u), u""},
      {"stray continuation byte", "a\x80", static_cast<zyn::result_t>(0x80000046u), u""},
      {"byte that never occurs in UTF-8", "\xFF", static_cast<zyn::result_t>(0x80000046u), u""},
      {"encoded surrogate", "\xED\xA0\x80", static_cast<zyn::result_t>(0x80000046u), u""},
      {"beyond 0x10FFFF", "\xF4\x90\x80\x80", static_cast<zyn::result_t>(0x80000046u), u""},
  };
  for (const NarrowRow& row : rows) {
    SCOPED_TRACE(row.name);
    wstring_t out(u"previous content");
    const auto* bytes = reinterpret_cast<const char8_t*>(row.narrow.data());
    zyn::result_t r = -1;
    EXPECT_NO_THROW(r = zyn::text::NarrowToUtf16(zyn::make_range(bytes, row.narrow.size()), out));
    EXPECT_EQ(r, row.to_utf16);
    if (r == 0) {
      EXPECT_EQ(Text(out), row.utf16);
      EXPECT_EQ(out.data()[out.size()], 0);
    }
  }
}

TEST_F(TextConversion, RoundTripOfEveryPrefixOfAMixedText) {
  // The characters take 1, 2, 4, 3 and 1 bytes, so they end at offsets 1, 3, 7, 10 and 11; offset
  // 0 is the empty text.
  const std::string text = "x\xC3\xA9\xF0\x9F\x98\x80\xE2\x82\xAC!";
  // Prefixes that end inside a multibyte character are rejected; the others
  // convert and come back unchanged.
  const size_t whole[] = {0, 1, 3, 7, 10, 11};
  for (size_t len = 0; len <= text.size(); ++len) {
    SCOPED_TRACE(len);
    const bool ends_on_character = std::find(std::begin(whole), std::end(whole), len) != std::end(whole);
    wstring_t wide;
    const zyn::result_t r =
        zyn::text::NarrowToUtf16(zyn::make_range(reinterpret_cast<const char8_t*>(text.data()), len), wide);
    EXPECT_EQ(r, ends_on_character ? 0 : static_cast<zyn::result_t>(0x80000046u));
    if (r != 0) continue;
    string_t back;
    ASSERT_EQ(zyn::text::Utf16ToNarrow(zyn::make_range(wide.data(), wide.size()), back), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.data()), back.size()), text.substr(0, len));
  }
}

TEST_F(TextConversion, TargetThatCannotGrowGivesOutOfMemory) {
  CountingAllocator a;
  // 20 units exceed both the 7 wide and the 15 narrow inline units, so each conversion below has
  // to allocate. The text is valid, so only the refused memory can explain the code.
  const std::string narrow(20, 'n');
  wstring_t wide(&a);
  a.FailAfter(0);
  EXPECT_EQ(
      zyn::text::NarrowToUtf16(zyn::make_range(reinterpret_cast<const char8_t*>(narrow.data()), narrow.size()), wide),
      static_cast<zyn::result_t>(0x80000041u));
  const std::u16string utf16(20, u'w');
  string_t out(&a);
  EXPECT_EQ(zyn::text::Utf16ToNarrow(zyn::make_range(utf16.data(), utf16.size()), out),
            static_cast<zyn::result_t>(0x80000041u));
  a.FailNever();
}

TEST_F(TextConversion, ConstructorFormThrowsBadAllocOrBadCast) {
  const std::string good = "caf\xC3\xA9 \xF0\x9F\x98\x80";
  // Returns a view into its argument. The temporary strings passed below live until the end of the
  // full expression, which includes the conversion that reads them.
  const auto range = [](const std::string& s) {
    return zyn::make_range(reinterpret_cast<const char8_t*>(s.data()), s.size());
  };
  CountingAllocator a;
  {
    const wstring_t w = zyn::text::NarrowToUtf16(range(good), &a);
    EXPECT_EQ(Text(w), (std::u16string{u'c', u'a', u'f', 0xE9, u' ', 0xD83D, 0xDE00}));
    EXPECT_EQ(w.get_allocator(), &a);
  }
  // This form returns the string, so it has no result code to report with: malformed input becomes
  // bad_cast and refused memory becomes bad_alloc.
  EXPECT_THROW((void)zyn::text::NarrowToUtf16(range("ok\xF0\x9F")), std::bad_cast);
  const std::string long_text(30, 'x');
  a.FailAfter(0);
  EXPECT_THROW((void)zyn::text::NarrowToUtf16(range(long_text), &a), std::bad_alloc);
  a.FailNever();
  EXPECT_EQ(a.refs(), 0u);
  EXPECT_EQ(a.live_blocks(), 0u);
}

TEST_F(TextConversion, PerByteFormStopsAtTheFirstByteThatIsNoCharacter) {
  // Some byte strings below are split into adjacent literals because an escape would otherwise
  // take in the digit after it: \x80 followed by 1 would be read as one longer hex escape.
  const struct {
    const char* name;
    std::string bytes;
    size_t consumed;
    std::u16string appended;
  } rows[] = {
      {"digits", "12345", 5, u"12345"},
      {"nothing", "", 0, u""},
      {"stops at a lead byte", "12\xC3\xA9", 2, u"12"},
      {"stops at a continuation byte",
       "\x80"
       "1",
       0, u""},
      {"zero byte gives a zero unit",
       std::string("1\0"
                   "2",
                   3),
       3, std::u16string{u'1', 0, u'2'}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // This overload appends, so the text already present has to stay in front. It returns the
    // number of bytes used, and whatever came before the stopping byte is kept: 12 followed by a
    // two-byte character gives 2.
    wstring_t target(u"x=");
    const size_t consumed =
        zyn::text::NarrowToUtf16(reinterpret_cast<const char8_t*>(row.bytes.data()), row.bytes.size(), target);
    EXPECT_EQ(consumed, row.consumed);
    EXPECT_EQ(Text(target), u"x=" + row.appended);
  }
}

// Random operations on a framework string and on std::u16string side by
// side, with allocations failing at random: every operation either gives the
// standard string's result or throws std::bad_alloc and changes nothing, and
// no block is lost.
TEST(BasicString, RandomOperationsMatchTheStandardStringUnderAllocationFailures) {
  // The fixed seed repeats the same sequence on every run, so a failing run and step can be
  // reproduced.
  std::mt19937_64 random(0x5EED1234u);
  CountingAllocator alloc;
  uint64_t failures = 0;
  for (int run = 0; run < 40; ++run) {
    wstring_t s(&alloc);
    std::u16string model;
    for (int step = 0; step < 300; ++step) {
      // Yields a number from 0 to n - 1, and 0 for n = 0, where the remainder would be undefined.
      const auto pick = [&](uint64_t n) { return n == 0 ? 0 : static_cast<size_t>(random() % n); };
      std::u16string text(pick(40), u'\0');
      for (char16_t& c : text) c = static_cast<char16_t>(u'a' + pick(26));
      // About one step in four runs with refusal armed. Whether it strikes depends on the
      // operation, as many steps fit the present capacity and ask for nothing.
      const bool fail = pick(4) == 0;
      if (fail) alloc.FailAfter(pick(2));
      const std::u16string before = model;
      const size_t op = pick(9);
      try {
        switch (op) {
          case 0:
            // In the editing cases the framework string goes first. If it throws, the model has
            // not been changed yet, and the two can be compared as they were.
            s.append(text.data(), text.size());
            model.append(text);
            break;
          case 1:
            s.push_back(u'z');
            model.push_back(u'z');
            break;
          case 2:
            s.assign(text.data(), text.size());
            model.assign(text);
            break;
          case 3: {
            const size_t pos = pick(model.size() + 1);
            s.insert(pos, text.data(), text.size());
            model.insert(pos, text);
            break;
          }
          case 4: {
            const size_t pos = pick(model.size() + 1);
            // Keeps the range within the text, as pos + count is at most the size; the cutting of
            // longer counts has its own test.
            const size_t count = pick(model.size() - pos + 1);
            s.replace(pos, count, text.data(), text.size());
            model.replace(pos, count, text);
            break;
          }
          case 5: {
            const size_t n = pick(model.size() + 60);
            s.resize(n, u'r');
            model.resize(n, u'r');
            break;
          }
          case 6: {
            // Copies, copy-assigns and swaps, which leaves the same text in different storage, so
            // the model needs no change. The steps that can throw come before the swap and touch
            // only the two locals.
            wstring_t copy(s);
            wstring_t other(text.data(), text.size(), &alloc);
            other = copy;
            s.swap(other);
            break;
          }
          case 7: {
            // Two swaps cancel out. Only building the other string can fail, and s has not been
            // touched by then.
            wstring_t other(text.data(), text.size(), &alloc);
            s.swap(other);
            other.swap(s);
            break;
          }
          default: {
            // The remaining value, 8, moves the text out and back. It needs no memory, so it must
            // succeed even with refusal armed.
            wstring_t moved(std::move(s));
            s = std::move(moved);
            break;
          }
        }
      } catch (const std::bad_alloc&) {
        ++failures;
        model = before;  // a failed operation changes nothing
      }
      // Disarms a refusal that this step did not use up, so that it cannot strike in a later one.
      alloc.FailNever();
      ASSERT_EQ(std::u16string(s.view()), model) << "run " << run << " step " << step << " operation " << op;
      ASSERT_EQ(s.c_str()[s.size()], u'\0');
    }
  }
  // Without at least one refusal the test would pass while never having tried the failure paths.
  EXPECT_GT(failures, 0u);
  EXPECT_EQ(alloc.live_blocks(), 0u);
}

}  // namespace
