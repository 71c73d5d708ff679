// zyn/legacy/rpc_procedures/status.cpp
#include "zyn/legacy/rpc_procedures/status.h"

#include <unistd.h>

#include <atomic>

#include "zyn/legacy/rpc_procedures/interface.h"

namespace zyn::legacy {
namespace {

// Translates the status of an RPC call in two steps that do not depend on each other:
// ResolveRpcStatus can replace a failed status by one from the runtime's error records, while
// LegacyRpcStatusToResult maps whatever status it is given through a fixed table. This
// process-wide flag gates only the first step.
std::atomic<bool> g_extendedStatus{false};

}  // namespace

result_t LegacyRpcStatusToResult(win::RPC_STATUS status) noexcept {
  switch (status) {
    case win::RPC_S_OK:
      return sOk;
    case win::RPC_S_SERVER_UNAVAILABLE:
      return eLegacyServerUnavailable;
    case win::RPC_S_PROCNUM_OUT_OF_RANGE:
      return eLegacyProcedureOutOfRange;
    case kWsaTimedOut:
    case kWsaHostNotFound:
      return eLegacyNetworkUnreachable;
    case kWsaConnectionRefused:
      return eLegacyConnectionRefused;
    case kRaiseAccessDenied:
      return eAccessDenied;
    case win::RPC_E_TIMEOUT:
      return eTimeout;
    default:
      return eLegacySessionGone;
  }
}

void SetExtendedRpcStatus(bool on) noexcept { g_extendedStatus.store(on); }
bool ExtendedRpcStatus() noexcept { return g_extendedStatus.load(); }

win::RPC_STATUS ResolveRpcStatus(win::RPC_STATUS status) noexcept {
  if (status == win::RPC_S_OK || !ExtendedRpcStatus()) return status;
  win::RPC_ERROR_ENUM_HANDLE e{};
  if (win::RpcErrorStartEnumeration(&e) != win::RPC_S_OK) return status;
  const uint32_t own = static_cast<uint32_t>(::getpid());
  win::RPC_STATUS resolved = status;
  win::RPC_EXTENDED_ERROR_INFO record{};
  record.Version = 1;
  while (win::RpcErrorGetNextRecord(&e, 0, &record) == win::RPC_S_OK) {
    // With own process 100, status 1722 and records (100, 1722), (100, 10060), (200, 5), the walk
    // stops at the third and returns 10060. If the first record is foreign, the original status
    // stands.
    if (record.ProcessID != own) break;
    resolved = record.Status;
    record = {};
    // Clearing the record also cleared its version, which the next call reads as input.
    record.Version = 1;
  }
  (void)win::RpcErrorEndEnumeration(&e);
  return resolved;
}

}  // namespace zyn::legacy
