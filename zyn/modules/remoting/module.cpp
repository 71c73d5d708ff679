// zyn/modules/remoting/module.cpp
#include "zyn/modules/remoting/module.h"

#include "zyn/remoting/connection/connection.h"
#include "zyn/remoting/registry/stub_registry.h"
#include "zyn/transport/common_transport.h"
#include "zyn/transport/session/common_transport.h"
#include "zyn/transport/socket/socket_factory.h"
#include "zyn/transport/socket_orpc/connection_factory.h"
#include "zyn/transport/socket_server/orpc_server.h"
#include "zyn/transport/tcp/tcp_transport.h"

namespace zyn::remoting {
namespace {

// The class factory of the ORPC connection: a SendReceiveStub and a
// Connection through the locator's allocator, linked.
class ConnectionFactory : public ObjectImpl<IObjectFactory> {
 public:
  // Clears *out before anything can fail, so a missing allocator or a failed build leaves the
  // caller with null.
  result_t CreateInstance(IServiceLocator* locator, iid_t iid, void** out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    *out = nullptr;
    objptr_t<IAllocator> allocator;
    // Connection objects are built in the locator's own allocator; a locator that has none ends
    // the call here with GetInterface's code passed on unchanged.
    if (const result_t r = GetInterface(locator, allocator); ZYN_FAILED(r)) return r;
    objptr_t<Connection> connection;
    if (const result_t r = CreateConnectionObjects(locator, allocator.get(), connection); ZYN_FAILED(r)) return r;
    // The creation reference goes here: a refused iid destroys the new connection.
    return connection->QueryInterface(iid, out);
  }
};

// The class factory of a class made by a creation function of its own layer
// (the socket road's objects).
template <result_t (*Create)(IServiceLocator*, iid_t, void**) noexcept>
class FunctionFactory : public ObjectImpl<IObjectFactory> {
 public:
  // Create is a template argument, so the factory has no field for it and keeps no state between
  // calls. The null check and the clearing of *out are done once here, ahead of whichever creation
  // function is bound.
  result_t CreateInstance(IServiceLocator* locator, iid_t iid, void** out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    *out = nullptr;
    return Create(locator, iid, out);
  }
};

// Each creation function yields its own FunctionFactory type. The result is requested as
// IObjectFactory, so the pointer stored in out has to be read back as that type.
template <result_t (*Create)(IServiceLocator*, iid_t, void**) noexcept>
result_t MakeFunctionFactory(IServiceLocator* locator, void** out) noexcept {
  return CreateInstanceWithAllocator<FunctionFactory<Create>>(locator, nullptr, IObjectFactory::uuid, out);
}

}  // namespace

RemotingPSFactoryRegistry::RemotingPSFactoryRegistry(IServiceLocator* locator) noexcept : m_services(locator) {}

// Drops the registered factories while m_lock and m_services still exist. No lock is taken: nobody
// may still be calling the registry when it is destroyed.
RemotingPSFactoryRegistry::~RemotingPSFactoryRegistry() { m_factories.clear(); }

result_t RemotingPSFactoryRegistry::QueryInterface(iid_t iid, void** out) noexcept {
  return QueryInterfaceByMap<RemotingPSFactoryRegistry, interface_entry<IPSFactoryRegistry, 0>,
                             interface_entry<IPSFactoryRegistry>,
                             interface_entry<IPSFactoryRegistry, IPSFactoryRegistry::kAlternateUuid>>(this, iid, out);
}

// A null factory is stored like any other and occupies its id: a later RegisterFactory answers
// eFound while GetFactory answers eNotFound, until UnregisterFactory removes the entry.
result_t RemotingPSFactoryRegistry::RegisterFactory(iid_t iid, IObject* factory) noexcept {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_factories.count(iid) != 0) return eFound;  // the first registration stays
  try {
    // The map node is allocated here and may throw. An exception leaving a noexcept method would
    // end the process, so it becomes eOutOfMemory; the map is then unchanged.
    m_factories.emplace(iid, objptr_t<IObject>(factory));
  } catch (...) {
    return eOutOfMemory;
  }
  return sOk;
}

