// zyn/legacy/rpc_procedures/impersonation.cpp
#include "zyn/legacy/rpc_procedures/impersonation.h"

#include "zyn/base/trace.h"

namespace zyn::legacy {

// Answers true only when the thread has taken on the client's identity, so a revert also answers
// false. A true result obliges the caller to call again with `on` false.
bool RpcImpersonate(win::RPC_BINDING_HANDLE binding, bool on, ITracer* tracer) noexcept {
  if (!on) {
    (void)win::RpcRevertToSelf();
    return false;
  }
  const win::RPC_STATUS status = win::RpcImpersonateClient(binding);
  if (status == win::RPC_S_OK) return true;
  ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tRpcImpersonateClient failed, status " << status
                                    << " - the call is refused";
  return false;
}

// eUnexpected stands for whatever status the runtime gave; the status itself survives only in the
// trace.
result_t RpcCallImpersonation::BeginImpersonation() noexcept {
  return RpcImpersonate(m_binding, true, m_tracer) ? sOk : eUnexpected;
}

void RpcCallImpersonation::EndImpersonation() noexcept { (void)RpcImpersonate(m_binding, false); }

}  // namespace zyn::legacy
