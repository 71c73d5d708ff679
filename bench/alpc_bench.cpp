// bench/alpc_bench.cpp
//
// The ALPC transport between two processes: a null remote call (proxy, ORPC
// header, session, the ALPC stand-in, the peer's port worker, stub, target
// and back), a 64 KiB read (a request answered with 64 KiB, which comes
// back through a section view) and a 64 KiB write (64 KiB out through a
// view, 8 bytes back), each beside a raw socketpair ping-pong of the same
// shape with a forked child (48 bytes each way; 8 bytes out and 64 KiB back;
// 64 KiB out and 8 back). The ratio of a pair is the cost of the transport
// road over the bare round trip between two processes.
//
// The server is this program started again with "--serve": three ALPC
// transports, one serving the test service through ORPC, one whose
// sessions answer every request with 64 KiB, one whose sessions answer with
// 8 bytes. It prints their instance ids and, for each "read <pid>
// <instance>" or "write <pid> <instance>" line, installs that answering stub
// on the session to that client.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/two_process.h"
#include "testing/fuzzing.h"
#include "zyn/base/null_tracer.h"
#include "zyn/remoting/core/transport.h"
#include "zyn/remoting/testing/remoting_fakes.h"
#include "zyn/transport/alpc/transport/testing/alpc_side.h"

extern char** environ;

namespace {

using namespace zyn;
using transport::ISession;
using transport::alpc::testing::AlpcSide;

constexpr size_t kReadSize = 64 * 1024;
constexpr size_t kWriteAnswer = 8;

bool ReadLine(int fd, std::string& line) {
  line.clear();
  for (char c; ::read(fd, &c, 1) == 1;) {
    if (c == '\n') return true;
    line += c;
  }
  return false;
}

// A raw round trip: `out` bytes to a forked child, which answers with `back` bytes.
void RawRoundTrip(benchmark::State& state, size_t out, size_t back) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::vector<uint8_t> request(out), answer(back, 7);
    while (bench::ReadFull(fds[1], request.data(), out)) {
      if (::write(fds[1], answer.data(), back) != static_cast<ssize_t>(back)) break;
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::vector<uint8_t> request(out, 1), answer(back);
  for (auto _ : state) {
    if (::write(fds[0], request.data(), out) != static_cast<ssize_t>(out) ||
        !bench::ReadFull(fds[0], answer.data(), back)) {
      state.SkipWithError("raw peer lost");
      break;
    }
  }
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
}

void BM_RawSocketpairPingPong(benchmark::State& state) { RawRoundTrip(state, 48, 48); }
void BM_RawSocketpairRead64K(benchmark::State& state) { RawRoundTrip(state, 8, kReadSize); }
void BM_RawSocketpairWrite64K(benchmark::State& state) { RawRoundTrip(state, kReadSize, kWriteAnswer); }

// The server process and this process's end of the two connections to it.
struct Client {
  zyn::fuzzing::FuzzAllocator allocator;
  NullTracer tracer;
  AlpcSide side{&allocator, &tracer};
  pid_t server = -1;
  int toServer = -1;
  int fromServer = -1;
  objptr_t<ISession> orpc, reads, writes;
  objptr_t<remoting::testing::ITestService> service;
  objptr_t<remoting::IIncomingCallSink> readSink, writeSink;
  std::string error;

