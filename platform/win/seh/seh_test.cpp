// platform/win/seh/seh_test.cpp
#include "platform/win/seh/seh.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>

#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using win::EXCEPTION_POINTERS;

constexpr uint32_t kCode = 0x42849FD0;

int32_t Raise(uint32_t code, uint32_t flags = 0) {
  win::RaiseException(code, flags, 0, nullptr);
  return 0;  // continued
}

TEST(TryExcept, FilterVerdictsDecideWhatRuns) {
  struct Row {
    const char* name;
    int32_t inner;
    int32_t outer;
    int32_t expected;  // 0 body continued, 1 inner handler, 2 outer handler
  };
  constexpr Row kRows[] = {
      {"inner executes", win::EXCEPTION_EXECUTE_HANDLER, win::EXCEPTION_EXECUTE_HANDLER, 1},
      {"inner passes, outer executes", win::EXCEPTION_CONTINUE_SEARCH, win::EXCEPTION_EXECUTE_HANDLER, 2},
      {"inner continues", win::EXCEPTION_CONTINUE_EXECUTION, win::EXCEPTION_EXECUTE_HANDLER, 0},
      {"inner passes, outer continues", win::EXCEPTION_CONTINUE_SEARCH, win::EXCEPTION_CONTINUE_EXECUTION, 0},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    std::vector<uint32_t> seen;
    const int32_t result = win::TryExcept(
        [&] {
          return win::TryExcept([&] { return Raise(kCode); },
                                [&](uint32_t code, EXCEPTION_POINTERS* p) {
                                  seen.push_back(code);
                                  EXPECT_EQ(p->ExceptionRecord->ExceptionCode, code);
                                  return row.inner;
                                },
                                [](uint32_t code) { return code == kCode ? 1 : -1; });
        },
        [&](uint32_t code, EXCEPTION_POINTERS*) {
          seen.push_back(code);
          return row.outer;
        },
        [](uint32_t code) { return code == kCode ? 2 : -1; });
    EXPECT_EQ(result, row.expected);
    EXPECT_EQ(seen.size(), row.inner == win::EXCEPTION_CONTINUE_SEARCH ? 2u : 1u);
  }
}

TEST(TryExcept, ContinuingANonContinuableRaisesAnother) {
  std::vector<uint32_t> seen;
  const int32_t result = win::TryExcept([&] { return Raise(kCode, win::EXCEPTION_NONCONTINUABLE); },
                                        [&](uint32_t code, EXCEPTION_POINTERS* p) {
                                          seen.push_back(code);
                                          if (code == win::EXCEPTION_NONCONTINUABLE_EXCEPTION) {
                                            EXPECT_EQ(p->ExceptionRecord->ExceptionRecord->ExceptionCode, kCode);
                                            return win::EXCEPTION_EXECUTE_HANDLER;
                                          }
                                          return win::EXCEPTION_CONTINUE_EXECUTION;
                                        },
                                        [](uint32_t code) { return static_cast<int32_t>(code); });
  EXPECT_EQ(static_cast<uint32_t>(result), win::EXCEPTION_NONCONTINUABLE_EXCEPTION);
  EXPECT_EQ(seen, (std::vector<uint32_t>{kCode, win::EXCEPTION_NONCONTINUABLE_EXCEPTION}));
}

TEST(RaiseException, CarriesAtMostFifteenArguments) {
  uintptr_t arguments[20];
  for (uintptr_t i = 0; i < 20; ++i) arguments[i] = 100 + i;
  win::TryExcept(
      [&] {
        win::RaiseException(kCode, 0, 20, arguments);
        ADD_FAILURE() << "continued";
      },
      [](uint32_t, EXCEPTION_POINTERS* p) {
        EXPECT_EQ(p->ExceptionRecord->NumberParameters, win::EXCEPTION_MAXIMUM_PARAMETERS);
        EXPECT_EQ(p->ExceptionRecord->ExceptionInformation[14], 114u);
        EXPECT_EQ(p->ContextRecord, nullptr);
        return win::EXCEPTION_EXECUTE_HANDLER;
      },
      [](uint32_t) {});
}

