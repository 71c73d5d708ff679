/*
 * Builds a tracing chain from a plan, drives it from several threads and takes it apart again.
 * Records flow from the tracer through one formatter into a multiplexer, which hands them to two
 * level filters, one before a rotating file channel and one before a memory channel. The handles
 * gathered in the chain structure are the state that bring-up and shutdown share, and a bring-up
 * that stops halfway is undone by the same shutdown routine. Workers must have finished before
 * shutdown, since they trace through a plain pointer.
 */
#include "apps/demo/tracing_stage.h"

#include <algorithm>
#include <iostream>
#include <thread>
#include <vector>

#include "zyn/base/string.h"
#include "zyn/base/trace.h"
#include "zyn/modules/tracer/module.h"
#include "zyn/trace_files/file_channel.h"
#include "zyn/tracer/formatter.h"
#include "zyn/tracer/tracer.h"

namespace zyn::demo {
namespace {

// QueryInterface of `object` for T into `out`.
template <typename T>
[[nodiscard]] result_t Query(IObject* object, objptr_t<T>& out) noexcept {
  return object->QueryInterface(T::uuid, out.VoidRef());
}

// A UTF-8 text as the UTF-16 string the file channel's settings take.
[[nodiscard]] result_t ToUtf16(const std::string& text, wstring_t& out) noexcept {
  // Only the pointer type changes here, the bytes stay as they are. The range carries the length,
  // so no terminator is relied on.
  const auto* bytes = reinterpret_cast<const char8_t*>(text.data());
  return text::NarrowToUtf16(make_range(bytes, text.size()), out);
}

// Runs the bring-up; on failure `failedStep` names what failed.
result_t BuildChain(DemoServiceLocator& locator, const TracingPlan& plan, TracingChain& chain,
                    std::string& failedStep) {
  result_t r = sOk;
  // Captures r by reference and returns its current value, so r must hold the failing code before
  // this is called.
  auto fail = [&](const char* step) {
    failedStep = step;
    return r;
  };

  // The multiplexer, then one formatter in front of it: every output gets the
  // same prefix, built once per record.
  r = CreateObject(&zynGetObjectFactory_Tracer, &locator, tracer_clsid::kTraceChannelMultiplexer, chain.multiplexer);
  if (ZYN_FAILED(r)) return fail("create the channel multiplexer");
  r = Query(chain.multiplexer.get(), chain.outputs);
  if (ZYN_FAILED(r)) return fail("reach the multiplexer's channel list");

  r = CreateObject(&zynGetObjectFactory_Tracer, &locator, tracer_clsid::kTraceFormatter, chain.formatter);
  if (ZYN_FAILED(r)) return fail("create the line formatter");
  objptr_t<ITraceFormatter> formatter;
  r = Query(chain.formatter.get(), formatter);
  if (ZYN_FAILED(r)) return fail("reach the line formatter's settings");
  // An empty pattern skips the call, and the formatter keeps whatever format it was created with.
  if (!plan.pattern.empty()) {
    r = formatter->SetFormat(plan.pattern.c_str());
    if (ZYN_FAILED(r)) return fail("set the line prefix pattern");
  }
  r = formatter->SetChannel(chain.multiplexer.get());
  if (ZYN_FAILED(r)) return fail("put the multiplexer behind the formatter");

  // The tracer, with the formatter as its channel.
  r = CreateObject(&zynGetObjectFactory_Tracer, &locator, tracer_clsid::kTracer, chain.tracer);
  if (ZYN_FAILED(r)) return fail("create the tracer");
  r = Query(chain.tracer.get(), chain.holder);
  if (ZYN_FAILED(r)) return fail("reach the tracer's settings");
  r = chain.holder->SetChannel(chain.formatter.get());
  if (ZYN_FAILED(r)) return fail("put the formatter behind the tracer");

  // Output 1: the rotating file channel behind its level filter.
  objptr_t<IFileChannelCreator> creator;
  r = CreateObject(&zynGetObjectFactory_Tracer, &locator, tracer_clsid::kFileChannel, creator);
  if (ZYN_FAILED(r)) return fail("create the file channel's creator");
  FileChannelSettings settings;
  // The prefix is already UTF-16 and is taken as it is, while the folder is UTF-8 and needs a
  // conversion that can fail.
  settings.filePrefix = wstring_t(plan.filePrefix.c_str());
  r = ToUtf16(plan.folder, settings.folder);
  if (ZYN_FAILED(r)) return fail("convert the trace folder's name");
  settings.maxFileSize = plan.maxFileSize;
  settings.headerText = string_t(reinterpret_cast<const char8_t*>(plan.headerText.c_str()));
  // This local reference ends with the function. The chain stores only the filter built on the
  // channel, so no extra handle here delays the closing of the trace file at shutdown.
  objptr_t<ITraceChannel> fileChannel;
  r = creator->Create(&settings, fileChannel.Ref());
  if (ZYN_FAILED(r)) return fail("create the rotating file channel");
  r = TraceLevelFilter::Create(fileChannel.get(), plan.fileLevel, chain.fileOutput);
  if (ZYN_FAILED(r)) return fail("create the file output's level filter");
  r = chain.outputs->AddChannel(chain.fileOutput.get());
  if (ZYN_FAILED(r)) return fail("add the file output to the multiplexer");

  // Output 2: the memory channel behind its level filter.
  r = CreateObject(&zynGetObjectFactory_Tracer, &locator, tracer_clsid::kMemoryChannel, chain.memoryControl);
  if (ZYN_FAILED(r)) return fail("create the memory channel");
  // The area is sized before the channel joins the multiplexer, so no record can arrive ahead of
  // it.
  r = chain.memoryControl->SetSize(plan.memorySize);
  if (ZYN_FAILED(r)) return fail("size the memory channel");
  // The cast takes no reference: the pointer is valid only as long as memoryControl holds the
  // object.
  chain.memoryChannel = dynamic_cast<MemoryChannel*>(chain.memoryControl.get());
  if (chain.memoryChannel == nullptr) {
    // A failed cast yields no result code, and r still holds the success of SetSize. Without this
    // assignment fail would report success.
    r = eNoInterface;
    return fail("reach the memory channel's buffer");
  }
  objptr_t<ITraceChannel> memoryChannel;
  r = Query(chain.memoryControl.get(), memoryChannel);
  if (ZYN_FAILED(r)) return fail("reach the memory channel's channel interface");
  r = TraceLevelFilter::Create(memoryChannel.get(), plan.memoryLevel, chain.memoryOutput);
  if (ZYN_FAILED(r)) return fail("create the memory output's level filter");
  r = chain.outputs->AddChannel(chain.memoryOutput.get());
  if (ZYN_FAILED(r)) return fail("add the memory output to the multiplexer");

  // The tracer refuses at once what no output would write.
  chain.tracerLevel = std::max(plan.fileLevel, plan.memoryLevel);
  r = chain.holder->SetLevel(chain.tracerLevel);
  if (ZYN_FAILED(r)) return fail("set the tracer's level");

  // Registration comes last, so users of the locator never get a tracer whose chain is half built;
  // every earlier return leaves the locator untouched.
  locator.SetTracer(chain.tracer.get());
  return sOk;
}

// Counts from 1 because LevelOf subtracts 1: record 7 gives (7 - 1) % 5 = 1, which is tlWRN.
void RunWorker(ITracer* tracer, uint32_t worker, uint32_t records) {
  for (uint32_t k = 1; k <= records; ++k) {
    const uint32_t level = Workload::LevelOf(k);
    // This text must match WorkerRecordText character for character, as that function states what
    // a worker's record looks like. Change both together.
    ZYN_TRACE(tracer, level) << "worker " << worker << ": record " << k << " of " << records << ", "
                             << GetTraceLevelName(level) << " example, checking mailbox item " << k;
  }
}

// Writes a failed shutdown step to standard error.
void Report(const char* step, result_t r) {
  // Success is silent, so callers can pass a call's result straight in.
  if (ZYN_SUCCEEDED(r)) return;
  const ResultText text = GetResultCodeText(r);
  // The stream is set back to decimal after the code, because std::hex would otherwise stay in
  // force for later output. A null text is replaced by an empty literal.
  std::cerr << "zyn_demo: could not " << step << ": 0x" << std::hex << static_cast<uint32_t>(r) << std::dec << " ("
            << std::string_view(text.text != nullptr ? text.text : "", text.length) << ")\n";
}

}  // namespace

std::string WorkerRecordText(uint32_t worker, uint32_t record, uint32_t records) {
  return "worker " + std::to_string(worker) + ": record " + std::to_string(record) + " of " + std::to_string(records) +
         ", " + GetTraceLevelName(Workload::LevelOf(record)) + " example, checking mailbox item " +
         std::to_string(record);
}

uint32_t Workload::CountUpTo(uint32_t threshold) const noexcept {
  uint32_t n = 0;
  // Levels repeat every five records, so with 200 records each entry of kLevels occurs 40 times,
  // and the result is 40 for each entry at or below the threshold. Zero records give 0.
  for (uint32_t k = 1; k <= records; ++k) n += LevelOf(k) <= threshold ? 1 : 0;
  return n;
}

result_t BringUpTracer(DemoServiceLocator& locator, const TracingPlan& plan, TracingChain& chain,
                       std::string& failedStep) noexcept {
  result_t r = sOk;
  // The function is noexcept, so exceptions from strings or allocations are turned into result
  // codes here. The step name then becomes a general one, as the exact step is not known.
  try {
    r = BuildChain(locator, plan, chain, failedStep);
  } catch (const std::bad_alloc&) {
    failedStep = "build the tracing chain";
    r = eOutOfMemory;
  } catch (...) {
    failedStep = "build the tracing chain";
    r = eUnknownException;
  }
  // Releases whatever was built before the failure; r is kept, so the caller sees the original
  // error and not one from the cleanup.
  if (ZYN_FAILED(r)) ShutDownTracer(locator, chain);
  return r;
}

void TraceFromWorkers(ITracer* tracer, const Workload& workload) {
  std::vector<std::thread> threads;
  // Reserving up front keeps the vector from reallocating while threads are being started.
  threads.reserve(workload.workers);
  for (uint32_t w = 1; w <= workload.workers; ++w) threads.emplace_back(RunWorker, tracer, w, workload.records);
  // Joining all threads ensures that no worker still uses the tracer pointer after the return.
  // With zero workers both loops do nothing.
  for (std::thread& t : threads) t.join();
}

void ShutDownTracer(DemoServiceLocator& locator, TracingChain& chain) noexcept {
  locator.SetTracer(nullptr);
  // Each handle is tested first because a failed bring-up can leave any later part of the chain
  // empty.
  if (chain.holder) Report("detach the formatter from the tracer", chain.holder->SetChannel(nullptr));
  if (chain.outputs && chain.fileOutput) {
    Report("remove the file output", chain.outputs->RemoveChannel(chain.fileOutput.get()));
  }
  if (chain.outputs && chain.memoryOutput) {
    Report("remove the memory output", chain.outputs->RemoveChannel(chain.memoryOutput.get()));
  }
  // Drops the remaining references and also resets the borrowed memoryChannel pointer, so a memory
  // snapshot has to be taken before this point.
  chain = TracingChain{};
}

}  // namespace zyn::demo
