// zyn/remote_standins/transports.cpp
//
// The socket transport-connection factory until the TCP transport is built,
// in front of the remoting module entry (which makes the transport classes).
#include <atomic>

#include "zyn/modules/remoting/module.h"
#include "zyn/remote_standins/standins.h"
#include "zyn/transport/common_transport.h"

namespace zyn::transport {
namespace {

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
                            &::zynGetObjectFactory_Remoting>(locator, clsid, out);
}

}  // namespace zyn::transport
