// The remote API's process entries (8, 21, 25, 26, 38) over
// zyn/legacy/process_start, and the two fixed ones (40, 43).
#include "zyn/legacy/remote_api/process_entries.h"

#include <chrono>
#include <string>
#include <thread>

#include "platform/win/sync/handle.h"
#include "platform/win/sync/token.h"
#include "zyn/base/trace.h"
#include "zyn/legacy/process_start/process_start.h"
#include "zyn/legacy/remote_api/remote_api_layer.h"
#include "zyn/legacy/remote_api/server_records.h"

namespace zyn::legacy {
namespace {

// Starts processes in a session, waits until they are ready, and answers token and session
// queries, as free functions put into the remote API table at the end. They keep no state between
// calls: those that trace take the tracer afresh from the layer manager, and the session functions
// come from a bound set whose members can be null. Starting a process and preparing a running one
// end the same way, in a wait followed on request by a connect step whose failure does not change
// the result.
constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kImp = ITracer::tlIMP;
using dvcore::kInvalidArgument;
using dvcore::kNotImplemented;
using dvcore::kUnexpected;
using dvcore::kUnspecified;
// The one code for a failed start: whatever CreateProcessInActiveSession reports is replaced by
// it, while a failing wait returns its own result.
constexpr legacy_result_t kProcessNotCreated = 0x800000C6u;

constexpr uint32_t kMethodRootPrepared = 15;

// The connect step of entries 8 and 38: the started process's connection,
// and its root marked as prepared (remote API method 15). Its failure is
// traced; the entry's result stays the wait's.
void ConnectStarted(uint32_t pid, ITracer* tracer) {
  if (const result_t r = SendToPublishedRoots(pid, kMethodRootPrepared, tracer); ZYN_FAILED(r)) {
    ZYN_TRACE(tracer, kErr) << "rmt\tCannot prepare process with PID " << pid << ": " << ResultCode(r);
  }
}

// Entry 8.
legacy_result_t DVCreateProcessInSession(uint32_t session, const char* path, const char16_t* arguments,
                                         uint32_t timeoutMs, bool connect, uint32_t* pid, bool absolutePath) {
  const objptr_t<ITracer> tracer = LayerManager().tracer();
  // Checked before the trace below, which streams path as a C string and needs it non-null.
  if (path == nullptr) return kInvalidArgument;
  const std::u16string_view args = arguments != nullptr ? std::u16string_view(arguments) : std::u16string_view();
  ZYN_TRACE(tracer.get(), kImp) << "rmt\tCreating process " << path << " " << args << " in session " << session;
  uint32_t started = 0;
  // The all-ones timeout also becomes a flag for the start itself. Another value, 0 included,
  // passes false here and matters just to the wait further down.
  if (ZYN_FAILED(CreateProcessInActiveSession(session, path, args, &started, timeoutMs == 0xFFFFFFFFu, absolutePath, {},
                                              tracer.get()))) {
    ZYN_TRACE(tracer.get(), kErr) << "rmt\tFailed to create process " << path;
    return kProcessNotCreated;
  }
  ZYN_TRACE(tracer.get(), kImp) << "rmt\tProcess with PID " << started << " created.";
  // Stored before the wait, so a caller whose wait times out still learns the id of the process
  // now running. A failed start has returned earlier and leaves *pid as it was.
  if (pid != nullptr) *pid = started;
  const result_t r = WaitForProcessObject(started, timeoutMs, tracer.get());
  if (ZYN_SUCCEEDED(r) && connect) ConnectStarted(started, tracer.get());
  return static_cast<legacy_result_t>(r);
}

// Entry 21.
legacy_result_t DVCheckProcessToken(uint32_t mustBeZero) {
  if (mustBeZero != 0) return kUnexpected;
  (void)BindSessionApis();
  win::HANDLE token = nullptr;
  if (!win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_QUERY, &token)) return kUnspecified;
  // The answer is kept in a local so that the token is closed whichever way it falls. 0 means
  // LocalSystem; another account and a token that could not be opened both give kUnspecified.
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
  // All ones is also what Windows returns when no session is attached to the console, so the
  // caller cannot tell that from an unbound function. The result is 0 in both cases; the id has to
  // be tested.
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
  // The process is already running, so this may return at once. With a timeout of 30 and a process
  // that does not signal, the wait's timeout code is returned and the connect step is skipped.
  const result_t r = WaitForProcessObject(pid, timeoutMs, tracer.get());
  if (ZYN_SUCCEEDED(r) && connect) {
    // The process's server may take a moment past its ready event.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ConnectStarted(pid, tracer.get());
  }
  return static_cast<legacy_result_t>(r);
}

legacy_result_t DVReserved40() { return 0; }
legacy_result_t DVNotImplemented() { return kNotImplemented; }

}  // namespace

// Must run on a table that was already cleared, since FillDravelRemoteApi resets the whole table
// before calling this.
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
