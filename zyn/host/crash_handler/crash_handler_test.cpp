// zyn/host/crash_handler/crash_handler_test.cpp
#include "zyn/host/crash_handler/crash_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/live_objects.h"
#include "testing/runtime_root_fixture.h"
#include "testing/tracers.h"

namespace zyn::host {
namespace {

// A value other than 0 or 1, so a child that ends with it took it from the configuration and did
// not merely return or fail a check.
constexpr uint32_t kExitCode = 42;

// A dump service that says on stderr what it was asked (visible to death
// tests) and remembers where on the stack it ran.
class FakeDumpService final : public ICrashDumpService {
 public:
  // The fixture owns this object, so the count starts at 0 and Release never deletes. TearDown can
  // then demand that it is back at exactly 0.
  uint32_t AddRef() noexcept override { return ++refs; }
  uint32_t Release() noexcept override { return --refs; }
  result_t QueryInterface(iid_t, void** out) noexcept override {
    *out = nullptr;
    return eNoInterface;
  }
  // Works without heap or buffered output, because the process may end right after the report. The
  // longest line, with a ten-digit kind, is 41 characters and fits in the 64 bytes. Null pointers
  // are printed as code 0.
  result_t WriteDump(uint32_t kind, win::EXCEPTION_POINTERS* pointers) noexcept override {
    // Volatile keeps the variable in memory, so its address tells which stack this call runs on.
    volatile int local = 0;
    stack_address = reinterpret_cast<uintptr_t>(&local);
    char line[64];
    const int n = std::snprintf(line, sizeof line, "reported kind %u code 0x%08x\n", kind,
                                pointers != nullptr ? pointers->ExceptionRecord->ExceptionCode : 0);
    (void)!::write(STDERR_FILENO, line, static_cast<size_t>(n));
    ++reports;
    return result;
  }
  uint32_t refs = 0;
  int reports = 0;
  uintptr_t stack_address = 0;
  result_t result = sOk;
};

class CrashHandlerTest : public ::testing::Test {
 protected:
  // The handler holds the dump service, so it has to go before the count is checked. This last
  // release also uninstalls it, without which the next test's Install would get eAlreadyExists.
  void TearDown() override {
    m_handler.reset();
    EXPECT_EQ(m_dumps.refs, 0u);
  }
  // Returns a borrowed pointer, valid while m_handler holds the object. The cast gives tests the
  // methods that ICrashHandler lacks, such as DefaultPolicy and HandleException.
  CrashHandler* Install(uint32_t flags, std::u16string_view agent = {}) {
    CrashHandlerConfig config;
    config.flags = flags;
    config.agentCommandLine = wstring_t(agent.data(), agent.size());
    config.exitCode = kExitCode;
    EXPECT_EQ(CrashHandler::Install(&m_tracer, &m_dumps, config, m_handler.Ref()), sOk);
    return static_cast<CrashHandler*>(m_handler.get());
  }

