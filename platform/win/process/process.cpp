/*
 * Starts, waits for, ends and inspects processes through Linux process descriptors, /proc and
 * posix_spawn, reporting failures as Win32 error codes. SpawnProcess hands a started child to a
 * ChildProcess, which owns its descriptor: destroying that object kills and reaps a child not yet
 * waited for, while Release lets it run on. Wait reaps the child once and keeps the exit code for
 * later calls. The free functions take a process id or a descriptor and do not own the process.
 */
#include "platform/win/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "platform/win/core/error.h"

extern char** environ;

namespace win {
namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool Fail(uint32_t error) {
  SetLastError(error);
  return false;
}

// Closes the descriptors it holds when it goes out of scope.
struct Descriptors {
  std::vector<int> fds;
  ~Descriptors() {
    for (int fd : fds) ::close(fd);
  }
};

}  // namespace

// The caller owns the returned descriptor and must close it; -1 means failure with the last error
// set.
int OpenSelfHandle(bool inheritable) noexcept {
  const int fd = PidfdOpen(::getpid());
  if (fd < 0) {
    SetLastErrorFromErrno();
    return -1;
  }
  // pidfd_open sets close-on-exec by itself, so an inheritable handle needs that flag cleared.
  if (inheritable && ::fcntl(fd, F_SETFD, 0) != 0) {
    SetLastErrorFromErrno();
    ::close(fd);
    return -1;
  }
  return fd;
}

int OpenProcessDescriptor(uint32_t pid) noexcept {
  // Ids above 0x7FFFFFFF would turn negative as a pid_t, and 0 names no process here.
  if (pid == 0 || pid > 0x7FFFFFFFu) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  const int fd = PidfdOpen(static_cast<pid_t>(pid));
  if (fd < 0) {
    if (errno == ESRCH || errno == EINVAL)
      SetLastError(ERROR_INVALID_PARAMETER);
    else
      SetLastErrorFromErrno();
    return -1;
  }
  return fd;
}

// Waits without reaping: a process descriptor becomes readable when its process ends, so this also
// works for processes that are not children of this one.
uint32_t WaitForProcess(int pidfd, uint32_t timeout_ms) noexcept {
  if (pidfd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  pollfd p{pidfd, POLLIN, 0};
  while (true) {
    // poll takes a signed count, so a value such as 0x80000000 would turn negative and wait for
    // ever; it is capped at the largest int. Only INFINITE becomes -1.
    const int timeout = timeout_ms == INFINITE ? -1 : static_cast<int>(std::min<uint32_t>(timeout_ms, 0x7FFFFFFF));
    const int n = ::poll(&p, 1, timeout);
    if (n > 0) return WAIT_OBJECT_0;
    if (n == 0) return WAIT_TIMEOUT;
    if (errno != EINTR) {
      SetLastErrorFromErrno();
      return WAIT_FAILED;
    }
  }
}

ChildProcess::~ChildProcess() { Reset(); }

// The source is left empty, so its destructor has no descriptor to close and no child to kill.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, 0)),
      m_pidfd(std::exchange(other.m_pidfd, -1)),
      m_reaped(std::exchange(other.m_reaped, false)),
      m_exitCode(std::exchange(other.m_exitCode, 0)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // A child still held here is killed and reaped before the new one is taken over.
    Reset();
    m_pid = std::exchange(other.m_pid, 0);
    m_pidfd = std::exchange(other.m_pidfd, -1);
    m_reaped = std::exchange(other.m_reaped, false);
    m_exitCode = std::exchange(other.m_exitCode, 0);
  }
  return *this;
}

// Gives up the child without killing it and returns its id, or 0 when there is none.
uint32_t ChildProcess::Release() noexcept {
  const uint32_t pid = m_pid;
  if (m_pidfd >= 0 && !m_reaped) {
    // Nobody waits for it any more: a thread of its own reaps it when it ends.
    const int pidfd = m_pidfd;
    // Ownership of the descriptor passes to the thread. Clearing the member first keeps the Reset
    // below from killing the child and closing the descriptor a second time.
    m_pidfd = -1;
    try {
      std::thread([pidfd] {
        siginfo_t info{};
        while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
        }
        ::close(pidfd);
      }).detach();
    } catch (...) {
      ::close(pidfd);  // no thread: it stays a zombie until this process ends
    }
  }
  Reset();
  return pid;
}

// Blocks until a killed child is gone. A child already reaped is neither signalled nor waited for
// again; only its descriptor is closed.
void ChildProcess::Reset() noexcept {
  if (m_pidfd >= 0) {
    if (!m_reaped) {
      ::syscall(SYS_pidfd_send_signal, m_pidfd, SIGKILL, nullptr, 0);
      siginfo_t info{};
      while (::waitid(P_PIDFD, static_cast<id_t>(m_pidfd), &info, WEXITED) != 0 && errno == EINTR) {
      }
    }
    ::close(m_pidfd);
  }
  m_pid = 0;
  m_pidfd = -1;
  m_reaped = false;
  m_exitCode = 0;
}

