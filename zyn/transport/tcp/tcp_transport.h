// zyn/transport/tcp/tcp_transport.h
//
// `TcpTransport`, the channel that lets the common transport run sessions
// over TCP, and `TcpSession`, one session over one socket ORPC connection.
// The transport does not frame calls itself: each session owns an ORPC
// connection of the socket road (zyn/transport/socket_orpc), made by the
// connection factory of class 0x176E6A5F for an outgoing session or handed
// over by the transport's socket ORPC server (class 0x6549A8A5) for an
// accepted one. Registered for CreateDefaultTransport by
// `RegisterTcpTransport`.
//
//   RegisterTcpTransport();
//   TcpServerSettings server;  server.listenEndpoint = ...;   // 127.0.0.1, port 0
//   r = CreateDefaultTransport(locator, &server, nullptr, &zynGetObjectFactory_Remoting, transport.Ref());
//   r = transport->Start();
//   const TypedEndpoint peer{&ipEndpoint, kTcpTransportEndpointSerid, 0};
//   r = client->Connect(&peer, session.Ref());   // then GetRemoteServiceLocator
//
// Any thread. Accepted connections arrive on the socket dispatcher's thread
// before they read anything, their ends on the server registry's worker.
// The transport lock guards only the running flag and is never held while
// the common transport's lock is taken (that one is the outer lock: the
// common transport starts and stops this channel under it); the session
// list is the common transport's, changed only under its lock. No lock is
// held across a call into the server, the common transport or a connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/string.h"
#include "zyn/meta/holders.h"
#include "zyn/net/ip_address.h"
#include "zyn/remoting/core/interfaces.h"
#include "zyn/transport/endpoints.h"
#include "zyn/transport/session/common_transport.h"
#include "zyn/transport/session/session_base.h"
#include "zyn/transport/socket_server/orpc_server.h"

namespace zyn::transport::tcp {

// The tag GetImplementation answers with the transport or a session.
inline constexpr uint32_t TcpImplementationTag = 0xB576B575u;
// The type word of the record GetPeerProcessId gives: the peer's endpoint.
inline constexpr uint32_t kTcpPeerEndpointSerid = 0xC4E290E2u;

// Registers CreateTcpTransport as the common transport's TCP channel.
// Idempotent.
void RegisterTcpTransport() noexcept;

// zyn::transport::tcp::CreateTcpTransport()
//
// A new TCP channel for `common` (kept without a reference) with a copy of
// `settings`, initialised (the server object made when there is a server
// part, not started). Init's failure; eOutOfMemory.
[[nodiscard]] result_t CreateTcpTransport(IServiceLocator* locator, ITracer* tracer, CommonTransport* common,
                                          const TcpTransportSettings& settings, IChannelTransport** out) noexcept;

// "server", "client with TLS", ... by which parts are present (and with
// TLS); "<error>" for none.
const char* GetRoleText(const TcpTransportSettings& settings) noexcept;

namespace detail {
// The address text and port of an IPv4 or IPv6 endpoint; eInvalidArgument
// (the text left empty) for any other family.
[[nodiscard]] result_t MakeORPCEndpoint(const ip_endpoint_t& endpoint, string_t& address, uint16_t& port) noexcept;
// Equal families and, for IPv4, address and port; for IPv6 address, zone
// and port; endpoints of any other equal family are equal.
bool SameEndpoint(const ip_endpoint_t& a, const ip_endpoint_t& b) noexcept;
}  // namespace detail

class TcpSession;

class TcpTransport final : public ObjectImpl<IChannelTransport, socket_server::IORPCServerHandler> {
 public:
  TcpTransport(IServiceLocator* locator, ITracer* tracer, CommonTransport* common,
               const TcpTransportSettings& settings);
  ~TcpTransport() override;
  result_t QueryInterface(iid_t iid, void** out) noexcept override;

  [[nodiscard]] result_t Init() noexcept;

  // IChannelTransport.
  result_t GetImplementation(uint32_t tag, void** out) noexcept override;
  // 0 without a resolver (*out stays as it was).
  result_t GetNameResolver(INameResolver** out) noexcept override;
  // eNotSupported: TCP sessions are made for TcpTransportEndpoint records.
  result_t CreateSession(const NamingServiceEndpoint& endpoint, ITransportSession** out) noexcept override;
  // A TcpTransportEndpoint's session: 0 new (not connected), 1 the live
  // one listed for that endpoint; eInvalidArgument for another record kind
  // or a record without a value; eInvalidState once the transport stopped.
  result_t CreateSessionForEndpoint(const TypedEndpoint& endpoint, ITransportSession** out) noexcept override;
  // 0 started, 1 running already, or the server's failure to start.
  result_t StartServer() noexcept override;
  // 0 stopped, 1 not running.
  result_t StopServer() noexcept override;
  // eNotSupported: there is no handshake of the common layer to check.
  result_t VerifyClientInsideCall(const ConnectMessage& peer) noexcept override;

  // IORPCServerHandler (called by the server).
  result_t OnTurn(IObject* factory) noexcept override;
  void OnConnectionOpened(remoting::IORPCConnection* connection) noexcept override;
  void OnConnectionClosed(remoting::IORPCConnection* connection) noexcept override;

