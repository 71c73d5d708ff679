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

// zyn::transport::NestedCallImpersonation: the counting that every call
// context shares. It lives on the stack of the call it serves (AddRef and
// Release return 0; QueryInterface answers 0 and ICallImpersonation). A
// transport supplies the first level (`BeginImpersonation`: 0, or a failure
// that leaves nothing to revert) and the way back (`EndImpersonation`), and
// calls `EndAll()` when the call ends (its destructor at the latest), so an
// impersonation still open then is undone. The serving thread's only.
class NestedCallImpersonation : public ICallImpersonation {
 public:
  NestedCallImpersonation(const NestedCallImpersonation&) = delete;
  NestedCallImpersonation& operator=(const NestedCallImpersonation&) = delete;

  uint32_t AddRef() noexcept override { return 0; }
  uint32_t Release() noexcept override { return 0; }
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    if (iid != 0 && iid != ICallImpersonation::uuid) {
      *out = nullptr;
      return eNoInterface;
    }
    *out = static_cast<ICallImpersonation*>(this);
    return sOk;
  }
  result_t Impersonate() noexcept final {
    if (m_depth != 0) {
      ++m_depth;
      return sFalse;
    }
    if (const result_t r = BeginImpersonation(); ZYN_FAILED(r)) return r;
    m_depth = 1;
    return sOk;
  }
  result_t Revert() noexcept final {
    if (m_depth != 0 && --m_depth == 0) EndImpersonation();
    return sOk;
  }

  // Open Impersonate calls.
  uint32_t depth() const noexcept { return m_depth; }
  // The call is over: an impersonation still open is undone.
  void EndAll() noexcept {
    if (m_depth != 0) EndImpersonation();
    m_depth = 0;
  }

 protected:
  NestedCallImpersonation() = default;
  ~NestedCallImpersonation() = default;
  [[nodiscard]] virtual result_t BeginImpersonation() noexcept = 0;
  virtual void EndImpersonation() noexcept = 0;

 private:
  uint32_t m_depth = 0;
};

}  // namespace zyn::transport
