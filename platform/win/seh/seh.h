// platform/win/seh/seh.h
//
// Structured-exception emulation: exception records and pointers,
// `win::RaiseException`, vectored handlers (first and last), thread-local guard
// frames with filters (`win::TryExcept`, the stand-in of a `__try`/`__except`
// block), the unhandled-exception filter, and a signal bridge that turns
// hardware faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP) into exceptions
// with the original platform's codes.
//
//   win::InstallSignalBridge();
//   int32_t r = win::TryExcept([&] { Work(); return 0; },
//                              [](uint32_t code, win::EXCEPTION_POINTERS*) { return Verdict(code); },
//                              [](uint32_t code) { return Failed(code); });
#pragma once

#include <setjmp.h>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <type_traits>
#include <utility>

namespace win {

// Exception codes the emulation produces itself.
inline constexpr uint32_t EXCEPTION_ACCESS_VIOLATION = 0xC0000005;
inline constexpr uint32_t EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D;
inline constexpr uint32_t EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094;
inline constexpr uint32_t EXCEPTION_BREAKPOINT = 0x80000003;
inline constexpr uint32_t EXCEPTION_STACK_OVERFLOW = 0xC00000FD;
inline constexpr uint32_t EXCEPTION_NONCONTINUABLE_EXCEPTION = 0xC0000025;
// A C++ exception that escaped the body of a guard frame.
inline constexpr uint32_t EXCEPTION_CPLUSPLUS = 0xE06D7363;

// ExceptionFlags bit: the exception must not be continued.
inline constexpr uint32_t EXCEPTION_NONCONTINUABLE = 0x1;
inline constexpr uint32_t EXCEPTION_MAXIMUM_PARAMETERS = 15;

// Filter and handler verdicts.
inline constexpr int32_t EXCEPTION_EXECUTE_HANDLER = 1;
inline constexpr int32_t EXCEPTION_CONTINUE_SEARCH = 0;
inline constexpr int32_t EXCEPTION_CONTINUE_EXECUTION = -1;

struct EXCEPTION_RECORD {
  uint32_t ExceptionCode = 0;
  uint32_t ExceptionFlags = 0;
  EXCEPTION_RECORD* ExceptionRecord = nullptr;
  void* ExceptionAddress = nullptr;
  uint32_t NumberParameters = 0;
  uintptr_t ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS] = {};
};

// The machine state of the fault: the signal's ucontext_t for a hardware
// fault, null for a raised exception.
struct CONTEXT {
  void* ucontext = nullptr;
};

struct EXCEPTION_POINTERS {
  EXCEPTION_RECORD* ExceptionRecord = nullptr;
  CONTEXT* ContextRecord = nullptr;
};

using PVECTORED_EXCEPTION_HANDLER = int32_t (*)(EXCEPTION_POINTERS*);
using LPTOP_LEVEL_EXCEPTION_FILTER = int32_t (*)(EXCEPTION_POINTERS*);

// win::RaiseException()
//
// Dispatches an exception with `code`, `flags` and up to
// EXCEPTION_MAXIMUM_PARAMETERS arguments (more are cut) on the calling
// thread: first the vectored handlers, then the thread's guard frames from the
// innermost outward, then the unhandled-exception filter (see Dispatch
// below). Returns only when the exception is continued; continuing an
// exception raised with EXCEPTION_NONCONTINUABLE raises
// EXCEPTION_NONCONTINUABLE_EXCEPTION (itself non-continuable) instead.
void RaiseException(uint32_t code, uint32_t flags, uint32_t argument_count, const uintptr_t* arguments) noexcept;

// win::AddVectoredExceptionHandler()
//
// Registers `handler` to see every exception of the process before any guard
// frame: at the front of the list when `first` is not 0, else at the end. The
// walk stops at the first handler answering EXCEPTION_CONTINUE_EXECUTION (the
// exception is continued); EXCEPTION_CONTINUE_SEARCH goes on. Returns the
// registration's handle (never null unless `handler` is null). Handlers may
// add and remove registrations, their own included, while a walk runs: the
// walk goes on over the list as it was when it began. Thread-safe; not to be
// called from a signal handler.
void* AddVectoredExceptionHandler(uint32_t first, PVECTORED_EXCEPTION_HANDLER handler);

// win::RemoveVectoredExceptionHandler()
//
// Removes the registration; 1 when it was registered, 0 otherwise.
uint32_t RemoveVectoredExceptionHandler(void* handle);

// win::SetUnhandledExceptionFilter()
//
// Sets the process's unhandled-exception filter (null for none) and returns
// the previous one. Async-signal-safe.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) noexcept;

// win::UnhandledExceptionFilter()
//
// What happens to an exception that no guard frame handled: calls the filter
// set by SetUnhandledExceptionFilter and returns its verdict, or
// EXCEPTION_EXECUTE_HANDLER when there is none (the default: the process ends
// with the exception code).
int32_t UnhandledExceptionFilter(EXCEPTION_POINTERS* pointers) noexcept;

// win::ExitStatusOf()
//
// The Linux exit status that stands for ending the process with the 32-bit
// `code`: its low 8 bits, or 255 when those are 0, so that no failure code
// reads as success (0 itself gives 0).
int ExitStatusOf(uint32_t code) noexcept;

