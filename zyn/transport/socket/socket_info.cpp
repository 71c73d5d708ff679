// zyn/transport/socket/socket_info.cpp
//
// The records of the connection information: each with the traits of its
// own C++ type; the derived ones start with the base part of
// TransportConnectionInfo.
#include "zyn/transport/socket/socket_info.h"

namespace zyn::sockets {
namespace {

namespace tc = type_code;

constexpr MetaInfoField kTransportConnectionInfoFields[] = {ZYN_META_END};
constexpr MetaInfoField kTcpTransportConnectionInfoFields[] = {
    ZYN_META_BASE(TcpTransportConnectionInfo, TransportConnectionInfo),
    ZYN_META_FIELD(TcpTransportConnectionInfo, localAddress, tc::kString, 0),
    ZYN_META_FIELD(TcpTransportConnectionInfo, localPort, tc::kUInt16, 0),
    ZYN_META_FIELD(TcpTransportConnectionInfo, remoteAddress, tc::kString, 0),
    ZYN_META_FIELD(TcpTransportConnectionInfo, remotePort, tc::kUInt16, 0),
    ZYN_META_END,
};
constexpr MetaInfoField kUdsTransportConnectionInfoFields[] = {
    ZYN_META_BASE(UdsTransportConnectionInfo, TransportConnectionInfo),
    ZYN_META_FIELD(UdsTransportConnectionInfo, path, tc::kString, 0),
    ZYN_META_END,
};

}  // namespace
}  // namespace zyn::sockets

ZYN_DEFINE_RECORD(zyn::sockets::TransportConnectionInfo, "TransportConnectionInfo",
                  zyn::sockets::kTransportConnectionInfoFields);
ZYN_DEFINE_RECORD(zyn::sockets::TcpTransportConnectionInfo, "TcpTransportConnectionInfo",
                  zyn::sockets::kTcpTransportConnectionInfoFields);
ZYN_DEFINE_RECORD(zyn::sockets::UdsTransportConnectionInfo, "UdsTransportConnectionInfo",
                  zyn::sockets::kUdsTransportConnectionInfoFields);
