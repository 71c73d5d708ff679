// Tests of the text conversions, the path translation and debugger output.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win/core/error.h"
#include "platform/win/file/debug_output.h"
#include "platform/win/file/text.h"

namespace win {
namespace {

// Covers one to four output bytes and each way a surrogate can be unpaired. For the pair D83D DE00
// the code point is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes four bytes.
TEST(Utf16ToUtf8, Table) {
  struct Row {
    const char* name;
    std::u16string in;
    // nullopt means the input was refused; empty input is a success and yields an empty string, so
    // the two must stay distinct.
    std::optional<std::string> out;
  };
  // The literal for the high surrogate before a letter is split in two because a hex escape takes
  // every hex digit that follows, so the "a" would otherwise become part of it.
  const Row rows[] = {
      {"empty", u"", std::string()},
      {"ASCII", u"trace_1.log", std::string("trace_1.log")},
      {"two-byte form", u"\u00E9", std::string("\xC3\xA9")},
      {"three-byte form", u"\u20AC", std::string("\xE2\x82\xAC")},
      {"surrogate pair", u"\xD83D\xDE00", std::string("\xF0\x9F\x98\x80")},
      {"last BMP unit", u"\uFFFF", std::string("\xEF\xBF\xBF")},
      {"high surrogate alone at the end", u"a\xD800", std::nullopt},
      {"high surrogate before a letter",
       u"\xD800"
       u"a",
       std::nullopt},
      {"low surrogate alone", u"\xDC00", std::nullopt},
      {"swapped pair", u"\xDE00\xD83D", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Utf16ToUtf8(row.in), row.out);
  }
}

// The limits are tested from both sides: F4 8F BF BF is U+10FFFF, the last code point, and F4 90
// 80 80 would be 0x110000. C0 AF and E0 80 AF both spell 0x2F, the slash, in more bytes than it
// needs, and ED A0 80 spells the surrogate D800; all are refused.
TEST(Utf8ToUtf16, Table) {
  struct Row {
    const char* name;
    std::string in;
    std::optional<std::u16string> out;
  };
  const Row rows[] = {
      {"ASCII", "abc", std::u16string(u"abc")},
      {"four-byte form", "\xF0\x9F\x98\x80", std::u16string(u"\xD83D\xDE00")},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", std::u16string(u"\xDBFF\xDFFF")},
      {"above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt},
      {"overlong slash", "\xC0\xAF", std::nullopt},
      {"overlong three-byte", "\xE0\x80\xAF", std::nullopt},
      {"encoded surrogate", "\xED\xA0\x80", std::nullopt},
      {"lone continuation byte", "\x80", std::nullopt},
      {"truncated two-byte", "a\xC3", std::nullopt},
      {"truncated four-byte", "\xF0\x9F\x98", std::nullopt},
      {"bad continuation", "\xC3\x28", std::nullopt},
      {"invalid lead byte", "\xFF", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Utf8ToUtf16(row.in), row.out);
  }
}

TEST(ToNativePath, Table) {
  struct Row {
    const char* name;
    std::u16string in;
    bool wildcards;
    const char* out;  // nullptr: fails with `error`
    // Compared only in rows whose `out` is null; the 0 in the other rows is a filler.
    uint32_t error;
  };
  // The four-character long-path prefix is dropped before the name is checked, so its question
  // mark passes although wildcards are off; what is left after it must not be empty. The NUL row
  // gives its length, 3, because a string built from the bare literal would end at the NUL.
  const Row rows[] = {
      {"backslashes", u"\\tmp\\x\\trace.log", false, "/tmp/x/trace.log", 0},
      {"mixed separators", u"/tmp\\x/y", false, "/tmp/x/y", 0},
      {"long-path prefix", u"\\\\?\\\\tmp\\x", false, "/tmp/x", 0},
      {"long-path prefix with slashes", u"//?/\\tmp/x", false, "/tmp/x", 0},
      {"UNC long-path prefix", u"\\\\?\\UNC\\server\\share", false, "//server/share", 0},
      {"UNC path", u"\\\\server\\share", false, "//server/share", 0},
      {"relative", u"logs\\a.log", false, "logs/a.log", 0},
      {"drive letters are plain names", u"C:\\x", false, "C:/x", 0},
      {"non-ASCII", u"\\tmp\\\u00E9", false, "/tmp/\xC3\xA9", 0},
      {"wildcards where allowed", u"\\tmp\\*.log", true, "/tmp/*.log", 0},
      {"empty", u"", false, nullptr, ERROR_PATH_NOT_FOUND},
      {"only the prefix", u"\\\\?\\", false, nullptr, ERROR_PATH_NOT_FOUND},
      {"star", u"\\tmp\\*.log", false, nullptr, ERROR_INVALID_NAME},
      {"question mark", u"a?", false, nullptr, ERROR_INVALID_NAME},
      {"angle bracket even with wildcards", u"a<b", true, nullptr, ERROR_INVALID_NAME},
      {"quote", u"a\"b", false, nullptr, ERROR_INVALID_NAME},
      {"control character", u"a\tb", false, nullptr, ERROR_INVALID_NAME},
      {"NUL", std::u16string(u"a\0b", 3), false, nullptr, ERROR_INVALID_NAME},
      {"unpaired surrogate", u"a\xDC00", false, nullptr, ERROR_INVALID_NAME},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A marker value, so that a failing call that writes to its output is noticed.
    std::string out = "untouched";
    const bool ok = ToNativePath(row.in, &out, row.wildcards);
    if (row.out != nullptr) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(out, row.out);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), row.error);
      EXPECT_EQ(out, "untouched");
    }
  }
}

TEST(DebugOutput, SinkReceivesTextAndNothingWithoutOne) {
  std::vector<std::string> seen;
  // The sink holds a reference to `seen`, so it must be uninstalled before this test returns.
  DebugOutputSink previous = SetDebugOutputSink([&](std::string_view t) { seen.emplace_back(t); });
  SetLastError(1234);
  OutputDebugStringA("09:05:03.007\t0x1a2c\tERR\tmessage\n");
  OutputDebugStringA(nullptr);
  OutputDebugStringA("");
  OutputDebugStringW(u"wide \u00E9\n");
  OutputDebugStringW(u"lone \xD800 surrogate");
  OutputDebugStringW(nullptr);
  EXPECT_EQ(GetLastError(), 1234u);  // debugger output never touches the last error
  // Six calls give four entries: the null pointers are skipped, but an empty string is still
  // delivered. A lone surrogate becomes "?" here, whereas Utf16ToUtf8 refuses the whole text.
  const std::vector<std::string> expected = {"09:05:03.007\t0x1a2c\tERR\tmessage\n", "", "wide \xC3\xA9\n",
                                             "lone ? surrogate"};
  EXPECT_EQ(seen, expected);

  // Without a sink the text goes nowhere; the old sink is handed back.
  DebugOutputSink mine = SetDebugOutputSink(nullptr);
  EXPECT_TRUE(static_cast<bool>(mine));
  OutputDebugStringA("dropped");
  EXPECT_EQ(seen.size(), expected.size());
  SetDebugOutputSink(std::move(previous));
}

// There is no expectation because an exception that escaped either call would itself fail the
// test. Both the narrow and the wide entry point are tried.
TEST(DebugOutput, ThrowingSinkDoesNotReachTheCaller) {
  DebugOutputSink previous = SetDebugOutputSink([](std::string_view) { throw std::runtime_error("sink"); });
  OutputDebugStringA("x");
  OutputDebugStringW(u"x");
  SetDebugOutputSink(std::move(previous));
}

}  // namespace
}  // namespace win
