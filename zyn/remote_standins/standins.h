// zyn/remote_standins/standins.h
//
// What stands in for the transport and legacy remote layers until they are
// built, beyond the definitions of their own headers (zyn/transport/,
// zyn/legacy/api/), which this library supplies too:
//   - `zyn::transport::GetObjectFactory_RemotingWithTransports`, the
//     remoting module entry as the host uses it until the transports exist:
//     the transport classes 0x38E4490E and 0x8A32F38F here, every other
//     class id (also the socket transport-connection factory 0xC9BDE4C7)
//     handed to `zynGetObjectFactory_Remoting`;
//   - `zyn::legacy::SetDravelRemoteApiForTesting`, which installs a
//     recording table in place of the built-in one.
//
// Behaviour: the legacy layer initialises and starts, but no product object
// is published in it yet, so DVGetConnectionByObjectName answers "not found"
// (0x800000C5); the transport starts and stops, and Connect answers
// eInvalidState before Start and eNotFound (no name service yet) after it.
//
//   objptr_t<zyn::transport::ITransportCreator> creator;
//   r = zyn::CreateObject(&zyn::transport::GetObjectFactory_RemotingWithTransports, locator,
//                         zyn::transport::kTransportCreatorClassId, creator);
#pragma once

#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/legacy/api/remote_api.h"

namespace zyn::legacy {

// Replaces the table GetDravelRemoteApi copies (null: the built-in one).
// Tests only; not synchronised with concurrent copies.
void SetDravelRemoteApiForTesting(const DravelRemoteApi* api) noexcept;

}  // namespace zyn::legacy

namespace zyn::transport {

// zyn::transport::GetObjectFactory_RemotingWithTransports()
//
// Classes 0x38E4490E and 0x8A32F38F (the transport creator) are the
// stand-ins; every other class id goes to zynGetObjectFactory_Remoting (its
// connection, stub-registry factory, proxy/stub factory registry and the
// socket road's classes; eNotImplemented for the rest). Thread-safe.
[[nodiscard]] result_t GetObjectFactory_RemotingWithTransports(IServiceLocator* locator, clsid_t clsid,
                                                               IObjectFactory** out) noexcept;

}  // namespace zyn::transport
