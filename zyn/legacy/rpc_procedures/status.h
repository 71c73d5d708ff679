// zyn/legacy/rpc_procedures/status.h
//
// What the legacy RPC procedures' callers see of an RPC status:
// `LegacyRpcStatusToResult` turns a runtime status into a result, and the
// process's extended-status switch makes the client stubs report the status
// of the runtime's extended error records of this process instead.
//
//   const result_t r = LegacyRpcStatusToResult(win::I_RpcSendReceive(&m));
// Free functions; the switch is an atomic flag set at initialisation.
#pragma once

#include <cstdint>

#include "platform/win/rpc/rpc.h"
#include "zyn/base/result.h"
#include "zyn/legacy/sessions/session.h"

namespace zyn::legacy {

// Results of a failed legacy RPC call. Any status without a row of its own
// gives eLegacySessionGone (the call did not reach a peer session that
// answered): the caller drops the connection or reports an invalid state.
inline constexpr result_t eLegacyServerUnavailable = static_cast<result_t>(0x80000241u);    // 1722: reconnect
inline constexpr result_t eLegacyNetworkUnreachable = static_cast<result_t>(0x80000242u);   // 10060, 11001
inline constexpr result_t eLegacyConnectionRefused = static_cast<result_t>(0x80000243u);    // 10061
inline constexpr result_t eLegacyProcedureOutOfRange = static_cast<result_t>(0x80000245u);  // 1745: an older peer

// Socket statuses the runtime passes on for "ncacn_ip_tcp".
inline constexpr win::RPC_STATUS kWsaTimedOut = 10060;
inline constexpr win::RPC_STATUS kWsaConnectionRefused = 10061;
inline constexpr win::RPC_STATUS kWsaHostNotFound = 11001;

// zyn::legacy::LegacyRpcStatusToResult()
//
// 0 -> 0; 1722 -> eLegacyServerUnavailable; 1745 -> eLegacyProcedureOutOfRange;
// 10060 and 11001 -> eLegacyNetworkUnreachable; 10061 ->
// eLegacyConnectionRefused; kRaiseAccessDenied (interface.h) -> eAccessDenied;
// win::RPC_E_TIMEOUT -> eTimeout; any other status -> eLegacySessionGone.
result_t LegacyRpcStatusToResult(win::RPC_STATUS status) noexcept;

// zyn::legacy::SetExtendedRpcStatus(), ExtendedRpcStatus()
//
// With the switch on, a client stub replaces a failed call's status by the
// status of the calling thread's extended error records, walked oldest
// first: each record of this process gives its status, the first record of
// another process ends the walk. Off by default; set at initialisation.
void SetExtendedRpcStatus(bool on) noexcept;
bool ExtendedRpcStatus() noexcept;

// zyn::legacy::ResolveRpcStatus()
//
// `status` itself with the switch off, when it is 0 or when the thread has
// no extended error records of this process; else the status the walk
// above ends with.
win::RPC_STATUS ResolveRpcStatus(win::RPC_STATUS status) noexcept;

}  // namespace zyn::legacy
