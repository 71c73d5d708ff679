/*
 * Installs rundown routines through two separate trampoline states in one process, the transport's
 * RundownTrampoline::Instance() and the legacy layer's own. The tests check that both take entries
 * in one shared block and that releasing either leaves the other working, in both orders. Both
 * states outlive a single test, so each test that installs routines releases both entries before
 * it ends.
 */
#include "zyn/legacy/trampolines/legacy_rundown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string_view>

#include "testing/tracers.h"

namespace zyn::legacy {
namespace {

using transport::rundown::EntryState;
using transport::rundown::kEntryFree;
using transport::rundown::kEntryLive;
using transport::rundown::RundownTrampoline;

// The counters run on across tests: the first test expects them to start at zero, the second
// compares with a value read beforehand.
std::atomic<int> g_transportCalls{0};
std::atomic<int> g_legacyCalls{0};
void TransportRundown(void*) { g_transportCalls.fetch_add(1); }
void LegacyContextRundown(void*) { g_legacyCalls.fetch_add(1); }
void OtherRundown(void*) {}

// Matches only the start of a line, because the trace lines looked for end in an address that
// changes from run to run.
bool HasLine(const zyn::testing::CapturingTracer& tracer, std::string_view prefix) {
  for (const auto& r : tracer.records())
    if (r.text.rfind(prefix, 0) == 0) return true;
  return false;
}

// The RPC transport's copy publishes a block first; the legacy copy takes an
// entry of its own in it, and each copy releases only its own entry.
TEST(LegacyRundown, SharesTheTransportsBlockAndReleasesItsOwnEntry) {
  zyn::testing::CapturingTracer tracer;
  RundownHandler transport = &TransportRundown;
  // Install replaces the variable's value, so from here on `transport` holds the trampoline's
  // address and calling it goes through the entry.
  ASSERT_EQ(RundownTrampoline::Instance().Install(&tracer, &transport), 0);
  ASSERT_NE(transport, &TransportRundown);

  // A tracer of its own, so the lines checked below can come only from the legacy copy.
  zyn::testing::CapturingTracer legacyTracer;
  RundownHandler legacy = &LegacyContextRundown;
  ASSERT_EQ(WrapRundownHandler(&legacyTracer, &legacy), 0);
  ASSERT_NE(legacy, &LegacyContextRundown);
  EXPECT_TRUE(HasLine(legacyTracer, "rmt\tTrampoline entry allocated in existing block at "));
  EXPECT_FALSE(HasLine(legacyTracer, "rmt\tTrampoline entry allocated in new block at "));

  RundownTrampoline& own = LegacyRundownTrampoline();
  RundownTrampoline& rpc = RundownTrampoline::Instance();
  ASSERT_EQ(own.block(), rpc.block());
  ASSERT_NE(own.index(), rpc.index());
  // Block and indexes are noted before any release, since the entry states are read through them
  // afterwards.
  auto* block = own.block();
  const uint32_t legacyIndex = own.index();
  const uint32_t transportIndex = rpc.index();

  // The arguments are mere markers that the routines ignore. One count on each side shows that
  // neither trampoline reaches the other's routine.
  legacy(reinterpret_cast<void*>(1));
  transport(reinterpret_cast<void*>(2));
  EXPECT_EQ(g_legacyCalls.load(), 1);
  EXPECT_EQ(g_transportCalls.load(), 1);

  // The same routine again reuses the trampoline; another one is refused.
  RundownHandler again = &LegacyContextRundown;
  ASSERT_EQ(WrapRundownHandler(&legacyTracer, &again), 0);
  EXPECT_EQ(again, legacy);
  RundownHandler other = &OtherRundown;
  EXPECT_EQ(WrapRundownHandler(&legacyTracer, &other), eNotSupported);
  EXPECT_EQ(other, &OtherRundown);
  EXPECT_TRUE(HasLine(legacyTracer, "rmt\tSeveral different rundown handlers aren't supported"));

  // The legacy copy goes first: its trampoline stops reaching its routine,
  // the transport's keeps working.
  own.ReleaseAtExit();
  EXPECT_EQ(EntryState(block, legacyIndex), kEntryFree);
  EXPECT_EQ(EntryState(block, transportIndex), kEntryLive);
  // A released trampoline can still be called here, but the call no longer arrives: the legacy
  // count stays at 1 while the transport's goes to 2.
  legacy(reinterpret_cast<void*>(1));
  transport(reinterpret_cast<void*>(2));
  EXPECT_EQ(g_legacyCalls.load(), 1);
  EXPECT_EQ(g_transportCalls.load(), 2);

  rpc.ReleaseAtExit();
  EXPECT_EQ(EntryState(block, transportIndex), kEntryFree);
  transport(reinterpret_cast<void*>(2));
  EXPECT_EQ(g_transportCalls.load(), 2);
}

// Released in the other order: the transport's entry goes, the legacy copy's
// stays live.
TEST(LegacyRundown, TransportReleasedFirstLeavesTheLegacyEntry) {
  zyn::testing::CapturingTracer tracer;
  RundownHandler transport = &TransportRundown;
  // Installing again after an ReleaseAtExit in an earlier test gives the state a live entry once
  // more.
  ASSERT_EQ(RundownTrampoline::Instance().Install(&tracer, &transport), 0);
  RundownHandler legacy = &LegacyContextRundown;
  ASSERT_EQ(WrapRundownHandler(&tracer, &legacy), 0);
  auto* block = LegacyRundownTrampoline().block();
  const uint32_t legacyIndex = LegacyRundownTrampoline().index();
  RundownTrampoline::Instance().ReleaseAtExit();
  EXPECT_EQ(EntryState(block, legacyIndex), kEntryLive);
  const int before = g_legacyCalls.load();
  legacy(nullptr);
  EXPECT_EQ(g_legacyCalls.load(), before + 1);
  // The transport's entry is already released, so this leaves neither copy with an entry.
  LegacyRundownTrampoline().ReleaseAtExit();
}

// Covers both ways of passing no routine: a variable that holds null and a null pointer in place
// of the variable.
TEST(LegacyRundown, NoRoutineIsRefused) {
  RundownHandler none = nullptr;
  EXPECT_EQ(WrapRundownHandler(nullptr, &none), eInvalidArgument);
  EXPECT_EQ(WrapRundownHandler(nullptr, nullptr), eInvalidArgument);
}

}  // namespace
}  // namespace zyn::legacy
