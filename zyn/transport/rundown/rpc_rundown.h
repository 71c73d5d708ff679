// zyn/transport/rundown/rpc_rundown.h
//
// RPC context-rundown trampolines: the RPC transport hands the runtime a
// small piece of code in a never-freed executable block shared by every
// module of the product family in the process; it calls the real rundown
// routine only while its owner's entry is live, so a runtime call after this
// module has gone away returns harmlessly. Called by the RPC transport when
// its server starts (under its rundown critical section).
//
//   win::NDR_RUNDOWN routine = &RpcServerRundown;
//   if (ZYN_SUCCEEDED(RundownTrampoline::Instance().Install(tracer, &routine))) { /* routine is the trampoline */ }
//
// Install runs once per module under the caller's lock; the trampoline may be
// called on any thread; the free functions are for tests and other modules.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win/memory/memory.h"
#include "zyn/base/itracer.h"
#include "zyn/base/result.h"

namespace zyn::transport::rundown {

// The routine the RPC runtime calls for a context handle whose client is gone.
using RundownHandler = void (*)(void* userContext);
// The yield function the trampoline calls while it spins on an entry's lock.
using YieldFunction = int32_t (*)();

// The header at the start of a trampoline block (all fields little-endian).
struct RemotingGlobalHeader {
  static constexpr uint16_t CurrentVersion = 1;
  static constexpr uint16_t CurrentEntrySize = 48;  // written; entries are still 28 apart
  static constexpr uint16_t EntryStride = 28;
  static constexpr uint16_t CurrentCodeSlotSize = 128;
  static constexpr uint32_t EntriesOffset = 64;

  uint8_t signature[32];
  uint16_t version;
  uint16_t entrySize;
  uint16_t codeSlotSize;
  uint16_t entryCount;
  uint32_t entriesOffset;
  uint32_t codeSlotsOffset;
};
static_assert(sizeof(RemotingGlobalHeader) == 48);

// Offsets inside one 28-byte entry.
inline constexpr size_t kEntryLock = 0;
inline constexpr size_t kEntryState = 4;
inline constexpr size_t kEntryCalls = 8;
inline constexpr size_t kEntryHandler = 12;
inline constexpr size_t kEntryStamp = 20;

// Entry states.
inline constexpr uint32_t kEntryFree = 0;
inline constexpr uint32_t kEntryReserved = 1;
inline constexpr uint32_t kEntryLive = 2;

// The trampoline template: its length and where the two per-slot words go.
inline constexpr size_t kTemplateLength = 93;
inline constexpr size_t kTemplateEntryOffset = 12;
inline constexpr size_t kTemplateYieldOffset = 80;
extern const uint8_t kTrampolineTemplate[kTemplateLength];

// The layout of a new block for page size `pageSize`.
struct BlockLayout {
  uint16_t entryCount;       // min((P - 64) / 48, P / 128)
  uint32_t entriesOffset;    // 64
  uint32_t codeSlotsOffset;  // P
  size_t blockSize;          // 2 P
};
[[nodiscard]] BlockLayout ComputeLayout(uint32_t pageSize) noexcept;

// The smallest multiple of `divisor` not below `value`.
[[nodiscard]] uintptr_t AlignUp(uintptr_t value, uintptr_t divisor) noexcept;

// The 32-byte block signature shared by every module that shares blocks.
void AssembleSignature(uint8_t out[32]) noexcept;

// FindFreeEntry: an entry claimed (state 1) in an existing block or in a new
// block of this module's own (published once its entry is taken). 0;
// eNotSupported (no page size), eUnexpected (allocation or protection failed).
[[nodiscard]] result_t FindFreeEntry(RemotingGlobalHeader** block, uint32_t* index, ITracer* tracer) noexcept;

// FindExistingTrampolineBlock: walks the address space above `ownBlock` for a
// published, consistent block. 0 with *found; eNotFound.
[[nodiscard]] result_t FindExistingTrampolineBlock(const win::SYSTEM_INFO& si, size_t blockSize,
                                                   const uint8_t signature[32], const void* ownBlock,
                                                   RemotingGlobalHeader** found, ITracer* tracer) noexcept;

// TakeOldestFreeEntry: claims the free entry with the oldest stamp (one with
// stamp 0 at once). 0; eNotFound when none is free.
[[nodiscard]] result_t TakeOldestFreeEntry(RemotingGlobalHeader* block, uint32_t* index) noexcept;

// FillEntry: writes the code slot of entry `index` and makes the entry live
// around `handler`. 0 with *trampoline; eUnexpected when a protection fails.
[[nodiscard]] result_t FillEntry(RemotingGlobalHeader* block, uint32_t index, RundownHandler handler,
                                 YieldFunction yield, RundownHandler* trampoline, ITracer* tracer) noexcept;

// Releases entry `index`: new calls stop reaching the handler, and the call
// returns once the calls in progress have left it. The code stays.
void ReleaseEntry(RemotingGlobalHeader* block, uint32_t index) noexcept;

// The entry's address and state, for tests and diagnostics.
[[nodiscard]] uint8_t* EntryAddress(RemotingGlobalHeader* block, uint32_t index) noexcept;
[[nodiscard]] uint32_t EntryState(RemotingGlobalHeader* block, uint32_t index) noexcept;

// The yield function: NtYieldExecution of the built-in "ntdll", else one
// that calls SwitchToThread.
[[nodiscard]] YieldFunction ResolveYieldFunction() noexcept;

// One trampoline with its own process-wide state. Instance() is the RPC
// transport's; another copy of the machinery (the legacy layer's) keeps an
// object of its own, which takes its own entry, in a block it finds or makes.
// Its entry is released at process exit or when the module is unloaded.
class RundownTrampoline {
 public:
  static RundownTrampoline& Instance() noexcept;

  RundownTrampoline() = default;
  RundownTrampoline(const RundownTrampoline&) = delete;
  RundownTrampoline& operator=(const RundownTrampoline&) = delete;

  // Install: wraps `*routine` (once per module; the same routine again reuses
  // the trampoline) and replaces *routine with the trampoline's address. A
  // failure leaves *routine as it was: the failed step's code, or
  // eNotSupported for a second, different routine.
  [[nodiscard]] result_t Install(ITracer* tracer, RundownHandler* routine) noexcept;

  // ReleaseAtExit: frees this module's entry (see ReleaseEntry); nothing when
  // none is held.
  void ReleaseAtExit() noexcept;

  [[nodiscard]] RemotingGlobalHeader* block() const noexcept { return m_header; }
  [[nodiscard]] uint32_t index() const noexcept { return m_trampolineIndex; }

  ~RundownTrampoline();

 private:
  RemotingGlobalHeader* m_header = nullptr;
  uint32_t m_trampolineIndex = 0;
  RundownHandler m_handler = nullptr;
  RundownHandler m_wrappedHandler = nullptr;
  YieldFunction m_ntYieldExecution = nullptr;
};

}  // namespace zyn::transport::rundown
