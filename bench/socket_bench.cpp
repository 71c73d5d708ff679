// bench/socket_bench.cpp
//
// A null remote call over TCP on 127.0.0.1 between two ORPC connections of
// this process (proxy, ORPC header, socket frame, the socket dispatcher's
// thread, the stub and back), beside a raw TCP ping-pong of the same shape:
// a 16-byte frame header and a 32-byte payload sent in one write and the
// same answered by an echo thread. The ratio of the two is the cost of the
// socket road over the wire itself.
//
// Then the TCP transport of the common layer between two processes: this
// program started again as its own peer (`socket_bench --tcp-peer`, which
// listens through a TCP transport and serves a TestService and a 64 KiB
// read-shaped source), a session to it, and over that session a null call
// and a 64 KiB read (a 20-byte request frame, a 64 KiB reply), each beside
// the raw ping-pong of the same sizes.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/two_process.h"
#include "zyn/base/null_tracer.h"
#include "zyn/remoting/connection/testing/connection_pair.h"
#include "zyn/remoting/testing/read_shaped.h"
#include "zyn/remoting/testing/remoting_fakes.h"
#include "zyn/transport/common_transport.h"
#include "zyn/transport/socket/socket_factory.h"
#include "zyn/transport/socket_orpc/socket_connection.h"
#include "zyn/transport/tcp/tcp_transport.h"
#include "zyn/transport/tcp/testing/tcp_side.h"

namespace {

using namespace zyn;
using remoting::testing::ITestService;

// Arguments: request bytes, reply bytes.
void BM_RawTcpPingPong(benchmark::State& state) {
  // TCP keeps no message boundaries, so both ends work from the same two sizes and read exactly
  // that many bytes; the stream stays in step only while they agree.
  const size_t requestSize = static_cast<size_t>(state.range(0));
  const size_t replySize = static_cast<size_t>(state.range(1));
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(a);
  // The port in `a` is 0, so bind picks a free one. getsockname then writes the chosen port back
  // into `a`, which the connect below uses.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    state.SkipWithError("no listener");
    return;
  }
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    state.SkipWithError("no connection");
    return;
  }
  // Connecting first and accepting afterwards on one thread does not deadlock: the kernel
  // completes the handshake into the listen queue, before accept is called.
  const int server = ::accept(listener, nullptr, nullptr);
  std::thread echo([server, requestSize, replySize] {
    std::vector<uint8_t> request(requestSize), reply(replySize, 0x5A);
    while (bench::ReadFull(server, request.data(), request.size())) {
      // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that
      // would end the process. An error or a short send ends the echo loop.
      if (::send(server, reply.data(), reply.size(), MSG_NOSIGNAL) != ssize_t(reply.size())) break;
    }
  });
  std::vector<uint8_t> request(requestSize, 1), reply(replySize);
  for (auto _ : state) {
    (void)::send(client, request.data(), request.size(), MSG_NOSIGNAL);
    benchmark::DoNotOptimize(bench::ReadFull(client, reply.data(), reply.size()));
  }
  ::shutdown(client, SHUT_RDWR);
  // The shutdown above makes the thread's ReadFull fail, which ends its loop; without it this join
  // would wait forever. The descriptors are closed only after the join, while nobody uses them any
  // more.
  echo.join();
  for (int fd : {client, server, listener}) ::close(fd);
}
// The null call's frames (16-byte header, 32-byte payload) and the 64 KiB
// read's (a 20-byte request, a 64 KiB payload with its header).
BENCHMARK(BM_RawTcpPingPong)->Args({48, 48})->Args({20, 16 + 65536})->UseRealTime();

// A listener that puts an ORPC connection on the first channel it accepts.
class Acceptor final : public ObjectImpl<sockets::ISocketAcceptHandler> {
 public:
  explicit Acceptor(IServiceLocator* locator) : m_locator(locator) {}
  // The owner is asked for its connection factory, and that factory's Connect turns the accept
  // request into a channel. The ORPC connection is then built on the channel with this side's own
  // locator and published under the lock for the benchmark thread.
  result_t OnAccept(const anyptr_t& request, sockets::ISocketListener*, IObject* owner) noexcept override {
    objptr_t<sockets::ISocketConnectionFactory> f;
    objptr_t<sockets::ISocketChannel> channel;
    if (ZYN_FAILED(owner->QueryInterface(sockets::ISocketConnectionFactory::uuid, f.VoidRef())) ||
        ZYN_FAILED(f->Connect(request, 0, channel.Ref()))) {
      return eUnexpected;
    }
    objptr_t<remoting::IORPCConnection> c;
    const result_t r = socket_orpc::CreateORPCConnection(m_locator, nullptr, channel.get(), nullptr, {}, c);
    std::lock_guard<std::mutex> guard(lock);
    connection = c;
    made.notify_all();
    return r;
  }
  std::mutex lock;
  std::condition_variable made;
  objptr_t<remoting::IORPCConnection> connection;

