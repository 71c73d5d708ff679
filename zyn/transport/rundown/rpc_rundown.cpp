// RPC context-rundown trampolines: the shared block, its search, entries and
// the trampoline code.
#include "zyn/transport/rundown/rpc_rundown.h"

#include <atomic>
#include <cstring>

#include "platform/win/core/error.h"
#include "platform/win/module/module.h"
#include "platform/win/sync/thread.h"
#include "platform/win/system/clock.h"
#include "zyn/base/trace.h"

namespace zyn::transport::rundown {

// x86-64, System V calling convention; the context handle arrives in rdi.
//   push rbx; push rbp; push r12; mov r12, rdi; xor ebp, ebp (ebp: handler called); nop
//   mov rbx, <entry>                       ; bytes 10..19, the entry's address at 12
// lock:
//   push 1; pop rax; xchg [rbx], eax; test eax, eax; jz locked
//   call [rip + yield]; jmp lock           ; the yield function's address at 80
// locked:
//   test ebp, ebp; jnz called
//   cmp dword [rbx+4], 2; jne unlock
//   inc dword [rbx+8]; mov rax, [rbx+12]; xor ecx, ecx; xchg [rbx], ecx
//   mov rdi, r12; call rax; inc ebp; jmp lock
// called:
//   dec dword [rbx+8]
// unlock:
//   xor ecx, ecx; xchg [rbx], ecx; pop r12; pop rbp; pop rbx; ret
// Three pushes keep the stack 16-byte aligned at both calls.
const uint8_t kTrampolineTemplate[kTemplateLength] = {
    0x53, 0x55, 0x41, 0x54, 0x49, 0x89, 0xFC, 0x31, 0xED, 0x90,        // 0
    0x48, 0xBB, 0,    0,    0,    0,    0,    0,    0,    0,           // 10
    0x6A, 0x01, 0x58, 0x87, 0x03, 0x85, 0xC0, 0x74, 0x08,              // 20
    0xFF, 0x15, 0x2D, 0x00, 0x00, 0x00,                                // 29: call [rip+45] -> 80
    0xEB, 0xEF,                                                        // 35: jmp 20
    0x85, 0xED, 0x75, 0x1A,                                            // 37: jnz 67
    0x83, 0x7B, 0x04, 0x02, 0x75, 0x17,                                // 41: jne 70
    0xFF, 0x43, 0x08, 0x48, 0x8B, 0x43, 0x0C, 0x31, 0xC9, 0x87, 0x0B,  // 47
    0x4C, 0x89, 0xE7, 0xFF, 0xD0, 0xFF, 0xC5, 0xEB, 0xD1,              // 58: ... jmp 20
    0xFF, 0x4B, 0x08,                                                  // 67
    0x31, 0xC9, 0x87, 0x0B, 0x41, 0x5C, 0x5D, 0x5B, 0xC3, 0xCC,        // 70
    0,    0,    0,    0,    0,    0,    0,    0,                       // 80: yield function
    0xCC, 0xCC, 0xCC, 0xCC, 0xCC,                                      // 88
};

namespace {

constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kWrn = ITracer::tlWRN;
constexpr uint32_t kImp = ITracer::tlIMP;
constexpr uint32_t kInf = ITracer::tlINF;
constexpr uint32_t kDbg = ITracer::tlDBG;

// The block signature in two halves; the signature is their XOR.
constexpr uint8_t kSignatureA[32] = {0x7A, 0x1F, 0xC3, 0x58, 0x94, 0x2E, 0x6B, 0xD0, 0x05, 0xA7, 0x3C,
                                     0x81, 0xF6, 0x49, 0xBE, 0x12, 0x6D, 0xE0, 0x37, 0x9A, 0x4C, 0xB5,
                                     0x08, 0x73, 0xDE, 0x21, 0x96, 0x5F, 0xC8, 0x0B, 0xA4, 0x3E};
constexpr uint8_t kSignatureB[32] = {0x29, 0x4D, 0x80, 0x0C, 0xC6, 0x7D, 0x3F, 0x9E, 0x54, 0xE2, 0x6F,
                                     0xD4, 0xA4, 0x1C, 0xEC, 0x47, 0x3E, 0xB4, 0x62, 0xCF, 0x1E, 0xE0,
                                     0x5D, 0x26, 0x8D, 0x75, 0xC3, 0x0A, 0x9A, 0x5E, 0xF1, 0x6B};

// Milliseconds since system start, scaled to 100 ns units: 1,500 ms becomes 15,000,000. The values
// serve only to order entries by age.
uint64_t Now100ns() noexcept { return win::GetTickCount64() * 10000u; }

// The entry words are shared with the trampoline's machine code, so they are accessed atomically
// in place. The address must be aligned for a uint32_t, as std::atomic_ref requires.
std::atomic_ref<uint32_t> Word(uint8_t* entry, size_t offset) noexcept {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(entry + offset));
}

// Copied as bytes, so the eight-byte stamp needs no eight-byte alignment inside the entry. The
// copy is not atomic.
void Stamp(uint8_t* entry, uint64_t stamp) noexcept { std::memcpy(entry + kEntryStamp, &stamp, sizeof stamp); }
uint64_t StampOf(uint8_t* entry) noexcept {
  uint64_t stamp = 0;
  std::memcpy(&stamp, entry + kEntryStamp, sizeof stamp);
  return stamp;
}

// Spins on the same word, with the same exchange of 1, as the trampoline code, so C++ callers and
// running trampolines exclude each other. The lock is not recursive: a thread that takes it twice
// waits for itself.
void Lock(uint8_t* entry) noexcept {
  while (Word(entry, kEntryLock).exchange(1, std::memory_order_acquire) != 0) win::SwitchToThread();
}
void Unlock(uint8_t* entry) noexcept { Word(entry, kEntryLock).exchange(0, std::memory_order_release); }

// Gives the call the YieldFunction signature. The result carries no meaning: after the yield the
// trampoline jumps back to its lock attempt, which overwrites eax.
int32_t SwitchToThreadYield() { return win::SwitchToThread() ? 0 : 0; }

// The first bytes of a readable region that may belong to anyone in the
// process (also to a sanitizer's own bookkeeping): read plainly, unchecked.
__attribute__((no_sanitize("address", "hwaddress"))) bool HasSignature(const volatile uint8_t* region,
                                                                       const uint8_t* signature) noexcept {
  // The volatile reads stay in index order in the generated code, so the last four bytes, which
  // FindFreeEntry stores last, are also read last. The caller must have checked that 32 bytes are
  // readable.
  for (size_t i = 0; i < 32; ++i) {
    if (region[i] != signature[i]) return false;
  }
  return true;
}

// Code slots normally stand at execute-read, but FillEntry switches their page to
// execute-read-write while it patches a slot. Both count, so a block is not passed over because
// another module is filling an entry at that moment.
bool IsExecutable(uint32_t protect) noexcept {
  return protect == win::PAGE_EXECUTE_READ || protect == win::PAGE_EXECUTE_READWRITE;
}

}  // namespace

