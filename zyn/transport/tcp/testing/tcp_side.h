// zyn/transport/tcp/testing/tcp_side.h
//
// `TcpSide`: one end of TCP sessions for tests, the peer helper and the
// socket benchmark: a locator with a TestService, a thread manager and the
// process's socket service, and a common transport over TCP made by the
// remoting module's transport factory, either listening on 127.0.0.1 (a
// port the system chooses) or connecting. Its client authorizer keeps every
// session it admits, so a test reaches the sessions of accepted connections
// (no GoogleTest inside).
//
//   TcpSide server(allocator, tracer);  r = server.Serve();      // server.port
//   TcpSide client(allocator, tracer);  r = client.MakeClient();
//   objptr_t<ISession> session = client.ConnectTo(server.port, &r);
//
// One thread sets a side up and tears it down; calls through it from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "zyn/remoting/connection/testing/connection_pair.h"
#include "zyn/transport/common_transport.h"
#include "zyn/transport/session/common_transport.h"
#include "zyn/transport/socket_server/testing/socket_services.h"

namespace zyn::transport::tcp::testing {

// Admits every client (or refuses all with `refusal`) and keeps each
// session it was asked about.
class RecordingAuthorizer final : public ObjectImpl<IClientAuthorizer> {
 public:
  result_t Authorize(ISession* session) noexcept override;
  std::vector<objptr_t<ISession>> Sessions();
  void Clear();
  result_t refusal = 0;
  // When set, receives the first session asked about (a borrowed pointer).
  std::atomic<ISession*>* first = nullptr;

 private:
  std::mutex m_lock;
  std::vector<objptr_t<ISession>> m_sessions;
};

struct TcpSide {
  // `rows`: proxy/stub rows (static data) besides ITestService's.
  TcpSide(IAllocator* allocator, ITracer* tracer, range_t<const remoting::PSFactoryTableEntry> rows = {});
  ~TcpSide();
  TcpSide(const TcpSide&) = delete;
  TcpSide& operator=(const TcpSide&) = delete;

  // A started server transport on 127.0.0.1 (`port` set), or a started
  // client transport: 0, or the first failure.
  result_t Serve();
  result_t MakeClient();
  // A connected session to 127.0.0.1:`port`; the connect's result in *result.
  objptr_t<ISession> ConnectTo(uint16_t port, result_t* result);

  CommonTransport& Common() { return *static_cast<CommonTransport*>(transport.get()); }

  remoting::testing::ConnectionSide side;
  socket_server::testing::SocketServices services;
  objptr_t<RecordingAuthorizer> authorizer;
  objptr_t<ICommonTransport> transport;
  uint16_t port = 0;
  result_t created = eUnexpected;  // the services' start

 private:
  result_t Make(const TcpServerSettings* server, const TcpClientSettings* client);
};

// 127.0.0.1:`port` as an endpoint value.
ip_endpoint_t Loopback(uint16_t port);

}  // namespace zyn::transport::tcp::testing
