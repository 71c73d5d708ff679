// Tests of the socket ORPC servers and the connection factory over TCP on
// 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/allocators.h"
#include "testing/tracers.h"
#include "zyn/remoting/connection/testing/connection_pair.h"
#include "zyn/transport/socket_orpc/connection_factory.h"
#include "zyn/transport/socket_server/orpc_server.h"
#include "zyn/transport/socket_server/testing/socket_services.h"

namespace zyn::socket_server {
namespace {

using remoting::testing::ConnectionSide;
using remoting::testing::ITestService;

// Counts the reports a server makes, so a test can wait for them. The counters change under `lock`
// because the reports arrive on other threads than the test's; stopTurns is atomic because OnTurn
// reads it without the lock.
class Handler final : public ObjectImpl<IORPCServerHandler> {
 public:
  result_t OnTurn(IObject*) noexcept override { return stopTurns.load() ? 1 : 0; }
  void OnConnectionOpened(remoting::IORPCConnection*) noexcept override {
    std::lock_guard<std::mutex> guard(lock);
    ++opened;
    changed.notify_all();
  }
  void OnConnectionClosed(remoting::IORPCConnection*) noexcept override {
    std::lock_guard<std::mutex> guard(lock);
    ++closed;
    changed.notify_all();
  }
  // The counter must be `opened` or `closed` of this same handler, since only those are guarded by
  // `lock` and signalled through `changed`. There is no time limit: a report that never comes
  // hangs the test.
  void WaitFor(int* counter, int value) {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return *counter >= value; });
  }
  std::atomic<bool> stopTurns{false};
  std::mutex lock;
  std::condition_variable changed;
  int opened = 0;
  int closed = 0;
};

// One process's services for both ends: a connection side whose locator
// also has a thread manager and the socket connection factory service.
struct Services {
  Services() { EXPECT_EQ(sockets.Start(side.locator), sOk); }
  ~Services() { sockets.Stop(side.locator); }
  // The allocator and the tracer are declared before `side`, which is given their addresses, so
  // they are built first and destroyed after it.
  zyn::testing::CountingAllocator allocator;
  zyn::testing::CapturingTracer tracer;
  ConnectionSide side{&allocator, &tracer};
  testing::SocketServices sockets;
};

objptr_t<IThreadBasedORPCServerFactory> ServerFactory(IServiceLocator* locator) {
  objptr_t<IThreadBasedORPCServerFactory> factory;
  EXPECT_EQ(CreateThreadBasedORPCServerFactory(locator, IThreadBasedORPCServerFactory::uuid, factory.VoidRef()), sOk);
  return factory;
}

objptr_t<remoting::IORPCConnection> Client(IServiceLocator* locator, uint16_t port) {
  objptr_t<remoting::IORPCConnection> connection;
  EXPECT_EQ(testing::ConnectLoopback(locator, port, &connection), sOk);
  return connection;
}

// The port the server's first listener bound (0 when it has none).
uint16_t FirstPort(IObject* server) {
  objptr_t<ITransportServerInfoSource> source;
  anyptr_t info;
  if (ZYN_FAILED(server->QueryInterface(ITransportServerInfoSource::uuid, source.VoidRef())) ||
      ZYN_FAILED(source->GetServerInfo(&info))) {
    return 0;
  }
  // The record belongs to the server, so only the port number is copied out of it.
  const auto* tcp = static_cast<const TcpTransportServerInfo*>(info.object());
  return tcp->bindingInfo.empty() ? 0 : tcp->bindingInfo[0].portNumber;
}

// Goes through the whole path of a remote call: the peer's locator, the service found there, then
// Add. A missing locator or service gives 0, so the caller's comparison with a non-zero sum fails
// too.
uint32_t AddRemotely(remoting::IORPCConnection* connection, uint32_t a, uint32_t b) {
  objptr_t<IServiceLocator> peer;
  EXPECT_EQ(connection->GetServiceLocator(peer.Ref()), sOk);
  if (!peer) return 0;
  objptr_t<ITestService> service;
  EXPECT_EQ(peer->GetInterface(ITestService::uuid, 0, service.VoidRef()), sOk);
  uint32_t sum = 0;
  if (service) {
    EXPECT_EQ(service->Add(a, b, &sum), sOk);
  }
  return sum;
}