// Plans a block of two pages: header and entry table in the first, code slots in the second, so
// that each can have its own protection. A page size of 4096 gives a code offset of 4096 and a
// block of 8192 bytes.
BlockLayout ComputeLayout(uint32_t pageSize) noexcept {
  BlockLayout layout{};
  // The comparison comes first because the subtraction is unsigned and would wrap to a huge count
  // for a page no larger than the entries offset.
  const uint32_t byEntries =
      pageSize > RemotingGlobalHeader::EntriesOffset
          ? (pageSize - RemotingGlobalHeader::EntriesOffset) / RemotingGlobalHeader::CurrentEntrySize
          : 0;
  const uint32_t bySlots = pageSize / RemotingGlobalHeader::CurrentCodeSlotSize;
  // Entry i owns code slot i, so the smaller of the two capacities limits both tables. The cap
  // below keeps the count within its 16-bit header field.
  const uint32_t count = byEntries < bySlots ? byEntries : bySlots;
  layout.entryCount = static_cast<uint16_t>(count > 0xFFFF ? 0xFFFF : count);
  layout.entriesOffset = RemotingGlobalHeader::EntriesOffset;
  layout.codeSlotsOffset = pageSize;
  layout.blockSize = size_t{2} * pageSize;
  return layout;
}

// Rounds up to a multiple of the divisor: 65537 with 65536 leaves a rest of 1, adds 65535 and
// gives 131072. Exact multiples come back unchanged, as does any value with a divisor of 0. A
// value near the top of the address range can wrap round to a small one.
uintptr_t AlignUp(uintptr_t value, uintptr_t divisor) noexcept {
  if (divisor == 0) return value;
  const uintptr_t rest = value % divisor;
  return rest == 0 ? value : value + (divisor - rest);
}

