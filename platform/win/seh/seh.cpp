// platform/win/seh/seh.cpp
//
// Dispatch of emulated structured exceptions. The dispatch path (vectored
// handlers, guard frames, unhandled filter, signal bridge) allocates nothing
// and takes no lock, so it may run inside a signal handler: the vectored list
// is an immutable snapshot published through an atomic pointer, guard frames
// live on the stacks of their TryExcept calls, and per-thread state is plain
// initial-exec TLS.
#include "platform/win/seh/seh.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace win {
namespace {

struct VectoredEntry {
  PVECTORED_EXCEPTION_HANDLER handler;
  uintptr_t id;
};

// An immutable list; replaced as a whole on every change.
struct VectoredList {
  std::vector<VectoredEntry> entries;
};

std::atomic<const VectoredList*> g_vectored{nullptr};
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_unhandled_filter{nullptr};

// Guards changes of g_vectored and the list of replaced lists.
std::mutex& VectoredMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// Replaced lists are kept, never freed: a walk in another thread (or in a
// signal handler interrupting this one) may still read one. They stay
// reachable, so leak checkers see no leak; registrations change rarely.
std::vector<std::unique_ptr<VectoredList>>& RetiredLists() {
  static auto* lists = new std::vector<std::unique_ptr<VectoredList>>;
  return *lists;
}

uintptr_t g_next_id = 1;  // guarded by VectoredMutex

void Publish(std::unique_ptr<VectoredList> list) {
  const VectoredList* old = g_vectored.exchange(list.release(), std::memory_order_acq_rel);
  if (old != nullptr) RetiredLists().emplace_back(const_cast<VectoredList*>(old));
}

// Per-thread fault state: plain data, readable from a signal handler.
struct ThreadFaultState {
  seh_detail::GuardFrame* top;
  uintptr_t stack_low;
  uintptr_t stack_high;
  bool prepared;
};
__attribute__((tls_model("initial-exec"))) thread_local ThreadFaultState t_state = {};

// Frees the alternate stack this thread installed, at thread exit (normal
// context only; never touched by the signal path).
constexpr size_t kAltStackSize = 256 * 1024;
constexpr size_t kEnoughAltStack = 64 * 1024;
// Addresses this far below a stack's lowest address count as guard hits.
constexpr uintptr_t kGuardSpan = 64 * 1024;

struct AltStackOwner {
  void* stack = nullptr;
  ~AltStackOwner() {
    if (stack == nullptr) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == stack) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
      munmap(stack, kAltStackSize);
    }
    // Otherwise someone replaced it and took it over; leave it alone.
  }
};
thread_local AltStackOwner t_alt_stack;

// The signal bridge's saved actions.
constexpr int kBridgedSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
struct SavedAction {
  int signal;
  struct sigaction action;
};
SavedAction g_previous[std::size(kBridgedSignals)];
int g_bridge_installs = 0;  // guarded by BridgeMutex
std::mutex& BridgeMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

void WriteAll(const char* text, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(STDERR_FILENO, text, size);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    text += n;
    size -= static_cast<size_t>(n);
  }
}

void WriteUnhandledLine(uint32_t code) {
  char line[] = "unhandled exception 0x00000000\n";
  constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) line[22 + i] = kDigits[(code >> (28 - 4 * i)) & 0xF];
  WriteAll(line, sizeof line - 1);
}

// Outcome of a dispatch that did not unwind to a guard frame.
enum class Outcome { kContinue, kUnhandledEnd, kUnhandledPass };

Outcome Dispatch(EXCEPTION_POINTERS* pointers) {
  const uint32_t code = pointers->ExceptionRecord->ExceptionCode;
  if (const VectoredList* list = g_vectored.load(std::memory_order_acquire)) {
    for (const VectoredEntry& entry : list->entries) {
      if (entry.handler(pointers) == EXCEPTION_CONTINUE_EXECUTION) return Outcome::kContinue;
    }
  }
  for (seh_detail::GuardFrame* frame = t_state.top; frame != nullptr; frame = frame->outer) {
    const int32_t verdict = frame->filter(frame->filter_context, code, pointers);
    if (verdict == EXCEPTION_EXECUTE_HANDLER) {
      t_state.top = frame->outer;
      frame->code = code;
      // Leaving a signal handler by a jump keeps the handler's mask (the
      // fault's signal blocked), and guard frames do not save one: put back
      // the mask of the code that faulted.
      if (pointers->ContextRecord != nullptr && pointers->ContextRecord->ucontext != nullptr) {
        pthread_sigmask(SIG_SETMASK, &static_cast<ucontext_t*>(pointers->ContextRecord->ucontext)->uc_sigmask, nullptr);
      }
      siglongjmp(frame->jump, 1);
    }
    if (verdict == EXCEPTION_CONTINUE_EXECUTION) return Outcome::kContinue;
  }
  switch (UnhandledExceptionFilter(pointers)) {
    case EXCEPTION_CONTINUE_EXECUTION:
      return Outcome::kContinue;
    case EXCEPTION_CONTINUE_SEARCH:
      return Outcome::kUnhandledPass;
    default:
      return Outcome::kUnhandledEnd;
  }
}

