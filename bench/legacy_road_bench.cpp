// The two-process road of the legacy remote layer: a framework null call from
// this process to a TestService that a second process publishes through the
// remote API table (entry 0 DVInitialize, entry 6; reached here by entry 37
// and the connection access's GetServiceLocator), carried as legacy calls
// over the RPC runtime stand-in. Beside it, between the same two processes: a
// raw 64-byte socketpair ping-pong, blocking or spinning the same bounded
// time as the runtime's wait (SetRpcSpinMicroseconds, both sides), and a gRPC
// unary call over a Unix socket.
//
// The server is this program started again with "--serve <grpc socket>",
// with its control socket at descriptor 3 and the raw socket at 4; both
// processes share a fresh runtime root (ZYN_RUNTIME_DIR). The argument of the
// legacy and raw benchmarks is the spin in microseconds of every wait on both
// sides (0: block at once; 20 is the runtime's default). Latency benchmarks
// report the mean round trip (time per iteration), `p50_us`, `p99_us` and
// `cpu_us_per_call` (processor time of both processes per call);
// BM_LegacyBackToBack makes 100 calls per iteration without a clock read
// between them and reports `us_per_call`.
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
#include "zyn/legacy/remote_api/testing/layer_peer.h"

extern char** environ;

namespace {

constexpr uint8_t kIdentifier[16] = {0x51, 0x48, 0x2D, 0x72, 0x6F, 0x61, 0x64, 0x2D,
                                     0x62, 0x65, 0x6E, 0x63, 0x68, 0x2D, 0x30, 0x31};
constexpr const char* kRootName = "legacy_road_bench_root";
constexpr size_t kRawSize = 64;
constexpr int kControlFd = 3;
constexpr int kRawFd = 4;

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

// Publishes the TestService under kRootName, serves gRPC on `grpc_socket` and
// the raw echo on kRawFd; "spin <us>" on the control socket sets the wait of
// both the runtime and the raw echo. Ends when the control socket closes.
int Serve(const char* grpc_socket) {
  std::atomic<uint32_t> spin{20};
  zyn::legacy::testing::LayerPeer layer;
  if (const zyn::result_t r = layer.Start(kIdentifier); r != 0) {
    (void)WriteLine(kControlFd, "error start " + std::to_string(r));
    return 2;
  }
  if (const zyn::result_t r = layer.Publish(kRootName); r != 0) {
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
  if (!WriteLine(kControlFd, "ready")) return 5;
  std::string line;
  while (ReadLine(kControlFd, &line)) {
    if (line.rfind("spin ", 0) == 0) {
      const auto us = static_cast<uint32_t>(std::strtoul(line.c_str() + 5, nullptr, 10));
      spin.store(us);
      win::SetRpcSpinMicroseconds(us);
      (void)WriteLine(kControlFd, "ok");
    } else {
      (void)WriteLine(kControlFd, "error 1");
    }
  }
  ::shutdown(kRawFd, SHUT_RDWR);
  raw.join();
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
  zyn::legacy::testing::LayerPeer& layer() { return m_layer; }
  zyn_bench::Echo::Stub& grpc() { return *m_stub; }

  // Both processes wait `us` before they block, from the next wait on.
  bool SetSpin(uint32_t us) {
    win::SetRpcSpinMicroseconds(us);
    std::string reply;
    return WriteLine(m_control, "spin " + std::to_string(us)) && ReadLine(m_control, &reply) && reply == "ok";
  }

  // Ends the server and removes the runtime root (nothing when never started).
  static void Stop() {
    Road* r = s_road;
    if (r == nullptr) return;
    r->m_stub.reset();
    r->m_layer.Stop();
    if (r->m_control >= 0) ::close(r->m_control);
    if (r->m_raw >= 0) ::close(r->m_raw);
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

    int control[2], raw[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, raw) != 0) {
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
    const int spawned = posix_spawn(&m_pid, self, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(control[1]);
    ::close(raw[1]);
    m_control = control[0];
    m_raw = raw[0];
    if (spawned != 0) {
      m_pid = -1;
      return Fail("posix_spawn");
    }
    std::string line;
    if (!ReadLine(m_control, &line) || line != "ready") return Fail("server: " + line);

    if (const zyn::result_t r = m_layer.Start(kIdentifier); r != 0) return Fail("layer start " + std::to_string(r));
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
  zyn::legacy::testing::LayerPeer m_layer;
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

// Times each call of `call` (true: it succeeded) one by one.
template <typename Call>
void TimeCalls(benchmark::State& state, Road* road, Call call) {
  std::vector<double> samples;
  const double cpu0 = bench::SelfCpuSeconds() + bench::ProcessCpuSeconds(road->pid());
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!call()) {
      state.SkipWithError("call failed");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  const double cpu1 = bench::SelfCpuSeconds() + bench::ProcessCpuSeconds(road->pid());
  bench::Report(state, samples, cpu1 - cpu0);
}

void BM_LegacyNullCall(benchmark::State& state) {
  Road* road = Ready(state, static_cast<uint32_t>(state.range(0)));
  if (road == nullptr) return;
  TimeCalls(state, road, [road] { return road->layer().Null() == 0; });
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
      if (road->layer().Null() != 0) {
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
  TimeCalls(state, road, [road, &request, &reply] {
    grpc::ClientContext context;
    return road->grpc().Call(&context, request, &reply).ok();
  });
}

BENCHMARK(BM_RawSocketpair)->Arg(0)->Arg(20)->Arg(100)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LegacyNullCall)->Arg(0)->Arg(20)->Arg(100)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LegacyBackToBack)->Arg(0)->Arg(20)->Arg(100)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_GrpcUnary)->UseRealTime()->MinTime(1.0);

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
