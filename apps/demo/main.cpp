// apps/demo/main.cpp
//
// zyn_demo, the project's main job (scripts/demo builds and runs it). It
// brings the tracer up as the program does, traces from several threads, and
// shows and checks what the trace outputs hold; then the add-in's loader
// brings the whole host up and down and its trace file is shown; then, in a
// process of its own (the mail client's), the add-in's shared object is
// installed in the stand-in product, registered, found as the mail client
// finds it, loaded and connected, the product's process is started and the
// test messages are scanned end to end across the two processes. Each stage
// is one function.
//
//   zyn_demo [folder]   trace files go to `folder` (must be new or empty);
//                       without it, to a new folder under $ZYN_RUNTIME_DIR or /tmp.
//   zyn_demo --stage addin [folder]   runs the add-in stage alone (the mail
//                       client's process); with ZYN_DEMO_MEASURE=<count> it
//                       also measures messages per second end to end.
//   Exit code: 0 when every stage ran and every check passed, 1 when one
//   failed, 2 for a usage or folder error.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "apps/demo/addin_stage.h"
#include "apps/demo/demo_locator.h"
#include "apps/demo/host_stage.h"
#include "apps/demo/trace_report.h"
#include "apps/demo/tracing_stage.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/base/trace.h"
#include "zyn/tracer/formatter.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using zyn::demo::DemoServiceLocator;

// "0x80000046 (Invalid argument)"
std::string DescribeResult(zyn::result_t r) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) s.push_back(kDigits[(static_cast<uint32_t>(r) >> shift) & 0xF]);
  const zyn::ResultText text = zyn::GetResultCodeText(r);
  if (text.text != nullptr) s += " (" + std::string(text.text, text.length) + ")";
  return s;
}

void Stage(int number, const char* title) { std::cout << "\n[" << number << "] " << title << "\n"; }

