// zyn/legacy/trampolines/legacy_rundown.h
//
// The legacy RPC server's rundown trampoline: the same shared blocks, entry
// layout and code as the RPC transport's trampolines, with a process-wide
// state of its own, so each copy holds and releases its own entry. Called by
// the legacy RPC server when it registers its interfaces.
//
//   win::NDR_RUNDOWN routine = &ContextRundown;
//   if (ZYN_SUCCEEDED(WrapRundownHandler(tracer, &routine))) { /* routine is the trampoline */ }
//
// WrapRundownHandler runs under the legacy server's lock; the trampoline may
// be called on any thread.
#pragma once

#include "zyn/base/itracer.h"
#include "zyn/base/result.h"
#include "zyn/transport/rundown/rpc_rundown.h"

namespace zyn::legacy {

using transport::rundown::RundownHandler;

// zyn::legacy::WrapRundownHandler()
//
// Wraps `*routine` in the legacy copy's trampoline (an entry taken in a block
// another copy has published, else in a new block) and replaces *routine with
// the trampoline's address; the same routine again reuses it. A failure
// leaves *routine as it was: eInvalidArgument (no routine), the failed step's
// code (eNotSupported, eUnexpected), or eNotSupported for a second, different
// routine ("rmt\tSeveral different rundown handlers aren't supported").
[[nodiscard]] result_t WrapRundownHandler(ITracer* tracer, RundownHandler* routine) noexcept;

// The legacy copy's trampoline state: its block and entry. Its entry is
// released at process exit or module unload, independently of the RPC
// transport's (ReleaseAtExit() does it earlier, for tests).
transport::rundown::RundownTrampoline& LegacyRundownTrampoline() noexcept;

}  // namespace zyn::legacy
