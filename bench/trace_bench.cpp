// bench/trace_bench.cpp
//
// What tracing costs: a trace statement the tracer refuses (its level is above
// the threshold), and records per second of 100-byte messages through
// tracer -> line formatter -> rotating file channel (also with the
// multiplexer and a level filter in between, as the tracer bring-up builds
// the chain) and through the asynchronous file channel, from 1 and 8
// threads; beside each the same
// workload through spdlog (basic file sink, async logger), so the ratios come
// from one run on one machine. The files go to a temporary folder that is
// removed at the end.
//
//   build/<dir>/bench/trace_bench --benchmark_filter=Refused
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "testing/fuzzing.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/base/trace.h"
#include "zyn/modules/tracer/module.h"
#include "zyn/trace_files/file_channel.h"
#include "zyn/trace_files/file_channel_ex.h"
#include "zyn/tracer/channel.h"
#include "zyn/tracer/level_filter.h"
#include "zyn/tracer/tracer.h"

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Shared set-up.

// The folder every benchmark writes into; made in main, removed at the end.
fs::path g_folder;
// Distinct file names for the benchmarks that make their own file.
std::atomic<uint32_t> g_fileNumber{0};

fs::path NextFilePath(const char* stem) {
  return g_folder / (std::string(stem) + "_" + std::to_string(g_fileNumber.fetch_add(1)) + ".log");
}

// Removes what a benchmark wrote (a run writes hundreds of megabytes) once
// its objects are released; the folder itself stays for the next one.
void ClearFolder() {
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(g_folder, ec)) fs::remove_all(entry.path(), ec);
}

// The message of every accepted record: exactly 100 bytes.
const std::string& Message() {
  static const std::string message = [] {
    std::string m = "mail scan: item 0000042 of folder Inbox checked, 3 attachments, no findings, verdict clean";
    m.resize(100, '.');
    return m;
  }();
  return message;
}

// The prefix pattern both libraries use: UTC time with milliseconds, thread
// id, level name (spdlog's %t is the thread id, %l the level name).
constexpr char kZynPattern[] = "%X\t%I\t%p\t";
constexpr char kSpdlogPattern[] = "%H:%M:%S.%e\t%t\t%l\t%v";

void Check(zyn::result_t r, const char* what) {
  if (ZYN_FAILED(r)) {
    std::fprintf(stderr, "trace_bench: %s failed: 0x%08x\n", what, static_cast<unsigned>(r));
    std::abort();
  }
}

// One tracer -> formatter -> `output` chain, with `level` as the tracer's
// threshold. With `multiplex`, a multiplexer and a level filter stand between
// the formatter and the output, as the tracer bring-up builds it.
struct ZynChain {
  // The service locator the tracer classes need: it answers the allocator.
  zyn::objptr_t<zyn::IAllocator> allocator;
  std::unique_ptr<zyn::fuzzing::FixedLocator> locator;
  zyn::objptr_t<zyn::ITracer> tracer;

  void Build(zyn::ITraceChannel* output, uint32_t level, bool multiplex) {
    Check(zyn::MallocAllocator::Create(allocator), "creating the allocator");
    locator = std::make_unique<zyn::fuzzing::FixedLocator>(allocator.get(), nullptr);
    zyn::objptr_t<zyn::ITraceChannel> formatter;
    Check(zyn::CreateObject(&zynGetObjectFactory_Tracer, locator.get(), zyn::tracer_clsid::kTraceFormatter, formatter),
          "creating the formatter");
    zyn::objptr_t<zyn::ITraceFormatter> formatterSettings;
    Check(formatter->QueryInterface(zyn::ITraceFormatter::uuid, formatterSettings.VoidRef()), "formatter settings");
    Check(formatterSettings->SetFormat(kZynPattern), "setting the pattern");
    if (multiplex) {
      zyn::objptr_t<zyn::ITraceChannel> multiplexer;
      Check(zyn::CreateObject(&zynGetObjectFactory_Tracer, locator.get(), zyn::tracer_clsid::kTraceChannelMultiplexer,
                              multiplexer),
            "creating the multiplexer");
      zyn::objptr_t<zyn::ITraceChannelList> list;
      Check(multiplexer->QueryInterface(zyn::ITraceChannelList::uuid, list.VoidRef()), "multiplexer list");
      zyn::objptr_t<zyn::TraceLevelFilter> filter;
      Check(zyn::TraceLevelFilter::Create(output, zyn::ITracer::tlANY, filter), "creating the level filter");
      Check(list->AddChannel(filter.get()), "adding the output");
      Check(formatterSettings->SetChannel(multiplexer.get()), "multiplexer behind the formatter");
    } else {
      Check(formatterSettings->SetChannel(output), "output behind the formatter");
    }
    Check(zyn::CreateObject(&zynGetObjectFactory_Tracer, locator.get(), zyn::tracer_clsid::kTracer, tracer),
          "creating the tracer");
    zyn::objptr_t<zyn::ITraceChannelHolder> holder;
    Check(tracer->QueryInterface(zyn::ITraceChannelHolder::uuid, holder.VoidRef()), "tracer settings");
    Check(holder->SetLevel(level), "setting the level");
    Check(holder->SetChannel(formatter.get()), "formatter behind the tracer");
  }

