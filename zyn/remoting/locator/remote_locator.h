// zyn/remoting/locator/remote_locator.h
//
// A `zyn::IServiceLocator` across a connection: the proxy
// (`RemoteServiceLocatorProxy`) and stub (`RemoteServiceLocatorStub`) of
// interface 0x84B5BC07 and their one message pair, remote method 1001
// GetInterface (request {u32 iid, u32 instance}, reply {i32 result, u64
// handle}), with the proxy/stub factory table the host registers so that a
// connection's stub registry can make them.
//
//   objptr_t<zyn::IPSFactoryRegistry> factory;
//   r = zyn::remoting::CreateServiceLocatorPSFactory(locator, factory);
//   // ... peer locator proxy from IORPCConnection::GetServiceLocator:
//   r = peerLocator->GetInterface(IMailScanner::uuid, 0, scanner.VoidRef());
//
// Both sides are reentrant: calls may arrive on any thread.
#pragma once

#include "zyn/base/object.h"
#include "zyn/remoting/proxy/proxy_base.h"
#include "zyn/remoting/ps_factory/module_ps_factory.h"
#include "zyn/remoting/stub/stub_base.h"

namespace zyn::remoting {

// zyn::remoting::RemoteServiceLocatorProxy
//
// GetInterface asks the peer's locator; the answer's handle becomes a proxy
// through the connection's stub registry. A handle that does not become a
// proxy is released on the peer (count 1), so no remote reference leaks.
// Results: a remoting failure (facility 2) as it is, any other send failure
// eCallFailed; the remote result when it is a failure; 0 and the proxy for
// {0, handle}; eBadCallData for a short reply, any other success (0 without
// a handle, a positive result with or without one), no stub registry or a
// proxy that cannot be made. *out is null unless the result is 0.
class RemoteServiceLocatorProxy final : public ProxyObject<IServiceLocator> {
 public:
  result_t GetInterface(iid_t iid, uint32_t instance, void** out) noexcept override;
};

// zyn::remoting::RemoteServiceLocatorStub
//
// Method 1001 runs the target's GetInterface and exports its answer; other
// method ids go to the remote QueryInterface (method 1000). A failed remote
// lookup travels as the reply's result field of a successful reply. Only a
// result of 0 travels with an object (handle); with any other result the
// object the target handed over is released and the handle is 0.
class RemoteServiceLocatorStub final : public StubObject<IServiceLocator> {
 public:
  result_t Dispatch(uint16_t methodId, const rope_v1::RopeNode* request, rope_v1::Rope* reply,
                    IObject* callContext) noexcept override;
};

// The table row of IServiceLocator: its proxy and stub creators.
range_t<const remoting::PSFactoryTableEntry> ServiceLocatorFactoryTable() noexcept;

// zyn::remoting::CreateServiceLocatorPSFactory(): the proxy/stub factory of
// IServiceLocator (a module factory over the table above) through the
// locator's allocator.
[[nodiscard]] result_t CreateServiceLocatorPSFactory(IServiceLocator* locator,
                                                     objptr_t<IPSFactoryRegistry>& out) noexcept;

}  // namespace zyn::remoting
