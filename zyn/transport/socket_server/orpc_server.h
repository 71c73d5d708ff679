// zyn/transport/socket_server/orpc_server.h
//
// The socket ORPC servers: the server factory of class
// `CLSID_ThreadBasedORPCServer` (0x6549A8A5) makes a non-blocking server
// (the process's threaded socket connection factory; Start attaches the
// listeners and returns) or a blocking one (a polled factory of its own;
// Start runs the dispatch loop on the calling thread). Each server listens
// on its addresses and turns every accepted connection into a framework ORPC
// connection kept by its `SocketServerRegistry`, which tells the server's
// handler when connections open and close and sums their statistics.
//
//   TcpORPCServerSettings s;  s.addresses.push_back({string_t(u8"127.0.0.1"), 0});
//   r = factory->CreateNonBlockingServer(MakeServerSettings(s), server.Ref());
//   r = server->Start(handler, 0);   // ... connections come and go ...
//   r = server->Stop();
//
// Thread-safe. The handler is called outside every lock: OnConnectionOpened
// on the socket dispatcher's thread, OnConnectionClosed on the registry's
// own worker (never inside the closing connection's own call).
#pragma once

#include <cstdint>
#include <vector>

#include "zyn/base/object.h"
#include "zyn/base/string.h"
#include "zyn/base/vector.h"
#include "zyn/meta/accessors.h"
#include "zyn/meta/holders.h"
#include "zyn/meta/record.h"
#include "zyn/remoting/core/interfaces.h"
#include "zyn/remoting/core/transport.h"