TEST(TryExcept, CppExceptionLeavingTheBodyIsSeenAsCppCode) {
  uint32_t seen = 0;
  EXPECT_EQ(win::TryExcept([]() -> int { throw std::runtime_error("x"); },
                           [&](uint32_t code, EXCEPTION_POINTERS* p) {
                             seen = code;
                             EXPECT_NE(p->ExceptionRecord->ExceptionFlags & win::EXCEPTION_NONCONTINUABLE, 0u);
                             return win::EXCEPTION_EXECUTE_HANDLER;
                           },
                           [](uint32_t code) { return static_cast<int>(code & 0xFF); }),
            0x63);
  EXPECT_EQ(seen, win::EXCEPTION_CPLUSPLUS);

  // Declined (or "continued"): it goes on as the C++ exception it is.
  for (int32_t verdict : {win::EXCEPTION_CONTINUE_SEARCH, win::EXCEPTION_CONTINUE_EXECUTION}) {
    EXPECT_THROW(win::TryExcept([]() -> int { throw std::runtime_error("x"); },
                                [=](uint32_t, EXCEPTION_POINTERS*) { return verdict; }, [](uint32_t) { return 1; }),
                 std::runtime_error);
  }
}

// Vectored handlers record their calls here; they are plain functions.
std::vector<std::string>* g_calls = nullptr;
void* g_self_removing = nullptr;

int32_t FirstHandler(EXCEPTION_POINTERS*) {
  g_calls->push_back("first");
  return win::EXCEPTION_CONTINUE_SEARCH;
}
int32_t LastHandler(EXCEPTION_POINTERS*) {
  g_calls->push_back("last");
  return win::EXCEPTION_CONTINUE_SEARCH;
}
int32_t SelfRemovingHandler(EXCEPTION_POINTERS*) {
  g_calls->push_back("self-removing");
  EXPECT_EQ(win::RemoveVectoredExceptionHandler(g_self_removing), 1u);
  return win::EXCEPTION_CONTINUE_SEARCH;
}
int32_t ContinuingHandler(EXCEPTION_POINTERS* p) {
  g_calls->push_back("continue");
  return p->ExceptionRecord->ExceptionCode == kCode ? win::EXCEPTION_CONTINUE_EXECUTION
                                                    : win::EXCEPTION_CONTINUE_SEARCH;
}

TEST(VectoredHandlers, RunFirstInOrderAndSurviveRemovalMidWalk) {
  std::vector<std::string> calls;
  g_calls = &calls;
  void* last = win::AddVectoredExceptionHandler(0, LastHandler);
  g_self_removing = win::AddVectoredExceptionHandler(0, SelfRemovingHandler);
  void* first = win::AddVectoredExceptionHandler(1, FirstHandler);
  auto raise_once = [&] {
    calls.clear();
    win::TryExcept([] { Raise(kCode); },
                   [&](uint32_t, EXCEPTION_POINTERS*) {
                     calls.push_back("frame");
                     return win::EXCEPTION_EXECUTE_HANDLER;
                   },
                   [](uint32_t) {});
  };
  raise_once();
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "last", "self-removing", "frame"}));
  raise_once();
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "last", "frame"}));

  void* continuing = win::AddVectoredExceptionHandler(1, ContinuingHandler);
  calls.clear();
  EXPECT_EQ(Raise(kCode), 0);  // continued by the vectored handler: no frame, no filter
  EXPECT_EQ(calls, (std::vector<std::string>{"continue"}));

  for (void* handle : {continuing, first, last}) EXPECT_EQ(win::RemoveVectoredExceptionHandler(handle), 1u);
  EXPECT_EQ(win::RemoveVectoredExceptionHandler(first), 0u);
  EXPECT_EQ(win::AddVectoredExceptionHandler(0, nullptr), nullptr);
  g_calls = nullptr;
}

