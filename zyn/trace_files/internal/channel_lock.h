// zyn/trace_files/internal/channel_lock.h
//
// Internal to zyn/trace_files: `zyn::detail::ChannelLock`, the lock that
// serialises the writes of one trace channel. Its sections are a few hundred
// nanoseconds long, so a thread that finds it taken first retries for a short
// while before it sleeps in the kernel: under many tracing threads that keeps
// most hand-overs free of a sleep and a wake-up.
//
//   std::lock_guard<zyn::detail::ChannelLock> guard(m_lock);
#pragma once

#include <mutex>

namespace zyn::detail {

// zyn::detail::ChannelLock
//
// A non-recursive mutex (Lockable): lock tries kSpinAttempts times without
// blocking, then blocks. Any thread may use it.
class ChannelLock {
 public:
  static constexpr int kSpinAttempts = 64;

  ChannelLock() = default;
  ChannelLock(const ChannelLock&) = delete;
  ChannelLock& operator=(const ChannelLock&) = delete;

  void lock() {
    for (int i = 0; i < kSpinAttempts; ++i) {
      if (m_mutex.try_lock()) return;
      Pause();
    }
    m_mutex.lock();
  }
  bool try_lock() { return m_mutex.try_lock(); }
  void unlock() { m_mutex.unlock(); }

 private:
  static void Pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::mutex m_mutex;
};

}  // namespace zyn::detail