  Client() {
    if (side.created != 0 || side.transport->Start() != 0) {
      error = "no client transport";
      return;
    }
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      error = "pipes";
      return;
    }
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
      error = "no program path";
      return;
    }
    char serve[] = "--serve";
    char* argv[] = {self, serve, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawn(&server, self, &actions, nullptr, argv, environ) != 0) server = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toServer = in[1];
    fromServer = out[0];
    std::string line;
    unsigned long long orpcInstance = 0, readInstance = 0, writeInstance = 0;
    if (server < 0 || !ReadLine(fromServer, line) ||
        std::sscanf(line.c_str(), "%llu %llu %llu", &orpcInstance, &readInstance, &writeInstance) != 3) {
      error = "no server";
      return;
    }
    result_t r = eUnexpected;
    orpc = side.ConnectTo(static_cast<uint64_t>(server), orpcInstance, &r);
    objptr_t<IServiceLocator> remote;
    if (r != sOk || orpc->GetRemoteServiceLocator(remote.Ref()) != sOk ||
        remote->GetInterface(remoting::testing::ITestService::uuid, 0, service.VoidRef()) != sOk) {
      error = "no remote service";
      return;
    }
    reads = SinkTo("read", readInstance, readSink);
    if (!reads) {
      error = "no reading session";
      return;
    }
    writes = SinkTo("write", writeInstance, writeSink);
    if (!writes) error = "no writing session";
  }
  // A session to the server's transport `instance`, whose requests the
  // server answers after the `command` line, and its call sink.
  objptr_t<ISession> SinkTo(const char* command, unsigned long long instance,
                            objptr_t<remoting::IIncomingCallSink>& sink) {
    result_t r = eUnexpected;
    objptr_t<ISession> session = side.ConnectTo(static_cast<uint64_t>(server), instance, &r);
    const std::string install =
        std::string(command) + " " + std::to_string(::getpid()) + " " + std::to_string(side.InstanceId()) + "\n";
    std::string line;
    if (r != sOk || ::write(toServer, install.data(), install.size()) != static_cast<ssize_t>(install.size()) ||
        !ReadLine(fromServer, line) || line != "ok" ||
        session->QueryInterface(remoting::IIncomingCallSink::uuid, sink.VoidRef()) != sOk) {
      return nullptr;
    }
    return session;
  }
  ~Client() {
    service.reset();
    readSink.reset();
    writeSink.reset();
    if (toServer >= 0) ::close(toServer);  // the server ends at the end of its input
    if (server > 0) ::waitpid(server, nullptr, 0);
    if (fromServer >= 0) ::close(fromServer);
  }
};

Client& TheClient() {
  static auto* client = new Client;  // lives to the end of the process, with its server
  return *client;
}

void BM_AlpcNullRemoteCall(benchmark::State& state) {
  Client& c = TheClient();
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  for (auto _ : state) {
    if (c.service->Null() != sOk) {
      state.SkipWithError("call failed");
      break;
    }
  }
}

void BM_AlpcRead64K(benchmark::State& state) {
  Client& c = TheClient();
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  const uint8_t request[8] = {1};
  vector_t<uint8_t> reply;
  for (auto _ : state) {
    if (c.readSink->SendReceive(request, sizeof request, &reply) != sOk || reply.size() != kReadSize) {
      state.SkipWithError("read failed");
      break;
    }
  }
}

void BM_AlpcWrite64K(benchmark::State& state) {
  Client& c = TheClient();
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  const std::vector<uint8_t> request(kReadSize, 1);
  vector_t<uint8_t> reply;
  for (auto _ : state) {
    if (c.writeSink->SendReceive(request.data(), request.size(), &reply) != sOk || reply.size() != kWriteAnswer) {
      state.SkipWithError("write failed");
      break;
    }
  }
}

BENCHMARK(BM_RawSocketpairPingPong)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_AlpcNullRemoteCall)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RawSocketpairRead64K)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_AlpcRead64K)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RawSocketpairWrite64K)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_AlpcWrite64K)->UseRealTime()->MinTime(1.0);

int Serve() {
  zyn::fuzzing::FuzzAllocator allocator;
  NullTracer tracer;
  AlpcSide orpc(&allocator, &tracer), reads(&allocator, &tracer), writes(&allocator, &tracer);
  for (AlpcSide* side : {&orpc, &reads, &writes}) {
    if (side->created != 0 || side->transport->Start() != 0) return 1;
  }
  const std::string ids = std::to_string(orpc.InstanceId()) + " " + std::to_string(reads.InstanceId()) + " " +
                          std::to_string(writes.InstanceId()) + "\n";
  if (::write(1, ids.data(), ids.size()) != static_cast<ssize_t>(ids.size())) return 1;
  std::vector<objptr_t<ISession>> kept;
  for (std::string line; ReadLine(0, line);) {
    unsigned long long pid = 0, instance = 0;
    std::string answer = "error";
    const bool read = std::sscanf(line.c_str(), "read %llu %llu", &pid, &instance) == 2;
    if (read || std::sscanf(line.c_str(), "write %llu %llu", &pid, &instance) == 2) {
      result_t r = eUnexpected;
      objptr_t<ISession> session = (read ? reads : writes).ConnectTo(pid, instance, &r);
      objptr_t<transport::alpc::testing::FixedReplyStub> stub;
      stub.reset(new transport::alpc::testing::FixedReplyStub(read ? kReadSize : kWriteAnswer));
      if (r == sOk && transport::alpc::testing::InstallStub(session.get(), stub.get()) == sOk) answer = "ok";
      kept.push_back(std::move(session));
    }
    answer += "\n";
    if (::write(1, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) break;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--serve") == 0) return Serve();
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
