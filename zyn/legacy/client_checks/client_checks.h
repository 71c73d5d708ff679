// zyn/legacy/client_checks/client_checks.h
//
// The checks around a legacy connection that do not need the call
// procedures: the client's impersonation policy towards its server (whether
// the server may impersonate it or only identify it), the server's check of
// the process id a caller claims (`VerifyRemoteClientInfo`), and the small
// address helpers of the connection code.
//
//   if (ChooseImpersonationPolicy(peerPid, tracer) == ImpersonationPolicy::kIdentifyOnly) RpcSetAuthInfo(b);
//   r = VerifyRemoteClientInfo(session, binding);   // on the server routine's thread
// Free functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/win/rpc/rpc.h"
#include "platform/win/security/sid.h"
#include "zyn/base/itracer.h"
#include "zyn/base/result.h"
#include "zyn/legacy/sessions/session.h"

namespace zyn::legacy {

// zyn::legacy::ImpersonationPolicy: what the client lets its server do.
enum class ImpersonationPolicy {
  kAllow,         // the binding's security settings stay as they are
  kIdentifyOnly,  // the server may identify the client but not act as it
};

// zyn::legacy::DecideImpersonationPolicy()
//
// A client that runs as neither LocalSystem nor LocalService allows
// impersonation (it has nothing to lose), and so does one whose own
// principal is not known (`current` empty). A client that runs as one of
// them allows it only towards a peer that runs as one of them too; towards
// any other peer, and towards a peer whose principal is not known (`remote`
// empty), identify-only.
ImpersonationPolicy DecideImpersonationPolicy(const std::optional<win::Sid>& current,
                                              const std::optional<win::Sid>& remote) noexcept;

// zyn::legacy::CurrentPrincipal()
//
// The user of the thread's token, or of the process token when the thread
// does not impersonate; nothing (traced at 300 "rmt\tInitConnection: cannot
// get current security context, " / "cannot get current principal, ") when
// it cannot be read.
std::optional<win::Sid> CurrentPrincipal(ITracer* tracer) noexcept;

// zyn::legacy::ProcessPrincipal()
//
// The user of process `pid`'s token: the process opened for query
// information, else for limited query information (each failure traced at
// 300 with the texts of the connection code); nothing when it cannot be
// read. Every handle opened is closed.
std::optional<win::Sid> ProcessPrincipal(uint32_t pid, ITracer* tracer) noexcept;

// zyn::legacy::ChooseImpersonationPolicy()
//
// The policy of a binding to the local peer `peerPid`, traced at 600 as the
// connection code traces it ("current process doesn't run as system - allow
// impersonation for everyone", "current process runs as system - check
// remote process", "remote process runs as system too - allow
// impersonation", "remote process doesn't run as system - disable
// impersonation"; a peer whose principal is unknown: "remote principal is
// unknown - disable impersonation").
ImpersonationPolicy ChooseImpersonationPolicy(uint32_t peerPid, ITracer* tracer) noexcept;

// What VerifyRemoteClientInfo answers for a network peer: its claim of no
// local process was not contradicted, but nothing proves who it is.
inline constexpr result_t kClientNotProven = 3;

// zyn::legacy::CallerProcess: what the runtime told about the current call's
// client.
struct CallerProcess {
  bool obtained = false;  // the runtime answered with a process id
  bool overTcp = false;   // the call came over "ncacn_ip_tcp"
  uint32_t pid = 0;       // when obtained
};

// zyn::legacy::QueryCallerProcess()
//
// Asks the runtime about the current call on `binding` (null: the thread's
// call): the call attributes (version 2, with the client process id) on
// systems above major version 5, else I_RpcBindingInqLocalClientPID; traces
// the answer at 600 ("rmt\tVerifyRemoteClientInfo: " ... ", PID: ") or the
// error.
CallerProcess QueryCallerProcess(win::RPC_BINDING_HANDLE binding, ITracer* tracer) noexcept;

// zyn::legacy::JudgeClaimedPid()
//
// The decision of VerifyRemoteClientInfo for a session that claims process
// id `claimed`:
// - over local RPC the runtime's process id must be obtained, not 0 and
//   equal to the claim: 0 ("client PID is correct"); a claim of 0, a
//   process id the runtime did not give or gave as 0, or another id:
//   eAccessDenied;
// - over TCP the runtime knows no process: a claim of 0 (a network peer)
//   gives kClientNotProven, a claim of a local process id eAccessDenied.
result_t JudgeClaimedPid(uint32_t claimed, const CallerProcess& caller, ITracer* tracer) noexcept;

// zyn::legacy::VerifyRemoteClientInfo()
//
// On an RPC server thread inside a call from `session`'s client: the caller
// (QueryCallerProcess) judged against the session's peer process id
// (JudgeClaimedPid). eInvalidArgument without a session.
[[nodiscard]] result_t VerifyRemoteClientInfo(DVSession* session, win::RPC_BINDING_HANDLE binding) noexcept;

// zyn::legacy::CopySidToBuffer()
//
// `*out` sized to the SID's length and the binary SID copied into it;
// eInvalidArgument for an invalid SID, eOutOfMemory when memory runs out.
[[nodiscard]] result_t CopySidToBuffer(std::vector<uint8_t>* out, const void* sid) noexcept;

// zyn::legacy::PeerProcessKey: how a peer process is known to a new-client
// callback: its process id, or for a peer on another machine the IPv4
// address of its host (network order as inet_addr gives it).
struct PeerProcessKey {
  uint32_t processId = 0;
  uint32_t ipv4 = 0;
};

// zyn::legacy::GetPeerProcessKey()
//
// The key of `session`'s peer; false for a peer without process id whose
// host is not a dotted IPv4 address.
bool GetPeerProcessKey(const DVSession& session, PeerProcessKey* out) noexcept;

// zyn::legacy::PeerAddress: this process's remoting instance identifier and
// the session's name.
struct PeerAddress {
  uint8_t instanceIdentifier[16] = {};
  std::string name;
};

// zyn::legacy::GetPeerAddress()
void GetPeerAddress(const DVSession& session, const uint8_t (&instanceIdentifier)[16], PeerAddress* out);

}  // namespace zyn::legacy
