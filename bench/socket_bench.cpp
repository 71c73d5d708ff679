// bench/socket_bench.cpp
//
// A null remote call over TCP on 127.0.0.1 between two ORPC connections of
// this process (proxy, ORPC header, socket frame, the socket dispatcher's
// thread, the stub and back), beside a raw TCP ping-pong of the same shape:
// a 16-byte frame header and a 32-byte payload sent in one write and the
// same answered by an echo thread. The ratio of the two is the cost of the
// socket road over the wire itself.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "zyn/base/null_tracer.h"
#include "zyn/remoting/connection/testing/connection_pair.h"
#include "zyn/remoting/testing/remoting_fakes.h"
#include "zyn/transport/common_transport.h"
#include "zyn/transport/socket/socket_factory.h"
#include "zyn/transport/socket_orpc/socket_connection.h"

namespace {

using namespace zyn;
using remoting::testing::ITestService;

bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n != 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void BM_RawTcpPingPong(benchmark::State& state) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(a);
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
  const int server = ::accept(listener, nullptr, nullptr);
  std::thread echo([server] {
    uint8_t message[48];
    while (ReadAll(server, message, sizeof(message))) {
      if (::send(server, message, sizeof(message), MSG_NOSIGNAL) != ssize_t(sizeof(message))) break;
    }
  });
  uint8_t message[48] = {1};
  for (auto _ : state) {
    (void)::send(client, message, sizeof(message), MSG_NOSIGNAL);
    benchmark::DoNotOptimize(ReadAll(client, message, sizeof(message)));
  }
  ::shutdown(client, SHUT_RDWR);
  echo.join();
  for (int fd : {client, server, listener}) ::close(fd);
}
BENCHMARK(BM_RawTcpPingPong)->UseRealTime();

// A listener that puts an ORPC connection on the first channel it accepts.
class Acceptor final : public ObjectImpl<sockets::ISocketAcceptHandler> {
 public:
  explicit Acceptor(IServiceLocator* locator) : m_locator(locator) {}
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
  IServiceLocator* m_locator;
};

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
  sockets::TcpEndpointRecord record{string_t(u8"127.0.0.1"), 0, {}};
  objptr_t<sockets::ISocketChannel> channel;
  objptr_t<remoting::IORPCConnection> connection;
  if (ZYN_FAILED(factory->Listen(sockets::MakeEndpoint(record), 4, listener.Ref())) ||
      ZYN_FAILED(listener->SetHandler(acceptor.get())) ||
      ZYN_FAILED(factory->Connect(sockets::MakeEndpoint(record), 10000, channel.Ref())) ||
      ZYN_FAILED(socket_orpc::CreateORPCConnection(&client.locator, nullptr, channel.get(), nullptr, {}, connection))) {
    state.SkipWithError("no connection");
    return;
  }
  objptr_t<IServiceLocator> peer;
  objptr_t<ITestService> service;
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
    acceptor->made.wait(guard, [&] { return acceptor->connection != nullptr; });
    (void)acceptor->connection->Close();
    acceptor->connection.reset();
  }
  (void)listener->SetHandler(nullptr);
  objptr_t<IStoppable> stop;
  if (ZYN_SUCCEEDED(factory->QueryInterface(IStoppable::uuid, stop.VoidRef()))) (void)stop->Stop();
}
BENCHMARK(BM_NullCallOverTcp)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
