// zyn/transport/tcp/tcp_transport.cpp
//
// The TCP channel: its creation and registration, the socket ORPC server it
// starts and stops, accepted connections turned into sessions, and the
// session lookup by peer endpoint.
#include "zyn/transport/tcp/tcp_transport.h"

#include <utility>

#include "zyn/base/exception.h"
#include "zyn/base/trace.h"
#include "zyn/remoting/core/transport.h"
#include "zyn/transport/socket/socket_info.h"

namespace zyn::transport::tcp {
namespace {

// Runs the TCP channel of a transport, on either the listening or the connecting side.
// CreateTcpTransport builds the object and calls Init, which creates a socket ORPC server when
// server settings are given; StartServer and StopServer then switch it on and off. Accepted
// connections arrive through OnConnectionOpened, become sessions in NewSession and are registered
// with the common transport; OnConnectionClosed finds the session again and closes it. The session
// list belongs to the common transport, reached through an anchor that may no longer lead to it.
// m_lock guards only m_running.
constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kImp = ITracer::tlIMP;
constexpr uint32_t kInf = ITracer::tlINF;

// Turns a pointer into an integer, so that the trace lines can print it in hex.
unsigned long long Address(const void* p) noexcept {
  return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p));
}

}  // namespace

namespace detail {

// Writes the address as text and the port as a number. The address is emptied first, so for a
// family other than IPv4 or IPv6 it stays empty, the port keeps its old value and the result is
// eInvalidArgument.
result_t MakeORPCEndpoint(const ip_endpoint_t& endpoint, string_t& address, uint16_t& port) noexcept {
  address = string_t();
  switch (endpoint.family) {
    case ip_family::kIpv4: {
      ipv4_t value = endpoint.v4.address;
      if (FormatIpv4(value, address) < 0) return eOutOfMemory;
      port = endpoint.v4.port;
      break;
    }
    case ip_family::kIpv6: {
      ipv6_t value = endpoint.v6.address;
      if (FormatIpv6(value, address) < 0) return eOutOfMemory;
      port = endpoint.v6.port;
      break;
    }
    default:
      break;
  }
  return address.empty() ? eInvalidArgument : sOk;
}

bool SameEndpoint(const ip_endpoint_t& a, const ip_endpoint_t& b) noexcept {
  if (a.family != b.family) return false;
  switch (a.family) {
    case ip_family::kIpv4:
      return a.v4.address.address == b.v4.address.address && a.v4.port == b.v4.port;
    case ip_family::kIpv6:
      return a.v6.address.low == b.v6.address.low && a.v6.address.high == b.v6.address.high && a.v6.zone == b.v6.zone &&
             a.v6.port == b.v6.port;
    default:
      return true;
  }
}

}  // namespace detail

// Adds a share for each side, 1 or 3 for the server and 4 or 12 for the client, where the higher
// one means TLS. The sums stay distinct: a server with TLS and a plain client give 3 + 4 = 7. With
// neither side the sum is 0, which gives "<error>". Init refuses settings with both sides, so a
// transport that was created successfully has one of the single-sided texts or "<error>".
const char* GetRoleText(const TcpTransportSettings& settings) noexcept {
  uint32_t role = 0;
  if (settings.serverSettings) role += settings.serverSettings->tls ? 3 : 1;
  if (settings.clientSettings) role += settings.clientSettings->tls ? 12 : 4;
  switch (role) {
    case 1:
      return "server";
    case 3:
      return "server with TLS";
    case 4:
      return "client";
    case 5:
      return "server/client";
    case 7:
      return "server with TLS/client";
    case 12:
      return "client with TLS";
    case 13:
      return "server/client with TLS";
    case 15:
      return "server with TLS/client with TLS";
    default:
      return "<error>";
  }
}

void RegisterTcpTransport() noexcept { RegisterTcpChannelTransportCreator(&CreateTcpTransport); }

