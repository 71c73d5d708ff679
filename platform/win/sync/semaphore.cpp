/*
 * Implements counting semaphores on the common waitable object. Creation checks the counts, builds
 * the object and stores it in the handle table; a release finds it again through its handle and
 * raises the count. A satisfied wait lowers the count by one through the overrides below.
 */
#include "platform/win/sync/semaphore.h"

#include <memory>
#include <new>

#include "platform/win/core/error.h"
#include "platform/win/sync/wait.h"

namespace win {
namespace {

constexpr uint32_t kSemaphoreAllAccess = 0x001F0003;

class SemaphoreObject final : public WaitableObject {
 public:
  SemaphoreObject(int32_t count, int32_t maximum) : m_count(count), m_maximum(maximum) {}

  // The error of a refused release, or ERROR_SUCCESS.
  uint32_t Release(int32_t release_count, int32_t* previous_count) {
    uint32_t error = ERROR_SUCCESS;
    // The limit check and the addition are one state change, so no wait can alter the count
    // between them.
    ChangeState([&] {
      // In 64 bits: count + release may pass INT32_MAX.
      if (int64_t{m_count} + release_count > m_maximum) {
        error = ERROR_TOO_MANY_POSTS;
        return;
      }
      // Written only once the release is accepted; a refused one leaves the caller's variable
      // alone.
      if (previous_count != nullptr) *previous_count = m_count;
      m_count += release_count;
    });
    return error;
  }

 protected:
  bool IsSignalledLocked() const override { return m_count > 0; }
  // Relies on the count being above zero under the same lock, else it would go negative.
  void OnWaitSatisfiedLocked() override { --m_count; }

 private:
  int32_t m_count;  // guarded by WaitLock()
  const int32_t m_maximum;
};

}  // namespace

HANDLE CreateSemaphoreW(const void* /*security_attributes*/, int32_t initial_count, int32_t maximum_count,
                        const char16_t* name) noexcept {
  if (maximum_count <= 0 || initial_count < 0 || initial_count > maximum_count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (name != nullptr && name[0] != u'\0') {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  std::shared_ptr<SemaphoreObject> semaphore;
  try {
    semaphore = std::make_shared<SemaphoreObject>(initial_count, maximum_count);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return InsertHandle(std::move(semaphore), kSemaphoreAllAccess);
}

bool ReleaseSemaphore(HANDLE semaphore, int32_t release_count, int32_t* previous_count) noexcept {
  std::shared_ptr<SemaphoreObject> object = LookupHandleAs<SemaphoreObject>(semaphore);
  // The lookup has already set the last error. It runs before the count check, so a bad handle is
  // reported first.
  if (object == nullptr) return false;
  if (release_count <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const uint32_t error = object->Release(release_count, previous_count);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return false;
  }
  return true;
}

}  // namespace win
