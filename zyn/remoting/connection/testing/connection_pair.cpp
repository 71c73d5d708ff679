// zyn/remoting/connection/testing/connection_pair.cpp
#include "zyn/remoting/connection/testing/connection_pair.h"

#include "zyn/remoting/ps_factory/module_ps_factory.h"
#include "zyn/remoting/locator/remote_locator.h"
#include "zyn/serialization/binary_serializer.h"

namespace zyn::remoting::testing {
class ConnectionSide::NoMetaInfo final : public IMetaInfoRegistryV1 {
 public:
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    if (iid != 0 && iid != uuid) return eNoInterface;
    *out = this;
    return sOk;
  }
  result_t GetMetaInfo(types::serid_t, const MetaInfo**) noexcept override { return eNotFound; }
  result_t RegisterMetaInfo(const MetaInfo*) noexcept override { return eNotSupported; }
  result_t Register(types::serid_t, const MetaInfo*) noexcept override { return eNotSupported; }
};

result_t TableLocator::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  if (iid == 0 || iid == IServiceLocator::uuid) {
    *out = static_cast<IServiceLocator*>(this);
    return sOk;
  }
  *out = nullptr;
  return eNoInterface;
}

result_t TableLocator::GetInterface(iid_t iid, uint32_t, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  auto it = objects.find(iid);
  if (it == objects.end()) {
    *out = nullptr;
    return eNotFound;
  }
  return it->second->QueryInterface(iid, out);
}

ConnectionSide::ConnectionSide(IAllocator* allocator, ITracer* tracer, range_t<const remoting::PSFactoryTableEntry> extra,
                               IMetaInfoRegistry* provider)
    : m_metaInfo(new NoMetaInfo) {
  m_table.push_back(TestServiceFactoryTable().begin()[0]);
  m_table.push_back(ServiceLocatorFactoryTable().begin()[0]);
  m_table.insert(m_table.end(), extra.begin(), extra.end());
  locator.objects[IAllocator::uuid] = allocator;
  locator.objects[ITracer::uuid] = tracer;
  locator.objects[IMetaInfoRegistryV1::uuid] = m_metaInfo;
  locator.objects[ITestService::uuid] = static_cast<ITestService*>(&target);
  (void)remoting::ModulePSFactory::Create(&locator, make_range(m_table.data(), m_table.size()), IPSFactoryRegistry::uuid, module.VoidRef());
  locator.objects[IPSFactoryRegistry::kAlternateUuid] = module.get();
  (void)BinarySerializer::Create(&locator, provider != nullptr ? provider : &types, 0, false, nullptr, IBinarySerializer::uuid, serializer.VoidRef());
  locator.objects[IBinarySerializer::uuid] = serializer.get();
  (void)CreateConnectionObjects(&locator, allocator, connection);
}

ConnectionSide::~ConnectionSide() {
  connection.reset();
  locator.objects.erase(IBinarySerializer::uuid);
  serializer.reset();
  locator.objects.erase(IPSFactoryRegistry::kAlternateUuid);
  module.reset();
  delete m_metaInfo;
}

ConnectionPair::ConnectionPair(IAllocator* allocator, ITracer* tracer, Delivery delivery,
                               range_t<const remoting::PSFactoryTableEntry> extra, IMetaInfoRegistry* provider)
    : client(allocator, tracer, extra, provider), server(allocator, tracer, extra, provider), link(delivery) {
  (void)static_cast<IORPCConnection*>(client.connection.get())->Initialize(&link.a);
  (void)static_cast<IORPCConnection*>(server.connection.get())->Initialize(&link.b);
}

ConnectionPair::~ConnectionPair() {
  (void)static_cast<IORPCConnection*>(client.connection.get())->Close();
  (void)static_cast<IORPCConnection*>(server.connection.get())->Close();
}

objptr_t<ITestService> ConnectionPair::RemoteService() {
  objptr_t<IServiceLocator> peer;
  objptr_t<ITestService> service;
  if (ZYN_FAILED(static_cast<IORPCConnection*>(client.connection.get())->GetServiceLocator(peer.Ref()))) return service;
  (void)peer->GetInterface(ITestService::uuid, 0, service.VoidRef());
  return service;
}

}  // namespace zyn::remoting::testing