// Dispatches a raised exception; returns when it is continued.
void DispatchRaised(EXCEPTION_RECORD* record) {
  EXCEPTION_POINTERS pointers{record, nullptr};
  const Outcome outcome = Dispatch(&pointers);
  if (outcome != Outcome::kContinue) {
    WriteUnhandledLine(record->ExceptionCode);
    TerminateCurrentProcess(record->ExceptionCode);
  }
  if ((record->ExceptionFlags & EXCEPTION_NONCONTINUABLE) != 0) {
    if (record->ExceptionCode == EXCEPTION_NONCONTINUABLE_EXCEPTION) {
      // Continuing the report of a continued non-continuable exception again
      // would loop for ever.
      WriteUnhandledLine(record->ExceptionCode);
      TerminateCurrentProcess(record->ExceptionCode);
    }
    EXCEPTION_RECORD nested{};
    nested.ExceptionCode = EXCEPTION_NONCONTINUABLE_EXCEPTION;
    nested.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    nested.ExceptionRecord = record;
    nested.ExceptionAddress = record->ExceptionAddress;
    DispatchRaised(&nested);
  }
}

void* InstructionPointer(void* ucontext) {
  auto* uc = static_cast<ucontext_t*>(ucontext);
#if defined(__x86_64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return nullptr;
#endif
}

uintptr_t IsWriteFault(void* ucontext) {
#if defined(__x86_64__)
  auto* uc = static_cast<ucontext_t*>(ucontext);
  return (uc->uc_mcontext.gregs[REG_ERR] & 0x2) != 0 ? 1 : 0;
#else
  (void)ucontext;
  return 0;
#endif
}

bool IsGuardHit(uintptr_t address) {
  const ThreadFaultState& state = t_state;
  if (!state.prepared || state.stack_low == 0) return false;
  return address < state.stack_low + 4096 && address + kGuardSpan >= state.stack_low;
}

void PassToPrevious(int signal, siginfo_t* info, void* ucontext) {
  for (const SavedAction& saved : g_previous) {
    if (saved.signal != signal) continue;
    const struct sigaction& old = saved.action;
    if ((old.sa_flags & SA_SIGINFO) != 0 && old.sa_sigaction != nullptr) {
      old.sa_sigaction(signal, info, ucontext);
      return;
    }
    if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
      old.sa_handler(signal);
      return;
    }
  }
  // Default action: die of the signal. A fault re-executes its instruction;
  // a trap or a sent signal is raised again, to arrive once we return.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  raise(signal);
}

void OnFault(int signal, siginfo_t* info, void* ucontext) {
  const int saved_errno = errno;
  EXCEPTION_RECORD record{};
  CONTEXT context{ucontext};
  record.ExceptionAddress = InstructionPointer(ucontext);
  switch (signal) {
    case SIGSEGV:
    case SIGBUS: {
      const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
      record.ExceptionCode = IsGuardHit(address) ? EXCEPTION_STACK_OVERFLOW : EXCEPTION_ACCESS_VIOLATION;
      record.NumberParameters = 2;
      record.ExceptionInformation[0] = IsWriteFault(ucontext);
      record.ExceptionInformation[1] = address;
      break;
    }
    case SIGILL:
      record.ExceptionCode = EXCEPTION_ILLEGAL_INSTRUCTION;
      break;
    case SIGFPE:
      record.ExceptionCode = EXCEPTION_INT_DIVIDE_BY_ZERO;
      break;
    default:
      record.ExceptionCode = EXCEPTION_BREAKPOINT;
      break;
  }
  EXCEPTION_POINTERS pointers{&record, &context};
  if (Dispatch(&pointers) == Outcome::kContinue) {
    errno = saved_errno;
    return;
  }
  PassToPrevious(signal, info, ucontext);
  errno = saved_errno;
}

}  // namespace

void RaiseException(uint32_t code, uint32_t flags, uint32_t argument_count, const uintptr_t* arguments) noexcept {
  EXCEPTION_RECORD record{};
  record.ExceptionCode = code;
  record.ExceptionFlags = flags & EXCEPTION_NONCONTINUABLE;
  record.ExceptionAddress = __builtin_return_address(0);
  record.NumberParameters = std::min(argument_count, EXCEPTION_MAXIMUM_PARAMETERS);
  if (arguments != nullptr)
    std::copy_n(arguments, record.NumberParameters, record.ExceptionInformation);
  else
    record.NumberParameters = 0;
  DispatchRaised(&record);
}