int32_t ContinueEverything(EXCEPTION_POINTERS*) { return win::EXCEPTION_CONTINUE_EXECUTION; }

TEST(UnhandledFilter, ContinuesOrEndsTheProcessWithTheCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto previous = win::SetUnhandledExceptionFilter(ContinueEverything);
  EXPECT_EQ(Raise(kCode), 0);
  EXPECT_EQ(win::SetUnhandledExceptionFilter(previous), ContinueEverything);
  EXPECT_EXIT(Raise(0xE0000042), testing::ExitedWithCode(0x42), "unhandled exception 0xe0000042");
  EXPECT_EXIT(Raise(0xE0000100), testing::ExitedWithCode(255), "");
  EXPECT_EQ(win::ExitStatusOf(0), 0);
}

TEST(IsDebuggerPresent, FalseWhenNothingTraces) {
  // Tests do not run under a debugger in CI.
  EXPECT_FALSE(win::IsDebuggerPresent());
}

class SignalBridge : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(win::InstallSignalBridge()); }
  void TearDown() override { win::UninstallSignalBridge(); }

  // Runs `fault` in a guard frame that executes the handler; returns the
  // exception record the filter saw.
  template <typename Fault>
  static win::EXCEPTION_RECORD Catch(Fault fault) {
    static win::EXCEPTION_RECORD seen;
    seen = {};
    win::TryExcept(
        fault,
        [](uint32_t, EXCEPTION_POINTERS* p) {
          seen = *p->ExceptionRecord;
          EXPECT_NE(p->ContextRecord, nullptr);
          return win::EXCEPTION_EXECUTE_HANDLER;
        },
        [](uint32_t) {});
    return seen;
  }
};

volatile int* volatile g_null = nullptr;
volatile int g_zero = 0;

// The faults themselves, out of the undefined-behaviour checker's sight: the
// point is that the hardware faults.
__attribute__((no_sanitize("undefined"))) void ReadNull() { (void)*g_null; }
__attribute__((no_sanitize("undefined"))) void WriteAt16() {
  volatile uintptr_t address = 16;
  *reinterpret_cast<volatile int*>(address) = 1;
}
__attribute__((no_sanitize("undefined"))) void DivideByZero() { g_zero = 7 / g_zero; }

TEST_F(SignalBridge, MapsFaultsToExceptionCodes) {
  win::EXCEPTION_RECORD read = Catch(ReadNull);
  EXPECT_EQ(read.ExceptionCode, win::EXCEPTION_ACCESS_VIOLATION);
  ASSERT_EQ(read.NumberParameters, 2u);
  EXPECT_EQ(read.ExceptionInformation[0], 0u);
  EXPECT_EQ(read.ExceptionInformation[1], 0u);
  EXPECT_NE(read.ExceptionAddress, nullptr);

  win::EXCEPTION_RECORD write = Catch(WriteAt16);
  EXPECT_EQ(write.ExceptionCode, win::EXCEPTION_ACCESS_VIOLATION);
#if defined(__x86_64__)
  EXPECT_EQ(write.ExceptionInformation[0], 1u);
#endif
  EXPECT_EQ(write.ExceptionInformation[1], 16u);

  EXPECT_EQ(Catch(DivideByZero).ExceptionCode, win::EXCEPTION_INT_DIVIDE_BY_ZERO);
  EXPECT_EQ(Catch([] { __builtin_trap(); }).ExceptionCode, win::EXCEPTION_ILLEGAL_INSTRUCTION);
  EXPECT_EQ(Catch([] { raise(SIGTRAP); }).ExceptionCode, win::EXCEPTION_BREAKPOINT);
  EXPECT_EQ(Catch([] { raise(SIGBUS); }).ExceptionCode, win::EXCEPTION_ACCESS_VIOLATION);
}

