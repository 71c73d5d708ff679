// zyn/transport/socket_orpc/connection_factory.cpp
#include "zyn/transport/socket_orpc/connection_factory.h"

#include "zyn/transport/common_transport.h"
#include "zyn/transport/socket_orpc/socket_connection.h"

namespace zyn::socket_orpc {
namespace {

// Builds client connections in two stages: ConnectChannel turns checked settings into a connected
// socket channel, and CreateRemoteRpcWithCloseHandler puts an ORPC connection on such a channel.
// CreateRemoteRpc is the second stage with a null close handler. The locator is the object's one
// field and is set at construction, so calls share no changing state.
class ConnectionFactoryObject : public ObjectImpl<IConnectionFactory> {
 public:
  explicit ConnectionFactoryObject(IServiceLocator* locator) noexcept : m_locator(locator) {}

  result_t ConnectChannel(const anyptr_t& settings, sockets::ISocketChannel** out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    *out = nullptr;
    objptr_t<transport::ISocketConnectionFactory> service;
    // The socket factory is reached in two steps: the locator gives the transport service, and
    // that service is asked for the sockets interface that has Connect. A failure of either step
    // is returned before the settings are looked at.
    if (const result_t r = GetInterface(m_locator.get(), service); ZYN_FAILED(r)) return r;
    objptr_t<sockets::ISocketConnectionFactory> factory;
    if (const result_t r = service->QueryInterface(sockets::ISocketConnectionFactory::uuid, factory.VoidRef());
        ZYN_FAILED(r)) {
      return r;
    }
    // Known must pass before the cast below, because only the serid tells that a
    // ConnectionSettings lies behind the pointer.
    if (!Known(settings)) return eInvalidArgument;
    const auto* common = static_cast<const ConnectionSettings*>(settings.object());
    // A setting of 0 becomes 20000 ms here, while 5 stays 5 ms.
    const uint32_t timeout = common->connectTimeoutMs == 0 ? kDefaultConnectTimeoutMs : common->connectTimeoutMs;
    switch (settings.serid()) {
      case kTcpConnectionSettingsKind: {
        const auto* tcp = static_cast<const TcpConnectionSettings*>(settings.object());
        // Building the record or the endpoint may throw, and an exception leaving a noexcept
        // method would end the process, so it becomes eOutOfMemory.
        try {
          sockets::TcpEndpointRecord record{tcp->address, tcp->portNumber, tcp->filterOptions};
          return factory->Connect(sockets::MakeEndpoint(record), timeout, out);
        } catch (...) {
          return eOutOfMemory;
        }
      }
      case kUdsConnectionSettingsKind: {
        const auto* uds = static_cast<const UdsConnectionSettings*>(settings.object());
        try {
          sockets::UdsEndpointRecord record{uds->path};
          return factory->Connect(sockets::MakeEndpoint(record), timeout, out);
        } catch (...) {
          return eOutOfMemory;
        }
      }
      default:
        return eInvalidArgument;
    }
  }

  result_t CreateRemoteRpc(const anyptr_t& settings, remoting::IORPCConnection** out) noexcept override {
    return CreateRemoteRpcWithCloseHandler(settings, nullptr, out);
  }

  result_t CreateRemoteRpcWithCloseHandler(const anyptr_t& settings, remoting::IConnectionCloseHandler* closeHandler,
                                           remoting::IORPCConnection** out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    *out = nullptr;
    objptr_t<sockets::ISocketChannel> channel;
    if (const result_t r = ConnectChannel(settings, channel.Ref()); ZYN_FAILED(r)) return r;
    // ConnectChannel has succeeded, so the settings are non-null and of one of the two kinds,
    // which makes this cast to the shared part valid.
    const auto* common = static_cast<const ConnectionSettings*>(settings.object());
    SocketConnectionOptions options;
    options.threads = common->processingThreads;
    options.queueLength = 10000;
    options.callTimeoutMs = common->callTimeoutMs;
    options.nestedCalls = common->nestedCalls;
    options.sendThreshold = common->sendThreshold;
    options.maxPayload = common->maxPayload;
    objptr_t<remoting::IORPCConnection> connection;
    // On failure the local channel reference goes with this frame and out stays null.
    if (const result_t r =
            CreateORPCConnection(m_locator.get(), closeHandler, channel.get(), nullptr, options, connection);
        ZYN_FAILED(r)) {
      return r;
    }
    *out = connection.detach();
    return sOk;
  }

 private:
  static bool Known(const anyptr_t& settings) noexcept {
    return settings.object() != nullptr &&
           (settings.serid() == kTcpConnectionSettingsKind || settings.serid() == kUdsConnectionSettingsKind);
  }
  objptr_t<IServiceLocator> m_locator;
};

}  // namespace

result_t CreateThreadBasedORPCConnectionFactory(IServiceLocator* locator, iid_t iid, void** out) noexcept {
  return CreateInstanceOf<ConnectionFactoryObject>(locator, iid, out, locator);
}

}  // namespace zyn::socket_orpc