// Modules find each other's blocks by these 32 bytes, so all that share a block must assemble the
// same ones.
void AssembleSignature(uint8_t out[32]) noexcept {
  for (size_t i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>(kSignatureA[i] ^ kSignatureB[i]);
}

// The table offset comes from the block's own header, since the block may have been laid out by
// another module. The index is not checked and must be below entryCount.
uint8_t* EntryAddress(RemotingGlobalHeader* block, uint32_t index) noexcept {
  return reinterpret_cast<uint8_t*>(block) + block->entriesOffset + size_t{RemotingGlobalHeader::EntryStride} * index;
}

// The acquire load pairs with the release stores of the state. The answer is a snapshot, as
// another thread may change the state right after the load.
uint32_t EntryState(RemotingGlobalHeader* block, uint32_t index) noexcept {
  return Word(EntryAddress(block, index), kEntryState).load(std::memory_order_acquire);
}

// Reserves the free entry with the smallest stamp. Reusing the longest-released entry first leaves
// the most time for late calls through its old trampoline. With stamps 500, 200 and 900, all free,
// index 1 is taken. The index is written only on success.
result_t TakeOldestFreeEntry(RemotingGlobalHeader* block, uint32_t* index) noexcept {
  const uint64_t now = Now100ns();
  for (;;) {
    bool found = false;
    uint32_t best = 0;
    uint64_t bestStamp = 0;
    for (uint32_t i = 0; i < block->entryCount; ++i) {
      uint8_t* entry = EntryAddress(block, i);
      if (Word(entry, kEntryState).load(std::memory_order_acquire) != kEntryFree) continue;
      const uint64_t stamp = StampOf(entry);
      if (!found || stamp < bestStamp) {
        found = true;
        best = i;
        bestStamp = stamp;
      }
      // Zero is the smallest possible stamp and marks an entry not used since the block was
      // cleared, so no later entry can beat it.
      if (stamp == 0) break;
    }
    if (!found) return eNotFound;
    uint32_t expected = kEntryFree;
    uint8_t* entry = EntryAddress(block, best);
    // The scan holds no lock, so another thread may take the chosen entry first. The exchange then
    // fails and the outer loop scans again, until it wins an entry or finds none free.
    if (Word(entry, kEntryState).compare_exchange_strong(expected, kEntryReserved, std::memory_order_acq_rel)) {
      Stamp(entry, now);
      *index = best;
      return 0;
    }
  }
}

result_t FindExistingTrampolineBlock(const win::SYSTEM_INFO& si, size_t blockSize, const uint8_t signature[32],
                                     const void* ownBlock, RemotingGlobalHeader** found, ITracer* tracer) noexcept {
  const uintptr_t granularity = si.dwAllocationGranularity;
  const uintptr_t highest = reinterpret_cast<uintptr_t>(si.lpMaximumApplicationAddress);
  // The caller's block was allocated top-down, so blocks made earlier in the same way usually lie
  // above it. The walk therefore starts just past its end and goes upwards only.
  uintptr_t address = AlignUp(reinterpret_cast<uintptr_t>(ownBlock) + blockSize, granularity);
  while (address < highest) {
    win::MEMORY_BASIC_INFORMATION mbi{};
    if (win::VirtualQuery(reinterpret_cast<const void*>(address), &mbi, sizeof mbi) == 0) {
      ZYN_TRACE(tracer, kWrn) << "rmt\tCannot query info of block with ptr " << reinterpret_cast<const void*>(address)
                              << ", err=" << win::GetLastError();
      return eNotFound;
    }
    // Allocations start at multiples of the granularity, so only those addresses are worth
    // testing. With a granularity of 0x10000, a region at 0x7F0000 of size 0x1000 leads to
    // 0x800000, which also skips the code page of a block found at 0x7F0000. Counting an empty
    // region as one byte keeps the walk moving.
    const uintptr_t next =
        AlignUp(reinterpret_cast<uintptr_t>(mbi.BaseAddress) + (mbi.RegionSize == 0 ? 1 : mbi.RegionSize), granularity);
    const auto* header = reinterpret_cast<RemotingGlobalHeader*>(address);
    // The order of the tests matters: the signature is read only once the region is known to be
    // committed, readable and at least as large as the header. An address inside someone else's
    // allocation fails the first test.
    const bool candidate = reinterpret_cast<uintptr_t>(mbi.AllocationBase) == address &&
                           mbi.RegionSize >= sizeof(RemotingGlobalHeader) && mbi.State == win::MEM_COMMIT &&
                           mbi.Type == win::MEM_PRIVATE && mbi.Protect == win::PAGE_READWRITE &&
                           HasSignature(header->signature, signature);
    if (candidate) {
      const void* at = header;
      // The version must match exactly, while entries and slots may be larger than this code
      // needs. A block that fails here is skipped and the walk goes on.
      if (header->version != RemotingGlobalHeader::CurrentVersion ||
          header->entrySize < RemotingGlobalHeader::EntryStride || header->codeSlotSize < kTemplateLength) {
        ZYN_TRACE(tracer, kDbg) << "rmt\tSkip incompatible block " << at << ": " << unsigned{header->version} << ", "
                                << unsigned{header->entrySize} << ", " << unsigned{header->codeSlotSize} << " <> " << 1
                                << ", " << 28 << ", " << 93;
      } else if (mbi.RegionSize < uint64_t{header->entryCount} * header->entrySize + header->entriesOffset) {
        ZYN_TRACE(tracer, kDbg) << "rmt\tSkip inconsistent block " << at << ": base size "
                                << static_cast<unsigned long long>(mbi.RegionSize) << " < " << header->entriesOffset
                                << ", " << unsigned{header->entrySize} << ", " << unsigned{header->entryCount};
      } else {
        // VirtualQuery ends a region where the protection changes, so the code slots need a query
        // of their own. They must belong to the same allocation as the header, be executable and
        // hold one slot for each entry.
        win::MEMORY_BASIC_INFORMATION slots{};
        const uintptr_t slotsAt = address + header->codeSlotsOffset;
        if (win::VirtualQuery(reinterpret_cast<const void*>(slotsAt), &slots, sizeof slots) == 0) {
          ZYN_TRACE(tracer, kWrn) << "rmt\tCannot query info of code slots block with ptr " << at
                                  << ", err=" << win::GetLastError();
          return eNotFound;
        }
        if (reinterpret_cast<uintptr_t>(slots.AllocationBase) != address || slots.State != win::MEM_COMMIT ||
            slots.Type != win::MEM_PRIVATE || !IsExecutable(slots.Protect)) {
          ZYN_TRACE(tracer, kDbg) << "rmt\tSkip wrong block " << at
                                  << ": wrong allocation or code slots doesn't have EXECUTE attribute";
        } else if (slots.RegionSize < uint64_t{header->entryCount} * header->codeSlotSize) {
          ZYN_TRACE(tracer, kDbg) << "rmt\tSkip inconsistent block " << at << ": code slots block size "
                                  << static_cast<unsigned long long>(slots.RegionSize) << " < "
                                  << unsigned{header->codeSlotSize} << ", " << unsigned{header->entryCount};
        } else {
          ZYN_TRACE(tracer, kInf) << "rmt\tFound existing block for trampolines at " << at;
          *found = const_cast<RemotingGlobalHeader*>(header);
          return 0;
        }
      }
    }
    // AlignUp can wrap at the top of the address range; without this test the walk would start
    // again from low addresses.
    if (next <= address) break;
    address = next;
  }
  return eNotFound;
}

// Hands back a block and the index of an entry already reserved in it, from a block found in the
// process or from a new one. The entry holds no handler yet; FillEntry does that.
result_t FindFreeEntry(RemotingGlobalHeader** block, uint32_t* index, ITracer* tracer) noexcept {
  win::SYSTEM_INFO si{};
  win::GetSystemInfo(&si);
  if (!((si.dwAllocationGranularity > 0) && (si.dwPageSize > 0))) {
    ZYN_TRACE(tracer, kErr) << "rmt\tFailed (si.dwAllocationGranularity > 0) && (si.dwPageSize > 0)";
    return eNotSupported;
  }
  const BlockLayout layout = ComputeLayout(si.dwPageSize);
  // Allocated before the search because its address is where the search begins. It is released
  // again if a found block has a free entry.
  void* own = win::VirtualAlloc(nullptr, layout.blockSize, win::MEM_RESERVE | win::MEM_COMMIT | win::MEM_TOP_DOWN,
                                win::PAGE_READWRITE);
  if (own == nullptr) {
    ZYN_TRACE(tracer, kErr) << "rmt\tCannot allocate block for trampolines of size "
                            << static_cast<unsigned long long>(layout.blockSize) << ", err=" << win::GetLastError();
    return eUnexpected;
  }
  ZYN_TRACE(tracer, kInf) << "rmt\tAllocated own block for trampolines of size "
                          << static_cast<unsigned long long>(layout.blockSize) << ", at "
                          << static_cast<const void*>(own);
  uint8_t signature[32];
  AssembleSignature(signature);
  RemotingGlobalHeader* existing = nullptr;
  if (FindExistingTrampolineBlock(si, layout.blockSize, signature, own, &existing, tracer) == 0 &&
      TakeOldestFreeEntry(existing, index) == 0) {
    ZYN_TRACE(tracer, kImp) << "rmt\tTrampoline entry allocated in existing block at "
                            << static_cast<const void*>(existing);
    *block = existing;
    // MEM_RELEASE requires a size of 0 and frees the whole reservation.
    win::VirtualFree(own, 0, win::MEM_RELEASE);
    return 0;
  }
  // Reached when no suitable block exists, and also when the one found is full: the search stops
  // at its first match and does not try later blocks.
  auto* header = static_cast<RemotingGlobalHeader*>(own);
  std::memset(own, 0, layout.blockSize);
  header->version = RemotingGlobalHeader::CurrentVersion;
  header->entrySize = RemotingGlobalHeader::CurrentEntrySize;
  header->codeSlotSize = RemotingGlobalHeader::CurrentCodeSlotSize;
  header->entryCount = layout.entryCount;
  header->entriesOffset = layout.entriesOffset;
  header->codeSlotsOffset = layout.codeSlotsOffset;
  const uint32_t slotsOffset = layout.codeSlotsOffset;
  const uint32_t entryCount = layout.entryCount;
  uint32_t oldProtect = 0;
  // Only the slots change protection. This also splits the allocation into the two regions that
  // FindExistingTrampolineBlock expects, a read-write one followed by an executable one.
  if (!win::VirtualProtect(reinterpret_cast<uint8_t*>(own) + slotsOffset,
                           size_t{entryCount} * RemotingGlobalHeader::CurrentCodeSlotSize, win::PAGE_EXECUTE_READ,
                           &oldProtect)) {
    ZYN_TRACE(tracer, kErr)
        << "rmt\tFailed ::VirtualProtect(reinterpret_cast<uint8_t*>(ownBlock.GetValue()) + "
           "slotsOffset, entryCount * RemotingGlobalHeader::CurrentCodeSlotSize, 0x20, &oldProtect)";
    return eUnexpected;  // the block stays, unpublished
  }
  // Taken while the signature is still blank, so no other module can find the block and compete
  // for its entries. All stamps are 0 here, so the scan stops at its first free entry.
  if (TakeOldestFreeEntry(header, index) != 0) {
    ZYN_TRACE(tracer, kErr) << "rmt\tCannot allocate trampoline entry in new block - unexpected";
    return eUnexpected;
  }
  ZYN_TRACE(tracer, kImp) << "rmt\tTrampoline entry allocated in new block at " << static_cast<const void*>(header);
  // Publishing: the signature goes in last, its final word with release order
  // so that a reader that sees it whole sees the header and the entry too.
  std::memcpy(header->signature, signature, 28);
  uint32_t last = 0;
  std::memcpy(&last, signature + 28, sizeof last);
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(header->signature + 28))
      .store(last, std::memory_order_release);
  *block = header;
  return 0;
}

