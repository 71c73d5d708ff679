// zyn/host/crash_handler/crash_handler.h
//
// The framework's in-process crash handler: `zyn::host::CrashHandler` sees
// every exception of the process first (a vectored handler), lets registered
// components claim exceptions by code (`IExceptionHandler`), applies a fixed
// policy to the rest, and has fatal ones reported by the dump writer agent or
// a crash dump service, on a reserved stack, before the process ends with the
// configured exit code. Hosts install it only when given a crash-handler
// configuration.
//
//   objptr_t<ICrashHandler> handler;
//   ZYN_CHECK_RESULT(CrashHandler::Install(tracer, dumps, config, handler.Ref()));
//   handler->AddExceptionHandler(codes, 10, &mine);
#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/win/seh/seh.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/string.h"
#include "zyn/host/crash_dump/agent_launch.h"
#include "zyn/host/crash_dump/interfaces.h"
#include "zyn/host/crash_handler/wer_callback.h"

namespace zyn::host {

// Flags of CrashHandlerConfig.
inline constexpr uint32_t kReportDumpRequests = 0x00001;   // report 0x42849FC0 and 0x42849FD0
inline constexpr uint32_t kContinueAfterReport = 0x10000;  // continue where that is possible
inline constexpr uint32_t kRegisterWithWer = 0x20000;      // register the agent's line with error reporting

// The framework's dump-request exceptions.
inline constexpr uint32_t kDumpRequestCode = 0x42849FC0;
inline constexpr uint32_t kUnrecoverableCode = 0x42849FD0;
inline constexpr uint32_t kAssertionFailureCode = 0xC0000420;
// A handler's answer: leave the exception to the rest of the system untouched.
inline constexpr result_t kContinueSearchResult = static_cast<result_t>(0x26461001);
// The reserved stack's size.
#if defined(__SANITIZE_ADDRESS__)
// Instrumented code needs several times the stack.
inline constexpr size_t kReserveStackSize = 16384 * 16;
#else
inline constexpr size_t kReserveStackSize = 16384;
#endif

// zyn::host::CrashHandlerConfig
struct CrashHandlerConfig {
  uint32_t flags = 0;
  wstring_t agentCommandLine;  // the agent's template; empty: no agent is called
  uint32_t exitCode = 0;       // the exit code with which the handler ends the process
};

// zyn::host::ICrashFollowUp
//
// What a handler may hand back with its 0: slot 3 runs with the exception's
// pointers, after which the process is reported and ends.
struct ICrashFollowUp : IObject {
  virtual result_t OnException(win::EXCEPTION_POINTERS* pointers) noexcept = 0;
};

// zyn::host::IExceptionHandler
//
// Implemented by components that claim exceptions. Slot 3: 0 when it handled
// the exception (optionally with a follow-up, AddRef'd, in *follow_up), 1
// when the exception is not its business, kContinueSearchResult when the
// system is to go on searching, any other value an error. Runs on the
// faulting thread, possibly in a signal handler; no lock of the crash
// handler is held.
struct IExceptionHandler : IObject {
  virtual result_t HandleException(win::EXCEPTION_POINTERS* pointers, ICrashFollowUp** follow_up) noexcept = 0;
};

// zyn::host::ICrashHandler
//
// Slots are fixed; add new methods only at the end.
struct ICrashHandler : IObject {
  static constexpr iid_t uuid = 0xDEBAE6A4u;

  // Slot 3: registers `handler` for the exception codes of `codes` with
  // `order` (ascending; a new entry goes after those of equal order, and
  // entries are asked last to first). 0, or the classified failure.
  virtual result_t AddExceptionHandler(range_t<const uint32_t> codes, uint32_t order,
                                       IExceptionHandler* handler) noexcept = 0;
  // Slot 4: removes the first entry holding `handler`; eNotFound when none.
  virtual result_t RemoveExceptionHandler(IExceptionHandler* handler) noexcept = 0;
};

// zyn::host::ICrashHandlerConfig
struct ICrashHandlerConfig : IObject {
  static constexpr iid_t uuid = 0xE798E5BFu;

  // Slot 3: replaces flags, the agent's command line and the exit code (and
  // reserves the command-line buffer anew), waiting for a report in progress;
  // 0, or eOutOfMemory with nothing changed.
  virtual result_t Configure(const CrashHandlerConfig& config) noexcept = 0;
  // Slot 4: eNotImplemented.
  virtual result_t Unsupported() noexcept = 0;
};

// zyn::host::CrashHandler
//
// One per process. From the process heap, count 1, counted as a live object.
// The last release uninstalls: the previous unhandled-exception filter,
// terminate handler and SIGABRT action come back, the error-reporting
// registration and the vectored handler go, and the signal bridge is
// uninstalled once.
class CrashHandler : public ObjectImpl<ICrashHandler, ICrashHandlerConfig> {
 public:
  // CrashHandler::Install()
  //
  // Installs the process's crash handler: reserve stack, command-line buffer,
  // the handler (named by the process-wide pointer), terminate and SIGABRT
  // hooks, the signal bridge and the vectored handler, the error-reporting
  // registration when the agent's line is given and kRegisterWithWer is set,
  // and the unhandled-exception filter. Results: 0 with the handler in *out;
  // eOutOfMemory; eAlreadyExists when a handler is installed
  // already; the registration's failure. A failure leaves nothing installed.
  [[nodiscard]] static result_t Install(ITracer* tracer, ICrashDumpService* dump_service,
                                        const CrashHandlerConfig& config, ICrashHandler** out) noexcept;