// Hands out a transport only after Init succeeded. On each failure after the argument check `out`
// is null or left to QueryInterface, and the local pointer lets go of the object.
result_t CreateTcpTransport(IServiceLocator* locator, ITracer* tracer, CommonTransport* common,
                            const TcpTransportSettings& settings, IChannelTransport** out) noexcept {
  // `common` has to be checked here because the constructor reads its anchor, instance id and
  // connection factory without a test.
  if (out == nullptr || common == nullptr) return eInvalidArgument;
  *out = nullptr;
  objptr_t<TcpTransport> transport;
  try {
    transport.reset(new TcpTransport(locator, tracer, common, settings));
  } catch (...) {
    ZYN_TRACE(tracer, kErr) << "rmt\tFailed !!rpcTransport";
    return eOutOfMemory;
  }
  if (const result_t r = transport->Init(); ZYN_FAILED(r)) {
    ZYN_TRACE(tracer, kErr) << "rmt\tError " << ResultCode(r) << " at rpcTransport->Init()";
    return r;
  }
  // QueryInterface adds the caller's reference, which keeps the object alive when the local
  // pointer goes out of scope.
  if (const result_t r = transport->QueryInterface(IChannelTransport::uuid, reinterpret_cast<void**>(out));
      ZYN_FAILED(r)) {
    ZYN_TRACE(tracer, kErr) << "rmt\tError " << ResultCode(r)
                            << " at zyn::query_interface_cast(rpcTransport, transport)";
    return r;
  }
  return sOk;
}

// Keeps the common transport's anchor instead of the transport itself. Later uses go through
// FromAnchor and have to handle a transport that is gone.
TcpTransport::TcpTransport(IServiceLocator* locator, ITracer* tracer, CommonTransport* common,
                           const TcpTransportSettings& settings)
    : ObjectImpl(0),
      m_locator(locator),
      m_tracer(tracer),
      m_anchor(common->Anchor()),
      m_instanceId(common->GetInstanceId()),
      m_connectionFactory(common->ConnectionFactory()),
      m_settings(settings) {
  ::zyn::detail::IncrementLiveObjects();
}

TcpTransport::~TcpTransport() {
  // The server was started with this object as its handler, so it is stopped while the members
  // still exist.
  if (m_server) (void)m_server->Stop();
  m_server.reset();
  ::zyn::detail::DecrementLiveObjects();
}

result_t TcpTransport::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  // An iid of 0 is answered with the channel interface, as the default one.
  if (iid == 0 || iid == IChannelTransport::uuid) {
    *out = static_cast<IChannelTransport*>(this);
  } else if (iid == socket_server::IORPCServerHandler::uuid) {
    *out = static_cast<socket_server::IORPCServerHandler*>(this);
  } else {
    return eNoInterface;
  }
  // Reached only with a known interface, so a refused query leaves the reference count alone.
  AddRef();
  return sOk;
}

