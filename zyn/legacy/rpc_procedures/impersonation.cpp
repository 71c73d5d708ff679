// zyn/legacy/rpc_procedures/impersonation.cpp
#include "zyn/legacy/rpc_procedures/impersonation.h"

#include "zyn/base/trace.h"

namespace zyn::legacy {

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

RpcCallImpersonation::~RpcCallImpersonation() {
  if (m_depth != 0) (void)RpcImpersonate(m_binding, false);
}

result_t RpcCallImpersonation::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  if (iid == 0 || iid == transport::ICallImpersonation::uuid) {
    *out = static_cast<transport::ICallImpersonation*>(this);
    return sOk;
  }
  *out = nullptr;
  return eNoInterface;
}

result_t RpcCallImpersonation::Impersonate() noexcept {
  if (m_depth != 0) {
    ++m_depth;
    return sFalse;
  }
  if (!RpcImpersonate(m_binding, true, m_tracer)) return eUnexpected;
  m_depth = 1;
  return sOk;
}

result_t RpcCallImpersonation::Revert() noexcept {
  if (m_depth == 0) return sOk;
  if (--m_depth == 0) (void)RpcImpersonate(m_binding, false);
  return sOk;
}

}  // namespace zyn::legacy
