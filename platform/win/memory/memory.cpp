// The virtual-memory stand-in over mmap, mprotect, munmap and /proc/self/maps.
#include "platform/win/memory/memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/core/error.h"

namespace win {
namespace {

constexpr uintptr_t kMinAddress = 0x10000u;
// Inclusive bound: VirtualQuery uses kMaxAddress + 1 as the exclusive end of the address space.
constexpr uintptr_t kMaxAddress = 0x00007FFFFFFEFFFFull;

uintptr_t PageSize() noexcept {
  static const uintptr_t size = [] {
    const long v = ::sysconf(_SC_PAGESIZE);
    return v > 0 ? static_cast<uintptr_t>(v) : uintptr_t{4096};
  }();
  return size;
}

uintptr_t AlignDown(uintptr_t v, uintptr_t a) noexcept { return v - v % a; }
// With a = 0x10000, 0x12345 becomes 0x20000, while an aligned value stays as it is. The sum must
// not wrap, so large sizes have to be bounded beforehand.
uintptr_t AlignUp(uintptr_t v, uintptr_t a) noexcept { return AlignDown(v + a - 1, a); }

// Matches whole values, so a protection combined with a modifier bit such as PAGE_GUARD is
// refused. On false, *out is not written.
bool ToPosix(uint32_t protect, int* out) noexcept {
  switch (protect) {
    case PAGE_NOACCESS:
      *out = PROT_NONE;
      return true;
    case PAGE_READONLY:
      *out = PROT_READ;
      return true;
    case PAGE_READWRITE:
      *out = PROT_READ | PROT_WRITE;
      return true;
    case PAGE_EXECUTE:
      *out = PROT_EXEC;
      return true;
    case PAGE_EXECUTE_READ:
      *out = PROT_READ | PROT_EXEC;
      return true;
    case PAGE_EXECUTE_READWRITE:
      *out = PROT_READ | PROT_WRITE | PROT_EXEC;
      return true;
    default:
      return false;
  }
}

// Reads the first three letters of a maps entry, so "r-xp" gives PAGE_EXECUTE_READ. Windows has no
// write-only protection, so 'w' without 'r' is reported as read and write.
uint32_t FromPerms(std::string_view perms) noexcept {
  const bool r = perms.size() > 0 && perms[0] == 'r';
  const bool w = perms.size() > 1 && perms[1] == 'w';
  const bool x = perms.size() > 2 && perms[2] == 'x';
  if (x) return w ? PAGE_EXECUTE_READWRITE : r ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
  if (w) return PAGE_READWRITE;
  return r ? PAGE_READONLY : PAGE_NOACCESS;
}

// Allocations made by VirtualAlloc of this module: base -> reserved size and
// the protection asked for.
struct Allocation {
  // Whole granules rather than the size the caller asked for: VirtualFree unmaps this many bytes
  // and VirtualQuery uses it to find the allocation's end.
  size_t size;
  uint32_t protect;
};
// Guards Allocations(). The mutex is not recursive and VirtualQuery locks it, so VirtualQuery must
// not be called with it held.
std::mutex g_mu;
std::map<uintptr_t, Allocation>& Allocations() {
  // Allocated on the heap and not destroyed, so the table stays usable for calls made while static
  // objects are being torn down.
  static auto* table = new std::map<uintptr_t, Allocation>();
  return *table;
}

struct Mapping {
  uintptr_t start;
  uintptr_t end;
  std::string perms;
  std::string path;
  bool anonymous;
};

// Appends one Mapping per line in the kernel's order, which is ascending by address; the searches
// in VirtualQuery depend on that. The text is collected before parsing, so a line split between
// two reads does no harm.
bool ReadMaps(std::vector<Mapping>* out) {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    const std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    unsigned long long start = 0, end = 0;
    char perms[8] = {};
    int consumed = 0;
    // Only the three stored fields count towards the result; the skipped ones and %n do not. The
    // blank before %n swallows the padding, so consumed is the offset of the path, which may
    // itself contain spaces. %7s leaves room for the NUL in perms.
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %*s %*s %*s %n", &start, &end, perms, &consumed) < 3) continue;
    Mapping m{static_cast<uintptr_t>(start), static_cast<uintptr_t>(end), perms, {}, false};
    if (consumed > 0 && static_cast<size_t>(consumed) <= line.size())
      m.path = line.substr(static_cast<size_t>(consumed));
    // The heap, stacks and named anonymous areas carry a bracketed label instead of a file path;
    // rfind with position 0 is a prefix test.
    m.anonymous =
        m.path.empty() || m.path == "[heap]" || m.path.rfind("[stack", 0) == 0 || m.path.rfind("[anon", 0) == 0;
    out->push_back(std::move(m));
  }
  return true;
}

// The map does not record commitment, so an anonymous mapping without access stands for reserved
// space. A file mapping without access still counts as committed.
uint32_t StateOf(const Mapping& m) noexcept {
  return (m.anonymous && FromPerms(m.perms) == PAGE_NOACCESS) ? MEM_RESERVE : MEM_COMMIT;
}

// The path test covers the parts of a shared object that are not executable: the read-only data of
// libc.so.6 is MEM_IMAGE as well.
uint32_t TypeOf(const Mapping& m) noexcept {
  if (m.anonymous) return MEM_PRIVATE;
  return m.path.find(".so") != std::string::npos || m.perms.find('x') != std::string::npos ? MEM_IMAGE : MEM_MAPPED;
}

}  // namespace

