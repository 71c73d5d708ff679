// zyn/legacy/client_checks/connection.h
//
// The RPC side of one legacy session's connection, client end: the binding
// to the peer's endpoint with the impersonation policy applied
// (`InitConnection`), the server context whose rundown tells the peer that
// this client is gone (`RPC_BindServer`), and its orderly end
// (`rpc_disconnect_from_server`).
//
//   LegacyConnection c;
//   r = InitConnection(*session, "DVRemote:4242", &c);
//   r = RPC_BindServer(*session, &c, remoteRoot);   // state 4, or 6 on failure
//   rpc_disconnect_from_server(*session, &c);
// One connection is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/win/rpc/rpc.h"
#include "zyn/base/result.h"
#include "zyn/legacy/rpc_procedures/client.h"
#include "zyn/legacy/sessions/session.h"

namespace zyn::legacy {

// The session states this part sets.
inline constexpr uint32_t kSessionBound = 4;
inline constexpr uint32_t kSessionBindFailed = 6;

// zyn::legacy::LegacyConnection
struct LegacyConnection {
  std::unique_ptr<RpcBindingObject> binding;
  win::NDR_CCONTEXT context = nullptr;
  uint64_t remoteRoot = 0;  // 0: not bound
};

// zyn::legacy::InitConnection()
//
// The binding to `endpoint`: over "ncalrpc" for a peer with a process id,
// else over "ncacn_ip_tcp" to its host; to the interface of the peer's
// instance identifier and instance id, its requests opening with the peer's
// request identifier. A failure is traced and returned. For a local peer the
// impersonation policy (ChooseImpersonationPolicy) is applied: identify-only
// through RpcSetAuthInfo when it says so (a failure there is only traced).
[[nodiscard]] result_t InitConnection(DVSession& session, const char* endpoint, LegacyConnection* connection) noexcept;

// zyn::legacy::RPC_BindServer()
//
// Opens the server context for the session's context value: on success the
// state becomes kSessionBound and the remote root is kept (traced at 100
// "rmt\tConnection bound: remote_root="); on failure kSessionBindFailed,
// traced with the policy hint, and the result is returned.
[[nodiscard]] result_t RPC_BindServer(DVSession& session, LegacyConnection* connection, uint64_t remoteRoot) noexcept;

// zyn::legacy::rpc_disconnect_from_server()
//
// Closes the server context (procedure 1 only when bound) and frees the
// binding; may run more than once.
void rpc_disconnect_from_server(DVSession& session, LegacyConnection* connection) noexcept;

}  // namespace zyn::legacy
