/*
 * Checks allocating, reprotecting, querying and freeing memory through the Virtual* calls of
 * namespace win. The first test follows one block from allocation to release, and each later step
 * relies on the layout left by the steps before it. The others cover refused arguments, queries of
 * addresses that VirtualAlloc did not hand out, and a foreign mapping placed directly against an
 * allocation. Errors are read with GetLastError straight after the failing call, before another
 * call can replace them.
 */
#include "platform/win/memory/memory.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>

#include "platform/win/core/error.h"

namespace win {
namespace {

TEST(VirtualMemory, AllocQueryProtectFree) {
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  ASSERT_GT(si.dwPageSize, 0u);
  EXPECT_EQ(si.dwAllocationGranularity, 0x10000u);
  // Two pages let one change protection while the other keeps it. They must also end inside the 64
  // KiB granule, or the reserved tail queried below would not exist.
  const size_t size = 2 * si.dwPageSize;
  auto* p = static_cast<uint8_t*>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT | MEM_TOP_DOWN, PAGE_READWRITE));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % si.dwAllocationGranularity, 0u);
  for (size_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0);
  std::memset(p, 0xAB, size);

  uint32_t old = 0;
  ASSERT_TRUE(VirtualProtect(p + si.dwPageSize, si.dwPageSize, PAGE_EXECUTE_READ, &old));
  EXPECT_EQ(old, PAGE_READWRITE);

  struct Case {
    size_t offset;
    uint32_t protect;
    size_t regionSize;
  } cases[] = {{0, PAGE_READWRITE, si.dwPageSize}, {si.dwPageSize + 8, PAGE_EXECUTE_READ, si.dwPageSize}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    MEMORY_BASIC_INFORMATION mbi{};
    ASSERT_EQ(VirtualQuery(p + c.offset, &mbi, sizeof mbi), sizeof mbi);
    EXPECT_EQ(mbi.AllocationBase, p);
    // A query rounds down to its page: with 4096-byte pages, offset 4104 / 4096 gives 1, so the
    // base is p + 4096.
    EXPECT_EQ(mbi.BaseAddress, p + (c.offset / si.dwPageSize) * si.dwPageSize);
    EXPECT_EQ(mbi.State, MEM_COMMIT);
    EXPECT_EQ(mbi.Type, MEM_PRIVATE);
    EXPECT_EQ(mbi.Protect, c.protect);
    EXPECT_EQ(mbi.RegionSize, c.regionSize);
  }
  // The rest of the granule stays reserved.
  MEMORY_BASIC_INFORMATION tail{};
  ASSERT_EQ(VirtualQuery(p + size, &tail, sizeof tail), sizeof tail);
  EXPECT_EQ(tail.State, MEM_RESERVE);
  EXPECT_EQ(tail.AllocationBase, p);

  // Both refused releases must leave the block intact, because the valid release after them still
  // has to succeed.
  EXPECT_FALSE(VirtualFree(p + 1, 0, MEM_RELEASE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  EXPECT_FALSE(VirtualFree(p, size, MEM_RELEASE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
  MEMORY_BASIC_INFORMATION gone{};
  ASSERT_EQ(VirtualQuery(p, &gone, sizeof gone), sizeof gone);
  EXPECT_EQ(gone.State, MEM_FREE);
}

TEST(VirtualMemory, BadArguments) {
  EXPECT_EQ(VirtualAlloc(nullptr, 0, MEM_RESERVE, PAGE_READWRITE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(VirtualAlloc(nullptr, 10, MEM_COMMIT, PAGE_READWRITE), nullptr);
  EXPECT_EQ(VirtualAlloc(nullptr, 10, MEM_RESERVE, 0x80), nullptr);
  MEMORY_BASIC_INFORMATION mbi{};
  EXPECT_EQ(VirtualQuery(reinterpret_cast<void*>(0x7FFFFFFFF000ull), &mbi, sizeof mbi), 0u);
  EXPECT_EQ(VirtualQuery(&mbi, &mbi, sizeof mbi - 1), 0u);
  uint32_t old = 0;
  EXPECT_FALSE(VirtualProtect(&mbi, 1, 0x80, &old));
}

TEST(VirtualMemory, ModuleImageAndFreeRegions) {
  MEMORY_BASIC_INFORMATION mbi{};
  // A function's own address is certain to lie in mapped, executable code that did not come from
  // VirtualAlloc.
  ASSERT_EQ(VirtualQuery(reinterpret_cast<const void*>(&GetSystemInfo), &mbi, sizeof mbi), sizeof mbi);
  EXPECT_EQ(mbi.State, MEM_COMMIT);
  EXPECT_NE(mbi.Type, MEM_PRIVATE);
  EXPECT_TRUE(mbi.Protect == PAGE_EXECUTE_READ || mbi.Protect == PAGE_EXECUTE_READWRITE);
  ASSERT_EQ(VirtualQuery(reinterpret_cast<void*>(0x10000), &mbi, sizeof mbi), sizeof mbi);
  EXPECT_EQ(mbi.State, MEM_FREE);
  EXPECT_GT(mbi.RegionSize, 0u);
}

// An anonymous mapping of the same kind right below an own allocation may
// share one line of the kernel's map with it; a query of the mapping still
// ends where the allocation begins, so a walk stepping region by region
// meets the allocation's base.
TEST(VirtualMemory, ARegionEndsWhereTheNextOwnAllocationBegins) {
  constexpr size_t kGranule = 64 * 1024;
  void* block = win::VirtualAlloc(nullptr, kGranule, win::MEM_RESERVE | win::MEM_COMMIT, win::PAGE_READWRITE);
  ASSERT_NE(block, nullptr);
  auto* below = static_cast<uint8_t*>(block) - kGranule;
  // MAP_FIXED_NOREPLACE makes the call fail if something already lives there, where plain
  // MAP_FIXED would silently replace it.
  void* mapped = ::mmap(below, kGranule, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (mapped == MAP_FAILED) {
    // GTEST_SKIP returns from the test, so the block has to be released first.
    EXPECT_TRUE(win::VirtualFree(block, 0, win::MEM_RELEASE));
    GTEST_SKIP() << "the granule below the allocation is taken";
  }
  // Kernels that do not know MAP_FIXED_NOREPLACE treat the address as a mere hint and may map
  // elsewhere.
  ASSERT_EQ(mapped, below);
  win::MEMORY_BASIC_INFORMATION info{};
  ASSERT_NE(win::VirtualQuery(below, &info, sizeof info), 0u);
  EXPECT_EQ(static_cast<uint8_t*>(info.BaseAddress) + info.RegionSize, static_cast<uint8_t*>(block));
  ASSERT_NE(win::VirtualQuery(block, &info, sizeof info), 0u);
  EXPECT_EQ(info.AllocationBase, block);
  ::munmap(below, kGranule);
  EXPECT_TRUE(win::VirtualFree(block, 0, win::MEM_RELEASE));
}

}  // namespace
}  // namespace win
