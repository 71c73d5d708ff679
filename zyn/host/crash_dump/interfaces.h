// zyn/host/crash_dump/interfaces.h
//
// The crash dump service's interfaces: `zyn::host::ICrashDumpService`
// (0x650503FA), which has the dump writer agent write a dump of this process,
// and its configuration interface `zyn::host::ICrashDumpServiceConfig`
// (0x5F5227E7). Slots are fixed; add new methods only at the end.
//
//   objptr_t<ICrashDumpService> dumps = ...;
//   dumps->WriteDump(zyn::host::kDumpFull, pointers);  // returns once the agent has exited
#pragma once

#include <cstdint>

#include "platform/win/seh/seh.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/host/config/trace_dump_config.h"

namespace zyn::host {

// Dump kinds ("TINY", "MINI", "FULL", "_ALL"). The agent's command line
// carries the kinds it writes; WriteDump does not forward its kind.
inline constexpr uint32_t kDumpTiny = 1;
inline constexpr uint32_t kDumpMini = 2;
inline constexpr uint32_t kDumpFull = 4;
inline constexpr uint32_t kDumpAll = 7;

// The class id of the crash dump service in the module's class entry.
inline constexpr clsid_t kCrashDumpServiceClassId = 0x8F37172D;

// zyn::host::ICrashDumpService
struct ICrashDumpService : IObject {
  static constexpr iid_t uuid = 0x650503FAu;

  // Slot 3: has the agent write a dump for the exception of `pointers` (null:
  // no exception, both exception fields of the crash information 0) and
  // returns once the agent has exited: 0, or the failure of starting it.
  // eNotInitialized before the service is configured; eLocked when the
  // calling thread faults again while its own dump is being written. Calls
  // from several threads are serialised.
  virtual result_t WriteDump(uint32_t kind, win::EXCEPTION_POINTERS* pointers) noexcept = 0;
};

// zyn::host::ICrashDumpServiceConfig
struct ICrashDumpServiceConfig : IObject {
  static constexpr iid_t uuid = 0x5F5227E7u;

  // Slot 3: builds the agent's command-line template from `config` and makes
  // a new agent client for it, replacing the previous one. 0; eOutOfMemory
  // (the previous client stays).
  virtual result_t Configure(const zyn::host::DumpConfig& config) noexcept = 0;
};

}  // namespace zyn::host
