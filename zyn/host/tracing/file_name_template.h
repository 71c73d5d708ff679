// zyn/host/tracing/file_name_template.h
//
// Expansion of trace file-name templates (`zyn::host::ExpandTraceFileNameTemplate`):
// "%d" the local date and time, "%n" a number, "%p" the process, "%t" the
// kind of file.
//
//   zyn::host::TraceFileNameContext c{1, 0, 1234, now};
//   r = zyn::host::ExpandTraceFileNameTemplate(zyn::make_range(t.data(), t.size()), c, out);  // "%p_%d.log" ->
//   "1234_03.03_14.05.log"
#pragma once

#include <cstdint>

#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/base/string.h"

namespace zyn::host {

// zyn::host::TraceFileNameContext
struct TraceFileNameContext {
  uint32_t kind = 0;    // "%t": 1 "TINY", 2 "MINI", 4 "FULL", 7 "_ALL", other kinds nothing
  uint32_t number = 0;  // "%n"
  int64_t process = 0;  // "%p"
  uint64_t time = 0;    // "%d": a Windows file time (UTC), shown in the local time of that moment
};

// zyn::host::MakeTraceFileNameContext()
//
// The context both file outputs expand with: kind 1, number 0, the current
// process id and the current system time.
TraceFileNameContext MakeTraceFileNameContext() noexcept;

// zyn::host::ExpandTraceFileNameTemplate()
//
// Copies `text` into `out` (replacing its content) character by character; a
// "%" makes the next character a code: "d" month "." day "_" hour "." minute
// of the local time (two zero-filled digits each), "n" the number in
// decimal, "p" the process value in decimal ("-" for a negative one), "t"
// the kind's name; any other character is written as it is ("%%" gives
// "%"); a "%" at the very end is dropped. 0; eOutOfMemory; the code of the
// time conversion's error (zyn::datetime) when the time cannot be shown.
[[nodiscard]] result_t ExpandTraceFileNameTemplate(range_t<const char16_t> text, const TraceFileNameContext& context,
                                                   wstring_t& out) noexcept;

}  // namespace zyn::host
