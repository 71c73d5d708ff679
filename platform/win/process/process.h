// platform/win/process/process.h
//
// Processes as the stand-ins see them, over Linux process descriptors
// (pidfd): a descriptor of the running process that a child may inherit
// (`win::OpenSelfHandle`), starting a program with exactly the descriptors it
// is given (`win::SpawnProcess`), waiting for a process with a time-out and
// its exit code (`win::ChildProcess::Wait`, `win::WaitForProcess`), reading
// another process's memory (`win::ReadRemoteMemory`), the session of a process
// (`win::ProcessIdToSessionId`) and the protected-process query
// (`win::IsProtectedProcess`, never true here).
//
//   win::ChildProcess child;
//   uint32_t error = win::SpawnProcess({"/usr/bin/agent", {"agent", "-v"}, std::nullopt, {{3, pipe_fd}}}, &child);
//   uint32_t code = 0;
//   if (error == 0 && child.Wait(5000, &code) == win::WAIT_OBJECT_0) ...
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace win {

// win::OpenSelfHandle()
//
// A new process descriptor of the calling process, or -1 with the last error
// set. With `inheritable` it stays open across exec, so a child started with
// it (see SpawnOptions::descriptors) can watch this process end; otherwise it
// is close-on-exec. The caller closes it.
int OpenSelfHandle(bool inheritable) noexcept;

// win::OpenProcessDescriptor()
//
// A close-on-exec process descriptor of process `pid`; -1 with
// ERROR_INVALID_PARAMETER when there is no such process, or another error.
int OpenProcessDescriptor(uint32_t pid) noexcept;

// win::WaitForProcess()
//
// Waits up to `timeout_ms` (INFINITE: no limit) for the process of the
// descriptor `pidfd` to end; any process, not only a child. WAIT_OBJECT_0 when
// it has ended, WAIT_TIMEOUT, or WAIT_FAILED with the last error set.
uint32_t WaitForProcess(int pidfd, uint32_t timeout_ms) noexcept;

struct SpawnOptions {
  std::string path;                              // the program to run
  std::vector<std::string> argv;                 // argv[0] included
  std::optional<std::vector<std::string>> env;   // "NAME=value" entries; none: this process's
  std::vector<std::pair<int, int>> descriptors;  // {child's number, this process's descriptor}
};

// win::ChildProcess
//
// A started child, owned: its descriptor is closed, and an unreaped child is
// killed and reaped, on destruction, so no child outlives the object by
// accident. Move-only.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  uint32_t pid() const noexcept { return m_pid; }
  int descriptor() const noexcept { return m_pidfd; }
  bool running() const noexcept { return m_pidfd >= 0 && !m_reaped; }

  // ChildProcess::Wait()
  //
  // Waits up to `timeout_ms` for the child to end. WAIT_OBJECT_0 with the exit
  // code in `*exit_code` (the status passed to exit, or 128 + the signal that
  // killed it, as a shell reports it); the same again on later calls.
  // WAIT_TIMEOUT while it still runs; WAIT_FAILED with the last error.
  uint32_t Wait(uint32_t timeout_ms, uint32_t* exit_code) noexcept;

  // ChildProcess::Terminate()
  //
  // Kills the child (SIGKILL); a Wait then reports 128 + 9. False with the
  // last error when it has been reaped already or the signal fails.
  bool Terminate() noexcept;

  // ChildProcess::Release()
  //
  // Lets the child run on its own: the object forgets it (no kill at
  // destruction) and a detached thread reaps it when it ends. Returns its
  // pid (0 when there was none).
  uint32_t Release() noexcept;

 private:
  friend uint32_t SpawnProcess(const SpawnOptions& options, ChildProcess* out) noexcept;
  void Reset() noexcept;

  uint32_t m_pid = 0;
  int m_pidfd = -1;
  bool m_reaped = false;
  uint32_t m_exitCode = 0;
};

// win::SpawnProcess()
//
// Starts `options.path` with `options.argv` and `options.env`. The child gets
// exactly the descriptors listed in `options.descriptors`, each at its own
// number (the list may move descriptors over each other's numbers), plus
// nothing else: every other descriptor of this process is closed in it, also
// those without close-on-exec. Returns 0 with `*out` holding the child, or a
// Windows error: ERROR_FILE_NOT_FOUND when the program does not exist,
// ERROR_ACCESS_DENIED when it cannot be run, ERROR_INVALID_PARAMETER for an
// empty argv or a bad descriptor, or the translated errno.
uint32_t SpawnProcess(const SpawnOptions& options, ChildProcess* out) noexcept;

// win::ReadRemoteMemory()
//
// Copies `size` bytes at `address` in process `pid` into `buffer`, reporting
// what was copied in `*read` (optional). True when everything was copied;
// false with ERROR_PARTIAL_COPY when the range is only partly or not at all
// readable, ERROR_ACCESS_DENIED when this process may not read that one (the
// kernel's ptrace rule: the same user and a dumpable target, or privilege),
// ERROR_INVALID_PARAMETER when there is no such process.
bool ReadRemoteMemory(uint32_t pid, uint64_t address, void* buffer, size_t size, size_t* read) noexcept;

// win::ProcessIdToSessionId()
//
// The user session of process `pid` into `*session`: the kernel's login
// session id of the process (/proc/<pid>/sessionid), or 0 for a process
// outside any login session (services, containers), as services run in
// session 0 on the original platform. False with ERROR_INVALID_PARAMETER when
// there is no such process or `session` is null.
bool ProcessIdToSessionId(uint32_t pid, uint32_t* session) noexcept;

// win::GetProcessCreationTime()
//
// When process `pid` started, as a FILETIME value (100 ns units after
// 1601-01-01 UTC): the kernel's start of the process after boot, at the
// clock-tick resolution (10 ms), so a process id reused by a later process
// gives another value. False with ERROR_INVALID_PARAMETER when there is no
// such process or `filetime` is null.
bool GetProcessCreationTime(uint32_t pid, uint64_t* filetime) noexcept;

// win::IsProtectedProcess()
//
// Whether `pid` runs as a protected process, whose memory and handles no
// other process may reach. Linux has no such processes: always false.
bool IsProtectedProcess(uint32_t pid) noexcept;

}  // namespace win