// exit_code is written only when the result is WAIT_OBJECT_0. Repeated calls after the end return
// the stored code at once, since the system gives a child's status out only once.
uint32_t ChildProcess::Wait(uint32_t timeout_ms, uint32_t* exit_code) noexcept {
  if (m_pidfd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  if (!m_reaped) {
    const uint32_t waited = WaitForProcess(m_pidfd, timeout_ms);
    if (waited != WAIT_OBJECT_0) return waited;
    siginfo_t info{};
    int r = 0;
    while ((r = ::waitid(P_PIDFD, static_cast<id_t>(m_pidfd), &info, WEXITED)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
      SetLastErrorFromErrno();
      return WAIT_FAILED;
    }
    m_reaped = true;
    // A normal exit keeps its own status. An end by signal gives 128 plus the signal number, so a
    // child ended by Terminate, which sends signal 9, reports 137.
    m_exitCode = info.si_code == CLD_EXITED ? static_cast<uint32_t>(info.si_status)
                                            : 128u + static_cast<uint32_t>(info.si_status);
  }
  if (exit_code != nullptr) *exit_code = m_exitCode;
  return WAIT_OBJECT_0;
}

// Only sends the signal and leaves the reaping to Wait or Reset. A child already reaped counts as
// an invalid handle.
bool ChildProcess::Terminate() noexcept {
  if (m_pidfd < 0 || m_reaped) return Fail(ERROR_INVALID_HANDLE);
  if (::syscall(SYS_pidfd_send_signal, m_pidfd, SIGKILL, nullptr, 0) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

// Returns the error code itself and does not rely on the last error. On success a child that *out
// held before is killed by the move assignment; on failure *out is unchanged.
uint32_t SpawnProcess(const SpawnOptions& options, ChildProcess* out) noexcept {
  if (out == nullptr || options.argv.empty() || options.path.empty()) return ERROR_INVALID_PARAMETER;
  try {
    // Copies of the given descriptors above every target number, close-on-exec,
    // so the moves into place cannot overwrite a source still to be moved.
    int highest = 2;
    for (const auto& [target, source] : options.descriptors) {
      if (target < 0 || source < 0) return ERROR_INVALID_PARAMETER;
      highest = std::max(highest, target);
    }
    Descriptors copies;
    for (const auto& entry : options.descriptors) {
      // To swap 3 and 4, highest is 4 and the copies land on 5 or above. Moving 4 onto 3 directly
      // would lose the old 3 before it could be moved to 4.
      const int copy = ::fcntl(entry.second, F_DUPFD_CLOEXEC, highest + 1);
      if (copy < 0) return errno == EBADF ? ERROR_INVALID_PARAMETER : ErrnoToWin32Error(errno);
      copies.fds.push_back(copy);
    }
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return ERROR_NOT_ENOUGH_MEMORY;
    int rc = 0;
    for (size_t i = 0; i < options.descriptors.size() && rc == 0; ++i) {
      // Duplicating onto the target clears close-on-exec there, so the listed descriptor survives
      // into the program while the copy does not.
      rc = posix_spawn_file_actions_adddup2(&actions, copies.fds[i], options.descriptors[i].first);
    }
    // Nothing but the listed descriptors (and 0 to 2 when not listed) reaches
    // the program: inheritable descriptors between 3 and the highest listed
    // number are closed, everything above it too.
    for (int fd = 3; fd <= highest && rc == 0; ++fd) {
      const bool listed = std::any_of(options.descriptors.begin(), options.descriptors.end(),
                                      [fd](const auto& e) { return e.first == fd; });
      // The flags are read in this process. Descriptors already marked close-on-exec need no
      // action, as exec closes them.
      const int flags = ::fcntl(fd, F_GETFD);
      if (!listed && flags >= 0 && (flags & FD_CLOEXEC) == 0) rc = posix_spawn_file_actions_addclose(&actions, fd);
    }
    // Must come after the duplications: the actions run in the order they were added, and this one
    // also closes the copies they read from.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, highest + 1);
    std::vector<char*> argv;
    // The pointers refer to the strings in options, which have to stay alive and unchanged until
    // posix_spawn returns.
    for (const std::string& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // A given but empty list starts the program with no variables at all; without a list it
    // inherits this process's environment.
    if (options.env) {
      for (const std::string& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
    }
    pid_t pid = 0;
    if (rc == 0) {
      rc = ::posix_spawn(&pid, options.path.c_str(), &actions, nullptr, argv.data(),
                         options.env ? envp.data() : environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number as its result, so rc is examined and not errno.
    if (rc != 0) {
      if (rc == ENOENT || rc == ENOTDIR) return ERROR_FILE_NOT_FOUND;
      if (rc == EACCES || rc == EPERM) return ERROR_ACCESS_DENIED;
      return ErrnoToWin32Error(rc);
    }
    // The child cannot be reaped before we open its descriptor, so the id
    // still names it.
    const int pidfd = PidfdOpen(pid);
    if (pidfd < 0) {
      // Saved at once, because kill and waitpid may overwrite errno. The child is then ended and
      // reaped, so a failed call leaves no process behind.
      const int error = errno;
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return ErrnoToWin32Error(error);
    }
    ChildProcess child;
    child.m_pid = static_cast<uint32_t>(pid);
    child.m_pidfd = pidfd;
    *out = std::move(child);
    return ERROR_SUCCESS;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

// *read is kept up to date after each round, so on failure it still tells how many leading bytes
// of the buffer are filled. A size of 0 succeeds before the other arguments are checked.
bool ReadRemoteMemory(uint32_t pid, uint64_t address, void* buffer, size_t size, size_t* read) noexcept {
  if (read != nullptr) *read = 0;
  if (size == 0) return true;
  if (buffer == nullptr || pid == 0 || pid > 0x7FFFFFFFu) return Fail(ERROR_INVALID_PARAMETER);
  size_t done = 0;
  while (done < size) {
    iovec local{static_cast<char*>(buffer) + done, size - done};
    iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address + done)), size - done};
    const ssize_t n = ::process_vm_readv(static_cast<pid_t>(pid), &local, 1, &remote, 1, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      if (read != nullptr) *read = done;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ESRCH) return Fail(ERROR_INVALID_PARAMETER);
    if (n < 0 && errno == EPERM) return Fail(ERROR_ACCESS_DENIED);
    return Fail(ERROR_PARTIAL_COPY);  // EFAULT or nothing more readable
  }
  return true;
}

bool ProcessIdToSessionId(uint32_t pid, uint32_t* session) noexcept {
  if (session == nullptr || pid == 0 || pid > 0x7FFFFFFFu) return Fail(ERROR_INVALID_PARAMETER);
  const std::string path = "/proc/" + std::to_string(pid) + "/sessionid";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Fail(ERROR_INVALID_PARAMETER);
    *session = 0;  // a kernel without login sessions
    return true;
  }
  char text[16] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  // The zeroed array supplies the terminator. A failed or empty read is treated like the all-ones
  // value, and both come out as session 0.
  const unsigned long long id = n > 0 ? std::strtoull(text, nullptr, 10) : 0xFFFFFFFFull;
  *session = id >= 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(id);  // all ones: no login session
  return true;
}

bool IsProtectedProcess(uint32_t /*pid*/) noexcept { return false; }

bool GetProcessCreationTime(uint32_t pid, uint64_t* filetime) noexcept {
  if (filetime == nullptr || pid == 0 || pid > 0x7FFFFFFFu) return Fail(ERROR_INVALID_PARAMETER);
  // Field 22 of the process's stat line: its start in clock ticks after boot.
  // The command name (field 2) may hold blanks and parentheses: the fields
  // are counted after its last ')'.
  char line[1024] = {};
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errno == ENOENT ? ERROR_INVALID_PARAMETER : ErrnoToWin32Error(errno));
  const ssize_t n = ::read(fd, line, sizeof line - 1);
  ::close(fd);
  // For a command named "a) b" the first ')' would end the name too early and shift the fields
  // after it.
  const char* close = n > 0 ? std::strrchr(line, ')') : nullptr;
  if (close == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const char* at = close + 1;
  // at starts on the blank before field 3, and each of the 19 steps moves it one field on, so it
  // ends on the blank before field 22.
  for (int field = 3; field < 22 && at != nullptr; ++field) {
    at = std::strchr(at + 1, ' ');
  }
  if (at == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const unsigned long long ticks = std::strtoull(at + 1, nullptr, 10);
  // The boot time ("btime" of /proc/stat) in seconds after 1970.
  unsigned long long boot = 0;
  // The "e" opens the file close-on-exec, so a program started from another thread meanwhile does
  // not inherit it.
  if (FILE* f = std::fopen("/proc/stat", "re")) {
    char text[256];
    while (std::fgets(text, sizeof text, f) != nullptr) {
      if (std::strncmp(text, "btime ", 6) == 0) boot = std::strtoull(text + 6, nullptr, 10);
    }
    std::fclose(f);
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (boot == 0 || hz <= 0) return Fail(ERROR_NOT_SUPPORTED);
  // With 100 ticks a second one tick is 100000 units of 100 ns, so a start 250 ticks after boot
  // adds 25000000 units, or 2.5 seconds, to the boot time.
  constexpr unsigned long long kEpochDifference = 116444736000000000ull;  // 1601 to 1970 in 100 ns
  *filetime = kEpochDifference + boot * 10000000ull + ticks * (10000000ull / static_cast<unsigned long long>(hz));
  return true;
}

}  // namespace win
