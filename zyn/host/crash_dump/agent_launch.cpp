// zyn/host/crash_dump/agent_launch.cpp
//
// Everything on the launch path runs in memory reserved beforehand and calls
// only async-signal-safe system calls: the agent is started with a raw
// clone (no fork handlers), released by a pipe once this process has allowed
// it to read our memory, and reports a failed exec through a close-on-exec
// pipe.
#include "zyn/host/crash_dump/agent_launch.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "platform/win/core/error.h"
#include "platform/win/file/text.h"
#include "platform/win/process/command_line.h"
#include "platform/win/process/process.h"
#include "zyn/base/format.h"
#include "zyn/base/trace.h"

// Passed to execve as it stands, so the agent starts with this process's environment.
extern char** environ;

namespace zyn::host {
namespace {

#ifndef PIDFD_THREAD
// Headers without the name get the value the kernel gives it, O_EXCL. The flag makes pidfd_open
// accept the id of any thread, not just of a thread-group leader.
constexpr unsigned kPidfdThread = O_EXCL;
#else
constexpr unsigned kPidfdThread = PIDFD_THREAD;
#endif

// Longest replacement of each placeholder: "0x" and 16 hexadecimal digits,
// or the 10 decimal digits of a 32-bit id.
constexpr size_t kLongestHex = 18;
constexpr size_t kLongestDecimal = 10;

struct Placeholder {
  std::u16string_view name;  // between the two "%"
  size_t longest;
};
// The order matters: MatchPlaceholder returns an index into this table, and ExpandAgentCommandLine
// switches on 0, 1 and 2 with skip lengths written for these names.
constexpr Placeholder kPlaceholders[] = {{u"ph", kLongestHex}, {u"pid", kLongestDecimal}, {u"ci", kLongestHex}};

// Stores the low byte first whatever the machine's byte order, so 300 (0x12C) becomes 2C 01 00 00.
void PutU32(uint8_t* at, uint32_t value) noexcept {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
void PutU64(uint8_t* at, uint64_t value) noexcept {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Writes `value` as "0x" and lower-case hexadecimal, or in decimal.
size_t FormatNumber(uint64_t value, bool hex, char16_t* out) noexcept {
  // Digits come out lowest first and are reversed on the way to `out`: 42 in hexadecimal is
  // collected as "a2" and written as "0x2a". `out` must have room for 18 units in hexadecimal;
  // decimal is used just for 32-bit ids, which need 10 at most.
  char16_t digits[20];
  size_t n = 0;
  const unsigned base = hex ? 16 : 10;
  // The body runs once even for 0, which therefore gives "0" or "0x0" and not an empty text.
  do {
    digits[n++] = static_cast<char16_t>(u"0123456789abcdef"[value % base]);
    value /= base;
  } while (value != 0);
  size_t written = 0;
  if (hex) {
    out[written++] = u'0';
    out[written++] = u'x';
  }
  while (n > 0) out[written++] = digits[--n];
  return written;
}

// Finds the placeholder that starts at `text[i]` ("%" name "%"); -1 when none.
int MatchPlaceholder(std::u16string_view text, size_t i) noexcept {
  for (size_t p = 0; p < std::size(kPlaceholders); ++p) {
    const std::u16string_view name = kPlaceholders[p].name;
    // The caller has already seen "%" at `i`; it is not checked again here. The length test comes
    // first because it keeps the index of the closing "%" inside the text.
    if (text.size() - i >= name.size() + 2 && text.substr(i + 1, name.size()) == name &&
        text[i + 1 + name.size()] == u'%') {
      return static_cast<int>(p);
    }
  }
  return -1;
}

// Decodes the code point at text[i] (a lone surrogate stands for itself).
char32_t NextCodePoint(std::u16string_view text, size_t& i) noexcept {
  const char16_t unit = text[i++];
  if (unit >= 0xD800 && unit <= 0xDBFF && i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
    // D83D DE00, for example, gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    const char32_t cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i] - 0xDC00);
    ++i;
    return cp;
  }
  return unit;
}

// Appends bytes to the argument area, checking room.
struct ArgumentWriter {
  // `overflow` stays set once a byte did not fit, so BuildArguments can write everything and check
  // a single time at the end. `used` never passes `capacity`.
  char* out;
  size_t capacity;
  size_t used = 0;
  bool overflow = false;

  void Put(char c) noexcept {
    if (used >= capacity) {
      overflow = true;
      return;
    }
    out[used++] = c;
  }
  void PutCodePoint(char32_t cp) noexcept {
    char bytes[4];
    const size_t n = text::EncodeUtf8(cp, bytes);
    for (size_t k = 0; k < n; ++k) Put(bytes[k]);
  }
};

void CloseFd(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

result_t ErrnoResult(int err) noexcept { return Win32ErrorToResult(win::ErrnoToWin32Error(err)); }

}  // namespace

void CrashInfoBlock::Fill(uint32_t process_id, uint32_t thread_id, uint64_t thread_handle, uint32_t request,
                          const win::EXCEPTION_POINTERS* pointers) noexcept {
  std::memset(bytes, 0, kSize);
  PutU32(bytes + 0, process_id);
  PutU32(bytes + 4, thread_id);
  PutU64(bytes + 8, thread_handle);
  PutU32(bytes + 16, request);
  if (pointers != nullptr) {
    // Only the address is stored. The record must stay in place until the agent has read it, which
    // holds because CallAgent returns after the agent has exited.
    PutU64(bytes + 24, reinterpret_cast<uintptr_t>(pointers));
    if (pointers->ExceptionRecord != nullptr) PutU32(bytes + 32, pointers->ExceptionRecord->ExceptionCode);
  }
}

size_t ExpandedCapacity(std::u16string_view template_text) noexcept {
  // An upper bound, not the exact need: "%pid%" counts 5 + 1 + 10 = 16 units, while its longest
  // expansion takes 11.
  size_t capacity = template_text.size() + 1;
  for (size_t i = 0; i < template_text.size(); ++i) {
    if (template_text[i] != u'%') continue;
    const int p = MatchPlaceholder(template_text, i);
    if (p < 0) continue;
    capacity += kPlaceholders[p].longest;  // the name and its "%" are counted already
    // Moves to the closing "%", and the loop's own step then passes it, so that "%" cannot open
    // another placeholder.
    i += kPlaceholders[p].name.size() + 1;
  }
  return capacity;
}

result_t ExpandAgentCommandLine(std::u16string_view template_text, const AgentValues& values, char16_t* out,
                                size_t capacity, size_t* length) noexcept {
  // Set first, so that a failed expansion reports length 0 even though part of the text may
  // already be in `out`.
  if (length != nullptr) *length = 0;
  if (out == nullptr || capacity == 0) return eOutOfMemory;
  size_t used = 0;
  char16_t number[kLongestHex];
  for (size_t i = 0; i < template_text.size(); ++i) {
    // By default the unit itself is copied; a matched placeholder puts its formatted number here
    // instead.
    const char16_t* piece = &template_text[i];
    size_t piece_size = 1;
    if (template_text[i] == u'%') {
      switch (MatchPlaceholder(template_text, i)) {
        case 0:
          piece_size = FormatNumber(values.process_handle, true, number);
          piece = number;
          // With the loop's step this passes the four units of "%ph%"; "%pid%" needs one more.
          i += 3;
          break;
        case 1:
          piece_size = FormatNumber(values.process_id, false, number);
          piece = number;
          i += 4;
          break;
        case 2:
          // Leaves the switch with the piece still being "%", and the following rounds copy the
          // rest of the name as ordinary text.
          if (values.keep_block) break;
          piece_size = FormatNumber(values.block_address, true, number);
          piece = number;
          i += 3;
          break;
        default:
          break;
      }
    }
    // One unit is held back for the NUL. As `used` never exceeds `capacity - 1`, the subtraction
    // cannot wrap: with capacity 4 and 2 units used, a piece of 2 is refused.
    if (capacity - 1 - used < piece_size) {
      out[used] = u'\0';
      return eOutOfMemory;
    }
    for (size_t k = 0; k < piece_size; ++k) out[used++] = piece[k];
  }
  out[used] = u'\0';
  if (length != nullptr) *length = used;
  return sOk;
}

result_t AgentCommandLine::Reserve(std::u16string_view template_text) noexcept {
  m_units.reset();
  m_arguments.reset();
  m_argv.reset();
  m_scratch.reset();
  m_capacity = m_length = m_argumentsCapacity = m_argvCapacity = m_scratchCapacity = 0;
  try {
    // The template is kept unchanged, since CallAgent compares against it and the trace shows its
    // expansion; only the split copy gets the native program path.
    m_template.assign(template_text);
    m_templateArguments = win::SplitCommandLine(template_text);
    // The program is named by the host's path rule ("\" between folders);
    // the system call takes the native path, made here once. A name that
    // has no native form stays as it is, and its launch fails.
    if (!m_templateArguments.empty()) {
      std::string native;
      if (win::ToNativePath(m_templateArguments[0], &native)) {
        if (std::optional<std::u16string> program = win::Utf8ToUtf16(native)) m_templateArguments[0] = *program;
      }
    }
    // Each expanded unit takes at most 3 UTF-8 bytes (a surrogate pair 4 for
    // its two units), each argument a NUL.
    size_t arguments_capacity = 0;
    // Starts at 1 so that the scratch buffer has room for a NUL even when there are no arguments.
    size_t scratch_capacity = 1;
    for (const std::u16string& argument : m_templateArguments) {
      const size_t expanded = ExpandedCapacity(argument);
      // For the argument "%pid%" this reserves 3 * 16 + 1 = 49 bytes.
      arguments_capacity += 3 * expanded + 1;
      scratch_capacity = std::max(scratch_capacity, expanded);
    }
    m_units = std::make_unique<char16_t[]>(ExpandedCapacity(template_text));
    m_arguments = std::make_unique<char[]>(arguments_capacity);
    // One slot more than there are arguments, for the null pointer that ends the vector.
    m_argv = std::make_unique<char*[]>(m_templateArguments.size() + 1);
    m_scratch = std::make_unique<char16_t[]>(scratch_capacity);
    // The capacities are set after the last allocation, so they never describe a buffer that was
    // not obtained.
    m_capacity = ExpandedCapacity(template_text);
    m_argumentsCapacity = arguments_capacity;
    m_argvCapacity = m_templateArguments.size() + 1;
    m_scratchCapacity = scratch_capacity;
    m_units[0] = u'\0';
    return sOk;
  } catch (...) {
    // Leaves the line empty rather than half prepared: Start recognises the missing buffer and
    // refuses to launch.
    m_units.reset();
    m_arguments.reset();
    m_argv.reset();
    m_scratch.reset();
    m_capacity = m_argumentsCapacity = m_argvCapacity = m_scratchCapacity = 0;
    m_templateArguments.clear();
    m_template.clear();
    return eOutOfMemory;
  }
}

bool AgentCommandLine::BuildArguments(const AgentValues& values) noexcept {
  ArgumentWriter writer{m_arguments.get(), m_argumentsCapacity};
  size_t argc = 0;
  for (const std::u16string& argument : m_templateArguments) {
    size_t length = 0;
    if (ZYN_FAILED(ExpandAgentCommandLine(argument, values, m_scratch.get(), m_scratchCapacity, &length))) {
      return false;
    }
    // The argument begins at the next free byte. The buffer is never reallocated, so pointers
    // stored earlier stay valid.
    m_argv[argc++] = m_arguments.get() + writer.used;
    const std::u16string_view expanded(m_scratch.get(), length);
    for (size_t i = 0; i < expanded.size();) writer.PutCodePoint(NextCodePoint(expanded, i));
    writer.Put('\0');
  }
  m_argv[argc] = nullptr;
  // An empty template yields no program to run and counts as a failure, like an overflow.
  return !writer.overflow && argc > 0;
}

result_t AgentCommandLine::Start(ITracer* tracer, const AgentValues& values, const int* inherit,
                                 size_t inherit_count) noexcept {
  // No buffer means that Reserve was not called or has failed; nothing is allocated here to make
  // up for it.
  if (!m_units) return eOutOfMemory;
  m_length = 0;
  const result_t expanded = ExpandAgentCommandLine(m_template, values, m_units.get(), m_capacity, &m_length);
  if (ZYN_FAILED(expanded)) return expanded;
  const bool built = BuildArguments(values);
  if (tracer != nullptr) {
    ZYN_TRACE(tracer, ITracer::tlINF) << "Going to create dump writer agent, cmd=\"" << Text() << "\"";
  }
  result_t result = sOk;
  // The failure pipe carries the child's errno when exec fails; the release pipe holds the child
  // back until it may read this process. -1 marks an end that is not open, which CloseFd skips.
  int failure_pipe[2] = {-1, -1};
  int release_pipe[2] = {-1, -1};
  if (!built) {
    result = Win32ErrorToResult(win::ERROR_INSUFFICIENT_BUFFER);
  } else if (::pipe2(failure_pipe, O_CLOEXEC) != 0 || ::pipe2(release_pipe, O_CLOEXEC) != 0) {
    result = ErrnoResult(errno);
  } else {
    // A plain fork without the C library's fork handlers, which may take
    // locks the faulting thread holds.
    const long child = ::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (child == 0) {
      ::close(failure_pipe[0]);
      ::close(release_pipe[1]);
      // Done in the child, whose descriptor table is a copy. In this process the descriptors stay
      // close-on-exec, so a program started meanwhile by another thread does not inherit them.
      for (size_t k = 0; k < inherit_count; ++k) ::fcntl(inherit[k], F_SETFD, 0);
      char go = 0;
      // Blocks until the parent writes its byte. The child has closed its own write end, so if the
      // parent dies the read sees end-of-file and does not hang.
      while (::read(release_pipe[0], &go, 1) < 0 && errno == EINTR) {
      }
      ::execve(m_argv[0], m_argv.get(), environ);
      // Saved before the write, which may change errno. The child then leaves by _exit, which runs
      // no exit handlers and flushes no buffers copied from the parent.
      const int err = errno;
      (void)!::write(failure_pipe[1], &err, sizeof err);
      ::_exit(127);
    }
    if (child < 0) {
      result = ErrnoResult(errno);
    } else {
      ::close(failure_pipe[1]);
      // The parent must give up its write end, or the read below would never see end-of-file.
      // Marking it closed keeps the final loop from closing a number that another thread may have
      // reused by then.
      failure_pipe[1] = -1;
      ::close(release_pipe[0]);
      release_pipe[0] = -1;
      // Where the system restricts memory reading to ancestors, name the
      // agent as one allowed to read ours (ignored where no such rule exists).
      ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(child), 0, 0, 0);
      // Sent only after the permission above is in place, so the agent cannot try to read memory
      // too early.
      const char go = 1;
      (void)!::write(release_pipe[1], &go, 1);
      int exec_error = 0;
      ssize_t n;
      // A successful exec closes the child's write end and the read gives 0 bytes; a failed one
      // delivers the whole errno value, such as ENOENT for a missing program.
      while ((n = ::read(failure_pipe[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
      }
      int status = 0;
      // Waits also after a failed exec, so the child is reaped in both cases. The read permission
      // is withdrawn only afterwards and thus covers the agent's whole run.
      while (::waitpid(static_cast<pid_t>(child), &status, 0) < 0 && errno == EINTR) {
      }
      ::prctl(PR_SET_PTRACER, 0, 0, 0, 0);
      if (n == static_cast<ssize_t>(sizeof exec_error)) result = ErrnoResult(exec_error);
    }
  }
  // Shared by all paths: after a failed second pipe2, for instance, just the first pipe has ends
  // to close.
  for (int fd : {failure_pipe[0], failure_pipe[1], release_pipe[0], release_pipe[1]}) CloseFd(fd);
  if (ZYN_FAILED(result) && tracer != nullptr) {
    ZYN_TRACE(tracer, ITracer::tlERR) << "CreateProcess failed, error " << ResultCode(result);
  }
  return result;
}

result_t CallAgent(ITracer* tracer, std::u16string_view template_text, const win::EXCEPTION_POINTERS* pointers,
                   uint32_t request, AgentCommandLine& line) noexcept {
  // A fault can interrupt code that is about to look at errno, so each way out puts the old value
  // back.
  const int saved_errno = errno;
  const pid_t process_id = ::getpid();
  const auto thread_id = static_cast<pid_t>(::syscall(SYS_gettid));
  const int process_handle = static_cast<int>(::syscall(SYS_pidfd_open, process_id, 0u));
  if (process_handle < 0) {
    const result_t r = ErrnoResult(errno);
    errno = saved_errno;
    return r;
  }
  int thread_handle = static_cast<int>(::syscall(SYS_pidfd_open, thread_id, kPidfdThread));
  // Where no descriptor for a thread can be had, the main thread can use one of the process, as
  // both have the same id. On another thread the launch fails. A duplicate is made so that both
  // handles can be closed separately.
  if (thread_handle < 0 && thread_id == process_id)
    thread_handle = static_cast<int>(::fcntl(process_handle, F_DUPFD_CLOEXEC, 0));
  if (thread_handle < 0) {
    const result_t r = ErrnoResult(errno);
    ::close(process_handle);
    errno = saved_errno;
    return r;
  }
  // Lives on this stack frame, which is enough because Start does not return before the agent has
  // exited.
  CrashInfoBlock block;
  block.Fill(static_cast<uint32_t>(process_id), static_cast<uint32_t>(thread_id), static_cast<uint64_t>(thread_handle),
             request, pointers);
  const AgentValues values{static_cast<uint64_t>(process_handle), static_cast<uint32_t>(process_id),
                           reinterpret_cast<uintptr_t>(block.bytes)};
  result_t result = eInvalidArgument;  // a template the line was not reserved for
  // The arguments and buffer sizes were derived from the reserved template, so a different one
  // cannot be launched with this line.
  if (template_text == line.m_template) {
    // The agent finds the process handle's number in "%ph%" and the thread handle's in the block;
    // both must keep the same numbers across exec.
    const int inherit[] = {process_handle, thread_handle};
    // No process here is protected (win::IsProtectedProcess), so the agent
    // always starts as an ordinary process.
    result = win::IsProtectedProcess(static_cast<uint32_t>(process_id))
                 ? Win32ErrorToResult(win::ERROR_NOT_SUPPORTED)
                 : line.Start(tracer, values, inherit, std::size(inherit));
  }
  ::close(thread_handle);
  ::close(process_handle);
  // Restored after the closes, since these can change errno too.
  errno = saved_errno;
  return result;
}

result_t StartAgentForProcess(std::u16string_view command_line, int process_handle, uint32_t process_id,
                              AgentCommandLine& line) noexcept {
  if (command_line != line.m_template) return eInvalidArgument;
  // With `keep_block` set, the block address of 0 is never formatted.
  const AgentValues values{static_cast<uint64_t>(process_handle), process_id, 0, true};
  const int inherit[] = {process_handle};
  return line.Start(nullptr, values, inherit, std::size(inherit));
}

int ProcessIdOfHandle(uint64_t handle) noexcept {
  // A descriptor is an int, so a larger value would be cut by the cast below and could name an
  // unrelated one.
  if (handle > INT32_MAX) return -1;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", static_cast<int>(handle));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[1024];
  ssize_t n;
  while ((n = ::read(fd, text, sizeof text - 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  // The newline in the pattern ties the match to the start of a line, so a longer field name that
  // ends in "Pid:" is not taken.
  const char* line = std::strstr(text, "\nPid:");
  if (line == nullptr) return -1;
  // Skips the five characters "\nPid:"; strtol passes over the blank space after them.
  const long pid = std::strtol(line + 5, nullptr, 10);
  // The kernel shows -1 for a process that has already been reaped and 0 for one outside this pid
  // namespace; both end up as -1.
  return pid > 0 && pid <= INT32_MAX ? static_cast<int>(pid) : -1;
}

}  // namespace zyn::host
