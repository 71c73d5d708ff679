// plugins/helpers/seh_filter.h
//
// `plugins::helpers::SehFilter`, the structured-exception filter under which
// every Outlook entry point of the add-in runs: the add-in's own C++ throws
// are handled as a failed call, every other fault is first offered to the
// product's crash dump service (a full dump) or to the system's fault
// reporting, then passed on (or, for the framework's unrecoverable error,
// continued).
//
//   win::TryExcept([&] { return Body(); },
//                  [](uint32_t code, win::EXCEPTION_POINTERS* p) { return plugins::helpers::SehFilter(code, p); },
//                  [](uint32_t) { return E_FAIL; });
#pragma once

#include <cstdint>

#include "platform/win/seh/seh.h"
#include "zyn/base/result.h"
#include "zyn/base/string.h"
#include "zyn/host/crash_dump/interfaces.h"

namespace plugins::helpers {

// The source that the filter's exceptions name, and their lines.
inline constexpr const char kSehHandlerFile[] = "seh_handler_win";
inline constexpr uint32_t kGetDumpServiceLine = 87;
inline constexpr uint32_t kWriteDumpLine = 88;

// The framework's unrecoverable error: reported, then continued.
inline constexpr uint32_t kUnrecoverableErrorCode = 0x42849FD0;

// plugins::helpers::ExistingLoaderDumpServiceFn
//
// The plug-in loader's answer to the filter: under the loader lock, whether
// a loader exists (it must never create one: that would start the whole
// framework inside a fault); when one does, `*result` is the result of its
// GetCrashDumpService and, on success, `*service` the service with one
// reference for the caller. Called on the faulting thread.
using ExistingLoaderDumpServiceFn = bool (*)(zyn::result_t* result, zyn::host::ICrashDumpService** service) noexcept;

// plugins::helpers::SetExistingLoaderDumpServiceHook()
//
// Installs the loader's answer (null: no loader can exist) and returns the
// previous one. The plug-in loader installs it; until then every fault goes
// to the system's fault reporting.
ExistingLoaderDumpServiceFn SetExistingLoaderDumpServiceHook(ExistingLoaderDumpServiceFn hook) noexcept;

// plugins::helpers::ProductRegistryRootFn
//
// The product's registry root below HKEY_LOCAL_MACHINE (the product
// descriptor's answer); empty when it is not known. May throw.
using ProductRegistryRootFn = zyn::wstring_t (*)();

// plugins::helpers::SetProductRegistryRootHook()
//
// Installs the source of the product's registry root for IsNoDumpOnAssert and
// returns the previous one (null: no root known). The source at start is
// plugins::GetProductRegistryRoot, the product descriptor's.
ProductRegistryRootFn SetProductRegistryRootHook(ProductRegistryRootFn hook) noexcept;

// plugins::helpers::SehFilter()
//
// The verdict for an exception in an entry point: EXCEPTION_EXECUTE_HANDLER
// for 0xE06D7363 (the add-in's own throw; nothing reported); for every other
// code a report (below), then EXCEPTION_CONTINUE_EXECUTION for
// 0x42849FD0 and EXCEPTION_CONTINUE_SEARCH for the rest. Reporting: nothing
// when IsNoDumpOnAssert; else the crash dump service when
// TakeFaultThroughDumpService takes it; else "ReportFault" of "faultrep.dll"
// with the pointers and 0, when the library loads and has it. Never throws or
// fails; the verdict depends only on the code.
int32_t SehFilter(uint32_t code, win::EXCEPTION_POINTERS* pointers) noexcept;

// plugins::helpers::IsNoDumpOnAssert()
//
// Whether "NoDumpOnAssert" of HKEY_LOCAL_MACHINE\<product root>\environment
// (32-bit view) asks for no dumps: a string value (REG_SZ or REG_EXPAND_SZ)
// unless it is empty or exactly "0"; else a DWORD value that is not 0. False
// when there is none, when the root is unknown, and on any exception. Runs in
// a guard frame that continues 0x42849FD0 and passes other exceptions on.
bool IsNoDumpOnAssert() noexcept;

// plugins::helpers::TakeFaultThroughDumpService()
//
// Asks the existing loader's crash dump service for a full dump (kind 4) of
// the fault. True when the service wrote it; false with no loader, or when
// GetCrashDumpService or WriteDump fails (raised inside as
// zyn::CheckResultFailedException of kSehHandlerFile, lines 87 and 88, and
// caught). Runs in a guard frame that continues 0x42849FD0.
bool TakeFaultThroughDumpService(win::EXCEPTION_POINTERS* pointers) noexcept;

}  // namespace plugins::helpers
