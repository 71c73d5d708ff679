// zyn/transport/call_impersonation.h
//
// zyn::transport::ICallImpersonation (0xE4B9137D): what the call context of
// an incoming call offers the called object, so that it may act as its
// caller for a while. Transports hand such a context to the stubs (ALPC
// messages, the RPC transport's call context, the legacy layer's framework
// messages); a stub queries the context it got for this interface.
//
//   objptr_t<ICallImpersonation> imp;
//   if (zyn::Succeeded(context->QueryInterface(ICallImpersonation::uuid, imp.VoidRef()))) {
//     if (zyn::Succeeded(imp->Impersonate())) { ...; (void)imp->Revert(); }
//   }
//
// A context lives as long as its incoming call; its methods are called on
// the thread that serves that call.
#pragma once

#include "zyn/base/object.h"
#include "zyn/base/result.h"

namespace zyn::transport {

inline constexpr iid_t kCallImpersonationIid = 0xE4B9137Du;

struct ICallImpersonation : IObject {
  static constexpr iid_t uuid = kCallImpersonationIid;
  // Slot 3: starts acting as the caller. Calls nest: the first one changes
  // the thread's identity and returns 0 (a failure gives the transport's
  // error and leaves nothing to revert), deeper calls only count and
  // return 1.
  [[nodiscard]] virtual result_t Impersonate() noexcept = 0;
  // Slot 4: undoes one Impersonate; the last one gives the thread its own
  // identity back. Returns 0; a Revert without an open Impersonate does
  // nothing.
  [[nodiscard]] virtual result_t Revert() noexcept = 0;
};

}  // namespace zyn::transport