// Creates the listening server but does not start it. Without server settings there is nothing to
// make: m_server stays null and the result is sOk, which is why the other methods test m_server
// before using it.
result_t TcpTransport::Init() noexcept {
  try {
    if (!m_settings.serverSettings) return sOk;
    if (m_settings.clientSettings) {
      // A transport is the listening side or the connecting side of its
      // sessions, not both.
      ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed !(serverSettings && clientSettings)"
                                      << ", a TCP transport takes server settings or client settings, not both";
      return eInvalidArgument;
    }
    objptr_t<socket_server::IThreadBasedORPCServerFactory> serverFactory;
    if (const result_t r =
            CreateObject(m_connectionFactory, m_locator.get(), socket_server::IThreadBasedORPCServerFactory::uuid,
                         socket_server::kThreadBasedORPCServerClassId, serverFactory.VoidRef());
        ZYN_FAILED(r)) {
      ZYN_TRACE(m_tracer.get(), kErr)
          << "rmt\tError " << ResultCode(r)
          << " at detail::CreateRemoteObject(GetServiceLocator(), (static_cast<uint32_t>(IThreadBasedORPCServerFactory"
             "::uuid)), CLSID_ThreadBasedORPCServer, (ptr_t*)serverFactory.Ref())";
      return r;
    }
    socket_server::TcpORPCServerSettings orpcSettings;
    // Calls back into a caller that waits run on its waiting thread: a
    // session carries nested calls both ways.
    orpcSettings.nestedCalls = true;
    // One entry is added empty and filled in place by MakeORPCEndpoint, so the server gets exactly
    // one listening address.
    orpcSettings.addresses.emplace_back();
    if (const result_t r =
            detail::MakeORPCEndpoint(m_settings.serverSettings->listenEndpoint, orpcSettings.addresses.back().address,
                                     orpcSettings.addresses.back().portNumber);
        ZYN_FAILED(r)) {
      ZYN_TRACE(m_tracer.get(), kErr)
          << "rmt\tError " << ResultCode(r)
          << " at detail::MakeORPCEndpoint(settings.serverSettings.get().listenEndpoint, "
             "orpcSettings.addresses.back().address, orpcSettings.addresses.back().portNumber)";
      return r;
    }
    if (m_settings.serverSettings->tls) {
      // Refers to the TLS settings inside m_settings, not to a copy.
      orpcSettings.filterOptions = anyptr_t(const_cast<TcpServerTlsSettings*>(&*m_settings.serverSettings->tls),
                                            types::serid_t{kTcpServerTlsSerid});
    }
    objptr_t<IObject> made;
    if (const result_t r =
            serverFactory->CreateNonBlockingServer(socket_server::MakeServerSettings(orpcSettings), made.Ref());
        ZYN_FAILED(r)) {
      ZYN_TRACE(m_tracer.get(), kErr)
          << "rmt\tError " << ResultCode(r)
          << " at serverFactory->CreateNonBlockingServer(anyptr_t<ORPCServerSettings>(&orpcSettings, "
             "(static_cast<zyn::types::serid_t>(zyn::SerObjId_Unqualified<TcpORPCServerSettings>::eIID))), "
             "m_server.Ref())";
      return r;
    }
    return made->QueryInterface(socket_server::IORPCServer::uuid, m_server.VoidRef());
  } catch (...) {
    // Growing the address list can throw, and an exception leaving this noexcept function would
    // end the process; it becomes a result code instead.
    return ManageException(m_tracer.get(), "Cannot initialize TCP transport: ");
  }
}

result_t TcpTransport::GetImplementation(uint32_t tag, void** out) noexcept {
  return OwnImplementation(tag, TcpImplementationTag, this, out);
}

// Reports success with a null resolver, so a caller has to test the pointer and not only the
// result.
result_t TcpTransport::GetNameResolver(INameResolver** out) noexcept {
  // TCP sessions are found by address: there is no name resolver to give.
  if (out != nullptr) *out = nullptr;
  return sOk;
}

// A naming service endpoint cannot name a TCP peer; CreateSessionForEndpoint is the way to make an
// outgoing session.
result_t TcpTransport::CreateSession(const NamingServiceEndpoint&, ITransportSession** out) noexcept {
  if (out != nullptr) *out = nullptr;
  return eNotSupported;
}

result_t TcpTransport::CreateSessionForEndpoint(const TypedEndpoint& endpoint, ITransportSession** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  // The value is an untyped pointer, so its serid has to be checked before the cast to
  // ip_endpoint_t below.
  if (endpoint.serid != kTcpTransportEndpointSerid) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed endpoint.GetSerId() == TcpTransportEndpoint, endpoint type "
                                    << fmt::hex << endpoint.serid << " is not supported";
    return eInvalidArgument;
  }
  if (endpoint.value == nullptr) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed endpoint.GetData(), endpoint has no data";
    return eInvalidArgument;
  }
  objptr_t<ITransportSession> session;
  // Without a connection the new session is only linked and still has to be connected. A live
  // session to the same endpoint is returned instead, with sFalse.
  const result_t r = NewSession(*static_cast<const ip_endpoint_t*>(endpoint.value), nullptr, session);
  // sFalse also counts as success, so an existing session is handed out as well. detach passes the
  // reference on to the caller.
  if (ZYN_SUCCEEDED(r)) *out = session.detach();
  return r;
}