result_t RemotingPSFactoryRegistry::UnregisterFactory(iid_t iid) noexcept {
  // Declared outside the locked block so that its destructor runs after the guard's. Dropping the
  // last reference can run foreign code, and std::mutex is not recursive: a factory calling back
  // into this registry would deadlock under the lock.
  objptr_t<IObject> removed;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_factories.find(iid);
    if (it == m_factories.end()) return sOk;
    // Moved out first, so that erase does not drop the reference while the lock is held.
    removed = std::move(it->second);
    m_factories.erase(it);
  }
  return sOk;  // the factory is released with the lock not held
}

result_t RemotingPSFactoryRegistry::GetFactory(iid_t iid, IObject** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  // Held through the AddRef below: otherwise UnregisterFactory on another thread could release the
  // factory between the lookup and the new reference. On eNotFound *out is not written.
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_factories.find(iid);
  if (it == m_factories.end() || !it->second) return eNotFound;
  *out = it->second.get();
  (*out)->AddRef();
  return sOk;
}

// Replaces the vector's content with the registered ids in ascending order, since the map is
// sorted: after registering 9 and then 7 the result is {7, 9}. An empty registry gives an empty
// vector.
result_t RemotingPSFactoryRegistry::EnumerateFactories(vector_t<uint32_t>* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  std::lock_guard<std::mutex> guard(m_lock);
  try {
    out->resize(m_factories.size());
    size_t i = 0;
    for (const auto& entry : m_factories) (*out)[i++] = entry.first;
  } catch (...) {
    return eOutOfMemory;
  }
  return sOk;
}

}  // namespace zyn::remoting

zyn::result_t zynGetObjectFactory_Remoting(zyn::IServiceLocator* locator, zyn::clsid_t clsid,
                                           zyn::IObjectFactory** out) noexcept {
  using namespace zyn;
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  // The creation helpers fill a void**. Viewing out this way fits because they are asked for
  // IObjectFactory::uuid, so what they store is an IObjectFactory pointer.
  void** slot = reinterpret_cast<void**>(out);
  switch (clsid) {
    case remoting_clsid::kConnection:
      return CreateInstanceWithAllocator<remoting::ConnectionFactory>(locator, nullptr, IObjectFactory::uuid, slot);
    case remoting_clsid::kStubRegistryFactory:
    case remoting_clsid::kStubRegistryFactoryAlias:
      return CreateInstanceWithAllocator<ObjectFactory<remoting::StubRegistryFactory>>(locator, nullptr,
                                                                                       IObjectFactory::uuid, slot);
    case transport::kTransportCreatorClassId:
    case transport::kTransportCreatorByClassClassId:
      // Runs on each request for either transport id, so the registration has to bear being
      // repeated. It comes before the factory is handed out, so the TCP transport is registered by
      // the time the factory is used.
      transport::tcp::RegisterTcpTransport();  // its CreateDefaultTransport
      return CreateInstanceWithAllocator<ObjectFactory<transport::TransportFactory<&zynGetObjectFactory_Remoting>>>(
          locator, nullptr, IObjectFactory::uuid, slot);
    case remoting_clsid::kPSFactoryRegistry:
      return CreateInstanceWithAllocator<ObjectFactory<remoting::RemotingPSFactoryRegistry>>(
          locator, nullptr, IObjectFactory::uuid, slot);
    case sockets::kThreadedSocketConnectionFactoryClassId:
      return remoting::MakeFunctionFactory<&sockets::CreateThreadedSocketConnectionFactory>(locator, slot);
    case sockets::kPolledSocketConnectionFactoryClassId:
    case sockets::kPolledSocketConnectionFactoryAliasClassId:
      return remoting::MakeFunctionFactory<&sockets::CreatePolledSocketConnectionFactory>(locator, slot);
    case socket_orpc::kThreadBasedORPCConnectionClassId:
      return remoting::MakeFunctionFactory<&socket_orpc::CreateThreadBasedORPCConnectionFactory>(locator, slot);
    case socket_server::kThreadBasedORPCServerClassId:
      return remoting::MakeFunctionFactory<&socket_server::CreateThreadBasedORPCServerFactory>(locator, slot);
    default:
      return eNotImplemented;
  }
}
