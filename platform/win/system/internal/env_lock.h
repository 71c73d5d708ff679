// platform/win/system/internal/env_lock.h
//
// Internal to platform_win_system: the lock that serialises this library's
// reads and writes of the process environment (getenv, setenv, unsetenv,
// tzset), which the C library does not make safe against each other.
//
//   std::lock_guard<std::mutex> lock(win::detail::EnvironmentLock());
#pragma once

#include <mutex>

namespace win::detail {

// The one environment lock of the process. Code outside this library that
// calls setenv while other threads run is not covered by it.
std::mutex& EnvironmentLock();

}  // namespace win::detail