// Finds a live session for the peer or links a new one: sOk means new, sFalse means found. The
// candidate is built before the search so that looking and linking can be one step in the common
// transport; when a match exists, the candidate is dropped on return. `out` is set only on success
// and is null otherwise.
result_t TcpTransport::NewSession(const ip_endpoint_t& peer, remoting::IORPCConnection* connection,
                                  objptr_t<ITransportSession>& out) noexcept {
  out.reset();
  objptr_t<TcpSession> candidate;
  try {
    candidate.reset(new TcpSession(*this, peer));
  } catch (...) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed !!newSession";
    return eOutOfMemory;
  }
  objptr_t<CommonTransport> common;
  if (const result_t r = CommonTransport::FromAnchor(m_anchor, common.Ref()); ZYN_FAILED(r) || !common) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed m_running";
    return eInvalidState;
  }
  objptr_t<ITransportSession> found;
  const result_t linked = common->FindOrLinkSession(
      [&](ITransportSession* listed) {
        void* impl = nullptr;
        // The list can hold sessions that are not TCP. They do not answer to this tag and are
        // passed over, which is what makes the cast below valid.
        if (ZYN_FAILED(listed->GetImplementation(TcpImplementationTag, &impl)) || impl == nullptr) return false;
        auto* session = static_cast<TcpSession*>(impl);
        if (!session->IsAlive()) return false;  // closing: a new session replaces it
        // The endpoint match covers a second session to the same peer, the ownership match a
        // connection that already belongs to a session. The latter applies only to accepted
        // connections, since outgoing calls pass null.
        return detail::SameEndpoint(session->Peer(), peer) || (connection != nullptr && session->Owns(connection));
      },
      static_cast<ITransportSession*>(candidate.get()), found);
  if (ZYN_FAILED(linked)) {
    if (linked == eInvalidState) ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed m_running";
    return linked;
  }
  // Only a newly linked session adopts the connection; one that was found keeps its own. Adoption
  // comes after linking, so the session can already be found by its endpoint while its connection
  // is being set up.
  if (linked == sOk && connection != nullptr) {
    if (const result_t r = candidate->Adopt(connection); ZYN_FAILED(r)) {
      (void)candidate->Close();  // unlinks it again
      return r;
    }
  }
  out = std::move(found);
  return linked;
}

// The flag is set before the server starts, because a client may connect during Start and
// AcceptConnection turns connections away while m_running is false. The lock is released before
// the server is called, since that callback takes it too.
result_t TcpTransport::StartServer() noexcept {
  const char* role = GetRoleText(m_settings);
  {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    // A repeated start changes nothing and says so with sFalse.
    if (m_running) return sFalse;
    m_running = true;
  }
  ZYN_TRACE(m_tracer.get(), kImp) << "rmt\tRemoting TCP server " << static_cast<unsigned long long>(m_instanceId)
                                  << " for " << role << " begin starting...";
  result_t r = sOk;
  // A connecting transport has no server, so for it starting only sets the flag.
  if (m_server) {
    r = m_server->Start(static_cast<socket_server::IORPCServerHandler*>(this), 0);
    if (ZYN_FAILED(r))
      ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r) << " at m_server->Start(this, 0)";
  }
  if (ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), kImp) << "rmt\tRemoting TCP server " << static_cast<unsigned long long>(m_instanceId)
                                    << " start failed: " << ResultCode(r);
    if (m_server) (void)m_server->Stop();  // a listener attached before the failure lets go of this handler
    // Taken again only after the server has been stopped, so its callbacks are not blocked on
    // m_lock meanwhile. With the flag cleared, a later start can try again.
    std::unique_lock<std::shared_mutex> lock(m_lock);
    m_running = false;
    return r;
  }
  ZYN_TRACE(m_tracer.get(), kImp) << "rmt\tRemoting TCP server " << static_cast<unsigned long long>(m_instanceId)
                                  << " started";
  return sOk;
}

