// platform/win/core/runtime_root.h
//
// The one folder that holds every machine-wide stand-in state (registry hive,
// endpoint-mapper records, socket names). It comes from ZYN_RUNTIME_DIR; when
// that is unset, "/tmp/zyn-runtime-<uid>". Tests give each test its own root.
//
//   std::string hive = win::RuntimeRoot() + "/registry.hive";
#pragma once

#include <string>

namespace win {

// win::RuntimeRoot()
//
// The runtime root as an absolute path without a trailing '/', created (mode
// 0700) when missing. Read from the environment on every call, so a test may
// change ZYN_RUNTIME_DIR between cases. Thread-safe.
std::string RuntimeRoot();

}  // namespace win
