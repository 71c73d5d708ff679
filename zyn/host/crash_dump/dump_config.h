// zyn/host/crash_dump/dump_config.h
//
// `plugins::DumpConfig`, the dump configuration record that the plug-in
// loader builds and the crash dump service consumes: where dumps go, how they
// are named, and where the dump writer agent lives.
//
//   plugins::DumpConfig config{u"/var/dumps", u"P.F_%d_%p.OMPL1.%t.dmp", 100, 0, 1, u"/opt/x/crash_scribe_host.exe"};
#pragma once

#include <cstdint>

#include "zyn/base/string.h"

namespace plugins {

// plugins::DumpConfig
//
// Fields in record order. `agentValue1`, `agentValue2` and `encrypt` reach
// the agent as decimal numbers on its command line.
struct DumpConfig {
  zyn::wstring_t folder;           // the folder dumps are written to
  zyn::wstring_t fileNamePattern;  // handed to the agent unexpanded
  uint32_t agentValue1 = 100;
  uint64_t agentValue2 = 0;
  uint32_t encrypt = 0;            // 1: dumps are encrypted
  zyn::wstring_t agentPath;        // full path of the agent executable
};

}  // namespace plugins
