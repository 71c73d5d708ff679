// platform/win/sync/testing/threads.h
//
// Test support for the sync stand-in's tests: `OwnedHandle` closes a handle at
// the end of its scope, and `StartThread` runs a lambda on a thread started
// with win::CreateThread.
//
//   OwnedHandle worker = StartThread([&] { return win::WaitForSingleObject(go, win::INFINITE); });
//   win::WaitForSingleObject(worker.get(), win::INFINITE);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "platform/win/sync/handle.h"
#include "platform/win/sync/thread.h"
#include "platform/win/sync/wait.h"

namespace sync_test {

// Holds one handle and closes it when it goes.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(win::HANDLE handle) : m_handle(handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    std::swap(m_handle, other.m_handle);
    return *this;
  }
  ~OwnedHandle() {
    if (m_handle != nullptr) win::CloseHandle(m_handle);
  }

  win::HANDLE get() const { return m_handle; }
  win::HANDLE release() { return std::exchange(m_handle, nullptr); }

 private:
  win::HANDLE m_handle = nullptr;
};

// Runs `body` on a new win::CreateThread thread; its result is the thread's
// exit code. The handle is null when creation failed. `id` receives the id.
inline OwnedHandle StartThread(std::function<uint32_t()> body, uint32_t* id = nullptr) {
  auto* owned = new std::function<uint32_t()>(std::move(body));
  win::HANDLE handle = win::CreateThread(
      nullptr, 0,
      [](void* parameter) -> uint32_t {
        std::unique_ptr<std::function<uint32_t()>> run(static_cast<std::function<uint32_t()>*>(parameter));
        return (*run)();
      },
      owned, 0, id);
  if (handle == nullptr) delete owned;
  return OwnedHandle(handle);
}

// Waits without limit for the thread and returns its exit code.
inline uint32_t Join(const OwnedHandle& thread) {
  if (win::WaitForSingleObject(thread.get(), win::INFINITE) != win::WAIT_OBJECT_0) return 0xDEADBEEF;
  uint32_t code = 0;
  if (!win::GetExitCodeThread(thread.get(), &code)) return 0xDEADBEEF;
  return code;
}

}  // namespace sync_test
