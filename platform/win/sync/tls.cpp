#include "platform/win/sync/tls.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "platform/win/core/error.h"

namespace win {
namespace {

// Each slot's state: (generation << 1) | allocated. An allocation starts a new
// generation, so a thread's value stored under an earlier one reads as null.
std::atomic<uint64_t> g_slots[kTlsSlotCount];
std::mutex g_alloc_mu;  // serialises TlsAlloc and TlsFree

struct ThreadValue {
  uint64_t generation;
  void* value;
};

// The calling thread's values, grown on demand; freed at thread exit.
struct ThreadValues {
  ThreadValue* values = nullptr;
  uint32_t size = 0;
  ~ThreadValues();
};

thread_local bool t_values_gone = false;  // trivially destructible: readable at any time
thread_local ThreadValues t_values;

ThreadValues::~ThreadValues() {
  t_values_gone = true;
  std::free(values);
  values = nullptr;
  size = 0;
}

bool IsAllocated(uint64_t state) { return (state & 1) != 0; }
uint64_t GenerationOf(uint64_t state) { return state >> 1; }

}  // namespace

uint32_t TlsAlloc() noexcept {
  std::lock_guard<std::mutex> lock(g_alloc_mu);
  for (uint32_t i = 0; i < kTlsSlotCount; ++i) {
    const uint64_t state = g_slots[i].load(std::memory_order_relaxed);
    if (!IsAllocated(state)) {
      g_slots[i].store(((GenerationOf(state) + 1) << 1) | 1, std::memory_order_release);
      return i;
    }
  }
  SetLastError(ERROR_NO_MORE_ITEMS);
  return TLS_OUT_OF_INDEXES;
}

bool TlsFree(uint32_t index) noexcept {
  std::lock_guard<std::mutex> lock(g_alloc_mu);
  if (index >= kTlsSlotCount || !IsAllocated(g_slots[index].load(std::memory_order_relaxed))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  g_slots[index].fetch_and(~uint64_t{1}, std::memory_order_release);
  return true;
}

bool TlsSetValue(uint32_t index, void* value) noexcept {
  const uint64_t state = index < kTlsSlotCount ? g_slots[index].load(std::memory_order_acquire) : 0;
  if (!IsAllocated(state)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (t_values_gone) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  ThreadValues& mine = t_values;
  if (index >= mine.size) {
    // Grow to cover the index; new entries have generation 0, which no
    // allocated slot has.
    uint32_t size = mine.size == 0 ? 64 : mine.size * 2;
    while (size <= index) size *= 2;
    if (size > kTlsSlotCount) size = kTlsSlotCount;
    void* grown = std::realloc(mine.values, size * sizeof(ThreadValue));
    if (grown == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
    mine.values = static_cast<ThreadValue*>(grown);
    for (uint32_t i = mine.size; i < size; ++i) mine.values[i] = ThreadValue{0, nullptr};
    mine.size = size;
  }
  mine.values[index] = ThreadValue{GenerationOf(state), value};
  return true;
}

void* TlsGetValue(uint32_t index) noexcept {
  const uint64_t state = index < kTlsSlotCount ? g_slots[index].load(std::memory_order_acquire) : 0;
  if (!IsAllocated(state)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  if (t_values_gone) return nullptr;
  const ThreadValues& mine = t_values;
  if (index >= mine.size || mine.values[index].generation != GenerationOf(state)) return nullptr;
  return mine.values[index].value;
}

}  // namespace win