void GetSystemInfo(SYSTEM_INFO* info) noexcept {
  if (info == nullptr) return;
  *info = {};
  info->dwPageSize = static_cast<uint32_t>(PageSize());
  info->lpMinimumApplicationAddress = reinterpret_cast<void*>(kMinAddress);
  info->lpMaximumApplicationAddress = reinterpret_cast<void*>(kMaxAddress);
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  info->dwNumberOfProcessors = cpus > 0 ? static_cast<uint32_t>(cpus) : 1u;
  // Shifting a 64-bit value by 64 is undefined, hence the separate case; 8 processors give 0xFF.
  info->dwActiveProcessorMask =
      info->dwNumberOfProcessors >= 64 ? ~uint64_t{0} : (uint64_t{1} << info->dwNumberOfProcessors) - 1;
  info->dwAllocationGranularity = kAllocationGranularity;
}

// mmap aligns only to pages, so this maps one granule too many, picks the aligned base inside and
// unmaps both ends. The base is recorded before it is returned, which is what lets VirtualFree
// accept it.
void* VirtualAlloc(void* address, size_t size, uint32_t type, uint32_t protect) noexcept {
  int prot = 0;
  // The upper limit on size also keeps the rounding and the extra granule below from overflowing.
  if (address != nullptr || size == 0 || (type & MEM_RESERVE) == 0 ||
      (type & ~(MEM_RESERVE | MEM_COMMIT | MEM_TOP_DOWN)) != 0 || !ToPosix(protect, &prot) ||
      size > (size_t{1} << 46)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const uintptr_t reserved = AlignUp(size, kAllocationGranularity);
  void* raw =
      ::mmap(nullptr, reserved + kAllocationGranularity, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  const uintptr_t begin = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t base = AlignUp(begin, kAllocationGranularity);
  if (base > begin) ::munmap(raw, base - begin);
  // For a size of 0x1800, reserved is 0x10000 and 0x20000 bytes are mapped. If begin ends in
  // 0x3000, the head loses 0xD000 bytes and the tail 0x3000, leaving exactly one granule.
  const uintptr_t tail = begin + reserved + kAllocationGranularity - (base + reserved);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(base + reserved), tail);
  // Only the pages covering the requested size become accessible: 0x1800 opens 0x2000 bytes with 4
  // KB pages. The rest of the granule stays PROT_NONE, and without MEM_COMMIT all of it does.
  if ((type & MEM_COMMIT) != 0 && ::mprotect(reinterpret_cast<void*>(base), AlignUp(size, PageSize()), prot) != 0) {
    ::munmap(reinterpret_cast<void*>(base), reserved);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Inserting into the map can throw, and an exception leaving a noexcept function would end the
  // process, so the mapping is undone and reported as lack of memory.
  try {
    std::lock_guard<std::mutex> lock(g_mu);
    Allocations()[base] = Allocation{reserved, protect};
  } catch (...) {
    ::munmap(reinterpret_cast<void*>(base), reserved);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return reinterpret_cast<void*>(base);
}

bool VirtualFree(void* address, size_t size, uint32_t type) noexcept {
  if (type != MEM_RELEASE || size != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  size_t reserved = 0;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // Needs the exact base; null or an address inside an allocation is not a key and fails.
    auto it = Allocations().find(reinterpret_cast<uintptr_t>(address));
    if (it == Allocations().end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return false;
    }
    reserved = it->second.size;
    // The entry goes before the memory does. Once unmapped, the address can be reused at once by
    // another thread's VirtualAlloc, and a later erase would remove that new entry. It also lets
    // just one of two competing frees succeed.
    Allocations().erase(it);
  }
  ::munmap(address, reserved);
  return true;
}

bool VirtualProtect(void* address, size_t size, uint32_t protect, uint32_t* oldProtect) noexcept {
  int prot = 0;
  if (oldProtect == nullptr || !ToPosix(protect, &prot) || address == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  MEMORY_BASIC_INFORMATION mbi{};
  // The old protection has to be read first, since mprotect does not return it.
  if (VirtualQuery(address, &mbi, sizeof mbi) == 0 || mbi.State == MEM_FREE) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return false;
  }
  const uintptr_t begin = AlignDown(reinterpret_cast<uintptr_t>(address), PageSize());
  // A size of 0 still covers the page of address. With 4 KB pages, 2 bytes at 0x1FFF touch two
  // pages, so the range is 0x1000 to 0x3000.
  const uintptr_t end = AlignUp(reinterpret_cast<uintptr_t>(address) + (size == 0 ? 1 : size), PageSize());
  if (::mprotect(reinterpret_cast<void*>(begin), end - begin, prot) != 0) {
    // Linux gives ENOMEM when part of the range is unmapped; the query above looked only at the
    // region holding the first page.
    SetLastError(errno == ENOMEM ? ERROR_INVALID_ADDRESS : ERROR_INVALID_PARAMETER);
    return false;
  }
  *oldProtect = mbi.Protect;
  return true;
}

// Takes a fresh snapshot of the process map, finds the mapping around the address, then corrects
// base and size from the Allocations() table. Other threads can change the mappings meanwhile, so
// the answer may be out of date on return.
size_t VirtualQuery(const void* address, MEMORY_BASIC_INFORMATION* info, size_t length) noexcept {
  const uintptr_t a = reinterpret_cast<uintptr_t>(address);
  if (info == nullptr || length < sizeof(MEMORY_BASIC_INFORMATION) || a > kMaxAddress) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  try {
    std::vector<Mapping> maps;
    if (!ReadMaps(&maps)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    const uintptr_t page = AlignDown(a, PageSize());
    *info = {};
    info->BaseAddress = reinterpret_cast<void*>(page);
    size_t i = 0;
    while (i < maps.size() && maps[i].end <= a) ++i;
    // The loop stopped at the first mapping that ends above a; if there is none, or it starts
    // later, a lies in a gap. The gap is cut at the end of the application range, as mappings can
    // exist beyond it.
    if (i == maps.size() || maps[i].start > a) {
      const uintptr_t next = i == maps.size() ? kMaxAddress + 1 : maps[i].start;
      info->RegionSize = (next > kMaxAddress + 1 ? kMaxAddress + 1 : next) - page;
      info->State = MEM_FREE;
      info->Protect = PAGE_NOACCESS;
      return sizeof(MEMORY_BASIC_INFORMATION);
    }
    const Mapping& m = maps[i];
    uintptr_t end = m.end;
    // Neighbouring lines that agree in access, kind and path are joined into one region.
    // RegionSize is then counted from the page of the address, not from the start of the mapping.
    for (size_t j = i + 1; j < maps.size() && maps[j].start == end && maps[j].perms == m.perms &&
                           maps[j].anonymous == m.anonymous && maps[j].path == m.path;
         ++j) {
      end = maps[j].end;
    }
    info->RegionSize = end - page;
    info->State = StateOf(m);
    info->Protect = info->State == MEM_RESERVE ? 0 : FromPerms(m.perms);
    info->Type = TypeOf(m);
    uintptr_t base = m.start;
    uint32_t allocationProtect = FromPerms(m.perms);
    bool own = false;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      // upper_bound gives the first base above a, so the entry before it is the only one that can
      // contain a; the size test then rules out addresses past its end.
      auto it = Allocations().upper_bound(a);
      if (it != Allocations().begin()) {
        --it;
        if (a < it->first + it->second.size) {
          base = it->first;
          allocationProtect = it->second.protect;
          own = true;
        }
      }
    }
    if (!own && m.anonymous) {
      // Memory of another module's VirtualAlloc: anonymous mappings without a
      // gap from the granule's start.
      const uintptr_t granule = AlignDown(m.start, kAllocationGranularity);
      uintptr_t reach = m.start;
      // Example: 0x10000-0x12000 is writable and 0x12000-0x20000 inaccessible. A query in the
      // second walks back to 0x10000, the granule's start, and takes it as base. A gap or a file
      // mapping ends the walk, and m.start stays the base.
      for (size_t j = i; j > 0 && reach > granule; --j) {
        const Mapping& before = maps[j - 1];
        if (before.end != reach || !before.anonymous) break;
        reach = before.start;
      }
      if (reach <= granule) base = granule;
    }
    info->AllocationBase = reinterpret_cast<void*>(base);
    info->AllocationProtect = allocationProtect;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      if (own) {
        // An own allocation's region never runs past its reservation.
        auto it = Allocations().find(base);
        // The lock was released since the first lookup, so the entry may have been freed and must
        // be checked for again.
        if (it != Allocations().end() && page + info->RegionSize > base + it->second.size) {
          info->RegionSize = base + it->second.size - page;
        }
      }
      // Nor does any region run into the next own allocation: the kernel
      // merges neighbouring mappings of the same kind into one line of the
      // map, and a walk stepping by region would jump over the allocation.
      auto next = Allocations().upper_bound(a);
      if (next != Allocations().end() && next->first > page && page + info->RegionSize > next->first) {
        info->RegionSize = next->first - page;
      }
    }
    return sizeof(MEMORY_BASIC_INFORMATION);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

namespace {

// PAGE_EXECUTE alone does not count as readable.
bool ReadableProtection(uint32_t protect) noexcept {
  return protect == PAGE_READONLY || protect == PAGE_READWRITE || protect == PAGE_EXECUTE_READ ||
         protect == PAGE_EXECUTE_READWRITE;
}

bool WritableProtection(uint32_t protect) noexcept {
  return protect == PAGE_READWRITE || protect == PAGE_EXECUTE_READWRITE;
}

}  // namespace

// Steps from region to region and stops at the first that fails the test. An empty range is
// accepted, since the loop does not run. The result holds only as long as no other thread changes
// the mappings.
bool IsCommittedRange(const void* address, size_t size, bool write) noexcept {
  const auto* at = static_cast<const uint8_t*>(address);
  const uint8_t* end = at + size;
  if (end < at) return false;
  while (at < end) {
    MEMORY_BASIC_INFORMATION mbi{};
    if (VirtualQuery(at, &mbi, sizeof mbi) == 0 || mbi.State != MEM_COMMIT ||
        !(write ? WritableProtection(mbi.Protect) : ReadableProtection(mbi.Protect))) {
      return false;
    }
    // Measured from BaseAddress, which is rounded down to a page: for at = 0x1010 in a region of
    // 0x2000 bytes from 0x1000, next is 0x3000. The check below guarantees progress.
    const uint8_t* next = static_cast<const uint8_t*>(mbi.BaseAddress) + mbi.RegionSize;
    if (next <= at) return false;
    at = next;
  }
  return true;
}

// Unlike IsCommittedRange, this passes over regions it cannot read. It reports neither gaps nor an
// early stop, so callers should fill the target beforehand if they need to know its contents.
void CopyReadableMemory(const void* from, size_t size, void* to) noexcept {
  const auto* source = static_cast<const uint8_t*>(from);
  auto* target = static_cast<uint8_t*>(to);
  size_t done = 0;
  while (done < size) {
    MEMORY_BASIC_INFORMATION mbi{};
    if (VirtualQuery(source + done, &mbi, sizeof mbi) == 0) return;
    const uint8_t* regionEnd = static_cast<const uint8_t*>(mbi.BaseAddress) + mbi.RegionSize;
    if (regionEnd <= source + done) return;
    const size_t run = std::min<size_t>(size - done, static_cast<size_t>(regionEnd - (source + done)));
    if (mbi.State == MEM_COMMIT && ReadableProtection(mbi.Protect)) std::memcpy(target + done, source + done, run);
    // Advances over skipped regions too, so each byte keeps its offset: with an unreadable second
    // page out of three, the third still lands at 0x2000 in the target, given 4 KB pages and an
    // aligned source.
    done += run;
  }
}

}  // namespace win
