// The two-process road of the legacy remote layer: a framework null call from
// this process to a TestService that a second process publishes through the
// remote API table (entry 0 DVInitialize, entry 6; reached here by entry 37
// and the connection access's GetServiceLocator), carried as legacy calls
// over the RPC runtime stand-in. Beside it, between the same two processes: a
// raw 64-byte socketpair ping-pong, blocking or spinning the same bounded
// time as the runtime's wait (SetRpcSpinMicroseconds, both sides), and a gRPC
// unary call over a Unix socket. Then IMailScanner::Scan over the legacy road
// of a message with 10 attachments of 100 KiB (the server's scanner reads them
// back through this process's mail model) beside a raw socket stream of the
// same bytes.
//
// The server is this program started again with "--serve <grpc socket>",
// with its control socket at descriptor 3, the raw socket at 4 and the raw
// stream's at 5; both
// processes share a fresh runtime root (ZYN_RUNTIME_DIR). The argument of the
// legacy and raw benchmarks is the spin in microseconds of every wait on both
// sides (0: block at once; 20 is the runtime's default). Latency benchmarks
// report the mean round trip (time per iteration), `p50_us`, `p99_us` and
// `cpu_us_per_call` (processor time of both processes per call);
// BM_LegacyBackToBack makes 100 calls per iteration without a clock read
// between them and reports `us_per_call`; BM_Paired interleaves the raw round
// trip, the null call and the gRPC call and reports their ratios.
//
//   bench/legacy_road_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/two_process.h"
#include "legacy_road_bench.grpc.pb.h"
#include "platform/win/rpc/rpc.h"
#include "plugins/mail_model/mail_model.h"
#include "plugins/mail_records/mail_records.h"
#include "plugins/mail_remoting/mail_proxy_stubs.h"
#include "plugins/mail_remoting/testing/scripted_scanner.h"
#include "zyn/base/null_tracer.h"
#include "zyn/legacy/api/remote_api.h"
#include "zyn/legacy/remote_api/remote_api_layer.h"
#include "zyn/registries/module_meta_info_provider.h"
#include "zyn/remoting/connection/testing/connection_pair.h"
#include "zyn/remoting/testing/remoting_fakes.h"

extern char** environ;

namespace {

constexpr uint8_t kIdentifier[16] = {0x51, 0x48, 0x2D, 0x72, 0x6F, 0x61, 0x64, 0x2D,
                                     0x62, 0x65, 0x6E, 0x63, 0x68, 0x2D, 0x30, 0x31};
constexpr const char* kRootName = "legacy_road_bench_root";
constexpr size_t kRawSize = 64;
constexpr int kControlFd = 3;
constexpr int kRawFd = 4;
constexpr int kStreamFd = 5;
// The scanned message: 10 attachments of 100 KiB, read in 64 KiB chunks.
constexpr size_t kAttachments = 10;
constexpr size_t kAttachmentSize = 100u << 10;
constexpr uint32_t kChunk = 64u << 10;
constexpr size_t kMessageBytes = kAttachments * kAttachmentSize;

using zyn::objptr_t;
using zyn::result_t;
using zyn::remoting::testing::ITestService;

// This process's legacy layer, started through the remote API table with a
// framework locator that serves a TestService and knows the mail interfaces'
// proxies and stubs and the mail records: publishes it (the server) or reaches
// the other process's (the caller). One per process (the layer is the
// process's); one thread at a time.
class LegacyEnd {
 public:
  LegacyEnd() {
    m_typesLocator.objects[zyn::IAllocator::uuid] = &m_allocator;
    m_typesLocator.objects[zyn::ITracer::uuid] = static_cast<zyn::ITracer*>(&m_tracer);
    (void)zyn::registries::ModuleMetaInfoProvider::Create(&m_typesLocator, GetMailMetaInfoModuleTable(),
                                                          zyn::IMetaInfoRegistry::uuid, m_types.VoidRef());
    for (const auto& row : plugins::mail::MailRemotingFactoryTable()) m_rows.push_back(row);
    for (const auto& row : plugins::mail::GenericRemotingFactoryTable()) m_rows.push_back(row);
    m_side = std::make_unique<zyn::remoting::testing::ConnectionSide>(
        &m_allocator, &m_tracer, zyn::make_range(m_rows.data(), m_rows.size()), m_types.get());
    (void)zyn::legacy::GetDravelRemoteApi(&m_api, sizeof m_api);
  }
  ~LegacyEnd() { Stop(); }