  // Declared first and so destroyed last, after the handler, the dump service and the tracer.
  testing::LiveObjectBaseline m_live;
  testing::CapturingTracer m_tracer;
  FakeDumpService m_dumps;
  // Declared last and so destroyed first, while the tracer and dump service it was given still
  // exist.
  objptr_t<ICrashHandler> m_handler;
};

struct PolicyRow {
  const char* name;
  uint32_t code;
  uint32_t flags;
  bool in_module;   // the faulting address lies in this program
  // Not looked at when `ends` is true; such rows carry 0 here.
  int32_t verdict;  // when the process goes on
  bool ends;        // the process ends with the exit code
  bool reports;
};

// Only its address is used, as one that lies in a loaded module.
void FunctionInThisProgram() {}

// The range points into the caller's array, so the array must live through the call that takes it.
template <size_t N>
range_t<const uint32_t> Codes(const uint32_t (&codes)[N]) {
  return {codes, codes + N};
}

TEST_F(CrashHandlerTest, DefaultPolicyTable) {
  // In this style a death test's child starts the program anew and runs this test from its
  // beginning, so the child also walks the rows before its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // kContinueAfterReport lets kUnrecoverableCode go on after its report, but neither
  // kDumpRequestCode nor a heap corruption. Without kReportDumpRequests both request codes are
  // resumed with no report at all.
  const PolicyRow kRows[] = {
      {"unrecoverable, silent", kUnrecoverableCode, 0, false, win::EXCEPTION_CONTINUE_EXECUTION, false, false},
      {"dump request, silent", kDumpRequestCode, 0, false, win::EXCEPTION_CONTINUE_EXECUTION, false, false},
      {"unrecoverable, report and go on", kUnrecoverableCode, kReportDumpRequests | kContinueAfterReport, false,
       win::EXCEPTION_CONTINUE_EXECUTION, false, true},
      {"unrecoverable, report and end", kUnrecoverableCode, kReportDumpRequests, false, 0, true, true},
      {"dump request never goes on", kDumpRequestCode, kReportDumpRequests | kContinueAfterReport, false, 0, true,
       true},
      {"access violation in a module", win::EXCEPTION_ACCESS_VIOLATION, 0, true, win::EXCEPTION_CONTINUE_SEARCH, false,
       false},
      {"access violation elsewhere", win::EXCEPTION_ACCESS_VIOLATION, 0, false, 0, true, true},
      {"heap corruption", kHeapCorruptionCode, kContinueAfterReport, false, 0, true, true},
      {"assertion failure", kAssertionFailureCode, 0, false, 0, true, true},
      {"anything else", 0xE0001234, 0, false, win::EXCEPTION_CONTINUE_SEARCH, false, false},
  };
  for (const PolicyRow& row : kRows) {
    SCOPED_TRACE(row.name);
    CrashHandler* handler = Install(row.flags);
    win::EXCEPTION_RECORD record{};
    record.ExceptionCode = row.code;
    // Null belongs to no module, so the two access violation rows differ in nothing but the
    // address: one is passed on, the other ends the process.
    record.ExceptionAddress = row.in_module ? reinterpret_cast<void*>(&FunctionInThisProgram) : nullptr;
    win::EXCEPTION_POINTERS pointers{&record, nullptr};
    // The dump service is shared by all rows, so its count must start afresh for each.
    m_dumps.reports = 0;
    if (row.ends) {
      // The child's report count is lost with the child, so the report is recognised by the text
      // it left on stderr.
      EXPECT_EXIT(handler->DefaultPolicy(&pointers), ::testing::ExitedWithCode(kExitCode),
                  row.reports ? "reported kind 0" : "");
    } else {
      EXPECT_EQ(handler->DefaultPolicy(&pointers), row.verdict);
      EXPECT_EQ(m_dumps.reports, row.reports ? 1 : 0);
    }
    // Needed before the next row, whose Install would otherwise find a handler already installed.
    m_handler.reset();
  }
  // A heap corruption is reported without tracing; others are traced.
  m_tracer.Clear();
  CrashHandler* handler = Install(kReportDumpRequests | kContinueAfterReport);
  win::EXCEPTION_RECORD record{};
  record.ExceptionCode = kUnrecoverableCode;
  win::EXCEPTION_POINTERS pointers{&record, nullptr};
  EXPECT_EQ(handler->DefaultPolicy(&pointers), win::EXCEPTION_CONTINUE_EXECUTION);
  // The whole list is compared, so installing must add no line of its own after the Clear above.
  EXPECT_EQ(m_tracer.lines(), std::vector<std::string>{"Got exception 0x42849fd0"});
}

// A handler that logs its name and gives a fixed answer.
class RecordingHandler final : public IExceptionHandler {
 public:
  // The log is borrowed and shared by several handlers, which makes their order visible in one
  // list.
  RecordingHandler(std::string name, result_t answer, std::vector<std::string>* log)
      : m_name(std::move(name)), m_answer(answer), m_log(log) {}
  uint32_t AddRef() noexcept override { return ++refs; }
  uint32_t Release() noexcept override { return --refs; }
  result_t QueryInterface(iid_t, void** out) noexcept override {
    *out = nullptr;
    return eNoInterface;
  }
  result_t HandleException(win::EXCEPTION_POINTERS*, ICrashFollowUp** follow_up) noexcept override {
    m_log->push_back(m_name);
    *follow_up = nullptr;
    // Removal from within the call works because no lock of the crash handler is held here, and a
    // list that a walk still holds is replaced rather than changed.
    if (remove_from != nullptr) {
      EXPECT_EQ(remove_from->RemoveExceptionHandler(this), sOk);
    }
    return m_answer;
  }
  uint32_t refs = 0;
  ICrashHandler* remove_from = nullptr;