// The folder the trace files go to: the one named on the command line (made
// absolute; it must be new or empty), else a new one under $ZYN_RUNTIME_DIR
// or /tmp. False, with the reason on standard error, when there is none.
bool PrepareTraceFolder(int argc, char** argv, std::string& folder) {
  std::error_code ec;
  if (argc > 2 || (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help"))) {
    std::cerr << "usage: zyn_demo [--stage addin] [folder]\n"
                 "  Brings the tracer up, traces from several threads and shows the trace files it\n"
                 "  wrote into `folder` (new or empty; default: a new folder under $ZYN_RUNTIME_DIR or /tmp),\n"
                 "  and runs the demo's further stages; with --stage addin only the add-in stage.\n";
    return false;
  }
  if (argc == 2) {
    const fs::path path = fs::absolute(argv[1], ec);
    if (ec || (fs::exists(path) && !fs::is_empty(path, ec)) || !(fs::create_directories(path, ec), !ec)) {
      std::cerr << "zyn_demo: " << argv[1] << " must be a new or empty folder" << (ec ? ": " + ec.message() : "")
                << "\n";
      return false;
    }
    folder = path.string();
    return true;
  }
  const char* runtime = std::getenv("ZYN_RUNTIME_DIR");
  const fs::path parent = runtime != nullptr && *runtime != '\0' ? fs::path(runtime) : fs::path("/tmp");
  // A runtime root made here is private (0700), as the stand-ins require.
  if (fs::create_directories(parent, ec) && parent != fs::path("/tmp"))
    fs::permissions(parent, fs::perms::owner_all, ec);
  std::string pattern = (fs::absolute(parent, ec) / "zyn-demo-XXXXXX").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (ec || mkdtemp(name.data()) == nullptr) {
    std::cerr << "zyn_demo: cannot make a folder for the trace files under " << parent.string() << "\n";
    return false;
  }
  folder = name.data();
  return true;
}

// Stage 1: the services the tracer classes ask the locator for.
bool StartServices(zyn::objptr_t<DemoServiceLocator>& locator) {
  Stage(1, "Starting the services the tracer needs");
  const zyn::result_t r = DemoServiceLocator::Create(locator);
  if (ZYN_FAILED(r)) {
    std::cout << "    could not create the service locator: " << DescribeResult(r) << "\n";
    return false;
  }
  std::cout << "    a service locator that hands out the memory allocator (the C heap)\n"
               "    and, once it is up, the tracer\n";
  return true;
}

// Stage 2: tracer -> formatter -> multiplexer -> filtered outputs.
bool StartTracing(DemoServiceLocator& locator, const zyn::demo::TracingPlan& plan, zyn::demo::TracingChain& chain) {
  Stage(2, "Bringing the tracer up");
  std::string step;
  const zyn::result_t r = zyn::demo::BringUpTracer(locator, plan, chain, step);
  if (ZYN_FAILED(r)) {
    std::cout << "    could not " << step << ": " << DescribeResult(r) << "\n";
    return false;
  }
  std::string shownPattern;
  for (char c : plan.pattern) shownPattern += c == '\t' ? std::string("\\t") : std::string(1, c);
  std::cout << "    tracer (level " << chain.tracerLevel << ", " << zyn::GetTraceLevelName(chain.tracerLevel)
            << ": the most verbose output decides what is traced at all)\n"
            << "      -> line formatter, prefix \"" << shownPattern << "\" (UTC time, thread id, level name)\n"
            << "      -> multiplexer, one level filter per output:\n"
            << "           level " << plan.fileLevel << " (" << zyn::GetTraceLevelName(plan.fileLevel)
            << ") -> rotating file channel: " << plan.folder << ", a new file every " << plan.maxFileSize / 1024
            << " KiB\n"
            << "           level " << plan.memoryLevel << " (" << zyn::GetTraceLevelName(plan.memoryLevel)
            << ") -> memory channel: the newest lines in a " << plan.memorySize / 1024
            << " KiB buffer that a process dump shows\n";
  return true;
}

// The names of the workload's levels from `low` to `high`, as "ERR, WRN".
std::string LevelNames(uint32_t low, uint32_t high) {
  std::string names;
  for (uint32_t level : zyn::demo::Workload::kLevels) {
    if (level < low || level > high) continue;
    if (!names.empty()) names += ", ";
    names += zyn::GetTraceLevelName(level);
  }
  return names;
}
std::string LevelNamesUpTo(uint32_t threshold) { return LevelNames(0, threshold); }

// Stage 3: records from the demo itself and from the worker threads.
void TraceRecords(zyn::ITracer* tracer, const zyn::demo::Workload& workload, zyn::demo::Expected& expected) {
  Stage(3, "Tracing from several threads");
  ZYN_TRACE(tracer, zyn::ITracer::tlIMP) << "demo: tracer is up, " << workload.workers << " workers start";
  std::cout << "    " << workload.workers << " worker threads, " << workload.records << " records each, levels "
            << LevelNames(0, UINT32_MAX) << " in turn\n";
  zyn::demo::TraceFromWorkers(tracer, workload);
  expected.lastStageMessage = "demo: all " + std::to_string(workload.workers) + " workers finished";
  ZYN_TRACE(tracer, zyn::ITracer::tlIMP) << expected.lastStageMessage;
  expected.stageRecords = 2;

  const uint32_t all = workload.workers * workload.records;
  const uint32_t toFile = workload.workers * workload.CountUpTo(expected.plan.fileLevel);
  const uint32_t toMemory = workload.workers * workload.CountUpTo(expected.plan.memoryLevel);
  const uint32_t tracerLevel = std::max(expected.plan.fileLevel, expected.plan.memoryLevel);
  std::cout << "    " << all << " trace statements: " << all - workload.workers * workload.CountUpTo(tracerLevel)
            << " refused by the tracer at once (" << LevelNames(tracerLevel + 1, UINT32_MAX)
            << " above its level; nothing formatted or allocated),\n"
            << "    " << toFile << " for the file output, " << toMemory << " of them ("
            << LevelNamesUpTo(expected.plan.memoryLevel) << ") also for the memory output; and "
            << expected.stageRecords << " records of the demo itself (IMP) for both\n";
}

// Stage 4: the memory buffer is copied while the channel lives; then the
// chain is taken down, which closes the current trace file with its footer.
zyn::demo::MemorySnapshot StopTracing(DemoServiceLocator& locator, zyn::demo::TracingChain& chain) {
  Stage(4, "Shutting the tracer down");
  zyn::demo::MemorySnapshot snapshot = zyn::demo::TakeMemorySnapshot(*chain.memoryChannel);
  zyn::demo::ShutDownTracer(locator, chain);
  std::cout << "    outputs removed and every tracer object released; the last trace file got its footer\n";
  return snapshot;
}

// The last stage: everything the demo made is gone again.
bool CheckEverythingReleased(zyn::objptr_t<DemoServiceLocator>& locator, uint32_t baseline) {
  Stage(9, "Checking that nothing was left behind");
  locator.reset();
  const uint32_t live = zyn::GetLiveObjectCount();
  std::cout << "    framework objects alive: " << live << " (before the demo: " << baseline << ")\n";
  if (live != baseline) std::cout << "    PROBLEM: objects were leaked\n";
  return live == baseline;
}

}  // namespace