  // This process's locator also answers `iid` with `object` (borrowed).
  void Serve(zyn::iid_t iid, zyn::IObject* object) { m_side->Serve(iid, object); }

  // Entry 0 (the server starts too); the legacy code, 0 on success.
  zyn::legacy::legacy_result_t Start() {
    const zyn::legacy::DravelInitContext context{{0, 0, 0}, &m_side->locator, 0};
    const auto r = m_api.Get<zyn::legacy::DVInitializeFn>(zyn::legacy::kDVInitialize)(kIdentifier, 0, &context);
    m_started = r <= 2;
    return m_started ? 0 : r;
  }
  // Entry 6 for this process's root, shaped as an object of the core (only
  // such objects can be public) with a system table of its own.
  zyn::legacy::legacy_result_t Publish(const char* name) {
    static void (*system[1])() = {};
    m_root.system = system;
    zyn::legacy::LayerPublicObjects().AcceptSystemTables({system, nullptr, nullptr});
    const auto r = m_api.Get<zyn::legacy::DVRegisterObjectFn>(zyn::legacy::kDVRegisterObject)(name, &m_root);
    return r <= 2 ? 0 : r;
  }
  // Entry 37 for `name`, the publisher's locator over the session, and its
  // TestService and IMailScanner (kept).
  result_t Reach(const char* name) {
    const auto r = m_api.Get<zyn::legacy::DVGetConnectionByObjectNameFn>(zyn::legacy::kDVGetConnectionByObjectName)(
        0xFFFFFFFFu, name, m_access.Ref());
    if (r > 2) return static_cast<result_t>(r);
    if (const result_t got = m_access->GetServiceLocator(m_peer.Ref()); ZYN_FAILED(got)) return got;
    if (const result_t got = m_peer->GetInterface(ITestService::uuid, 0, m_service.VoidRef()); ZYN_FAILED(got)) {
      return got;
    }
    return m_peer->GetInterface(plugins::mail::IMailScanner::uuid, 0, m_scanner.VoidRef());
  }
  ITestService& service() { return *m_service; }
  plugins::mail::IMailScanner& scanner() { return *m_scanner; }

  // Drops what Reach kept, then entries 3 and 1.
  void Stop() {
    m_scanner.reset();
    m_service.reset();
    m_peer.reset();
    m_access.reset();
    if (!m_started) return;
    m_started = false;
    (void)m_api.Get<zyn::legacy::DVStopServerFn>(zyn::legacy::kDVStopServer)();
    (void)m_api.Get<zyn::legacy::DVDeinitializeFn>(zyn::legacy::kDVDeinitialize)();
  }

 private:
  zyn::remoting::testing::HeapAllocator m_allocator;
  zyn::NullTracer m_tracer;
  zyn::remoting::TableLocator m_typesLocator;
  objptr_t<zyn::IMetaInfoRegistry> m_types;
  std::vector<zyn::remoting::PSFactoryTableEntry> m_rows;
  std::unique_ptr<zyn::remoting::testing::ConnectionSide> m_side;
  zyn::legacy::DravelRemoteApi m_api{};
  struct {
    const void* methods = nullptr;
    const void* system = nullptr;
  } m_root;
  bool m_started = false;
  objptr_t<zyn::legacy::IZynOverDravelConnectionAccess> m_access;
  objptr_t<zyn::IServiceLocator> m_peer;
  objptr_t<ITestService> m_service;
  objptr_t<plugins::mail::IMailScanner> m_scanner;
};

// One line from `fd` (without its newline); false at end of stream.
bool ReadLine(int fd, std::string* line) {
  line->clear();
  char c = 0;
  while (true) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
    line->push_back(c);
  }
}

bool WriteLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// ---------------------------------------------------------------- server side

class EchoService final : public zyn_bench::Echo::Service {
 public:
  grpc::Status Call(grpc::ServerContext*, const zyn_bench::Blob* request, zyn_bench::Blob* reply) override {
    reply->set_data(request->data());
    return grpc::Status::OK;
  }
};

// The raw stream's peer: reads kMessageBytes, answers one byte, until the
// other end closes.
void SinkLoop(int fd) {
  std::vector<uint8_t> buffer(kChunk);
  while (true) {
    for (size_t left = kMessageBytes; left > 0;) {
      const ssize_t n = ::read(fd, buffer.data(), std::min<size_t>(left, buffer.size()));
      if (n <= 0) return;
      left -= static_cast<size_t>(n);
    }
    if (::send(fd, "k", 1, MSG_NOSIGNAL) != 1) return;
  }
}

