// platform/win/wer/wer.h
//
// Error reporting's runtime exception modules: the registration table
// (`win::WerRegisterRuntimeExceptionModule`,
// `win::WerUnregisterRuntimeExceptionModule`) and the exception information
// that the reporting process hands to a module's callback
// (`win::WER_RUNTIME_EXCEPTION_INFORMATION`).
//
//   win::WerRegisterRuntimeExceptionModule(u"/opt/x/addin.so", block);
//   win::WerUnregisterRuntimeExceptionModule(u"/opt/x/addin.so", block);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/seh/seh.h"

namespace win {

using HRESULT = int32_t;

// The most modules one process may register.
inline constexpr size_t WER_MAX_REGISTERED_RUNTIME_EXCEPTION_MODULES = 16;

// What the reporting process knows of a crashed process: its process handle
// (a process descriptor naming it, as a number), the crashed thread's id, the
// exception record and whether the crash is fatal.
struct WER_RUNTIME_EXCEPTION_INFORMATION {
  uint32_t dwSize = sizeof(WER_RUNTIME_EXCEPTION_INFORMATION);
  uint64_t hProcess = 0;
  uint64_t hThread = 0;
  EXCEPTION_RECORD exceptionRecord{};
  CONTEXT context{};
  const char16_t* pwszReportId = nullptr;
  int32_t bIsFatal = 1;
  uint32_t dwReserved = 0;
};

// win::WerRegisterRuntimeExceptionModule()
//
// Registers the module at `path` with its context address for this process.
// S_OK; E_INVALIDARG for an empty path; HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)
// (0x800700B7) for a pair already registered; 0x8007000E when 16 modules are
// registered already.
HRESULT WerRegisterRuntimeExceptionModule(std::u16string_view path, const void* context) noexcept;

// win::WerUnregisterRuntimeExceptionModule()
//
// Removes the pair: S_OK, or HRESULT_FROM_WIN32(ERROR_NOT_FOUND) (0x80070490).
HRESULT WerUnregisterRuntimeExceptionModule(std::u16string_view path, const void* context) noexcept;

// The registered pairs, oldest first (for tests and diagnostics).
struct WerRegistration {
  std::u16string path;
  const void* context;
};
std::vector<WerRegistration> WerRegisteredRuntimeExceptionModules();

}  // namespace win
