// zyn/legacy/client_checks/client_checks.cpp
#include "zyn/legacy/client_checks/client_checks.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>

#include "platform/win/broker/broker.h"
#include "platform/win/core/error.h"
#include "platform/win/sync/handle.h"
#include "platform/win/sync/token.h"
#include "platform/win/system/version.h"
#include "zyn/base/trace.h"
#include "zyn/datetime/system.h"

namespace zyn::legacy {
namespace {

constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kWrn = ITracer::tlWRN;
constexpr uint32_t kImp = ITracer::tlIMP;

// Closes a token handle when the scope ends.
struct TokenHandle {
  // Also used for the process handle in ProcessPrincipal(). A copy of this struct would close the
  // same handle twice.
  win::HANDLE handle = nullptr;
  ~TokenHandle() {
    if (handle != nullptr) (void)win::CloseHandle(handle);
  }
};

// Asks twice: the first call, without a buffer, fails but reports the size needed, and the second
// fills the buffer. If the first call gives no usable size, needed stays too small and the result
// is empty. The SID lies inside buffer, so it is parsed before the buffer goes away. The
// allocation may throw; both callers catch that.
std::optional<win::Sid> TokenPrincipal(win::HANDLE token) {
  uint32_t needed = 0;
  (void)win::GetTokenInformation(token, win::TokenUser, nullptr, 0, &needed);
  if (needed < sizeof(win::TokenUserInfo)) return std::nullopt;
  std::vector<uint8_t> buffer(needed);
  if (!win::GetTokenInformation(token, win::TokenUser, buffer.data(), needed, &needed)) return std::nullopt;
  const auto* info = reinterpret_cast<const win::TokenUserInfo*>(buffer.data());
  const uint32_t length = win::GetLengthSid(info->sid);
  if (length == 0) return std::nullopt;
  return win::ParseBinarySid({static_cast<const uint8_t*>(info->sid), length});
}

// Counts Local System and Local Service only; other accounts, Network Service among them, do not
// pass as system.
bool IsSystemPrincipal(const win::Sid& sid) noexcept {
  return sid == win::WellKnownSid(win::WinLocalSystemSid) || sid == win::WellKnownSid(win::WinLocalServiceSid);
}

}  // namespace

// Only a current process that runs as system restricts its peer: a system peer gets kAllow, an
// ordinary or unknown one kIdentifyOnly. If current is empty or not system, the answer is kAllow
// whatever remote holds.
ImpersonationPolicy DecideImpersonationPolicy(const std::optional<win::Sid>& current,
                                              const std::optional<win::Sid>& remote) noexcept {
  if (!current || !IsSystemPrincipal(*current)) return ImpersonationPolicy::kAllow;
  if (remote && IsSystemPrincipal(*remote)) return ImpersonationPolicy::kAllow;
  return ImpersonationPolicy::kIdentifyOnly;
}

std::optional<win::Sid> CurrentPrincipal(ITracer* tracer) noexcept {
  try {
    TokenHandle token;
    const uint32_t access = win::TOKEN_QUERY | win::TOKEN_DUPLICATE | win::TOKEN_IMPERSONATE;
    // A token on the thread comes first, so a thread that is impersonating is judged by the
    // identity it has taken on. Passing true has the access check made against the process's own
    // identity, not the impersonated one.
    if (!win::OpenThreadToken(win::GetCurrentThread(), access, true, &token.handle)) {
      // Only the lack of a thread token leads on to the process token; any other error ends the
      // lookup, because the thread may then have an identity that could not be read.
      if (win::GetLastError() != win::ERROR_NO_TOKEN ||
          !win::OpenProcessToken(win::GetCurrentProcess(), access, &token.handle)) {
        ZYN_TRACE(tracer, kErr) << "rmt\tInitConnection: cannot get current security context, " << win::GetLastError();
        return std::nullopt;
      }
    }
    auto principal = TokenPrincipal(token.handle);
    if (!principal) {
      ZYN_TRACE(tracer, kErr) << "rmt\tInitConnection: cannot get current principal, " << win::GetLastError();
    }
    return principal;
  } catch (...) {
    return std::nullopt;
  }
}

// Tries full query access first and then limited access, which Windows grants for more processes.
// The second attempt asks for TOKEN_QUERY alone, enough for TokenPrincipal(). An error trace from
// the first attempt therefore does not mean that the lookup failed.
std::optional<win::Sid> ProcessPrincipal(uint32_t pid, ITracer* tracer) noexcept {
  try {
    TokenHandle process;
    TokenHandle token;
    process.handle = win::OpenProcess(win::PROCESS_QUERY_INFORMATION, false, pid);
    if (process.handle == nullptr ||
        !win::OpenProcessToken(process.handle, win::TOKEN_QUERY | win::TOKEN_DUPLICATE | win::TOKEN_IMPERSONATE,
                               &token.handle)) {
      ZYN_TRACE(tracer, kErr) << "rmt\tInitConnection: cannot get remote security context, " << win::GetLastError();
      if (process.handle != nullptr) {
        (void)win::CloseHandle(process.handle);
        // Without this the destructor would close the handle a second time if an exception came
        // before the next assignment.
        process.handle = nullptr;
      }
      process.handle = win::OpenProcess(win::PROCESS_QUERY_LIMITED_INFORMATION, false, pid);
      if (process.handle == nullptr) {
        ZYN_TRACE(tracer, kErr) << "rmt\tInitConnection: cannot open remote process(limited), " << win::GetLastError();
        return std::nullopt;
      }
      if (!win::OpenProcessToken(process.handle, win::TOKEN_QUERY, &token.handle)) {
        ZYN_TRACE(tracer, kErr) << "rmt\tInitConnection: cannot get remote security context(limited), "
                                << win::GetLastError();
        return std::nullopt;
      }
    }
    auto principal = TokenPrincipal(token.handle);
    if (!principal) {
      ZYN_TRACE(tracer, kErr) << "rmt\tInitConnection: cannot get remote principal, " << win::GetLastError();
    }
    return principal;
  } catch (...) {
    return std::nullopt;
  }
}

ImpersonationPolicy ChooseImpersonationPolicy(uint32_t peerPid, ITracer* tracer) noexcept {
  const std::optional<win::Sid> current = CurrentPrincipal(tracer);
  // Answers before the peer is looked at, so its process is opened only when the outcome depends
  // on it. It also means that kAllow from the decision below can only stand for a system peer, as
  // the trace there says.
  if (!current || !IsSystemPrincipal(*current)) {
    ZYN_TRACE(tracer, kImp)
        << "rmt\tInitConnection: current process doesn't run as system - allow impersonation for everyone";
    return ImpersonationPolicy::kAllow;
  }
  ZYN_TRACE(tracer, kImp) << "rmt\tInitConnection: current process runs as system - check remote process";
  const std::optional<win::Sid> remote = ProcessPrincipal(peerPid, tracer);
  const ImpersonationPolicy policy = DecideImpersonationPolicy(current, remote);
  if (policy == ImpersonationPolicy::kAllow) {
    ZYN_TRACE(tracer, kImp) << "rmt\tInitConnection: remote process runs as system too - allow impersonation";
  } else if (!remote) {
    ZYN_TRACE(tracer, kImp) << "rmt\tInitConnection: remote principal is unknown - disable impersonation";
  } else {
    ZYN_TRACE(tracer, kImp) << "rmt\tInitConnection: remote process doesn't run as system - disable impersonation";
  }
  return policy;
}

CallerProcess QueryCallerProcess(win::RPC_BINDING_HANDLE binding, ITracer* tracer) noexcept {
  CallerProcess caller;
  const win::RTL_OSVERSIONINFOEXW* version = nullptr;
  // Major version 6 is Windows Vista; older systems take the I_RpcBindingInqLocalClientPID path at
  // the end.
  const bool modern = ZYN_SUCCEEDED(zyn::datetime::GetOsVersion(&version)) && version->dwMajorVersion > 5;
  if (modern) {
    win::RPC_CALL_ATTRIBUTES_V2 attributes{};
    attributes.Version = 2;
    // The protocol first: over TCP the runtime refuses the process id.
    win::RPC_STATUS status = win::RpcServerInqCallAttributesW(binding, &attributes);
    if (status == win::RPC_S_OK) {
      caller.overTcp = attributes.ProtocolSequence == win::RPC_PROTSEQ_TCP;
      if (!caller.overTcp) {
        // A second query on the same structure, now asking for the process id. If it fails, status
        // carries the error to the trace below and obtained is not set.
        attributes.Flags = win::RPC_QUERY_CLIENT_PID;
        status = win::RpcServerInqCallAttributesW(binding, &attributes);
      }
    }
    if (status == win::RPC_S_OK) {
      // Over TCP a successful query still proves no process, so obtained is false and pid 0.
      // ClientPID is typed as a handle but carries a plain number, hence the two casts.
      caller.obtained = !caller.overTcp;
      caller.pid = caller.obtained ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(attributes.ClientPID)) : 0;
      ZYN_TRACE(tracer, kImp) << "rmt\tVerifyRemoteClientInfo: " << (attributes.KernelModeCaller ? "kernel, " : "")
                              << (attributes.NullSession ? "Null session, " : "")
                              << "locality: " << attributes.IsClientLocal << ", proto: " << attributes.ProtocolSequence
                              << ", PID: " << caller.pid;
    } else {
      ZYN_TRACE(tracer, kErr) << "rmt\tVerifyRemoteClientInfo: error = " << status;
    }
    return caller;
  }
  uint32_t pid = 0;
  const win::RPC_STATUS status = win::I_RpcBindingInqLocalClientPID(binding, &pid);
  if (status == win::RPC_S_OK) {
    caller.obtained = true;
    caller.pid = pid;
    ZYN_TRACE(tracer, kImp) << "rmt\tVerifyRemoteClientInfo for WinXP: " << pid;
  } else {
    // This older call has no protocol field, so the status for an unsupported binding is taken as
    // the sign of a network peer. Other errors leave overTcp as it was.
    caller.overTcp = status == win::RPC_S_CANNOT_SUPPORT;
    ZYN_TRACE(tracer, kErr) << "rmt\tVerifyRemoteClientInfo for WinXP: error = " << status;
  }
  return caller;
}

