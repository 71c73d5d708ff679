// zyn/transport/alpc/access/connect_hook.h
//
// The hook on the RPC runtime's import of NtAlpcConnectPortEx: a connect to
// a port under an AppContainer's named-object directory or to a legacy
// endpoint ("\DVR") gets the server security requirements widened by the
// AppContainer DACL. The Windows RPC transport installs it once per process.
//
//   if (result_t r = InstallNtAlpcConnectPortExHook(tracer); ZYN_FAILED(r)) return r;  // 1: not needed
//
// Installation and removal are serialized by one process-wide lock; the hook
// itself keeps no state and runs on any thread.
#pragma once

#include "platform/win/alpc/alpc.h"
#include "zyn/base/itracer.h"
#include "zyn/base/result.h"

namespace zyn::transport::alpc {

using NtAlpcConnectPortExFn = decltype(&win::NtAlpcConnectPortEx);

// zyn::transport::alpc::InstallNtAlpcConnectPortExHook()
//
// 0 installed or already installed; 1 not needed on this system (before
// Windows 8, or its version cannot be read); eUnspecified the RPC runtime
// module, its image headers or the import entry not found; eUnexpected the
// slot's protection could not be changed. The RPC runtime here is a built-in
// module without an import table (it connects over its own sockets, not over
// ALPC ports), so on this platform the result is eUnspecified: the import is
// not found and nothing is patched.
[[nodiscard]] result_t InstallNtAlpcConnectPortExHook(ITracer* tracer) noexcept;

// zyn::transport::alpc::RemoveNtAlpcConnectPortExHook()
//
// Puts the previous entry back into the patched slot and forgets it (the
// module's unload does this, so that no slot points into unloaded code).
// Nothing when no hook is installed.
void RemoveNtAlpcConnectPortExHook() noexcept;

// zyn::transport::alpc::NeedsAppContainerAccess()
//
// Whether the counted name holds "\AppContainerNamedObjects\" or "\DVR"
// (case-sensitive); the search never reads past `name->Length` bytes.
bool NeedsAppContainerAccess(const win::UNICODE_STRING* name) noexcept;

// zyn::transport::alpc::HookedNtAlpcConnectPortEx()
//
// NtAlpcConnectPortEx's parameters and status. Without a saved entry
// 0xC0000001. A name that needs AppContainer access: the saved entry is
// called with the server security requirements' DACL merged with the
// AppContainer DACL; any failure of that keeps the caller's descriptor. Every
// other call goes through unchanged.
win::NTSTATUS HookedNtAlpcConnectPortEx(win::HANDLE* port, const win::OBJECT_ATTRIBUTES* connectionAttributes,
                                        const win::OBJECT_ATTRIBUTES* clientAttributes,
                                        const win::ALPC_PORT_ATTRIBUTES* portAttributes, uint32_t flags,
                                        const void* serverSecurityRequirements, win::PORT_MESSAGE* message,
                                        size_t* bufferLength, win::ALPC_MESSAGE_ATTRIBUTES* outAttributes,
                                        win::ALPC_MESSAGE_ATTRIBUTES* inAttributes, const int64_t* timeout) noexcept;

namespace test_hooks {

// zyn::transport::alpc::test_hooks::PatchSlot()
//
// Installs the hook into `slot` (as the installer does into the import slot
// it finds): the slot is exchanged atomically and its value saved. 0, or 0
// with "already installed" when a hook is in place.
[[nodiscard]] result_t PatchSlot(NtAlpcConnectPortExFn* slot, ITracer* tracer) noexcept;

}  // namespace test_hooks
}  // namespace zyn::transport::alpc
