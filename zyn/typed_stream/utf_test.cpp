// The UTF conversions of the typed stream: exact tables in both directions,
// and a property check on random input that the counting and filling passes
// agree and give well-formed text.
#include "zyn/typed_stream/utf.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zyn::detail {
namespace {

// Widens every code unit to uint32_t, so one expected-vector type serves 8-, 16- and 32-bit
// strings. It copies from begin to end, so units with the value zero are compared too.
template <typename T>
std::vector<uint32_t> Units(const basic_string_t<T>& s) {
  return std::vector<uint32_t>(s.begin(), s.end());
}

TEST(Utf, Utf16ToUtf8) {
  struct Case {
    const char* name;
    std::u16string in;
    std::vector<uint32_t> out;
  };
  // The cases sit on both sides of each length change: 0x7FF still takes two bytes, 0x800 takes
  // three. The pair 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, hence four
  // bytes. Each unpaired surrogate becomes U+FFFD, which is EF BF BD. Those inputs are built unit
  // by unit because a universal character name may not denote a surrogate.
  const Case cases[] = {
      {"empty", u"", {}},
      {"ascii", u"Az", {0x41, 0x7A}},
      {"two bytes", u"\u00E9", {0xC3, 0xA9}},
      {"largest two-byte", u"\u07FF", {0xDF, 0xBF}},
      {"smallest three-byte", u"\u0800", {0xE0, 0xA0, 0x80}},
      {"largest BMP", u"\uFFFF", {0xEF, 0xBF, 0xBF}},
      {"surrogate pair", u"\U0001F600", {0xF0, 0x9F, 0x98, 0x80}},
      {"lone high at the end", std::u16string(1, char16_t(0xD800)), {0xEF, 0xBF, 0xBD}},
      // A high surrogate followed by a unit that is not a low one: the unit
      // is kept, not swallowed into a bogus pair.
      {"high then ascii", std::u16string{char16_t(0xD800), u'A'}, {0xEF, 0xBF, 0xBD, 0x41}},
      {"low then high", std::u16string{char16_t(0xDC00), char16_t(0xD800)}, {0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD}},
      {"ascii then lone low", std::u16string{u'A', char16_t(0xDC00)}, {0x41, 0xEF, 0xBF, 0xBD}},
      {"two highs then low",
       std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)},
       {0xEF, 0xBF, 0xBD, 0xF0, 0x9F, 0x98, 0x80}},
  };
  for (const Case& c : cases) {
    // The trace names the failing case, and EXPECT rather than ASSERT lets the remaining cases
    // run.
    SCOPED_TRACE(c.name);
    const string_t out = Utf16ToUtf8(make_range(c.in.data(), c.in.size()));
    EXPECT_EQ(Units(out), c.out);
  }
}

TEST(Utf, Utf32ToUtf8) {
  struct Case {
    const char* name;
    std::u32string in;
    std::vector<uint32_t> out;
  };
  // The zero unit needs the count constructor, since a literal would end at its first zero and
  // give an empty string. It must come out as the single byte 00. Surrogate values and values
  // above 0x10FFFF each become one U+FFFD.
  const Case cases[] = {
      {"zero unit", std::u32string(1, char32_t(0)), {0x00}},
      {"emoji", U"\U0001F600", {0xF0, 0x9F, 0x98, 0x80}},
      {"largest code point", U"\U0010FFFF", {0xF4, 0x8F, 0xBF, 0xBF}},
      {"surrogate value", std::u32string(1, char32_t(0xD800)), {0xEF, 0xBF, 0xBD}},
      {"above 0x10FFFF", std::u32string(1, char32_t(0x110000)), {0xEF, 0xBF, 0xBD}},
      {"far above", std::u32string(1, char32_t(0xFFFFFFFF)), {0xEF, 0xBF, 0xBD}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const string_t out = Utf32ToUtf8(make_range(c.in.data(), c.in.size()));
    EXPECT_EQ(Units(out), c.out);
  }
}

// One UTF-8 input with the units expected from both decoders. The two lists differ only where a
// code point above 0xFFFF needs a surrogate pair in UTF-16.
struct DecodeCase {
  const char* name;
  std::vector<uint8_t> in;
  std::vector<uint32_t> utf16;
  std::vector<uint32_t> utf32;
};

// A sequence of full length with a forbidden value gives one U+FFFD for the whole, not one per
// byte: ED A0 80 gives one, where a decoder replacing maximal subparts would give three. In E2 02
// 82 the 02 cuts the lead short and is kept, then 82 stands alone, so the result is FFFD, 02,
// FFFD.
const DecodeCase kDecodeCases[] = {
    {"empty", {}, {}, {}},
    {"ascii", {0x41, 0x00}, {0x41, 0x00}, {0x41, 0x00}},
    {"two bytes", {0xC3, 0xA9}, {0xE9}, {0xE9}},
    {"four bytes", {0xF0, 0x9F, 0x98, 0x80}, {0xD83D, 0xDE00}, {0x1F600}},
    // A byte that does not continue the sequence starts the next one.
    {"lead then ascii", {0xC3, 0x41}, {0xFFFD, 0x41}, {0xFFFD, 0x41}},
    {"lead then control", {0xE2, 0x02, 0x82}, {0xFFFD, 0x02, 0xFFFD}, {0xFFFD, 0x02, 0xFFFD}},
    {"three-byte lead then ascii", {0xE2, 0x82, 0x41}, {0xFFFD, 0x41}, {0xFFFD, 0x41}},
    {"truncated at the end", {0xE2, 0x82}, {0xFFFD}, {0xFFFD}},
    {"stray continuation", {0x80, 0xBF}, {0xFFFD, 0xFFFD}, {0xFFFD, 0xFFFD}},
    {"invalid leads", {0xF8, 0xFF}, {0xFFFD, 0xFFFD}, {0xFFFD, 0xFFFD}},
    {"overlong two-byte", {0xC0, 0x80}, {0xFFFD}, {0xFFFD}},
    {"overlong three-byte", {0xE0, 0x80, 0xAF}, {0xFFFD}, {0xFFFD}},
    {"overlong four-byte", {0xF0, 0x8F, 0xBF, 0xBF}, {0xFFFD}, {0xFFFD}},
    {"encoded surrogate", {0xED, 0xA0, 0x80}, {0xFFFD}, {0xFFFD}},
    {"above 0x10FFFF", {0xF4, 0x90, 0x80, 0x80}, {0xFFFD}, {0xFFFD}},
    {"largest lead", {0xF7, 0xBF, 0xBF, 0xBF}, {0xFFFD}, {0xFFFD}},
    {"largest code point", {0xF4, 0x8F, 0xBF, 0xBF}, {0xDBFF, 0xDFFF}, {0x10FFFF}},
};

TEST(Utf, Utf8ToUtf16AndUtf32) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    const auto in = make_range(reinterpret_cast<const char8_t*>(c.in.data()), c.in.size());
    EXPECT_EQ(Units(Utf8ToUtf16(in)), c.utf16);
    EXPECT_EQ(Units(Utf8ToUtf32(in)), c.utf32);
  }
}

