// zyn/host/crash_handler/crash_handler.cpp
#include "zyn/host/crash_handler/crash_handler.h"

#include <dlfcn.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <boost/context/detail/fcontext.hpp>
#include <cstring>
#include <new>
#include <optional>

#include "platform/win/core/error.h"
#include "zyn/base/exception.h"
#include "zyn/base/format.h"
#include "zyn/base/security.h"
#include "zyn/base/trace.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace zyn::host {
namespace {

namespace ctx = boost::context::detail;

// The process's installed handler; the static entry points reach it here.
std::atomic<CrashHandler*> g_installed{nullptr};
// Serialises Install and the last release's uninstall.
std::mutex& InstallLock() {
  // Allocated once and never destroyed, so a handler released during static destruction can still
  // lock it.
  static auto* lock = new std::mutex;
  return *lock;
}

// Every report but a dump request runs with this last error.
constexpr uint32_t kReportLastError = 7;
// Must be a power of two, because ReportOnReservedStack rounds the stack top down by masking with
// it.
constexpr uintptr_t kContextAlignment = 256;

// Kernel thread ids are not 0, which leaves 0 free to mean "no owner" in m_reportOwner.
uint32_t CurrentThreadId() noexcept { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

// What the reserved stack is filled with before each report.
void EmptyRoutine() {}

void TerminateHook() { CrashHandler::CrtErrorHook(SIGABRT); }

// A report handed to the reserved stack.
struct ReservedStackJob {
  CrashHandler* self;
  win::EXCEPTION_POINTERS* pointers;
  uint32_t last_error;
  result_t result;
  // Goes through a pointer so that RunOnReservedStack can start the report without naming a member
  // of the class.
  result_t (*run)(CrashHandler*, win::EXCEPTION_POINTERS*, uint32_t) noexcept;
#if defined(__SANITIZE_ADDRESS__)
  // Bounds of the caller's stack, filled in on arrival and needed to announce the switch back to
  // AddressSanitizer.
  const void* caller_bottom;
  size_t caller_size;
#endif
};

// Entered through jump_fcontext: `from.data` is the job and `from.fctx` the suspended caller. The
// caller stays suspended until the jump back, which keeps the job valid for the whole run.
void RunOnReservedStack(ctx::transfer_t from) {
  auto* job = static_cast<ReservedStackJob*>(from.data);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(nullptr, &job->caller_bottom, &job->caller_size);
#endif
  // The function is noexcept, so no exception can try to unwind past the base of this stack.
  job->result = job->run(job->self, job->pointers, job->last_error);
#if defined(__SANITIZE_ADDRESS__)
  // The null first argument tells AddressSanitizer that this context is finished and its fake
  // stack can be freed.
  __sanitizer_start_switch_fiber(nullptr, job->caller_bottom, job->caller_size);
#endif
  // Nothing of this routine outlives the switch: the job lives on the
  // caller's stack, so the reserved stack is simply left behind.
  ctx::jump_fcontext(from.fctx, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Installation.

CrashHandler::CrashHandler(ITracer* tracer, ICrashDumpService* dump_service, const CrashHandlerConfig& config)
    : ObjectImpl(1), m_tracer(tracer), m_dumpService(dump_service), m_agentCommandLine(config.agentCommandLine) {
  // Relaxed is enough here, as no other thread can see the object until Install publishes it with
  // a release store.
  m_flags.store(config.flags, std::memory_order_relaxed);
  m_exitCode.store(config.exitCode, std::memory_order_relaxed);
}

// Obtains the reserved stack, the command-line buffer and the handler list before any crash
// happens. An empty command line needs no buffer, because reports then go to the dump service.
result_t CrashHandler::InitializeObject() noexcept {
  m_reserveStack.reset(new (std::nothrow) uint8_t[kReserveStackSize]);
  if (!m_reserveStack) return eOutOfMemory;
  if (!m_agentCommandLine.empty() && ZYN_FAILED(m_commandLine.Reserve(m_agentCommandLine.view()))) {
    return eOutOfMemory;
  }
  m_handlers = new (std::nothrow) HandlerList;
  return m_handlers != nullptr ? sOk : eOutOfMemory;
}

// Allows one installed handler per process; while it lives, a second call gets eAlreadyExists. On
// success the caller owns the reference. g_installed is a plain pointer that keeps nothing alive,
// so the caller's last release is what uninstalls the handler.
result_t CrashHandler::Install(ITracer* tracer, ICrashDumpService* dump_service, const CrashHandlerConfig& config,
                               ICrashHandler** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  std::lock_guard lock(InstallLock());
  if (g_installed.load(std::memory_order_acquire) != nullptr) return eAlreadyExists;
  objptr_t<ICrashHandler> handler;
  const result_t created = CreateInstanceWithAllocator<CrashHandler>(nullptr, nullptr, ICrashHandler::uuid,
                                                                     handler.VoidRef(), tracer, dump_service, config);
  if (ZYN_FAILED(created)) return created;
  auto* self = static_cast<CrashHandler*>(handler.get());
  // Published before the hooks are set, because they find the handler through this pointer and may
  // fire as soon as they are registered.
  g_installed.store(self, std::memory_order_release);
  const result_t installed = self->InstallSteps();
  if (ZYN_FAILED(installed)) {
    self->Uninstall();
    return installed;  // `handler` releases the object
  }
  *out = handler.detach();
  return sOk;
}

// Sets the hooks one after the other and records each in a flag, a handle or the registration, so
// that Uninstall can tell how far the installation got. Previous hooks are saved for restoring.
result_t CrashHandler::InstallSteps() noexcept {
  m_previousTerminate = std::set_terminate(TerminateHook);
  struct sigaction abort_action {};
  abort_action.sa_handler = CrtErrorHook;
  sigemptyset(&abort_action.sa_mask);
  sigaction(SIGABRT, &abort_action, &m_previousAbort);
  m_hooksSet = true;

  if (!win::InstallSignalBridge()) return Win32ErrorToResult(win::ERROR_NOT_ENOUGH_MEMORY);
  m_bridgeInstalled = true;
  m_vectoredHandle = win::AddVectoredExceptionHandler(0, VectoredHandler);
  if (m_vectoredHandle == nullptr) return Win32ErrorToResult(win::ERROR_NOT_ENOUGH_MEMORY);
  // Application Verifier does not exist on this platform, so its handler is
  // never registered.

  if (!m_agentCommandLine.empty() && (m_flags.load() & kRegisterWithWer) != 0) {
    const result_t registered = RegisterWerCallback(m_werRegistration, m_agentCommandLine.view());
    if (ZYN_FAILED(registered)) return registered;
  }
  m_previousFilter = win::SetUnhandledExceptionFilter(UnhandledExceptionFilter);
  m_filterSet = true;
  return sOk;
}

// Undoes what the markers say was done and clears them, so it copes with a partial installation,
// and running it again restores no old hook a second time.
void CrashHandler::Uninstall() noexcept {
  if (m_filterSet) {
    win::SetUnhandledExceptionFilter(m_previousFilter);
    m_filterSet = false;
  }
  UnregisterWerCallback(m_werRegistration);
  if (m_hooksSet) {
    std::set_terminate(m_previousTerminate);
    sigaction(SIGABRT, &m_previousAbort, nullptr);
    m_hooksSet = false;
  }
  if (m_vectoredHandle != nullptr) {
    win::RemoveVectoredExceptionHandler(m_vectoredHandle);
    m_vectoredHandle = nullptr;
  }
  if (m_bridgeInstalled) {
    win::UninstallSignalBridge();
    m_bridgeInstalled = false;
  }
  CrashHandler* self = this;
  // Clears the pointer only if it names this object, so one that was never published cannot unhook
  // the installed one.
  g_installed.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

CrashHandler::~CrashHandler() {
  {
    std::lock_guard lock(InstallLock());
    Uninstall();
  }
  // The list is null when InitializeObject stopped before creating it. This drops the handler's
  // own count; the list is freed with its last holder.
  if (m_handlers != nullptr) ReleaseList(m_handlers);
}

// ---------------------------------------------------------------------------
// The handler list.

void CrashHandler::ReleaseList(HandlerList* list) noexcept {
  // fetch_sub returns the old value, so 1 means this was the last holder.
  if (list->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete list;
}

void CrashHandler::LockList() noexcept {
  while (m_listLock.exchange(1, std::memory_order_acquire) != 0) sched_yield();
}

// The count has to be raised under the lock. Otherwise ChangeList could replace and free the list
// between reading the pointer and counting it. The caller hands the list back with ReleaseList.
CrashHandler::HandlerList* CrashHandler::AcquireList() noexcept {
  LockList();
  HandlerList* list = m_handlers;
  list->refs.fetch_add(1, std::memory_order_relaxed);
  UnlockList();
  return list;
}

// Runs `change` on the entries under the list lock. Suppose a handler adds another one from inside
// HandleException: the walk holds a second count, so the addition goes into a copy, the walk
// finishes on the old list, and the next exception sees the new one. If `change` fails or throws,
// the copy is dropped; when it works in place, it must not alter the entries before failing.
template <typename Change>
result_t CrashHandler::ChangeList(Change&& change) {
  HandlerList* replaced = nullptr;
  result_t result = sOk;
  {
    LockList();
    // Unlocks on exceptions too, as copying the entries and `change` itself can run out of memory.
    struct Unlock {
      CrashHandler* self;
      ~Unlock() { self->UnlockList(); }
    } unlock{this};
    // Changed in place when this is its only holder; otherwise a walk may be
    // reading it, so the change goes into a copy that replaces it.
    HandlerList* target = m_handlers;
    std::unique_ptr<HandlerList> copy;
    if (target->refs.load(std::memory_order_acquire) != 1) {
      copy = std::make_unique<HandlerList>();
      copy->entries = target->entries;
      target = copy.get();
    }
    result = change(target->entries);
    if (copy && ZYN_SUCCEEDED(result)) {
      replaced = m_handlers;
      m_handlers = copy.release();
    }
  }
  // Done after unlocking: freeing the old list can release handlers, and one that called back into
  // the list would spin on a lock its own thread holds.
  if (replaced != nullptr) ReleaseList(replaced);
  return result;
}

// Keeps the entries sorted by ascending order, with a new one placed after its equals.
// HandleException walks backwards, so the highest order is asked first and, among equals, the
// latest addition. With A at 10 and B at 20, adding C at 10 gives A, C, B and the walk B, C, A.
// The codes are copied; an empty range never matches.
result_t CrashHandler::AddExceptionHandler(range_t<const uint32_t> codes, uint32_t order,
                                           IExceptionHandler* handler) noexcept {
  try {
    if (handler == nullptr) return eInvalidArgument;
    Entry entry{order, objptr_t<IExceptionHandler>(handler), std::vector<uint32_t>(codes.begin(), codes.end())};
    return ChangeList([&](std::vector<Entry>& entries) {
      const auto at = std::upper_bound(entries.begin(), entries.end(), order,
                                       [](uint32_t o, const Entry& e) { return o < e.order; });
      entries.insert(at, std::move(entry));
      return sOk;
    });
  } catch (...) {
    return ManageException(m_tracer.get(), "AddExceptionHandler: ");
  }
}

// Removes one entry per call, the first match in ascending order, so a handler added twice must be
// removed twice. A walk already under way keeps the old list and may still call the handler after
// this returns.
result_t CrashHandler::RemoveExceptionHandler(IExceptionHandler* handler) noexcept {
  try {
    objptr_t<IExceptionHandler> removed;  // released after unlocking
    return ChangeList([&](std::vector<Entry>& entries) {
      const auto found = std::find_if(entries.begin(), entries.end(),
                                      [handler](const Entry& e) { return e.handler.get() == handler; });
      if (found == entries.end()) return eNotFound;
      // Taken out before erase, which would otherwise release the reference while the list lock is
      // held.
      removed = std::move(found->handler);
      entries.erase(found);
      return sOk;
    });
  } catch (...) {
    return ManageException(m_tracer.get(), "RemoveExceptionHandler: ");
  }
}

// Asks the handlers registered for this exception code. sOk claims the exception and ends the
// walk, sFalse passes it to the next entry, and another result stops the walk and is returned.
// With no matching entry the result is sFalse. The caller must have checked that the exception
// record is not null.
result_t CrashHandler::HandleException(win::EXCEPTION_POINTERS* pointers,
                                       objptr_t<ICrashFollowUp>& follow_up) noexcept {
  HandlerList* list = AcquireList();
  result_t result = sFalse;
  try {
    const uint32_t code = pointers->ExceptionRecord->ExceptionCode;
    for (auto it = list->entries.rbegin(); it != list->entries.rend(); ++it) {
      if (std::find(it->codes.begin(), it->codes.end(), code) == it->codes.end()) continue;
      ICrashFollowUp* next = nullptr;
      const result_t r = it->handler->HandleException(pointers, &next);
      if (r == sOk) {
        // Takes over the reference the handler returned. It may be null, which VectoredHandler
        // treats as "handled, resume".
        follow_up.attach(next);
        result = sOk;
        break;
      }
      // A handler may set a follow-up without claiming the exception; its reference is dropped
      // here.
      ReleaseObject(next);
      if (r != sFalse) {
        result = r;
        break;
      }
    }
  } catch (...) {
    result = ManageException(m_tracer.get(), "HandleException: ");
  }
  ReleaseList(list);
  return result;
}

result_t CrashHandler::Configure(const CrashHandlerConfig& config) noexcept {
  try {
    // Reports run under the same lock, so none can read the command line while it is being
    // replaced.
    std::lock_guard lock(m_reportLock);
    AgentCommandLine line;
    if (!config.agentCommandLine.empty() && ZYN_FAILED(line.Reserve(config.agentCommandLine.view()))) {
      return eOutOfMemory;
    }
    m_agentCommandLine = config.agentCommandLine;
    if (!config.agentCommandLine.empty()) (void)m_commandLine.Reserve(config.agentCommandLine.view());
    m_flags.store(config.flags, std::memory_order_release);
    m_exitCode.store(config.exitCode, std::memory_order_release);
    return sOk;
  } catch (...) {
    return ManageException(m_tracer.get(), "Configure: ");
  }
}

// ---------------------------------------------------------------------------
// The entry points.

int32_t CrashHandler::VectoredHandler(win::EXCEPTION_POINTERS* pointers) {
  CrashHandler* self = g_installed.load(std::memory_order_acquire);
  if (self == nullptr || pointers == nullptr || pointers->ExceptionRecord == nullptr) {
    return win::EXCEPTION_CONTINUE_SEARCH;
  }
  // The handlers may change the last error, and DefaultPolicy passes it into the report for a dump
  // request, so it is put back before that call.
  const uint32_t saved_error = win::GetLastError();
  objptr_t<ICrashFollowUp> follow_up;
  const result_t r = self->HandleException(pointers, follow_up);
  if (r == sOk) {
    if (!follow_up) return win::EXCEPTION_CONTINUE_EXECUTION;
    // Removed first, so that an exception raised by the follow-up or the report does not come back
    // into this handler.
    win::RemoveVectoredExceptionHandler(self->m_vectoredHandle);
    (void)follow_up->OnException(pointers);
    UnhandledExceptionFilter(pointers);
    // Reached when kContinueAfterReport let the filter return; after a follow-up the process ends
    // regardless of that flag.
    self->EndProcess();
  }
  if (r == kContinueSearchResult) return win::EXCEPTION_CONTINUE_SEARCH;
  win::SetLastError(saved_error);
  return self->DefaultPolicy(pointers);
}

int32_t CrashHandler::DefaultPolicy(win::EXCEPTION_POINTERS* pointers) {
  const uint32_t code = pointers->ExceptionRecord->ExceptionCode;
  const uint32_t flags = m_flags.load(std::memory_order_acquire);
  switch (code) {
    case kDumpRequestCode:
    case kUnrecoverableCode:
      // With these reports switched off, the raising code carries on as if nothing had happened.
      if ((flags & kReportDumpRequests) == 0) return win::EXCEPTION_CONTINUE_EXECUTION;
      (void)ReportLocked(pointers, win::GetLastError(), true);
      if (code == kUnrecoverableCode && (flags & kContinueAfterReport) != 0) return win::EXCEPTION_CONTINUE_EXECUTION;
      EndProcess();
    // ExceptionAddress is the faulting instruction, not the data it touched. Reading through a
    // null pointer in a loaded library is therefore passed on, while calling a null function
    // pointer has address 0, is reported here and ends the process.
    case win::EXCEPTION_ACCESS_VIOLATION:
      // A fault in code we know is left to the guard frames around it.
      if (IsInLoadedModule(pointers->ExceptionRecord->ExceptionAddress)) return win::EXCEPTION_CONTINUE_SEARCH;
      (void)ReportLocked(pointers, kReportLastError, false);
      EndProcess();
    case kHeapCorruptionCode:
      // The heap cannot be validated here; the report goes ahead untraced.
    case kAssertionFailureCode:
      (void)ReportLocked(pointers, kReportLastError, false);
      EndProcess();
    default:
      return win::EXCEPTION_CONTINUE_SEARCH;
  }
}

// Last stop for exceptions that nothing else handled, and also called directly by VectoredHandler
// and CrtErrorHook. It reports, then ends the process unless kContinueAfterReport is set, so those
// callers must be ready for it to return.
int32_t CrashHandler::UnhandledExceptionFilter(win::EXCEPTION_POINTERS* pointers) {
  CrashHandler* self = g_installed.load(std::memory_order_acquire);
  if (self == nullptr) return win::EXCEPTION_CONTINUE_SEARCH;
  (void)self->ReportLocked(pointers, kReportLastError, false);
  if ((self->m_flags.load(std::memory_order_acquire) & kContinueAfterReport) == 0) self->EndProcess();
  return win::EXCEPTION_CONTINUE_SEARCH;
}

int32_t CrashHandler::AppVerifierHandler(win::EXCEPTION_POINTERS* pointers) {
  CrashHandler* self = g_installed.load(std::memory_order_acquire);
  if (self == nullptr || pointers == nullptr || pointers->ExceptionRecord == nullptr ||
      pointers->ExceptionRecord->ExceptionCode != win::EXCEPTION_BREAKPOINT || win::IsDebuggerPresent()) {
    return win::EXCEPTION_CONTINUE_SEARCH;
  }
  ZYN_TRACE(self->m_tracer, ITracer::tlINF) << "Possible Application Verifier stop message detected";
  UnhandledExceptionFilter(pointers);
  return win::EXCEPTION_CONTINUE_SEARCH;
}

void CrashHandler::CrtErrorHook(int /*signal*/) {
  // The vectored handler sees the exception first; whatever it leaves is
  // reported here, and the process never ends as a success: a pure call or
  // an abort is a crash and ends with the configured exit code.
  const auto end = [](uint32_t) {
    CrashHandler* self = g_installed.load(std::memory_order_acquire);
    win::TerminateCurrentProcess(self != nullptr ? self->m_exitCode.load() : win::EXCEPTION_NONCONTINUABLE_EXCEPTION);
  };
  // Raising an exception supplies the exception pointers that a report needs and a plain abort
  // does not have. The filter runs at the point of the raise; if the report lets it return, `end`
  // terminates the process.
  win::TryExcept(
      [] { win::RaiseException(win::EXCEPTION_NONCONTINUABLE_EXCEPTION, win::EXCEPTION_NONCONTINUABLE, 0, nullptr); },
      [](uint32_t, win::EXCEPTION_POINTERS* pointers) {
        UnhandledExceptionFilter(pointers);
        return win::EXCEPTION_EXECUTE_HANDLER;
      },
      end);
  // Covers the case where TryExcept returns without having run `end`, so the hook does not return
  // to its caller.
  end(0);
}

// ---------------------------------------------------------------------------
// Reports.

void CrashHandler::EndProcess() noexcept { win::TerminateCurrentProcess(m_exitCode.load(std::memory_order_acquire)); }

bool CrashHandler::IsInLoadedModule(const void* address) const noexcept {
  Dl_info info{};
  // dladdr returns 0 for an address outside the loaded objects, such as code generated at run
  // time.
  return address != nullptr && ::dladdr(address, &info) != 0 && info.dli_fname != nullptr;
}

// Lets one thread report at a time. A second fault on the reporting thread ends the process at
// once, since its report could never finish. This holds on the reserved stack too, because
// switching stacks does not change the thread id.
result_t CrashHandler::ReportLocked(win::EXCEPTION_POINTERS* pointers, uint32_t last_error,
                                    bool on_reserve_stack) noexcept {
  const uint32_t self = CurrentThreadId();
  // A fault while this thread reports would wait for itself.
  if (m_reportOwner.load(std::memory_order_acquire) == self) EndProcess();
  std::lock_guard lock(m_reportLock);
  m_reportOwner.store(self, std::memory_order_release);
  const result_t r = on_reserve_stack ? ReportOnReservedStack(pointers, last_error) : WriteReport(pointers, last_error);
  // Cleared while the lock is still held, so it cannot overwrite the id of the next reporting
  // thread.
  m_reportOwner.store(0, std::memory_order_release);
  return r;
}

result_t CrashHandler::WriteReport(win::EXCEPTION_POINTERS* pointers, uint32_t last_error) noexcept {
  // Declared outside the try block so that the reverted identity lasts until the report is
  // finished.
  std::optional<security::RevertToSelfScope> as_self;
  try {
    as_self.emplace();
  } catch (...) {
    // Reported with the thread's identity as it is.
  }
  const uint32_t code =
      pointers != nullptr && pointers->ExceptionRecord != nullptr ? pointers->ExceptionRecord->ExceptionCode : 0;
  ITracer* tracer = MayTraceFor(code) ? m_tracer.get() : nullptr;
  ZYN_TRACE(tracer, ITracer::tlALW) << "Got exception " << fmt::hex << fmt::showbase << code;
  // Set after the trace line, which may itself change the last error.
  win::SetLastError(last_error);
  result_t result = sOk;
  // A command line of its own takes precedence over the dump service. With neither of them,
  // nothing is written and the result is still sOk.
  if (!m_agentCommandLine.empty()) {
    result = CallAgent(tracer, m_agentCommandLine.view(), pointers, m_reportCount++, m_commandLine);
  } else if (m_dumpService) {
    result = m_dumpService->WriteDump(0, pointers);
  }
  if (ZYN_FAILED(result)) {
    ZYN_TRACE(tracer, ITracer::tlERR) << "Can't call dump writer agent, " << ResultCode(result);
  }
  return result;
}

// Runs WriteReport on the preallocated stack and waits for it: the jump returns once
// RunOnReservedStack has switched back. There is just one such stack, so the caller must hold
// m_reportLock, as ReportLocked does.
result_t CrashHandler::ReportOnReservedStack(win::EXCEPTION_POINTERS* pointers, uint32_t last_error) noexcept {
  uint8_t* begin = m_reserveStack.get();
  const auto empty = reinterpret_cast<uintptr_t>(&EmptyRoutine);
  // Overwrites what an earlier report left on the stack, one pointer at a time, stopping before a
  // write would pass the end.
  for (size_t offset = 0; offset + sizeof empty <= kReserveStackSize; offset += sizeof empty) {
    std::memcpy(begin + offset, &empty, sizeof empty);
  }
  // The stack grows downwards, so the context gets its upper end, rounded down to the alignment:
  // an end at 0x7010 becomes 0x7000. The size passed below is measured from this rounded top.
  auto* top =
      reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(begin + kReserveStackSize) & ~(kContextAlignment - 1));
  // The result starts as eUnspecified and is replaced when the report returns. The lambda captures
  // nothing, so it converts to the plain function pointer the job holds.
  ReservedStackJob job {
    this, pointers, last_error, eUnspecified,
        [](CrashHandler* self, win::EXCEPTION_POINTERS* p, uint32_t error) noexcept {
          return self->WriteReport(p, error);
        }
#if defined(__SANITIZE_ADDRESS__)
    ,
        nullptr, 0
#endif
  };
  // This only prepares the context; nothing runs on the reserved stack before the jump.
  const ctx::fcontext_t context = ctx::make_fcontext(top, static_cast<size_t>(top - begin), RunOnReservedStack);
#if defined(__SANITIZE_ADDRESS__)
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, begin, kReserveStackSize);
#endif
  (void)ctx::jump_fcontext(context, &job);
#if defined(__SANITIZE_ADDRESS__)
  // Back on the original stack: gives AddressSanitizer the fake stack saved before the switch.
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  return job.result;
}

}  // namespace zyn::host
