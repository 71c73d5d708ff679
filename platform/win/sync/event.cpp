#include "platform/win/sync/event.h"

#include <memory>
#include <new>

#include "platform/win/core/error.h"
#include "platform/win/sync/wait.h"

namespace win {
namespace {

constexpr uint32_t kEventAllAccess = 0x001F0003;

class EventObject final : public WaitableObject {
 public:
  EventObject(bool manual_reset, bool signalled) : manual_reset_(manual_reset), signalled_(signalled) {}

  void Set() {
    ChangeState([this] { signalled_ = true; });
  }
  void Reset() {
    // Becoming non-signalled can release nobody, so no waiter is woken.
    std::lock_guard<std::mutex> lock(WaitLock());
    signalled_ = false;
  }

 protected:
  bool IsSignalledLocked() const override { return signalled_; }
  void OnWaitSatisfiedLocked() override {
    if (!manual_reset_) signalled_ = false;
  }

 private:
  const bool manual_reset_;
  bool signalled_;  // guarded by WaitLock()
};

}  // namespace

HANDLE CreateEventW(const void* /*security_attributes*/, bool manual_reset, bool initial_state,
                    const char16_t* name) noexcept {
  if (name != nullptr && name[0] != u'\0') {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  std::shared_ptr<EventObject> event;
  try {
    event = std::make_shared<EventObject>(manual_reset, initial_state);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return InsertHandle(std::move(event), kEventAllAccess);
}

bool SetEvent(HANDLE event) noexcept {
  std::shared_ptr<EventObject> object = LookupHandleAs<EventObject>(event);
  if (object == nullptr) return false;
  object->Set();
  return true;
}

bool ResetEvent(HANDLE event) noexcept {
  std::shared_ptr<EventObject> object = LookupHandleAs<EventObject>(event);
  if (object == nullptr) return false;
  object->Reset();
  return true;
}

}  // namespace win
