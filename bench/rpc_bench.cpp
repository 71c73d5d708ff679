// Null call round trip of the RPC runtime between two processes over
// "ncalrpc", and the synchronous request/reply round trip of the ALPC
// stand-in (a client's send-and-wait against a server thread on a
// completion port), beside a raw socketpair ping-pong between two
// processes, in the same binary (the legacy road has its own bench,
// legacy_road_bench). The ALPC sizes are whole port messages
// (the 40-byte header included; 4096 is the largest).
//
// The ALPC server is this program started with "--serve-alpc <name>".
// The RPC server is this program started again with "--serve <endpoint>
// <spin us>"; it serves one procedure that echoes its request. The raw peer is
// a forked child that reads a message and writes it back. Each benchmark
// reports the mean round trip (the time per iteration), `p99_us` (99th
// percentile of the single round trips) and `cpu_us_per_call` (processor time
// of both processes per round trip). The "Spin" variants let both waiting
// sides poll for up to the given microseconds before they block: the RPC
// runtime's wait, and beside it the raw ping-pong's (RawSocketpairSpin*), the
// fair floor of the spinning calls.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/two_process.h"
#include "platform/win/alpc/alpc.h"
#include "platform/win/alpc/testing/echo_server.h"
#include "platform/win/rpc/rpc.h"
#include "platform/win/rpc/testing/echo_interface.h"

extern char** environ;

namespace {

using bench::ReadFull;
using bench::TimeCalls;

// ------------------------------------------------------------------ raw peer

// A forked child echoes; both sides wait with the bounded spin `spin_us`
// before they block (0: plain blocking reads).
void RawSocketpair(benchmark::State& state, uint32_t spin_us) {
  const size_t size = static_cast<size_t>(state.range(0));
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    bench::EchoLoop(fds[1], size, [spin_us] { return spin_us; });
    ::_exit(0);
  }
  ::close(fds[1]);
  bench::RawRoundTrips(state, fds[0], child, size, spin_us);
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
}

void BM_RawSocketpair(benchmark::State& state) { RawSocketpair(state, 0); }
void BM_RawSocketpairSpin20(benchmark::State& state) { RawSocketpair(state, 20); }
void BM_RawSocketpairSpin100(benchmark::State& state) { RawSocketpair(state, 100); }

// ------------------------------------------------------------------ RPC peer

struct RpcPeer {
  pid_t pid = -1;
  int control = -1;  // the server's stdin: it ends when this closes
  std::string binding;
};

