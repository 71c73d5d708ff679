/*
 * Tests tracing from the ZYN_TRACE statement down to the UTF-8 encoder. A statement asks a tracer
 * for a record at a level, a TraceStream appends items to the granted buffer, and submitting hands
 * the text back to the tracer, where a CapturingTracer keeps it for the checks. Render takes that
 * path by hand for the table-driven cases, and SizeRecordingTracer sits in front of a
 * CapturingTracer to expose buffer growth. Further tests cover scope markers, check locations and
 * WriteTraceRecord, which formats a chain of arguments from raw 8-byte slots. Each test builds its
 * own tracers, so records and counters do not carry over; the allocation counter is shared by the
 * whole thread and is therefore read as a difference.
 */
#include "zyn/base/trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/tracers.h"
#include "zyn/base/exception.h"
#include "zyn/base/format.h"
#include "zyn/base/result.h"

// Counts every allocation made through operator new on this thread, so a
// test can show that a refused statement allocates nothing.
namespace {
// Being thread_local, the count needs no locking and is not disturbed by allocations on other
// threads.
thread_local uint64_t g_allocations = 0;
}  // namespace

// Replaces the global operator for the whole test program. The default array form forwards here,
// so new[] is counted too. malloc(0) may return null, which would look like exhaustion and throw,
// so a zero-size request asks for one byte.
void* operator new(size_t size) {
  ++g_allocations;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
// The replacement pair is malloc/free on purpose; the compiler's check for
// mismatched new/delete cannot see that they belong together.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept { std::free(block); }
// Compilers may call the sized form when the size is known at the delete, so it has to release
// with free just like the unsized one.
void operator delete(void* block, size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop

namespace {

using ::testing::ElementsAre;
using zyn::ITracer;
using zyn::detail::TraceStream;
using zyn::testing::CapturingTracer;

// Runs `fn` on the stream of one accepted record and gives the submitted text.
template <typename Fn>
std::string Render(Fn&& fn) {
  // The tester must outlive the stream, because the stream works on the tester's m_holder, which
  // ShouldTrace fills when the tracer accepts the level. `fn` is not called if the record is
  // refused.
  CapturingTracer tracer;
  zyn::detail::TraceLevelTester tester;
  if (tester.ShouldTrace(&tracer, ITracer::tlERR) != nullptr) {
    TraceStream stream(tester.m_holder);
    fn(stream);
    stream.Submit();
  }
  const std::vector<std::string> lines = tracer.lines();
  // Any count other than one becomes a marker such as "<0 records>", so a lost or duplicated
  // record shows up as a readable mismatch instead of an index out of range.
  return lines.size() == 1 ? lines[0] : "<" + std::to_string(lines.size()) + " records>";
}

// Forwards to a CapturingTracer and keeps the size of every enlargement.
class SizeRecordingTracer final : public ITracer {
 public:
  // Keeps only a reference, so `inner` must be declared before this tracer and outlive it.
  // Reference counting is forwarded as well, which leaves no count of its own here.
  explicit SizeRecordingTracer(CapturingTracer& inner) : m_inner(inner) {}
  uint32_t AddRef() noexcept override { return m_inner.AddRef(); }
  uint32_t Release() noexcept override { return m_inner.Release(); }
  zyn::result_t QueryInterface(zyn::iid_t iid, void** out) noexcept override {
    return m_inner.QueryInterface(iid, out);
  }
  zyn::result_t ReserveRecord(uint32_t level, char** buffer, size_t size) noexcept override {
    // A null *buffer asks for a new record; a non-null one asks for more room in an open record.
    // The size is noted before the call is forwarded, so requests that the inner tracer then
    // refuses are counted too.
    if (*buffer == nullptr) {
      opened.push_back(size);
    } else {
      enlarged.push_back(size);
    }
    return m_inner.ReserveRecord(level, buffer, size);
  }
  zyn::result_t SubmitRecord(char* text, size_t length) noexcept override { return m_inner.SubmitRecord(text, length); }

  std::vector<size_t> opened;
  std::vector<size_t> enlarged;

 private:
  CapturingTracer& m_inner;
};

// Makes evaluation observable: the counter moves only if the trace statement really evaluates the
// item, and the returned value then appears in the text.
int Bump(int& counter) { return ++counter; }

TEST(TraceStatement, RefusedLevelEvaluatesNothingAllocatesNothingSubmitsNothing) {
  CapturingTracer tracer;
  tracer.set_level(ITracer::tlERR);
  int evaluated = 0;
  const uint64_t allocations_before = g_allocations;
  // Both items would leave a mark if evaluated: Bump raises the counter, and a 100-character
  // string is too long for the usual in-object storage, so it would go through operator new.
  ZYN_TRACE(&tracer, ITracer::tlINF) << "value " << Bump(evaluated) << std::string(100, 'x');
  // Taken before the first EXPECT, since the assertion machinery may allocate and would spoil the
  // difference.
  const uint64_t allocations = g_allocations - allocations_before;
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(tracer.refusals(), 1u);
  // Asking for the level and opening the record are the same ReserveRecord call, so a refused
  // statement costs exactly one call and has nothing to submit.
  EXPECT_EQ(tracer.reserve_calls(), 1u);
  EXPECT_EQ(tracer.submits(), 0u);

  // A null tracer counts as a refusal: the statement skips its items even at tlALW.
  ITracer* none = nullptr;
  ZYN_TRACE(none, ITracer::tlALW) << Bump(evaluated);
  EXPECT_EQ(evaluated, 0);

  // The counter-check: with an accepted level the same kind of item runs once, giving "value 1".
  // Without it, a Bump that never ran would also satisfy the checks above.
  ZYN_TRACE(&tracer, ITracer::tlERR) << "value " << Bump(evaluated);
  EXPECT_EQ(evaluated, 1);
  ASSERT_EQ(tracer.records().size(), 1u);
  EXPECT_EQ(tracer.records()[0].level, ITracer::tlERR);
  EXPECT_EQ(tracer.records()[0].text, "value 1");
}

// Guards against the macro pasting its arguments in twice, which would repeat the side effects of
// a tracer or level expression. It also shows that a smart pointer works where a raw ITracer
// pointer does.
TEST(TraceStatement, TracerAndLevelEvaluatedOnceAndObjptrAccepted) {
  CapturingTracer tracer;
  int tracer_evaluations = 0;
  int level_evaluations = 0;
  auto get_tracer = [&]() -> ITracer* {
    ++tracer_evaluations;
    return &tracer;
  };
  auto get_level = [&] {
    ++level_evaluations;
    return ITracer::tlWRN;
  };
  ZYN_TRACE(get_tracer(), get_level()) << "once";
  EXPECT_EQ(tracer_evaluations, 1);
  EXPECT_EQ(level_evaluations, 1);

  {
    zyn::objptr_t<ITracer> held(&tracer);
    ZYN_TRACE(held, ITracer::tlWRN) << "held";
  }
  EXPECT_THAT(tracer.lines(), ElementsAre("once", "held"));
}

TEST(TraceStatement, IsOneStatementInsideIfElse) {
  CapturingTracer tracer;
  for (int i = 0; i < 2; ++i) {
    // The missing braces are the point of the test. If the macro expanded to a bare `if`, the
    // `else` below would bind to that one, and the second pass would not write "else".
    if (i == 0)
      ZYN_TRACE(&tracer, ITracer::tlINF) << "then";
    else
      ZYN_TRACE(&tracer, ITracer::tlINF) << "else";
  }
  EXPECT_THAT(tracer.lines(), ElementsAre("then", "else"));
}

// Submission depends on the record being accepted, not on an item being written, so a statement
// without items still yields one record with empty text.
TEST(TraceStatement, EmptyStatementSubmitsEmptyRecord) {
  CapturingTracer tracer;
  ZYN_TRACE(&tracer, ITracer::tlINF);
  EXPECT_THAT(tracer.lines(), ElementsAre(""));
}

TEST(TraceStatement, ThrowingItemGivesRecordBackWithTextSoFar) {
  CapturingTracer tracer;
  // The declared return type lets the call stand as a text item although it never returns.
  auto fail = []() -> const char* { throw std::runtime_error("item failed"); };
  // Items are evaluated from left to right, so "before " is already in the buffer when fail()
  // throws. The exception reaches the caller, yet the record is submitted with that partial text
  // and does not stay open.
  EXPECT_THROW(ZYN_TRACE(&tracer, ITracer::tlINF) << "before " << fail(), std::runtime_error);
  EXPECT_EQ(tracer.open_records(), 0u);
  EXPECT_THAT(tracer.lines(), ElementsAre("before "));
}

// `count` copies of `text`, as separate items.
struct Repeat {
  // A reference, so the string must live until the end of the statement that streams the Repeat.
  const std::string& text;
  size_t count;
};
// Writing the copies one at a time makes the stream check its room for every copy, so growth
// happens in steps as in a long chain of items.
TraceStream& operator<<(TraceStream& s, const Repeat& r) {
  for (size_t i = 0; i < r.count; ++i) s << r.text;
  return s;
}

// The new size is the larger of the bytes needed and twice the present capacity, and it is
// requested only when the next item does not fit.
TEST(TraceStream, RecordStartsAt512AndGrowsToMaxOfNeedAndDouble) {
  struct Case {
    const char* name;
    size_t item_size;
    size_t items;
    std::vector<size_t> enlarged;
  };
  // With 100-byte items the sixth needs 600 bytes, so 512 doubles to 1024; the eleventh needs 1100
  // and gives 2048; the twenty-first needs 2100 and gives 4096. A single 5000-byte item exceeds
  // the doubled 1024 and gets exactly 5000. Text of exactly 512 bytes causes no growth, so no byte
  // is set aside for a terminator.
  const Case cases[] = {
      {"exactly the first 512 bytes", 512, 1, {}},     {"513 bytes", 513, 1, {1024}},
      {"700 bytes in 100-byte items", 100, 7, {1024}}, {"one 700-byte item", 700, 1, {1024}},
      {"one 5000-byte item", 5000, 1, {5000}},         {"2100 bytes in 100-byte items", 100, 21, {1024, 2048, 4096}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingTracer inner;
    SizeRecordingTracer tracer(inner);
    const std::string item(c.item_size, 'q');
    ZYN_TRACE(&tracer, ITracer::tlERR) << Repeat{item, c.items};
    EXPECT_THAT(tracer.opened, ElementsAre(512u));
    EXPECT_EQ(tracer.enlarged, c.enlarged);
    ASSERT_EQ(inner.lines().size(), 1u);
    // Comparing the full text shows that bytes written before an enlargement survive it.
    EXPECT_EQ(inner.lines()[0], std::string(c.item_size * c.items, 'q'));
  }
}

TEST(TraceStream, Utf16TextIsMeasuredAndReservedOnce) {
  CapturingTracer inner;
  SizeRecordingTracer tracer(inner);
  // 600 units of two UTF-8 bytes each need 1200 bytes, more than the doubled 1024, so one request
  // for exactly 1200 is expected. Converting and growing piece by piece would show several sizes
  // instead.
  const std::u16string text(600, u'\u00E9');  // 1200 bytes of UTF-8
  ZYN_TRACE(&tracer, ITracer::tlERR) << text;
  EXPECT_THAT(tracer.enlarged, ElementsAre(1200u));
  ASSERT_EQ(inner.lines().size(), 1u);
  EXPECT_EQ(inner.lines()[0].size(), 1200u);
}

TEST(TraceStream, FailedEnlargementLosesTheRecordAndSubmitsNothing) {
  CapturingTracer inner;
  SizeRecordingTracer tracer(inner);
  inner.set_fail_enlarge(true);
  const std::string part(400, 'a');
  // The second item needs an enlargement, which fails and frees the record;
  // later items must not open a new record (it would carry level 1000).
  ZYN_TRACE(&tracer, ITracer::tlERR) << part << part << "tail" << 42u;
  // Two 400-byte parts need 800 bytes, so the second asks once for more room. The count stays at
  // one because "tail" and 42 do not retry, and the single opening shows that they do not start
  // over either.
  EXPECT_EQ(tracer.enlarged.size(), 1u);
  EXPECT_EQ(tracer.opened.size(), 1u);
  EXPECT_EQ(inner.submits(), 0u);
  EXPECT_EQ(inner.open_records(), 0u);

  // The next statement is unaffected.
  inner.set_fail_enlarge(false);
  ZYN_TRACE(&tracer, ITracer::tlERR) << "next";
  // Only "next" is present, so the lost record left no partial text behind.
  EXPECT_THAT(inner.lines(), ElementsAre("next"));
}

TEST(TraceStream, OverflowingItemIsDropped) {
  // Three bytes are written when Extend is called, and 3 + SIZE_MAX wraps around to 2, which a
  // plain comparison with the capacity would accept. The request has to be refused without
  // spoiling the stream, so "d" still lands directly after "abc".
  EXPECT_EQ(Render([](TraceStream& s) {
              s << "a";
              // A length that cannot be added to the text written so far.
              s << std::string_view("b") << "c";
              (void)s.Extend(SIZE_MAX);
              s << "d";
            }),
            "abcd");
}

using Writer = void (*)(TraceStream&);

// Each writer is a lambda without captures, so it converts to the plain function pointer Writer.
// Radix, adjustment and fill stay in force for later items, whereas a width is used up by the
// first item that honours it.
TEST(TraceStream, Items) {
  struct Case {
    const char* name;
    Writer write;
    std::string expected;
  };
  // For -5 in width 4 with fill '0', internal adjustment puts the fill after the sign, "-005",
  // while right adjustment puts it in front, "00-5". UTF-16 text is padded by its units and not by
  // its output bytes: one U+00E9 in width 3 gets two fill characters although it becomes two
  // bytes.
  const Case cases[] = {
      {"narrow text", [](TraceStream& s) { s << "abc"; }, "abc"},
      {"null narrow text", [](TraceStream& s) { s << static_cast<const char*>(nullptr); }, "(null)"},
      {"char8_t text", [](TraceStream& s) { s << u8"x\u00e9"; }, "x\xC3\xA9"},
      {"null char8_t text", [](TraceStream& s) { s << static_cast<const char8_t*>(nullptr); }, "(null)"},
      {"narrow range", [](TraceStream& s) { s << zyn::make_range("abcdef", 3); }, "abc"},
      {"string_view with zero", [](TraceStream& s) { s << std::string_view("a\0b", 3); }, std::string("a\0b", 3)},
      {"std::string", [](TraceStream& s) { s << std::string("str"); }, "str"},
      {"zyn::string_t", [](TraceStream& s) { s << zyn::string_t(u8"zs"); }, "zs"},
      {"zyn::wstring_t", [](TraceStream& s) { s << zyn::wstring_t(u"zw"); }, "zw"},
      {"char", [](TraceStream& s) { s << 'x' << '-'; }, "x-"},
      {"null UTF-16 text", [](TraceStream& s) { s << static_cast<const char16_t*>(nullptr); }, "(null)"},
      {"UTF-16 pair and BMP", [](TraceStream& s) { s << u"\u00E9\xD83D\xDE00"; }, "\xC3\xA9\xF0\x9F\x98\x80"},
      {"lone lead surrogate",
       [](TraceStream& s) {
         // The literal is split because a hex escape takes every hex digit that follows it, and
         // 'a' is one. The expected bytes are split for the same reason. An unpaired surrogate is
         // kept as a three-byte sequence and not replaced.
         s << std::u16string_view(
             u"\xD800"
             u"a",
             2);
       },
       "\xED\xA0\x80"
       "a"},
      {"trail before lead", [](TraceStream& s) { s << std::u16string_view(u"\xDC00\xD800", 2); },
       "\xED\xB0\x80\xED\xA0\x80"},
      {"UTF-16 range", [](TraceStream& s) { s << zyn::make_range(u"wide", 2); }, "wi"},
      {"unsigned decimal", [](TraceStream& s) { s << 4294967295u; }, "4294967295"},
      {"u64 maximum", [](TraceStream& s) { s << UINT64_MAX; }, "18446744073709551615"},
      {"unsigned long long", [](TraceStream& s) { s << 12ull; }, "12"},
      {"hex showbase 255", [](TraceStream& s) { s << zyn::fmt::hex << zyn::fmt::showbase << 255u; }, "0xff"},
      {"oct showbase 255", [](TraceStream& s) { s << zyn::fmt::oct << zyn::fmt::showbase << 255u; }, "0377"},
      {"hex without showbase", [](TraceStream& s) { s << zyn::fmt::hex << 0xABCDu; }, "abcd"},
      {"hex showbase zero", [](TraceStream& s) { s << zyn::fmt::hex << zyn::fmt::showbase << 0u; }, "0x0"},
      {"dec after hex", [](TraceStream& s) { s << zyn::fmt::hex << 16u << zyn::fmt::dec << " " << 16u; }, "10 16"},
      {"showbase in decimal adds nothing", [](TraceStream& s) { s << zyn::fmt::showbase << 10u; }, "10"},
      {"i32 -5", [](TraceStream& s) { s << -5; }, "-5"},
      {"i32 -5 width 4 internal fill 0",
       [](TraceStream& s) { s << zyn::fmt::setw(4) << zyn::fmt::internal << zyn::fmt::setfill('0') << -5; }, "-005"},
      {"i32 -5 width 4 right fill 0", [](TraceStream& s) { s << zyn::fmt::setw(4) << zyn::fmt::setfill('0') << -5; },
       "00-5"},
      {"i32 -5 width 4 left", [](TraceStream& s) { s << zyn::fmt::setw(4) << zyn::fmt::left << -5 << "|"; }, "-5  |"},
      {"i32 minimum", [](TraceStream& s) { s << INT32_MIN; }, "-2147483648"},
      {"i64 minimum", [](TraceStream& s) { s << INT64_MIN; }, "-9223372036854775808"},
      {"long long", [](TraceStream& s) { s << -7ll; }, "-7"},
      {"i32 -1 in hex is the 32-bit pattern", [](TraceStream& s) { s << zyn::fmt::hex << -1; }, "ffffffff"},
      {"i64 -1 in hex is the 64-bit pattern", [](TraceStream& s) { s << zyn::fmt::hex << int64_t{-1}; },
       "ffffffffffffffff"},
      {"i32 -8 in oct showbase", [](TraceStream& s) { s << zyn::fmt::oct << zyn::fmt::showbase << -8; },
       "037777777770"},
      {"hex showbase width 6 internal",
       [](TraceStream& s) {
         // Internal adjustment puts the fill between prefix and digits: "0x1f" has four
         // characters, so width 6 leaves two zeros and gives "0x001f".
         s << zyn::fmt::hex << zyn::fmt::showbase << zyn::fmt::internal << zyn::fmt::setfill('0') << zyn::fmt::setw(6)
           << 0x1Fu;
       },
       "0x001f"},
      {"width 6 left pads once",
       [](TraceStream& s) {
         // "ab" uses up the width and takes four stars; "cd" follows unpadded.
         s << zyn::fmt::setw(6) << zyn::fmt::left << zyn::fmt::setfill('*') << "ab"
           << "cd";
       },
       "ab****cd"},
      {"width 6 right",
       [](TraceStream& s) {
         // With no adjustment chosen, padding goes on the left and uses blanks.
         s << zyn::fmt::setw(6) << "ab"
           << "cd";
       },
       "    abcd"},
      {"width narrower than text", [](TraceStream& s) { s << zyn::fmt::setw(2) << "abcd"; }, "abcd"},
      {"UTF-16 padding counts units",
       [](TraceStream& s) { s << zyn::fmt::setw(3) << zyn::fmt::setfill('*') << u"\u00E9"; }, "**\xC3\xA9"},
      {"UTF-16 left padding",
       [](TraceStream& s) { s << zyn::fmt::setw(3) << zyn::fmt::left << zyn::fmt::setfill('*') << u"ab"; }, "ab*"},
      {"width applies to a number and resets", [](TraceStream& s) { s << zyn::fmt::setw(3) << 7u << 8u; }, "  78"},
      {"standard hex and showbase", [](TraceStream& s) { s << std::hex << std::showbase << 255u; }, "0xff"},
      {"standard left and oct", [](TraceStream& s) { s << std::oct << zyn::fmt::setw(4) << std::left << 8u << "|"; },
       "10  |"},
      {"other standard manipulators ignored",
       [](TraceStream& s) { s << std::hex << std::boolalpha << std::noshowbase << std::uppercase << 255u; }, "ff"},
      {"pointer", [](TraceStream& s) { s << reinterpret_cast<const void*>(uintptr_t{0x1234abcd}); }, "0x1234abcd"},
      {"null pointer", [](TraceStream& s) { s << static_cast<const void*>(nullptr); }, "0x0"},
      {"GUID in stored order",
       [](TraceStream& s) {
         // Ascending bytes make any reordering visible. All groups print in memory order; reading
         // the first one as a little-endian integer would give 33221100 instead.
         const zyn::Guid g{
             {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
         s << g;
       },
       "{00112233-4455-6677-8899-AABBCCDDEEFF}"},
      {"GUID padded", [](TraceStream& s) { s << zyn::fmt::setw(40) << zyn::fmt::setfill('.') << zyn::Guid{}; },
       "..{00000000-0000-0000-0000-000000000000}"},
      {"check location",
       [](TraceStream& s) {
         s << zyn::detail::CheckLocation{"module", 42, "Open(path)", "ZYN_SUCCEEDED(_result)"};
       },
       "module:42(Open(path)),(ZYN_SUCCEEDED(_result)) failed: "},
      {"check location with null texts",
       [](TraceStream& s) {
         // Each null text is replaced on its own by "(null)", while the line number and
         // punctuation stay in place.
         s << zyn::detail::CheckLocation{nullptr, 7, nullptr, nullptr};
       },
       "(null):7((null)),((null)) failed: "},
      {"result with text", [](TraceStream& s) { s << zyn::ResultCode(zyn::eInvalidArgument); },
       "0x80000046 (Invalid argument)"},
      {"result with null provider",
       [](TraceStream& s) {
         // Without a text provider the code stands alone, with no empty parentheses after it.
         s << zyn::ResultWithText{zyn::eInvalidArgument, nullptr};
       },
       "0x80000046"},
      {"result whose provider gives no text",
       [](TraceStream& s) {
         // A provider that returns a null text is treated like a missing one.
         s << zyn::ResultWithText{zyn::eInvalidArgument, [](zyn::result_t) { return zyn::ResultText{nullptr, 0}; }};
       },
       "0x80000046"},
      {"result of success", [](TraceStream& s) { s << zyn::ResultCode(zyn::sOk); }, "0x00000000 (No error)"},
      {"result is not padded",
       [](TraceStream& s) {
         // The result neither uses nor clears the width, so it is still pending for "x", which
         // gets eleven blanks to fill 12 columns.
         s << zyn::fmt::setw(12) << zyn::ResultWithText{1, nullptr} << "x";
       },
       "0x00000001           x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Render(c.write), c.expected);
  }
}

TEST(TraceStream, FlagValuesAreTheFrameworksOwn) {
  struct Case {
    const char* name;
    Writer write;
    uint32_t flags;
  };
  // The manipulators of one group replace each other: hex turns 0x201 into 0x801, dec brings 0x201
  // back, and right after left exchanges 0x40 for 0x80. showbase only adds 0x8. The standard
  // manipulators must land on the same values as the framework's own, and unsupported ones leave
  // the flags alone.
  const Case cases[] = {
      {"new stream", [](TraceStream&) {}, 0x201},
      {"hex", [](TraceStream& s) { s << zyn::fmt::hex; }, 0x801},
      {"oct", [](TraceStream& s) { s << zyn::fmt::oct; }, 0x401},
      {"hex then dec", [](TraceStream& s) { s << zyn::fmt::hex << zyn::fmt::dec; }, 0x201},
      {"showbase", [](TraceStream& s) { s << zyn::fmt::showbase; }, 0x209},
      {"left", [](TraceStream& s) { s << zyn::fmt::left; }, 0x241},
      {"right after left", [](TraceStream& s) { s << zyn::fmt::left << zyn::fmt::right; }, 0x281},
      {"internal", [](TraceStream& s) { s << zyn::fmt::internal; }, 0x301},
      {"fixed", [](TraceStream& s) { s << zyn::fmt::fixed; }, 0x2201},
      {"scientific after fixed", [](TraceStream& s) { s << zyn::fmt::fixed << zyn::fmt::scientific; }, 0x1201},
      {"standard hex", [](TraceStream& s) { s << std::hex; }, 0x801},
      {"standard showbase and internal", [](TraceStream& s) { s << std::showbase << std::internal; }, 0x309},
      {"standard fixed", [](TraceStream& s) { s << std::fixed; }, 0x2201},
      {"standard uppercase ignored", [](TraceStream& s) { s << std::uppercase; }, 0x201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t flags = 0;
    Render([&](TraceStream& s) {
      c.write(s);
      // Copied out here because the stream no longer exists when Render returns. No case expects
      // 0, so a writer that never ran would fail the comparison.
      flags = s.flags();
    });
    EXPECT_EQ(flags, c.flags);
  }
  Render([](TraceStream& s) {
    EXPECT_EQ(s.width(), 0);
    EXPECT_EQ(s.precision(), 6);
    EXPECT_EQ(s.fill(), ' ');
    // Agrees with the 512 bytes requested when a record is opened.
    EXPECT_EQ(s.capacity(), 512u);
  });
}

TEST(EncodeUtf8, CodePointBoundaries) {
  struct Case {
    char32_t cp;
    std::string bytes;
  };
  // The values sit on both sides of each change in length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF
  // and 0x10000. Zero is a normal one-byte character, so its expected string needs an explicit
  // length.
  const Case cases[] = {
      {0x0, std::string("\0", 1)},
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD800, "\xED\xA0\x80"},  // a surrogate is encoded like any code point
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, "?"},  // beyond Unicode: refused
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.cp));
    // Four bytes hold the longest sequence. The output is not treated as terminated; the returned
    // count alone says how much of it is valid.
    char out[4] = {};
    const size_t n = zyn::text::EncodeUtf8(c.cp, out);
    EXPECT_EQ(std::string(out, n), c.bytes);
    // Measuring and encoding must agree for each code point, including the refused one, where both
    // count the single byte of "?".
    EXPECT_EQ(zyn::text::Utf8Length(c.cp), c.bytes.size());
  }
  // U+00E9 takes two bytes and the surrogate pair four, six in all. Counting the two halves of the
  // pair separately would give eight.
  EXPECT_EQ(zyn::text::Utf16ToUtf8Length(u"\u00E9\xD83D\xDE00", 3), 6u);
  EXPECT_EQ(zyn::text::Utf16ToUtf8Length(u"\xD83D", 1), 3u);  // lead without trail
}

TEST(ScopeTrace, MarksEntryAndExitAtLevel700) {
  struct Case {
    const char* name;
    const char* method;
    // Kept apart from `argument` because a null argument is a valid case of its own: it prints
    // "(null)", whereas no argument prints nothing after the method.
    bool has_argument;
    const char16_t* argument;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"no argument", "Loader::Start", false, nullptr, {"=> Loader::Start", "<= Loader::Start"}},
      {"argument", "Open", true, u"C:\\mail\u00e9", {"=> Open C:\\mail\xC3\xA9", "<= Open C:\\mail\xC3\xA9"}},
      {"null argument", "Open", true, nullptr, {"=> Open (null)", "<= Open (null)"}},
      {"null method", nullptr, false, nullptr, {"=> (null)", "<= (null)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingTracer tracer;
    {
      if (c.has_argument) {
        // The constructor writes the "=>" record and the destructor the "<=" record, so the exit
        // appears as soon as this branch ends, before the records are read below.
        zyn::detail::ScopeTrace scope(&tracer, c.method, c.argument);
        ZYN_TRACE(&tracer, ITracer::tlINF) << "inside";
      } else {
        zyn::detail::ScopeTrace scope(&tracer, c.method);
        ZYN_TRACE(&tracer, ITracer::tlINF) << "inside";
      }
    }
    const auto records = tracer.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].text, c.lines[0]);
    EXPECT_EQ(records[1].text, "inside");
    EXPECT_EQ(records[2].text, c.lines[1]);
    EXPECT_EQ(records[0].level, ITracer::tlINF);
    EXPECT_EQ(records[2].level, ITracer::tlINF);
  }
}

TEST(ScopeTrace, MacroAndRefusingTracer) {
  CapturingTracer tracer;
  {
    // Two scopes in one block must compile without a name clash. They are destroyed in reverse
    // order, so "Step" leaves before "Run".
    ZYN_TRACE_SCOPE(&tracer, "Run");
    ZYN_TRACE_SCOPE_ARG(&tracer, "Step", u"1");
  }
  EXPECT_THAT(tracer.lines(), ElementsAre("=> Run", "=> Step 1", "<= Step 1", "<= Run"));

  CapturingTracer quiet;
  quiet.set_level(ITracer::tlIMP);
  { ZYN_TRACE_SCOPE(&quiet, "Run"); }
  EXPECT_EQ(quiet.submits(), 0u);
  // Entry and exit each ask the tracer separately, hence two refusals for one scope.
  EXPECT_EQ(quiet.refusals(), 2u);
  { ZYN_TRACE_SCOPE(static_cast<ITracer*>(nullptr), "Run"); }
}

TEST(CheckLocation, MacroNamesFileAndLine) {
  // The macro must stay on the line directly below this one, or the expected number no longer
  // matches.
  const uint32_t line = __LINE__ + 1;
  const zyn::detail::CheckLocation where = ZYN_CHECK_LOCATION("Open(path)", "ok");
  EXPECT_STREQ(where.file, __FILE__);
  EXPECT_EQ(where.line, line);
  EXPECT_EQ(Render([&](TraceStream& s) { s << where; }),
            std::string(__FILE__) + ":" + std::to_string(line) + "(Open(path)),(ok) failed: ");
}

// Stores `value` into an 8-byte slot.
template <typename T>
uint64_t Slot(T value) {
  // Starting from zero gives a value smaller than 8 bytes defined bytes after it. memcpy places
  // the value at the start of the slot on any byte order, so it can be read back through the
  // slot's address.
  uint64_t slot = 0;
  static_assert(sizeof(T) <= sizeof slot);
  std::memcpy(&slot, &value, sizeof value);
  return slot;
}

TEST(WriteTraceRecord, AppliesChainInOutputOrderAndSubmits) {
  namespace args = zyn::detail::trace_args;
  // Many slots below hold the address of one of these locals instead of its value, so the locals
  // must stay alive until WriteTraceRecord returns.
  const uint32_t iid = 0x6EF3329B;
  const uint32_t clsid = 0x4757E09C;
  const uint64_t big = 0x1234567890ull;
  const uint32_t by_address = 77;
  const int32_t negative = -12;
  const zyn::ResultWithText result{zyn::eNotFound, &zyn::GetResultCodeText};
  const zyn::Guid guid{{0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xFF}};
  const zyn::detail::CheckLocation where{"mod", 3, "e", "c"};
  // Radix 16, width 4 and fill '0' turn 0xAB into "00ab" and 0xC into "000c".
  zyn::FormatSpec layout;
  layout.radix = 16;
  layout.width = 4;
  layout.fill = '0';
  const zyn::FormattedU16 spec16{0xAB, layout};
  const zyn::FormattedU32 spec32{0xC, layout};
  // Named pointer variables are needed because the text-reference formatters take the address of
  // the pointer, one level further away than the plain text ones.
  const char16_t* wide = u"w\u00e9";
  const char* narrow = "n";
  const zyn::range_t<const char> range = zyn::make_range("range!", 5);
  const std::string std_string = "std";

  // Output order: the arguments as they appear in the line.
  struct Arg {
    zyn::detail::TraceArgFormatter formatter;
    uint64_t slot;
  };
  const Arg output[] = {
      {args::NarrowText, Slot("rmt\t")},
      {args::NarrowTextRef, Slot(&narrow)},
      {args::U16, Slot(uint16_t{65535})},
      {args::U32, Slot(uint32_t{4000000000u})},
      {args::U64, Slot(uint64_t{UINT64_MAX})},
      {args::U32Ref, Slot(&by_address)},
      {args::U64Ref, Slot(&big)},
      {args::I32, Slot(int32_t{-3})},
      {args::I32Ref, Slot(&negative)},
      {args::Pointer, Slot(uintptr_t{0xBEEF})},
      {args::U64HexRef, Slot(&big)},
      {args::Iid, Slot(&iid)},
      {args::Clsid, Slot(&clsid)},
      {args::Result, Slot(&result)},
      {args::GuidRef, Slot(&guid)},
      {args::Location, Slot(&where)},
      {args::SpecU16, Slot(&spec16)},
      {args::SpecU32, Slot(&spec32)},
      {args::WideText, Slot(wide)},
      {args::WideTextRef, Slot(&wide)},
      {args::NarrowRange, Slot(&range)},
      {args::StdString, Slot(&std_string)},
  };
  constexpr size_t n = sizeof output / sizeof output[0];
  // The chain's head formats the last argument.
  std::vector<zyn::detail::TraceArg> chain(n + 1);
  // Builds the links backwards: with 22 arguments chain[0] gets the formatter of output[21] and
  // chain[21] that of output[0]. The vector already has its final size, so the addresses stored
  // here stay valid.
  for (size_t i = 0; i < n; ++i) chain[i] = {output[n - 1 - i].formatter, &chain[i + 1]};
  // A null formatter with a null link ends the chain.
  chain[n] = {nullptr, nullptr};
  std::vector<uint64_t> block(2 * n, 0);
  // The block has two slots per argument. The values fill the upper half in line order, so the
  // first argument is at block[n], while the lower half is zero on entry.
  for (size_t k = 0; k < n; ++k) block[n + k] = output[k].slot;

  CapturingTracer tracer;
  zyn::detail::TraceLevelTester tester;
  ASSERT_NE(tester.ShouldTrace(&tracer, ITracer::tlERR), nullptr);
  zyn::detail::WriteTraceRecord(tester.m_holder, block.data(), chain.data());
  // A null buffer shows that the holder has given up the record once it was submitted.
  EXPECT_EQ(tester.m_holder.m_buffer, nullptr);
  // No separators are added, so neighbouring numbers run together: 65535, 4000000000, the largest
  // 64-bit value, 77, 78187493520, -3, -12. The fifth of these is 0x1234567890, which appears
  // again in hex after the pointer. The correct order proves that the reversed chain was undone.
  EXPECT_THAT(tracer.lines(), ElementsAre("rmt\tn655354000000000184467440737095516157778187493520-3-12"
                                          "0xbeef0x1234567890iid:6ef3329bclsid=0x4757e09c0x8000004c (Not found)"
                                          "{A0010203-0405-0607-0809-0A0B0C0D0EFF}mod:3(e),(c) failed: 00ab000c"
                                          "w\xC3\xA9w\xC3\xA9rangestd"));
}

TEST(WriteTraceRecord, EmptyChainSubmitsEmptyRecord) {
  CapturingTracer tracer;
  zyn::detail::TraceLevelTester tester;
  ASSERT_NE(tester.ShouldTrace(&tracer, ITracer::tlERR), nullptr);
  const zyn::detail::TraceArg end{nullptr, nullptr};
  // No argument is stored here; the array has one element because C++ does not allow an array of
  // size zero.
  uint64_t block[1] = {};
  zyn::detail::WriteTraceRecord(tester.m_holder, block, &end);
  EXPECT_THAT(tracer.lines(), ElementsAre(""));
}

TEST(WriteTraceRecord, ThrowingFormatterIsSwallowed) {
  CapturingTracer tracer;
  zyn::detail::TraceLevelTester tester;
  ASSERT_NE(tester.ShouldTrace(&tracer, ITracer::tlERR), nullptr);
  // The first element may point at chain[1] inside its own initializer, since only the address is
  // taken.
  const zyn::detail::TraceArg chain[] = {
      {[](TraceStream&, const void*) { throw std::runtime_error("formatter"); }, &chain[1]},
      {nullptr, nullptr},
  };
  uint64_t block[2] = {};
  // Returns normally although the formatter throws, unlike a ZYN_TRACE statement, which passes an
  // item's exception on to its caller. The record must still not stay open, which the next checks
  // confirm.
  zyn::detail::WriteTraceRecord(tester.m_holder, block, chain);
  EXPECT_EQ(tracer.open_records(), 0u);
  EXPECT_EQ(tester.m_holder.m_buffer, nullptr);
}

TEST(TraceStream, ExceptionChainItem) {
  std::setlocale(LC_ALL, "C.UTF-8");
  zyn::CheckFailedException outer("outer.cpp", 1);
  // The nested exception is printed after its outer one, separated by ";", each with its own type,
  // description and location. The outer one has no description, hence "- ." in the expected text.
  outer.SetNested(zyn::ResultCodeException("inner.cpp", 2, zyn::eNotFound));
  EXPECT_EQ(Render([&](TraceStream& s) { s << "x " << outer; }),
            "x CheckFailedException - . At outer.cpp(1) ;"
            "ResultCodeException - 0x8000004c (Not found). At inner.cpp(2) ");
}

}  // namespace