namespace zyn::socket_server {

inline constexpr clsid_t kThreadBasedORPCServerClassId = 0x6549A8A5u;
inline constexpr uint32_t kTcpServerSettingsKind = 0xBD42C42Eu;
inline constexpr uint32_t kUdsServerSettingsKind = 0x719A29BCu;
inline constexpr uint32_t kTcpServerInfoSerid = 0xC8C7EAC8u;
inline constexpr uint32_t kUdsServerInfoSerid = 0x19A1459Au;
inline constexpr uint32_t kTcpBindingInfoSerid = 0x358C7833u;
inline constexpr uint32_t kServerFactorySettingsSerid = 0xAC96E8FAu;

// The server factory's settings (serialization id 0xAC96E8FA).
struct ThreadBasedORPCServerFactorySettings {
  uint32_t maxProcessorThreads = 8;
  uint32_t maxRequestQueueLength = 10000;
  bool limitPerServer = false;  // one pool shared by all connections of a server
};

// One address a server listens on (serialization id 0x358C7833).
struct TcpBindingInfo {
  string_t address;
  uint16_t portNumber = 0;  // 0: the system chooses; the bound port is kept
};

// What every accepted connection is given.
struct ORPCServerSettings {
  uint32_t callTimeoutMs = 0;
  bool nestedCalls = false;
  uint32_t sendThreshold = 0;
  uint32_t maxPayload = 0;  // 0: 256 MiB
};
struct TcpORPCServerSettings : ORPCServerSettings {
  std::vector<TcpBindingInfo> addresses;
  uint32_t backlog = 25;
  anyptr_t filterOptions;
};
struct UdsORPCServerSettings : ORPCServerSettings {
  string_t path;
};
inline anyptr_t MakeServerSettings(TcpORPCServerSettings& s) noexcept {
  return anyptr_t(&s, types::serid_t{kTcpServerSettingsKind});
}
inline anyptr_t MakeServerSettings(UdsORPCServerSettings& s) noexcept {
  return anyptr_t(&s, types::serid_t{kUdsServerSettingsKind});
}

// The server information records: the empty base TransportServerInfo
// (0x5C125650); TcpTransportServerInfo (0xC8C7EAC8), the addresses with the
// ports bound; UdsTransportServerInfo (0x19A1459A).
struct TransportServerInfo {};
struct TcpTransportServerInfo : TransportServerInfo {
  vector_t<TcpBindingInfo> bindingInfo;
};
struct UdsTransportServerInfo : TransportServerInfo {
  string_t path;
};
// The element accessor of TcpBindingInfo vectors.
extern const meta::VectorAccessor<TcpBindingInfo> kTcpBindingInfoAccessor;

// zyn::socket_server::IORPCServerHandler: what the user of a server implements.
struct IORPCServerHandler : IObject {
  static constexpr iid_t uuid = 0xE4AEBDC9u;
  // Slot 3: after every wait of a blocking server; 1 ends its loop.
  [[nodiscard]] virtual result_t OnTurn(IObject* factory) noexcept = 0;
  // Slot 4: a connection was accepted (socket dispatcher thread), before
  // it reads: closing it here refuses the peer unserved; calls over it
  // would wait for ever (nothing is read until this returns).
  virtual void OnConnectionOpened(remoting::IORPCConnection* connection) noexcept = 0;
  // Slot 5: it ended and was closed (the registry's worker).
  virtual void OnConnectionClosed(remoting::IORPCConnection* connection) noexcept = 0;
};

// zyn::socket_server::IORPCServer (0x0F4CFA50): the non-blocking server.
struct IORPCServer : IObject {
  static constexpr iid_t uuid = 0x0F4CFA50u;
  // Slot 3: the listeners accept from now on (after a Stop they listen
  // again on the ports bound first); the last failure, or 0. The handler
  // hears of each accepted connection before it reads anything.
  [[nodiscard]] virtual result_t Start(IORPCServerHandler* handler, uint64_t unused) noexcept = 0;
  // Slot 4: the listeners closed (connects are refused); every connection
  // closed. 0.
  [[nodiscard]] virtual result_t Stop() noexcept = 0;
};

// zyn::socket_server::IBlockingORPCServer (0x0F5E5099)
struct IBlockingORPCServer : IObject {
  static constexpr iid_t uuid = 0x0F5E5099u;
  // Slot 3: accepts and serves on the calling thread until the handler's
  // OnTurn gives 1 (each wait limited to `timeoutMs`); then every
  // connection is closed.
  [[nodiscard]] virtual result_t Start(IORPCServerHandler* handler, uint32_t timeoutMs) noexcept = 0;
};

// zyn::socket_server::ITransportServerInfoSource (0xCEB5FDC2)
struct ITransportServerInfoSource : IObject {
  static constexpr iid_t uuid = 0xCEB5FDC2u;
  // Slot 3: a TcpTransportServerInfo (owned by the server, valid while it
  // lives); eNotInitialized before a listener was made.
  [[nodiscard]] virtual result_t GetServerInfo(anyptr_t* out) noexcept = 0;
};

// zyn::socket_server::IThreadBasedORPCServerFactory (0xEFB988D9, also id 0)
struct IThreadBasedORPCServerFactory : IObject {
  static constexpr iid_t uuid = 0xEFB988D9u;
  // Slot 3: a blocking server (its IBlockingORPCServer).
  [[nodiscard]] virtual result_t CreateServer(const anyptr_t& settings, IObject** out) noexcept = 0;
  // Slot 4: a non-blocking server (its IORPCServer) over the process's
  // socket connection factory (eNoInterface without one). eInvalidArgument
  // for another settings kind or no addresses; eNotSupported for
  // Unix-domain settings; a listener's failure (the listeners made before
  // stay open).
  [[nodiscard]] virtual result_t CreateNonBlockingServer(const anyptr_t& settings, IObject** out) noexcept = 0;
};

// zyn::socket_server::IThreadBasedORPCServerFactorySettings (0xC4B24B2E)
struct IThreadBasedORPCServerFactorySettings : IObject {
  static constexpr iid_t uuid = 0xC4B24B2Eu;
  // Slot 3: settings for the servers made from now on (null: unchanged). 0.
  [[nodiscard]] virtual result_t SetSettings(const ThreadBasedORPCServerFactorySettings* settings) noexcept = 0;
};

// The factory object of class 0x6549A8A5 (through the locator's allocator).
[[nodiscard]] result_t CreateThreadBasedORPCServerFactory(IServiceLocator* locator, iid_t iid, void** out) noexcept;

}  // namespace zyn::socket_server

ZYN_DECLARE_RECORD(zyn::socket_server::ThreadBasedORPCServerFactorySettings, 0xAC96E8FAu);
ZYN_DECLARE_RECORD(zyn::socket_server::TcpBindingInfo, 0x358C7833u);
ZYN_DECLARE_RECORD(zyn::socket_server::TransportServerInfo, 0x5C125650u);
ZYN_DECLARE_RECORD(zyn::socket_server::TcpTransportServerInfo, 0xC8C7EAC8u);
ZYN_DECLARE_RECORD(zyn::socket_server::UdsTransportServerInfo, 0x19A1459Au);
