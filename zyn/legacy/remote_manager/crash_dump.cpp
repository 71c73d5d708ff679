// zyn/legacy/remote_manager/crash_dump.cpp
//
// The layer's exception filter, its fatal-fault reporter and the
// AppContainer query: the parts of the remote manager that load modules.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/win/core/error.h"
#include "platform/win/core/utf8.h"
#include "platform/win/kernel32/kernel32.h"
#include "platform/win/module/module.h"
#include "zyn/base/trace.h"
#include "zyn/legacy/remote_manager/remote_manager.h"

namespace zyn::legacy {
namespace {

// Hands a fault to a dump-writing module loaded from a folder, and copies the fault into the
// caller's record when that module cannot write it. WriteCrashDump loads the module for the one
// fault and frees it again. PrepareCrashScribe loads it ahead of time and keeps its entry in an
// atomic, so that ReportFatalFault needs neither a lock nor a load; until that has succeeded,
// ReportFatalFault does nothing. Both loads take their path from ScribePath, which reads the
// folder override under g_scribeLock. DetectAppContainer stands apart and asks kernel32 for the
// process's named object path.
constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kImp = ITracer::tlIMP;

using ScribeFullImageFn = int32_t (*)(const win::EXCEPTION_POINTERS*);

std::mutex g_scribeLock;
std::u16string g_scribeFolder;  // empty: this module's folder
std::atomic<ScribeFullImageFn> g_preparedScribe{nullptr};

std::u16string ThisModuleFolder() {
  win::HMODULE self = nullptr;
  // The function's own address picks the module that contains it, which may be a DLL rather than
  // the executable; the reference count is left alone, so there is no handle to free.
  if (!win::GetModuleHandleExW(
          win::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | win::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<const void*>(&ThisModuleFolder), &self)) {
    return u".";
  }
  char16_t path[4096] = {};
  const uint32_t length = win::GetModuleFileNameW(self, path, 4096);
  // A path cut to fit reports 4096 units with the terminator among them, and the cap at 4095 keeps
  // that null out of the text. A failed query gives length 0, so no slash is found and the folder
  // is ".".
  std::u16string text(path, std::min<uint32_t>(length, 4095));
  const size_t slash = text.find_last_of(u"/\\");
  return slash == std::u16string::npos ? std::u16string(u".") : text.substr(0, slash);
}

std::u16string ScribePath() {
  std::lock_guard<std::mutex> lock(g_scribeLock);
  return (g_scribeFolder.empty() ? ThisModuleFolder() : g_scribeFolder) + u"/CrashScribe.dll";
}

}  // namespace

void SetCrashScribeFolderForTesting(const std::u16string& folder) {
  std::lock_guard<std::mutex> lock(g_scribeLock);
  g_scribeFolder = folder;
}

int32_t WriteCrashDump(CrashRecord* record, std::atomic<uint32_t>* counter, const void* extra, uint32_t extraSize,
                       uint32_t code, win::EXCEPTION_POINTERS* pointers) noexcept {
  // These codes are left to the next handler before the counter, the lock or an allocation is
  // touched.
  if (IsFatalExceptionCode(code)) return win::EXCEPTION_CONTINUE_SEARCH;
  if (counter != nullptr) counter->fetch_add(1);
  try {
    const std::u16string path = ScribePath();
    if (win::HMODULE scribe = win::LoadLibraryW(path.c_str())) {
      auto full = reinterpret_cast<ScribeFullImageFn>(win::GetProcAddress(scribe, "ScribeFullImage"));
      if (full != nullptr && full(pointers) != 0) {
        (void)win::FreeLibrary(scribe);
        // Once the module has written its dump the record stays untouched, and
        // kContinueExecutionCode alone resumes at the fault.
        return code == kContinueExecutionCode ? win::EXCEPTION_CONTINUE_EXECUTION : win::EXCEPTION_CONTINUE_SEARCH;
      }
      (void)win::FreeLibrary(scribe);
    }
  } catch (...) {
  }
  if (record != nullptr) {
    record->code = code;
    if (pointers != nullptr && pointers->ExceptionRecord != nullptr) record->record = *pointers->ExceptionRecord;
    if (pointers != nullptr && pointers->ContextRecord != nullptr) record->context = *pointers->ContextRecord;
    record->extraSize = extraSize;
    // extraSize keeps the full size while extraCopied is capped at the record's room, so a reader
    // can tell when the data was cut.
    record->extraCopied = extra != nullptr ? std::min<uint32_t>(extraSize, sizeof record->extra) : 0;
    if (record->extraCopied != 0) std::memcpy(record->extra, extra, record->extraCopied);
  }
  return win::EXCEPTION_EXECUTE_HANDLER;
}

bool PrepareCrashScribe() noexcept {
  // A success is remembered and a failure is not, so a later server start tries the load again.
  if (g_preparedScribe.load() != nullptr) return true;
  try {
    const std::u16string path = ScribePath();
    win::HMODULE scribe = win::LoadLibraryW(path.c_str());
    if (scribe == nullptr) return false;
    auto full = reinterpret_cast<ScribeFullImageFn>(win::GetProcAddress(scribe, "ScribeFullImage"));
    if (full == nullptr) {
      (void)win::FreeLibrary(scribe);
      return false;
    }
    // Kept loaded for the life of the process: a fault may come at any time.
    g_preparedScribe.store(full);
    return true;
  } catch (...) {
    return false;
  }
}

void ReportFatalFault(win::EXCEPTION_POINTERS* pointers) noexcept {
  if (ScribeFullImageFn full = g_preparedScribe.load()) (void)full(pointers);
}

result_t DetectAppContainer(ITracer* tracer, std::u16string* path) noexcept {
  using PathFn = bool (*)(win::HANDLE, const void*, uint32_t, char16_t*, uint32_t*) noexcept;
  if (path == nullptr) return eInvalidArgument;
  win::EnsureKernel32Module();
  static win::HMODULE kernel32 = win::LoadLibraryW(u"kernel32.dll");
  if (kernel32 == nullptr) {
    ZYN_TRACE(tracer, kErr) << "rmt\tCannot get kernel32.dll";
    return eUnexpected;
  }
  auto query = reinterpret_cast<PathFn>(win::GetProcAddress(kernel32, "GetAppContainerNamedObjectPath"));
  if (query == nullptr) return eNotSupported;
  ZYN_TRACE(tracer, kImp) << "rmt\tSystem support AppContainer";
  try {
    std::u16string buffer(260, u'\0');
    uint32_t needed = 0;
    if (!query(nullptr, nullptr, static_cast<uint32_t>(buffer.size()), buffer.data(), &needed)) {
      // A needed size of 0 means the failure was not a short buffer, so there is no second try. A
      // needed size of 300 would give a buffer of 301 units and one more query.
      if (needed == 0) {
        ZYN_TRACE(tracer, kImp) << "rmt\tNot under AppContainer, error " << win::GetLastError();
        return eUnexpected;
      }
      buffer.assign(size_t{needed} + 1, u'\0');
      if (!query(nullptr, nullptr, static_cast<uint32_t>(buffer.size()), buffer.data(), &needed)) {
        ZYN_TRACE(tracer, kImp) << "rmt\tPossibly not under AppContainer, error " << win::GetLastError();
        return eUnexpected;
      }
    }
    // The buffer is longer than the text, so it is cut at the first null before the empty check.
    buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
    if (buffer.empty()) return eNotSupported;
    ZYN_TRACE(tracer, kImp) << "rmt\tApplication is under AppContainer: " << win::Utf16ToUtf8Lossy(buffer);
    *path = std::move(buffer);
    return sOk;
  } catch (const std::bad_alloc&) {
    ZYN_TRACE(tracer, kErr) << "rmt\tGetAppContainerPath not enough memory to store path: ";
    return eOutOfMemory;
  }
}

}  // namespace zyn::legacy
