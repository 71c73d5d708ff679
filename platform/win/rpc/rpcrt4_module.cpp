// platform/win/rpc/rpcrt4_module.cpp
//
// The runtime as the built-in module "rpcrt4": what callers look up at run
// time with GetModuleHandleW(u"Rpcrt4.dll") and GetProcAddress, and the test
// switch that hides RpcServerRegisterIf3, as on a system whose runtime
// predates it.
#include <atomic>
#include <cstring>

#include "platform/win/module/module.h"
#include "platform/win/rpc/internal/server.h"
#include "platform/win/rpc/rpc.h"

namespace win {
namespace {

std::atomic<bool> g_register_if3_exported{true};

FARPROC ResolveRpcrt4(const char* name) noexcept {
  if (std::strcmp(name, "RpcServerRegisterIf3") == 0) {
    if (!g_register_if3_exported.load()) return nullptr;
    return reinterpret_cast<FARPROC>(&RpcServerRegisterIf3);
  }
  if (std::strcmp(name, "RpcServerRegisterIfEx") == 0) return reinterpret_cast<FARPROC>(&RpcServerRegisterIfEx);
  if (std::strcmp(name, "RpcServerUnregisterIfEx") == 0) {
    return reinterpret_cast<FARPROC>(&RpcServerUnregisterIfEx);
  }
  return nullptr;
}

}  // namespace

void rpc_detail::RegisterRpcrt4Module() noexcept { RegisterBuiltinModule(u"rpcrt4", &ResolveRpcrt4); }

void TEST_SetRpcServerRegisterIf3Exported(bool exported) noexcept { g_register_if3_exported.store(exported); }

}  // namespace win
