// platform/win/system/process.h
//
// The identity of the running process: `win::GetCurrentProcessId`, the
// process id that trace records, trace file banners and session seeds carry.
//
//   uint32_t pid = win::GetCurrentProcessId();  // getpid(), asked once
#pragma once

#include <cstdint>

namespace win {

// win::GetCurrentProcessId()
//
// The calling process's id: getpid(), which Linux keeps below 2^22, so it
// always fits the original's 32 bits. The same in every thread. The id is
// asked from the system once and kept (the system call costs far more than
// the rest of stamping a trace record); a child made by fork() forgets the
// kept id before fork returns in it and asks again, so it always reads its
// own. Where the fork handler cannot be installed, every call asks the
// system. A child of vfork() (or of a raw clone sharing memory) must not call
// it: it would keep its id in its parent's memory. Thread-safe.
uint32_t GetCurrentProcessId() noexcept;

}  // namespace win
