// zyn/modules/remoting/module.h
//
// The remoting module entry `zynGetObjectFactory_Remoting`: the ORPC
// connection (class 0xF848DF32, with its SendReceiveStub), the stub-registry
// factory (0x2D3DDD25 and 0x3A9DD1E1) and the module's proxy/stub factory
// registry (0xE082E34F), the transport factory (0x38E4490E and 0x8A32F38F,
// zyn/transport/session), the socket road's classes: the threaded socket
// connection factory (0xC9BDE4C7, the host's basic service), the polled one
// (0xCF544F63, 0xE6826D25), the ORPC connection factory (0x176E6A5F) and
// server factory (0x6549A8A5). Also `RemotingPSFactoryRegistry`, that
// registry.
//
//   zyn::objptr_t<zyn::remoting::IORPCConnection> connection;
//   r = zyn::CreateObject(&zynGetObjectFactory_Remoting, locator, zyn::remoting_clsid::kConnection, connection);
#pragma once

#include <map>
#include <mutex>

#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/registries/registry_interfaces.h"
#include "zyn/remoting/core/interfaces.h"

namespace zyn::remoting_clsid {
inline constexpr clsid_t kConnection = 0xF848DF32u;
inline constexpr clsid_t kStubRegistryFactory = 0x2D3DDD25u;
inline constexpr clsid_t kStubRegistryFactoryAlias = 0x3A9DD1E1u;
inline constexpr clsid_t kPSFactoryRegistry = 0xE082E34Fu;
}  // namespace zyn::remoting_clsid

namespace zyn::remoting {

// zyn::remoting::RemotingPSFactoryRegistry
//
// An ordered map from interface id to a counted factory under one mutex.
// RegisterFactory keeps the first factory of an id and answers eFound for
// a second one; UnregisterFactory answers 0 also for an id never
// registered; GetFactory hands out a new reference (eNotFound when none,
// eInvalidArgument for a null out). Answers ids 0, IPSFactoryRegistry::uuid
// and its alternate id IPSFactoryRegistry::kAlternateUuid. Holds the creating
// locator, its allocator and tracer.
class RemotingPSFactoryRegistry : public ObjectImpl<IPSFactoryRegistry> {
 public:
  explicit RemotingPSFactoryRegistry(IServiceLocator* locator) noexcept;
  ~RemotingPSFactoryRegistry() override;

  result_t QueryInterface(iid_t iid, void** out) noexcept override;

  result_t RegisterFactory(iid_t iid, IObject* factory) noexcept override;
  result_t UnregisterFactory(iid_t iid) noexcept override;
  result_t GetFactory(iid_t iid, IObject** out) noexcept override;
  result_t EnumerateFactories(vector_t<uint32_t>* out) noexcept override;

 private:
  const LocatorServices m_services;
  std::mutex m_lock;
  std::map<iid_t, objptr_t<IObject>> m_factories;  // guarded by m_lock
};

}  // namespace zyn::remoting

// zynGetObjectFactory_Remoting()
//
// The remoting module's factory entry (GetObjectFactoryFn): a new factory
// object for a class of the table above (the caller holds its only
// reference); any other class id sets *out to null and answers
// eNotImplemented. Thread-safe.
[[nodiscard]] zyn::result_t zynGetObjectFactory_Remoting(zyn::IServiceLocator* locator, zyn::clsid_t clsid,
                                                         zyn::IObjectFactory** out) noexcept;
