/*
 * Splits a UTF-16 command line in one pass from left to right. The program name is taken first
 * under its own simpler quoting rule, then a loop skips blanks and gathers one argument at a time,
 * the index i carrying the position through both stages. The result has at least one entry, even
 * for an empty line.
 */
#include "platform/win/process/command_line.h"

#include <unistd.h>

#include <climits>

#include "platform/win/core/utf8.h"

namespace win {
namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string RunningProgram() {
  char path[PATH_MAX];
  // readlink writes no terminator, so the text is bounded by the returned count. On failure the
  // name is empty.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::u16string();
  return Utf8ToUtf16Lossy(std::string_view(path, static_cast<size_t>(n)));
}

}  // namespace

std::vector<std::u16string> SplitCommandLine(std::u16string_view line) {
  std::vector<std::u16string> args;
  if (line.empty()) {
    args.push_back(RunningProgram());
    return args;
  }
  size_t i = 0;
  std::u16string program;
  if (line[0] == u'"') {
    const size_t close = line.find(u'"', 1);
    program =
        std::u16string(line.substr(1, close == std::u16string_view::npos ? std::u16string_view::npos : close - 1));
    i = close == std::u16string_view::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && !IsBlank(line[i])) program += line[i++];
  }
  args.push_back(std::move(program));

  while (true) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size()) break;
    std::u16string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !IsBlank(line[i]))) {
      if (line[i] == u'\\') {
        // The run is counted before anything is written, because its meaning depends on what
        // follows: three backslashes and a quotation mark give one backslash and a literal mark,
        // while three before a letter stay three.
        size_t n = 0;
        while (i < line.size() && line[i] == u'\\') {
          ++n;
          ++i;
        }
        if (i < line.size() && line[i] == u'"') {
          arg.append(n / 2, u'\\');
          if (n % 2 == 1) {
            arg += u'"';
            ++i;
          }
          // An even count leaves the mark to the quote handling below.
        } else {
          arg.append(n, u'\\');
        }
      } else if (line[i] == u'"') {
        // In "a""b" c the second mark meets a third, so one mark is kept and quoting ends.
        if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
          arg += u'"';
          quoted = false;
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace win
