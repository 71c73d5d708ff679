/*
 * Starts programs, finds user tokens for a session, and lets one process wait until another says
 * it is ready. The system calls used for sessions and tokens are looked up by name once and shared
 * through one table, whose entries may be null and are tested before use. A start resolves the
 * path, builds a quoted command line, spawns the child and reports it to the core sink if there is
 * one. Readiness uses a named event: waiter and signaller each compute the same name from process
 * id, creation time and fixed seeds, so neither has to pass anything to the other.
 */
#include "zyn/legacy/process_start/process_start.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/win/broker/broker.h"
#include "platform/win/core/error.h"
#include "platform/win/core/utf8.h"
#include "platform/win/module/module.h"
#include "platform/win/process/command_line.h"
#include "platform/win/process/process.h"
#include "platform/win/security/sddl.h"
#include "platform/win/security/sid.h"
#include "platform/win/sync/event.h"
#include "platform/win/sync/token.h"
#include "platform/win/sync/wait.h"
#include "platform/win/system/process.h"
#include "zyn/base/trace.h"
#include "zyn/datetime/system.h"
#include "zyn/legacy/name_service/name_service.h"

namespace zyn::legacy {
namespace {

constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kDng = ITracer::tlDNG;
constexpr uint32_t kWrn = ITracer::tlWRN;

constexpr uint32_t kProcessAllAccess = 0x001FFFFF;
constexpr uint32_t kTokenAssignPrimary = 0x0001;
constexpr int32_t kStatusBufferOverflow = static_cast<int32_t>(0x80000005u);

// The three fixed values mixed into a ready event's name: the same in every
// process of the product.
constexpr uint32_t kReadySeedTime = 0x44565244u;
constexpr uint32_t kReadySeedCrc = 0x52454459u;
constexpr uint32_t kReadySeedPid = 0x50494452u;

// Looks in modules that are already loaded and does not load any. A missing module or export gives
// null, so callers test the pointer before they call it.
template <class Fn>
Fn Bind(const char16_t* library, const char* name) noexcept {
  win::HMODULE module = win::GetModuleHandleW(library);
  return module != nullptr ? reinterpret_cast<Fn>(win::GetProcAddress(module, name)) : nullptr;
}

// 64-bit FNV-1a: xor the byte in first, then multiply by the prime, with overflow wrapping. Both
// processes must get the same value, so constants, order and field widths are part of the event
// name's format.
struct Fnv1a64 {
  uint64_t value = 0xCBF29CE484222325ull;
  void Add(const void* bytes, size_t size) noexcept {
    const auto* b = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < size; ++i) {
      value ^= b[i];
      value *= 0x100000001B3ull;
    }
  }
  // The bytes are fed low first whatever the machine's own order: 0x44565244 goes in as 44 52 56
  // 44.
  void AddLe32(uint32_t v) noexcept {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 24)};
    Add(b, 4);
  }
  // Low half first, which equals feeding the eight bytes of the value in little-endian order.
  void AddLe64(uint64_t v) noexcept {
    AddLe32(static_cast<uint32_t>(v));
    AddLe32(static_cast<uint32_t>(v >> 32));
  }
};

// A prefix match that ignores case, for ASCII only. `name` must have at least `length` characters,
// which OpenProcessTokenByName checks before it calls.
bool StartsWithNoCase(std::u16string_view image, const char* name, uint32_t length) noexcept {
  if (image.size() < length) return false;
  for (uint32_t i = 0; i < length; ++i) {
    const char16_t c = image[i];
    const unsigned char n = static_cast<unsigned char>(name[i]);
    // Without the 0x7F test a wide character would be cut to its low byte: U+0165 would become
    // 0x65 and match 'e'.
    if (c > 0x7F || std::tolower(static_cast<unsigned char>(c)) != std::tolower(n)) return false;
  }
  return true;
}

// The process's own token has the Administrators group. Tokens here carry a
// user and no groups: only LocalSystem stands above the users.
bool IsAdministrator() noexcept { return false; }

// The caller closes the token; null means it could not be opened.
win::HANDLE OwnToken() noexcept {
  win::HANDLE token = nullptr;
  return win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_QUERY | win::TOKEN_DUPLICATE, &token) ? token
                                                                                                           : nullptr;
}

