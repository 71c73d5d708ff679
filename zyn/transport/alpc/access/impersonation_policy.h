// zyn/transport/alpc/access/impersonation_policy.h
//
// The transports' two identity decisions: whether the caller of the current
// RPC server routine is the process that took part in the session's
// handshake (`VerifyRemoteClientIdentificationInsideCall`), and whether an
// ALPC session connects with impersonation or only identification rights
// (`IsImpersonationAllowed`, over `DoesCurrentProcessRunAsSystem`).
//
//   const uint32_t level = IsImpersonationAllowed(tracer, peerPid, peerInstance) == sOk ? 2 : 1;
//
// Stateless; any thread (the verification on the thread of the call it verifies).
#pragma once

#include <cstdint>

#include "platform/win/security/sid.h"
#include "zyn/base/itracer.h"
#include "zyn/base/result.h"

namespace zyn::transport::alpc {

// Impersonation levels of a port's quality of service.
inline constexpr uint32_t kSecurityIdentification = 1;
inline constexpr uint32_t kSecurityImpersonation = 2;

// zyn::transport::alpc::VerifyRemoteClientIdentificationInsideCall()
//
// 0 the current RPC call's client process is `expectedPid`; 1 its process
// cannot be told and none was expected (0); eAccessDenied otherwise. Must run
// on the thread of an RPC server routine.
[[nodiscard]] result_t VerifyRemoteClientIdentificationInsideCall(uint64_t expectedPid, ITracer* tracer) noexcept;

// zyn::transport::alpc::DoesCurrentProcessRunAsSystem()
//
// 0 when the effective user of the calling thread is LocalSystem or
// LocalService; eUnspecified when it is another user; another failure when
// the token or its user cannot be read. The two well-known SIDs are given
// back through the out pointers (either may be null).
[[nodiscard]] result_t DoesCurrentProcessRunAsSystem(ITracer* tracer, win::Sid* localSystem,
                                                     win::Sid* localService) noexcept;

// zyn::transport::alpc::IsImpersonationAllowed()
//
// 0 allowed, eAccessDenied not allowed. Allowed when this process is known
// not to run as a system account, or when it does and the peer process
// `peerPid` runs as one too. Any failure to learn either identity gives
// eAccessDenied (identification level only).
[[nodiscard]] result_t IsImpersonationAllowed(ITracer* tracer, uint64_t peerPid, uint64_t peerInstanceId) noexcept;

}  // namespace zyn::transport::alpc