TEST(SocketServerTest, NonBlockingServerOnTwoAddressesServesCalls) {
  Services services;
  objptr_t<IThreadBasedORPCServerFactory> factory = ServerFactory(&services.side.locator);
  TcpORPCServerSettings settings;
  settings.nestedCalls = true;
  settings.addresses.push_back({string_t(u8"127.0.0.1"), 0});
  // The same address twice with port 0 must give two listeners on two different ports, which is
  // checked on the server's information below.
  settings.addresses.push_back({string_t(u8"127.0.0.1"), 0});
  objptr_t<IObject> made;
  ASSERT_EQ(factory->CreateNonBlockingServer(MakeServerSettings(settings), made.Ref()), sOk);
  objptr_t<IORPCServer> server;
  ASSERT_EQ(made->QueryInterface(IORPCServer::uuid, server.VoidRef()), sOk);
  objptr_t<ITransportServerInfoSource> infoSource;
  ASSERT_EQ(made->QueryInterface(ITransportServerInfoSource::uuid, infoSource.VoidRef()), sOk);
  anyptr_t info;
  ASSERT_EQ(infoSource->GetServerInfo(&info), sOk);
  ASSERT_EQ(info.serid(), kTcpServerInfoSerid);
  const auto& bound = static_cast<const TcpTransportServerInfo*>(info.object())->bindingInfo;
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_NE(bound[0].portNumber, 0);
  EXPECT_NE(bound[1].portNumber, 0);
  EXPECT_NE(bound[0].portNumber, bound[1].portNumber);

  objptr_t<Handler> handler(new Handler());
  ASSERT_EQ(server->Start(handler.get(), 0), sOk);
  // `bound` refers to the record inside the server, which `made` and `server` keep alive through
  // the loop.
  for (const TcpBindingInfo& b : bound) {
    objptr_t<remoting::IORPCConnection> client = Client(&services.side.locator, b.portNumber);
    ASSERT_TRUE(client);
    EXPECT_EQ(AddRemotely(client.get(), 40, 2), 42u);
    (void)client->Close();
  }
  handler->WaitFor(&handler->opened, 2);
  handler->WaitFor(&handler->closed, 2);  // closed by the peer, reported from the registry's worker
  objptr_t<remoting::IConnectionStatistics> statistics;
  ASSERT_EQ(made->QueryInterface(remoting::IConnectionStatistics::uuid, statistics.VoidRef()), sOk);
  remoting::CallStatisticsSnapshot snapshot;
  // Both connections are off the server's list by now, so these numbers come from the totals kept
  // for removed connections.
  EXPECT_EQ(statistics->GetStatistics(&snapshot), sOk);
  EXPECT_GE(snapshot.counters[remoting::call_counters::kTransportStarted], 4u);  // two calls and two exchanges
  EXPECT_EQ(server->Stop(), sOk);
}