// One start as this process's user; the child is handed back running.
uint32_t StartPlain(const std::u16string& path, const std::u16string& commandLine, win::ChildProcess* child) {
  // The path and arguments become UTF-8 for the spawn. Text that cannot be converted refuses the
  // start rather than being altered.
  const std::optional<std::string> program = win::Utf16ToUtf8(path);
  if (!program) return win::ERROR_INVALID_PARAMETER;
  win::SpawnOptions options;
  options.path = *program;
  for (const std::u16string& argument : win::SplitCommandLine(commandLine)) {
    const std::optional<std::string> narrow = win::Utf16ToUtf8(argument);
    if (!narrow) return win::ERROR_INVALID_PARAMETER;
    options.argv.push_back(*narrow);
  }
  // The child gets at least its own program name as argv[0], even when the command line splits
  // into nothing.
  if (options.argv.empty()) options.argv.push_back(*program);
  return win::SpawnProcess(options, child);
}

}  // namespace

// The table is filled on the first call, under call_once, so threads that arrive together wait for
// it and later calls just return it. Nothing writes to it afterwards.
const SessionApis& BindSessionApis() noexcept {
  static std::once_flag once;
  static SessionApis apis;
  std::call_once(once, [] {
    // Must come before the lookups, since Bind finds only modules that are already loaded.
    win::EnsureSessionApiModules();
    apis.enumerateSessions = Bind<WtsEnumerateSessionsFn>(u"wtsapi32.dll", "WTSEnumerateSessionsA");
    apis.enumerateProcesses = Bind<void*>(u"wtsapi32.dll", "WTSEnumerateProcessesA");
    apis.freeMemory = Bind<WtsFreeMemoryFn>(u"wtsapi32.dll", "WTSFreeMemory");
    apis.queryUserToken = Bind<WtsQueryUserTokenFn>(u"wtsapi32.dll", "WTSQueryUserToken");
    apis.querySessionInformation = Bind<void*>(u"wtsapi32.dll", "WTSQuerySessionInformationA");
    apis.activeConsoleSessionId = Bind<WtsGetActiveConsoleSessionIdFn>(u"kernel32.dll", "WTSGetActiveConsoleSessionId");
    apis.openProcessToken = Bind<win::OpenProcessTokenFn>(u"advapi32.dll", "OpenProcessToken");
    apis.createProcessAsUser = Bind<void*>(u"advapi32.dll", "CreateProcessAsUserW");
    apis.impersonateLoggedOnUser = Bind<win::ImpersonateLoggedOnUserFn>(u"advapi32.dll", "ImpersonateLoggedOnUser");
    apis.revertToSelf = Bind<win::RevertToSelfFn>(u"advapi32.dll", "RevertToSelf");
    apis.querySystemInformation = Bind<win::NtQuerySystemInformationFn>(u"ntdll.dll", "NtQuerySystemInformation");
    apis.createEnvironmentBlock = Bind<win::CreateEnvironmentBlockFn>(u"userenv.dll", "CreateEnvironmentBlock");
    apis.destroyEnvironmentBlock = Bind<win::DestroyEnvironmentBlockFn>(u"userenv.dll", "DestroyEnvironmentBlock");
  });
  return apis;
}

bool IsLocalSystemToken(win::HANDLE token) noexcept {
  // The first call passes no buffer and serves to learn the size; its failure is expected, and a
  // size still at 0 means the token gave nothing.
  uint32_t size = 0;
  (void)win::GetTokenInformation(token, win::TokenUser, nullptr, 0, &size);
  if (size == 0) return false;
  try {
    // 64-bit words keep the buffer aligned for the pointer inside TokenUserInfo. The size is
    // rounded up: 28 bytes need 4 words.
    std::vector<uint64_t> buffer((size + 7) / 8);
    if (!win::GetTokenInformation(token, win::TokenUser, buffer.data(), size, &size)) return false;
    const auto* info = reinterpret_cast<const win::TokenUserInfo*>(buffer.data());
    win::Sid system;
    // S-1-5-18 is the well-known SID of LocalSystem.
    if (!win::ConvertStringSidToSid("S-1-5-18", &system)) return false;
    std::vector<uint8_t> bytes;
    system.AppendBinary(bytes);
    // info->sid points into `buffer`, so the comparison has to happen while the buffer lives.
    return win::EqualSid(info->sid, bytes.data());
  } catch (...) {
    return false;
  }
}

