// platform/win/system/process.h
//
// The identity of the running process: `win::GetCurrentProcessId`, the
// process id that trace file banners and session seeds carry.
//
//   uint32_t pid = win::GetCurrentProcessId();  // getpid()
#pragma once

#include <cstdint>

namespace win {

// win::GetCurrentProcessId()
//
// The calling process's id: getpid(), which Linux keeps below 2^22, so it
// always fits the original's 32 bits. The same in every thread. Thread-safe.
uint32_t GetCurrentProcessId() noexcept;

}  // namespace win
