// zyn/legacy/rpc_procedures/impersonation.h
//
// Impersonating the client of the current legacy RPC call: `RpcImpersonate`
// and `CallerImpersonation`, the scope that work done for the caller runs in.
// Only a successful impersonation counts: "not supported" (1764, as over TCP
// or for an anonymous client) and every other failure refuse the work, so it
// never runs under the server's own identity.
//
//   CallerImpersonation as(binding, tracer);
//   if (!as.active()) return eAccessDenied;   // refused, not run as the server
//   ...work as the caller...
// `RpcCallImpersonation` is the call context's impersonation
// (`zyn::transport::ICallImpersonation`) handed to the framework stubs of an
// incoming framework message.
// On the server routine's own thread, inside the call.
#pragma once

#include "platform/win/rpc/rpc.h"
#include "zyn/base/itracer.h"
#include "zyn/transport/call_impersonation.h"

namespace zyn::legacy {

// zyn::legacy::RpcImpersonate()
//
// `on`: win::RpcImpersonateClient; true only when it succeeded (a failure
// is traced at level 300 with its status). Off: win::RpcRevertToSelf; false.
bool RpcImpersonate(win::RPC_BINDING_HANDLE binding, bool on, ITracer* tracer = nullptr) noexcept;

// zyn::legacy::CallerImpersonation
//
// Impersonates the caller for the scope's life; active() tells whether it
// did. Reverts on destruction when it did.
class CallerImpersonation {
 public:
  CallerImpersonation(win::RPC_BINDING_HANDLE binding, ITracer* tracer) noexcept
      : m_binding(binding), m_active(RpcImpersonate(binding, true, tracer)) {}
  ~CallerImpersonation() {
    if (m_active) (void)RpcImpersonate(m_binding, false);
  }
  CallerImpersonation(const CallerImpersonation&) = delete;
  CallerImpersonation& operator=(const CallerImpersonation&) = delete;

  bool active() const noexcept { return m_active; }

 private:
  win::RPC_BINDING_HANDLE m_binding;
  bool m_active;
};

// zyn::legacy::RpcCallImpersonation
//
// The impersonation of the RPC client of one incoming call, over the call's
// binding, with the shared nesting count: the first Impersonate
// impersonates the client (refused: eUnexpected, nothing to revert), nested
// ones return 1; Revert reverts on the last; destroying it reverts a call
// still open. The call's own thread only.
class RpcCallImpersonation final : public transport::NestedCallImpersonation {
 public:
  RpcCallImpersonation(win::RPC_BINDING_HANDLE binding, ITracer* tracer) noexcept
      : m_binding(binding), m_tracer(tracer) {}
  ~RpcCallImpersonation() { EndAll(); }

 private:
  result_t BeginImpersonation() noexcept override;
  void EndImpersonation() noexcept override;

  win::RPC_BINDING_HANDLE m_binding;
  ITracer* m_tracer;
};

}  // namespace zyn::legacy
