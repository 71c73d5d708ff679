// Thread descriptions, kept beside the thread objects of the handle table.
#include "platform/win/sync/thread_description.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "platform/win/core/error.h"
#include "platform/win/core/utf8.h"
#include "platform/win/sync/internal/thread_object.h"

namespace win {
namespace {

constexpr HRESULT HResultFromError(uint32_t error) { return static_cast<HRESULT>(0x80070000u | (error & 0xFFFFu)); }
constexpr HRESULT kInvalidHandle = HResultFromError(ERROR_INVALID_HANDLE);
constexpr HRESULT kInvalidParameter = HResultFromError(ERROR_INVALID_PARAMETER);
constexpr HRESULT kOutOfMemory = HResultFromError(ERROR_OUTOFMEMORY);

// The kernel keeps at most 15 bytes of a thread's name (16 with the NUL).
constexpr size_t kKernelNameBytes = 15;

// One thread's description. `mirrored` is what the kernel name was last set
// to, so that setting the same text again costs no system call.
struct DescriptionRecord {
  std::mutex mu;
  std::u16string text;        // guarded by mu
  std::string mirrored;       // guarded by mu; only touched by the thread itself
  bool mirror_known = false;  // guarded by mu: `mirrored` reflects the kernel name
};

// Records by thread object. An entry whose thread object has gone (the weak
// reference expired) is stale: its address may be reused by a new object.
struct Entry {
  std::weak_ptr<detail::ThreadObject> thread;
  std::shared_ptr<DescriptionRecord> record;
};

struct Registry {
  std::mutex mu;
  // Guarded by mu.
  std::unordered_map<const detail::ThreadObject*, Entry> entries;
  size_t prune_at = 64;
};

Registry& TheRegistry() {
  // Never destroyed: threads may set descriptions while the process exits.
  static Registry* const registry = new Registry;
  return *registry;
}

std::atomic<bool> g_available{true};

// The calling thread's own record, found once and kept. Trivially
// destructible flag first, so it can be read while the thread's other
// thread_local objects are being destroyed.
thread_local bool t_own_gone = false;
struct OwnRecord {
  std::shared_ptr<DescriptionRecord> record;
  ~OwnRecord() { t_own_gone = true; }
};
thread_local OwnRecord t_own;

// The record of `thread`, made when it has none. Null when memory runs out.
std::shared_ptr<DescriptionRecord> RecordOf(const std::shared_ptr<detail::ThreadObject>& thread) noexcept {
  Registry& registry = TheRegistry();
  std::shared_ptr<DescriptionRecord> stale;  // released after the lock
  std::lock_guard<std::mutex> lock(registry.mu);
  try {
    auto it = registry.entries.find(thread.get());
    if (it != registry.entries.end()) {
      if (it->second.thread.lock() == thread) return it->second.record;
      stale = std::move(it->second.record);
      registry.entries.erase(it);
    }
    if (registry.entries.size() >= registry.prune_at) {
      for (auto p = registry.entries.begin(); p != registry.entries.end();) {
        p = p->second.thread.expired() ? registry.entries.erase(p) : std::next(p);
      }
      registry.prune_at = std::max<size_t>(64, registry.entries.size() * 2);
    }
    auto record = std::make_shared<DescriptionRecord>();
    registry.entries.emplace(thread.get(), Entry{thread, record});
    return record;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Resolves `handle` to its thread and that thread's record. `is_self` tells
// whether the thread is the calling one. An HRESULT failure when it cannot.
HRESULT Resolve(HANDLE handle, std::shared_ptr<DescriptionRecord>* record, bool* is_self) noexcept {
  const bool pseudo = handle == GetCurrentThread();
  if (pseudo && !t_own_gone && t_own.record != nullptr) {
    *record = t_own.record;
    *is_self = true;
    return 0;
  }
  std::shared_ptr<detail::ThreadObject> thread = LookupHandleAs<detail::ThreadObject>(handle);
  if (thread == nullptr) return pseudo ? kOutOfMemory : kInvalidHandle;
  *is_self = pseudo || thread == detail::CurrentThreadObject();
  *record = RecordOf(thread);
  if (*record == nullptr) return kOutOfMemory;
  if (*is_self && !t_own_gone) t_own.record = *record;
  return 0;
}

// The kernel name for `text`: its UTF-8 form (an unpaired surrogate as
// U+FFFD) cut to at most 15 bytes without splitting a character.
std::string KernelNameOf(std::u16string_view text) {
  // Every unit gives at least one byte, so no character that starts past the
  // first 15 units can fit; a pair cut in two here becomes U+FFFD at byte 14
  // or later, which does not fit either.
  std::string name = Utf16ToUtf8Lossy(text.substr(0, kKernelNameBytes));
  if (name.size() > kKernelNameBytes) {
    size_t cut = kKernelNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // back to a lead byte
    name.resize(cut);
  }
  return name;
}

}  // namespace

HRESULT SetThreadDescription(HANDLE thread, const char16_t* description) noexcept {
  if (description == nullptr) return kInvalidParameter;
  const std::u16string_view text(description);
  if (text.size() > kMaxThreadDescriptionLength) return kInvalidParameter;
  std::shared_ptr<DescriptionRecord> record;
  bool is_self = false;
  const HRESULT r = Resolve(thread, &record, &is_self);
  if (r != 0) return r;
  try {
    std::lock_guard<std::mutex> lock(record->mu);
    record->text.assign(text);
    // An empty kernel name helps no debugger: an empty description leaves
    // the name as it was.
    if (is_self && !text.empty()) {
      std::string name = KernelNameOf(text);
      if (!record->mirror_known || name != record->mirrored) {
        // The kernel name is only a debugging aid; a refusal is not an error.
        pthread_setname_np(pthread_self(), name.c_str());
        record->mirrored = std::move(name);
        record->mirror_known = true;
      }
    }
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
  return 0;
}

HRESULT GetThreadDescription(HANDLE thread, char16_t** description) noexcept {
  if (description == nullptr) return kInvalidParameter;
  *description = nullptr;
  std::shared_ptr<DescriptionRecord> record;
  bool is_self = false;
  const HRESULT r = Resolve(thread, &record, &is_self);
  if (r != 0) return r;
  std::lock_guard<std::mutex> lock(record->mu);
  const size_t units = record->text.size();
  auto* copy = static_cast<char16_t*>(std::malloc((units + 1) * sizeof(char16_t)));
  if (copy == nullptr) return kOutOfMemory;
  if (units != 0) std::memcpy(copy, record->text.data(), units * sizeof(char16_t));
  copy[units] = u'\0';
  *description = copy;
  return 0;
}

void* LocalFree(void* block) noexcept {
  std::free(block);
  return nullptr;
}

ThreadDescriptionFunctions FindThreadDescriptionFunctions() noexcept {
  if (!g_available.load(std::memory_order_acquire)) return {nullptr, nullptr};
  return {&GetThreadDescription, &SetThreadDescription};
}

namespace test_hooks {

void SetThreadDescriptionsAvailable(bool available) noexcept {
  g_available.store(available, std::memory_order_release);
}

}  // namespace test_hooks
}  // namespace win
