/*
 * Checks the text that the formatting functions give for unsigned integers, narrow text, GUIDs and
 * result codes, and the byte-wise order of GUIDs. The larger tests walk a table of cases and name
 * the row with SCOPED_TRACE, so a failure points to it. Trace output goes through Render, which
 * captures one record and returns its text; string sinks are filled directly and compared. Tests
 * on the FormatTest fixture depend on its locale, while the GUID, result-code and default-layout
 * tests run under whatever locale is current.
 */
#include "zyn/base/format.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/allocators.h"
#include "testing/tracers.h"
#include "zyn/base/trace.h"

namespace {

using zyn::FormatSpec;
using zyn::ITracer;
using zyn::detail::TraceStream;
using zyn::testing::CapturingTracer;

// Sets the C.UTF-8 locale for the test: fill code points and per-byte
// conversions depend on it.
class FormatTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, which undoes a locale switch left by an earlier one. A
  // failed assertion here makes gtest skip the test body.
  void SetUp() override { ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr); }
};

// Runs `fn` on a stream for one tlERR record and returns that record's text. When ShouldTrace
// gives null, `fn` never runs; any count other than one gives a text such as "<0 records>", so a
// lost or doubled record fails the comparison.
template <typename Fn>
std::string Render(Fn&& fn) {
  CapturingTracer tracer;
  zyn::detail::TraceLevelTester tester;
  if (tester.ShouldTrace(&tracer, ITracer::tlERR) != nullptr) {
    TraceStream stream(tester.m_holder);
    fn(stream);
    stream.Submit();
  }
  const std::vector<std::string> lines = tracer.lines();
  return lines.size() == 1 ? lines[0] : "<" + std::to_string(lines.size()) + " records>";
}

std::string Narrow(const zyn::string_t& s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }

FormatSpec Layout(int32_t width, int32_t radix, int32_t align, uint32_t fill, bool showbase) {
  FormatSpec layout;
  layout.width = width;
  layout.radix = radix;
  layout.align = align;
  layout.fill = fill;
  layout.showbase = showbase;
  return layout;
}

TEST(FormatSpec, DefaultsAndRadixClamp) {
  const FormatSpec layout;
  EXPECT_EQ(layout.width, 0);
  EXPECT_EQ(layout.radix, 10);
  EXPECT_EQ(layout.precision, -1);
  EXPECT_EQ(layout.align, 1);
  EXPECT_EQ(layout.fill, uint32_t{' '});
  EXPECT_FALSE(layout.showbase);

  struct Case {
    int32_t radix;
    uint32_t used;
  };
  const Case cases[] = {
      {-7, 10},  // below 2 would divide by zero or never end: decimal
      {0, 10},  {1, 10}, {2, 2}, {8, 8}, {16, 16}, {36, 36}, {37, 36}, {40, 36}, {INT32_MAX, 36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.radix);
    EXPECT_EQ(zyn::NormalizeRadix(c.radix), c.used);
  }
}

