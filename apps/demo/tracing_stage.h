// apps/demo/tracing_stage.h
//
// The demo's tracing stages: `zyn::demo::BringUpTracer` builds the chain the
// program traces through (tracer -> line formatter -> multiplexer -> one level
// filter per output -> rotating file channel and memory channel),
// `zyn::demo::TraceFromWorkers` writes records at several levels from several
// threads, and `zyn::demo::ShutDownTracer` takes the chain down again (which
// closes the trace files with their footer).
//
//   zyn::demo::TracingChain chain;
//   if (ZYN_SUCCEEDED(zyn::demo::BringUpTracer(*locator, plan, chain, step))) {
//     zyn::demo::TraceFromWorkers(chain.tracer.get(), workload);  zyn::demo::ShutDownTracer(*locator, chain); }
#pragma once

#include <cstdint>
#include <string>

#include "apps/demo/demo_locator.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/trace_channels/memory_channel.h"
#include "zyn/tracer/channel.h"
#include "zyn/tracer/level_filter.h"

namespace zyn::demo {

// zyn::demo::TracingPlan
//
// What the bring-up builds: the prefix pattern, and per output its level and
// its own settings.
struct TracingPlan {
  std::string pattern = "%X\t%I\t%p\t";
  // Rotating file channel.
  std::string folder;  // absolute; created when missing
  std::u16string filePrefix = u"trace_";
  uint32_t fileLevel = ITracer::tlDBG;
  uint64_t maxFileSize = 16 * 1024;     // a new file when the next record would not fit
  std::string headerText = "zyn demo";  // the banner's extra line
  // Memory channel.
  uint32_t memoryLevel = ITracer::tlIMP;
  uint32_t memorySize = 16 * 1024;  // the area, in bytes
};

// zyn::demo::TracingChain
//
// Every object of the chain, each with one reference. `tracer` is what the
// program traces into; the rest is kept for configuration and for the report.
struct TracingChain {
  objptr_t<ITracer> tracer;
  objptr_t<ITraceChannelHolder> holder;
  objptr_t<ITraceChannel> formatter;
  objptr_t<ITraceChannel> multiplexer;
  objptr_t<ITraceChannelList> outputs;
  objptr_t<TraceLevelFilter> fileOutput;
  objptr_t<TraceLevelFilter> memoryOutput;
  objptr_t<IMemoryChannelControl> memoryControl;
  // The memory channel itself (borrowed from memoryControl), for the report.
  MemoryChannel* memoryChannel = nullptr;
  // The level the tracer was given: that of the most verbose output.
  uint32_t tracerLevel = 0;
};

// zyn::demo::BringUpTracer()
//
// Builds the chain of `plan` through zynGetObjectFactory_Tracer, as the
// program's tracer bring-up does: multiplexer; formatter with the pattern and
// the multiplexer behind it; tracer with the formatter behind it; file
// channel and memory channel, each behind a level filter added to the
// multiplexer; the tracer's level set to
// the higher of the two output levels (the most verbose output decides what
// the tracer accepts at all). Registers the tracer with `locator`. On failure returns the failing call's result,
// names the step in `failedStep` and leaves `chain` empty.
[[nodiscard]] result_t BringUpTracer(DemoServiceLocator& locator, const TracingPlan& plan, TracingChain& chain,
                                     std::string& failedStep) noexcept;

// zyn::demo::Workload
//
// Each of `workers` threads writes `records` records. Record k (from 1) of
// worker w has the level kLevels[(k - 1) % 5] and the text
// WorkerRecordText(w, k, records).
struct Workload {
  static constexpr uint32_t kLevels[5] = {ITracer::tlERR, ITracer::tlWRN, ITracer::tlINF, ITracer::tlDBG,
                                          ITracer::tlPRN};
  uint32_t workers = 4;
  uint32_t records = 200;

  static uint32_t LevelOf(uint32_t record) noexcept { return kLevels[(record - 1) % 5]; }
  // How many records of one worker have a level at or below `threshold`.
  uint32_t CountUpTo(uint32_t threshold) const noexcept;
};

// zyn::demo::WorkerRecordText()
//
// "worker <w>: record <k> of <records>, <level name> example, checking
// mailbox item <k>", the level name that of Workload::LevelOf(k).
std::string WorkerRecordText(uint32_t worker, uint32_t record, uint32_t records);

// zyn::demo::TraceFromWorkers()
//
// Starts the workload's threads, each tracing its records into `tracer`
// with the trace statement, and waits for all of them.
void TraceFromWorkers(ITracer* tracer, const Workload& workload);

// zyn::demo::ShutDownTracer()
//
// Takes the chain down in the order that loses nothing: the locator forgets
// the tracer, the tracer its channel, the multiplexer its outputs; then every
// reference in `chain` is dropped. The last reference to the file channel
// closes the current trace file with its footer. Failures are written to
// standard error; none stops the shutdown.
void ShutDownTracer(DemoServiceLocator& locator, TracingChain& chain) noexcept;

}  // namespace zyn::demo