// win::TerminateCurrentProcess()
//
// Ends the process at once with ExitStatusOf(code), running no handlers
// (_exit). Async-signal-safe.
[[noreturn]] void TerminateCurrentProcess(uint32_t code) noexcept;

// win::IsDebuggerPresent()
//
// Whether a debugger is attached to this process (a tracer, by
// /proc/self/status). There is no kernel debugger to ask on this platform.
bool IsDebuggerPresent() noexcept;

// win::InstallSignalBridge()
//
// Installs sigaction handlers (SA_SIGINFO | SA_ONSTACK) for SIGSEGV, SIGBUS,
// SIGILL, SIGFPE and SIGTRAP, keeping the previous actions, and gives the
// calling thread an alternate signal stack. A fault becomes an exception:
// SIGSEGV and SIGBUS EXCEPTION_ACCESS_VIOLATION (arguments: 0 read or 1
// write, the faulting address), or EXCEPTION_STACK_OVERFLOW when the address
// lies in the guard area below a known thread stack; SIGILL
// EXCEPTION_ILLEGAL_INSTRUCTION; SIGFPE EXCEPTION_INT_DIVIDE_BY_ZERO; SIGTRAP
// EXCEPTION_BREAKPOINT. A fault that nobody handles is passed to the previous
// action (a previous handler is called, the default action kills the process
// with the signal). Nested installs are counted; true on success.
bool InstallSignalBridge() noexcept;

// win::UninstallSignalBridge()
//
// Undoes one InstallSignalBridge; the last one restores the previous actions.
void UninstallSignalBridge() noexcept;

// win::PrepareThreadForFaults()
//
// Gives the calling thread what fault dispatch needs on it: an alternate
// signal stack (so a stack overflow can still be dispatched) and its stack
// bounds (so a guard-page hit reads as a stack overflow). Done once per
// thread; guard frames call it. False when the stack cannot be allocated.
bool PrepareThreadForFaults() noexcept;

namespace seh_detail {

// One guard frame on the thread's chain. Lives on the stack of TryExcept.
struct GuardFrame {
  GuardFrame* outer = nullptr;
  int32_t (*filter)(void* context, uint32_t code, EXCEPTION_POINTERS* pointers) = nullptr;
  void* filter_context = nullptr;
  sigjmp_buf jump;
  // Set before the jump to the handler: the code of the exception handled.
  volatile uint32_t code = 0;
};

void PushFrame(GuardFrame* frame) noexcept;
void PopFrame(GuardFrame* frame) noexcept;
// Asks `frame`'s filter about a C++ exception that escaped its body.
int32_t FilterEscapedCppException(GuardFrame* frame) noexcept;

}  // namespace seh_detail

// win::TryExcept()
//
// Runs `body()` inside a guard frame. When an exception is dispatched while
// it runs (raised, a hardware fault, or a C++ exception leaving `body`),
// `filter(code, pointers)` decides: EXCEPTION_EXECUTE_HANDLER unwinds to this
// frame and returns `handler(code)`; EXCEPTION_CONTINUE_SEARCH asks the next
// outer frame; EXCEPTION_CONTINUE_EXECUTION resumes where the exception was
// raised. Unwinding to the frame is a siglongjmp: destructors of the frames
// in between do not run (as with structured exceptions in code built
// without asynchronous unwinding). A C++ exception is seen only by the
// filters of the guard frames it leaves, as a non-continuable
// EXCEPTION_CPLUSPLUS with no context record (vectored handlers do not see
// it); when the filter declines it (or asks to continue, which a throw
// cannot), it propagates on as the C++ exception it is. `body` and `handler`
// return the same type.
template <typename Body, typename Filter, typename Handler>
auto TryExcept(Body&& body, Filter&& filter, Handler&& handler) -> decltype(body()) {
  using Result = decltype(body());
  seh_detail::GuardFrame frame;
  // A function or a function object; kept here so the frame can name it.
  using FilterType = std::decay_t<Filter>;
  FilterType local_filter(std::forward<Filter>(filter));
  frame.filter = [](void* context, uint32_t code, EXCEPTION_POINTERS* pointers) -> int32_t {
    return (*static_cast<FilterType*>(context))(code, pointers);
  };
  frame.filter_context = &local_filter;
  // The mask is not saved here (that is a system call per frame): a jump
  // out of a fault's signal handler (for the fault, or for an exception
  // raised while it is dispatched) puts back the mask the faulting code ran
  // with, and a jump that leaves no signal handler leaves the mask as it is.
  if (sigsetjmp(frame.jump, 0) != 0) {
    // The frame was popped by the dispatcher before the jump.
    return handler(frame.code);
  }
  seh_detail::PushFrame(&frame);
  try {
    if constexpr (std::is_void_v<Result>) {
      body();
      seh_detail::PopFrame(&frame);
      return;
    } else {
      Result result = body();
      seh_detail::PopFrame(&frame);
      return result;
    }
  } catch (...) {
    seh_detail::PopFrame(&frame);
    if (seh_detail::FilterEscapedCppException(&frame) == EXCEPTION_EXECUTE_HANDLER) {
      return handler(EXCEPTION_CPLUSPLUS);
    }
    throw;
  }
}

}  // namespace win
