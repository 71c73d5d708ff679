/*
 * Hands out malloc blocks and keeps a table of the live ones with the size asked for, guarded by
 * m_mu. Alloc and Realloc enter blocks, Free and Realloc take them out, and the destructor reports
 * what is left. The counters are atomics changed outside that lock, so a reading taken during
 * another thread's call can be out of step with the table for a moment.
 */
#include "testing/allocators.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace zyn::testing {
namespace {

constexpr unsigned char kFreedByte = 0xDD;
constexpr unsigned char kNewByte = 0xCD;

}  // namespace

CountingAllocator::~CountingAllocator() {
  std::vector<std::pair<const void*, size_t>> leaked;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    leaked.assign(m_blocks.begin(), m_blocks.end());
    m_blocks.clear();
  }
  if (m_check) {
    size_t bytes = 0;
    for (const auto& block : leaked) bytes += block.second;
    EXPECT_EQ(leaked.size(), 0u) << "CountingAllocator: " << leaked.size() << " block(s), " << bytes
                                 << " byte(s) never freed";
    EXPECT_EQ(m_refs.load(), 0u) << "CountingAllocator: references not balanced (AddRef " << m_addRefs.load()
                                 << ", Release " << m_releases.load() << ")";
  }
  // Leaked blocks are freed here so a test that leaks on purpose stays clean
  // under the leak checker.
  for (const auto& block : leaked) std::free(const_cast<void*>(block.first));
}

uint32_t CountingAllocator::AddRef() noexcept {
  m_addRefs.fetch_add(1);
  return m_refs.fetch_add(1) + 1;
}

// Lowers the count with a compare-exchange loop rather than a plain subtraction, so an unmatched
// call leaves it at 0 instead of wrapping to 4294967295. Such a call still counts in m_releases.
uint32_t CountingAllocator::Release() noexcept {
  m_releases.fetch_add(1);
  uint32_t current = m_refs.load();
  do {
    if (current == 0) {
      ADD_FAILURE() << "CountingAllocator: Release without a matching AddRef";
      return 0;
    }
  } while (!m_refs.compare_exchange_weak(current, current - 1));
  return current - 1;
}

result_t CountingAllocator::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  if (iid == zyn::IObject::uuid || iid == zyn::IAllocator::uuid) {
    AddRef();
    *out = static_cast<zyn::IAllocator*>(this);
    return zyn::sOk;
  }
  *out = nullptr;
  return zyn::eNoInterface;
}

void* CountingAllocator::Alloc(size_t size) noexcept {
  if (ShouldFail()) return nullptr;
  // malloc(0) may return null, which would read as a failure, so an empty request takes one byte;
  // the table still records size 0.
  void* block = std::malloc(size != 0 ? size : 1);
  if (block == nullptr) {
    m_failures.fetch_add(1);
    return nullptr;
  }
  if (m_poison) std::memset(block, kNewByte, size);
  try {
    std::lock_guard<std::mutex> lock(m_mu);
    m_blocks.emplace(block, size);
  } catch (...) {
    std::free(block);
    m_failures.fetch_add(1);
    return nullptr;
  }
  m_allocs.fetch_add(1);
  return block;
}

void* CountingAllocator::Realloc(void* block, size_t size) noexcept {
  if (block == nullptr) return Alloc(size);
  size_t old_size = 0;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_blocks.find(block);
    if (it == m_blocks.end()) {
      ADD_FAILURE() << "CountingAllocator: Realloc of a block it did not hand out (or already freed)";
      return nullptr;
    }
    old_size = it->second;
  }
  // Asked only after the lookup, so an unknown block does not use up one of the allocations
  // FailAfter allows.
  if (ShouldFail()) return nullptr;  // the old block stays valid
  // Always move the block, so a caller that keeps using the old pointer reads
  // poison (or trips the address sanitizer) instead of passing by luck.
  void* moved = std::malloc(size != 0 ? size : 1);
  if (moved == nullptr) {
    m_failures.fetch_add(1);
    return nullptr;
  }
  // Growing from 8 to 12 bytes copies 8 and, with poison on, fills the last 4; shrinking from 12
  // to 8 copies 8 and fills none.
  const size_t kept = old_size < size ? old_size : size;
  std::memcpy(moved, block, kept);
  if (m_poison && size > kept) std::memset(static_cast<unsigned char*>(moved) + kept, kNewByte, size - kept);
  try {
    std::lock_guard<std::mutex> lock(m_mu);
    // Entered before the old entry goes: if this throws, the old block is still listed and usable.
    m_blocks.emplace(moved, size);
    m_blocks.erase(block);
  } catch (...) {
    std::free(moved);
    m_failures.fetch_add(1);
    return nullptr;
  }
  if (m_poison) std::memset(block, kFreedByte, old_size);
  std::free(block);
  m_allocs.fetch_add(1);
  return moved;
}

void CountingAllocator::Free(void* block) noexcept {
  if (block == nullptr) return;
  size_t size = 0;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_blocks.find(block);
    if (it == m_blocks.end()) {
      // Not freed: a double free or a foreign block must not crash the test.
      ADD_FAILURE() << "CountingAllocator: Free of a block it did not hand out (or already freed)";
      return;
    }
    size = it->second;
    // Dropped from the table before the memory is freed: malloc may give the same address to
    // another thread at once, and its entry would collide with a stale one.
    m_blocks.erase(it);
  }
  if (m_poison) std::memset(block, kFreedByte, size);
  std::free(block);
  m_frees.fetch_add(1);
}

void CountingAllocator::FailAfter(uint64_t n) { m_failAfter.store(static_cast<int64_t>(n)); }

void CountingAllocator::FailNever() { m_failAfter.store(-1); }

uint64_t CountingAllocator::live_blocks() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_blocks.size();
}

uint64_t CountingAllocator::live_bytes() const {
  std::lock_guard<std::mutex> lock(m_mu);
  uint64_t bytes = 0;
  for (const auto& block : m_blocks) bytes += block.second;
  return bytes;
}

bool CountingAllocator::owns(const void* block) const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_blocks.count(block) != 0;
}

// Counts m_failAfter down; negative means no limit, 0 means refuse and stay at 0. After
// FailAfter(2) two calls take it from 2 to 1 to 0, and the third fails. A failed exchange reloads
// left, so racing threads never share one permitted allocation.
bool CountingAllocator::ShouldFail() {
  int64_t left = m_failAfter.load();
  while (left > 0) {
    if (m_failAfter.compare_exchange_weak(left, left - 1)) return false;
  }
  if (left < 0) return false;
  m_failures.fetch_add(1);
  return true;
}

}  // namespace zyn::testing