  void Reset() {
    tracer.reset();
    locator.reset();
    allocator.reset();
  }
};

// A rotating file channel into the benchmark folder. Files of 256 MiB, at
// most two kept, so a long run does not fill the disk.
zyn::objptr_t<zyn::ITraceChannel> OpenFileChannel() {
  zyn::FileChannelSettings settings;
  settings.filePrefix = zyn::wstring_t(u"zyn_file_");
  const std::string folder = g_folder.string();
  Check(zyn::text::NarrowToUtf16(zyn::make_range(reinterpret_cast<const char8_t*>(folder.data()), folder.size()),
                                 settings.folder),
        "converting the folder");
  settings.maxFileSize = 256ull << 20;
  settings.maxFileCount = 2;
  zyn::objptr_t<zyn::ITraceChannel> channel;
  Check(zyn::FileChannel::Open(settings, channel), "opening the file channel");
  return channel;
}

// An asynchronous file channel on a new file in the benchmark folder.
zyn::objptr_t<zyn::ITraceChannel> OpenAsyncChannel() {
  const std::string path = NextFilePath("zyn_async").string();
  zyn::wstring_t wide;
  Check(zyn::text::NarrowToUtf16(zyn::make_range(reinterpret_cast<const char8_t*>(path.data()), path.size()), wide),
        "converting the path");
  zyn::objptr_t<zyn::ITraceChannel> channel;
  Check(zyn::FileChannelEx::Create(wide.c_str(), nullptr, {}, channel), "opening the asynchronous channel");
  return channel;
}

// The chain a benchmark run uses; Setup and Teardown run once per run, so
// every thread of a multi-threaded run traces into the same chain.
ZynChain g_zyn;
std::shared_ptr<spdlog::logger> g_spdlog;

// ---------------------------------------------------------------------------
// A refused statement: the tracer's threshold is ERR (300), the statement's
// level DBG (800).

void SetupZynRefused(const benchmark::State&) {
  zyn::objptr_t<zyn::ITraceChannel> channel = OpenFileChannel();
  g_zyn.Build(channel.get(), zyn::ITracer::tlERR, false);
}
void TeardownZyn(const benchmark::State&) {
  g_zyn.Reset();  // the last reference writes out what is queued and closes the file
  ClearFolder();
}

void BM_Zyn_RefusedStatement(benchmark::State& state) {
  zyn::ITracer* tracer = g_zyn.tracer.get();
  uint32_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tracer);  // the tracer is an opaque pointer, as in real code
    ZYN_TRACE(tracer, zyn::ITracer::tlDBG) << "item " << i << " checked";
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Zyn_RefusedStatement)->Setup(SetupZynRefused)->Teardown(TeardownZyn);

void SetupSpdlogRefused(const benchmark::State&) {
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(NextFilePath("spdlog_refused").string(), true);
  g_spdlog = std::make_shared<spdlog::logger>("refused", std::move(sink));
  g_spdlog->set_level(spdlog::level::err);
}
void ReleaseSpdlog() {
  if (g_spdlog) g_spdlog->flush();
  g_spdlog.reset();
}
void TeardownSpdlog(const benchmark::State&) {
  ReleaseSpdlog();
  ClearFolder();
}

