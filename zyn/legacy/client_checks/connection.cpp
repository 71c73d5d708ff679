// zyn/legacy/client_checks/connection.cpp
#include "zyn/legacy/client_checks/connection.h"

#include <cstring>
#include <string>

#include "zyn/base/trace.h"
#include "zyn/legacy/client_checks/client_checks.h"

namespace zyn::legacy {
namespace {

constexpr uint32_t kAlw = ITracer::tlALW;
constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kImp = ITracer::tlIMP;
constexpr uint32_t kInf = ITracer::tlINF;

}  // namespace

result_t InitConnection(DVSession& session, const char* endpoint, LegacyConnection* connection) noexcept {
  if (connection == nullptr || endpoint == nullptr) return eInvalidArgument;
  ITracer* tracer = session.tracer();
  const RemoteProcessAddress& peer = session.address();
  const bool local = peer.processId != 0;
  const std::string host(peer.host, strnlen(peer.host, sizeof peer.host));
  const result_t r = RpcComposeBinding(local ? "ncalrpc" : "ncacn_ip_tcp", local ? nullptr : host.c_str(), endpoint,
                                       peer.instanceIdentifier, peer.instanceId, &connection->binding);
  if (ZYN_FAILED(r)) {
    ZYN_TRACE(tracer, kErr) << "rmt\tInitConnection: cannot connect to server " << endpoint
                            << ", err=" << ResultCode(r);
    return r;
  }
  std::memcpy(connection->binding->serverIdentifier, peer.requestIdentifier,
              sizeof connection->binding->serverIdentifier);
  ZYN_TRACE(tracer, kImp) << "rmt\tInitConnection: to server " << endpoint << " (current " << peer.processId << ")";
  if (!local) return r;
  if (ChooseImpersonationPolicy(peer.processId, tracer) == ImpersonationPolicy::kIdentifyOnly) {
    if (const result_t set = RpcSetAuthInfo(connection->binding.get()); ZYN_FAILED(set)) {
      ZYN_TRACE(tracer, kErr) << "rmt\tInitConnection: cannot disable impersonation for client " << endpoint
                              << ", err=" << ResultCode(set);
    } else {
      ZYN_TRACE(tracer, kImp) << "rmt\tInitConnection: impersonation for client " << endpoint << " is disabled";
    }
  }
  return r;
}

result_t RPC_BindServer(DVSession& session, LegacyConnection* connection, uint64_t remoteRoot) noexcept {
  if (connection == nullptr || !connection->binding) return eInvalidArgument;
  ITracer* tracer = session.tracer();
  const result_t r = rpc_init_context_handle(connection->binding.get(), &connection->context, remoteRoot,
                                             session.contextValue(), tracer);
  if (ZYN_FAILED(r)) {
    ZYN_TRACE(tracer, kErr) << "rmt\tRPC_BindServer failed, " << ResultCode(r)
                            << ". You might check the Windows policy: System objects: Strengthen default permissions "
                               "of internal system objects (e.g. Symbolic Links)";
    session.ExchangeState(kSessionBindFailed);
    return r;
  }
  ZYN_TRACE(tracer, kAlw) << "rmt\tConnection bound: remote_root=" << remoteRoot;
  session.ExchangeState(kSessionBound);
  connection->remoteRoot = remoteRoot;
  return r;
}

void rpc_disconnect_from_server(DVSession& session, LegacyConnection* connection) noexcept {
  if (connection == nullptr) return;
  ITracer* tracer = session.tracer();
  ZYN_TRACE(tracer, kAlw) << "rmt\tServer (" << session.address().processId << ") has been disconnected";
  if (connection->binding) {
    (void)RpcCloseContextHandle(&connection->binding, connection->remoteRoot != 0, &connection->context);
    ZYN_TRACE(tracer, kInf) << "rmt\trpc_disconnect_from_server exit";
    connection->remoteRoot = 0;
    connection->binding.reset();
  }
}

}  // namespace zyn::legacy
