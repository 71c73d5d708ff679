// platform/win/system/process.cpp
//
// The process id, asked once and kept until the process forks.
#include "platform/win/system/process.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace win {
namespace {

// The kept id, 0 while none is kept. Relaxed is enough: every thread of one
// process that stores it stores the same value.
std::atomic<uint32_t> g_process_id{0};

// Runs in a forked child before fork returns there: the parent's id must go.
void ForgetProcessId() noexcept { g_process_id.store(0, std::memory_order_relaxed); }

// Installed during static initialisation. A call made before that (from
// another library's static initialisation) sees false and keeps nothing,
// which is correct, only slower.
const bool g_fork_handler_installed = ::pthread_atfork(nullptr, nullptr, &ForgetProcessId) == 0;

}  // namespace

uint32_t GetCurrentProcessId() noexcept {
  uint32_t pid = g_process_id.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<uint32_t>(::getpid());
    // Without the fork handler a kept id could outlive a fork: ask every time.
    if (g_fork_handler_installed) g_process_id.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

}  // namespace win