// Compares the process id the peer claims with the one the runtime reports. Locally, claimed 512
// against reported 512 gives 0, while 512 against 640, or a claim of 0, gives eAccessDenied. Over
// TCP nothing can be compared: a claim of 0 gives kClientNotProven, which callers must keep apart
// from the success value 0, and a non-zero claim is denied.
result_t JudgeClaimedPid(uint32_t claimed, const CallerProcess& caller, ITracer* tracer) noexcept {
  if (caller.overTcp) {
    // A network peer: the runtime cannot say which process called, so it is
    // never taken for a local one.
    if (claimed == 0) {
      ZYN_TRACE(tracer, kWrn) << "rmt\tVerifyRemoteClientInfo: warning, client PID cannot be verified";
      return kClientNotProven;
    }
    ZYN_TRACE(tracer, kErr) << "rmt\tVerifyRemoteClientInfo: non-zero client PID cannot be verified";
    return eAccessDenied;
  }
  if (!caller.obtained || caller.pid == 0) {
    ZYN_TRACE(tracer, kErr) << "rmt\tVerifyRemoteClientInfo: client PID cannot be verified";
    return eAccessDenied;
  }
  if (claimed == 0 || claimed != caller.pid) {
    ZYN_TRACE(tracer, kErr) << "rmt\tVerifyRemoteClientInfo: incorrect client PID " << claimed << " <-> " << caller.pid;
    return eAccessDenied;
  }
  ZYN_TRACE(tracer, kImp) << "rmt\tVerifyRemoteClientInfo: client PID is correct";
  return 0;
}

