// zyn/transport/endpoints.h
//
// The records a transport is created with and connects to: the typed
// endpoint {value, serialization id, 0}, `TransportSettings`, the two
// name-service endpoint records `LpcEndpoint` (a process and an endpoint
// name) and `NamingServiceEndpoint` (a process and a transport instance),
// the TCP transport's settings (`TcpServerSettings`, `TcpClientSettings`);
// a `TcpTransportEndpoint` is the peer's `zyn::ip_endpoint_t` itself.
// The common transport hands the settings to its channel transport and that
// one's name service; callers of `ICommonTransport::Connect` fill the
// endpoint records.
//
//   const zyn::transport::LpcEndpoint value{0, zyn::make_range(name, name + size)};
//   const zyn::transport::TypedEndpoint typed{&value, zyn::transport::kLpcEndpointSerid, 0};
//
// Plain records; no thread rule.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zyn/base/range.h"
#include "zyn/net/ip_address.h"

namespace zyn::transport {

// The typed endpoint record: {value, serialization id, 0}.
struct TypedEndpoint {
  const void* value;
  uint32_t serid;
  uint64_t reserved;
};

inline constexpr uint32_t kLpcEndpointSerid = 0xEF565D14u;
inline constexpr uint32_t kNamingServiceEndpointSerid = 0xB6197D2Du;
inline constexpr uint32_t kTcpTransportEndpointSerid = 0xA2B73CC5u;

// A published endpoint name, in one process (`remotePid`) or in any (0).
struct LpcEndpoint {
  uint64_t remotePid;
  range_t<const char> endpointName;
};

// A process's transport: both fields non-zero name one ready endpoint; an
// `instanceId` of `kAnyInstance` asks the name service for every transport
// of the process.
struct NamingServiceEndpoint {
  uint64_t remotePid;
  uint64_t instanceId;
};
inline constexpr uint64_t kAnyInstance = 0;

// The settings a transport is created with: a flags word (bit 1: keep the
// process's session id for the local-port transport), the product's 16-byte
// identifier (processes whose identifiers differ never find each other's
// names) and a field no part of this system reads.
struct TransportSettings {
  uint32_t flags = 0;
  uint8_t productId[16] = {};
  uint32_t reserved = 0;
};
static_assert(sizeof(TransportSettings) == 24);
inline constexpr uint32_t kTransportFlagKeepSessionId = 0x2u;

// The stream-filter (TLS) parts of the TCP transport's settings. The
// transport does not read them: it hands them unchanged to the socket
// layer's stream filter provider as records of kTcpServerTlsSerid and
// kTcpClientTlsSerid (no provider is part of this system).
using ByteBlock = std::vector<uint8_t>;
inline constexpr uint32_t kTcpServerTlsSerid = 0x83412FB5u;
inline constexpr uint32_t kTcpClientTlsSerid = 0xA3027074u;
struct TcpServerTlsSettings {
  std::vector<ByteBlock> blocks;
  ByteBlock block;
  uint32_t word = 0;
  uint64_t quad = 0;
  std::vector<ByteBlock> moreBlocks;
};
struct TcpClientTlsSettings {
  uint32_t word = 0;
  uint64_t quad = 0;
  std::vector<ByteBlock> blocks;
  std::vector<ByteBlock> moreBlocks;
  ByteBlock block;
};

// The TCP transport's server part: the endpoint it listens on (port 0: the
// system chooses).
struct TcpServerSettings {
  ip_endpoint_t listenEndpoint;
  std::optional<TcpServerTlsSettings> tls;
};
struct TcpClientSettings {
  std::optional<TcpClientTlsSettings> tls;
};
// Both optional parts as the TCP transport keeps them.
struct TcpTransportSettings {
  std::optional<TcpServerSettings> serverSettings;
  std::optional<TcpClientSettings> clientSettings;
};

}  // namespace zyn::transport
