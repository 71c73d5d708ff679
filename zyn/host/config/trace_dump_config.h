// zyn/host/config/trace_dump_config.h
//
// The records that carry the product's diagnostic settings into the host's
// bring-up: `zyn::host::TraceConfig` (which trace outputs the tracer bring-up
// makes, and how) and `zyn::host::DumpConfig` (where crash dumps go, how they
// are named, where the dump writer agent lives). The add-in's loader builds
// them from its start-up record and the product descriptor
// (plugins/loader/loader_config.h); the host only reads them.
//
//   zyn::host::DumpConfig dump;
//   dump.folder = u"D:\\Data";
//   dump.agentPath = u"D:\\Product\\crash_scribe_host.exe";  // a Windows-style path, see zyn/host/paths
//
// Every optional section is a std::optional (the section's fields followed
// by a present flag). Plain values; no thread rule of their own.
#pragma once

#include <cstdint>
#include <optional>

#include "zyn/base/object.h"
#include "zyn/base/string.h"
#include "zyn/tracer/channel.h"

namespace zyn::host {

// The dump writer agent's executable, beside the add-in's module: the
// program the dump configuration names and the only one the
// error-reporting callback starts.
inline constexpr char16_t kDumpAgentFileName[] = u"crash_scribe_host.exe";
// The first number the dump writer agent receives.
inline constexpr uint32_t kDumpAgentValue1 = 100;

// Output 0: a trace-file channel made by a zyn::ITraceFileCreator.
struct MappedFileChannelSection {
  uint32_t level = 0;
  uint8_t enabled = 0;
  wstring_t name;      // the channel's name template
  string_t parameter;  // header text written when the channel is opened
  clsid_t channelClass = tracer_clsid::kMappedFileChannel;
  objptr_t<ITraceFileCreator> channel;  // ready-made creator used instead of channelClass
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
  wstring_t prefix;       // folder and name prefix of the trace files
  wstring_t secondText;   // the folder of the channel's parameters
  uint32_t rotation = 0;  // rotation period
  uint64_t maxFileSize = 0;
  uint32_t limit1 = 0;  // maximum number of files
  uint64_t limit2 = 0;  // maximum total size
  uint8_t flag = 0;     // append to the last file
};

// Output 3: a channel of class 0xE7E1F030 set up with a text and a number.
struct FourthChannelSection {
  uint32_t level = 0;
  uint8_t enabled = 0;
  string_t text;
  uint64_t number = 0;  // the channel receives its low 32 bits
};

// Output 4: the stream channel.
struct StreamChannelSection {
  uint32_t level = 0;
  uint8_t enabled = 0;
};

// zyn::host::TraceConfig
struct TraceConfig {
  string_t linePrefix;
  std::optional<MappedFileChannelSection> mappedFileChannel;
  std::optional<MemoryChannelSection> memoryChannel;
  std::optional<FileChannelSection> fileChannel;
  std::optional<FourthChannelSection> fourthChannel;
  std::optional<StreamChannelSection> fifthChannel;
};

// zyn::host::DumpConfig
struct DumpConfig {
  wstring_t folder;           // where dumps are written
  wstring_t fileNamePattern;  // handed to the dump writer agent unexpanded
  uint32_t agentValue1 = kDumpAgentValue1;
  uint64_t agentValue2 = 0;
  uint32_t encrypt = 0;  // 1: dumps are encrypted (the pattern ends in ".enc")
  wstring_t agentPath;   // full path of the dump writer agent
};

}  // namespace zyn::host