// Publishes the TestService and a scanner that reads every attachment under
// kRootName, serves gRPC on `grpc_socket`, the raw echo on kRawFd and the raw
// stream's sink on kStreamFd; "spin <us>" on the control socket sets the wait
// of both the runtime and the raw echo, "read" answers the bytes the scanner
// read in its last scan. Ends when the control socket closes.
int Serve(const char* grpc_socket) {
  std::atomic<uint32_t> spin{20};
  plugins::mail::testing::ScriptedScanner scanner;
  scanner.script.chunk = kChunk;
  LegacyEnd layer;
  layer.Serve(plugins::mail::IMailScanner::uuid, &scanner);
  if (const auto r = layer.Start(); r != 0) {
    (void)WriteLine(kControlFd, "error start " + std::to_string(r));
    return 2;
  }
  if (const auto r = layer.Publish(kRootName); r != 0) {
    (void)WriteLine(kControlFd, "error publish " + std::to_string(r));
    return 3;
  }
  EchoService service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string("unix:") + grpc_socket, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    (void)WriteLine(kControlFd, "error grpc");
    return 4;
  }
  std::thread raw([&spin] { bench::EchoLoop(kRawFd, kRawSize, [&spin] { return spin.load(); }); });
  std::thread sink([] { SinkLoop(kStreamFd); });
  if (!WriteLine(kControlFd, "ready")) return 5;
  std::string line;
  while (ReadLine(kControlFd, &line)) {
    if (line.rfind("spin ", 0) == 0) {
      const auto us = static_cast<uint32_t>(std::strtoul(line.c_str() + 5, nullptr, 10));
      spin.store(us);
      win::SetRpcSpinMicroseconds(us);
      (void)WriteLine(kControlFd, "ok");
    } else if (line == "read") {
      (void)WriteLine(kControlFd, "ok " + std::to_string(scanner.bytesRead));
    } else {
      (void)WriteLine(kControlFd, "error 1");
    }
  }
  ::shutdown(kRawFd, SHUT_RDWR);
  ::shutdown(kStreamFd, SHUT_RDWR);
  raw.join();
  sink.join();
  server->Shutdown();
  layer.Stop();
  return 0;
}

// ---------------------------------------------------------------- caller side

// The second process and this process's end of everything it serves; started
// on first use, stopped after the benchmarks.
class Road {
 public:
  static Road* Get() {
    if (s_road == nullptr) {
      s_road = new Road;
      if (!s_road->Start()) std::fprintf(stderr, "legacy_road_bench: %s\n", s_road->m_error.c_str());
    }
    return s_road;
  }

  bool ok() const { return m_ok; }
  const std::string& error() const { return m_error; }
  pid_t pid() const { return m_pid; }
  int raw() const { return m_raw; }
  int stream() const { return m_stream; }
  LegacyEnd& layer() { return m_layer; }
  zyn_bench::Echo::Stub& grpc() { return *m_stub; }

  // Both processes wait `us` before they block, from the next wait on.
  bool SetSpin(uint32_t us) {
    win::SetRpcSpinMicroseconds(us);
    std::string reply;
    return WriteLine(m_control, "spin " + std::to_string(us)) && ReadLine(m_control, &reply) && reply == "ok";
  }

  // The attachment bytes the server's scanner read in its last scan (0 when lost).
  uint64_t ScannerBytes() {
    std::string reply;
    if (!WriteLine(m_control, "read") || !ReadLine(m_control, &reply) || reply.rfind("ok ", 0) != 0) return 0;
    return std::strtoull(reply.c_str() + 3, nullptr, 10);
  }

  // Ends the server and removes the runtime root (nothing when never started).
  static void Stop() {
    Road* r = s_road;
    if (r == nullptr) return;
    r->m_stub.reset();
    r->m_layer.Stop();
    if (r->m_control >= 0) ::close(r->m_control);
    if (r->m_raw >= 0) ::close(r->m_raw);
    if (r->m_stream >= 0) ::close(r->m_stream);
    if (r->m_pid > 0) ::waitpid(r->m_pid, nullptr, 0);
    std::error_code ec;
    if (!r->m_root.empty()) std::filesystem::remove_all(r->m_root, ec);
  }

 private:
  bool Fail(const std::string& what) {
    m_error = what;
    return false;
  }

