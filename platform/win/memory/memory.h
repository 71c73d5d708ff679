// platform/win/memory/memory.h
//
// The virtual-memory stand-in: `win::VirtualAlloc`, `win::VirtualFree`,
// `win::VirtualProtect` over mmap/mprotect/munmap, `win::VirtualQuery` over
// /proc/self/maps, and `win::GetSystemInfo` (page size, allocation
// granularity, application address range). Callers: the RPC rundown
// trampolines, which share executable blocks between the modules of a process.
//
//   void* p = win::VirtualAlloc(nullptr, 8192, win::MEM_RESERVE | win::MEM_COMMIT, win::PAGE_READWRITE);
//   win::MEMORY_BASIC_INFORMATION mbi{};
//   win::VirtualQuery(p, &mbi, sizeof mbi);   // mbi.AllocationBase == p
//
// Every function is thread-safe and never throws; failures give null, false
// or 0 and leave a Windows error in win::GetLastError().
#pragma once

#include <cstddef>
#include <cstdint>

namespace win {

// Allocation types and states.
inline constexpr uint32_t MEM_COMMIT = 0x00001000u;
inline constexpr uint32_t MEM_RESERVE = 0x00002000u;
inline constexpr uint32_t MEM_RELEASE = 0x00008000u;
inline constexpr uint32_t MEM_FREE = 0x00010000u;
inline constexpr uint32_t MEM_PRIVATE = 0x00020000u;
inline constexpr uint32_t MEM_MAPPED = 0x00040000u;
inline constexpr uint32_t MEM_TOP_DOWN = 0x00100000u;
inline constexpr uint32_t MEM_IMAGE = 0x01000000u;

// Page protections.
inline constexpr uint32_t PAGE_NOACCESS = 0x01u;
inline constexpr uint32_t PAGE_READONLY = 0x02u;
inline constexpr uint32_t PAGE_READWRITE = 0x04u;
inline constexpr uint32_t PAGE_EXECUTE = 0x10u;
inline constexpr uint32_t PAGE_EXECUTE_READ = 0x20u;
inline constexpr uint32_t PAGE_EXECUTE_READWRITE = 0x40u;

// The allocation granularity: every allocation's base is a multiple of it.
inline constexpr uint32_t kAllocationGranularity = 0x10000u;

struct SYSTEM_INFO {
  uint32_t dwPageSize;
  void* lpMinimumApplicationAddress;
  void* lpMaximumApplicationAddress;
  uint64_t dwActiveProcessorMask;
  uint32_t dwNumberOfProcessors;
  uint32_t dwAllocationGranularity;
};

struct MEMORY_BASIC_INFORMATION {
  void* BaseAddress;
  void* AllocationBase;
  uint32_t AllocationProtect;
  size_t RegionSize;
  uint32_t State;
  uint32_t Protect;
  uint32_t Type;
};

// win::GetSystemInfo()
//
// The page size (sysconf), the allocation granularity (64 KB), the lowest and
// highest application addresses and the processor count.
void GetSystemInfo(SYSTEM_INFO* info) noexcept;

// win::VirtualAlloc()
//
// Only new allocations: `address` must be null and `type` must hold
// MEM_RESERVE (MEM_COMMIT and MEM_TOP_DOWN optional; the address space is
// used from the top here anyway). Returns a base aligned to the allocation
// granularity; the rest of the last granule stays reserved and inaccessible,
// as on Windows, so no other allocation abuts the next granule. Committed
// memory is zero-filled. `protect`: PAGE_NOACCESS, PAGE_READONLY,
// PAGE_READWRITE, PAGE_EXECUTE, PAGE_EXECUTE_READ, PAGE_EXECUTE_READWRITE.
// Errors: ERROR_INVALID_PARAMETER (a non-null address, size 0, other flags or
// protections), ERROR_NOT_ENOUGH_MEMORY.
[[nodiscard]] void* VirtualAlloc(void* address, size_t size, uint32_t type, uint32_t protect) noexcept;

// win::VirtualFree()
//
// MEM_RELEASE with size 0 of a base VirtualAlloc returned in this module;
// anything else gives false with ERROR_INVALID_PARAMETER (other forms) or
// ERROR_INVALID_ADDRESS (an address that is no such base).
bool VirtualFree(void* address, size_t size, uint32_t type) noexcept;

// win::VirtualProtect()
//
// Sets the protection of the pages covering [address, address + size) and
// gives their previous protection (that of the first page) in *oldProtect.
// Errors: ERROR_INVALID_PARAMETER (null oldProtect, unknown protection),
// ERROR_INVALID_ADDRESS (pages not mapped).
bool VirtualProtect(void* address, size_t size, uint32_t protect, uint32_t* oldProtect) noexcept;

// win::VirtualQuery()
//
// Describes the region holding `address`: from its page up to the end of the
// run of pages with the same state and protection. Mapped memory reads
// /proc/self/maps: anonymous private mappings are MEM_PRIVATE (an
// inaccessible one MEM_RESERVE), file mappings MEM_IMAGE for executables and
// shared objects and MEM_MAPPED otherwise. The allocation base of anonymous
// memory is the granule-aligned address at or below the mapping when
// anonymous mappings run without a gap from there (which is what
// VirtualAlloc makes, also in other modules of the process), else the
// mapping's start. Unmapped memory is MEM_FREE up to the next mapping.
// Returns the bytes written (sizeof MEMORY_BASIC_INFORMATION), 0 with
// ERROR_INVALID_PARAMETER above the highest application address or for a
// short buffer.
size_t VirtualQuery(const void* address, MEMORY_BASIC_INFORMATION* info, size_t length) noexcept;

// win::IsCommittedRange()
//
// Whether all of [address, address + size) is committed memory that can be
// read (`write` false) or read and written (`write` true), by VirtualQuery
// region after region. False for a range that wraps.
bool IsCommittedRange(const void* address, size_t size, bool write) noexcept;

// win::CopyReadableMemory()
//
// Copies what can be read of [from, from + size) to `to`; bytes of
// uncommitted or unreadable regions are left as they are in `to`.
void CopyReadableMemory(const void* from, size_t size, void* to) noexcept;

}  // namespace win