// After a handled exception the thread runs with the signal mask it had in
// the guarded code: the fault's own signal is unblocked again (or the next
// such fault would kill the process), a signal the code had blocked stays
// blocked.
TEST_F(SignalBridge, HandledExceptionLeavesTheSignalMaskAsItWas) {
  struct Case {
    const char* name;
    void (*fault)();
    int signal;
  };
  const Case cases[] = {
      {"read of null", ReadNull, SIGSEGV},
      {"write at 16", WriteAt16, SIGSEGV},
      {"divide by zero", DivideByZero, SIGFPE},
      {"trap", [] { __builtin_trap(); }, SIGILL},
      {"breakpoint", [] { raise(SIGTRAP); }, SIGTRAP},
  };
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 2; ++round) {  // the second one is still caught
      Catch(c.fault);
      sigset_t now;
      ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &now), 0);
      EXPECT_EQ(sigismember(&now, c.signal), 0);
      EXPECT_EQ(sigismember(&now, SIGUSR1), 1);
    }
  }
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
}

// Inner filters of the ways out of a fault's dispatch below; each passes the
// fault on to the outer frame after doing its part.
int32_t FilterRaises(uint32_t code, EXCEPTION_POINTERS*) {
  if (code == win::EXCEPTION_ACCESS_VIOLATION) Raise(kCode);
  return win::EXCEPTION_CONTINUE_SEARCH;
}
int32_t FilterFaults(uint32_t code, EXCEPTION_POINTERS*) {
  if (code == win::EXCEPTION_ACCESS_VIOLATION) DivideByZero();
  return win::EXCEPTION_CONTINUE_SEARCH;
}
int32_t FilterRaisesAndCatches(uint32_t code, EXCEPTION_POINTERS*) {
  if (code == win::EXCEPTION_ACCESS_VIOLATION) {
    win::TryExcept([] { Raise(kCode); },
                   [](uint32_t, EXCEPTION_POINTERS*) { return win::EXCEPTION_EXECUTE_HANDLER; }, [](uint32_t) {});
  }
  return win::EXCEPTION_CONTINUE_SEARCH;
}
int32_t FilterFaultsAndCatches(uint32_t code, EXCEPTION_POINTERS*) {
  if (code == win::EXCEPTION_ACCESS_VIOLATION) {
    win::TryExcept(DivideByZero, [](uint32_t, EXCEPTION_POINTERS*) { return win::EXCEPTION_EXECUTE_HANDLER; },
                   [](uint32_t) {});
  }
  return win::EXCEPTION_CONTINUE_SEARCH;
}
int32_t FilterPasses(uint32_t, EXCEPTION_POINTERS*) { return win::EXCEPTION_CONTINUE_SEARCH; }
int32_t VectoredRaises(EXCEPTION_POINTERS* p) {
  if (p->ExceptionRecord->ExceptionCode == win::EXCEPTION_ACCESS_VIOLATION) Raise(kCode);
  return win::EXCEPTION_CONTINUE_SEARCH;
}

#if defined(__SANITIZE_THREAD__)
// The thread checker runs signal handlers with every signal blocked: a
// second fault in a filter kills the process there.
constexpr bool kSecondFaultReachesAFilter = false;
#else
constexpr bool kSecondFaultReachesAFilter = true;
#endif

bool SameMask(const sigset_t& a, const sigset_t& b) {
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&a, signal) != sigismember(&b, signal)) return false;
  }
  return true;
}

