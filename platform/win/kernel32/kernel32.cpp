// platform/win/kernel32/kernel32.cpp
#include "platform/win/kernel32/kernel32.h"

#include <atomic>
#include <cstring>

#include "platform/win/module/module.h"
#include "platform/win/sync/token.h"

namespace win {
namespace {

std::atomic<bool> g_hidden{false};

FARPROC ResolveKernel32(const char* name) noexcept {
  if (g_hidden.load(std::memory_order_acquire) || name == nullptr) return nullptr;
  if (std::strcmp(name, "GetAppContainerNamedObjectPath") == 0) {
    return reinterpret_cast<FARPROC>(&GetAppContainerNamedObjectPath);
  }
  return nullptr;
}

}  // namespace

void EnsureKernel32Module() noexcept {
  // A function-local static is initialised once even under concurrent first calls, so the module
  // is registered a single time.
  static const bool registered = [] {
    RegisterBuiltinModule(u"kernel32", &ResolveKernel32);
    return true;
  }();
  (void)registered;
}

namespace test_hooks {
// ResolveKernel32 reads the flag on each call, so no new registration is needed; function pointers
// handed out earlier stay usable.
void SetKernel32ExportsHidden(bool hidden) noexcept { g_hidden.store(hidden, std::memory_order_release); }
}  // namespace test_hooks

}  // namespace win