// The flag goes down first, so a connection that arrives while the server is stopping is refused.
// The server is stopped outside the lock, which AcceptConnection needs for its own check.
result_t TcpTransport::StopServer() noexcept {
  {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    if (!m_running) return sFalse;
    m_running = false;
  }
  ZYN_TRACE(m_tracer.get(), kImp) << "rmt\tRemoting TCP server " << static_cast<unsigned long long>(m_instanceId)
                                  << " begin stopping...";
  // The server's result is dropped: once the transport was running, stopping it reports sOk.
  if (m_server) (void)m_server->Stop();
  ZYN_TRACE(m_tracer.get(), kImp) << "rmt\tRemoting TCP server " << static_cast<unsigned long long>(m_instanceId)
                                  << " stopped";
  return sOk;
}

result_t TcpTransport::VerifyClientInsideCall(const ConnectMessage&) noexcept { return eNotSupported; }

result_t TcpTransport::OnTurn(IObject*) noexcept { return sOk; }

// The result can be ignored because AcceptConnection closes the connection itself on failure.
void TcpTransport::OnConnectionOpened(remoting::IORPCConnection* connection) noexcept {
  (void)AcceptConnection(connection);
}

void TcpTransport::OnConnectionClosed(remoting::IORPCConnection* connection) noexcept {
  (void)CloseConnection(connection);
}

// Turns an accepted connection into a registered session: read its addresses, check that the
// transport runs, build the peer endpoint, link a session, register it. If a step fails, the
// connection is closed at the end.
result_t TcpTransport::AcceptConnection(remoting::IORPCConnection* connection) noexcept {
  if (connection == nullptr) return eInvalidArgument;
  result_t r = sOk;
  try {
    // The steps sit in a lambda so that its early returns, like the exceptions caught below, lead
    // to the one place that closes the connection.
    r = [&]() -> result_t {
      objptr_t<remoting::IConnectionInfoProvider> infoProvider;
      if (const result_t q =
              connection->QueryInterface(remoting::IConnectionInfoProvider::uuid, infoProvider.VoidRef());
          ZYN_FAILED(q)) {
        ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(q)
                                        << " at zyn::query_interface_cast(connection, infoProvider)";
        return q;
      }
      anyptr_t info;
      if (const result_t q = infoProvider->GetConnectionInfo(&info); ZYN_FAILED(q)) {
        ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(q)
                                        << " at infoProvider->GetConnectionInfo(info)";
        return q;
      }
      // The record is untyped, so its serid decides whether the cast below is valid; a Unix domain
      // socket's record, for example, is refused.
      if (info.serid() != types::serid_t{sockets::kTcpConnectionInfoSerid} || info.object() == nullptr) {
        ZYN_TRACE(m_tracer.get(), kErr)
            << "rmt\tFailed info.GetSerId() == (static_cast<zyn::types::serid_t>(zyn::SerObjId_Unqualified<"
               "TcpTransportConnectionInfo>::eIID))";
        return eInvalidArgument;
      }
      // A copy: the record belongs to the channel, which may refill it.
      const sockets::TcpTransportConnectionInfo tcp =
          *static_cast<const sockets::TcpTransportConnectionInfo*>(info.object());
      {
        // Only the check: the common transport's lock, taken below, is
        // the outer one of the two (its Start and Stop call this channel
        // while they hold it). A stop after the check is seen there.
        std::shared_lock<std::shared_mutex> lock(m_lock);
        if (!m_running) {
          ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed m_running, transport is not running";
          return eInvalidState;
        }
      }
      ZYN_TRACE(m_tracer.get(), kInf) << "rmt\tin tcp connect: " << static_cast<unsigned long long>(m_instanceId) << "["
                                      << tcp.localAddress << ":" << static_cast<unsigned>(tcp.localPort) << "] <- ["
                                      << tcp.remoteAddress << ":" << static_cast<unsigned>(tcp.remotePort) << "]";
      // The remote address arrives as text and is parsed back into binary form, because sessions
      // are compared by binary endpoint.
      ip_t address;
      if (const result_t q = ParseIpAddress(make_range(tcp.remoteAddress.data(), tcp.remoteAddress.size()), address);
          ZYN_FAILED(q))
        return q;
      ip_endpoint_t peer;
      switch (address.family) {
        case ip_family::kIpv4:
          peer.family = ip_family::kIpv4;
          peer.v4.address = address.v4;
          // The remote port is part of the identity: two clients on one machine, say at ports 5001
          // and 5002, get separate sessions.
          peer.v4.port = tcp.remotePort;
          break;
        case ip_family::kIpv6:
          peer.family = ip_family::kIpv6;
          peer.v6.address = address.v6;
          peer.v6.port = tcp.remotePort;
          break;
        default:
          ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed false, IP type is not supported: " << address.family;
          return eNotSupported;
      }
      objptr_t<ITransportSession> session;
      const result_t made = NewSession(peer, connection, session);
      if (ZYN_FAILED(made)) return made;
      // sFalse is not a failure code, so an existing session needs its own test. Returning
      // eAlreadyExists closes the new connection and leaves the session that was found as it is.
      if (made == sFalse) {
        ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed !sessionExists, session for connection 0x" << fmt::hex
                                        << Address(connection) << " already exists";
        return eAlreadyExists;
      }
      objptr_t<CommonTransport> common;
      if (ZYN_FAILED(CommonTransport::FromAnchor(m_anchor, common.Ref())) || !common) return eInvalidState;
      const result_t registered = common->RegisterSession(session.get());
      // The session is already linked at this point, so it is closed here; the connection follows
      // below because the failure is returned.
      if (ZYN_FAILED(registered)) (void)session->Close();
      return registered;
    }();
  } catch (...) {
    r = ManageException(m_tracer.get(), "rmt\tin tcp connect: ");
  }
  // Not reached with a null connection, which was turned away at the top.
  if (ZYN_FAILED(r)) (void)connection->Close();
  return r;
}

