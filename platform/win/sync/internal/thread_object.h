// platform/win/sync/internal/thread_object.h
//
// Internal to the sync stand-in: the kernel object behind a thread handle
// (`win::detail::ThreadObject`) and the calling thread's own record
// (`win::detail::CurrentThreadObject`), shared by the handle table, the thread
// functions and the impersonation-token model. Not for use outside this folder.
//
//   std::shared_ptr<win::detail::ThreadObject> self = win::detail::CurrentThreadObject();
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/win/sync/wait.h"

namespace win::detail {

class TokenObject;

// Every right on a thread; what GetCurrentThread() and CreateThread grant.
inline constexpr uint32_t kThreadAllAccess = 0x001FFFFF;

// The exit code a thread reports while it still runs.
inline constexpr uint32_t kStillActive = 259;

// win::detail::ThreadObject
//
// One per thread that a handle, a token or the thread itself refers to. It is
// signalled once the thread has ended (see CurrentThreadRecord in thread.cpp).
class ThreadObject final : public WaitableObject {
 public:
  explicit ThreadObject(uint32_t id) noexcept : m_id(id) {}

  // The thread's 32-bit id (its kernel thread id); 0 only between creation
  // and the moment a new thread has reported it.
  uint32_t id() const noexcept { return m_id.load(std::memory_order_acquire); }
  void set_id(uint32_t id) noexcept { m_id.store(id, std::memory_order_release); }

  // Marks the thread as ended with `exit_code` and wakes its waiters.
  void MarkExited(uint32_t exit_code) noexcept;

  // The exit code, or kStillActive while the thread runs.
  uint32_t ExitCode() const noexcept;

  // The thread's impersonation token; null when it is not impersonating.
  std::shared_ptr<TokenObject> Token() const;
  void SetToken(std::shared_ptr<TokenObject> token);

 protected:
  bool IsSignalledLocked() const override { return m_exited; }

 private:
  std::atomic<uint32_t> m_id;

  // Guarded by WaitLock().
  bool m_exited = false;
  uint32_t m_exitCode = kStillActive;

  mutable std::mutex m_tokenMu;
  std::shared_ptr<TokenObject> m_token;  // guarded by m_tokenMu
};

// win::detail::CurrentThreadObject()
//
// The calling thread's object, made on first use for threads that CreateThread
// did not start (the main thread, std::thread). Null when memory runs out or
// the thread is past the destruction of its record at exit.
std::shared_ptr<ThreadObject> CurrentThreadObject() noexcept;

}  // namespace win::detail
