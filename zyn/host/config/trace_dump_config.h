// zyn/host/config/trace_dump_config.h
//
// The records that carry the product's diagnostic settings into the host's
// bring-up: `plugins::TraceConfig` (which trace outputs the tracer bring-up
// makes, and how) and `plugins::DumpConfig` (where crash dumps go, how they
// are named, where the dump writer agent lives), built from the loader's
// start-up record `plugins::LoaderConfig` and the product descriptor by
// `plugins::MakeTraceConfig` and `plugins::MakeDumpConfig` (the plug-in
// loader's MakeTraceConfig and MakeDumpConfig).
//
//   std::optional<plugins::TraceConfig> trace =
//       plugins::MakeTraceConfig(config, tracingAllowed, plugins::SuiteDescriptor::Instance());
//   plugins::DumpConfig dump = plugins::MakeDumpConfig(config, plugins::SuiteDescriptor::Instance());
//
// Every optional section is a std::optional (the section's fields followed
// by a present flag). Both functions throw std::bad_alloc only.
#pragma once

#include <cstdint>
#include <optional>

#include "zyn/base/object.h"
#include "zyn/base/string.h"
#include "zyn/host/descriptor/suite_descriptor.h"
#include "zyn/tracer/channel.h"

namespace plugins {

// The prefix pattern of every trace line the loader configures.
inline constexpr char kLoaderLinePrefix[] = "%X\t%I\t%p\t";
// The memory channel's size in the loader's configuration.
inline constexpr uint32_t kLoaderMemoryChannelCapacity = 16384;
// The dump writer agent's executable, beside the add-in.
inline constexpr char16_t kDumpAgentFileName[] = u"crash_scribe_host.exe";
// The first number the dump writer agent receives.
inline constexpr uint32_t kDumpAgentValue1 = 100;

// plugins::LoaderConfig
//
// The loader's start-up record (built afresh for each loader creation).
struct LoaderConfig {
  zyn::wstring_t moduleName;                // part of the dump file-name pattern ("OMPL")
  std::optional<zyn::wstring_t> traceName;  // key of the mapped-file channel, part of the trace-file prefix
  uint8_t followTraceSettings = 0;          // with traceEnabled: follow changes of the product's trace settings
  uint8_t traceEnabled = 0;                 // without it no trace configuration is built
};

// Output 0: a trace-file channel made by a zyn::ITraceFileCreator.
struct MappedFileChannelSection {
  uint32_t level = 0;
  uint8_t enabled = 0;
  zyn::wstring_t name;       // the channel's name template
  zyn::string_t parameter;   // header text written when the channel is opened
  zyn::clsid_t channelClass = zyn::tracer_clsid::kMappedFileChannel;
  zyn::objptr_t<zyn::ITraceFileCreator> channel;  // ready-made creator used instead of channelClass
};

// Output 1: the memory channel.
struct MemoryChannelSection {
  uint32_t level = 0;
  uint8_t enabled = 0;
  uint32_t capacity = 0;  // the memory channel's size in bytes
};

// Output 2: the rotating trace-file channel.
struct FileChannelSection {
  uint32_t level = 0;
  uint8_t enabled = 0;
  zyn::wstring_t prefix;      // folder and name prefix of the trace files
  zyn::wstring_t secondText;  // the folder of the channel's parameters
  uint32_t rotation = 0;      // rotation period
  uint64_t maxFileSize = 0;
  uint32_t limit1 = 0;        // maximum number of files
  uint64_t limit2 = 0;        // maximum total size
  uint8_t flag = 0;           // append to the last file
};

// Output 3: a channel of class 0xE7E1F030 set up with a text and a number.
struct FourthChannelSection {
  uint32_t level = 0;
  uint8_t enabled = 0;
  zyn::string_t text;
  uint64_t number = 0;  // the channel receives its low 32 bits
};

// Output 4: the stream channel.
struct StreamChannelSection {
  uint32_t level = 0;
  uint8_t enabled = 0;
};

// plugins::TraceConfig
struct TraceConfig {
  zyn::string_t linePrefix;
  std::optional<MappedFileChannelSection> mappedFileChannel;
  std::optional<MemoryChannelSection> memoryChannel;
  std::optional<FileChannelSection> fileChannel;
  std::optional<FourthChannelSection> fourthChannel;
  std::optional<StreamChannelSection> fifthChannel;
};

// plugins::DumpConfig
struct DumpConfig {
  zyn::wstring_t folder;           // where dumps are written
  zyn::wstring_t fileNamePattern;  // handed to the dump writer agent unexpanded
  uint32_t agentValue1 = kDumpAgentValue1;
  uint64_t agentValue2 = 0;
  uint32_t encrypt = 0;            // 1: dumps are encrypted (the pattern ends in ".enc")
  zyn::wstring_t agentPath;        // full path of the dump writer agent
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
std::optional<TraceConfig> MakeTraceConfig(const LoaderConfig& config, bool tracingAllowed,
                                           const IProductDescriptor& descriptor);

// plugins::MakeDumpConfig()
//
// folder: the data folder; encrypt: the product's encryption switch (on when
// it does not answer); agentPath: the module folder joined with
// "crash_scribe_host.exe" by the host's path rule (AppendPathPart, as the
// trace-file prefix), a Windows-style path that the agent launch turns into
// the native one; fileNamePattern: the dump-file prefix, ".", the
// dump file name, "_%d_%p.", moduleName and the process-wide dump record
// number (NextDumpRecordNumber), ".%t.dmp", and ".enc" when encrypted — for
// example P.F_%d_%p.OMPL1.%t.dmp.enc.
DumpConfig MakeDumpConfig(const LoaderConfig& config, const IProductDescriptor& descriptor);

// plugins::NextDumpRecordNumber()
//
// The process-wide counter of dump configurations after an atomic
// increment: 1 for the first of the process, then 2, ... Thread-safe.
uint32_t NextDumpRecordNumber() noexcept;

}  // namespace plugins