  bool Start() {
    const char* base = std::getenv("TMPDIR");
    std::string root = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zyn-road-bench-XXXXXX";
    if (::mkdtemp(root.data()) == nullptr) return Fail("mkdtemp");
    m_root = root;
    ::setenv("ZYN_RUNTIME_DIR", m_root.c_str(), 1);
    const std::string grpc_socket = m_root + "/grpc.sock";

    int control[2], raw[2], stream[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, raw) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream) != 0) {
      return Fail("socketpair");
    }
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return Fail("readlink");
    self[n] = 0;
    char* argv[] = {self, const_cast<char*>("--serve"), const_cast<char*>(grpc_socket.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, control[1], kControlFd);
    posix_spawn_file_actions_adddup2(&actions, raw[1], kRawFd);
    posix_spawn_file_actions_adddup2(&actions, stream[1], kStreamFd);
    const int spawned = posix_spawn(&m_pid, self, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(control[1]);
    ::close(raw[1]);
    ::close(stream[1]);
    m_control = control[0];
    m_raw = raw[0];
    m_stream = stream[0];
    if (spawned != 0) {
      m_pid = -1;
      return Fail("posix_spawn");
    }
    std::string line;
    if (!ReadLine(m_control, &line) || line != "ready") return Fail("server: " + line);

    if (const auto r = m_layer.Start(); r != 0) return Fail("layer start " + std::to_string(r));
    if (const zyn::result_t r = m_layer.Reach(kRootName); r != 0) return Fail("reach " + std::to_string(r));
    m_stub = zyn_bench::Echo::NewStub(grpc::CreateChannel("unix:" + grpc_socket, grpc::InsecureChannelCredentials()));
    m_ok = true;
    return true;
  }

  static inline Road* s_road = nullptr;
  bool m_ok = false;
  std::string m_error;
  std::string m_root;
  pid_t m_pid = -1;
  int m_control = -1;
  int m_raw = -1;
  int m_stream = -1;
  LegacyEnd m_layer;
  std::unique_ptr<zyn_bench::Echo::Stub> m_stub;
};

Road* Ready(benchmark::State& state, uint32_t spin_us) {
  Road* road = Road::Get();
  if (!road->ok()) {
    state.SkipWithError(road->error().c_str());
    return nullptr;
  }
  if (!road->SetSpin(spin_us)) {
    state.SkipWithError("server lost");
    return nullptr;
  }
  return road;
}

void BM_LegacyNullCall(benchmark::State& state) {
  Road* road = Ready(state, static_cast<uint32_t>(state.range(0)));
  if (road == nullptr) return;
  bench::TimeCalls(state, road->pid(), [road] { return road->layer().service().Null() == 0; });
}

void BM_LegacyBackToBack(benchmark::State& state) {
  constexpr int kCalls = 100;
  Road* road = Ready(state, static_cast<uint32_t>(state.range(0)));
  if (road == nullptr) return;
  const double cpu0 = bench::SelfCpuSeconds() + bench::ProcessCpuSeconds(road->pid());
  const auto t0 = std::chrono::steady_clock::now();
  int64_t calls = 0;
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      if (road->layer().service().Null() != 0) {
        state.SkipWithError("call failed");
        return;
      }
    }
    calls += kCalls;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu1 = bench::SelfCpuSeconds() + bench::ProcessCpuSeconds(road->pid());
  if (calls == 0) return;
  state.counters["us_per_call"] = seconds * 1e6 / static_cast<double>(calls);
  state.counters["cpu_us_per_call"] = (cpu1 - cpu0) * 1e6 / static_cast<double>(calls);
  state.SetItemsProcessed(calls);
}

void BM_RawSocketpair(benchmark::State& state) {
  const auto spin = static_cast<uint32_t>(state.range(0));
  Road* road = Ready(state, spin);
  if (road == nullptr) return;
  bench::RawRoundTrips(state, road->raw(), road->pid(), kRawSize, spin);
}

void BM_GrpcUnary(benchmark::State& state) {
  Road* road = Ready(state, 0);
  if (road == nullptr) return;
  zyn_bench::Blob request, reply;
  bench::TimeCalls(state, road->pid(), [road, &request, &reply] {
    grpc::ClientContext context;
    return road->grpc().Call(&context, request, &reply).ok();
  });
}

