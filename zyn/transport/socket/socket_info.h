// zyn/transport/socket/socket_info.h
//
// The records a socket connection describes itself with, as described
// types: the empty base `TransportConnectionInfo` (0xE9DF2714),
// `TcpTransportConnectionInfo` (0x56428F2C), what a channel's and a socket
// transport connection's GetConnectionInfo point to, and
// `UdsTransportConnectionInfo` (0x27117C3B).
//
//   anyptr_t info;  r = provider->GetConnectionInfo(&info);
//   if (info.serid() == zyn::sockets::kTcpConnectionInfoSerid) ...
//
// Plain values; not synchronised.
#pragma once

#include <cstdint>

#include "zyn/base/string.h"
#include "zyn/meta/record.h"

namespace zyn::sockets {

inline constexpr uint32_t kTcpConnectionInfoSerid = 0x56428F2Cu;

struct TransportConnectionInfo {};

struct TcpTransportConnectionInfo : TransportConnectionInfo {
  string_t localAddress;
  uint16_t localPort = 0;
  string_t remoteAddress;
  uint16_t remotePort = 0;
};

struct UdsTransportConnectionInfo : TransportConnectionInfo {
  string_t path;
};

}  // namespace zyn::sockets

ZYN_DECLARE_RECORD(zyn::sockets::TransportConnectionInfo, 0xE9DF2714u);
ZYN_DECLARE_RECORD(zyn::sockets::TcpTransportConnectionInfo, 0x56428F2Cu);
ZYN_DECLARE_RECORD(zyn::sockets::UdsTransportConnectionInfo, 0x27117C3Bu);
