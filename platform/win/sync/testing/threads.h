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
  explicit OwnedHandle(win::HANDLE handle) : handle_(handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~OwnedHandle() {
    if (handle_ != nullptr) win::CloseHandle(handle_);
  }

  win::HANDLE get() const { return handle_; }
  win::HANDLE release() { return std::exchange(handle_, nullptr); }

 private:
  win::HANDLE handle_ = nullptr;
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
