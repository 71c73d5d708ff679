/*
 * Answers identity questions by asking Windows about process ids and token users. The caller check
 * takes the client pid of the RPC call running on this thread and compares it with the expected
 * one. The impersonation decision first classifies the current user, and looks at the peer process
 * only when that user is a system account. Own and peer identity go through the same token reader
 * and the same two-account test. Nothing is cached, so each decision reflects the tokens at the
 * moment of the call, and a peer whose identity cannot be read is refused.
 */
#include "zyn/transport/alpc/access/impersonation_policy.h"

#include <optional>

#include "platform/win/broker/broker.h"
#include "platform/win/core/error.h"
#include "platform/win/rpc/rpc.h"
#include "platform/win/sync/handle.h"
#include "platform/win/sync/token.h"
#include "zyn/base/format.h"
#include "zyn/base/trace.h"
#include "zyn/transport/alpc/access/internal/os_version.h"

namespace zyn::transport::alpc {
namespace {

// Asked of the thread's or process's own token and, at the first attempt, of the peer's. Reading
// the user needs the query right alone, which is why the second attempt on a peer can ask for
// less.
constexpr uint32_t kTokenAccess = win::TOKEN_QUERY | win::TOKEN_DUPLICATE | win::TOKEN_IMPERSONATE;

// Closes a handle when it goes out of scope.
struct ScopedHandle {
  // Null means there is nothing to close. The address of this field is passed as an out parameter,
  // so it must hold no open handle at that moment: an overwritten one would never be closed.
  // Copying is deleted so that a handle is closed once.
  win::HANDLE value = nullptr;
  ScopedHandle() = default;
  explicit ScopedHandle(win::HANDLE h) : value(h) {}
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() {
    if (value != nullptr) win::CloseHandle(value);
  }
};

// The token's user SID; none with the Windows error in *error.
std::optional<win::Sid> TokenUserSid(win::HANDLE token, uint32_t* error) noexcept {
  // Windows writes the TokenUser record and the SID it points to into this one buffer, so
  // info->sid is valid only while the buffer lives. The record starts with a pointer, hence the
  // alignment.
  alignas(8) uint8_t buffer[84 + sizeof(win::TokenUserInfo)];
  uint32_t length = 0;
  if (!win::GetTokenInformation(token, win::TokenUser, buffer, sizeof buffer, &length)) {
    *error = win::GetLastError();
    return std::nullopt;
  }
  const auto* info = reinterpret_cast<const win::TokenUserInfo*>(buffer);
  const uint32_t sidLength = win::GetLengthSid(info->sid);
  auto sid = win::ParseBinarySid({static_cast<const uint8_t*>(info->sid), sidLength});
  // A SID that does not parse sets no Windows error of its own, so one is supplied to keep the
  // promise that an empty answer comes with an error.
  if (!sid) *error = win::ERROR_INVALID_PARAMETER;
  return sid;
}

// Exactly these two accounts count as system. An administrator's account is another user here,
// however many rights it has.
bool IsSystemUser(const win::Sid& user) noexcept {
  return user == win::WellKnownSid(win::WinLocalSystemSid) || user == win::WellKnownSid(win::WinLocalServiceSid);
}

// Decides the outcome when the RPC runtime could not name the client. With 0 expected there is
// nothing to contradict and the answer is sFalse, a success code distinct from sOk. With, say,
// 1234 expected, the claim stays unproven and is refused.
result_t UnknownClientPid(uint64_t expectedPid, ITracer* tracer) noexcept {
  if (expectedPid == 0) {
    ZYN_TRACE(tracer, ITracer::tlWRN) << "rmt\tVerifyRemoteClientIdentificationInsideCall: warning, client PID "
                                         "cannot be verified";
    return sFalse;
  }
  ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tVerifyRemoteClientIdentificationInsideCall: non-zero client PID "
                                       "cannot be verified";
  return eAccessDenied;
}

}  // namespace

result_t VerifyRemoteClientIdentificationInsideCall(uint64_t expectedPid, ITracer* tracer) noexcept {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint64_t actual = 0;
  // A failed version query also takes the older branch, which gets the pid through a call that
  // does not depend on the attributes structure.
  if (ZYN_SUCCEEDED(detail::GetOsMajorMinor(&major, &minor)) && major > 5) {
    win::RPC_CALL_ATTRIBUTES_V2 attributes{};
    attributes.Version = 2;
    attributes.Flags = win::RPC_QUERY_CLIENT_PID;
    // The null binding handle means the call being served on this thread, which is why the check
    // has to run inside the server routine. Version and Flags must be set beforehand: they tell
    // the runtime which layout it fills and that the pid is wanted.
    const win::RPC_STATUS status = win::RpcServerInqCallAttributesW(nullptr, &attributes);
    if (status != win::RPC_S_OK) {
      ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tVerifyRemoteClientIdentificationInsideCall: error = " << status;
      return UnknownClientPid(expectedPid, tracer);
    }
    // The pid comes back typed as a handle, so it is converted by value and not followed as a
    // pointer.
    actual = reinterpret_cast<uintptr_t>(attributes.ClientPID);
    ZYN_TRACE(tracer, 600) << "rmt\tVerifyRemoteClientIdentificationInsideCall: "
                           << (attributes.NullSession != 0 ? "Null session, " : "")
                           << (attributes.KernelModeCaller != 0 ? "kernel, " : "")
                           << "locality: " << attributes.IsClientLocal << ", proto: " << attributes.ProtocolSequence
                           << ", PID: " << actual;
  } else {
    uint32_t pid = 0;
    const win::RPC_STATUS status = win::I_RpcBindingInqLocalClientPID(nullptr, &pid);
    if (status != win::RPC_S_OK) {
      ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tVerifyRemoteClientIdentificationInsideCall for WinXP: error = "
                                        << status;
      return UnknownClientPid(expectedPid, tracer);
    }
    actual = pid;
    ZYN_TRACE(tracer, 600) << "rmt\tVerifyRemoteClientIdentificationInsideCall for WinXP: " << actual;
  }
  // An expected pid of 0 gets no special treatment once the client is known: actual 1234 against
  // expected 0 ends in eAccessDenied, not in sFalse.
  if (actual == expectedPid) {
    ZYN_TRACE(tracer, 600) << "rmt\tVerifyRemoteClientIdentificationInsideCall: client PID is correct";
    return sOk;
  }
  ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tVerifyRemoteClientIdentificationInsideCall: incorrect client PID "
                                    << expectedPid << " <-> " << actual;
  return eAccessDenied;
}

result_t DoesCurrentProcessRunAsSystem(ITracer* tracer, win::Sid* localSystem, win::Sid* localService) noexcept {
  ScopedHandle token;
  // A thread has a token of its own only while it impersonates, and that token then decides the
  // answer instead of the process's. The true argument has the access check made against the
  // process's identity, so an impersonated user with few rights does not block the opening.
  if (!win::OpenThreadToken(win::GetCurrentThread(), kTokenAccess, true, &token.value)) {
    const uint32_t error = win::GetLastError();
    // Only ERROR_NO_TOKEN leads on to the process token. After any other error the thread may be
    // impersonating someone unknown, and the process's user would be the wrong answer.
    if (error != win::ERROR_NO_TOKEN || !win::OpenProcessToken(win::GetCurrentProcess(), kTokenAccess, &token.value)) {
      const result_t r = eInvalidState;
      ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tError " << ResultCode(r)
                                        << " at zyn::security::GetCurrentThreadEffectiveSecurityContext(myToken)"
                                        << ", cannot get current security context";
      return r;
    }
  }
  uint32_t error = 0;
  const std::optional<win::Sid> user = TokenUserSid(token.value, &error);
  if (!user) {
    const result_t r = ePlatformError;
    ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tError " << ResultCode(r) << " at myToken.GetPrincipal(myUser)"
                                      << ", cannot get current principal";
    return r;
  }
  // The SIDs are given back for an ordinary user too, but not on the two failure returns above,
  // where the caller's objects stay as they were.
  if (localSystem != nullptr) *localSystem = win::WellKnownSid(win::WinLocalSystemSid);
  if (localService != nullptr) *localService = win::WellKnownSid(win::WinLocalServiceSid);
  if (IsSystemUser(*user)) {
    ZYN_TRACE(tracer, 600) << "rmt\tDoesCurrentProcessRunAsSystem: current process runs as system";
    return sOk;
  }
  ZYN_TRACE(tracer, 600) << "rmt\tDoesCurrentProcessRunAsSystem: current process doesn't run as system";
  return eUnspecified;
}

result_t IsImpersonationAllowed(ITracer* tracer, uint64_t peerPid, uint64_t peerInstanceId) noexcept {
  const result_t self = DoesCurrentProcessRunAsSystem(tracer, nullptr, nullptr);
  // Shared ending of the refusals, so that each leaves the same trace and the same code.
  const auto disabled = [&]() {
    ZYN_TRACE(tracer, 600) << "rmt\tIsImpersonationAllowed: impersonation for client " << peerPid << ":"
                           << peerInstanceId << " is disabled";
    return eAccessDenied;
  };
  // eUnspecified is a failure code that here means "an ordinary user". It has to be tested before
  // ZYN_FAILED, or every ordinary process would fall into the refusal below.
  if (self == eUnspecified) {
    ZYN_TRACE(tracer, 600) << "rmt\tIsImpersonationAllowed: allow impersonation for everyone";
    return sOk;
  }
  if (ZYN_FAILED(self)) {
    // Who this process is cannot be told: it may be a system process, so a
    // peer gets identification rights only.
    return disabled();
  }
  ZYN_TRACE(tracer, 600) << "rmt\tIsImpersonationAllowed: current process runs as system - check remote process";

  // Windows takes 32-bit process ids. A peerPid that does not survive the narrowing opens nothing:
  // 0x100000004 would become 4 and name an unrelated process, so the comparisons below yield a
  // null handle and the peer stays unknown.
  const auto pid = static_cast<uint32_t>(peerPid);
  ScopedHandle token;
  bool known = false;
  {
    ScopedHandle process(peerPid == pid ? win::OpenProcess(win::PROCESS_QUERY_INFORMATION, false, pid) : nullptr);
    if (process.value != nullptr && win::OpenProcessToken(process.value, kTokenAccess, &token.value)) known = true;
  }
  if (!known) {
    ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tIsImpersonationAllowed: cannot get remote security context, "
                                      << win::GetLastError();
    // Second attempt with the limited right, which Windows grants for more processes than the full
    // query right. TOKEN_QUERY is enough, as only the user is read from the token.
    ScopedHandle limited(peerPid == pid ? win::OpenProcess(win::PROCESS_QUERY_LIMITED_INFORMATION, false, pid)
                                        : nullptr);
    if (limited.value == nullptr) {
      ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tIsImpersonationAllowed: cannot open remote process(limited), "
                                        << win::GetLastError();
    } else if (!win::OpenProcessToken(limited.value, win::TOKEN_QUERY, &token.value)) {
      ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tIsImpersonationAllowed: cannot get remote security context(limited), "
                                        << win::GetLastError();
    } else {
      known = true;
    }
  }
  std::optional<win::Sid> peerUser;
  if (known) {
    uint32_t error = 0;
    peerUser = TokenUserSid(token.value, &error);
    if (!peerUser) {
      ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tIsImpersonationAllowed: cannot get remote principal, "
                                        << ResultCode(ePlatformError);
    }
  }
  // The accounts need not be equal: a LocalService peer is accepted by a LocalSystem process and
  // the other way round.
  if (peerUser && IsSystemUser(*peerUser)) {
    ZYN_TRACE(tracer, 600) << "rmt\tIsImpersonationAllowed: remote process runs as system too - allow impersonation";
    return sOk;
  }
  // Traced only when the user was read, since a failure to read it has left its own trace. Both
  // cases end in the same refusal.
  if (peerUser) {
    ZYN_TRACE(tracer, 600) << "rmt\tIsImpersonationAllowed: remote process doesn't run as system - disable "
                              "impersonation";
  }
  return disabled();
}

}  // namespace zyn::transport::alpc