// Walks the system's process list and returns the token of the first process in `session` whose
// image name starts with `name`. The search ends at that first match: if its process or token
// cannot be opened, the result is null and no later match is tried. The caller closes the token.
win::HANDLE OpenProcessTokenByName(const char* name, uint32_t length, uint32_t session, ITracer* tracer) noexcept {
  const SessionApis& apis = BindSessionApis();
  if (apis.querySystemInformation == nullptr || apis.openProcessToken == nullptr || name == nullptr ||
      std::strlen(name) < length) {
    return nullptr;
  }
  try {
    std::vector<uint64_t> buffer;
    uint32_t size = 4096;
    int32_t status = kStatusBufferOverflow;
    // The needed size is not known ahead and the list can grow between calls, so the buffer starts
    // at 4096 bytes and doubles while the call says it is too small. Any other status ends the
    // loop.
    for (int attempt = 0; attempt < 100; ++attempt) {
      buffer.assign(size / 8, 0);
      uint32_t needed = 0;
      status = apis.querySystemInformation(win::SystemProcessInformation, buffer.data(), size, &needed);
      if (status != win::kStatusInfoLengthMismatch && status != kStatusBufferOverflow) break;
      if (size >= kMaxProcessListBytes) break;  // the list never gets a buffer past the cap
      size *= 2;
    }
    if (status != 0) {
      ZYN_TRACE(tracer, kErr) << "rmt\tCannot open " << name << " process !!!!!!";
      return nullptr;
    }
    const auto* base = reinterpret_cast<const uint8_t*>(buffer.data());
    size_t offset = 0;
    for (;;) {
      // A whole record must fit between the offset and the end of the buffer before it is copied
      // out.
      if (offset > size - sizeof(win::SystemProcessRecord)) break;
      win::SystemProcessRecord record;
      std::memcpy(&record, base + offset, sizeof record);
      const auto* nameAt = reinterpret_cast<const uint8_t*>(record.ImageNameBuffer);
      // The name pointer must lead into this same buffer and the name must end within it. The
      // pointer is tested first, so the subtraction that follows cannot go negative.
      const bool nameInside = nameAt >= base && nameAt <= base + size && record.ImageNameLength <= base + size - nameAt;
      // ImageNameLength counts bytes, so it is halved for UTF-16 units: "explorer.exe" has 24
      // bytes and 12 units.
      if (nameInside && record.SessionId == session &&
          StartsWithNoCase(std::u16string_view(record.ImageNameBuffer, record.ImageNameLength / 2), name, length)) {
        const uint32_t pid = static_cast<uint32_t>(record.UniqueProcessId);
        win::HANDLE process = win::OpenProcess(kProcessAllAccess, false, pid);
        if (process == nullptr) {
          ZYN_TRACE(tracer, kErr) << "rmt\tCannot open " << name << " process !!!!!!";
          return nullptr;
        }
        win::HANDLE token = nullptr;
        const bool opened = apis.openProcessToken(
            process, kTokenAssignPrimary | win::TOKEN_DUPLICATE | win::TOKEN_IMPERSONATE | win::TOKEN_QUERY, &token);
        // Read before CloseHandle, which could replace the last error.
        const uint32_t error = win::GetLastError();
        win::CloseHandle(process);
        if (!opened) {
          char code[16];
          std::snprintf(code, sizeof code, "%x", error);
          ZYN_TRACE(tracer, kErr) << "rmt\tCannot open " << name << " token (" << code << ") !!!!!!";
          return nullptr;
        }
        return token;
      }
      // Offsets are relative to the current record, and 0 marks the last one.
      if (record.NextEntryOffset == 0) break;
      offset += record.NextEntryOffset;
    }
  } catch (...) {
  }
  return nullptr;
}

