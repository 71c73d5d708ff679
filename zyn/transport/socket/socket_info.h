// zyn/transport/socket/socket_info.h
//
// The records a socket connection describes itself with:
// `TcpTransportConnectionInfo` (serialization id 0x56428F2C), what a
// channel's and a socket transport connection's GetConnectionInfo point to.
//
//   anyptr_t info;  r = provider->GetConnectionInfo(&info);
//   if (info.serid() == zyn::sockets::kTcpConnectionInfoSerid) ...
//
// Plain values; not synchronised.
#pragma once

#include <cstdint>

#include "zyn/base/string.h"

namespace zyn::sockets {

inline constexpr uint32_t kTcpConnectionInfoSerid = 0x56428F2Cu;

struct TcpTransportConnectionInfo {
  string_t localAddress;
  uint16_t localPort = 0;
  string_t remoteAddress;
  uint16_t remotePort = 0;
};

}  // namespace zyn::sockets