// Writes the trampoline into the entry's code slot first and makes the entry live last, so a call
// never reaches the handler through a half-written slot. The entry must already be reserved for
// the caller. The trampoline pointer is set only on success.
result_t FillEntry(RemotingGlobalHeader* block, uint32_t index, RundownHandler handler, YieldFunction yield,
                   RundownHandler* trampoline, ITracer* tracer) noexcept {
  uint8_t* codeSlot = reinterpret_cast<uint8_t*>(block) + block->codeSlotsOffset + size_t{block->codeSlotSize} * index;
  ZYN_TRACE(tracer, kImp) << "rmt\tSet trampoline at " << static_cast<const void*>(codeSlot) << " for block "
                          << static_cast<const void*>(block) << " (" << unsigned{block->version} << ", "
                          << unsigned{block->entryCount} << ", " << unsigned{block->entrySize} << ", "
                          << unsigned{block->codeSlotSize} << "), with requirements: " << 28 << ", " << 93;
  uint32_t oldProtect = 0;
  // Protection applies to whole pages, so neighbouring slots change too. Execute stays on because
  // their trampolines, perhaps of other modules, may be running meanwhile.
  if (!win::VirtualProtect(codeSlot, RemotingGlobalHeader::CurrentCodeSlotSize, win::PAGE_EXECUTE_READWRITE,
                           &oldProtect)) {
    ZYN_TRACE(tracer, kErr) << "rmt\tFailed ::VirtualProtect(codeSlot, header->CurrentCodeSlotSize, 0x40, &oldProtect)";
    return eUnexpected;
  }
  uint8_t* entry = EntryAddress(block, index);
  const uint64_t entryAddress = reinterpret_cast<uintptr_t>(entry);
  const uint64_t yieldAddress = reinterpret_cast<uintptr_t>(yield);
  std::memcpy(codeSlot, kTrampolineTemplate, kTemplateLength);
  // The template holds zeros in both places: the operand of the mov that loads the entry's address
  // into rbx, and the pointer that the yield call reads relative to rip.
  std::memcpy(codeSlot + kTemplateEntryOffset, &entryAddress, sizeof entryAddress);
  std::memcpy(codeSlot + kTemplateYieldOffset, &yieldAddress, sizeof yieldAddress);
  // The slot may have held an earlier trampoline, so stale instructions must not be executed from
  // it.
  __builtin___clear_cache(reinterpret_cast<char*>(codeSlot), reinterpret_cast<char*>(codeSlot + kTemplateLength));
  uint32_t ignored = 0;
  if (!win::VirtualProtect(codeSlot, RemotingGlobalHeader::CurrentCodeSlotSize, oldProtect, &ignored)) {
    ZYN_TRACE(tracer, kErr) << "rmt\tFailed ::VirtualProtect(codeSlot, header->CurrentCodeSlotSize, oldProtect, "
                               "&oldProtect)";
    return eUnexpected;
  }
  // The trampoline tests the state and loads the handler under this same lock, so it sees either
  // an entry that is not live or a live one with its new handler.
  Lock(entry);
  const uint64_t handlerAddress = reinterpret_cast<uintptr_t>(handler);
  std::memcpy(entry + kEntryHandler, &handlerAddress, sizeof handlerAddress);
  Word(entry, kEntryCalls).store(0, std::memory_order_relaxed);
  Word(entry, kEntryState).store(kEntryLive, std::memory_order_release);
  Stamp(entry, Now100ns());
  Unlock(entry);
  *trampoline = reinterpret_cast<RundownHandler>(codeSlot);
  return 0;
}