  // What the two handler slots do, with their results: an accepted
  // connection becomes a registered, connected session (eAlreadyExists when
  // a live session has that peer's address and port, eInvalidArgument for
  // other than TCP connection information, eInvalidState when not running;
  // the connection is closed on every failure); an ended one closes its
  // session (eNotFound when no session has it).
  [[nodiscard]] result_t AcceptConnection(remoting::IORPCConnection* connection) noexcept;
  [[nodiscard]] result_t CloseConnection(remoting::IORPCConnection* connection) noexcept;

  // The server's information record (TcpTransportServerInfo: the addresses
  // with the ports bound); eNotInitialized without a server.
  [[nodiscard]] result_t GetServerInfo(anyptr_t* out) noexcept;

  const TcpTransportSettings& Settings() const noexcept { return m_settings; }
  const std::shared_ptr<TransportAnchor>& Anchor() const noexcept { return m_anchor; }
  uint64_t InstanceId() const noexcept { return m_instanceId; }
  ITracer* Tracer() const noexcept { return m_tracer.get(); }
  IServiceLocator* Locator() const noexcept { return m_locator.get(); }
  GetObjectFactoryFn ConnectionFactory() const noexcept { return m_connectionFactory; }

 private:
  // Finds the live session of `peer` or makes and lists a new one
  // (`connection`, when given, becomes its ORPC connection): 0 new, 1 found.
  result_t NewSession(const ip_endpoint_t& peer, remoting::IORPCConnection* connection,
                      objptr_t<ITransportSession>& out) noexcept;

  objptr_t<IServiceLocator> m_locator;
  objptr_t<ITracer> m_tracer;
  const std::shared_ptr<TransportAnchor> m_anchor;  // the owning common transport while it lives
  const uint64_t m_instanceId;
  const GetObjectFactoryFn m_connectionFactory;
  const TcpTransportSettings m_settings;
  objptr_t<socket_server::IORPCServer> m_server;
  std::shared_mutex m_lock;  // m_running
  bool m_running = false;
};

// Hears that an outgoing session's connection ended and has the session
// closed on the common transport's pool, so the next Connect to that peer
// makes a new one. Holds the session without a reference: the session
// detaches it before it lets its connection go (every listed session is
// closed before it is released).
class PeerLossLink final : public ObjectImpl<remoting::IConnectionCloseHandler> {
 public:
  explicit PeerLossLink(TcpSession* session) noexcept : m_session(session) {}
  void OnConnectionClosed(remoting::IORPCConnection* connection) noexcept override;
  // From now on an end closes the session; false when the connection ended
  // already (while it was being made).
  bool Arm() noexcept;
  void Detach() noexcept;

 private:
  std::mutex m_lock;  // guards the fields below
  TcpSession* m_session;
  bool m_armed = false;
  bool m_ended = false;
};

class TcpSession final : public SessionBase {
 public:
  TcpSession(TcpTransport& transport, const ip_endpoint_t& peer) noexcept;
  ~TcpSession() override;

  // ITransportSession channel slots.
  result_t GetImplementation(uint32_t tag, void** out) noexcept override;
  // {0, 0}: a TCP peer has no process id or instance the session knows.
  result_t GetEndpoint(NamingServiceEndpoint* out) noexcept override;
  // {the peer's endpoint, kTcpPeerEndpointSerid, no owner}.
  result_t GetPeerProcessId(anyptr_t* out) noexcept override;
  result_t GetTransport(CommonTransport** out) noexcept override;
  // eNotSupported: calls travel on the ORPC connection.
  result_t SendRequest(SessionCallArgs& args) noexcept override;
  // The outgoing connect (Connect).
  result_t ConnectToPeer(CommonTransport* transport, const ConnectMessage& out, ConnectMessage* in) noexcept override;
  // Closes the ORPC connection when there is one (its peer-loss link
  // detached first); 0.
  result_t Disconnect() noexcept override;
  result_t RemoveFromActiveList() noexcept override { return sOk; }

  // ISession: with an ORPC connection offered through it, else kept for Connect.
  result_t SetServiceLocatorForRemoteSide(IServiceLocator* locator) noexcept override;

  // Makes an outgoing session's ORPC connection through the connection
  // factory (0 at once when it has one).
  [[nodiscard]] result_t Connect() noexcept;
  // An accepted connection as the session's own.
  [[nodiscard]] result_t Adopt(remoting::IORPCConnection* connection) noexcept;
  const ip_endpoint_t& Peer() const noexcept { return m_endpoint; }
  // True when `connection` is (or was) the session's ORPC connection.
  bool Owns(const remoting::IORPCConnection* connection) const noexcept { return m_connectionKey.load() == connection; }

 private:
  objptr_t<TcpTransport> m_transport;
  const ip_endpoint_t m_endpoint;
  ip_endpoint_t m_peerRecord;  // what GetPeerProcessId points to
  std::atomic<const remoting::IORPCConnection*> m_connectionKey{nullptr};  // compared, never called
  objptr_t<PeerLossLink> m_peerLoss;  // an outgoing session's, set by Connect
  std::mutex m_pendingLock;  // m_pendingLocator
  objptr_t<IServiceLocator> m_pendingLocator;
};

}  // namespace zyn::transport::tcp
