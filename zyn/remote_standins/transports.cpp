// zyn/remote_standins/transports.cpp
//
// The transport classes of the remoting module until the transports are
// built: a transport that starts and stops but finds no endpoint, its
// creator, the socket transport-connection factory; in front of the
// remoting module entry.
#include <atomic>

#include "zyn/modules/remoting/module.h"
#include "zyn/remote_standins/standins.h"
#include "zyn/transport/common_transport.h"

namespace zyn::transport {
namespace {

class Transport : public ObjectImpl<ICommonTransport> {
 public:
  Transport() noexcept = default;
  result_t Start() noexcept override {
    m_started.store(true);
    return sOk;
  }
  result_t Stop() noexcept override {
    m_started.store(false);
    return sOk;
  }
  result_t SetHandler(IClientAuthorizer*) noexcept override { return sOk; }
  ICommonTransport* AsResolvingTransport() noexcept override { return this; }
  ICommonTransport* AsAddingTransport() noexcept override { return nullptr; }
  result_t LookupSession(const TypedEndpoint*, IObject** session) noexcept override {
    if (session != nullptr) *session = nullptr;
    return eNotFound;
  }
  result_t Connect(const TypedEndpoint* endpoint, ISession** out) noexcept override {
    if (out == nullptr || endpoint == nullptr || endpoint->value == nullptr) return eInvalidArgument;
    *out = nullptr;
    if (!m_started.load()) return eInvalidState;
    if (endpoint->serid != kLpcEndpointSerid && endpoint->serid != kNamingServiceEndpointSerid && endpoint->serid != kTcpTransportEndpointSerid) {
      return eInvalidType;
    }
    return eNotFound;  // no endpoint is published yet
  }

 private:
  std::atomic<bool> m_started{false};
};

class TransportCreator : public ObjectImpl<ITransportCreator, ITransportCreatorByClass, ITcpTransportCreator> {
 public:
  result_t CreateTransport(const TransportSettings*, ICommonTransport** out) noexcept override {
    return CreateTransport(kDefaultTransportClassId, nullptr, out);
  }
  result_t CreateTransport(clsid_t transportClass, const TransportSettings*,
                           ICommonTransport** out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    *out = nullptr;
    if (transportClass != kDefaultTransportClassId) return eNotImplemented;
    return CreateInstanceWithAllocator<Transport>(nullptr, nullptr, ICommonTransport::uuid,
                                                  reinterpret_cast<void**>(out));
  }
  result_t CreateDefaultTransport(const void*, const void*, ICommonTransport** out) noexcept override {
    if (out != nullptr) *out = nullptr;
    return eNotImplemented;
  }
};

class SocketConnectionFactory : public ObjectImpl<ISocketConnectionFactory, ISocketConnectionFactoryInit> {
 public:
  result_t Initialize(const uint8_t*) noexcept override {
    m_started.store(true);
    return sOk;
  }

 private:
  std::atomic<bool> m_started{false};
};

}  // namespace

result_t GetObjectFactory_RemotingWithTransports(IServiceLocator* locator, clsid_t clsid,
                                                 IObjectFactory** out) noexcept {
  return ObjectFactoryChain<&ObjectFactoryEntry<SocketConnectionFactory, kSocketConnectionFactoryClassId>,
                            &ObjectFactoryEntry<TransportCreator, kTransportCreatorClassId>,
                            &ObjectFactoryEntry<TransportCreator, kTransportCreatorByClassClassId>,
                            &::zynGetObjectFactory_Remoting>(locator, clsid, out);
}

}  // namespace zyn::transport
