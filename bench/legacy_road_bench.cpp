// A null framework call over the legacy road between two processes (remote
// API entry 37, the publisher's service locator, ITestService::Null as a
// framework message over a legacy session and the RPC runtime), beside the
// raw socketpair ping-pong, in one run.
//
// The publisher is this program started again with "--publish"; it starts
// its legacy layer in the runtime root this run made (ZYN_RUNTIME_DIR),
// publishes "bench_object", writes "ready\n" and serves until its standard
// input closes. Each benchmark reports the mean round trip, `p50_us`, `p99_us`
// and `cpu_us_per_call` (processor time of both processes per call).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/raw_pingpong.h"
#include "zyn/legacy/remote_api/testing/layer_peer.h"

extern char** environ;

namespace {

using namespace zyn::bench;

constexpr uint8_t kIdentifier[16] = {0x51, 0x48, 0x2D, 0x44, 0x56, 0x2D, 0x62, 0x65,
                                     0x6E, 0x63, 0x68, 0x2D, 0x72, 0x6F, 0x61, 0x64};

int Publish() {
  zyn::legacy::testing::LayerPeer layer;
  if (layer.Start(kIdentifier) != zyn::sOk || layer.Publish("bench_object") != zyn::sOk) return 1;
  if (::write(1, "ready\n", 6) != 6) return 1;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  layer.Stop();
  return 0;
}

struct Publisher {
  pid_t pid = -1;
  int control = -1;  // the publisher's stdin: it ends when this closes
};

Publisher StartPublisher() {
  Publisher p;
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return p;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return p;
  self[n] = 0;
  char* argv[] = {self, const_cast<char*>("--publish"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  if (posix_spawn(&p.pid, self, &actions, nullptr, argv, environ) != 0) p.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  char ready[6];
  if (p.pid < 0 || !ReadFull(out_pipe[0], reinterpret_cast<uint8_t*>(ready), 6)) p.pid = -1;
  ::close(out_pipe[0]);
  p.control = in_pipe[1];
  return p;
}

void StopPublisher(Publisher& p) {
  if (p.control >= 0) ::close(p.control);
  if (p.pid > 0) ::waitpid(p.pid, nullptr, 0);
  p = Publisher{};
}

void BM_LegacyRoadNullCall(benchmark::State& state) {
  Publisher publisher = StartPublisher();
  if (publisher.pid < 0) {
    state.SkipWithError("publisher did not start");
    return;
  }
  {
    zyn::legacy::testing::LayerPeer layer;
    if (layer.Start(kIdentifier) != zyn::sOk || layer.Reach("bench_object") != zyn::sOk) {
      state.SkipWithError("bench_object not reached");
    } else {
      std::vector<double> samples;
      const double cpu0 = SelfCpuSeconds() + ProcessCpuSeconds(publisher.pid);
      for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (layer.Null() != zyn::sOk) {
          state.SkipWithError("call failed");
          break;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
      const double cpu1 = SelfCpuSeconds() + ProcessCpuSeconds(publisher.pid);
      Report(state, samples, cpu1 - cpu0);
    }
    layer.Stop();
  }
  StopPublisher(publisher);
}

BENCHMARK(BM_RawSocketpair)->Arg(64)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LegacyRoadNullCall)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--publish") == 0) return Publish();
  // One runtime root for both processes, removed afterwards.
  char root[] = "/tmp/zyn-legacy-bench-XXXXXX";
  const bool own = std::getenv("ZYN_RUNTIME_DIR") == nullptr;
  if (own) {
    if (::mkdtemp(root) == nullptr) return 1;
    ::setenv("ZYN_RUNTIME_DIR", root, 1);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  if (own) std::filesystem::remove_all(root, ignored);
  return 0;
}