  // Copies the configuration (std::bad_alloc).
  CrashHandler(ITracer* tracer, ICrashDumpService* dump_service, const CrashHandlerConfig& config);
  // The reserve stack, the command-line buffer and the handler list;
  // eOutOfMemory.
  result_t InitializeObject() noexcept;

  result_t AddExceptionHandler(range_t<const uint32_t> codes, uint32_t order,
                               IExceptionHandler* handler) noexcept override;
  result_t RemoveExceptionHandler(IExceptionHandler* handler) noexcept override;
  result_t Configure(const CrashHandlerConfig& config) noexcept override;
  result_t Unsupported() noexcept override { return eNotImplemented; }

  // The entry points the platform calls; public for the tests.
  static int32_t VectoredHandler(win::EXCEPTION_POINTERS* pointers);
  static int32_t AppVerifierHandler(win::EXCEPTION_POINTERS* pointers);
  static int32_t UnhandledExceptionFilter(win::EXCEPTION_POINTERS* pointers);
  static void CrtErrorHook(int signal);

  // The policy for exceptions that no registered handler decided.
  int32_t DefaultPolicy(win::EXCEPTION_POINTERS* pointers);
  // Asks the registered handlers (see IExceptionHandler); 1 when none decided.
  result_t HandleException(win::EXCEPTION_POINTERS* pointers, objptr_t<ICrashFollowUp>& follow_up) noexcept;

  // The reserved stack's bounds, for checks that a report ran on it.
  const uint8_t* ReserveStackBegin() const noexcept { return m_reserveStack.get(); }
  const uint8_t* ReserveStackEnd() const noexcept { return m_reserveStack.get() + kReserveStackSize; }

 protected:
  ~CrashHandler() override;

 private:
  struct Entry {
    uint32_t order;
    objptr_t<IExceptionHandler> handler;
    std::vector<uint32_t> codes;
  };
  // The handler list: replaced as a whole unless its only holder changes it.
  struct HandlerList {
    std::atomic<uint32_t> refs{1};
    std::vector<Entry> entries;
  };
  static void ReleaseList(HandlerList* list) noexcept;

  result_t InstallSteps() noexcept;
  void Uninstall() noexcept;
  HandlerList* AcquireList() noexcept;
  // Runs `change` (result_t(std::vector<Entry>&)) on the list under the list
  // lock, copy-on-write; the list is replaced only when it succeeds.
  template <typename Change>
  result_t ChangeList(Change&& change);
  void LockList() noexcept;
  void UnlockList() noexcept { m_listLock.store(0, std::memory_order_release); }

  // Writes the report under the report lock; a second fault on the thread
  // that is reporting ends the process with the exit code instead.
  result_t ReportLocked(win::EXCEPTION_POINTERS* pointers, uint32_t last_error, bool on_reserve_stack) noexcept;
  result_t WriteReport(win::EXCEPTION_POINTERS* pointers, uint32_t last_error) noexcept;
  result_t ReportOnReservedStack(win::EXCEPTION_POINTERS* pointers, uint32_t last_error) noexcept;
  [[noreturn]] void EndProcess() noexcept;
  bool IsInLoadedModule(const void* address) const noexcept;

  // Constant after construction.
  objptr_t<ITracer> m_tracer;
  objptr_t<ICrashDumpService> m_dumpService;
  std::unique_ptr<uint8_t[]> m_reserveStack;
  AgentCommandLine m_commandLine;

  // The configuration, changed by Configure.
  std::atomic<uint32_t> m_flags{0};
  std::atomic<uint32_t> m_exitCode{0};
  wstring_t m_agentCommandLine;  // replaced only under m_reportLock

  // Guarded by m_listLock (a spin lock word).
  std::atomic<uint32_t> m_listLock{0};
  HandlerList* m_handlers = nullptr;

  // Set while installed.
  void* m_vectoredHandle = nullptr;
  bool m_bridgeInstalled = false;
  bool m_hooksSet = false;
  std::terminate_handler m_previousTerminate = nullptr;
  struct sigaction m_previousAbort {};
  win::LPTOP_LEVEL_EXCEPTION_FILTER m_previousFilter = nullptr;
  bool m_filterSet = false;
  WerRegistration m_werRegistration;

  // Reports.
  std::mutex m_reportLock;
  std::atomic<uint32_t> m_reportOwner{0};
  uint32_t m_reportCount = 0;  // guarded by m_reportLock
};

}  // namespace zyn::host
