// zyn/transport/common_transport.h
//
// The common transport as its users see it: `zyn::transport::ICommonTransport`
// (0x029EFA85), which connects to a typed endpoint and hands out the
// session (zyn/transport/session.h); the client authorizer a transport's
// owner installs; the endpoint records and the transport settings
// (zyn/transport/endpoints.h); the
// endpoint names a transport publishes (`ITransportEndpointNames`); the
// transport-creating object (`ITransportCreator` 0xD49E37D7,
// `ITransportCreatorByClass` 0x80C83F49, `ITcpTransportCreator` 0x66488D56)
// that the remoting module makes for classes 0x38E4490E and 0x8A32F38F; the
// socket transport-connection factory (class 0xC9BDE4C7, 0xB807F8E2,
// initialised through 0xE6F5E33E).
//
//   objptr_t<zyn::transport::ITransportCreator> creator;
//   r = zyn::CreateObject(entry, locator, zyn::transport::kTransportCreatorClassId, creator);
//   r = creator->CreateTransport(&settings, transport.Ref());
//   r = transport->Start();
//
// Every method may be called from any thread; slots are fixed, new methods
// are added only at the end. Every method returns a result_t and never lets
// an exception escape.
#pragma once

#include <cstdint>

#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/base/vector.h"
#include "zyn/transport/endpoints.h"
#include "zyn/transport/session.h"

namespace zyn::transport {

// zyn::transport::IClientAuthorizer (no id is queried)
//
// Installed by a transport's owner (ICommonTransport::SetHandler). Called on
// the thread that runs a connect handshake, with the thread's impersonation
// suspended.
struct IClientAuthorizer : IObject {
  // Slot 3: 0 admits the peer of `session`; a negative result refuses it
  // with that code, a positive one with eAccessDenied.
  [[nodiscard]] virtual result_t Authorize(ISession* session) noexcept = 0;
};

// zyn::transport::ICommonTransport (0x029EFA85)
struct ICommonTransport : IObject {
  static constexpr iid_t uuid = 0x029EFA85u;
  // Slot 3: starts the channel's server; 0 when it runs already.
  [[nodiscard]] virtual result_t Start() noexcept = 0;
  // Slot 4: closes every session, waits for queued closes, stops the
  // channel's server; 0 when it was not running.
  [[nodiscard]] virtual result_t Stop() noexcept = 0;
  // Slot 5: installs `handler` (borrowed; the transport takes a reference;
  // null: every client is admitted); 0.
  [[nodiscard]] virtual result_t SetHandler(IClientAuthorizer* handler) noexcept = 0;
  // Slot 6: a connected session to `endpoint` into *out (the caller's
  // reference): eInvalidState before Start; eNotSupported for an endpoint
  // record of another type; eNotFound when nothing is published under it;
  // eCallFailed when the connect failed.
  [[nodiscard]] virtual result_t Connect(const TypedEndpoint* endpoint, ISession** out) noexcept = 0;
  // Slots 7 and 8: the object itself when slot 9 is the session lookup of
  // that kind (7: find or add by resolving, 8: always a new session), else null.
  virtual ICommonTransport* AsResolvingTransport() noexcept = 0;
  virtual ICommonTransport* AsAddingTransport() noexcept = 0;
  // Slot 9: the session lookup Connect uses (not connected yet).
  [[nodiscard]] virtual result_t LookupSession(const TypedEndpoint* endpoint, IObject** session) noexcept = 0;
};

// zyn::transport::ITransportEndpointNames (0xD9FF8DBD): the names a
// transport publishes in its name service; each slot is the name
// resolver's. A transport without a name service answers eNotSupported.
struct ITransportEndpointNames : IObject {
  static constexpr iid_t uuid = 0xD9FF8DBDu;
  [[nodiscard]] virtual result_t RegisterEndpointName(const char* name) noexcept = 0;
  [[nodiscard]] virtual result_t UnregisterEndpointName(const char* name) noexcept = 0;
  [[nodiscard]] virtual result_t FindEndpointsByName(const LpcEndpoint* condition,
                                                     vector_t<NamingServiceEndpoint>* endpoints) noexcept = 0;
};

// zyn::transport::ITransportCreator (0xD49E37D7)
struct ITransportCreator : IObject {
  static constexpr iid_t uuid = 0xD49E37D7u;
  // Slot 3: a new transport of the default class (local ports, Windows RPC
  // fallback) into *out (the caller's reference).
  [[nodiscard]] virtual result_t CreateTransport(const TransportSettings* settings,
                                                 ICommonTransport** out) noexcept = 0;
};
// zyn::transport::ITransportCreatorByClass (0x80C83F49)
struct ITransportCreatorByClass : IObject {
  static constexpr iid_t uuid = 0x80C83F49u;
  // Slot 3: a new transport of class `transportClass` (kAlpcTransportClassId,
  // kDefaultTransportClassId, kRpcTransportClassId); eNotImplemented for a
  // class there is no transport of.
  [[nodiscard]] virtual result_t CreateTransport(clsid_t transportClass, const TransportSettings* settings,
                                                 ICommonTransport** out) noexcept = 0;
};
// zyn::transport::ITcpTransportCreator (0x66488D56)
struct ITcpTransportCreator : IObject {
  static constexpr iid_t uuid = 0x66488D56u;
  // Slot 3: the TCP transport with optional server and client settings
  // (copied; null: that part is absent), not started, into *out (the
  // caller's reference). eInvalidArgument for both parts at once;
  // eNotImplemented when the process has no TCP transport.
  [[nodiscard]] virtual result_t CreateDefaultTransport(const TcpServerSettings* serverSettings,
                                                        const TcpClientSettings* clientSettings,
                                                        ICommonTransport** out) noexcept = 0;
};

// zyn::transport::ISocketConnectionFactory (0xB807F8E2): the service's
// lookup id, no operations of its own.
struct ISocketConnectionFactory : IObject {
  static constexpr iid_t uuid = 0xB807F8E2u;
};
// zyn::transport::ISocketConnectionFactoryInit (0xE6F5E33E)
struct ISocketConnectionFactoryInit : IObject {
  static constexpr iid_t uuid = 0xE6F5E33Eu;
  // Slot 3: starts the factory; `setting` points to one byte that is not read.
  [[nodiscard]] virtual result_t Initialize(const uint8_t* setting) noexcept = 0;
};

// Class ids of the remoting module's transport classes.
inline constexpr clsid_t kSocketConnectionFactoryClassId = 0xC9BDE4C7u;
inline constexpr clsid_t kTransportCreatorClassId = 0x38E4490Eu;
inline constexpr clsid_t kTransportCreatorByClassClassId = 0x8A32F38Fu;
// The transport classes: local ports; local ports with fallback to Windows
// RPC (the default); Windows RPC.
inline constexpr clsid_t kAlpcTransportClassId = 0x34DD2E07u;
inline constexpr clsid_t kDefaultTransportClassId = 0x8357C05Eu;
inline constexpr clsid_t kRpcTransportClassId = 0xDC154145u;

}  // namespace zyn::transport