RpcPeer StartServer(uint32_t spin_us, bool alpc = false) {
  RpcPeer peer;
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return peer;
  const std::string endpoint = "rpc-bench-" + std::to_string(::getpid()) + "-" + std::to_string(spin_us);
  const std::string spin = std::to_string(spin_us);
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return peer;
  self[n] = 0;
  char* argv[] = {self, const_cast<char*>(alpc ? "--serve-alpc" : "--serve"), const_cast<char*>(endpoint.c_str()),
                  alpc ? nullptr : const_cast<char*>(spin.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  if (posix_spawn(&peer.pid, self, &actions, nullptr, argv, environ) != 0) peer.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  peer.control = in_pipe[1];
  char ready[8] = {};
  if (peer.pid < 0 || !ReadFull(out_pipe[0], reinterpret_cast<uint8_t*>(ready), 6)) peer.pid = -1;
  ::close(out_pipe[0]);
  peer.binding = alpc ? endpoint : "ncalrpc:[" + endpoint + "]";
  return peer;
}

void StopServer(RpcPeer& peer) {
  ::close(peer.control);
  if (peer.pid > 0) ::waitpid(peer.pid, nullptr, 0);
}

void RpcCall(benchmark::State& state, uint32_t spin_us) {
  const size_t size = static_cast<size_t>(state.range(0));
  RpcPeer peer = StartServer(spin_us);
  if (peer.pid < 0) {
    state.SkipWithError("server did not start");
    return;
  }
  win::SetRpcSpinMicroseconds(spin_us);
  win::RPC_BINDING_HANDLE binding = nullptr;
  win::RpcBindingFromStringBindingA(peer.binding.c_str(), &binding);
  const std::vector<uint8_t> message(size, 0x5A);
  std::vector<uint8_t> reply;
  (void)win::rpc_testing::Call(binding, 0, message, &reply);  // connect
  TimeCalls(state, peer.pid, [&] {
    win::RPC_MESSAGE m{};
    m.Handle = binding;
    m.RpcInterfaceInformation = &win::rpc_testing::EchoClientInterface();
    m.ProcNum = 0;
    m.BufferLength = static_cast<uint32_t>(size);
    win::I_RpcGetBuffer(&m);
    std::memcpy(m.Buffer, message.data(), size);
    const win::RPC_STATUS s = win::I_RpcSendReceive(&m);
    win::I_RpcFreeBuffer(&m);
    return s == win::RPC_S_OK;
  });
  win::RpcBindingFree(&binding);
  win::SetRpcSpinMicroseconds(0);
  StopServer(peer);
}

void BM_RpcNullCall(benchmark::State& state) { RpcCall(state, 0); }
void BM_RpcNullCallSpin20(benchmark::State& state) { RpcCall(state, 20); }
void BM_RpcNullCallSpin100(benchmark::State& state) { RpcCall(state, 100); }

// ----------------------------------------------------------------- ALPC peer

std::u16string AlpcName(const std::string& endpoint) {
  const std::string name = "\\RPC Control\\" + endpoint;
  return std::u16string(name.begin(), name.end());
}

void BM_AlpcSyncCall(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0));
  RpcPeer peer = StartServer(0, true);
  if (peer.pid < 0) {
    state.SkipWithError("server did not start");
    return;
  }
  const std::u16string name = AlpcName(peer.binding);
  win::UNICODE_STRING n = win::alpc_testing::MakeName(name);
  win::ALPC_PORT_ATTRIBUTES pa{};
  pa.SecurityQos = {12, 2, 1, 0, 0};
  pa.MaxMessageLength = win::kAlpcMaxMessageLength;
  alignas(16) static uint8_t buffer[win::kAlpcMaxMessageLength];
  auto* m = reinterpret_cast<win::PORT_MESSAGE*>(buffer);
  m->TotalLength = sizeof *m;
  win::HANDLE port = nullptr;
  size_t length = sizeof buffer;
  if (win::NtAlpcConnectPort(&port, &n, nullptr, &pa, 0, nullptr, m, nullptr, nullptr, nullptr, nullptr) != 0 ||
      win::NtAlpcSendWaitReceivePort(port, 0, nullptr, nullptr, m, &length, nullptr, nullptr) != 0) {
    state.SkipWithError("connect failed");
    StopServer(peer);
    return;
  }
  TimeCalls(state, peer.pid, [&] {
    std::memset(m, 0, sizeof *m);
    m->DataLength = static_cast<uint16_t>(total - sizeof *m);
    m->TotalLength = static_cast<uint16_t>(total);
    length = sizeof buffer;
    return win::NtAlpcSendWaitReceivePort(port, win::ALPC_MSGFLG_SYNC_REQUEST, m, nullptr, m, &length, nullptr,
                                          nullptr) == 0 &&
           m->TotalLength == total;
  });
  win::CloseHandle(port);
  StopServer(peer);
}

int ServeAlpc(const char* endpoint) {
  win::alpc_testing::EchoServer server;
  if (server.Start(AlpcName(endpoint), win::alpc_testing::EchoMode::kEcho, "") != 0) return 2;
  if (::write(1, "ready\n", 6) != 6) return 4;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

BENCHMARK(BM_AlpcSyncCall)->Arg(64)->Arg(4096)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawSocketpair)->Arg(64)->Arg(4096)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawSocketpairSpin20)->Arg(64)->Arg(4096)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawSocketpairSpin100)->Arg(64)->Arg(4096)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RpcNullCall)->Arg(64)->Arg(4096)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RpcNullCallSpin20)->Arg(64)->Arg(4096)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RpcNullCallSpin100)->Arg(64)->Arg(4096)->UseRealTime()->MinTime(2.0);

int Serve(const char* endpoint, uint32_t spin_us) {
  win::SetRpcSpinMicroseconds(spin_us);
  if (win::rpc_testing::RegisterEcho() != win::RPC_S_OK) return 2;
  if (win::RpcServerUseProtseqEpA("ncalrpc", 1234, endpoint, nullptr) != win::RPC_S_OK) return 3;
  if (::write(1, "ready\n", 6) != 6) return 4;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--serve-alpc") == 0) return ServeAlpc(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--serve") == 0) {
    return Serve(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  }
  ::signal(SIGPIPE, SIG_IGN);
  // One runtime root for this run's processes, removed afterwards.
  char root[] = "/tmp/zyn-rpc-bench-XXXXXX";
  const bool own = std::getenv("ZYN_RUNTIME_DIR") == nullptr && ::mkdtemp(root) != nullptr;
  if (own) ::setenv("ZYN_RUNTIME_DIR", root, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  if (own) std::filesystem::remove_all(root, ignored);
  return 0;
}