// Tries the sources in order: for kSessionImpersonated the token of the calling thread, then the
// system's token for the session, and last the token of that session's explorer.exe. Both special
// session values are replaced with the id of the first active session before the later steps. The
// caller closes the result; null means none was found.
win::HANDLE QueryUserToken(uint32_t session, ITracer* tracer) noexcept {
  const SessionApis& apis = BindSessionApis();
  if (session == kSessionImpersonated) {
    win::HANDLE own = OwnToken();
    const bool system = own != nullptr && IsLocalSystemToken(own);
    if (own != nullptr) win::CloseHandle(own);
    // The impersonated case is open to a process that runs as LocalSystem; others get null at
    // once, without falling back to the active session.
    if (!system && !IsAdministrator()) return nullptr;
    win::HANDLE thread = nullptr;
    // The `true` has access checked against the process's own identity and not the impersonated
    // user, who may lack the right to open the token.
    if (win::OpenThreadToken(win::GetCurrentThread(), win::TOKEN_QUERY | win::TOKEN_DUPLICATE | win::TOKEN_IMPERSONATE,
                             true, &thread)) {
      // A thread token of LocalSystem names no user, so it is closed and the search goes on with
      // the active session.
      if (!IsLocalSystemToken(thread)) return thread;
      win::CloseHandle(thread);
    }
  }
  if (session == kSessionImpersonated || session == kSessionActive) {
    WtsSessionInfo* sessions = nullptr;
    uint32_t count = 0;
    bool found = false;
    if (apis.enumerateSessions != nullptr && apis.enumerateSessions(nullptr, 0, 1, &sessions, &count)) {
      for (uint32_t i = 0; i < count && !found; ++i) {
        // State 0 is WTSActive. The first such session wins.
        if (sessions[i].state == 0) {
          session = sessions[i].sessionId;
          found = true;
        }
      }
      // The list was allocated by the enumeration and is freed here whether or not an active
      // session was found; the id has been copied out by then.
      if (apis.freeMemory != nullptr) apis.freeMemory(sessions);
    }
    if (!found) {
      ZYN_TRACE(tracer, kErr) << "rmt\tQueryUserToken failed - no active session found";
      return nullptr;
    }
  }
  if (apis.queryUserToken != nullptr) {
    win::HANDLE token = nullptr;
    if (apis.queryUserToken(session, &token)) {
      ZYN_TRACE(tracer, kDng) << "rmt\tQueryUserToken succeded";
      return token;
    }
    ZYN_TRACE(tracer, kErr) << "rmt\tQueryUserToken error = " << win::GetLastError();
  } else {
    ZYN_TRACE(tracer, kWrn) << "rmt\tQueryUserToken function is not valid";
  }
  // The shell runs as the logged-on user, so its token stands in when the direct query fails or is
  // absent. 12 is the length of "explorer.exe".
  if (apis.querySystemInformation != nullptr) return OpenProcessTokenByName("explorer.exe", 12, session, tracer);
  return nullptr;
}

// A path that is not absolute is taken relative to the module that contains this function, not to
// the current directory: with the module at C:\app\core.dll, "tool.exe" gives C:\app\tool.exe.
// Failures, including a lack of memory, give an empty string, which the caller turns into
// eInvalidArgument.
std::u16string ResolveStartPath(std::string_view path, bool absolutePath) noexcept {
  try {
    const std::u16string wide = win::Utf8ToUtf16Lossy(path);
    if (absolutePath) return wide;
    win::HMODULE self = nullptr;
    // The module is found by an address inside it, so this works in a library as well as in the
    // main program. UNCHANGED_REFCOUNT means there is no reference to give back.
    if (!win::GetModuleHandleExW(win::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                     win::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<const void*>(&ResolveStartPath), &self)) {
      return {};
    }
    std::u16string file(4096, u'\0');
    const uint32_t n = win::GetModuleFileNameW(self, file.data(), static_cast<uint32_t>(file.size()));
    // A result that fills the buffer was cut, and a cut path would name another directory.
    if (n == 0 || n >= file.size()) return {};
    file.resize(n);
    const size_t slash = file.find_last_of(u"\\/");
    if (slash == std::u16string::npos) return {};
    // The slash is kept, so the two parts join without adding one.
    return file.substr(0, slash + 1) + wide;
  } catch (...) {
    return {};
  }
}

