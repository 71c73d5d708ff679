// testing/allocators.h
//
// `zyn::testing::CountingAllocator`: a `zyn::IAllocator` for tests that counts
// what passes through it (AddRef/Release, blocks allocated and freed, bytes),
// can fail on demand, and poisons freed blocks so a read after free shows.
// Realloc always moves the block, so a stale pointer to the old block shows
// too. Blocks come from malloc; freeing a foreign or freed block is reported,
// never passed on to free.
//
//   zyn::testing::CountingAllocator alloc;
//   alloc.FailAfter(2);               // the third Alloc/Realloc returns null
//   EXPECT_EQ(alloc.live_blocks(), 0u);
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "zyn/base/object.h"

namespace zyn::testing {

class CountingAllocator final : public zyn::IAllocator {
 public:
  CountingAllocator() = default;
  // Checks in its destructor that every block was freed and that references
  // are balanced (ADD_FAILURE otherwise), unless `check` was turned off.
  ~CountingAllocator();
  CountingAllocator(const CountingAllocator&) = delete;
  CountingAllocator& operator=(const CountingAllocator&) = delete;

  // IObject. The allocator lives on the test's stack: Release never deletes.
  uint32_t AddRef() noexcept override;
  uint32_t Release() noexcept override;
  result_t QueryInterface(iid_t iid, void** out) noexcept override;
  // IAllocator.
  void* Alloc(size_t size) noexcept override;
  void* Realloc(void* block, size_t size) noexcept override;
  void Free(void* block) noexcept override;

  // Let `n` more allocations succeed, then fail every one (null) until
  // FailNever(). FailAfter(0) fails the next one.
  void FailAfter(uint64_t n);
  void FailNever();
  // Fill freed blocks with 0xDD before freeing and new bytes with 0xCD, so
  // code that reads memory it never wrote shows (default on).
  void set_poison(bool on) { m_poison = on; }
  // Turn off the destructor's balance checks (for tests that leak on purpose).
  void set_check(bool on) { m_check = on; }

  uint32_t refs() const { return m_refs.load(); }  // AddRef - Release
  uint64_t add_refs() const { return m_addRefs.load(); }
  uint64_t releases() const { return m_releases.load(); }
  uint64_t allocs() const { return m_allocs.load(); }  // successful Alloc + Realloc
  uint64_t frees() const { return m_frees.load(); }
  uint64_t failures() const { return m_failures.load(); }  // refused allocations
  uint64_t live_blocks() const;
  uint64_t live_bytes() const;
  // True when `block` was handed out by this allocator and not yet freed.
  bool owns(const void* block) const;

 private:
  bool ShouldFail();

  std::atomic<uint32_t> m_refs{0};
  std::atomic<uint64_t> m_addRefs{0}, m_releases{0}, m_allocs{0}, m_frees{0}, m_failures{0};
  std::atomic<int64_t> m_failAfter{-1};  // -1: never
  bool m_poison = true;
  bool m_check = true;
  mutable std::mutex m_mu;
  std::unordered_map<const void*, size_t> m_blocks;  // guarded by m_mu
};

}  // namespace zyn::testing
