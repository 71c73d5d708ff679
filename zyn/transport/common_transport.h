// zyn/transport/common_transport.h
//
// The common transport as its users see it: `zyn::transport::ICommonTransport`
// (0x029EFA85), which connects to a typed endpoint and hands out the
// session (zyn/transport/session.h); the endpoint and settings records
// (zyn/transport/endpoints.h); the transport-creating object
// (`ITransportCreator` 0xD49E37D7, `ITransportCreatorByClass` 0x66488D56)
// that the remoting module makes for classes 0x38E4490E and 0x8A32F38F; the socket transport-connection
// factory (class 0xC9BDE4C7, 0xB807F8E2, initialised through 0xE6F5E33E).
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
#include "zyn/transport/endpoints.h"
#include "zyn/transport/session.h"

namespace zyn::transport {

// zyn::transport::ICommonTransport (0x029EFA85)
struct ICommonTransport : IObject {
  static constexpr iid_t uuid = 0x029EFA85u;
  // Slot 3: starts serving and connecting; 0.
  [[nodiscard]] virtual result_t Start() noexcept = 0;
  // Slot 4: stops; 0.
  [[nodiscard]] virtual result_t Stop() noexcept = 0;
  // Slot 5: 0 while started, 1 otherwise.
  [[nodiscard]] virtual result_t IsStarted() noexcept = 0;
  // Slot 6: a connected session to `endpoint` (an `LpcEndpoint`,
  // `NamingServiceEndpoint` or TCP endpoint) into *out (the caller's
  // reference); eInvalidState before Start, eInvalidType for another
  // endpoint type.
  [[nodiscard]] virtual result_t Connect(const TypedEndpoint* endpoint, ISession** out) noexcept = 0;
};

// zyn::transport::ITransportCreator (0xD49E37D7)
struct ITransportCreator : IObject {
  static constexpr iid_t uuid = 0xD49E37D7u;
  // Slot 3: a new transport of the default class (local ports, Windows RPC
  // fallback) into *out (the caller's reference).
  [[nodiscard]] virtual result_t CreateTransport(const TransportSettings* settings, ICommonTransport** out) noexcept = 0;
};
// zyn::transport::ITransportCreatorByClass (0x66488D56)
struct ITransportCreatorByClass : IObject {
  static constexpr iid_t uuid = 0x66488D56u;
  // Slot 3: a new transport of class `transportClass`; eNotImplemented for
  // a class there is no transport of.
  [[nodiscard]] virtual result_t CreateTransport(clsid_t transportClass, const TransportSettings* settings,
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
// The default transport class: local ports with fallback to Windows RPC.
inline constexpr clsid_t kDefaultTransportClassId = 0x8357C05Eu;

}  // namespace zyn::transport
