// platform/win/process/command_line.h
//
// `win::SplitCommandLine`: one UTF-16 command line split into arguments by the
// rules of the original platform's CommandLineToArgvW, for code that receives
// or builds a whole command line.
//
//   std::vector<std::u16string> argv = win::SplitCommandLine(u"agent.exe \"C:\\dump dir\\\\\" -v");
//   // {u"agent.exe", u"C:\\dump dir\\", u"-v"}
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace win {

// win::SplitCommandLine()
//
// The program name comes first: when the line starts with a quotation mark it
// runs to the next quotation mark (backslashes are plain characters there),
// otherwise to the first space or tab. The other arguments are separated by
// runs of spaces and tabs. In them, 2n backslashes before a quotation mark
// give n backslashes and the mark opens or closes a quoted part; 2n+1
// backslashes before it give n backslashes and a literal quotation mark;
// backslashes before anything else are plain; inside a quoted part spaces and
// tabs are plain, and two quotation marks give one literal mark and close the
// quoted part. An empty line gives the path of the running program (from
// /proc/self/exe) as the only argument.
std::vector<std::u16string> SplitCommandLine(std::u16string_view line);

}  // namespace win