 private:
  // A plain pointer that holds no reference: the locator must outlive the acceptor. In
  // BM_NullCallOverTcp it belongs to `server`, which is declared before the acceptor and so
  // destroyed after it.
  IServiceLocator* m_locator;
};

// Both ends live in this process. The client's factory listens as well as connects; the acceptor
// puts the server's connection on the accepted channel, and the client reaches the test service
// through the locator it gets from its own connection.
void BM_NullCallOverTcp(benchmark::State& state) {
  remoting::testing::HeapAllocator allocator;
  NullTracer tracer;
  remoting::testing::ConnectionSide client(&allocator, &tracer);
  remoting::testing::ConnectionSide server(&allocator, &tracer);
  objptr_t<sockets::ISocketConnectionFactory> factory;
  objptr_t<transport::ISocketConnectionFactoryInit> init;
  const uint8_t unused = 0;
  if (ZYN_FAILED(sockets::CreateThreadedSocketConnectionFactory(
          &client.locator, sockets::ISocketConnectionFactory::uuid, factory.VoidRef())) ||
      ZYN_FAILED(factory->QueryInterface(transport::ISocketConnectionFactoryInit::uuid, init.VoidRef())) ||
      ZYN_FAILED(init->Initialize(&unused))) {
    state.SkipWithError("no socket factory");
    return;
  }
  objptr_t<Acceptor> acceptor(new Acceptor(&server.locator));
  objptr_t<sockets::ISocketListener> listener;
  // Port 0 asks for a free port. The same record is used again for Connect, which relies on Listen
  // having stored the actual port in it.
  sockets::TcpEndpointRecord record{string_t(u8"127.0.0.1"), 0, {}};
  objptr_t<sockets::ISocketChannel> channel;
  objptr_t<remoting::IORPCConnection> connection;
  // The handler is set before Connect, so the incoming connection finds an acceptor in place.
  if (ZYN_FAILED(factory->Listen(sockets::MakeEndpoint(record), 4, listener.Ref())) ||
      ZYN_FAILED(listener->SetHandler(acceptor.get())) ||
      ZYN_FAILED(factory->Connect(sockets::MakeEndpoint(record), 10000, channel.Ref())) ||
      ZYN_FAILED(socket_orpc::CreateORPCConnection(&client.locator, nullptr, channel.get(), nullptr, {}, connection))) {
    state.SkipWithError("no connection");
    return;
  }
  objptr_t<IServiceLocator> peer;
  objptr_t<ITestService> service;
  // The first call is made here, untimed: it proves the road works and keeps first-call costs out
  // of the loop.
  if (ZYN_FAILED(connection->GetServiceLocator(peer.Ref())) ||
      ZYN_FAILED(peer->GetInterface(ITestService::uuid, 0, service.VoidRef())) || service->Null() != sOk) {
    state.SkipWithError("the call failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(service->Null());
  service.reset();
  peer.reset();
  (void)connection->Close();
  {
    std::unique_lock<std::mutex> guard(acceptor->lock);
    // Calls succeeding does not prove this pointer is set: OnAccept stores it only after
    // CreateORPCConnection has returned, and the new connection may answer calls before that.
    // Hence the wait rather than a plain read.
    acceptor->made.wait(guard, [&] { return acceptor->connection != nullptr; });
    (void)acceptor->connection->Close();
    acceptor->connection.reset();
  }
  (void)listener->SetHandler(nullptr);
  // Stopped last, after both connections are closed and the handler is removed.
  objptr_t<IStoppable> stop;
  if (ZYN_SUCCEEDED(factory->QueryInterface(IStoppable::uuid, stop.VoidRef()))) (void)stop->Stop();
}
// Real time, because part of each call runs on other threads, whose work the CPU time of the
// benchmark thread would not show.
BENCHMARK(BM_NullCallOverTcp)->UseRealTime();

// ---------------------------------------------------------------------------
// The TCP transport between two processes.

using transport::tcp::testing::TcpSide;

// The peer: serves until its standard input ends.
int ServeTcpPeer() {
  // Talks to TcpPeerLink::Start over standard output in a fixed order: the "port" line once it
  // listens, the "handle" line once a session is admitted. It returns 2 if it cannot listen and 3
  // if no session or stub comes about.
  remoting::testing::HeapAllocator allocator;
  NullTracer tracer;
  remoting::testing::ReadSource source;
  TcpSide side(&allocator, &tracer, remoting::testing::ReadShapedRow());
  std::atomic<transport::ISession*> admitted{nullptr};
  // Set before Serve, so that the first session cannot be admitted before there is a place to
  // record it.
  side.authorizer->first = &admitted;
  if (side.Serve() != sOk) return 2;
  std::printf("port %u\n", side.port);
  // Standard output is a pipe here and therefore fully buffered; without the flush the parent
  // would wait for a line that never leaves this process.
  std::fflush(stdout);
  // Bounds the wait, so a peer whose parent never connects gives up after a minute and returns 3.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (admitted.load() == nullptr && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The read-shaped source exported on the admitted session's connection.
  uint64_t handle = 0;
  objptr_t<transport::ITransportSession> session;
  void* impl = nullptr;
  objptr_t<remoting::IStubRegistry3> registry;
  if (admitted.load() == nullptr ||
      ZYN_FAILED(admitted.load()->QueryInterface(transport::ITransportSession::uuid, session.VoidRef())) ||
      ZYN_FAILED(session->GetImplementation(transport::tcp::TcpImplementationTag, &impl))) {
    return 3;
  }
  // The cast from void* rests on the tag passed to GetImplementation, which asked for the TCP
  // implementation. The stub is made on this session's connection, which is why the export has to
  // wait for a session.
  objptr_t<remoting::IORPCConnection> connection = static_cast<transport::tcp::TcpSession*>(impl)->GetORPCConnection();
  if (!connection || ZYN_FAILED(connection->QueryInterface(remoting::IStubRegistry3::uuid, registry.VoidRef())) ||
      ZYN_FAILED(registry->CreateStub(remoting::testing::IReadShaped::uuid, &source, &handle))) {
    return 3;
  }
  std::printf("handle %llu\n", static_cast<unsigned long long>(handle));
  std::fflush(stdout);
  char buffer[64];
  // What arrives is ignored. The loop ends when read returns 0, after the parent has closed its
  // end of the pipe.
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
  // Each interface is let go before the object it was obtained from: registry, then connection,
  // then session.
  registry.reset();
  connection.reset();
  session.reset();
  return 0;
}

// This process's end: the peer process and a session to it, made on first use.
class TcpPeerLink {
 public:
  // The static local runs Start once and keeps the outcome, a null pointer included, so a failed
  // start is not tried again by the next benchmark. Callers must check for null.
  static TcpPeerLink* Get() {
    static TcpPeerLink* link = [] {
      auto* made = new TcpPeerLink;
      if (!made->Start()) {
        delete made;
        return static_cast<TcpPeerLink*>(nullptr);
      }
      return made;
    }();
    s_link = link;
    return link;
  }
  // To be called after the last Get(), whose static local keeps the old pointer value. The
  // exchange makes a second Shutdown harmless, as it deletes a null pointer.
  static void Shutdown() { delete std::exchange(s_link, nullptr); }

  objptr_t<ITestService> service;
  objptr_t<remoting::IORPCRopeConnection> rope;
  uint64_t handle = 0;

 private:
  TcpPeerLink() : m_side(&m_allocator, &m_tracer) {}
  ~TcpPeerLink() {
    // Proxies go before the session they use. Then closing m_input gives the peer its end of
    // input, and only after that may waitpid run; the other way round both processes would wait
    // for each other. The guards let this also clean up after a Start that failed halfway.
    service.reset();
    rope.reset();
    m_session.reset();
    if (m_input >= 0) ::close(m_input);
    if (m_output != nullptr) std::fclose(m_output);
    if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
  }
  bool Start() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child must not keep the write end of its own standard input: with a writer still open,
    // its read would never report the end and the peer would not exit.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char self[] = "/proc/self/exe";
    char flag[] = "--tcp-peer";
    char* argv[] = {self, flag, nullptr};
    const int spawned = ::posix_spawn(&m_pid, self, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // Stored before the result of the spawn is looked at, so that the destructor closes both pipe
    // ends on failure too.
    m_input = in[1];
    m_output = ::fdopen(out[0], "r");
    if (spawned != 0 || m_output == nullptr) return false;
    unsigned port = 0;
    unsigned long long exported = 0;
    // Waits until the peer listens. This process has closed its copy of the write end, so a peer
    // that dies early yields end of file and a failed match, not a hang.
    if (std::fscanf(m_output, "port %u", &port) != 1 || m_side.MakeClient() != sOk) return false;
    result_t r = eUnexpected;
    m_session = m_side.ConnectTo(static_cast<uint16_t>(port), &r);
    // Can only be read after ConnectTo, because the peer prints the handle once a session is
    // admitted. The leading blank in the format skips the newline left over from the port line.
    if (r != sOk || std::fscanf(m_output, " handle %llu", &exported) != 1) return false;
    handle = exported;
    objptr_t<IServiceLocator> remote;
    objptr_t<transport::ITransportSession> session;
    void* impl = nullptr;
    if (ZYN_FAILED(m_session->GetRemoteServiceLocator(remote.Ref())) ||
        ZYN_FAILED(remote->GetInterface(ITestService::uuid, 0, service.VoidRef())) ||
        ZYN_FAILED(m_session->QueryInterface(transport::ITransportSession::uuid, session.VoidRef())) ||
        ZYN_FAILED(session->GetImplementation(transport::tcp::TcpImplementationTag, &impl))) {
      return false;
    }
    objptr_t<remoting::IORPCConnection> connection =
        static_cast<transport::tcp::TcpSession*>(impl)->GetORPCConnection();
    // ReadThrough works on the rope interface of the connection, together with the handle the peer
    // printed.
    return connection && ZYN_SUCCEEDED(connection->QueryInterface(remoting::IORPCRopeConnection::uuid, rope.VoidRef()));
  }

  static inline TcpPeerLink* s_link = nullptr;
  // The allocator and tracer stand above m_side, which takes their addresses: they are constructed
  // before it and destroyed after it.
  remoting::testing::HeapAllocator m_allocator;
  NullTracer m_tracer;
  TcpSide m_side;
  objptr_t<transport::ISession> m_session;
  pid_t m_pid = -1;
  int m_input = -1;
  FILE* m_output = nullptr;
};

void BM_TcpTransportNullCall(benchmark::State& state) {
  TcpPeerLink* link = TcpPeerLink::Get();
  if (link == nullptr || link->service->Null() != sOk) {
    state.SkipWithError("no session to the peer process");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(link->service->Null());
}
BENCHMARK(BM_TcpTransportNullCall)->UseRealTime();

void BM_TcpTransportRead64K(benchmark::State& state) {
  TcpPeerLink* link = TcpPeerLink::Get();
  std::vector<uint8_t> buffer(remoting::testing::kReadShapedSize);
  const uint32_t size = remoting::testing::kReadShapedSize;
  // One untimed read checks the session, the handle and the whole path before measuring starts.
  if (link == nullptr || remoting::testing::ReadThrough(link->rope.get(), link->handle, size, buffer.data()) != sOk) {
    state.SkipWithError("no session to the peer process");
    return;
  }
  for (auto _ : state) {
    if (const result_t r = remoting::testing::ReadThrough(link->rope.get(), link->handle, size, buffer.data());
        r != sOk) {
      char text[64];
      // Reports the status as eight hex digits; prefix, digits and terminator take 28 of the 64
      // bytes.
      std::snprintf(text, sizeof text, "the read failed: 0x%08X", static_cast<unsigned>(r));
      state.SkipWithError(text);
      return;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  // Counts only the data delivered to the caller; request frames and headers are left out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_TcpTransportRead64K)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Decided before the benchmark library sees the arguments: the peer runs no benchmarks, and its
  // standard output carries only the lines the parent parses.
  if (argc > 1 && std::strcmp(argv[1], "--tcp-peer") == 0) return ServeTcpPeer();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Ends the session and reaps the peer process once no benchmark can ask for the link again.
  TcpPeerLink::Shutdown();
  benchmark::Shutdown();
  return 0;
}
