// plugins/helpers/seh_filter.cpp
#include "plugins/helpers/seh_filter.h"

#include <atomic>

#include "platform/win/module/module.h"
#include "platform/win/registry/registry.h"
#include "plugins/descriptor/suite_descriptor.h"
#include "plugins/registry/registry_impl.h"
#include "zyn/base/exception.h"
#include "zyn/base/object.h"

namespace plugins::helpers {
namespace {

// Chooses the verdict for a structured exception and, for anything but a C++ throw, tries to get
// the fault reported first. SehFilter asks IsNoDumpOnAssert, then TakeFaultThroughDumpService,
// then the system's fault reporting, stopping as soon as one settles the matter. The first two run
// in a TryExcept frame with a C++ catch inside it, because they work while a fault is already
// being handled. The only shared state is this pair of atomic hooks, which can be exchanged while
// other threads use the filter.
std::atomic<ExistingLoaderDumpServiceFn> g_loader_hook{nullptr};
std::atomic<ProductRegistryRootFn> g_root_hook{&GetProductRegistryRoot};

// The guard that IsNoDumpOnAssert and TakeFaultThroughDumpService run in.
int32_t ContinueUnrecoverable(uint32_t code, win::EXCEPTION_POINTERS*) {
  return code == kUnrecoverableErrorCode ? win::EXCEPTION_CONTINUE_EXECUTION : win::EXCEPTION_CONTINUE_SEARCH;
}

using ReportFaultFn = int (*)(win::EXCEPTION_POINTERS* pointers, uint32_t options);

void ReportThroughFaultReporting(win::EXCEPTION_POINTERS* pointers) {
  win::HMODULE library = win::LoadLibraryW(u"faultrep.dll");
  if (library == nullptr) return;
  if (auto report = reinterpret_cast<ReportFaultFn>(win::GetProcAddress(library, "ReportFault"))) {
    (void)report(pointers, 0);
  }
  // Balances the LoadLibraryW above, whether or not the function was found.
  win::FreeLibrary(library);
}

bool ReadNoDumpOnAssert() {
  // Loaded once into a local, so the null check and the call use the same hook even if another
  // thread exchanges it in between.
  ProductRegistryRootFn root_hook = g_root_hook.load(std::memory_order_acquire);
  if (root_hook == nullptr) return false;
  zyn::wstring_t path = root_hook();
  // Without the product's root the key would be HKLM\environment, which is
  // not the product's.
  if (path.empty()) return false;
  // A root of SOFTWARE\Vendor\Product becomes SOFTWARE\Vendor\Product\environment, and a root that
  // already ends in a separator does not get a second one. Calling back() needs the empty check
  // above.
  if (path.view().back() != u'\\' && path.view().back() != u'/') path.push_back(u'\\');
  const std::u16string_view leaf = u"environment";
  path.append(leaf.data(), leaf.size());
  const RegistryKeyPath key{win::HKEY_LOCAL_MACHINE, path, kView32};
  RegistryKey registry;
  // A string value settles the answer by itself: "0" gives false without the DWORD being looked
  // at, and "no" or "00" gives true.
  if (const auto text = registry.GetStringValue(key, u"NoDumpOnAssert")) {
    return !text->empty() && text->view() != u"0";
  }
  const auto number = registry.GetDwordValue(key, u"NoDumpOnAssert");
  return number.has_value() && *number != 0;
}

bool WriteDumpThroughLoader(win::EXCEPTION_POINTERS* pointers) {
  ExistingLoaderDumpServiceFn hook = g_loader_hook.load(std::memory_order_acquire);
  if (hook == nullptr) return false;
  // Starts as a failure, so a hook that returns true without setting the result is treated as
  // having failed.
  zyn::result_t result = zyn::eUnexpected;
  zyn::objptr_t<zyn::host::ICrashDumpService> service;
  if (!hook(&result, service.Ref())) return false;  // no loader: never make one here
  if (ZYN_FAILED(result)) throw zyn::CheckResultFailedException(kSehHandlerFile, kGetDumpServiceLine, result);
  // A success code with a null service is turned into a failure before the pointer is used.
  if (!service) throw zyn::CheckResultFailedException(kSehHandlerFile, kGetDumpServiceLine, zyn::eNoInterface);
  const zyn::result_t written = service->WriteDump(zyn::host::kDumpFull, pointers);
  if (ZYN_FAILED(written)) throw zyn::CheckResultFailedException(kSehHandlerFile, kWriteDumpLine, written);
  return true;
}

}  // namespace

ExistingLoaderDumpServiceFn SetExistingLoaderDumpServiceHook(ExistingLoaderDumpServiceFn hook) noexcept {
  return g_loader_hook.exchange(hook, std::memory_order_acq_rel);
}

ProductRegistryRootFn SetProductRegistryRootHook(ProductRegistryRootFn hook) noexcept {
  return g_root_hook.exchange(hook, std::memory_order_acq_rel);
}

bool IsNoDumpOnAssert() noexcept {
  // ContinueUnrecoverable never chooses the handler, so the last lambda only completes the call;
  // C++ exceptions end in the inner catch instead.
  return win::TryExcept(
      []() noexcept {
        try {
          return ReadNoDumpOnAssert();
        } catch (...) {
          return false;
        }
      },
      ContinueUnrecoverable, [](uint32_t) { return false; });
}

bool TakeFaultThroughDumpService(win::EXCEPTION_POINTERS* pointers) noexcept {
  return win::TryExcept(
      [pointers]() noexcept {
        try {
          return WriteDumpThroughLoader(pointers);
        } catch (...) {
          return false;
        }
      },
      ContinueUnrecoverable, [](uint32_t) { return false; });
}

int32_t SehFilter(uint32_t code, win::EXCEPTION_POINTERS* pointers) noexcept {
  // Tested before anything else, so an ordinary C++ throw costs no registry read and loads no
  // library.
  if (code == win::EXCEPTION_CPLUSPLUS) return win::EXCEPTION_EXECUTE_HANDLER;
  // The order of the operands matters: with dumps turned off the service is not asked, and fault
  // reporting runs only when the service did not take the fault.
  if (!IsNoDumpOnAssert() && !TakeFaultThroughDumpService(pointers)) {
    try {
      ReportThroughFaultReporting(pointers);
    } catch (...) {
    }
  }
  return code == kUnrecoverableErrorCode ? win::EXCEPTION_CONTINUE_EXECUTION : win::EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace plugins::helpers
