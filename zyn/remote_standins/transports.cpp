// zyn/remote_standins/transports.cpp
//
// The transport classes of the remoting module until the transports are
// built: a transport that starts and stops but finds no endpoint and its
// creator, in front of the remoting module entry (which makes the socket
// transport-connection factory, class 0xC9BDE4C7, itself).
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
  result_t IsStarted() noexcept override { return m_started.load() ? sOk : sFalse; }
  result_t Connect(const TypedEndpoint* endpoint, ISession** out) noexcept override {
    if (out == nullptr || endpoint == nullptr || endpoint->value == nullptr) return eInvalidArgument;
    *out = nullptr;
    if (!m_started.load()) return eInvalidState;
    if (endpoint->serid != kLocalPortEndpointSerid && endpoint->serid != kTcpTransportEndpointSerid) {
      return eInvalidType;
    }
    return eNotFound;  // no endpoint is published yet
  }

 private:
  std::atomic<bool> m_started{false};
};

class TransportCreator : public ObjectImpl<ITransportCreator, ITransportCreatorByClass> {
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
};

}  // namespace

result_t GetObjectFactory_RemotingWithTransports(IServiceLocator* locator, clsid_t clsid,
                                                 IObjectFactory** out) noexcept {
  return ObjectFactoryChain<&ObjectFactoryEntry<TransportCreator, kTransportCreatorClassId>,
                            &ObjectFactoryEntry<TransportCreator, kTransportCreatorByClassClassId>,
                            &::zynGetObjectFactory_Remoting>(locator, clsid, out);
}

}  // namespace zyn::transport