// One table for every sink: the same value and layout give the same text in
// the trace stream, a narrow string and a UTF-16 string.
TEST_F(FormatTest, UnsignedBySpecInEverySink) {
  struct Case {
    const char* name;
    uint32_t value;
    FormatSpec layout;
    const char* prefix;
    std::string expected;
  };
  // In the first three rows "0x" and the digit take three of four places, leaving one fill: align
  // 0 puts it between prefix and digit (0x00), 1 before the prefix (00x0), -1 after the digit
  // (0x0*). "#" and "a" in width 6 leave four zeros.
  const Case cases[] = {
      {"zero hex width 4 fill 0 showbase internal", 0, Layout(4, 16, 0, '0', true), nullptr, "0x00"},
      {"zero hex width 4 fill 0 showbase right", 0, Layout(4, 16, 1, '0', true), nullptr, "00x0"},
      {"zero hex width 4 showbase left", 0, Layout(4, 16, -1, '*', true), nullptr, "0x0*"},
      {"octal showbase", 8, Layout(0, 8, 1, ' ', true), nullptr, "010"},
      {"decimal showbase adds nothing", 8, Layout(0, 10, 1, ' ', true), nullptr, "8"},
      {"radix 40 is radix 36", 35, Layout(0, 40, 1, ' ', false), nullptr, "z"},
      {"radix 36 carries", 36, Layout(0, 36, 1, ' ', false), nullptr, "10"},
      {"radix 0 is decimal", 255, Layout(0, 0, 1, ' ', false), nullptr, "255"},
      {"radix 1 is decimal", 255, Layout(0, 1, 1, ' ', false), nullptr, "255"},
      {"negative radix is decimal", 255, Layout(0, -16, 1, ' ', false), nullptr, "255"},
      {"binary", 5, Layout(0, 2, 1, ' ', false), nullptr, "101"},
      {"u32 maximum hex", UINT32_MAX, Layout(0, 16, 1, ' ', false), nullptr, "ffffffff"},
      {"caller's prefix wins over showbase", 10, Layout(6, 16, 0, '0', true), "#", "#0000a"},
      {"width narrower than text", 123456, Layout(3, 10, 1, '0', false), nullptr, "123456"},
      {"negative width", 7, Layout(-4, 10, 1, '0', false), nullptr, "7"},
      {"fill blank right", 42, Layout(5, 10, 1, ' ', false), nullptr, "   42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Render([&](TraceStream& s) { zyn::FormatUnsigned(s, c.value, c.layout.radix, c.layout, c.prefix); }),
              c.expected);
    // The {value, layout} item has no caller's prefix.
    if (c.prefix == nullptr) {
      EXPECT_EQ(Render([&](TraceStream& s) { s << zyn::Formatted(c.value, c.layout); }), c.expected);
    }

    // Starting from "<" shows that formatting appends to the string and that the width counts only
    // the new text.
    zyn::string_t narrow(u8"<");
    zyn::FormatUnsigned(narrow, c.value, c.layout.radix, c.layout, c.prefix);
    EXPECT_EQ(Narrow(narrow), "<" + c.expected);

    zyn::string_t narrow64;
    zyn::FormatUnsigned(narrow64, uint64_t{c.value}, c.layout.radix, c.layout, c.prefix);
    EXPECT_EQ(Narrow(narrow64), c.expected);

    zyn::wstring_t wide(u"<");
    zyn::FormatUnsigned(wide, c.value, c.layout.radix, c.layout, c.prefix);
    EXPECT_EQ(wide.view(), u"<" + std::u16string(c.expected.begin(), c.expected.end()));

    zyn::wstring_t wide64;
    zyn::FormatIntegerRadix(wide64, uint64_t{c.value}, c.layout.radix, c.layout, c.prefix);
    EXPECT_EQ(wide64.view(), std::u16string(c.expected.begin(), c.expected.end()));

    // Larger values, such as 123456 and UINT32_MAX, would be cut by the cast and no longer match
    // the expected text.
    if (c.value <= UINT16_MAX) {
      const auto value16 = static_cast<uint16_t>(c.value);
      EXPECT_EQ(Render([&](TraceStream& s) { zyn::FormatUnsigned(s, value16, c.layout, c.prefix); }), c.expected);
      if (c.prefix == nullptr) {
        EXPECT_EQ(Render([&](TraceStream& s) { s << zyn::Formatted(value16, c.layout); }), c.expected);
      }
      zyn::string_t narrow16;
      zyn::FormatUnsigned(narrow16, value16, c.layout.radix, c.layout, c.prefix);
      EXPECT_EQ(Narrow(narrow16), c.expected);
      zyn::wstring_t wide16;
      zyn::FormatUnsigned(wide16, value16, c.layout, c.prefix);
      EXPECT_EQ(wide16.view(), std::u16string(c.expected.begin(), c.expected.end()));
    }
  }
}