 private:
  std::string m_name;
  result_t m_answer;
  std::vector<std::string>* m_log;
};

// Orders added as 5, 1, 9, 5 are kept as 1, 5 (first), 5 (second), 9, and asking from the end
// gives 9, second 5, first 5, 1. Answering sFalse throughout lets the walk reach every entry for
// the code.
TEST_F(CrashHandlerTest, HandlersAreAskedLastFirstAndMayLeaveMidWalk) {
  CrashHandler* handler = Install(0);
  std::vector<std::string> log;
  RecordingHandler early("order 1", sFalse, &log), first_equal("order 5, first", sFalse, &log),
      second_equal("order 5, second", sFalse, &log), leaving("order 9, leaves", sFalse, &log),
      other("other code", sOk, &log);
  leaving.remove_from = handler;
  const uint32_t av[] = {win::EXCEPTION_ACCESS_VIOLATION};
  const uint32_t other_codes[] = {0xE0000001};
  ASSERT_EQ(handler->AddExceptionHandler(Codes(av), 5, &first_equal), sOk);
  ASSERT_EQ(handler->AddExceptionHandler(Codes(av), 1, &early), sOk);
  ASSERT_EQ(handler->AddExceptionHandler(Codes(av), 9, &leaving), sOk);
  ASSERT_EQ(handler->AddExceptionHandler(Codes(av), 5, &second_equal), sOk);
  // With order 7 it sits in the middle of the walk and would end it with its sOk, so the full log
  // proves that entries for other codes are skipped.
  ASSERT_EQ(handler->AddExceptionHandler(Codes(other_codes), 7, &other), sOk);

  win::EXCEPTION_RECORD record{};
  record.ExceptionCode = win::EXCEPTION_ACCESS_VIOLATION;
  win::EXCEPTION_POINTERS pointers{&record, nullptr};
  objptr_t<ICrashFollowUp> follow_up;
  EXPECT_EQ(handler->HandleException(&pointers, follow_up), sFalse);
  EXPECT_EQ(log, (std::vector<std::string>{"order 9, leaves", "order 5, second", "order 5, first", "order 1"}));
  // The second walk shows that the removal made during the first one took effect, without having
  // cut that one short.
  log.clear();
  EXPECT_EQ(handler->HandleException(&pointers, follow_up), sFalse);
  EXPECT_EQ(log, (std::vector<std::string>{"order 5, second", "order 5, first", "order 1"}));

  // It has already removed itself, so no entry holds it any more.
  EXPECT_EQ(handler->RemoveExceptionHandler(&leaving), eNotFound);
  // The handlers are locals and are gone before TearDown releases the crash handler, so their
  // entries must be removed here.
  for (IExceptionHandler* h : std::initializer_list<IExceptionHandler*>{&early, &first_equal, &second_equal, &other}) {
    EXPECT_EQ(handler->RemoveExceptionHandler(h), sOk);
  }
  // Counts `leaving` too: the list kept for the first walk must have given back its reference when
  // that walk ended.
  EXPECT_EQ(early.refs + first_equal.refs + second_equal.refs + other.refs + leaving.refs, 0u);
}

TEST_F(CrashHandlerTest, HandlerAnswersSteerTheVectoredHandler) {
  CrashHandler* handler = Install(0);
  std::vector<std::string> log;
  RecordingHandler not_mine("not mine", sFalse, &log), pass_on("pass on", kContinueSearchResult, &log),
      mine("mine", sOk, &log);
  const uint32_t codes[] = {kUnrecoverableCode};
  // Gives 0 when execution resumes after the raise, and 1 when the exception reaches the guard
  // frame, whose filter takes it.
  auto raise_once = [] {
    return win::TryExcept(
        [] {
          win::RaiseException(kUnrecoverableCode, 0, 0, nullptr);
          return 0;
        },
        [](uint32_t, win::EXCEPTION_POINTERS*) { return win::EXCEPTION_EXECUTE_HANDLER; }, [](uint32_t) { return 1; });
  };
  // 1: the default policy resumes the silent dump request.
  ASSERT_EQ(handler->AddExceptionHandler(Codes(codes), 1, &not_mine), sOk);
  EXPECT_EQ(raise_once(), 0);
  // The pass-on answer leaves it to the guard frame.
  ASSERT_EQ(handler->AddExceptionHandler(Codes(codes), 2, &pass_on), sOk);
  EXPECT_EQ(raise_once(), 1);
  // 0 without a follow-up: continued.
  ASSERT_EQ(handler->AddExceptionHandler(Codes(codes), 3, &mine), sOk);
  EXPECT_EQ(raise_once(), 0);
  // Each name appears once although three exceptions were raised: the newest entry has the highest
  // order, is asked first and decides, so the older ones are not reached.
  EXPECT_EQ(log, (std::vector<std::string>{"not mine", "pass on", "mine"}));
  EXPECT_EQ(m_dumps.reports, 0);
  for (IExceptionHandler* h : std::initializer_list<IExceptionHandler*>{&not_mine, &pass_on, &mine}) {
    EXPECT_EQ(handler->RemoveExceptionHandler(h), sOk);
  }
}

// Never meant to be called; its address is what the test looks for after the handler is released.
int32_t PreviousFilter(win::EXCEPTION_POINTERS*) { return win::EXCEPTION_CONTINUE_SEARCH; }

TEST_F(CrashHandlerTest, OneHandlerPerProcessAndEverythingRestored) {
  auto* before = win::SetUnhandledExceptionFilter(PreviousFilter);
  Install(0);
  objptr_t<ICrashHandler> second;
  EXPECT_EQ(CrashHandler::Install(&m_tracer, nullptr, CrashHandlerConfig{}, second.Ref()), eAlreadyExists);
  EXPECT_FALSE(second);
  objptr_t<ICrashHandlerConfig> config;
  ASSERT_EQ(m_handler->QueryInterface(ICrashHandlerConfig::uuid, config.VoidRef()), sOk);
  EXPECT_EQ(config->Unsupported(), eNotImplemented);
  // This pointer holds a reference as well. Were it kept, the next reset would not be the last
  // release and nothing would be uninstalled.
  config.reset();
  m_handler.reset();
  // Setting a filter returns the one it replaces, so this line both checks that PreviousFilter
  // came back and restores what was there before the test.
  EXPECT_EQ(win::SetUnhandledExceptionFilter(before), PreviousFilter);
  // Installable again once released; the agent's line goes to error
  // reporting when asked, and leaves with the handler.
  Install(kRegisterWithWer, u"\"/opt/x/crash_scribe_host.exe\" %ph% %ci%");
  EXPECT_EQ(win::WerRegisteredRuntimeExceptionModules().size(), 1u);
  m_handler.reset();
  EXPECT_TRUE(win::WerRegisteredRuntimeExceptionModules().empty());
}

// Eats its thread's stack until about `keep` bytes are left, then raises.
void RaiseWithLittleStack(uintptr_t stack_low, size_t keep) {
  // Volatile makes every call really occupy about 1 KB. The read after the recursion keeps the
  // frame in use until the deeper calls return.
  volatile char pad[1024];
  pad[0] = 0;
  // The stack grows downwards, so the recursion goes on while this frame is still more than `keep`
  // bytes above the lowest address.
  if (reinterpret_cast<uintptr_t>(&pad[0]) > stack_low + keep) {
    RaiseWithLittleStack(stack_low, keep);
  } else {
    win::RaiseException(kUnrecoverableCode, 0, 0, nullptr);
  }
  (void)pad[0];
}

TEST_F(CrashHandlerTest, ReportRunsOnTheReservedStack) {
  // With both flags the exception is reported and then resumed, so the thread unwinds normally and
  // can be joined.
  CrashHandler* handler = Install(kReportDumpRequests | kContinueAfterReport);
  std::thread([] {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    void* low = nullptr;
    size_t size = 0;
    // Yields the lowest address of the stack, the end towards which it grows.
    pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
#if defined(__SANITIZE_ADDRESS__)
    constexpr size_t kKeep = 64 * 1024;
#else
    // Both values leave less room than the reserved stack offers: 12288 of 16384 bytes here, 65536
    // of 262144 in the sanitizer build.
    constexpr size_t kKeep = 12 * 1024;
#endif
    RaiseWithLittleStack(reinterpret_cast<uintptr_t>(low), kKeep);
  }).join();
  // Stops the test if no report was made, since the stack address would then still be 0. The join
  // above makes the thread's writes visible here.
  ASSERT_EQ(m_dumps.reports, 1);
  EXPECT_GE(m_dumps.stack_address, reinterpret_cast<uintptr_t>(handler->ReserveStackBegin()));
  EXPECT_LT(m_dumps.stack_address, reinterpret_cast<uintptr_t>(handler->ReserveStackEnd()));
}

TEST_F(CrashHandlerTest, AppVerifierStopsAreReportedOnlyForBreakpoints) {
  // The flag lets the breakpoint's report return to the test; the verdict is to continue the
  // search either way.
  Install(kContinueAfterReport);
  win::EXCEPTION_RECORD record{};
  record.ExceptionCode = win::EXCEPTION_ACCESS_VIOLATION;
  win::EXCEPTION_POINTERS pointers{&record, nullptr};
  EXPECT_EQ(CrashHandler::AppVerifierHandler(&pointers), win::EXCEPTION_CONTINUE_SEARCH);
  EXPECT_EQ(m_dumps.reports, 0);
  record.ExceptionCode = win::EXCEPTION_BREAKPOINT;  // and no debugger attached
  EXPECT_EQ(CrashHandler::AppVerifierHandler(&pointers), win::EXCEPTION_CONTINUE_SEARCH);
  EXPECT_EQ(m_dumps.reports, 1);
  EXPECT_TRUE(m_tracer.Contains("Possible Application Verifier stop message detected"));
  EXPECT_TRUE(m_tracer.Contains("Got exception 0x80000003"));
}

class CrashHandlerDeathTest : public CrashHandlerTest {
 protected:
  // The folder the dying child writes to: a death test's child runs the test
  // again from its start, so it takes the parent's folder from the
  // environment instead of making its own.
  void SetUp() override {
    // Set only in a child, which inherits it from the parent's SetUp. The parent finds nothing and
    // uses its own folder.
    const char* inherited = std::getenv("ZYN_CRASH_HANDLER_DEATH_DIR");
    m_folder = inherited != nullptr ? inherited : m_dir.path();
    ::setenv("ZYN_CRASH_HANDLER_DEATH_DIR", m_folder.c_str(), 1);
  }
  // Clears the variable so that the next test in this process does not mistake the old folder for
  // an inherited one.
  void TearDown() override {
    ::unsetenv("ZYN_CRASH_HANDLER_DEATH_DIR");
    CrashHandlerTest::TearDown();
  }
  zyn::testing::TempDir m_dir;
  std::string m_folder;
};

using Routine = void (*)();
// Volatile forces the pointer to be read at run time, so the compiler cannot see the null and drop
// or replace the call.
Routine volatile g_null_routine = nullptr;

TEST_F(CrashHandlerDeathTest, NullCallStartsTheAgentAndEndsWithTheExitCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::u16string agent = u"\"" ZYN_CRASH_SCRIBE_HOST_U "\" \"";
  // Widens one char at a time, which relies on the folder's path being plain ASCII.
  for (char c : m_folder) agent.push_back(static_cast<char16_t>(c));
  agent += u"\" \"null_%p.%t.dmp\" \"\" %ph% %ci% 7 0 100 0";
  EXPECT_EXIT(
      {
        Install(0, agent);
        g_null_routine();
      },
      ::testing::ExitedWithCode(kExitCode), "");
  // Counted in the parent after the child has ended, in the folder both share. One fault must
  // leave exactly one marker, so a second agent run would show.
  size_t markers = 0;
  for (const auto& entry : std::filesystem::directory_iterator(m_folder)) {
    if (entry.path().string().ends_with(".0.dmp.done")) ++markers;
  }
  EXPECT_EQ(markers, 1u);
}

// A follow-up that says on stderr that it ran.
class LoudFollowUp final : public ICrashFollowUp {
 public:
  // Fixed counts, as the object is part of a static handler and is never freed by a release.
  uint32_t AddRef() noexcept override { return 2; }
  uint32_t Release() noexcept override { return 1; }
  result_t QueryInterface(iid_t, void** out) noexcept override {
    *out = nullptr;
    return eNoInterface;
  }
  result_t OnException(win::EXCEPTION_POINTERS* pointers) noexcept override {
    char line[48];
    const int n = std::snprintf(line, sizeof line, "follow-up for 0x%08x\n", pointers->ExceptionRecord->ExceptionCode);
    (void)!::write(STDERR_FILENO, line, static_cast<size_t>(n));
    return sOk;
  }
};

// Claims the exception and hands back the follow-up.
class ClaimingHandler final : public IExceptionHandler {
 public:
  uint32_t AddRef() noexcept override { return 2; }
  uint32_t Release() noexcept override { return 1; }
  result_t QueryInterface(iid_t, void** out) noexcept override {
    *out = nullptr;
    return eNoInterface;
  }
  // The caller expects a reference of its own, but with fixed counts there is nothing to add
  // before handing the pointer out.
  result_t HandleException(win::EXCEPTION_POINTERS*, ICrashFollowUp** follow_up) noexcept override {
    *follow_up = &m_followUp;
    return sOk;
  }

