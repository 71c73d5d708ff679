// The TCP channel of the common transport in one process: two transports
// (a listening one and a connecting one) over loopback TCP, and the
// transport's handler slots driven with connections a test makes up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/allocators.h"
#include "testing/eventually.h"
#include "testing/tracers.h"
#include "zyn/modules/remoting/module.h"
#include "zyn/remoting/core/transport.h"
#include "zyn/transport/alpc/transport/testing/alpc_side.h"
#include "zyn/transport/socket/socket_info.h"
#include "zyn/transport/tcp/tcp_transport.h"
#include "zyn/transport/tcp/testing/tcp_side.h"

namespace zyn::transport::tcp {
namespace {

using alpc::testing::AddThrough;
using alpc::testing::NestingService;
using testing::Loopback;
using testing::TcpSide;

using zyn::testing::Eventually;

// The bytes are copied by length, so no terminator is needed and an empty string gives an empty
// result. The cast to plain char lets the tests compare with ordinary literals.
std::string Text(const string_t& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// A loopback port nothing listens on: bound by the system, then let go.
uint16_t ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  uint16_t port = 0;
  // The zeroed address leaves the port at 0, which asks the system to pick a free one, and
  // getsockname reads back which it was. The socket is never put into listening, so a connect to
  // that port is refused. If any step fails, the result stays 0, which the caller checks for.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// The cast from void* holds only because this tag is answered with the transport itself. The
// reference is valid no longer than the side's common transport. EXPECT is used because ASSERT
// returns without a value and so can't stand in a function that returns one.
TcpTransport& Channel(TcpSide& side) {
  void* impl = nullptr;
  EXPECT_EQ(side.Common().Channel()->GetImplementation(TcpImplementationTag, &impl), sOk);
  return *static_cast<TcpTransport*>(impl);
}

TEST(TcpTransportTextTest, RoleTexts) {
  struct Case {
    int server;  // 0 absent, 1 present, 2 with TLS
    int client;
    const char* text;
  };
  // All nine pairs of absent, present and with TLS for the two parts. {2, 1}, for example, fills
  // both parts but gives only the server TLS, so the text is "server with TLS/client".
  const Case cases[] = {
      {0, 0, "<error>"},         {1, 0, "server"},
      {2, 0, "server with TLS"}, {0, 1, "client"},
      {0, 2, "client with TLS"}, {1, 1, "server/client"},
      {2, 1, "server with TLS/client"}, {1, 2, "server/client with TLS"},
      {2, 2, "server with TLS/client with TLS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TcpTransportSettings settings;
    if (c.server != 0) {
      // Default settings are enough here: the text depends on which optionals are filled, not on
      // what is in them.
      settings.serverSettings.emplace();
      if (c.server == 2) settings.serverSettings->tls.emplace();
    }
    if (c.client != 0) {
      settings.clientSettings.emplace();
      if (c.client == 2) settings.clientSettings->tls.emplace();
    }
    EXPECT_STREQ(GetRoleText(settings), c.text);
  }
}

TEST(TcpTransportTextTest, EndpointTextsAndEquality) {
  ip_endpoint_t v4 = Loopback(8080);
  string_t address;
  uint16_t port = 0;
  ASSERT_EQ(detail::MakeORPCEndpoint(v4, address, port), sOk);
  EXPECT_EQ(Text(address), "127.0.0.1");
  EXPECT_EQ(port, 8080);

  ip_endpoint_t v6;
  v6.family = ip_family::kIpv6;
  // Only the low half is set; the high half keeps its zero, which makes the address print as ::1.
  v6.v6.address.low = 1;  // ::1
  v6.v6.port = 443;
  ASSERT_EQ(detail::MakeORPCEndpoint(v6, address, port), sOk);
  EXPECT_EQ(Text(address), "::1");
  EXPECT_EQ(port, 443);

  ip_endpoint_t none;
  // The address still holds "::1" from the call before, so finding it empty afterwards shows that
  // a failed call clears it rather than leaving old text behind.
  EXPECT_EQ(detail::MakeORPCEndpoint(none, address, port), eInvalidArgument);
  EXPECT_TRUE(address.empty());

  // otherZone copies v6 before its zone is changed, so the zone is the only difference between the
  // two and must alone make them unequal.
  ip_endpoint_t otherPort = Loopback(8081), otherZone = v6;
  otherZone.v6.zone = 5;
  struct Case {
    const char* name;
    ip_endpoint_t a, b;
    bool same;
  };
  // Each unequal pair differs in one respect. Two endpoints without a family count as equal
  // because nothing beyond the family is compared for them.
  const Case cases[] = {
      {"same v4", v4, Loopback(8080), true}, {"v4 port", v4, otherPort, false}, {"same v6", v6, v6, true},
      {"v6 zone", v6, otherZone, false},     {"families", v4, v6, false},       {"no family", none, none, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::SameEndpoint(c.a, c.b), c.same);
  }
}

class TcpTransportTest : public ::testing::Test {
 protected:
  TcpTransportTest() : server(&allocator, &tracer), client(&allocator, &tracer) { tracer.set_check(false); }
  void SetUp() override {
    // The constructor can't use ASSERT, so the sides keep their creation results and they are
    // checked here. A fatal failure in SetUp also keeps the test body from running.
    ASSERT_EQ(server.created, sOk);
    ASSERT_EQ(client.created, sOk);
    // Both services are in place before the server starts to listen, so the first session accepted
    // can already find them.
    server.side.Serve(remoting::testing::ITestService::uuid, static_cast<remoting::testing::ITestService*>(&serverService));
    client.side.Serve(remoting::testing::ITestService::uuid, static_cast<remoting::testing::ITestService*>(&clientService));
    ASSERT_EQ(server.Serve(), sOk);
    ASSERT_NE(server.port, 0);
    ASSERT_EQ(client.MakeClient(), sOk);
  }
  void TearDown() override {
    // The services hold the bare session pointers that Connect stored. They are cleared here,
    // before the sides are destroyed, so that no service keeps a pointer to a session that is
    // gone.
    serverService.back.store(nullptr);
    clientService.back.store(nullptr);
  }
  // The client's session to the server, and the server's session of it.
  objptr_t<ISession> Connect(objptr_t<ISession>* accepted) {
    result_t r = eUnexpected;
    objptr_t<ISession> session = client.ConnectTo(server.port, &r);
    EXPECT_EQ(r, sOk);
    clientService.back.store(session.get());
    // The client's connect can return before the server has admitted its end, because accepting
    // happens on the server's dispatcher thread; hence the wait. A test that calls Connect a
    // second time must clear the authorizer's list first, or the wait ends at once and front() is
    // the earlier session.
    EXPECT_TRUE(Eventually([&] { return !server.authorizer->Sessions().empty(); }));
    const auto admitted = server.authorizer->Sessions();
    if (!admitted.empty()) {
      *accepted = admitted.front();
      serverService.back.store(accepted->get());
    }
    return session;
  }

  ::zyn::testing::CountingAllocator allocator;
  ::zyn::testing::CapturingTracer tracer;
  NestingService serverService;
  NestingService clientService;
  // The sides come after the allocator, tracer and services they use. Members are destroyed in
  // reverse order, so both sides are gone before anything they point to.
  TcpSide server;
  TcpSide client;
};

TEST_F(TcpTransportTest, ConnectAndCallBothWays) {
  objptr_t<ISession> accepted;
  objptr_t<ISession> session = Connect(&accepted);
  ASSERT_TRUE(session);
  ASSERT_TRUE(accepted);
  uint32_t sum = 0;
  EXPECT_EQ(AddThrough(session.get(), 40, 0, &sum), sOk);
  EXPECT_EQ(sum, 40u);
  // The same connection carries calls the other way: the accepting side calls the connecting
  // side's service without a connect of its own.
  EXPECT_EQ(AddThrough(accepted.get(), 7, 0, &sum), sOk);
  EXPECT_EQ(sum, 7u);
  // Each level of Add(a, b) calls back into the other side until b is 0.
  EXPECT_EQ(AddThrough(session.get(), 0, 5, &sum), sOk);
  // The nested calls depend on both back pointers set by Connect: the server's service calls back
  // through the accepted session, the client's through the outgoing one. The counts below show
  // that the nesting opened no further session.
  EXPECT_EQ(sum, 10u);
  EXPECT_EQ(server.Common().SessionCount(), 1u);
  EXPECT_EQ(client.Common().SessionCount(), 1u);
  // The peer's record is its endpoint.
  anyptr_t peer;
  // The record points into the session and has no owner, so it may be read only while the session
  // is held. Its type word is checked before the untyped pointer is cast.
  ASSERT_EQ(session->GetPeerProcessId(&peer), sOk);
  EXPECT_EQ(peer.serid(), types::serid_t{kTcpPeerEndpointSerid});
  EXPECT_TRUE(detail::SameEndpoint(*static_cast<const ip_endpoint_t*>(peer.object()), Loopback(server.port)));
}

TEST_F(TcpTransportTest, TheSameEndpointGivesTheSameSession) {
  objptr_t<ISession> accepted;
  objptr_t<ISession> session = Connect(&accepted);
  ASSERT_TRUE(session);
  const ip_endpoint_t endpoint = Loopback(server.port);
  const TypedEndpoint typed{&endpoint, kTcpTransportEndpointSerid, 0};
  objptr_t<ITransportSession> found;
  // sFalse means that a listed session was found; a new one would give sOk. Connect below reports
  // sOk even when it hands back the existing session, so only the pointer comparison shows the
  // reuse there.
  EXPECT_EQ(client.Common().Channel()->CreateSessionForEndpoint(typed, found.Ref()), sFalse);
  objptr_t<ITransportSession> own;
  // The session is asked for its ITransportSession so that the comparison is between two pointers
  // to the same interface.
  ASSERT_EQ(session->QueryInterface(ITransportSession::uuid, own.VoidRef()), sOk);
  EXPECT_EQ(found.get(), own.get());
  objptr_t<ISession> again;
  EXPECT_EQ(client.Common().Connect(&typed, again.Ref()), sOk);
  EXPECT_EQ(again.get(), session.get());
  EXPECT_EQ(client.Common().SessionCount(), 1u);
}

TEST_F(TcpTransportTest, AClosedSessionClosesThePeersSession) {
  objptr_t<ISession> accepted;
  objptr_t<ISession> session = Connect(&accepted);
  ASSERT_TRUE(session);
  objptr_t<ITransportSession> closing;
  ASSERT_EQ(session->QueryInterface(ITransportSession::uuid, closing.VoidRef()), sOk);
  EXPECT_EQ(closing->Close(), sOk);
  // The closing side drops its session before Close returns, so its count is checked at once. The
  // server learns of the end through the socket and closes its session on another thread, which
  // needs the wait.
  EXPECT_EQ(client.Common().SessionCount(), 0u);
  EXPECT_TRUE(Eventually([&] { return server.Common().SessionCount() == 0; }));
  uint32_t sum = 0;
  // The accepted session is still referenced here, so the object exists, but its connection has
  // ended and a call through it must fail.
  EXPECT_TRUE(ZYN_FAILED(AddThrough(accepted.get(), 1, 0, &sum)));
}

// Threads that connect to one peer at once share one session: one of them
// connects, the others wait for that connect.
TEST_F(TcpTransportTest, ConnectsAtOnceShareOneSession) {
  constexpr int kThreads = 8;
  // Both vectors have their full size before a thread starts, so nothing is reallocated and each
  // thread writes only its own element. They are read after the joins.
  std::vector<objptr_t<ISession>> sessions(kThreads);
  std::vector<result_t> results(kThreads, eUnexpected);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { sessions[i] = client.ConnectTo(server.port, &results[i]); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i], sOk);
    EXPECT_EQ(sessions[i].get(), sessions[0].get());
  }
  EXPECT_EQ(client.Common().SessionCount(), 1u);
  uint32_t sum = 0;
  EXPECT_EQ(AddThrough(sessions[0].get(), 5, 0, &sum), sOk);
  EXPECT_EQ(sum, 5u);
  EXPECT_TRUE(Eventually([&] { return server.Common().SessionCount() == 1; }));
}

// The server's end goes: the client's session closes itself, and the next
// Connect to that peer makes a new one once the server runs again.
TEST_F(TcpTransportTest, APeerThatGoesClosesTheSessionToIt) {
  objptr_t<ISession> accepted;
  objptr_t<ISession> session = Connect(&accepted);
  ASSERT_TRUE(session);
  accepted.reset();
  serverService.back.store(nullptr);
  // The test lets go of its references to the old session before the server stops. Clearing the
  // list also makes the later Connect wait for the new session instead of taking the old one.
  server.authorizer->Clear();
  ASSERT_EQ(server.transport->Stop(), sOk);
  // The peer-loss link has the session closed on a pool thread, so this takes a moment. The next
  // connect must come after it; while the old session is listed, that endpoint would still find
  // it.
  EXPECT_TRUE(Eventually([&] { return client.Common().SessionCount() == 0; }));
  // A stopped server does not listen: the connect is refused, not left
  // waiting in a backlog nobody serves.
  result_t refused = eUnexpected;
  EXPECT_FALSE(client.ConnectTo(server.port, &refused));
  EXPECT_EQ(refused, remoting::eCallFailed);
  // Started again, it listens on the same port.
  ASSERT_EQ(server.transport->Start(), sOk);
  objptr_t<ISession> again = Connect(&accepted);
  ASSERT_TRUE(again);
  // The old session is still referenced, so its memory can't be reused and a different pointer
  // really means a different session.
  EXPECT_NE(again.get(), session.get());
  uint32_t sum = 0;
  EXPECT_EQ(AddThrough(again.get(), 2, 0, &sum), sOk);
  EXPECT_EQ(sum, 2u);
}

TEST_F(TcpTransportTest, RefusedClientsAndClosedPortsFailTheConnect) {
  {
    SCOPED_TRACE("refused by the server's authorizer");
    server.authorizer->refusal = eAccessDenied;
    result_t r = eUnexpected;
    objptr_t<ISession> session = client.ConnectTo(server.port, &r);
    // The client's side of a TCP session has no handshake to refuse: its
    // connect succeeds, unless the server's close overtakes the client's
    // own set-up of the socket, which then fails the connect.
    EXPECT_TRUE(r == sOk || r == remoting::eCallFailed) << std::hex << r;
    EXPECT_EQ(r == sOk, static_cast<bool>(session));
    // The authorizer's list shows that the server has dealt with the connection. Only then do the
    // checks below say something about a refused client rather than one not yet looked at.
    EXPECT_TRUE(Eventually([&] { return !server.authorizer->Sessions().empty(); }));
    // The server closed the refused connection before it read anything:
    // no call reaches its service.
    uint32_t sum = 0;
    if (session) {
      EXPECT_TRUE(ZYN_FAILED(AddThrough(session.get(), 1, 0, &sum)));
    }
    EXPECT_TRUE(Eventually([&] { return server.Common().SessionCount() == 0; }));
    // The service's lock is taken because calls arrive on other threads. An empty list means that
    // no call got as far as the service.
    std::lock_guard<std::mutex> guard(serverService.lock);
    EXPECT_TRUE(serverService.threads.empty());
    // Closed explicitly because the peer-loss close runs on a pool and may not have happened yet,
    // while the next block expects the client to have no session. Close must give sOk in either
    // order.
    if (session) {
      objptr_t<ITransportSession> closing;
      ASSERT_EQ(session->QueryInterface(ITransportSession::uuid, closing.VoidRef()), sOk);
      EXPECT_EQ(closing->Close(), sOk);
    }
  }
  {
    SCOPED_TRACE("nothing listens");
    const uint16_t port = ClosedPort();
    ASSERT_NE(port, 0);
    result_t r = eUnexpected;
    objptr_t<ISession> session = client.ConnectTo(port, &r);
    EXPECT_EQ(r, remoting::eCallFailed);
    EXPECT_FALSE(session);
    // A failed connect must not leave its session listed, or the next connect to that endpoint
    // would be given a session without a connection.
    EXPECT_EQ(client.Common().SessionCount(), 0u);
  }
}

// A connection the handler slots are given: it describes itself with a
// record the test chooses and counts its closes.
class MadeUpConnection final : public ObjectImpl<remoting::IORPCConnection, remoting::IConnectionInfoProvider> {
 public:
  result_t Initialize(remoting::IIncomingCallSink*) noexcept override { return eNotImplemented; }
  result_t GetServiceLocator(IServiceLocator**) noexcept override { return eNotImplemented; }
  result_t SendReceiveBuffer(uint64_t, uint16_t, uint32_t, const uint8_t*, vector_t<uint8_t>*) noexcept override {
    return eNotImplemented;
  }
  result_t ReleaseRemoteHandle(uint64_t, uint32_t) noexcept override { return eNotImplemented; }
  // Closes are counted rather than flagged, so a connection closed twice shows up as 2 and fails
  // the test just as one left open does.
  result_t Close() noexcept override {
    ++closes;
    return sOk;
  }
  result_t SendReceiveAsync(uint64_t, uint64_t, uint16_t, const vector_t<uint8_t>&, remoting::ICallResultHandler*,
                            remoting::IPendingCall**) noexcept override {
    return eNotImplemented;
  }
  // The type word tells the receiver which record it has. The pointer leads to a member of this
  // connection, so it is good only while the connection lives.
  result_t GetConnectionInfo(anyptr_t* out) noexcept override {
    *out = uds ? anyptr_t(&udsInfo, types::serid_t{0x27117C3Bu})
               : anyptr_t(&tcpInfo, types::serid_t{sockets::kTcpConnectionInfoSerid});
    return sOk;
  }
  bool uds = false;
  sockets::TcpTransportConnectionInfo tcpInfo;
  sockets::UdsTransportConnectionInfo udsInfo;
  std::atomic<int> closes{0};
};

TEST_F(TcpTransportTest, HandlerSlotsRefuseWhatCannotBeASession) {
  TcpTransport& channel = Channel(server);
  const ip_endpoint_t listed = Loopback(5555);
  const TypedEndpoint typed{&listed, kTcpTransportEndpointSerid, 0};
  objptr_t<ITransportSession> existing;
  // Nothing needs to listen on port 5555: this lists a session without connecting it. Even
  // unconnected it counts as live, so the second call finds it.
  ASSERT_EQ(channel.CreateSessionForEndpoint(typed, existing.Ref()), sOk);
  ASSERT_EQ(channel.CreateSessionForEndpoint(typed, existing.Ref()), sFalse);

  struct Case {
    const char* name;
    bool uds;
    const char8_t* remote;
    uint16_t port;
    result_t result;
  };
  const Case cases[] = {
      {"a second connection from a listed peer", false, u8"127.0.0.1", 5555, eAlreadyExists},
      {"Unix-domain information", true, u8"", 0, eInvalidArgument},
      {"an address that is none", false, u8"127.1", 5556, eUnspecified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    objptr_t<MadeUpConnection> connection(new MadeUpConnection);
    connection->uds = c.uds;
    connection->tcpInfo.localAddress = string_t(u8"127.0.0.1");
    connection->tcpInfo.localPort = server.port;
    connection->tcpInfo.remoteAddress = string_t(c.remote);
    connection->tcpInfo.remotePort = c.port;
    EXPECT_EQ(channel.AcceptConnection(connection.get()), c.result);
    // AcceptConnection closes the connection itself when it fails, exactly once, so its caller
    // must not close it again.
    EXPECT_EQ(connection->closes.load(), 1);
  }
  objptr_t<MadeUpConnection> unknown(new MadeUpConnection);
  EXPECT_EQ(channel.CloseConnection(unknown.get()), eNotFound);
  EXPECT_EQ(server.Common().SessionCount(), 1u);  // the listed one only

  // A stopped transport takes no connection.
  ASSERT_EQ(server.transport->Stop(), sOk);
  objptr_t<MadeUpConnection> late(new MadeUpConnection);
  late->tcpInfo.remoteAddress = string_t(u8"127.0.0.1");
  late->tcpInfo.remotePort = 5557;
  // Port 5557 belongs to no session and the address is valid, so the refusal comes from the
  // stopped state alone. The endpoint listed earlier is refused below as well, instead of being
  // found again.
  EXPECT_EQ(channel.AcceptConnection(late.get()), eInvalidState);
  EXPECT_EQ(late->closes.load(), 1);
  EXPECT_EQ(channel.CreateSessionForEndpoint(typed, existing.Ref()), eInvalidState);
}

TEST(TcpTransportSettingsTest, PartsTheTransportIsMadeWith) {
  ::zyn::testing::CountingAllocator allocator;
  ::zyn::testing::CapturingTracer tracer;
  tracer.set_check(false);
  TcpSide side(&allocator, &tracer);
  ASSERT_EQ(side.created, sOk);
  objptr_t<ITcpTransportCreator> creator;
  ASSERT_EQ(CreateObject(&zynGetObjectFactory_Remoting, &side.side.locator, kTransportCreatorClassId, creator), sOk);
  TcpServerSettings server;
  server.listenEndpoint = Loopback(0);
  const TcpClientSettings client;
  objptr_t<ICommonTransport> transport;
  // Each part is valid by itself; it is giving both that is refused here, although GetRoleText has
  // texts for such a pair.
  EXPECT_EQ(creator->CreateDefaultTransport(&server, &client, transport.Ref()), eInvalidArgument);
  EXPECT_FALSE(transport);
  // Neither part: nothing to listen on, a start that starts nothing.
  ASSERT_EQ(creator->CreateDefaultTransport(nullptr, nullptr, transport.Ref()), sOk);
  EXPECT_EQ(transport->Start(), sOk);
  void* impl = nullptr;
  ASSERT_EQ(static_cast<CommonTransport*>(transport.get())->Channel()->GetImplementation(TcpImplementationTag, &impl),
            sOk);
  anyptr_t info;
  // Start succeeded without making a server, so there is no information record to give. The
  // "<error>" text is only a label for having neither part and does not stop the transport from
  // starting.
  EXPECT_EQ(static_cast<TcpTransport*>(impl)->GetServerInfo(&info), eNotInitialized);
  EXPECT_STREQ(GetRoleText(static_cast<TcpTransport*>(impl)->Settings()), "<error>");
  // No name service: names cannot be published over TCP.
  objptr_t<ITransportEndpointNames> names;
  ASSERT_EQ(transport->QueryInterface(ITransportEndpointNames::uuid, names.VoidRef()), sOk);
  EXPECT_EQ(names->RegisterEndpointName("x"), eNotSupported);
  // An endpoint of another kind.
  const NamingServiceEndpoint naming{1, 2};
  const TypedEndpoint typed{&naming, kNamingServiceEndpointSerid, 0};
  objptr_t<ISession> session;
  // The result is the one CreateSession gives for a naming endpoint, not the eInvalidArgument of
  // CreateSessionForEndpoint. The kind of the endpoint decides it, so the values 1 and 2 don't
  // matter.
  EXPECT_EQ(transport->Connect(&typed, session.Ref()), eNotSupported);
  EXPECT_EQ(transport->Stop(), sOk);
}

}  // namespace
}  // namespace zyn::transport::tcp