TEST(SocketServerTest, StopClosesOpenConnections) {
  Services services;
  objptr_t<IThreadBasedORPCServerFactory> factory = ServerFactory(&services.side.locator);
  objptr_t<IThreadBasedORPCServerFactorySettings> limits;
  ASSERT_EQ(factory->QueryInterface(IThreadBasedORPCServerFactorySettings::uuid, limits.VoidRef()), sOk);
  // At most 4 threads and a queue of 100, in one pool for all of the server's connections; this
  // takes the path that creates the shared pool.
  const ThreadBasedORPCServerFactorySettings shared{4, 100, true};
  EXPECT_EQ(limits->SetSettings(&shared), sOk);
  // Null must be accepted and leave the settings just made in force.
  EXPECT_EQ(limits->SetSettings(nullptr), sOk);
  TcpORPCServerSettings settings;
  settings.addresses.push_back({string_t(u8"127.0.0.1"), 0});
  objptr_t<IObject> made;
  ASSERT_EQ(factory->CreateNonBlockingServer(MakeServerSettings(settings), made.Ref()), sOk);
  objptr_t<IORPCServer> server;
  ASSERT_EQ(made->QueryInterface(IORPCServer::uuid, server.VoidRef()), sOk);
  const uint16_t port = FirstPort(made.get());
  ASSERT_NE(port, 0);
  objptr_t<Handler> handler(new Handler());
  ASSERT_EQ(server->Start(handler.get(), 0), sOk);
  objptr_t<remoting::IORPCConnection> client = Client(&services.side.locator, port);
  EXPECT_EQ(AddRemotely(client.get(), 1, 2), 3u);
  // Does not have to wait long: the server reports a connection before reading from it, so a call
  // already answered means the report was made.
  handler->WaitFor(&handler->opened, 1);
  EXPECT_EQ(server->Stop(), sOk);
  // Checked without waiting, because Stop closes and reports the open connections before it
  // returns.
  EXPECT_EQ(handler->closed, 1);
  // The client hears of it: its calls fail from then on.
  objptr_t<IServiceLocator> peer;
  // The client learns of the close at its own pace, so it is asked up to 1000 times with 10 ms
  // between, about 10 seconds of sleep in all. The call after the loop then makes the actual
  // check.
  for (int i = 0; i < 1000; ++i) {
    vector_t<uint8_t> reply;
    if (client->SendReceiveBuffer(1, 0, 0, nullptr, &reply) == remoting::eDisconnected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  vector_t<uint8_t> reply;
  EXPECT_EQ(client->SendReceiveBuffer(1, 0, 0, nullptr, &reply), remoting::eDisconnected);
}

TEST(SocketServerTest, BlockingServerRunsOnTheCallingThread) {
  Services services;
  objptr_t<IThreadBasedORPCServerFactory> factory = ServerFactory(&services.side.locator);
  TcpORPCServerSettings settings;
  settings.addresses.push_back({string_t(u8"127.0.0.1"), 0});
  objptr_t<IObject> made;
  ASSERT_EQ(factory->CreateServer(MakeServerSettings(settings), made.Ref()), sOk);
  objptr_t<IBlockingORPCServer> server;
  ASSERT_EQ(made->QueryInterface(IBlockingORPCServer::uuid, server.VoidRef()), sOk);
  // The port is known before Start because the listener is made together with the server. A client
  // that connects early waits in the backlog until Start accepts it.
  const uint16_t port = FirstPort(made.get());
  ASSERT_NE(port, 0);
  objptr_t<Handler> handler(new Handler());
  // The client needs a thread of its own, since Start keeps the test's thread busy serving it.
  std::thread caller([&] {
    objptr_t<remoting::IORPCConnection> client = Client(&services.side.locator, port);
    EXPECT_EQ(AddRemotely(client.get(), 20, 3), 23u);
    (void)client->Close();
    // Set only after the call was answered and the client closed, so the loop cannot end too
    // early. With waits of at most 20 ms, OnTurn sees the flag soon even if no more traffic comes.
    handler->stopTurns.store(true);
  });
  EXPECT_EQ(server->Start(handler.get(), 20), sOk);
  caller.join();
  EXPECT_EQ(handler->opened, 1);
}

TEST(SocketServerTest, SettingsThatCannotServe) {
  Services services;
  objptr_t<IThreadBasedORPCServerFactory> factory = ServerFactory(&services.side.locator);
  objptr_t<IObject> made;
  TcpORPCServerSettings none;
  // Right kind but an empty address list: refused before any listener is made.
  EXPECT_EQ(factory->CreateNonBlockingServer(MakeServerSettings(none), made.Ref()), eInvalidArgument);
  UdsORPCServerSettings uds;
  uds.path = string_t(u8"/tmp/orpc");
  EXPECT_EQ(factory->CreateNonBlockingServer(MakeServerSettings(uds), made.Ref()), eNotSupported);
  uint32_t other = 0;
  // The object is not null, so it is the kind, 1, that gets this refused, and its contents are not
  // read as settings.
  EXPECT_EQ(factory->CreateNonBlockingServer(anyptr_t(&other, types::serid_t{1}), made.Ref()), eInvalidArgument);
  // The second address cannot be bound (not an address of this machine).
  TcpORPCServerSettings two;
  two.addresses.push_back({string_t(u8"127.0.0.1"), 0});
  two.addresses.push_back({string_t(u8"192.0.2.1"), 0});
  // Only checks for a failure, not for one particular code.
  EXPECT_NE(factory->CreateNonBlockingServer(MakeServerSettings(two), made.Ref()), sOk);

  objptr_t<socket_orpc::IConnectionFactory> connections;
  ASSERT_EQ(socket_orpc::CreateThreadBasedORPCConnectionFactory(
                &services.side.locator, socket_orpc::IConnectionFactory::uuid, connections.VoidRef()),
            sOk);
  socket_orpc::UdsConnectionSettings udsClient;
  objptr_t<remoting::IORPCConnection> connection;
  // The client side is held to the same answers as the server: Unix-domain settings are not
  // supported, and an unknown kind is an invalid argument.
  EXPECT_EQ(connections->CreateRemoteRpc(socket_orpc::MakeSettings(udsClient), connection.Ref()), eNotSupported);
  EXPECT_EQ(connections->CreateRemoteRpc(anyptr_t(&other, types::serid_t{1}), connection.Ref()), eInvalidArgument);
  // A closed port.
  socket_orpc::TcpConnectionSettings closed;
  closed.address = string_t(u8"127.0.0.1");
  // Nothing is expected to listen on port 1 of the loopback address, so the connect is refused and
  // must come out as eDisconnected.
  closed.portNumber = 1;
  EXPECT_EQ(connections->CreateRemoteRpc(socket_orpc::MakeSettings(closed), connection.Ref()), remoting::eDisconnected);
}

}  // namespace
}  // namespace zyn::socket_server
