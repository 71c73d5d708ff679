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
  EventObject(bool manual_reset, bool signalled) : m_manualReset(manual_reset), m_signalled(signalled) {}

  void Set() {
    ChangeState([this] { m_signalled = true; });
  }
  void Reset() {
    // Becoming non-signalled can release nobody, so no waiter is woken.
    std::lock_guard<std::mutex> lock(WaitLock());
    m_signalled = false;
  }

 protected:
  bool IsSignalledLocked() const override { return m_signalled; }
  void OnWaitSatisfiedLocked() override {
    if (!m_manualReset) m_signalled = false;
  }

 private:
  const bool m_manualReset;
  bool m_signalled;  // guarded by WaitLock()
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
