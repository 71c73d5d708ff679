// zyn/host/tracing/file_name_template.cpp
#include "zyn/host/tracing/file_name_template.h"

#include <string>

#include "platform/win/system/clock.h"
#include "platform/win/system/file_time.h"
#include "platform/win/system/process.h"
#include "zyn/base/exception.h"
#include "zyn/datetime/datetime.h"

namespace zyn::host {
namespace {

// Builds a trace file name from a template by copying plain characters and replacing each "%" and
// the character after it with a value from a context. The context is filled beforehand with the
// process id and the current time, so expanding several templates with one context gives them the
// same time.
void AppendAscii(wstring_t& out, const std::string& text) {
  for (char c : text) out.push_back(static_cast<char16_t>(c));
}

void AppendTwoDigits(wstring_t& out, uint32_t value) {
  // Only the last two digits are kept: 7 gives "07" and 123 gives "23".
  out.push_back(static_cast<char16_t>(u'0' + (value / 10) % 10));
  out.push_back(static_cast<char16_t>(u'0' + value % 10));
}

}  // namespace

TraceFileNameContext MakeTraceFileNameContext() noexcept {
  win::FILETIME now{};
  win::GetSystemTimeAsFileTime(&now);
  TraceFileNameContext c;
  c.kind = 1;
  c.number = 0;
  c.process = win::GetCurrentProcessId();
  c.time = win::FileTimeToUint64(now);
  return c;
}

result_t ExpandTraceFileNameTemplate(range_t<const char16_t> text, const TraceFileNameContext& context,
                                     wstring_t& out) noexcept {
  try {
    // Earlier content is discarded, so `text` must not view the storage of `out`. After a failure
    // `out` may hold a partial name.
    out.resize(0);
    for (size_t i = 0; i < text.size(); ++i) {
      const char16_t c = text[i];
      if (c != u'%') {
        out.push_back(c);
        continue;
      }
      if (++i == text.size()) break;  // a "%" at the very end is dropped
      switch (text[i]) {
        case u'd': {
          bool daylight = false;
          // The stored time is UTC and the name shows local time: 7 March, 09:05 gives
          // "03.07_09.05". Without year or seconds, names from the same minute are equal.
          const win::SYSTEMTIME st = datetime::UtcToLocalSystemTime(win::Uint64ToFileTime(context.time), daylight);
          AppendTwoDigits(out, st.wMonth);
          out.push_back(u'.');
          AppendTwoDigits(out, st.wDay);
          out.push_back(u'_');
          AppendTwoDigits(out, st.wHour);
          out.push_back(u'.');
          AppendTwoDigits(out, st.wMinute);
          break;
        }
        case u'n':
          AppendAscii(out, std::to_string(context.number));
          break;
        case u'p':
          AppendAscii(out, std::to_string(context.process));
          break;
        case u't': {
          // Another kind, such as 3, adds nothing to the name.
          const char16_t* name = context.kind == 1   ? u"TINY"
                                 : context.kind == 2 ? u"MINI"
                                 : context.kind == 4 ? u"FULL"
                                 : context.kind == 7 ? u"_ALL"
                                                     : u"";
          out.append(name, std::char_traits<char16_t>::length(name));
          break;
        }
        default:
          // The "%" is dropped and the character kept, so "%%" gives "%" and "%x" gives "x".
          out.push_back(text[i]);
          break;
      }
    }
    return sOk;
  } catch (...) {
    return ManageException();
  }
}

}  // namespace zyn::host
