// plugins/loader/loader_config.h
//
// The loader's configuration builders: from the loader's start-up record
// `plugins::LoaderConfig` and the product descriptor, `plugins::MakeTraceConfig`
// and `plugins::MakeDumpConfig` build the host's records
// `zyn::host::TraceConfig` and `zyn::host::DumpConfig`
// (zyn/host/config/trace_dump_config.h).
//
//   std::optional<zyn::host::TraceConfig> trace =
//       plugins::MakeTraceConfig(config, tracingAllowed, plugins::SuiteDescriptor::Instance());
//   zyn::host::DumpConfig dump = plugins::MakeDumpConfig(config, plugins::SuiteDescriptor::Instance());
//
// Both functions throw std::bad_alloc only; NextDumpRecordNumber is
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>

#include "plugins/descriptor/suite_descriptor.h"
#include "zyn/base/string.h"
#include "zyn/host/config/trace_dump_config.h"

namespace plugins {

// The prefix pattern of every trace line the loader configures.
inline constexpr char kLoaderLinePrefix[] = "%X\t%I\t%p\t";
// The memory channel's size in the loader's configuration.
inline constexpr uint32_t kLoaderMemoryChannelCapacity = 16384;

// plugins::LoaderConfig
//
// The loader's start-up record (built afresh for each loader creation).
struct LoaderConfig {
  zyn::wstring_t moduleName;                // part of the dump file-name pattern ("OMPL")
  std::optional<zyn::wstring_t> traceName;  // key of the mapped-file channel, part of the trace-file prefix
  uint8_t followTraceSettings = 0;          // with traceEnabled: follow changes of the product's trace settings
  uint8_t traceEnabled = 0;                 // without it no trace configuration is built
};

// plugins::MakeTraceConfig()
//
// Nothing unless `config.traceEnabled` is set and `tracingAllowed`. Else:
// linePrefix kLoaderLinePrefix; mappedFileChannel (always) at the product's
// level and switch, named by GetChannelName(traceName, or an empty key);
// memoryChannel (always) at the same level and switch with capacity 16384;
// fileChannel only when the product writes trace files and names their
// folder: enabled, at the level, prefix = the folder with, when there is a
// traceName, that name and "_" joined to it by the host's path rule (a "\"
// unless the folder ends in a separator); no further sections.
std::optional<zyn::host::TraceConfig> MakeTraceConfig(const LoaderConfig& config, bool tracingAllowed,
                                                      const IProductDescriptor& descriptor);

// plugins::MakeDumpConfig()
//
// folder: the data folder; encrypt: the product's encryption switch (on when
// it does not answer); agentPath: the module folder joined with
// "crash_scribe_host.exe" by the host's path rule (zyn::host::AppendPathPart, as the
// trace-file prefix), a Windows-style path that the agent launch turns into
// the native one; fileNamePattern: the dump-file prefix, ".", the
// dump file name, "_%d_%p.", moduleName and the process-wide dump record
// number (NextDumpRecordNumber), ".%t.dmp", and ".enc" when encrypted — for
// example P.F_%d_%p.OMPL1.%t.dmp.enc.
zyn::host::DumpConfig MakeDumpConfig(const LoaderConfig& config, const IProductDescriptor& descriptor);

// plugins::NextDumpRecordNumber()
//
// The process-wide counter of dump configurations after an atomic
// increment: 1 for the first of the process, then 2, ... Thread-safe.
uint32_t NextDumpRecordNumber() noexcept;

}  // namespace plugins