TEST_F(FormatTest, SixtyFourBitValues) {
  zyn::string_t narrow;
  // The radix argument decides, not the layout: FormatSpec{} holds radix 10, yet 64 binary digits
  // are expected. Radix 2 also gives the most digits a 64-bit value can have.
  zyn::FormatUnsigned(narrow, UINT64_MAX, 2, FormatSpec{});
  EXPECT_EQ(Narrow(narrow), std::string(64, '1'));

  zyn::wstring_t wide;
  zyn::FormatIntegerRadix(wide, UINT64_MAX, 36, FormatSpec{});
  EXPECT_EQ(wide.view(), u"3w5e11264sgsf");

  zyn::wstring_t wide_dec;
  // The maximum has 20 decimal digits, so width 22 adds two zeros.
  zyn::FormatIntegerRadix(wide_dec, UINT64_MAX, 10, Layout(22, 10, 1, '0', false));
  EXPECT_EQ(wide_dec.view(), u"0018446744073709551615");
}

// The fill is written only when the sink can hold it as one unit.
TEST_F(FormatTest, FillThatTheSinkCannotHoldGivesNoPadding) {
  const FormatSpec e_acute = Layout(3, 10, 1, 0xE9, false);   // two bytes in UTF-8
  const FormatSpec emoji = Layout(3, 10, 1, 0x1F600, false);  // beyond one UTF-16 unit

  // Width 3 leaves two places to fill, but U+00E9 needs two bytes here, so the narrow sinks drop
  // the padding entirely rather than write part of a character.
  EXPECT_EQ(Render([&](TraceStream& s) { s << zyn::Formatted(uint32_t{7}, e_acute); }), "7");
  zyn::string_t narrow;
  zyn::FormatUnsigned(narrow, uint32_t{7}, 10, e_acute);
  EXPECT_EQ(Narrow(narrow), "7");

  zyn::wstring_t wide;
  zyn::FormatUnsigned(wide, uint32_t{7}, 10, e_acute);
  EXPECT_EQ(wide.view(), u"\u00E9\u00E97");

  zyn::wstring_t wide_emoji;
  zyn::FormatUnsigned(wide_emoji, uint32_t{7}, 10, emoji);
  EXPECT_EQ(wide_emoji.view(), u"7");

  // In the "C" locale only ASCII is one byte.
  std::setlocale(LC_ALL, "C");
  // An ASCII fill must still pad. The locale is process-wide and stays "C" after this test until
  // something sets it again.
  EXPECT_EQ(Render([&](TraceStream& s) { s << zyn::Formatted(uint32_t{7}, Layout(3, 10, 1, '_', false)); }), "__7");
}

