// zyn/legacy/appcontainer/legacy_appcontainer.h
//
// The legacy layer's AppContainer access: the DACL and descriptor of its RPC
// interfaces and name-service records (the same five grants as every other
// endpoint), and its own hook on the RPC runtime's import of
// NtAlpcConnectPortEx. Both hooks may be in one process: each keeps its own
// previous entry, and the one installed last runs first and passes the call
// on. `InitDravel` installs it when its start flags ask for it.
//
//   RpcSecurityDescriptor sd = BuildRpcSecurityDescriptor(tracer);
//   RpcServerUseProtseqEpA("ncalrpc", 1234, endpoint, sd.SelfRelative());
//
// Installation and removal are serialized by one process-wide lock; the hook
// runs on any thread and keeps no state of its own besides the saved entry.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/win/alpc/alpc.h"
#include "platform/win/security/descriptor.h"
#include "zyn/base/itracer.h"
#include "zyn/base/result.h"
#include "zyn/transport/alpc/access/app_container_access.h"
#include "zyn/transport/alpc/access/connect_hook.h"

namespace zyn::legacy {

using transport::alpc::NtAlpcConnectPortExFn;

// The descriptor object of the legacy endpoints: absolute, revision 1, the
// AppContainer DACL owned by it (freed with it); valid only when every step
// succeeded, and then SelfRelative() is what the runtime is handed.
using RpcSecurityDescriptor = transport::alpc::AdjustSecurityDescriptor;

// zyn::legacy::BuildAppContainerDacl()
//
// `existing` (null: none) with the five AppContainer grants merged into
// *out. 0; ePlatformError (a SID) or eUnexpected (the merge), traced.
[[nodiscard]] result_t BuildAppContainerDacl(const win::Acl* existing, ITracer* tracer, win::Acl* out) noexcept;

// zyn::legacy::BuildRpcSecurityDescriptor()
//
// The descriptor of the legacy RPC interfaces and records (traces "rmt\tSecurity
// descriptor adjusted successfully" at 800, or the failed step's text).
[[nodiscard]] RpcSecurityDescriptor BuildRpcSecurityDescriptor(ITracer* tracer) noexcept;

// zyn::legacy::AdjustServerSecurityDescriptor()
//
// `descriptor` (self-relative; null: an empty one) with the AppContainer
// DACL merged into its DACL, as self-relative bytes in *out. 0; the failed
// step traced "rmt\tRPC hook error: cannot convert security descriptor to
// absolute form" / "cannot set adjusted ACL to security descriptor" /
// "cannot convert security descriptor to self-relative form" (each ePlatformError
// with the system error) or "cannot create adjusted ACL" (eUnexpected).
[[nodiscard]] result_t AdjustServerSecurityDescriptor(const void* descriptor, ITracer* tracer,
                                                      std::vector<uint8_t>* out) noexcept;

// zyn::legacy::InstallAlpcHooks()
//
// 0 installed (traced "rmt\tALPC hooks are installed") or already installed;
// 1 not needed (before Windows 8, or its version cannot be read);
// eUnspecified the RPC runtime module or the import entry not found, or the
// slot could not be patched. The built-in RPC runtime here has no import
// table, so on this platform the result is eUnspecified and nothing is
// patched (the ALPC transport's installer takes the same road).
[[nodiscard]] result_t InstallAlpcHooks(ITracer* tracer) noexcept;

// zyn::legacy::RemoveAlpcHooks()
//
// When the patched slot still holds this hook, puts the saved entry back;
// forgets the saved entry either way (the module's unload does this). A slot
// that another hook took over since is left to that hook.
void RemoveAlpcHooks() noexcept;

// zyn::legacy::NtAlpcConnectPortExHook()
//
// NtAlpcConnectPortEx's parameters and status; every call is traced at 800
// to the tracer given at installation (kept until RemoveAlpcHooks).
// Without a saved entry 0xC0000001. A port name that needs AppContainer
// access ("\AppContainerNamedObjects\" or "\DVR" inside the counted name):
// the saved entry is called with the server security requirements widened
// by the AppContainer DACL, or, when that fails, with the caller's own
// (traced at 300). Every other call goes through unchanged.
win::NTSTATUS NtAlpcConnectPortExHook(win::HANDLE* port, const win::OBJECT_ATTRIBUTES* connectionAttributes,
                                      const win::OBJECT_ATTRIBUTES* clientAttributes,
                                      const win::ALPC_PORT_ATTRIBUTES* portAttributes, uint32_t flags,
                                      const void* serverSecurityRequirements, win::PORT_MESSAGE* message,
                                      size_t* bufferLength, win::ALPC_MESSAGE_ATTRIBUTES* outAttributes,
                                      win::ALPC_MESSAGE_ATTRIBUTES* inAttributes, const int64_t* timeout) noexcept;

namespace test_hooks {

// zyn::legacy::test_hooks::PatchImportSlot()
//
// Patches `slot` as the installer patches the import slot it finds: the
// slot's region is made writable when it is not, the previous entry saved,
// the hook written, the protection restored. 0 (also "already installed");
// eUnspecified when a step fails (traced "Cannot install NtAlpcConnectPortEx
// hook").
[[nodiscard]] result_t PatchImportSlot(NtAlpcConnectPortExFn* slot, ITracer* tracer) noexcept;

}  // namespace test_hooks
}  // namespace zyn::legacy