constexpr char kAddinStageTitle[] =
    "Mail scanned end to end in two processes: the add-in in the mail client, the product in its own";

// Stage 8: the add-in in an installed product, as the mail client loads it,
// and the product's process it scans mail with.
bool RunAddin(const std::string& folder) {
  Stage(8, kAddinStageTitle);
  return zyn::demo::RunAddinStage(
      {.addin = ZYN_DEMO_ADDIN, .descriptor = ZYN_DEMO_DESCRIPTOR, .product = ZYN_DEMO_PRODUCT, .folder = folder},
      std::cout);
}

// Stage 8 of the whole demo runs in a process of its own, the mail client's
// ("zyn_demo --stage addin"), as on a machine: the framework that stage 7
// brought up in this process stays out of it. Its output goes to ours.
bool RunAddinInItsOwnProcess(const std::string& folder) {
  std::cout << "\n[8] " << kAddinStageTitle << "\n    (in the mail client's process: zyn_demo --stage addin)"
            << std::endl;
  std::error_code ec;
  std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  std::string stage = "--stage", addin = "addin", quiet = "--as-part", where = folder + "/mail_client";
  char* args[] = {self.data(), stage.data(), addin.data(), quiet.data(), where.data(), nullptr};
  pid_t child = -1;
  if (ec || posix_spawn(&child, self.c_str(), nullptr, nullptr, args, environ) != 0) {
    std::cout << "    PROBLEM: the mail client's process does not start\n";
    return false;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  zyn::demo::Expected expected;
  const bool addinOnly = argc >= 3 && std::string(argv[1]) == "--stage" && std::string(argv[2]) == "addin";
  if (addinOnly) {
    argv[2] = argv[0];
    argc -= 2;
    argv += 2;
  }
  // "--as-part": the stage runs for the whole demo, which prints the rest.
  const bool asPart = addinOnly && argc >= 2 && std::string(argv[1]) == "--as-part";
  if (asPart) {
    argv[1] = argv[0];
    --argc;
    ++argv;
  }
  if (!PrepareTraceFolder(argc, argv, expected.plan.folder)) return 2;
  if (asPart) {
    return zyn::demo::RunAddinStage({.addin = ZYN_DEMO_ADDIN,
                                     .descriptor = ZYN_DEMO_DESCRIPTOR,
                                     .product = ZYN_DEMO_PRODUCT,
                                     .folder = expected.plan.folder},
                                    std::cout)
               ? 0
               : 1;
  }
  if (addinOnly) {
    std::cout << "zyn demo: the add-in stage alone\n";
    const bool ok = RunAddin(expected.plan.folder);
    std::cout << "\n"
              << (ok ? "Demo stage finished: every check passed." : "Demo stage FAILED: see the problems above.")
              << "\nThe trace files stay in " << expected.plan.folder << "\n";
    return ok ? 0 : 1;
  }

  std::cout << "zyn demo: the tracer, its line formatter and the trace channels\n";
  const uint32_t baseline = zyn::GetLiveObjectCount();
  bool ok = false;
  zyn::objptr_t<DemoServiceLocator> locator;
  if (StartServices(locator)) {
    zyn::demo::TracingChain chain;
    if (StartTracing(*locator, expected.plan, chain)) {
      TraceRecords(chain.tracer.get(), expected.workload, expected);
      const zyn::demo::MemorySnapshot snapshot = StopTracing(*locator, chain);
      Stage(5, "The trace files");
      const bool filesOk = zyn::demo::ShowTraceFiles(expected, std::cout);
      Stage(6, "The memory channel, as a process dump would show it");
      const bool memoryOk = zyn::demo::ShowMemoryChannel(snapshot, expected, std::cout);
      ok = filesOk && memoryOk;
    }
  }
  if (locator) {
    Stage(7, "The whole host: the add-in's loader brings the framework up and down");
    ok = zyn::demo::RunHostStage(expected.plan.folder, std::cout) && ok;
  }
  ok = RunAddinInItsOwnProcess(expected.plan.folder) && ok;
  ok = CheckEverythingReleased(locator, baseline) && ok;

  std::cout << "\n"
            << (ok ? "Demo finished: every stage ran and every check passed." : "Demo FAILED: see the problems above.")
            << "\nThe trace files stay in " << expected.plan.folder << "\n";
  return ok ? 0 : 1;
}