 private:
  LoudFollowUp m_followUp;
};

TEST_F(CrashHandlerDeathTest, FollowUpRunsThenTheReportThenTheEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Static, so it outlives the registration whichever way the process ends.
  static ClaimingHandler claiming;
  // The flag asks to continue, yet a follow-up leads to the report and the end. The pattern also
  // fixes the order: the follow-up's line comes first, and (.|\n)* allows other lines in between.
  EXPECT_EXIT(
      {
        CrashHandler* handler = Install(kContinueAfterReport);
        const uint32_t codes[] = {0xE0000042};
        (void)handler->AddExceptionHandler(Codes(codes), 1, &claiming);
        win::RaiseException(0xE0000042, 0, 0, nullptr);
      },
      ::testing::ExitedWithCode(kExitCode), "follow-up for 0xe0000042\n(.|\n)*reported kind 0 code 0xe0000042");
}

TEST_F(CrashHandlerDeathTest, AbortAndTerminateEndWithTheExitCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // abort raises SIGABRT, which the installed hook turns into a report and the configured exit
  // code instead of death by signal.
  EXPECT_EXIT(
      {
        Install(0);
        std::abort();
      },
      ::testing::ExitedWithCode(kExitCode), "reported kind 0 code 0xc0000025");
  // Same code and ending through the terminate handler; kContinueAfterReport does not let this
  // exception go on.
  EXPECT_EXIT(
      {
        Install(kContinueAfterReport);
        std::terminate();  // where a pure call ends up
      },
      ::testing::ExitedWithCode(kExitCode), "reported kind 0 code 0xc0000025");
}

}  // namespace
}  // namespace zyn::host