TEST_F(FormatTest, NarrowTextIntoWideString) {
  struct Case {
    const char* name;
    const char* text;
    int32_t precision;
    int32_t width;
    int32_t align;
    std::u16string expected;
  };
  // Width 5 less three letters leaves two stars; with no prefix, align 0 pads like align 1. In the
  // last row 0xC3 opens a two-byte character, so conversion stops there and the "b" behind it is
  // lost too. That literal is split because \xA9b would read as one hex escape.
  const Case cases[] = {
      {"whole text", "abc", -1, 0, 1, u"abc"},
      {"precision takes at most that many bytes", "abcdef", 3, 0, 1, u"abc"},
      {"precision beyond a zero byte stops there", "ab", 10, 0, 1, u"ab"},
      {"precision 0", "abc", 0, 0, 1, u""},
      {"right padded", "abc", -1, 5, 1, u"**abc"},
      {"internal is before the text", "abc", -1, 5, 0, u"**abc"},
      {"left padded", "abc", -1, 5, -1, u"abc**"},
      {"null text", nullptr, -1, 0, 1, u"(null)"},
      {"a multibyte lead byte ends the conversion",
       "a\xC3\xA9"
       "b",
       -1, 0, 1, u"a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FormatSpec layout = Layout(c.width, 10, c.align, '*', false);
    layout.precision = c.precision;
    zyn::wstring_t out(u">");
    zyn::FormatNarrowText(out, c.text, layout);
    EXPECT_EQ(out.view(), u">" + c.expected);
  }
}

TEST_F(FormatTest, StringSinkThatCannotGrowIsLeftAsItWas) {
  // Declared before the strings that point to it, so it is destroyed after them.
  zyn::testing::CountingAllocator alloc;
  zyn::wstring_t wide(u"keep", &alloc);
  alloc.FailAfter(0);
  // One digit padded to 100 makes 104 units with "keep", so the string has to grow; when the
  // allocator refuses, neither padding nor digit may have been appended.
  EXPECT_THROW(zyn::FormatUnsigned(wide, uint32_t{1}, 10, Layout(100, 10, 1, '0', false)), std::bad_alloc);
  EXPECT_EQ(wide.view(), u"keep");
  zyn::string_t narrow(u8"keep", &alloc);
  EXPECT_THROW(zyn::FormatUnsigned(narrow, uint64_t{1}, 10, Layout(100, 10, 1, '0', false)), std::bad_alloc);
  EXPECT_EQ(Narrow(narrow), "keep");
  alloc.FailNever();
}

TEST(GuidLess, ComparesStoredBytesAsUnsigned) {
  struct Case {
    const char* name;
    zyn::Guid a;
    zyn::Guid b;
    bool less;
  };
  // Bytes not listed are zero. 0x80 read as a signed char would be -128 and sort before 0x7F, so
  // the last two rows tell signed from unsigned comparison.
  const Case cases[] = {
      {"equal", {{1, 2, 3}}, {{1, 2, 3}}, false},
      {"first byte decides", {{1, 0xFF}}, {{2, 0}}, true},
      {"first byte decides reversed", {{2, 0}}, {{1, 0xFF}}, false},
      {"last byte",
       {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
       {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
       true},
      {"bytes are unsigned", {{0x7F}}, {{0x80}}, true},
      {"bytes are unsigned reversed", {{0x80}}, {{0x7F}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Equal values must give false, as a strict ordering requires, and both overloads must agree.
    EXPECT_EQ(zyn::GuidLess(c.a, c.b), c.less);
    EXPECT_EQ(zyn::GuidLess(c.a.bytes, c.b.bytes), c.less);
  }
}

TEST(WriteGuid, RawBytesInStoredOrder) {
  const uint8_t bytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  // Hyphens follow the 4th, 6th, 8th and 10th byte. Were the first four bytes read as a
  // little-endian integer, they would print as 33221100.
  EXPECT_EQ(Render([&](TraceStream& s) { zyn::WriteGuid(s, bytes); }), "{00112233-4455-6677-8899-AABBCCDDEEFF}");
}

// The code prints as eight hex digits after 0x; the parenthesised text follows only when a
// provider exists and reports a non-zero length.
TEST(WriteResultCode, WithAndWithoutText) {
  struct Case {
    const char* name;
    zyn::ResultWithText result;
    std::string expected;
  };
  const Case cases[] = {
      {"general text", {zyn::eInvalidArgument, &zyn::GetResultCodeText}, "0x80000046 (Invalid argument)"},
      {"platform text", {zyn::eWaitAbandoned, &zyn::GetResultCodeText}, "0x80010106 (Wait abandoned)"},
      {"null provider", {zyn::eInvalidArgument, nullptr}, "0x80000046"},
      {"provider without text",
       {zyn::eInvalidArgument,
        [](zyn::result_t) {
          return zyn::ResultText{"", 0};
        }},
       "0x80000046"},
      {"text is taken by its length",
       {1,
        [](zyn::result_t) {
          // Length 5 keeps "False" and drops the other four letters.
          return zyn::ResultText{"Falsehood", 5};
        }},
       "0x00000001 (False)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Render([&](TraceStream& s) { zyn::WriteResultCode(s, c.result); }), c.expected);
  }
}

}  // namespace
