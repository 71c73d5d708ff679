// zyn/transport/socket_orpc/connection_factory.h
//
// The client side of the socket road: the connection factory of class
// `CLSID_ThreadBasedORPCConnection` (0x176E6A5F), which connects a socket
// channel from connection settings (through the process's socket connection
// factory, service 0xB807F8E2) and builds a framework ORPC connection on it.
//
//   zyn::socket_orpc::TcpConnectionSettings s;  s.address = string_t(u8"127.0.0.1");  s.portNumber = port;
//   objptr_t<zyn::socket_orpc::IConnectionFactory> factory;   // through zynGetObjectFactory_Remoting
//   r = factory->CreateRemoteRpc(zyn::socket_orpc::MakeSettings(s), connection.Ref());
//
// Thread-safe; the factory object keeps only its locator.
#pragma once

#include "zyn/base/object.h"
#include "zyn/base/string.h"
#include "zyn/meta/holders.h"
#include "zyn/remoting/core/interfaces.h"
#include "zyn/remoting/core/transport.h"
#include "zyn/transport/socket/socket_interfaces.h"

namespace zyn::socket_orpc {

inline constexpr clsid_t kThreadBasedORPCConnectionClassId = 0x176E6A5Fu;
inline constexpr uint32_t kTcpConnectionSettingsKind = 0x71306248u;
inline constexpr uint32_t kUdsConnectionSettingsKind = 0xBDE88FDAu;
// The connect timeout a setting of 0 stands for.
inline constexpr uint32_t kDefaultConnectTimeoutMs = 20000;

// The settings part both kinds share.
struct ConnectionSettings {
  uint32_t connectTimeoutMs = 0;  // 0: kDefaultConnectTimeoutMs
  uint32_t processingThreads = 1;
  uint32_t callTimeoutMs = 0;  // 0: none
  bool nestedCalls = false;
  uint32_t sendThreshold = 0;
  uint32_t maxPayload = 0;  // 0: the frame reader's default (256 MiB)
};
struct TcpConnectionSettings : ConnectionSettings {
  string_t address;
  uint16_t portNumber = 0;
  anyptr_t filterOptions;  // may be empty
};
struct UdsConnectionSettings : ConnectionSettings {
  string_t path;
};
inline anyptr_t MakeSettings(TcpConnectionSettings& s) noexcept {
  return anyptr_t(&s, types::serid_t{kTcpConnectionSettingsKind});
}
inline anyptr_t MakeSettings(UdsConnectionSettings& s) noexcept {
  return anyptr_t(&s, types::serid_t{kUdsConnectionSettingsKind});
}

// zyn::socket_orpc::IConnectionFactory (0x8003A97E, also id 0)
struct IConnectionFactory : IObject {
  static constexpr iid_t uuid = 0x8003A97Eu;
  // Slot 3: a connected channel and an ORPC connection on it (its calls run
  // on a pool of `processingThreads` with a queue of 10000, or on the
  // receiving thread below 2). eInvalidArgument for another settings kind,
  // eNotSupported for Unix-domain settings, the connect's failure
  // (eTimeout, eDisconnected) as it is.
  [[nodiscard]] virtual result_t CreateRemoteRpc(const anyptr_t& settings,
                                                 remoting::IORPCConnection** out) noexcept = 0;
  // Slot 4: the connected channel alone.
  [[nodiscard]] virtual result_t ConnectChannel(const anyptr_t& settings, sockets::ISocketChannel** out) noexcept = 0;
  // Slot 5: as CreateRemoteRpc; `closeHandler` (may be null; the connection
  // takes a reference) hears once when the connection is disconnected, by
  // its peer or by a local Close, on the thread that saw it.
  [[nodiscard]] virtual result_t CreateRemoteRpcWithCloseHandler(const anyptr_t& settings,
                                                                 remoting::IConnectionCloseHandler* closeHandler,
                                                                 remoting::IORPCConnection** out) noexcept = 0;
};

// The factory object of class 0x176E6A5F (through the locator's allocator).
[[nodiscard]] result_t CreateThreadBasedORPCConnectionFactory(IServiceLocator* locator, iid_t iid, void** out) noexcept;

}  // namespace zyn::socket_orpc
