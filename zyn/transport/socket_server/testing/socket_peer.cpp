// zyn/transport/socket_server/testing/socket_peer.cpp
//
// `zyn_socket_peer`: the second process of the two-process socket tests. It
// serves a TestService (its calls one at a time) through a non-blocking
// socket ORPC server on
// 127.0.0.1 (a port the system chooses), writes "port <n>" and a newline to
// standard output, serves until standard input ends, and exits 0 when
// everything closed cleanly (the number of connections it saw closed is
// written as "closed <n>" before it exits).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "testing/allocators.h"
#include "testing/tracers.h"
#include "zyn/remoting/connection/testing/connection_pair.h"
#include "zyn/transport/socket_server/orpc_server.h"
#include "zyn/transport/socket_server/testing/socket_services.h"

namespace {

using namespace zyn;

class Handler final : public ObjectImpl<socket_server::IORPCServerHandler> {
 public:
  result_t OnTurn(IObject*) noexcept override { return sOk; }
  void OnConnectionOpened(remoting::IORPCConnection*) noexcept override { ++opened; }
  void OnConnectionClosed(remoting::IORPCConnection*) noexcept override { ++closed; }
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
};

int Serve() {
  testing::CountingAllocator allocator;
  testing::CapturingTracer tracer;
  remoting::testing::ConnectionSide side(&allocator, &tracer);
  socket_server::testing::SocketServices services;
  if (services.Start(side.locator) != sOk) return 2;
  objptr_t<socket_server::IThreadBasedORPCServerFactory> factory;
  if (socket_server::CreateThreadBasedORPCServerFactory(
          &side.locator, socket_server::IThreadBasedORPCServerFactory::uuid, factory.VoidRef()) != sOk) {
    return 4;
  }
  // The service counts its calls without a lock of its own: they run one
  // at a time, on the receiving thread.
  objptr_t<socket_server::IThreadBasedORPCServerFactorySettings> limits;
  const socket_server::ThreadBasedORPCServerFactorySettings oneAtATime{1, 10000, false};
  if (factory->QueryInterface(socket_server::IThreadBasedORPCServerFactorySettings::uuid, limits.VoidRef()) != sOk ||
      limits->SetSettings(&oneAtATime) != sOk) {
    return 4;
  }
  socket_server::TcpORPCServerSettings settings;
  settings.addresses.push_back({string_t(u8"127.0.0.1"), 0});
  objptr_t<IObject> made;
  if (factory->CreateNonBlockingServer(socket_server::MakeServerSettings(settings), made.Ref()) != sOk) return 4;
  objptr_t<socket_server::IORPCServer> server;
  objptr_t<socket_server::ITransportServerInfoSource> source;
  anyptr_t info;
  if (made->QueryInterface(socket_server::IORPCServer::uuid, server.VoidRef()) != sOk ||
      made->QueryInterface(socket_server::ITransportServerInfoSource::uuid, source.VoidRef()) != sOk ||
      source->GetServerInfo(&info) != sOk) {
    return 4;
  }
  const auto* bound = static_cast<const socket_server::TcpTransportServerInfo*>(info.object());
  objptr_t<Handler> handler(new Handler());
  if (server->Start(handler.get(), 0) != sOk) return 5;
  std::printf("port %u\n", bound->bindingInfo[0].portNumber);
  std::fflush(stdout);
  char buffer[64];
  while (::read(0, buffer, sizeof(buffer)) > 0) {
  }
  // The client closes its connection before it closes our input, but the
  // close may still be on its way here: wait for it, within a bound.
  for (int i = 0; i < 1000 && handler->closed.load() < handler->opened.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)server->Stop();
  std::printf("closed %d\n", handler->closed.load());
  std::fflush(stdout);
  server.reset();
  made.reset();
  source.reset();
  services.Stop(side.locator);
  return 0;
}

}  // namespace

int main() { return Serve(); }
