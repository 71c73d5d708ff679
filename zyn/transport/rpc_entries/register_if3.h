// zyn/transport/rpc_entries/register_if3.h
//
// `zyn::RpcServerRegisterIf3Entry`: the runtime's `RpcServerRegisterIf3`,
// found in the loaded "Rpcrt4.dll" at run time (older runtimes do not export
// it; their servers register with `RpcServerRegisterIfEx`). Used by the
// framework's RPC transport and the legacy RPC procedures.
//
//   if (auto registerIf3 = zyn::RpcServerRegisterIf3Entry()) status = registerIf3(...);
//
// Thread rule: any thread; the look-up runs once per process.
#pragma once

#include "platform/win/rpc/rpc.h"

namespace zyn {

// The entry, or null when the runtime does not export it.
[[nodiscard]] decltype(&win::RpcServerRegisterIf3) RpcServerRegisterIf3Entry() noexcept;

// Forgets the look-up, so the next call looks again (tests that hide the
// export).
void ResetRpcServerRegisterIf3EntryForTesting() noexcept;

}  // namespace zyn
