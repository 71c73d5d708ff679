/*
 * Checks the splitter against a table of command lines and expected arguments, then checks the
 * empty line apart, since its answer depends on the running program and not on the text.
 */
#include "platform/win/process/command_line.h"

#include <gtest/gtest.h>

namespace win {
namespace {

TEST(SplitCommandLine, Table) {
  struct Row {
    const char16_t* line;
    std::vector<std::u16string> args;
  };
  // The cases cover backslash runs before a mark, doubled marks, empty arguments, blanks at the
  // end and quotes left open. In the fifth row quotes in mid-word join text, so d"e f"g becomes
  // the single argument de fg.
  const Row rows[] = {
      {u"program.exe \"hello there.txt\"", {u"program.exe", u"hello there.txt"}},
      {u"program.exe \"C:\\Hello there.txt\"", {u"program.exe", u"C:\\Hello there.txt"}},
      {u"program.exe \"hello\\\"there\"", {u"program.exe", u"hello\"there"}},
      {u"program.exe \"hello\\\\\"", {u"program.exe", u"hello\\"}},
      {u"a.exe a\\\\\\b d\"e f\"g h", {u"a.exe", u"a\\\\\\b", u"de fg", u"h"}},
      {u"a.exe a\\\\\\\"b c d", {u"a.exe", u"a\\\"b", u"c", u"d"}},
      {u"a.exe a\\\\\\\\\"b c\" d e", {u"a.exe", u"a\\\\b c", u"d", u"e"}},
      {u"a.exe \"a\"\"b\" c", {u"a.exe", u"a\"b c"}},  // "" inside quotes: a mark, quoting ends
      {u"a.exe \"\"\"x y\"\"\"", {u"a.exe", u"\"x", u"y\""}},
      {u"a.exe \"\"", {u"a.exe", u""}},
      {u"a.exe \t  x\t\ty  ", {u"a.exe", u"x", u"y"}},
      {u"\"C:\\Program Files\\a.exe\" -v", {u"C:\\Program Files\\a.exe", u"-v"}},
      {u"\"C:\\dir\\\" x", {u"C:\\dir\\", u"x"}},  // no escapes in the program name
      {u"C:\\a\"b c", {u"C:\\a\"b", u"c"}},
      {u"\"unterminated name", {u"unterminated name"}},
      {u"a.exe \"open quote", {u"a.exe", u"open quote"}},
      {u"a.exe trailing\\", {u"a.exe", u"trailing\\"}},
  };
  for (const Row& row : rows) {
    // Narrowing unit by unit is enough for a label because the lines are plain ASCII.
    SCOPED_TRACE(std::string(row.line, row.line + std::char_traits<char16_t>::length(row.line)));
    EXPECT_EQ(SplitCommandLine(row.line), row.args);
  }
}

TEST(SplitCommandLine, EmptyLineNamesTheRunningProgram) {
  const std::vector<std::u16string> args = SplitCommandLine(u"");
  ASSERT_EQ(args.size(), 1u);
  // Only part of the path is compared, as the build folder varies; the test program's name must
  // contain this text.
  EXPECT_NE(args[0].find(u"platform_win_process_test"), std::u16string::npos);
}

}  // namespace
}  // namespace win