// The claim comes from the session and the proof from the binding, so binding has to belong to a
// call made by that session's peer.
result_t VerifyRemoteClientInfo(DVSession* session, win::RPC_BINDING_HANDLE binding) noexcept {
  if (session == nullptr) return eInvalidArgument;
  const CallerProcess caller = QueryCallerProcess(binding, session->tracer());
  return JudgeClaimedPid(session->peerProcessId(), caller, session->tracer());
}

result_t CopySidToBuffer(std::vector<uint8_t>* out, const void* sid) noexcept {
  if (out == nullptr) return eInvalidArgument;
  const uint32_t length = win::GetLengthSid(sid);
  if (length == 0) return eInvalidArgument;
  try {
    // CopySid() writes into existing storage, so the vector needs its full length first. If the
    // copy then fails, out keeps that length and its contents must not be used.
    out->resize(length);
  } catch (const std::bad_alloc&) {
    return eOutOfMemory;
  }
  if (!win::CopySid(length, out->data(), sid)) return eInvalidArgument;
  return 0;
}

// Identifies a peer by process id if the address has one, otherwise by IPv4 address; one key never
// holds both. On false with a non-null out, *out is left at its defaults.
bool GetPeerProcessKey(const DVSession& session, PeerProcessKey* out) noexcept {
  if (out == nullptr) return false;
  *out = PeerProcessKey{};
  if (session.address().processId != 0) {
    out->processId = session.address().processId;
    return true;
  }
  // One byte longer than the field and zeroed, so the text is terminated even when host fills its
  // whole array.
  char host[sizeof session.address().host + 1] = {};
  std::memcpy(host, session.address().host, sizeof session.address().host);
  in_addr address{};
  // Accepts only dotted IPv4 text; a host name or an IPv6 address gives false. The stored value
  // stays in network byte order.
  if (::inet_pton(AF_INET, host, &address) != 1) return false;
  out->ipv4 = address.s_addr;
  return true;
}

void GetPeerAddress(const DVSession& session, const uint8_t (&instanceIdentifier)[16], PeerAddress* out) {
  // The length comes from the destination, so that field must not grow beyond the 16 bytes the
  // parameter guarantees.
  std::memcpy(out->instanceIdentifier, instanceIdentifier, sizeof out->instanceIdentifier);
  out->name = session.name();
}

}  // namespace zyn::legacy