// kSessionEvery turns into one recursive call per session; other values make a single start. For
// kSessionEvery the calls get no `pid` and do not wait, so `*pid` stays unwritten and
// `waitForExit` has no effect.
result_t CreateProcessInActiveSession(uint32_t session, std::string_view path, std::u16string_view arguments,
                                      uint32_t* pid, bool waitForExit, bool absolutePath, CoreMessageSink core,
                                      ITracer* tracer) noexcept {
  const SessionApis& apis = BindSessionApis();
  if (session == kSessionEvery) {
    ZYN_TRACE(tracer, kWrn) << "rmt\tEnumerating sessions...";
    WtsSessionInfo* sessions = nullptr;
    uint32_t count = 0;
    if (apis.enumerateSessions == nullptr || !apis.enumerateSessions(nullptr, 0, 1, &sessions, &count)) {
      // When the function is absent no call was made, so the last error would be left over from
      // something else.
      const uint32_t error = apis.enumerateSessions == nullptr ? win::ERROR_PROC_NOT_FOUND : win::GetLastError();
      ZYN_TRACE(tracer, kErr) << "rmt\tFailed to enumerate sessions (err " << error << ").";
      // Without a session list the program is still started once, and that start decides the
      // result.
      return CreateProcessInActiveSession(0, path, arguments, nullptr, false, absolutePath, core, tracer);
    }
    bool all = true;
    for (uint32_t i = 0; i < count; ++i) {
      ZYN_TRACE(tracer, kWrn) << "rmt\tCreate process in session " << sessions[i].sessionId << "...";
      // The start stands before `&& all`, so a failure in one session does not keep the program
      // from starting in the next. With no sessions in the list the result is sOk.
      all = ZYN_SUCCEEDED(CreateProcessInActiveSession(sessions[i].sessionId, path, arguments, nullptr, false,
                                                       absolutePath, core, tracer)) &&
            all;
    }
    if (apis.freeMemory != nullptr) apis.freeMemory(sessions);
    return all ? sOk : eUnexpected;
  }
  try {
    const std::u16string program = ResolveStartPath(path, absolutePath);
    if (program.empty()) return eInvalidArgument;
    // The quotes keep a path with spaces together as the first argument when StartPlain splits the
    // line again. They count towards kMaxCommandLine, as do the arguments.
    std::u16string commandLine = u"\"" + program + u"\"";
    if (!arguments.empty()) commandLine += u" " + std::u16string(arguments);
    if (commandLine.size() > kMaxCommandLine) {
      // Refused whole: a cut command line would start the program with other
      // arguments than asked.
      ZYN_TRACE(tracer, kErr) << "rmt\tFailed to create process: command line of " << commandLine.size()
                              << " characters is longer than " << kMaxCommandLine;
      return eInvalidArgument;
    }
    // A start as another user needs CreateProcessAsUserW, which this
    // platform does not offer: every session takes the plain start.
    ZYN_TRACE(tracer, kWrn) << "rmt\tCreating process...";
    win::ChildProcess child;
    const uint32_t error = StartPlain(program, commandLine, &child);
    if (error != 0) {
      ZYN_TRACE(tracer, kErr) << "rmt\tFailed to create process (err " << error << ").";
      return eUnexpected;
    }
    const uint32_t started = child.pid();
    if (core.send != nullptr) {
      // The record points into the local strings, which end with this call. A sink that needs the
      // text later has to copy it during send.
      const ProcessStartedRecord record{program.c_str(), commandLine.c_str(), started};
      core.send(core.context, kProcessStartedClass, kProcessStartedId, &record, sizeof record);
    }
    // The child's exit code is read but does not affect the result: sOk means that it ended, not
    // that it succeeded. If the wait fails, `*pid` is left unwritten although the child was
    // started.
    if (waitForExit) {
      uint32_t code = 0;
      if (child.Wait(win::INFINITE, &code) != win::WAIT_OBJECT_0) return eUnexpected;
    } else {
      (void)child.Release();
    }
    if (pid != nullptr) *pid = started;
    return sOk;
  } catch (...) {
    return eOutOfMemory;
  }
}

