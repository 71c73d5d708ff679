// zyn/transport/socket_server/server_records.cpp
//
// The records of the server factory's settings and the server
// information, each with the traits of its own C++ type; the element
// accessor of TcpBindingInfo vectors.
#include "zyn/transport/socket_server/orpc_server.h"

namespace zyn::socket_server {

// Builds the constant tables that describe the server's settings and information records field by
// field, for generic code such as a serializer to walk. Each table ends with ZYN_META_END and is
// tied to its C++ type by a ZYN_DEFINE_RECORD at the end. The TCP record also needs this accessor,
// through which its vector of bindings is counted, indexed and resized. constinit has it
// initialised at compile time, so it does not depend on the order of dynamic initialisation.
constinit const meta::VectorAccessor<TcpBindingInfo> kTcpBindingInfoAccessor{&meta::Described<TcpBindingInfo>::record};

namespace {

namespace tc = type_code;
using meta::Described;

constexpr MetaInfoField kServerFactorySettingsFields[] = {
    ZYN_META_FIELD(ThreadBasedORPCServerFactorySettings, maxProcessorThreads, tc::kUInt32, 0),
    ZYN_META_FIELD(ThreadBasedORPCServerFactorySettings, maxRequestQueueLength, tc::kUInt32, 0),
    ZYN_META_FIELD(ThreadBasedORPCServerFactorySettings, limitPerServer, tc::kBool, 0),
    ZYN_META_END,
};
constexpr MetaInfoField kTcpBindingInfoFields[] = {
    ZYN_META_FIELD(TcpBindingInfo, address, tc::kString, 0),
    ZYN_META_FIELD(TcpBindingInfo, portNumber, tc::kUInt16, 0),
    ZYN_META_END,
};
// The base has no fields of its own, but it still needs a terminated table for its record.
constexpr MetaInfoField kTransportServerInfoFields[] = {ZYN_META_END};
// The base entry comes first. The vector field carries the serid of its element type, while the
// flags mark it as an array of embedded elements reached through the accessor.
constexpr MetaInfoField kTcpTransportServerInfoFields[] = {
    ZYN_META_BASE(TcpTransportServerInfo, TransportServerInfo),
    ZYN_META_FIELD(TcpTransportServerInfo, bindingInfo, Described<TcpBindingInfo>::serid,
                   field_flags::kVariableArray | composition::kEmbedded, &kTcpBindingInfoAccessor),
    ZYN_META_END,
};
constexpr MetaInfoField kUdsTransportServerInfoFields[] = {
    ZYN_META_BASE(UdsTransportServerInfo, TransportServerInfo),
    ZYN_META_FIELD(UdsTransportServerInfo, path, tc::kString, 0),
    ZYN_META_END,
};

}  // namespace
}  // namespace zyn::socket_server

// These stand outside the namespaces, hence the fully qualified names of types and tables.
ZYN_DEFINE_RECORD(zyn::socket_server::ThreadBasedORPCServerFactorySettings, "ThreadBasedORPCServerFactorySettings",
                  zyn::socket_server::kServerFactorySettingsFields);
ZYN_DEFINE_RECORD(zyn::socket_server::TcpBindingInfo, "TcpBindingInfo", zyn::socket_server::kTcpBindingInfoFields);
ZYN_DEFINE_RECORD(zyn::socket_server::TransportServerInfo, "TransportServerInfo",
                  zyn::socket_server::kTransportServerInfoFields);
ZYN_DEFINE_RECORD(zyn::socket_server::TcpTransportServerInfo, "TcpTransportServerInfo",
                  zyn::socket_server::kTcpTransportServerInfoFields);
ZYN_DEFINE_RECORD(zyn::socket_server::UdsTransportServerInfo, "UdsTransportServerInfo",
                  zyn::socket_server::kUdsTransportServerInfoFields);
