// zyn/remote_standins/standins.h
//
// What stands in for the transport and legacy remote layers until they are
// built, beyond the definitions of their own headers (zyn/transport/,
// zyn/legacy/api/), which this library supplies too:
// `zyn::transport::GetObjectFactory_RemotingWithTransports`, the remoting
// module entry as the host uses it until the TCP transport exists: the
// socket transport-connection factory 0xC9BDE4C7 here, every other class id
// handed to `zynGetObjectFactory_Remoting`. (A recording legacy API table is
// installed by the test support, testing/remote_api_override.h.)
//
// Behaviour: the legacy layer initialises and starts, but no product object
// is published in it yet, so DVGetConnectionByObjectName answers "not found"
// (0x800000C5); the socket factory starts and does nothing else.
//
//   objptr_t<zyn::transport::ISocketConnectionFactoryInit> sockets;
//   r = zyn::CreateObject(&zyn::transport::GetObjectFactory_RemotingWithTransports, locator,
//                         zyn::transport::kSocketConnectionFactoryClassId, sockets);
#pragma once

#include "zyn/base/object.h"
#include "zyn/base/result.h"

namespace zyn::transport {

// zyn::transport::GetObjectFactory_RemotingWithTransports()
//
// Class 0xC9BDE4C7 (the socket transport-connection factory) is the
// stand-in; every other class id goes to zynGetObjectFactory_Remoting (its
// connection, stub-registry factory, proxy/stub factory registry and
// transport factory; eNotImplemented for the rest). Thread-safe.
[[nodiscard]] result_t GetObjectFactory_RemotingWithTransports(IServiceLocator* locator, clsid_t clsid,
                                                               IObjectFactory** out) noexcept;

}  // namespace zyn::transport