// Returns once no handler call through this entry is running, after which the handler's module may
// go away. It must not be called from inside that handler, whose own call would keep the count
// above zero. There is no time limit.
void ReleaseEntry(RemotingGlobalHeader* block, uint32_t index) noexcept {
  uint8_t* entry = EntryAddress(block, index);
  for (;;) {
    Lock(entry);
    Stamp(entry, Now100ns());
    if (Word(entry, kEntryCalls).load(std::memory_order_relaxed) == 0) {
      Word(entry, kEntryState).store(kEntryFree, std::memory_order_release);
      Unlock(entry);
      return;
    }
    // No longer live, so new calls leave without running the handler and the count can only fall.
    // Not yet free either, so TakeOldestFreeEntry cannot hand the entry out while calls are still
    // inside.
    Word(entry, kEntryState).store(kEntryReserved, std::memory_order_release);
    // A returning handler needs the lock to lower the count, so it must be released before the
    // wait.
    Unlock(entry);
    win::Sleep(10);
  }
}

// Prefers the ntdll export because the trampoline's code stays in the block after this module has
// released its entry, and ntdll stays loaded as long as the process lives. The local function
// serves when the export is not found.
YieldFunction ResolveYieldFunction() noexcept {
  if (win::HMODULE ntdll = win::GetModuleHandleW(u"ntdll")) {
    if (win::FARPROC yield = win::GetProcAddress(ntdll, "NtYieldExecution")) {
      return reinterpret_cast<YieldFunction>(yield);
    }
  }
  return &SwitchToThreadYield;
}

