// Tests of the lossy UTF-8 <-> UTF-16 conversions. The strict forms are
// tested with the path translation that relies on them (file/misc_test.cpp).
#include "platform/win/core/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Each row goes through the lossy decoder and then the strict one. After a failed decode the lossy
// loop moves on by one byte, not by the length the lead byte promised. So F0 9F 98 fails at F0
// because a fourth byte is missing, then 9F and 98 each fail as stray continuation bytes, giving
// three replacements.
TEST(Utf8ToUtf16Lossy, EachBadByteBecomesOneReplacement) {
  struct Row {
    const char* name;
    std::string in;
    std::u16string out;
  };
  // A hex escape takes every hex digit after it, so a literal must be split where a letter such as
  // 'a' follows one.
  const Row rows[] = {
      {"empty", "", u""},
      {"ASCII", "abc", u"abc"},
      {"four-byte form", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
      {"a stray byte and a cut sequence",
       "\xFF"
       "a\xC3",
       u"\uFFFDa\uFFFD"},
      {"above U+10FFFF: four bad bytes", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"overlong slash: two bad bytes", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"overlong three-byte form", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"truncated four-byte form", "\xF0\x9F\x98", u"\uFFFD\uFFFD\uFFFD"},
      {"bad continuation: the next byte is kept", "\xC3\x28", u"\uFFFD("},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(win::Utf8ToUtf16Lossy(row.in), row.out);
    // Lossy and strict agree wherever the input is well-formed.
    const std::optional<std::u16string> strict = win::Utf8ToUtf16(row.in);
    // Ill-formed rows give nullopt here, so only the lossy result is checked for them.
    if (strict) {
      EXPECT_EQ(*strict, row.out);
    }
  }
}

// In the swapped pair, DE00 fails as a low surrogate with nothing before it and D83D fails because
// the text ends, so each takes one unit and gives its own EF BF BD.
TEST(Utf16ToUtf8Lossy, EachUnpairedSurrogateBecomesOneReplacement) {
  struct Row {
    const char* name;
    std::u16string in;
    std::string out;
  };
  const Row rows[] = {
      {"empty", u"", ""},
      {"two- and three-byte forms", u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
      {"surrogate pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
      {"high surrogate before a letter", u"x\xD800y", "x\xEF\xBF\xBDy"},
      {"high surrogate alone at the end", u"a\xD800", "a\xEF\xBF\xBD"},
      {"low surrogate alone", u"\xDC00", "\xEF\xBF\xBD"},
      {"swapped pair: two replacements", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(win::Utf16ToUtf8Lossy(row.in), row.out);
    const std::optional<std::string> strict = win::Utf16ToUtf8(row.in);
    if (strict) {
      EXPECT_EQ(*strict, row.out);
    }
  }
}

// The named error policies of the building blocks, on the same inputs.
TEST(UtfSteps, EachPolicyOnTheSameText) {
  struct Row {
    const char* name;
    std::u16string in;
    std::string replace;   // DecodeUtf16Step(kReplace) + EncodeUtf8
    std::string keep;      // DecodeUtf16Step(kKeep) + EncodeUtf8
    // Differs from keep only for a real pair: D83D alone becomes ED A0 BD, while keep still joins
    // it with DE00 into one four-byte form.
    std::string per_unit;  // EncodeUtf16UnitUtf8 of every unit
  };
  const Row rows[] = {
      {"ASCII and two bytes", u"a\u00E9", "a\xC3\xA9", "a\xC3\xA9", "a\xC3\xA9"},
      {"pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xED\xA0\xBD\xED\xB8\x80"},
      {"lone high before a letter", u"\xD800y", "\xEF\xBF\xBDy", "\xED\xA0\x80y", "\xED\xA0\x80y"},
      {"lone low", u"\xDC00", "\xEF\xBF\xBD", "\xED\xB0\x80", "\xED\xB0\x80"},
  };
  // The step advances p by one or two units and never past the end, so the loop stops exactly
  // there; the loop test also keeps the step's rule that p is before the end.
  auto decode = [](const std::u16string& in, win::utf::LoneSurrogate lone) {
    std::string out;
    const char16_t* p = in.data();
    while (p != in.data() + in.size()) {
      char8_t bytes[4];
      const size_t n = win::utf::EncodeUtf8(win::utf::DecodeUtf16Step(p, in.data() + in.size(), lone), bytes);
      out.append(reinterpret_cast<const char*>(bytes), n);
    }
    return out;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decode(row.in, win::utf::LoneSurrogate::kReplace), row.replace);
    EXPECT_EQ(decode(row.in, win::utf::LoneSurrogate::kKeep), row.keep);
    std::string per_unit;
    for (char16_t unit : row.in) {
      // Three bytes are enough, since a single unit is at most 0xFFFF.
      uint8_t bytes[3];
      // Both arguments are evaluated before append runs, so the bytes are filled before they are
      // read.
      per_unit.append(reinterpret_cast<const char*>(bytes), win::utf::EncodeUtf16UnitUtf8(unit, bytes));
    }
    EXPECT_EQ(per_unit, row.per_unit);
  }
  // The two sides of the upper limit: 0x110000 is the first value replaced by '?', and 0x10FFFF
  // still counts as four bytes with no buffer given.
  char8_t out[4];
  EXPECT_EQ(win::utf::EncodeUtf8(0x110000, out), 1u);
  EXPECT_EQ(out[0], u8'?');
  EXPECT_EQ(win::utf::EncodeUtf8(0x10FFFF, nullptr), 4u);
}

}  // namespace
