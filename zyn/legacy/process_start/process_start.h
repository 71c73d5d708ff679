// zyn/legacy/process_start/process_start.h
//
// Starting a process of the product for a user, and the ready event that a
// started process signals once its remote layer runs: the session functions
// bound at run time (each may be missing; every user checks), the user's
// token through a session or from a process of that session, the start, and
// the ready event named from the process's id and start time, so that a
// reused process id is never taken for the process that was started.
//
//   uint32_t pid = 0;
//   if (ZYN_SUCCEEDED(CreateProcessInActiveSession(kSessionOwnUser, "avp_host", u"-host -ne", &pid, false, false,
//                                                  {}, tracer)))
//     r = WaitForProcessObject(pid, 30000, tracer);   // 0x80000221: not ready in time
//
// Thread-safe; impersonation changes only the calling thread and is undone
// before a call returns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win/session_apis/session_apis.h"
#include "platform/win/sync/handle.h"
#include "zyn/base/itracer.h"
#include "zyn/base/result.h"

namespace zyn::legacy {

// Session values with a meaning of their own.
inline constexpr uint32_t kSessionOwnUser = 0xFFFFFFFFu;      // this process's user, no token change
inline constexpr uint32_t kSessionActive = 0xFFFFFFFEu;       // the active session
inline constexpr uint32_t kSessionEvery = 0xFFFFFFFDu;        // every session
inline constexpr uint32_t kSessionImpersonated = 0xFFFFFFFCu; // the user the calling thread impersonates

// The longest command line a start accepts, in characters.
inline constexpr size_t kMaxCommandLine = 1040;
// The most bytes the process list may take (the buffer doubles from 4096).
inline constexpr uint32_t kMaxProcessListBytes = 16u << 20;

// The session functions, bound once per process; none where the library or
// the function is missing.
struct WtsSessionInfo {
  uint32_t sessionId;
  const char* stationName;
  uint32_t state;  // 0: active
};
using WtsEnumerateSessionsFn = bool (*)(win::HANDLE server, uint32_t reserved, uint32_t version,
                                        WtsSessionInfo** sessions, uint32_t* count) noexcept;
using WtsFreeMemoryFn = void (*)(void* memory) noexcept;
using WtsQueryUserTokenFn = bool (*)(uint32_t session, win::HANDLE* token) noexcept;
using WtsGetActiveConsoleSessionIdFn = uint32_t (*)() noexcept;

struct SessionApis {
  WtsEnumerateSessionsFn enumerateSessions = nullptr;
  void* enumerateProcesses = nullptr;
  WtsFreeMemoryFn freeMemory = nullptr;
  WtsQueryUserTokenFn queryUserToken = nullptr;
  void* querySessionInformation = nullptr;
  WtsGetActiveConsoleSessionIdFn activeConsoleSessionId = nullptr;
  win::OpenProcessTokenFn openProcessToken = nullptr;
  void* createProcessAsUser = nullptr;
  win::ImpersonateLoggedOnUserFn impersonateLoggedOnUser = nullptr;
  win::RevertToSelfFn revertToSelf = nullptr;
  win::NtQuerySystemInformationFn querySystemInformation = nullptr;
  win::CreateEnvironmentBlockFn createEnvironmentBlock = nullptr;
  win::DestroyEnvironmentBlockFn destroyEnvironmentBlock = nullptr;
};

// zyn::legacy::BindSessionApis()
//
// The functions of "wtsapi32", "kernel32", "advapi32", "ntdll" and "userenv"
// by name, bound on first use (two threads that come first bind once).
const SessionApis& BindSessionApis() noexcept;

// zyn::legacy::IsLocalSystemToken()
//
// Whether the token's user is S-1-5-18.
bool IsLocalSystemToken(win::HANDLE token) noexcept;

// zyn::legacy::QueryUserToken()
//
// A token of the user of `session` (or of the special values above), owned
// by the caller; null when none can be had (traced). A token found by
// process name is taken only from a process of that session.
win::HANDLE QueryUserToken(uint32_t session, ITracer* tracer) noexcept;

// zyn::legacy::OpenProcessTokenByName()
//
// The token of the first process of `session` whose image name starts with
// the `length` characters of `name` (case ignored); null when there is none,
// when the process list does not fit in kMaxProcessListBytes, or when the
// process or its token cannot be opened (traced).
win::HANDLE OpenProcessTokenByName(const char* name, uint32_t length, uint32_t session, ITracer* tracer) noexcept;

// What the older framework's core is told of a started process: a message of
// class kProcessStartedClass and id kProcessStartedId with this 24-byte record.
inline constexpr uint32_t kProcessStartedClass = 0x5892043Cu;
inline constexpr uint32_t kProcessStartedId = 0x2A5DB86Fu;
struct ProcessStartedRecord {
  const char16_t* path;
  const char16_t* commandLine;
  uint32_t pid;
};
static_assert(sizeof(ProcessStartedRecord) == 24);
struct CoreMessageSink {
  void (*send)(void* context, uint32_t messageClass, uint32_t messageId, const void* data, uint32_t size) = nullptr;
  void* context = nullptr;
};

// zyn::legacy::ResolveStartPath()
//
// `path` itself with `absolutePath`, else `path` in the folder of the module
// that holds this code (whatever the current folder is); empty when the
// module's file name cannot be had.
std::u16string ResolveStartPath(std::string_view path, bool absolutePath) noexcept;

// zyn::legacy::CreateProcessInActiveSession()
//
// Starts `path` (narrow, see ResolveStartPath) with `arguments` for
// `session`, tells the core (`core`, may be empty), and with `waitForExit`
// waits for the process to end; the pid goes to *pid (may be null) on
// success. Results: 0; eInvalidArgument for a command line over
// kMaxCommandLine characters (nothing started) or a path that cannot be
// resolved; eUnexpected when the start or a wait fails; for kSessionEvery, 0
// only when every start succeeded. Without a user start on this platform
// (no CreateProcessAsUserW), every session takes the plain start as this
// process's user.
[[nodiscard]] result_t CreateProcessInActiveSession(uint32_t session, std::string_view path,
                                                    std::u16string_view arguments, uint32_t* pid, bool waitForExit,
                                                    bool absolutePath, CoreMessageSink core,
                                                    ITracer* tracer) noexcept;

// zyn::legacy::ReadyEventName()
//
// "Global\" + 16 hex digits of the pid's hash + the hex digits of the start
// time's hash (FNV-1a 64, each over a fixed value of its own first; the
// start time's also over the CRC-32 of the layer's instance identifier).
std::string ReadyEventName(uint32_t pid, uint64_t creationTime, uint32_t identifierCrc);

// zyn::legacy::OpenTargetProcessObject()
//
// The ready event of process `pid` (created or opened; manual reset), owned
// by the caller; null when the process, its start time or the event cannot
// be had (traced). Uses LegacyIdentifierCrc().
win::HANDLE OpenTargetProcessObject(uint32_t pid, ITracer* tracer) noexcept;

// zyn::legacy::WaitForProcessObject()
//
// Waits up to `timeoutMs` for the ready event of `pid`: 0 signalled, or at
// once for a timeout of 0 or 0xFFFFFFFF; eTimeout (0x80000221) when it did
// not come in time; eUnexpected when the event cannot be had or the wait
// fails.
[[nodiscard]] result_t WaitForProcessObject(uint32_t pid, uint32_t timeoutMs, ITracer* tracer) noexcept;

// zyn::legacy::SignalOwnReadyEvent()
//
// Creates (or opens) this process's own ready event and signals it; the
// handle, owned by the caller, keeps it. Null when it cannot be had.
win::HANDLE SignalOwnReadyEvent(ITracer* tracer) noexcept;

}  // namespace zyn::legacy