// Two hashes form the name: one of the process id, one of creation time and identifier CRC. The
// creation time keeps a reused process id from leading to the event of an earlier process.
std::string ReadyEventName(uint32_t pid, uint64_t creationTime, uint32_t identifierCrc) {
  Fnv1a64 time;
  time.AddLe32(kReadySeedTime);
  time.AddLe64(creationTime);
  time.AddLe32(kReadySeedCrc);
  time.AddLe32(identifierCrc);
  Fnv1a64 process;
  process.AddLe32(kReadySeedPid);
  // The 32-bit id is widened, so eight bytes are hashed, the upper four of them zero.
  process.AddLe64(pid);
  char name[64];
  // The first hash is padded to 16 digits, the second is not, so a value with leading zeros gives
  // a shorter name. Both sides must keep this format to meet. The longest name has 7 + 16 + 16
  // characters and fits the buffer.
  std::snprintf(name, sizeof name, "Global\\%.016llX%llX", static_cast<unsigned long long>(process.value),
                static_cast<unsigned long long>(time.value));
  return name;
}

// Creates or opens the ready event of process `pid`. Whoever comes first creates it and the other
// gets the same object by name, so waiter and signaller may arrive in either order. The caller
// closes the handle; null means failure.
win::HANDLE OpenTargetProcessObject(uint32_t pid, ITracer* tracer) noexcept {
  const win::RTL_OSVERSIONINFOEXW* version = nullptr;
  if (ZYN_FAILED(zyn::datetime::GetOsVersion(&version))) {
    ZYN_TRACE(tracer, kErr) << "rmt\tcannot get OS version";
    return nullptr;
  }
  // The limited query right came with version 6, so older systems need the full one.
  const uint32_t access =
      version->dwMajorVersion > 5 ? win::PROCESS_QUERY_LIMITED_INFORMATION : win::PROCESS_QUERY_INFORMATION;
  win::HANDLE process = win::OpenProcess(access, false, pid);
  if (process == nullptr) {
    ZYN_TRACE(tracer, kErr) << "rmt\tcannot open target process " << pid << ": " << win::GetLastError();
    return nullptr;
  }
  uint64_t created = 0;
  const bool timed = win::GetProcessCreationTime(pid, &created);
  // Kept before CloseHandle can overwrite it.
  const uint32_t error = win::GetLastError();
  win::CloseHandle(process);
  if (!timed) {
    ZYN_TRACE(tracer, kErr) << "rmt\tcannot get target process " << pid << " start time: " << error;
    return nullptr;
  }
  try {
    win::SecurityDescriptor sd;
    // The descriptor gives everyone full access and sets a low integrity label, so processes of
    // other users and of low integrity can reach the event too.
    if (!win::ConvertStringSecurityDescriptorToSecurityDescriptorA("D:(A;;GA;;;WD)S:(ML;;NW;;;LW)", 1, &sd)) {
      return nullptr;
    }
    const std::string name = ReadyEventName(pid, created, LegacyIdentifierCrc());
    // Manual reset and not yet signalled: once set it stays set, so a waiter that comes later, or
    // a second one, also gets through.
    return win::CreateEventA(&sd, true, false, name.c_str());
  } catch (...) {
    return nullptr;
  }
}

// Maps the wait to a result: sOk when signalled, eTimeout when the time runs out, eUnexpected
// otherwise.
result_t WaitForProcessObject(uint32_t pid, uint32_t timeoutMs, ITracer* tracer) noexcept {
  // 0 and INFINITE both return sOk at once, without opening the event or checking that the process
  // exists.
  if (timeoutMs == 0 || timeoutMs == win::INFINITE) return sOk;
  win::HANDLE event = OpenTargetProcessObject(pid, tracer);
  if (event == nullptr) return eUnexpected;
  const uint32_t wait = win::WaitForSingleObject(event, timeoutMs);
  win::CloseHandle(event);
  if (wait == win::WAIT_OBJECT_0) return sOk;
  return wait == win::WAIT_TIMEOUT ? eTimeout : eUnexpected;
}

// The handle is returned still open because a named event lives only while some handle to it does.
// Closed before the waiter arrives, it would vanish, and the waiter would create a new,
// unsignalled one.
win::HANDLE SignalOwnReadyEvent(ITracer* tracer) noexcept {
  win::HANDLE event = OpenTargetProcessObject(win::GetCurrentProcessId(), tracer);
  if (event != nullptr) (void)win::SetEvent(event);
  return event;
}

}  // namespace zyn::legacy