// Finds the session that owns the connection and closes it. An unknown connection gives eNotFound,
// for example one that was refused before a session was made for it.
result_t TcpTransport::CloseConnection(remoting::IORPCConnection* connection) noexcept {
  if (connection == nullptr) return eInvalidArgument;
  objptr_t<CommonTransport> common;
  if (ZYN_FAILED(CommonTransport::FromAnchor(m_anchor, common.Ref())) || !common) return eInvalidState;
  objptr_t<ITransportSession> session;
  const result_t found = common->FindOrLinkSession(
      [&](ITransportSession* listed) {
        void* impl = nullptr;
        if (ZYN_FAILED(listed->GetImplementation(TcpImplementationTag, &impl)) || impl == nullptr) return false;
        // Matched by ownership, not by endpoint: a new session to the same peer may have taken the
        // place of a closing one, and it must not be closed for the old connection.
        return static_cast<TcpSession*>(impl)->Owns(connection);
      },
      nullptr, session);
  if (ZYN_FAILED(found)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed !!session, session for connection 0x" << fmt::hex
                                    << Address(connection) << " is not found";
    return eNotFound;
  }
  return session->Close();
}

// Passes on the server's own record. A transport without server settings has no server and answers
// eNotInitialized.
result_t TcpTransport::GetServerInfo(anyptr_t* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  if (!m_server) return eNotInitialized;
  objptr_t<socket_server::ITransportServerInfoSource> source;
  if (const result_t r = m_server->QueryInterface(socket_server::ITransportServerInfoSource::uuid, source.VoidRef());
      ZYN_FAILED(r)) {
    return r;
  }
  return source->GetServerInfo(out);
}

}  // namespace zyn::transport::tcp
