// zyn/transport/tcp/tcp_session.cpp
//
// The TCP session: its channel slots over the socket ORPC connection it
// owns, and the outgoing connect through the connection factory.
#include <new>
#include <utility>

#include "zyn/base/trace.h"
#include "zyn/transport/socket_orpc/connection_factory.h"
#include "zyn/transport/tcp/tcp_transport.h"

namespace zyn::transport::tcp {
namespace {

// Runs a TCP session over an ORPC connection that is either made by Connect or handed in through
// Adopt. Connect turns the peer endpoint into address text and port, creates the connection with a
// PeerLossLink as close handler, adopts it, arms the link, and then passes on a service locator
// that was set before the connection existed. An armed link starts an asynchronous close of the
// session when the connection ends, unless it was detached first. The link has its own lock, while
// m_pendingLock guards the session's link pointer and its waiting locator.
constexpr uint32_t kErr = ITracer::tlERR;

}  // namespace

// A close that comes before Arm is only noted in m_ended, and Connect learns of it from Arm. The
// lock is held across CloseAsync so that Detach cannot return while the session is in use here;
// CloseAsync must therefore not call back into this link on the same thread.
void PeerLossLink::OnConnectionClosed(remoting::IORPCConnection*) noexcept {
  std::lock_guard<std::mutex> guard(m_lock);
  m_ended = true;
  if (m_session == nullptr || !m_armed) return;
  // The close runs on the transport's pool, never on this (socket) thread.
  (void)m_session->CloseAsync(nullptr);
  // Cleared so that one link starts at most one close.
  m_session = nullptr;
}

// Returns false when the connection has already ended. Both flags are handled under one lock, so a
// close is either seen here or acts on the armed link.
bool PeerLossLink::Arm() noexcept {
  std::lock_guard<std::mutex> guard(m_lock);
  m_armed = true;
  return !m_ended;
}

// Waits for a running OnConnectionClosed; after the return the link no longer touches the session.
void PeerLossLink::Detach() noexcept {
  std::lock_guard<std::mutex> guard(m_lock);
  m_session = nullptr;
}

TcpSession::TcpSession(TcpTransport& transport, const ip_endpoint_t& peer) noexcept
    : SessionBase(transport.Locator(), transport.Tracer(), transport.InstanceId(), transport.ConnectionFactory()),
      m_transport(&transport),
      m_endpoint(peer),
      m_peerRecord(peer) {}

TcpSession::~TcpSession() = default;

result_t TcpSession::GetImplementation(uint32_t tag, void** out) noexcept {
  return OwnImplementation(tag, TcpImplementationTag, this, out);
}

result_t TcpSession::GetEndpoint(NamingServiceEndpoint* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = NamingServiceEndpoint{0, 0};
  return sOk;
}

// The result points at a member of this session, so it is valid only while the session lives.
result_t TcpSession::GetPeerProcessId(anyptr_t* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = anyptr_t(&m_peerRecord, types::serid_t{kTcpPeerEndpointSerid});
  return sOk;
}

result_t TcpSession::GetTransport(CommonTransport** out) noexcept {
  return CommonTransport::FromAnchor(m_transport->Anchor(), out);
}

result_t TcpSession::SendRequest(SessionCallArgs&) noexcept { return eNotSupported; }

// Neither message is read or filled in: for TCP, connecting means opening the socket connection.
result_t TcpSession::ConnectToPeer(CommonTransport*, const ConnectMessage&, ConnectMessage*) noexcept {
  return Connect();
}

result_t TcpSession::Disconnect() noexcept {
  objptr_t<PeerLossLink> link;
  {
    std::lock_guard<std::mutex> guard(m_pendingLock);
    // Moved out under the lock and detached after it, so the two locks are not held together. A
    // second Disconnect finds no link.
    link = std::move(m_peerLoss);
  }
  // Detached before the connection is closed, so that this close is not taken for the loss of the
  // peer.
  if (link) link->Detach();
  if (objptr_t<remoting::IORPCConnection> connection = GetORPCConnection()) (void)connection->Close();
  return sOk;
}

result_t TcpSession::SetServiceLocatorForRemoteSide(IServiceLocator* locator) noexcept {
  std::lock_guard<std::mutex> guard(m_pendingLock);
  // The check and the store share one lock. Connect takes the waiting locator under the same lock
  // after adoption, so a locator set meanwhile is either stored in time or goes straight to the
  // base.
  if (GetORPCConnection()) return SessionBase::SetServiceLocatorForRemoteSide(locator);
  m_pendingLocator.reset(locator);
  return sOk;
}

result_t TcpSession::Adopt(remoting::IORPCConnection* connection) noexcept {
  // Anything but sOk counts as failure here: a success code such as sFalse becomes eInvalidState.
  if (const result_t r = AdoptORPCConnection(connection); r != sOk) return ZYN_FAILED(r) ? r : eInvalidState;
  m_connectionKey.store(connection);
  return InitializeORPCConnection();
}

result_t TcpSession::Connect() noexcept {
  if (GetORPCConnection()) return sOk;
  ITracer* tracer = GetTracer();
  socket_orpc::TcpConnectionSettings tcpSettings;
  // Calls back into a caller that waits run on its waiting thread: a
  // session carries nested calls both ways.
  tcpSettings.nestedCalls = true;
  if (const result_t r = detail::MakeORPCEndpoint(m_endpoint, tcpSettings.address, tcpSettings.portNumber);
      ZYN_FAILED(r)) {
    ZYN_TRACE(tracer, kErr) << "rmt\tError " << ResultCode(r)
                            << " at detail::MakeORPCEndpoint(m_endpoint.endpoint, tcpSettings.address, "
                               "tcpSettings.portNumber)";
    return r;
  }
  const TcpTransportSettings& settings = m_transport->Settings();
  if (settings.clientSettings && settings.clientSettings->tls) {
    // Points into the transport's settings rather than at a copy; the const_cast is there because
    // anyptr_t takes a mutable pointer.
    tcpSettings.filterOptions = anyptr_t(const_cast<TcpClientTlsSettings*>(&*settings.clientSettings->tls),
                                         types::serid_t{kTcpClientTlsSerid});
  }
  objptr_t<socket_orpc::IConnectionFactory> connectionFactory;
  if (const result_t r = CreateObject(m_transport->ConnectionFactory(), GetServiceLocator(),
                                      socket_orpc::IConnectionFactory::uuid,
                                      socket_orpc::kThreadBasedORPCConnectionClassId, connectionFactory.VoidRef());
      ZYN_FAILED(r)) {
    ZYN_TRACE(tracer, kErr) << "rmt\tError " << ResultCode(r)
                            << " at detail::CreateRemoteObject(GetServiceLocator(), (static_cast<uint32_t>("
                               "IConnectionFactory::uuid)), CLSID_ThreadBasedORPCConnection, "
                               "(ptr_t*)connectionFactory.Ref())";
    return r;
  }
  // Made before the connection, which may end as soon as it exists.
  objptr_t<PeerLossLink> link(new (std::nothrow) PeerLossLink(this));
  if (!link) return eOutOfMemory;
  {
    std::lock_guard<std::mutex> guard(m_pendingLock);
    m_peerLoss = link;
  }
  objptr_t<remoting::IORPCConnection> connection;
  if (const result_t r = connectionFactory->CreateRemoteRpcWithCloseHandler(socket_orpc::MakeSettings(tcpSettings),
                                                                            link.get(), connection.Ref());
      ZYN_FAILED(r)) {
    ZYN_TRACE(tracer, kErr) << "rmt\tError " << ResultCode(r)
                            << " at connectionFactory->CreateRemoteRpc(anyptr_t<ConnectionSettings>(&tcpSettings, "
                               "(static_cast<zyn::types::serid_t>(zyn::SerObjId_Unqualified<TcpConnectionSettings>"
                               "::eIID))), m_orpcConnection.Ref())";
    // From here on the caller may drop the session, so a late close must not reach it through the
    // link.
    link->Detach();
    return r;
  }
  if (const result_t r = Adopt(connection.get()); ZYN_FAILED(r)) {
    link->Detach();
    (void)connection->Close();
    return r;
  }
  if (!link->Arm()) return remoting::eDisconnected;  // the peer went while the connection was made
  objptr_t<IServiceLocator> pending;
  {
    std::lock_guard<std::mutex> guard(m_pendingLock);
    // Taken out under the lock but handed to the base after it is released.
    pending = std::move(m_pendingLocator);
  }
  if (pending) {
    if (const result_t r = SessionBase::SetServiceLocatorForRemoteSide(pending.get()); ZYN_FAILED(r)) {
      ZYN_TRACE(tracer, kErr) << "rmt\tError " << ResultCode(r) << " at SessionBase::SetServiceLocatorForRemoteSide(sl)";
      return r;
    }
  }
  return sOk;
}

}  // namespace zyn::transport::tcp
