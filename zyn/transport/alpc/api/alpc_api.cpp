/*
 * Fills a table of function pointers from ntdll by name, once per process, and folds native
 * statuses into the result codes used above this layer. EnsureAlpcApi guards the shared table,
 * while Init can also be run on a separate table. Callers must see the initialisation succeed
 * before they call through an entry, because entries start out null.
 */
#include "zyn/transport/alpc/api/alpc_api.h"

#include <mutex>

#include "platform/win/module/module.h"
#include "zyn/base/trace.h"
#include "zyn/remoting/core/interfaces.h"

namespace zyn::transport::alpc {

AlpcApi alpcApi;

namespace {

// The slot is overwritten even when the name is missing, so a null optional entry is how callers
// learn that the system lacks the function. Only a missing required name is traced and reported as
// false.
template <typename Fn>
bool Look(win::HMODULE ntdll, ITracer* tracer, Fn& slot, const char* name, const char* fnType, bool required) {
  slot = reinterpret_cast<Fn>(win::GetProcAddress(ntdll, name));
  if (slot != nullptr || !required) return true;
  ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tFailed (" << name << " = (" << fnType << ")GetProcAddress(ntdll, \""
                                    << name << "\")) != nullptr, result = false";
  return false;
}

}  // namespace

result_t AlpcApi::Init(ITracer* tracer) noexcept {
  // The built-in module is part of the process from its start; taking its
  // handle loads nothing.
  const win::HMODULE ntdll = win::LoadLibraryW(u"ntdll");
  if (ntdll == nullptr) {
    ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tFailed ntdll != nullptr, result = false, cannot find ntdll.dll";
    return eModuleNotFound;
  }
// One name serves as the slot, the export to look up and the trace text, so the three cannot drift
// apart. The hidden return ends Init at the first missing required name.
#define ZYN_ALPC_LOOK(name, required) \
  if (!Look(ntdll, tracer, name, #name, "Fn" #name, required)) return eSymbolNotFound
  ZYN_ALPC_LOOK(NtAlpcCreatePort, true);
  ZYN_ALPC_LOOK(NtAlpcDisconnectPort, true);
  ZYN_ALPC_LOOK(NtAlpcQueryInformation, true);
  ZYN_ALPC_LOOK(NtAlpcSetInformation, true);
  ZYN_ALPC_LOOK(NtAlpcCreatePortSection, true);
  ZYN_ALPC_LOOK(NtAlpcDeletePortSection, true);
  ZYN_ALPC_LOOK(NtAlpcCreateSectionView, true);
  ZYN_ALPC_LOOK(NtAlpcDeleteSectionView, true);
  ZYN_ALPC_LOOK(NtAlpcCreateSecurityContext, true);
  ZYN_ALPC_LOOK(NtAlpcDeleteSecurityContext, true);
  ZYN_ALPC_LOOK(NtAlpcQueryInformationMessage, true);
  ZYN_ALPC_LOOK(NtAlpcConnectPort, true);
  ZYN_ALPC_LOOK(NtAlpcConnectPortEx, false);
  ZYN_ALPC_LOOK(NtAlpcAcceptConnectPort, true);
  ZYN_ALPC_LOOK(NtAlpcSendWaitReceivePort, true);
  ZYN_ALPC_LOOK(NtAlpcCancelMessage, true);
  ZYN_ALPC_LOOK(NtAlpcImpersonateClientOfPort, true);
  ZYN_ALPC_LOOK(NtAlpcImpersonateClientContainerOfPort, false);
  ZYN_ALPC_LOOK(AlpcMaxAllowedMessageLength, true);
  ZYN_ALPC_LOOK(AlpcGetHeaderSize, true);
  ZYN_ALPC_LOOK(AlpcInitializeMessageAttribute, true);
  ZYN_ALPC_LOOK(AlpcGetMessageAttribute, true);
#undef ZYN_ALPC_LOOK
  return 0;
}

result_t EnsureAlpcApi(ITracer* tracer) noexcept {
  static std::once_flag once;
  static result_t status = kAlpcApiNotInitialized;
  // Threads that arrive during the first call wait here until status is written. Only the first
  // caller's tracer is used, so later callers learn of a failure from the code alone.
  std::call_once(once, [tracer] { status = alpcApi.Init(tracer); });
  return status;
}

result_t NtStatusToResult(NTSTATUS status) noexcept {
  const uint32_t u = static_cast<uint32_t>(status);
  if (status == 0) return 0;
  // Has to come before the test for positive values: 0x102 is 258 as a signed number and would
  // otherwise become eCallFailed.
  if (u == 0x00000102u || u == 10060u || u == 11001u) return eCallTimedOut;
  if (status > 0) return remoting::eCallFailed;
  if (u == 0xC0000001u) return remoting::eMalformedRequest;
  if (u == 0xC0000005u || u == 0xC0000022u || u == 0xC0000041u) return eAccessDenied;
  // Takes the remaining negative statuses, warnings included: 0x80000025 has its top bit set and
  // so is negative as well.
  return remoting::eCallFailed;
}

}  // namespace zyn::transport::alpc
