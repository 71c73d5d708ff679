// zyn/threads/descriptions.cpp
#include "zyn/threads/descriptions.h"

#include <atomic>
#include <cstring>

#include "platform/win/sync/thread.h"
#include "platform/win/sync/thread_description.h"

namespace zyn::thread_descriptions {
namespace {

// Lookup stores either both functions or two nulls.
std::atomic<win::GetThreadDescriptionFn> g_get{nullptr};
std::atomic<win::SetThreadDescriptionFn> g_set{nullptr};

void Lookup() noexcept {
  const win::ThreadDescriptionFunctions found = win::FindThreadDescriptionFunctions();
  // A system with only one of the two counts as offering neither, so a description is never set
  // where the old one could not be saved.
  const bool both = found.get != nullptr && found.set != nullptr;
  g_get.store(both ? found.get : nullptr, std::memory_order_release);
  g_set.store(both ? found.set : nullptr, std::memory_order_release);
}

// The lookup a module makes when it is loaded.
[[maybe_unused]] const bool g_looked_up = (Lookup(), true);

}  // namespace

// Testing g_set alone is enough because of the both-or-neither rule in Lookup.
bool Offered() noexcept { return g_set.load(std::memory_order_acquire) != nullptr; }

size_t CaptureCurrent(char16_t (&out)[kMaxCapturedDescription + 1]) noexcept {
  out[0] = u'\0';
  const win::GetThreadDescriptionFn get = g_get.load(std::memory_order_acquire);
  if (get == nullptr) return 0;
  char16_t* text = nullptr;
  // Negative results are failures.
  if (get(win::GetCurrentThread(), &text) < 0 || text == nullptr) return 0;
  size_t length = 0;
  while (length < kMaxCapturedDescription && text[length] != u'\0') ++length;
  std::memcpy(out, text, length * sizeof(char16_t));
  // At most index 63, the last of the 64 units: a text of 70 units is cut to 63 and ended there.
  out[length] = u'\0';
  // The system allocated the text, so it is freed here, after the copy.
  win::LocalFree(text);
  return length;
}

void SetCurrent(const char16_t* text) noexcept {
  const win::SetThreadDescriptionFn set = g_set.load(std::memory_order_acquire);
  if (set != nullptr && text != nullptr) (void)set(win::GetCurrentThread(), text);
}

char16_t* SaveCurrent() noexcept {
  const win::GetThreadDescriptionFn get = g_get.load(std::memory_order_acquire);
  if (get == nullptr) return nullptr;
  char16_t* text = nullptr;
  if (get(win::GetCurrentThread(), &text) < 0) return nullptr;
  return text;
}

// LocalFree ignores null, so a null from SaveCurrent may be passed on.
void FreeSaved(char16_t* saved) noexcept { win::LocalFree(saved); }

namespace test_hooks {
void RepeatLoadTimeLookup() noexcept { Lookup(); }
}  // namespace test_hooks

}  // namespace zyn::thread_descriptions