// A read of null in an inner frame whose dispatch ends in a jump to an outer
// frame by way of a second exception (raised by a filter or a vectored
// handler, or a second fault in a filter) leaves the thread with the mask it
// had before: the fault's signal unblocked, so the next fault is caught too.
// Exceptions a filter handles in frames of its own leave the fault's
// dispatch to go on as before.
TEST_F(SignalBridge, JumpOutOfAFaultByAnotherExceptionRestoresTheMask) {
  struct Case {
    const char* name;
    int32_t (*inner_filter)(uint32_t, EXCEPTION_POINTERS*);
    win::PVECTORED_EXCEPTION_HANDLER vectored;
    uint32_t caught;    // the code the outer frame handles
    bool second_fault;  // a filter faults too
  };
  const Case cases[] = {
      {"filter raises", FilterRaises, nullptr, kCode, false},
      {"vectored handler raises", FilterPasses, VectoredRaises, kCode, false},
      {"filter faults", FilterFaults, nullptr, win::EXCEPTION_INT_DIVIDE_BY_ZERO, true},
      {"filter raises and catches", FilterRaisesAndCatches, nullptr, win::EXCEPTION_ACCESS_VIOLATION, false},
      {"filter faults and catches", FilterFaultsAndCatches, nullptr, win::EXCEPTION_ACCESS_VIOLATION, true},
  };
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  sigset_t expected;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &expected), 0);
  static int32_t (*inner_filter)(uint32_t, EXCEPTION_POINTERS*) = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.second_fault && !kSecondFaultReachesAFilter) continue;
    inner_filter = c.inner_filter;
    void* vectored = c.vectored != nullptr ? win::AddVectoredExceptionHandler(1, c.vectored) : nullptr;
    const uint32_t caught = win::TryExcept(
        [] {
          return win::TryExcept(
              [] {
                ReadNull();
                return 0u;
              },
              [](uint32_t code, EXCEPTION_POINTERS* p) { return inner_filter(code, p); },
              [](uint32_t code) { return ~code; });
        },
        [](uint32_t, EXCEPTION_POINTERS*) { return win::EXCEPTION_EXECUTE_HANDLER; }, [](uint32_t code) { return code; });
    if (vectored != nullptr) {
      EXPECT_EQ(win::RemoveVectoredExceptionHandler(vectored), 1u);
    }
    EXPECT_EQ(caught, c.caught);
    sigset_t now;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &now), 0);
    const bool as_before = SameMask(now, expected);
    EXPECT_TRUE(as_before) << "SIGSEGV blocked " << sigismember(&now, SIGSEGV) << ", SIGFPE blocked "
                           << sigismember(&now, SIGFPE);
    if (!as_before) {
      // With the fault's signal blocked the next fault would kill the process.
      ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &expected, nullptr), 0);
      continue;
    }
    EXPECT_EQ(Catch(ReadNull).ExceptionCode, win::EXCEPTION_ACCESS_VIOLATION);
  }
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
}

// Recurses until the stack runs out; the frames cannot be folded away.
volatile bool g_keep_going = true;
int Recurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  return (g_keep_going ? Recurse(depth + 1) : 0) + pad[0];
}

TEST_F(SignalBridge, GuardPageHitIsAStackOverflow) {
  uint32_t code = 0;
  std::thread([&] {
    win::TryExcept([] { Recurse(0); }, [](uint32_t, EXCEPTION_POINTERS*) { return win::EXCEPTION_EXECUTE_HANDLER; },
                   [&](uint32_t c) { code = c; });
  }).join();
  EXPECT_EQ(code, win::EXCEPTION_STACK_OVERFLOW);
}

TEST_F(SignalBridge, UnhandledFaultGoesToThePreviousAction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Killed by the signal, or ended by a sanitizer's own fault handler.
  auto died_of_fault = [](int status) {
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
  };
  EXPECT_EXIT(ReadNull(), died_of_fault, "");
  // A continue verdict resumes the faulting code after the filter moved on.
  static int calls = 0;
  calls = 0;
  EXPECT_EQ(win::TryExcept(
                [] {
                  raise(SIGTRAP);
                  return calls;
                },
                [](uint32_t, EXCEPTION_POINTERS*) {
                  ++calls;
                  return win::EXCEPTION_CONTINUE_EXECUTION;
                },
                [](uint32_t) { return -1; }),
            1);
}

}  // namespace