// Code points of well-formed UTF-16 output; false when a surrogate is not
// part of a high-low pair.
bool WellFormedUtf16(const std::vector<char16_t>& units) {
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      // The end test comes first, so units[i + 1] is read only when it exists.
      if (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      // Steps over the low half of the pair, so the branch below sees only low surrogates without
      // a high one before them.
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

TEST(Utf, CountedAndFilledLengthsAgreeOnRandomInput) {
  // The fixed seed makes each run use the same inputs, so a reported iteration number can be
  // reproduced.
  std::mt19937 random(20240611);
  // About half the bytes come from this list, which makes leads, continuations and broken
  // sequences meet far more often than uniform bytes would.
  const uint8_t interesting[] = {0x00, 0x41, 0x7F, 0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0,
                                 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xF7, 0xF8, 0xFE, 0xFF, 0xA0};
  for (int iteration = 0; iteration < 20000; ++iteration) {
    // Lengths run from 0 to 47, so empty input is covered as well.
    const size_t n = random() % 48;
    std::vector<char8_t> bytes(n);
    for (char8_t& b : bytes) {
      b = static_cast<char8_t>(random() % 2 == 0 ? interesting[random() % sizeof interesting] : random() & 0xFF);
    }
    const auto text = make_range(static_cast<const char8_t*>(bytes.data()), bytes.size());

    // One unit more than the count is allocated and set to 0xAAAA. The fill must return the count
    // and leave that last unit alone.
    std::vector<char16_t> utf16(CountUtf8ToUtf16(text) + 1, 0xAAAA);
    ASSERT_EQ(FillUtf8ToUtf16(text, utf16.data()), utf16.size() - 1) << "iteration " << iteration;
    ASSERT_EQ(utf16.back(), 0xAAAA) << "the fill pass wrote past its count";
    // The guard unit must go before the text is checked and encoded again.
    utf16.pop_back();
    ASSERT_TRUE(WellFormedUtf16(utf16)) << "iteration " << iteration;

    std::vector<char32_t> utf32(CountUtf8ToUtf32(text));
    ASSERT_EQ(FillUtf8ToUtf32(text, utf32.data()), utf32.size());
    for (char32_t cp : utf32) {
      ASSERT_TRUE(cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) << std::hex << static_cast<uint32_t>(cp);
    }

    // The other direction over the decoded units and over raw random units.
    const auto u16 = make_range(static_cast<const char16_t*>(utf16.data()), utf16.size());
    std::vector<char8_t> back(CountUtf16ToUtf8(u16));
    ASSERT_EQ(FillUtf16ToUtf8(u16, back.data()), back.size());
    // Decoded text is well formed, so it survives the round trip unchanged.
    std::vector<char32_t> again(CountUtf8ToUtf32(make_range(static_cast<const char8_t*>(back.data()), back.size())));
    // The bytes went through UTF-16 and UTF-8 to UTF-32 here, and straight to UTF-32 above. Equal
    // results also show that both decoders place their replacements alike.
    FillUtf8ToUtf32(make_range(static_cast<const char8_t*>(back.data()), back.size()), again.data());
    ASSERT_EQ(again, utf32);

    std::vector<char16_t> raw16(n / 2);
    // About a third of the units fall in 0xD800 to 0xDFFF, which yields many pairs and unpaired
    // halves.
    for (char16_t& u : raw16) u = static_cast<char16_t>(random() % 3 == 0 ? 0xD800 + random() % 0x800 : random());
    const auto r16 = make_range(static_cast<const char16_t*>(raw16.data()), raw16.size());
    std::vector<char8_t> out8(CountUtf16ToUtf8(r16));
    ASSERT_EQ(FillUtf16ToUtf8(r16, out8.data()), out8.size());

    std::vector<char32_t> raw32(n / 4);
    // Full 32-bit values lie mostly above 0x10FFFF, so this mainly exercises the replacement path.
    for (char32_t& u : raw32) u = static_cast<char32_t>(random());
    const auto r32 = make_range(static_cast<const char32_t*>(raw32.data()), raw32.size());
    std::vector<char8_t> out8b(CountUtf32ToUtf8(r32));
    ASSERT_EQ(FillUtf32ToUtf8(r32, out8b.data()), out8b.size());
  }
}

}  // namespace
}  // namespace zyn::detail