RundownTrampoline& RundownTrampoline::Instance() noexcept {
  // A static object: its destructor runs at process exit or module unload.
  static RundownTrampoline instance;
  return instance;
}

RundownTrampoline::~RundownTrampoline() { ReleaseAtExit(); }

// Replaces the caller's handler with its trampoline, in place. On failure the pointer keeps its
// old value. Install takes no lock on the instance, so its callers must not overlap.
result_t RundownTrampoline::Install(ITracer* tracer, RundownHandler* routine) noexcept {
  if (routine == nullptr || *routine == nullptr) return eInvalidArgument;
  // The entry is kept if the fill below fails, so the next call skips the search and tries the
  // same entry again.
  if (m_header == nullptr) {
    const result_t _result = FindFreeEntry(&m_header, &m_trampolineIndex, tracer);
    if (!ZYN_SUCCEEDED(_result)) {
      m_header = nullptr;
      ZYN_TRACE(tracer, kErr) << "rmt\tFailed FindFreeEntry(m_header, m_trampolineIndex, tracer), "
                                 "ZYN_SUCCEEDED(_result), result = "
                              << ResultCode(_result);
      return _result;
    }
    m_ntYieldExecution = ResolveYieldFunction();
  }
  if (m_handler == nullptr) {
    const result_t _result =
        FillEntry(m_header, m_trampolineIndex, *routine, m_ntYieldExecution, &m_wrappedHandler, tracer);
    if (!ZYN_SUCCEEDED(_result)) {
      ZYN_TRACE(tracer, kErr) << "rmt\tFailed FillEntry(m_header, m_trampolineIndex, handler, m_ntYieldExecution, "
                                 "&m_wrappedHandler, tracer), ZYN_SUCCEEDED(_result), result = "
                              << ResultCode(_result);
      return _result;
    }
    m_handler = *routine;
  } else if (m_handler != *routine && m_wrappedHandler != *routine) {
    ZYN_TRACE(tracer, kErr) << "rmt\tSeveral different rundown handlers aren't supported";
    return eNotSupported;
  }
  *routine = m_wrappedHandler;
  return 0;
}

void RundownTrampoline::ReleaseAtExit() noexcept {
  if (m_header == nullptr || m_wrappedHandler == nullptr) return;
  // Comes before the members are cleared because it needs them and may wait for running handlers.
  // The block itself stays allocated, since other modules may hold entries in it and late calls
  // may still enter its code.
  ReleaseEntry(m_header, m_trampolineIndex);
  // With the members cleared, a second release returns at once and a later Install would look for
  // an entry afresh.
  m_wrappedHandler = nullptr;
  m_handler = nullptr;
  m_header = nullptr;
}

}  // namespace zyn::transport::rundown
