/*
 * Checks the trampoline machinery from the bottom up: block layout and code template, then entries
 * as they are claimed, filled, called and released, then the process-wide instance, and last a
 * handler in a library that gets unloaded. An entry goes from reserved (FindFreeEntry) to live
 * (FillEntry) to free (ReleaseEntry), and the tests watch both its state word and whether a call
 * still reaches the handler. The tests share one process, so blocks and claimed entries left by
 * one remain visible to the next. For that reason they compare with a block pointer or call count
 * read at their own start and don't assume a fresh block.
 */
#include "zyn/transport/rundown/rpc_rundown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "platform/win/alpc/alpc.h"
#include "platform/win/module/module.h"
#include "testing/tracers.h"

namespace zyn::transport::rundown {
namespace {

// Runs on across tests, so a test reads it first and checks the difference. It is atomic because
// one test calls the handler from four threads at once.
std::atomic<int> g_calls{0};
std::atomic<void*> g_lastContext{nullptr};
void CountingHandler(void* context) {
  g_lastContext = context;
  g_calls.fetch_add(1);
}
void OtherHandler(void*) {}

// Matches the start of a line only, because what follows these prefixes, such as an address,
// differs from run to run.
bool HasLine(const zyn::testing::CapturingTracer& tracer, std::string_view prefix) {
  for (const auto& r : tracer.records())
    if (r.text.rfind(prefix, 0) == 0) return true;
  return false;
}

// The code slots, not the entries, set the count for these sizes: for 4096, (4096 - 64) / 48 gives
// 84 but 4096 / 128 gives 32, and the smaller one wins.
TEST(RundownLayout, ValuesPerPageSize) {
  struct Case {
    uint32_t page;
    uint16_t entries;
  } cases[] = {{4096, 32}, {8192, 64}, {16384, 128}, {65536, 512}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    const BlockLayout l = ComputeLayout(c.page);
    EXPECT_EQ(l.entryCount, c.entries);
    EXPECT_EQ(l.entriesOffset, 64u);
    EXPECT_EQ(l.codeSlotsOffset, c.page);
    EXPECT_EQ(l.blockSize, 2u * c.page);
    // The entries fit before the code page at the 28-byte stride and at the
    // 48 bytes the header announces.
    EXPECT_LE(64u + 48u * l.entryCount, c.page);
  }
  EXPECT_EQ(AlignUp(0, 16), 0u);
  EXPECT_EQ(AlignUp(1, 16), 16u);
  EXPECT_EQ(AlignUp(16, 16), 16u);
  EXPECT_EQ(AlignUp(17, 16), 32u);
}

TEST(RundownTemplate, LayoutOfTheCode) {
  EXPECT_EQ(kTemplateLength, 93u);
  // mov rbx, imm64 starts at byte 10, so its immediate is at byte 12.
  EXPECT_EQ(kTrampolineTemplate[10], 0x48);
  EXPECT_EQ(kTrampolineTemplate[11], 0xBB);
  // call [rip + disp32] ending at byte 35 reads the word at byte 80.
  EXPECT_EQ(kTrampolineTemplate[29], 0xFF);
  EXPECT_EQ(kTrampolineTemplate[30], 0x15);
  // The displacement counts from the end of the six-byte call at bytes 29 to 34, so the expected
  // value is 80 - 35 = 45.
  EXPECT_EQ(35 + kTrampolineTemplate[31], 80);
  // Both eight-byte words must be blank in the template, since their values differ per slot and
  // are filled in for each one.
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(kTrampolineTemplate[kTemplateEntryOffset + i], 0);
    EXPECT_EQ(kTrampolineTemplate[kTemplateYieldOffset + i], 0);
  }
}

TEST(RundownBlocks, EntriesCallAndRelease) {
  zyn::testing::CapturingTracer tracer;
  RemotingGlobalHeader* block = nullptr;
  uint32_t index = 0;
  // The entry may lie in a block that an earlier test made; it is reserved at this point and does
  // not reach a handler until FillEntry makes it live.
  ASSERT_EQ(FindFreeEntry(&block, &index, &tracer), 0);
  EXPECT_EQ(block->version, 1);
  EXPECT_EQ(block->entrySize, 48);
  EXPECT_EQ(block->codeSlotSize, 128);
  EXPECT_EQ(EntryState(block, index), kEntryReserved);
  RundownHandler trampoline = nullptr;
  ASSERT_EQ(FillEntry(block, index, &CountingHandler, ResolveYieldFunction(), &trampoline, &tracer), 0);
  EXPECT_EQ(EntryState(block, index), kEntryLive);
  EXPECT_TRUE(HasLine(tracer, "rmt\tSet trampoline at "));
  // The trace names the real entry stride, 28, and the template length, 93, not the 48 that the
  // header's entrySize field announces.
  EXPECT_THAT(tracer.records().back().text, ::testing::EndsWith("with requirements: 28, 93"));

  const int before = g_calls.load();
  trampoline(reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(g_calls.load(), before + 1);
  EXPECT_EQ(g_lastContext.load(), reinterpret_cast<void*>(0x1234));

  // Calls from several threads at once all reach the handler.
  std::thread threads[4];
  for (auto& t : threads)
    t = std::thread([&] {
      for (int i = 0; i < 200; ++i) trampoline(nullptr);
    });
  for (auto& t : threads) t.join();
  // Four threads with 200 calls each add 800 to the single call above, so a call lost while
  // threads contend for the entry would show here.
  EXPECT_EQ(g_calls.load(), before + 1 + 800);

  ReleaseEntry(block, index);
  EXPECT_EQ(EntryState(block, index), kEntryFree);
  // The pointer stays callable after the release because the code slot is kept; the call returns
  // without reaching the handler, so the count stays at before + 801.
  trampoline(nullptr);
  EXPECT_EQ(g_calls.load(), before + 801);
}

TEST(RundownBlocks, SecondInstanceFindsTheFirstBlockAndThe33rdMakesANewOne) {
  zyn::testing::CapturingTracer tracer;
  RemotingGlobalHeader* first = nullptr;
  uint32_t index = 0;
  ASSERT_EQ(FindFreeEntry(&first, &index, &tracer), 0);
  RemotingGlobalHeader* block = first;
  int taken = 1;
  // Later callers (other modules) find the first block until it is full.
  while (block == first && taken < 200) {
    ASSERT_EQ(FindFreeEntry(&block, &index, &tracer), 0);
    ++taken;
  }
  ASSERT_NE(block, first);
  EXPECT_TRUE(HasLine(tracer, "rmt\tFound existing block for trampolines at "));
  EXPECT_TRUE(HasLine(tracer, "rmt\tTrampoline entry allocated in existing block at "));
  EXPECT_TRUE(HasLine(tracer, "rmt\tTrampoline entry allocated in new block at "));
  // A new block may be used only once the first is full, so none of its entries may still be free.
  for (uint32_t i = 0; i < first->entryCount; ++i) EXPECT_NE(EntryState(first, i), kEntryFree) << i;
  // With 32 entries per block, at most 32 claims fit in the first and the 33rd must land
  // elsewhere. The check is an upper bound because earlier tests may already hold some of the
  // entries.
  if (ComputeLayout(4096).entryCount == first->entryCount) {
    EXPECT_LE(taken, 33);
  }
}

TEST(RundownBlocks, OldestFreeEntryFirst) {
  zyn::testing::CapturingTracer tracer;
  RemotingGlobalHeader* block = nullptr;
  uint32_t a = 0;
  ASSERT_EQ(FindFreeEntry(&block, &a, &tracer), 0);
  // Free every entry with a stamp, then leave one with stamp 0.
  for (uint32_t i = 0; i < block->entryCount; ++i) {
    uint32_t idx = 0;
    if (TakeOldestFreeEntry(block, &idx) != 0) break;
  }
  uint32_t none = 0;
  EXPECT_EQ(TakeOldestFreeEntry(block, &none), eNotFound);
  // The last entry is chosen so that a search returning simply the first free one would fail the
  // test.
  const uint32_t zero = block->entryCount - 1;
  for (uint32_t i = 0; i < block->entryCount; ++i) ReleaseEntry(block, i);
  // Copied bytewise because a stamp need not be aligned for a 64-bit access: entry 0 starts at 64
  // and its stamp at 64 + 20 = 84, which is no multiple of 8.
  uint64_t stampZero = 0;
  std::memcpy(EntryAddress(block, zero) + kEntryStamp, &stampZero, 8);
  uint32_t got = 0;
  ASSERT_EQ(TakeOldestFreeEntry(block, &got), 0);
  EXPECT_EQ(got, zero);
}

TEST(RundownBlocks, PlantedVersion2BlockIsSkipped) {
  win::SYSTEM_INFO si{};
  win::GetSystemInfo(&si);
  const BlockLayout layout = ComputeLayout(si.dwPageSize);
  auto* planted = static_cast<RemotingGlobalHeader*>(
      win::VirtualAlloc(nullptr, layout.blockSize, win::MEM_RESERVE | win::MEM_COMMIT, win::PAGE_READWRITE));
  ASSERT_NE(planted, nullptr);
  // The version is the one field meant to rule this block out; the sizes, offsets and code page
  // protection match what a usable block has.
  planted->version = 2;
  planted->entrySize = 48;
  planted->codeSlotSize = 128;
  planted->entryCount = layout.entryCount;
  planted->entriesOffset = 64;
  planted->codeSlotsOffset = layout.codeSlotsOffset;
  uint32_t old = 0;
  ASSERT_TRUE(win::VirtualProtect(reinterpret_cast<uint8_t*>(planted) + layout.codeSlotsOffset, si.dwPageSize,
                                  win::PAGE_EXECUTE_READ, &old));
  // Written last, as the signature is what lets a search recognise the block.
  AssembleSignature(planted->signature);

  zyn::testing::CapturingTracer tracer;
  RemotingGlobalHeader* block = nullptr;
  uint32_t index = 0;
  ASSERT_EQ(FindFreeEntry(&block, &index, &tracer), 0);
  EXPECT_NE(block, planted);
  EXPECT_TRUE(HasLine(tracer, "rmt\tSkip incompatible block "));
  bool found = false;
  // The text lists the planted block's version, entry size and slot size, then this module's own
  // version, entry stride and template length.
  for (const auto& r : tracer.records())
    if (r.text.find(": 2, 48, 128 <> 1, 28, 93") != std::string::npos) found = true;
  EXPECT_TRUE(found);
  // The fresh pages are zero, which equals kEntryFree, so a changed state would mean the search
  // had claimed an entry in a block it must leave alone.
  for (uint32_t i = 0; i < planted->entryCount; ++i) EXPECT_EQ(EntryState(planted, i), kEntryFree);
}

TEST(RundownTrampolineInstall, SameHandlerAgainOtherHandlerRefused) {
  zyn::testing::CapturingTracer tracer;
  RundownTrampoline& t = RundownTrampoline::Instance();
  RundownHandler routine = &CountingHandler;
  ASSERT_EQ(t.Install(&tracer, &routine), 0);
  ASSERT_NE(routine, &CountingHandler);
  RemotingGlobalHeader* const block = t.block();
  const uint32_t index = t.index();
  // Starts again from the raw handler, not from the trampoline that the first Install put into
  // routine.
  RundownHandler again = &CountingHandler;
  ASSERT_EQ(t.Install(&tracer, &again), 0);
  EXPECT_EQ(again, routine);
  EXPECT_EQ(t.block(), block);
  EXPECT_EQ(t.index(), index);
  RundownHandler other = &OtherHandler;
  EXPECT_EQ(t.Install(&tracer, &other), eNotSupported);
  EXPECT_EQ(other, &OtherHandler);
  EXPECT_TRUE(HasLine(tracer, "rmt\tSeveral different rundown handlers aren't supported"));

  const int before = g_calls.load();
  routine(nullptr);
  EXPECT_EQ(g_calls.load(), before + 1);
  // The instance is shared by the whole process, so from here on its trampoline no longer reaches
  // CountingHandler.
  t.ReleaseAtExit();
  routine(nullptr);
  EXPECT_EQ(g_calls.load(), before + 1);
}

TEST(RundownYield, NtdllOrSwitchToThread) {
  win::test_hooks::ResetNtdllExports();
  EXPECT_EQ(reinterpret_cast<void*>(ResolveYieldFunction()), reinterpret_cast<void*>(&win::NtYieldExecution));
  win::test_hooks::SetNtdllExportHidden("NtYieldExecution", true);
  YieldFunction fallback = ResolveYieldFunction();
  EXPECT_NE(reinterpret_cast<void*>(fallback), reinterpret_cast<void*>(&win::NtYieldExecution));
  EXPECT_EQ(fallback(), 0);
  // The hidden export is process-wide state and would otherwise affect later lookups.
  win::test_hooks::ResetNtdllExports();
}

TEST(RundownModule, TrampolineOutlivesTheUnloadedModule) {
  win::HMODULE module = win::LoadLibraryW(u"" ZYN_RUNDOWN_MODULE);
  ASSERT_NE(module, nullptr);
  using HandlerFn = void* (*)(std::atomic<int>*);
  auto getHandler = reinterpret_cast<HandlerFn>(win::GetProcAddress(module, "zynTestRundownHandler"));
  ASSERT_NE(getHandler, nullptr);
  std::atomic<int> counter{0};
  auto handler = reinterpret_cast<RundownHandler>(getHandler(&counter));

  // The module's trampoline, as its Install makes it.
  RemotingGlobalHeader* block = nullptr;
  // The test plays the module's part here, claiming and filling an entry around a handler whose
  // code lies in the loaded library.
  uint32_t index = 0;
  ASSERT_EQ(FindFreeEntry(&block, &index, nullptr), 0);
  RundownHandler trampoline = nullptr;
  ASSERT_EQ(FillEntry(block, index, handler, ResolveYieldFunction(), &trampoline, nullptr), 0);
  trampoline(reinterpret_cast<void*>(2));
  // ModuleHandler adds 1 plus the context value, so a context of 2 gives 3.
  EXPECT_EQ(counter.load(), 3);

  // The module goes away: its exit releases the entry, then its code is unmapped.
  ReleaseEntry(block, index);
  // The entry had to be released before this point, while the handler was still mapped. The unload
  // count then shows that FreeLibrary really unloaded the module and did not just drop one of
  // several references.
  const uint64_t unloads = win::ModuleUnloadCount();
  ASSERT_TRUE(win::FreeLibrary(module));
  ASSERT_EQ(win::ModuleUnloadCount(), unloads + 1);
  win::MEMORY_BASIC_INFORMATION mbi{};
  ASSERT_NE(win::VirtualQuery(reinterpret_cast<const void*>(handler), &mbi, sizeof mbi), 0u);
  EXPECT_FALSE(mbi.State == win::MEM_COMMIT && mbi.Type == win::MEM_IMAGE) << "the module is still mapped";
  // A late rundown from the runtime returns without touching the module.
  trampoline(reinterpret_cast<void*>(2));
  EXPECT_EQ(counter.load(), 3);
}

}  // namespace
}  // namespace zyn::transport::rundown
