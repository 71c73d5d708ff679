// plugins/loader/loader_config.cpp
#include "plugins/loader/loader_config.h"

#include <atomic>
#include <string>

#include "zyn/host/paths/path_rules.h"

namespace plugins {
namespace {

using zyn::host::AppendPathPart;
using zyn::host::DumpConfig;
using zyn::host::FileChannelSection;
using zyn::host::MappedFileChannelSection;
using zyn::host::MemoryChannelSection;
using zyn::host::TraceConfig;

std::atomic<uint32_t> g_dumpRecords{0};

void Append(zyn::wstring_t& text, std::u16string_view part) { text.append(part.data(), part.size()); }

}  // namespace

uint32_t NextDumpRecordNumber() noexcept { return g_dumpRecords.fetch_add(1, std::memory_order_relaxed) + 1; }

std::optional<TraceConfig> MakeTraceConfig(const LoaderConfig& config, bool tracingAllowed,
                                           const IProductDescriptor& descriptor) {
  if (config.traceEnabled == 0 || !tracingAllowed) return std::nullopt;
  const TraceSettingsAdapter& settings = descriptor.GetTraceSettings();
  const uint32_t level = settings.GetTraceLevel();
  const uint8_t enabled = settings.IsTraceEnabled() ? 1 : 0;

  TraceConfig trace;
  trace.linePrefix = zyn::string_t(reinterpret_cast<const char8_t*>(kLoaderLinePrefix));

  MappedFileChannelSection& mapped = trace.mappedFileChannel.emplace();
  mapped.level = level;
  mapped.enabled = enabled;
  mapped.name = settings.GetChannelName(config.traceName.value_or(zyn::wstring_t()));

  MemoryChannelSection& memory = trace.memoryChannel.emplace();
  memory.level = level;
  memory.enabled = enabled;
  memory.capacity = kLoaderMemoryChannelCapacity;

  zyn::wstring_t folder;
  if (settings.IsFileTraceEnabled() && settings.GetTraceFolder(folder)) {
    FileChannelSection& file = trace.fileChannel.emplace();
    file.level = level;
    file.enabled = 1;
    file.prefix = folder;
    if (config.traceName) {
      zyn::wstring_t name = *config.traceName;
      name.push_back(u'_');
      AppendPathPart(file.prefix, name.view());
    }
  }
  return trace;
}

DumpConfig MakeDumpConfig(const LoaderConfig& config, const IProductDescriptor& descriptor) {
  const TraceSettingsAdapter& trace = descriptor.GetTraceSettings();
  DumpConfig dump;
  const bool encrypt = trace.IsEncryptionEnabled();
  dump.folder = descriptor.GetDataFolder();
  dump.agentValue1 = zyn::host::kDumpAgentValue1;
  dump.encrypt = encrypt ? 1 : 0;
  dump.agentPath = descriptor.GetModulePath();
  AppendPathPart(dump.agentPath, zyn::host::kDumpAgentFileName);

  zyn::wstring_t& pattern = dump.fileNamePattern;
  pattern = trace.GetDumpFilePrefix();
  Append(pattern, u".");
  const zyn::wstring_t name = descriptor.GetDumpSettings().GetDumpFileName();
  Append(pattern, name.view());
  Append(pattern, u"_%d_%p.");
  Append(pattern, config.moduleName.view());
  const std::string number = std::to_string(NextDumpRecordNumber());
  for (char c : number) pattern.push_back(static_cast<char16_t>(c));
  Append(pattern, u".%t.dmp");
  if (encrypt) Append(pattern, u".enc");
  dump.agentValue2 = 0;
  return dump;
}

}  // namespace plugins
