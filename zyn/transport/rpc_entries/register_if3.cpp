// zyn/transport/rpc_entries/register_if3.cpp
#include "zyn/transport/rpc_entries/register_if3.h"

#include <mutex>
#include <optional>

#include "platform/win/module/module.h"

namespace zyn {
namespace {

// Finds RpcServerRegisterIf3 by name in the already loaded Rpcrt4.dll and keeps the answer in one
// heap-allocated Lookup, whose mutex covers the look-up, later reads and the reset for tests.
struct Lookup {
  std::mutex lock;
  std::optional<decltype(&win::RpcServerRegisterIf3)> entry;  // guarded by lock
};
Lookup& TheLookup() {
  static auto* lookup = new Lookup();  // lives to the end of the process
  return *lookup;
}

}  // namespace

decltype(&win::RpcServerRegisterIf3) RpcServerRegisterIf3Entry() noexcept {
  Lookup& l = TheLookup();
  std::lock_guard<std::mutex> guard(l.lock);
  if (!l.entry.has_value()) {
    decltype(&win::RpcServerRegisterIf3) fn = nullptr;
    if (const win::HMODULE rpcrt4 = win::GetModuleHandleW(u"Rpcrt4.dll"); rpcrt4 != nullptr) {
      fn = reinterpret_cast<decltype(&win::RpcServerRegisterIf3)>(win::GetProcAddress(rpcrt4, "RpcServerRegisterIf3"));
    }
    // A null is stored as well, so a missing module or export is not searched for again until the
    // reset.
    l.entry = fn;
  }
  return *l.entry;
}

void ResetRpcServerRegisterIf3EntryForTesting() noexcept {
  Lookup& l = TheLookup();
  std::lock_guard<std::mutex> guard(l.lock);
  l.entry.reset();
}

}  // namespace zyn
