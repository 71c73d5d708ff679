// apps/demo/trace_report.h
//
// What the demo shows and checks after tracing: the trace files the rotating
// file channel wrote (`zyn::demo::ShowTraceFiles`: path, banner, lines,
// footer) and the memory channel's buffer as a process dump would show it
// (`zyn::demo::TakeMemorySnapshot`, `zyn::demo::ShowMemoryChannel`). Each
// check compares what was written with what the workload traced.
//
//   zyn::demo::MemorySnapshot snapshot = zyn::demo::TakeMemorySnapshot(*chain.memoryChannel);
//   bool ok = zyn::demo::ShowTraceFiles(expected, std::cout) && zyn::demo::ShowMemoryChannel(snapshot, expected,
//   std::cout);
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "apps/demo/tracing_stage.h"
#include "zyn/trace_channels/memory_channel.h"

namespace zyn::demo {

// zyn::demo::Expected
//
// What the outputs must hold: the workload, the plan the chain was built
// from, and the records the demo itself wrote (each at tlIMP, text beginning
// "demo: "), the last of which must be the newest line of the memory channel.
struct Expected {
  Workload workload;
  TracingPlan plan;
  uint32_t stageRecords = 0;
  std::string lastStageMessage;
};

// zyn::demo::TraceLine
//
// One trace line split at its prefix "HH:MM:SS.mmm\t0x<thread>\t<LVL>\t".
struct TraceLine {
  std::string_view time;
  std::string_view thread;
  std::string_view level;
  std::string_view message;
};

// zyn::demo::ParseTraceLine()
//
// Splits `line` (without its line end) by the default prefix pattern; false
// when it does not have that shape.
bool ParseTraceLine(std::string_view line, TraceLine& out) noexcept;

// zyn::demo::ShowTraceFiles()
//
// Lists the trace files of `expected.plan` in the order they were written
// and prints for each its path, size, banner, line count, first and last
// lines and footer to `out`; then checks that every file has a banner, a
// footer, whole lines only, no zero bytes and at most maxFileSize bytes, and
// that every record that passed the file output's filter is in the files
// once, in order per worker, under its level name, and nothing else is.
// Returns whether all checks passed (each failure is printed).
bool ShowTraceFiles(const Expected& expected, std::ostream& out);

// zyn::demo::MemorySnapshot
//
// A copy of a memory channel's buffer (64-byte header, then the area) with
// its write position and the address of the channel it came from.
struct MemorySnapshot {
  std::vector<uint8_t> buffer;
  uint32_t position = 0;
  const void* channel = nullptr;
};

// zyn::demo::TakeMemorySnapshot()
//
// Copies the buffer of `channel` (under its lock).
MemorySnapshot TakeMemorySnapshot(MemoryChannel& channel);

// zyn::demo::ShowMemoryChannel()
//
// Prints the header, the use of the area and the oldest and newest kept
// lines of `snapshot`, and checks the header's marker and address, the end
// marker after the newest line, that every whole line passed the memory
// output's filter, that each worker's kept records are the newest ones it
// traced, and that the newest line is expected.lastStageMessage. Returns
// whether all checks passed.
bool ShowMemoryChannel(const MemorySnapshot& snapshot, const Expected& expected, std::ostream& out);

}  // namespace zyn::demo