// IMailScanner::Scan over the legacy road of a message with 10 attachments of
// 100 KiB: the server's scanner enumerates the attachments and reads each
// through its IMailStream proxy in 64 KiB chunks, every call a legacy call
// back into this process. Reports messages (items) and attachment bytes per
// second.
void BM_LegacyScan(benchmark::State& state) {
  Road* road = Ready(state, static_cast<uint32_t>(state.range(0)));
  if (road == nullptr) return;
  plugins::mail::model::Message message;
  message.set_logging(false);
  for (size_t i = 0; i < kAttachments; ++i) message.AddAttachment("attachment" + std::to_string(i), kAttachmentSize);
  for (auto _ : state) {
    if (road->layer().scanner().Scan(1, true, &message) != 0) {
      state.SkipWithError("scan failed");
      return;
    }
  }
  if (road->ScannerBytes() != kMessageBytes) {
    state.SkipWithError("the scanner did not read every byte");
    return;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessageBytes));
}

// The same bytes as one scan's attachments written to the server over a raw
// socketpair in 64 KiB writes, one byte back when all arrived.
void BM_RawStream(benchmark::State& state) {
  Road* road = Ready(state, 0);
  if (road == nullptr) return;
  const std::vector<uint8_t> data(kMessageBytes, 0x5A);
  uint8_t ack = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < kMessageBytes;) {
      const ssize_t n = ::send(road->stream(), data.data() + at, std::min<size_t>(kChunk, kMessageBytes - at), MSG_NOSIGNAL);
      if (n <= 0) {
        state.SkipWithError("peer lost");
        return;
      }
      at += static_cast<size_t>(n);
    }
    if (!bench::ReadFull(road->stream(), &ack, 1)) {
      state.SkipWithError("peer lost");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessageBytes));
}

// One raw round trip, one legacy null call and one gRPC call per iteration,
// each timed on its own, so that the ratios come from the same moments of a
// shared machine's load: `null_per_raw` (medians of the null call over the raw
// round trip with the same spin) and `grpc_per_null`; the medians of each
// are `raw_p50_us`, `null_p50_us`, `grpc_p50_us`. The raw round trip and the
// null call each go once untimed first: the gRPC call before them outlasts
// any spin, so a peer thread waiting for them would be asleep, and the timed
// one finds it spinning as in a run of such calls.
void BM_Paired(benchmark::State& state) {
  const auto spin = static_cast<uint32_t>(state.range(0));
  Road* road = Ready(state, spin);
  if (road == nullptr) return;
  std::vector<uint8_t> message(kRawSize, 0x5A), echoed(kRawSize);
  zyn_bench::Blob request, reply;
  std::vector<double> raw, null, grpc;
  using Clock = std::chrono::steady_clock;
  auto us = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::micro>(b - a).count(); };
  auto raw_trip = [&] {
    return ::send(road->raw(), message.data(), kRawSize, MSG_NOSIGNAL) == static_cast<ssize_t>(kRawSize) &&
           bench::ReadFullSpinning(road->raw(), echoed.data(), kRawSize, spin);
  };
  for (auto _ : state) {
    if (!raw_trip()) {
      state.SkipWithError("peer lost");
      return;
    }
    const auto t0 = Clock::now();
    if (!raw_trip()) {
      state.SkipWithError("peer lost");
      return;
    }
    const auto t1 = Clock::now();
    if (road->layer().service().Null() != 0) {
      state.SkipWithError("call failed");
      return;
    }
    const auto t1b = Clock::now();
    if (road->layer().service().Null() != 0) {
      state.SkipWithError("call failed");
      return;
    }
    const auto t2 = Clock::now();
    grpc::ClientContext context;
    if (!road->grpc().Call(&context, request, &reply).ok()) {
      state.SkipWithError("gRPC call failed");
      return;
    }
    const auto t3 = Clock::now();
    raw.push_back(us(t0, t1));
    null.push_back(us(t1b, t2));
    grpc.push_back(us(t2, t3));
  }
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double raw50 = median(raw), null50 = median(null), grpc50 = median(grpc);
  state.counters["raw_p50_us"] = raw50;
  state.counters["null_p50_us"] = null50;
  state.counters["grpc_p50_us"] = grpc50;
  state.counters["null_per_raw"] = raw50 > 0 ? null50 / raw50 : 0;
  state.counters["grpc_per_null"] = null50 > 0 ? grpc50 / null50 : 0;
}

BENCHMARK(BM_RawSocketpair)->Arg(0)->Arg(20)->Arg(100)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LegacyNullCall)->Arg(0)->Arg(20)->Arg(100)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LegacyBackToBack)->Arg(0)->Arg(20)->Arg(100)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_GrpcUnary)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LegacyScan)->Arg(0)->Arg(20)->Arg(100)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RawStream)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Paired)->Arg(0)->Arg(20)->Arg(100)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) return Serve(argv[2]);
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Road::Stop();
  return 0;
}
