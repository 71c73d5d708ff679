// The remote API's process entries (8, 21, 25, 26, 38) over
// zyn/legacy/process_start, and the two fixed ones (40, 43).
#include "zyn/legacy/remote_api/process_entries.h"

#include <string>

#include "platform/win/sync/handle.h"
#include "platform/win/sync/token.h"
#include "zyn/base/trace.h"
#include "zyn/legacy/process_start/process_start.h"
#include "zyn/legacy/remote_api/remote_api_layer.h"

namespace zyn::legacy {
namespace {

constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kImp = ITracer::tlIMP;
using dvcore::kInvalidArgument;
using dvcore::kNotImplemented;
using dvcore::kNotSupported;
using dvcore::kUnexpected;
using dvcore::kUnspecified;
constexpr legacy_result_t kProcessNotCreated = 0x800000C6u;

// The connect step of entries 8 and 38 invokes a remote-API method in the
// new process, which needs the layer's proxies: until they exist a call
// that asks for it is refused before anything starts.
bool RefuseConnect(bool connect, ITracer* tracer) {
  if (!connect) return false;
  ZYN_TRACE(tracer, kErr) << "rmt\tConnecting to a started process is not supported";
  return true;
}

// Entry 8.
legacy_result_t DVCreateProcessInSession(uint32_t session, const char* path, const char16_t* arguments,
                                         uint32_t timeoutMs, bool connect, uint32_t* pid, bool absolutePath) {
  const objptr_t<ITracer> tracer = LayerManager().tracer();
  if (path == nullptr) return kInvalidArgument;
  const std::u16string_view args = arguments != nullptr ? std::u16string_view(arguments) : std::u16string_view();
  ZYN_TRACE(tracer.get(), kImp) << "rmt\tCreating process " << path << " " << args << " in session " << session;
  if (RefuseConnect(connect, tracer.get())) return kNotSupported;
  uint32_t started = 0;
  const result_t r = CreateProcessInActiveSession(session, path, args, &started, timeoutMs == 0xFFFFFFFFu, absolutePath,
                                                  {}, tracer.get());
  if (ZYN_FAILED(r)) {
    ZYN_TRACE(tracer.get(), kErr) << "rmt\tFailed to create process " << path;
    return kProcessNotCreated;
  }
  ZYN_TRACE(tracer.get(), kImp) << "rmt\tProcess with PID " << started << " created.";
  if (pid != nullptr) *pid = started;
  return static_cast<legacy_result_t>(WaitForProcessObject(started, timeoutMs, tracer.get()));
}

// Entry 21.
legacy_result_t DVCheckProcessToken(uint32_t mustBeZero) {
  if (mustBeZero != 0) return kUnexpected;
  (void)BindSessionApis();
  win::HANDLE token = nullptr;
  if (!win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_QUERY, &token)) return kUnspecified;
  const bool system = IsLocalSystemToken(token);
  win::CloseHandle(token);
  return system ? 0 : kUnspecified;
}

// Entry 25.
legacy_result_t DVGetSessionConnectState(uint32_t session, bool* active) {
  const objptr_t<ITracer> tracer = LayerManager().tracer();
  // Terminal Services are not there: the query function is never bound.
  if (BindSessionApis().querySessionInformation == nullptr) {
    ZYN_TRACE(tracer.get(), kErr) << "rmt\tFailed to query session information: unsupported.";
  }
  ZYN_TRACE(tracer.get(), kErr) << "rmt\tFailed to query session " << session << " connect state.";
  if (active != nullptr) *active = false;
  return kUnspecified;
}

// Entry 26.
legacy_result_t DVGetActiveConsoleSession(uint32_t* session) {
  const objptr_t<ITracer> tracer = LayerManager().tracer();
  const SessionApis& apis = BindSessionApis();
  uint32_t id = 0xFFFFFFFFu;
  if (apis.activeConsoleSessionId != nullptr) {
    id = apis.activeConsoleSessionId();
  } else {
    ZYN_TRACE(tracer.get(), kErr) << "rmt\tFailed to query active console session id: unsupported.";
  }
  ZYN_TRACE(tracer.get(), kImp) << "rmt\tActive console session: " << id;
  if (session != nullptr) *session = id;
  return 0;
}

// Entry 38.
legacy_result_t DVPrepareProcess(uint32_t pid, uint32_t timeoutMs, bool connect) {
  const objptr_t<ITracer> tracer = LayerManager().tracer();
  ZYN_TRACE(tracer.get(), kImp) << "rmt\tPreparing process with PID " << pid;
  if (RefuseConnect(connect, tracer.get())) return kNotSupported;
  return static_cast<legacy_result_t>(WaitForProcessObject(pid, timeoutMs, tracer.get()));
}

legacy_result_t DVReserved40() { return 0; }
legacy_result_t DVNotImplemented() { return kNotImplemented; }

}  // namespace

void FillProcessEntries(DravelRemoteApi* api) noexcept {
  api->Set<DVCreateProcessInSessionFn>(kDVCreateProcessInSession, &DVCreateProcessInSession);
  api->Set<DVCheckProcessTokenFn>(kDVCheckProcessToken, &DVCheckProcessToken);
  api->Set<DVGetSessionConnectStateFn>(kDVGetSessionConnectState, &DVGetSessionConnectState);
  api->Set<DVGetActiveConsoleSessionFn>(kDVGetActiveConsoleSession, &DVGetActiveConsoleSession);
  api->Set<DVPrepareProcessFn>(kDVPrepareProcess, &DVPrepareProcess);
  api->Set<DVReserved40Fn>(kDVReserved40, &DVReserved40);
  api->Set<DVNotImplementedFn>(kDVNotImplemented, &DVNotImplemented);
}

}  // namespace zyn::legacy