void* AddVectoredExceptionHandler(uint32_t first, PVECTORED_EXCEPTION_HANDLER handler) {
  if (handler == nullptr) return nullptr;
  std::lock_guard lock(VectoredMutex());
  auto list = std::make_unique<VectoredList>();
  if (const VectoredList* current = g_vectored.load(std::memory_order_acquire)) list->entries = current->entries;
  const VectoredEntry entry{handler, g_next_id++};
  if (first != 0)
    list->entries.insert(list->entries.begin(), entry);
  else
    list->entries.push_back(entry);
  Publish(std::move(list));
  return reinterpret_cast<void*>(entry.id);
}

uint32_t RemoveVectoredExceptionHandler(void* handle) {
  std::lock_guard lock(VectoredMutex());
  const VectoredList* current = g_vectored.load(std::memory_order_acquire);
  if (current == nullptr) return 0;
  const auto id = reinterpret_cast<uintptr_t>(handle);
  auto found = std::find_if(current->entries.begin(), current->entries.end(),
                            [id](const VectoredEntry& e) { return e.id == id; });
  if (found == current->entries.end()) return 0;
  auto list = std::make_unique<VectoredList>();
  list->entries = current->entries;
  list->entries.erase(list->entries.begin() + (found - current->entries.begin()));
  Publish(std::move(list));
  return 1;
}

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) noexcept {
  return g_unhandled_filter.exchange(filter, std::memory_order_acq_rel);
}

int32_t UnhandledExceptionFilter(EXCEPTION_POINTERS* pointers) noexcept {
  if (LPTOP_LEVEL_EXCEPTION_FILTER filter = g_unhandled_filter.load(std::memory_order_acquire)) {
    return filter(pointers);
  }
  return EXCEPTION_EXECUTE_HANDLER;
}

int ExitStatusOf(uint32_t code) noexcept {
  if (code == 0) return 0;
  const int low = static_cast<int>(code & 0xFF);
  return low != 0 ? low : 255;
}

void TerminateCurrentProcess(uint32_t code) noexcept { ::_exit(ExitStatusOf(code)); }

bool IsDebuggerPresent() noexcept {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[4096];
  size_t used = 0;
  ssize_t n;
  while (used < sizeof text - 1 &&
         ((n = ::read(fd, text + used, sizeof text - 1 - used)) > 0 || (n < 0 && errno == EINTR))) {
    if (n > 0) used += static_cast<size_t>(n);
  }
  ::close(fd);
  text[used] = '\0';
  const char* line = std::strstr(text, "\nTracerPid:");
  return line != nullptr && std::strtol(line + 11, nullptr, 10) != 0;
}

bool PrepareThreadForFaults() noexcept {
  if (t_state.prepared) return true;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    void* low = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attributes, &low, &size) == 0) {
      t_state.stack_low = reinterpret_cast<uintptr_t>(low);
      t_state.stack_high = t_state.stack_low + size;
    }
    pthread_attr_destroy(&attributes);
  }
  stack_t current{};
  const bool has_stack =
      sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 && current.ss_size >= kEnoughAltStack;
  if (!has_stack) {
    void* stack = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) return false;
    stack_t alt{};
    alt.ss_sp = stack;
    alt.ss_size = kAltStackSize;
    if (sigaltstack(&alt, nullptr) != 0) {
      munmap(stack, kAltStackSize);
      return false;
    }
    t_alt_stack.stack = stack;
  }
  t_state.prepared = true;
  return true;
}

bool InstallSignalBridge() noexcept {
  std::lock_guard lock(BridgeMutex());
  if (!PrepareThreadForFaults()) return false;
  if (g_bridge_installs++ > 0) return true;
  struct sigaction action {};
  action.sa_sigaction = OnFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kBridgedSignals); ++i) {
    g_previous[i].signal = kBridgedSignals[i];
    sigaction(kBridgedSignals[i], &action, &g_previous[i].action);
  }
  return true;
}

void UninstallSignalBridge() noexcept {
  std::lock_guard lock(BridgeMutex());
  if (g_bridge_installs == 0 || --g_bridge_installs > 0) return;
  for (const SavedAction& saved : g_previous) sigaction(saved.signal, &saved.action, nullptr);
}

namespace seh_detail {

void PushFrame(GuardFrame* frame) noexcept {
  PrepareThreadForFaults();
  frame->outer = t_state.top;
  t_state.top = frame;
}

void PopFrame(GuardFrame* frame) noexcept {
  // Frames unwind in order; a frame already removed by a jump to an outer
  // frame is not on the chain any more.
  for (GuardFrame* f = t_state.top; f != nullptr; f = f->outer) {
    if (f == frame) {
      t_state.top = frame->outer;
      return;
    }
  }
}

int32_t FilterEscapedCppException(GuardFrame* frame) noexcept {
  EXCEPTION_RECORD record{};
  record.ExceptionCode = EXCEPTION_CPLUSPLUS;
  record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  EXCEPTION_POINTERS pointers{&record, nullptr};
  try {
    return frame->filter(frame->filter_context, EXCEPTION_CPLUSPLUS, &pointers);
  } catch (...) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
}

}  // namespace seh_detail
}  // namespace win
