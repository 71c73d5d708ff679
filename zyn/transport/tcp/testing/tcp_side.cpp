/*
 * Builds one end of a loopback TCP session: the constructor starts the services, Serve or
 * MakeClient goes through Make to create and start a transport, and ConnectTo then opens sessions
 * from it. Make returns the result kept in `created` when the services did not start. The
 * recording authorizer is the transport's handler and holds the sessions it is asked about, so
 * teardown has to let go of them before the services stop.
 */
#include "zyn/transport/tcp/testing/tcp_side.h"

#include "zyn/modules/remoting/module.h"
#include "zyn/transport/tcp/tcp_transport.h"

namespace zyn::transport::tcp::testing {

result_t RecordingAuthorizer::Authorize(ISession* session) noexcept {
  std::lock_guard<std::mutex> guard(m_lock);
  try {
    m_sessions.emplace_back(session);
  } catch (...) {
    return eOutOfMemory;
  }
  // A size of 1 means the first session since construction or the last Clear. It is published even
  // when `refusal` is a failure.
  if (first != nullptr && m_sessions.size() == 1) first->store(session);
  return refusal;
}

std::vector<objptr_t<ISession>> RecordingAuthorizer::Sessions() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_sessions;
}

void RecordingAuthorizer::Clear() {
  // Declared before the guard, so it is destroyed after the lock is released and the sessions'
  // releases run outside it.
  std::vector<objptr_t<ISession>> dropped;
  std::lock_guard<std::mutex> guard(m_lock);
  dropped.swap(m_sessions);
}

ip_endpoint_t Loopback(uint16_t port) {
  ip_endpoint_t endpoint;
  endpoint.family = ip_family::kIpv4;
  endpoint.v4.address.address = 0x7F000001u;
  endpoint.v4.port = port;
  return endpoint;
}

TcpSide::TcpSide(IAllocator* allocator, ITracer* tracer, range_t<const remoting::PSFactoryTableEntry> rows)
    : side(allocator, tracer, rows) {
  RegisterTcpTransport();
  authorizer.reset(new RecordingAuthorizer);
  created = services.Start(side.locator, 32);
}

TcpSide::~TcpSide() {
  // The transport is null if Make failed early or was not called.
  if (transport) (void)transport->Stop();
  transport.reset();
  if (authorizer) authorizer->Clear();
  services.Stop(side.locator);
}

result_t TcpSide::Make(const TcpServerSettings* server, const TcpClientSettings* client) {
  if (created != sOk) return created;
  objptr_t<ITcpTransportCreator> creator;
  if (const result_t r = CreateObject(&zynGetObjectFactory_Remoting, &side.locator, kTransportCreatorClassId, creator);
      ZYN_FAILED(r)) {
    return r;
  }
  if (const result_t r = creator->CreateDefaultTransport(server, client, transport.Ref()); ZYN_FAILED(r)) return r;
  (void)transport->SetHandler(authorizer.get());
  return transport->Start();
}

result_t TcpSide::Serve() {
  TcpServerSettings server;
  // Port 0 lets the system choose, so the bound port is read back from the server info below.
  server.listenEndpoint = Loopback(0);
  if (const result_t r = Make(&server, nullptr); ZYN_FAILED(r)) return r;
  IChannelTransport* channel = Common().Channel();
  void* impl = nullptr;
  if (channel == nullptr) return eUnexpected;
  if (const result_t r = channel->GetImplementation(TcpImplementationTag, &impl); ZYN_FAILED(r)) return r;
  anyptr_t info;
  if (const result_t r = static_cast<TcpTransport*>(impl)->GetServerInfo(&info); ZYN_FAILED(r)) return r;
  const auto* bound = static_cast<const socket_server::TcpTransportServerInfo*>(info.object());
  if (bound == nullptr || bound->bindingInfo.empty()) return eUnexpected;
  port = bound->bindingInfo[0].portNumber;
  return sOk;
}

result_t TcpSide::MakeClient() {
  const TcpClientSettings client;
  return Make(nullptr, &client);
}

objptr_t<ISession> TcpSide::ConnectTo(uint16_t peerPort, result_t* result) {
  const ip_endpoint_t endpoint = Loopback(peerPort);
  // `typed` points at the local endpoint, which outlives the Connect call. `transport` must
  // already be started here.
  const TypedEndpoint typed{&endpoint, kTcpTransportEndpointSerid, 0};
  objptr_t<ISession> session;
  const result_t r = transport->Connect(&typed, session.Ref());
  if (result != nullptr) *result = r;
  return session;
}

}  // namespace zyn::transport::tcp::testing