void BM_Spdlog_RefusedStatement(benchmark::State& state) {
  spdlog::logger* logger = g_spdlog.get();
  uint32_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(logger);
    logger->debug("item {} checked", i);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Spdlog_RefusedStatement)->Setup(SetupSpdlogRefused)->Teardown(TeardownSpdlog);

// ---------------------------------------------------------------------------
// Accepted records of 100 bytes.

void ZynRecords(benchmark::State& state) {
  zyn::ITracer* tracer = g_zyn.tracer.get();
  const std::string_view message = Message();
  for (auto _ : state) {
    ZYN_TRACE(tracer, zyn::ITracer::tlINF) << message;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(message.size()));
}

void SetupZynFile(const benchmark::State&) {
  zyn::objptr_t<zyn::ITraceChannel> channel = OpenFileChannel();
  g_zyn.Build(channel.get(), zyn::ITracer::tlANY, false);
}
void SetupZynFileMultiplexed(const benchmark::State&) {
  zyn::objptr_t<zyn::ITraceChannel> channel = OpenFileChannel();
  g_zyn.Build(channel.get(), zyn::ITracer::tlANY, true);
}
void SetupZynAsync(const benchmark::State&) {
  zyn::objptr_t<zyn::ITraceChannel> channel = OpenAsyncChannel();
  g_zyn.Build(channel.get(), zyn::ITracer::tlANY, false);
}

void BM_Zyn_FileChannel(benchmark::State& state) { ZynRecords(state); }
BENCHMARK(BM_Zyn_FileChannel)->Setup(SetupZynFile)->Teardown(TeardownZyn)->UseRealTime()->Threads(1)->Threads(8);

// The same with the multiplexer and a level filter in between, as the
// program's tracer bring-up builds the chain.
void BM_Zyn_FileChannelMultiplexed(benchmark::State& state) { ZynRecords(state); }
BENCHMARK(BM_Zyn_FileChannelMultiplexed)
    ->Setup(SetupZynFileMultiplexed)
    ->Teardown(TeardownZyn)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(8);

void BM_Zyn_AsyncChannel(benchmark::State& state) { ZynRecords(state); }
BENCHMARK(BM_Zyn_AsyncChannel)->Setup(SetupZynAsync)->Teardown(TeardownZyn)->UseRealTime()->Threads(1)->Threads(8);

void SpdlogRecords(benchmark::State& state) {
  spdlog::logger* logger = g_spdlog.get();
  const std::string_view message = Message();
  for (auto _ : state) {
    logger->info(message);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(message.size()));
}

void SetupSpdlogFile(const benchmark::State&) {
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(NextFilePath("spdlog_file").string(), true);
  g_spdlog = std::make_shared<spdlog::logger>("file", std::move(sink));
  g_spdlog->set_pattern(kSpdlogPattern, spdlog::pattern_time_type::utc);
  g_spdlog->set_level(spdlog::level::trace);
}

void SetupSpdlogAsync(const benchmark::State&) {
  spdlog::init_thread_pool(8192, 1);
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(NextFilePath("spdlog_async").string(), true);
  g_spdlog = std::make_shared<spdlog::async_logger>("async", std::move(sink), spdlog::thread_pool(),
                                                    spdlog::async_overflow_policy::block);
  g_spdlog->set_pattern(kSpdlogPattern, spdlog::pattern_time_type::utc);
  g_spdlog->set_level(spdlog::level::trace);
}
void TeardownSpdlogAsync(const benchmark::State&) {
  ReleaseSpdlog();
  spdlog::shutdown();  // ends the pool's thread after the queue is written
  ClearFolder();
}

void BM_Spdlog_BasicFileSink(benchmark::State& state) { SpdlogRecords(state); }
BENCHMARK(BM_Spdlog_BasicFileSink)
    ->Setup(SetupSpdlogFile)
    ->Teardown(TeardownSpdlog)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(8);

void BM_Spdlog_AsyncLogger(benchmark::State& state) { SpdlogRecords(state); }
BENCHMARK(BM_Spdlog_AsyncLogger)
    ->Setup(SetupSpdlogAsync)
    ->Teardown(TeardownSpdlogAsync)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(8);

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  std::string pattern = (fs::temp_directory_path() / "zyn-trace-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("trace_bench: mkdtemp");
    return 1;
  }
  g_folder = pattern;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_folder, ec);
  return 0;
}
