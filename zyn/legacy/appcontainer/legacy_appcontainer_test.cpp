/*
 * Checks that the legacy AppContainer code yields the same descriptors as the ALPC transport, and
 * that its connect hook installs, forwards and comes off properly next to the transport's own
 * hook. An import slot is simulated by a pointer on a private page that starts out at
 * RecordingConnect, whose record shows what reached the end of the chain. Expected DACLs are
 * computed by applying the transport's merge once per hook. The hook state is process-wide, so a
 * test that patches a slot has to remove the hooks before it ends, or the next one starts with a
 * hook installed.
 */
#include "zyn/legacy/appcontainer/legacy_appcontainer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win/memory/memory.h"
#include "platform/win/rpc/rpc.h"
#include "platform/win/security/sddl.h"
#include "testing/tracers.h"
#include "zyn/transport/alpc/access/testing/recording_connect.h"

namespace zyn::legacy {
namespace {

using transport::alpc::testing::RecordingConnect;
transport::alpc::testing::RecordedConnect& g_recorded = transport::alpc::testing::g_recordedConnect;

// Both lengths are in bytes, hence size times 2, without a terminator. The result points into
// `text`, so the string has to outlive it; a temporary argument would leave it dangling.
win::UNICODE_STRING Counted(const std::u16string& text) {
  return win::UNICODE_STRING{static_cast<uint16_t>(text.size() * 2), static_cast<uint16_t>(text.size() * 2),
                             text.data()};
}

// The DACL expected after `times` hooks have widened `acl`, each merging into the result of the
// one before; 0 returns it unchanged.
win::Acl Merged(const win::Acl& acl, int times) {
  win::Acl out = acl;
  for (int i = 0; i < times; ++i) {
    win::Acl next;
    EXPECT_EQ(transport::alpc::CreateAppContainerDacl(&out, nullptr, &next), 0);
    out = next;
  }
  return out;
}

// A slot on a page of its own that can be made read-only, like an import
// table after loading.
class Slot {
 public:
  // The slot is the first pointer on the page. If the allocation fails, m_page stays null and the
  // destructor has nothing to free.
  Slot() {
    m_page = win::VirtualAlloc(nullptr, 4096, win::MEM_RESERVE | win::MEM_COMMIT, win::PAGE_READWRITE);
    if (m_page != nullptr) *slot() = &RecordingConnect;
  }
  ~Slot() {
    if (m_page != nullptr) win::VirtualFree(m_page, 0, win::MEM_RELEASE);
  }
  NtAlpcConnectPortExFn* slot() { return static_cast<NtAlpcConnectPortExFn*>(m_page); }
  uint32_t Protection() {
    win::MEMORY_BASIC_INFORMATION mbi{};
    EXPECT_NE(win::VirtualQuery(m_page, &mbi, sizeof mbi), 0u);
    return mbi.Protect;
  }
  // A failing ASSERT_TRUE returns from this helper alone; the calling test carries on.
  void Protect(uint32_t protect) {
    uint32_t old = 0;
    ASSERT_TRUE(win::VirtualProtect(m_page, 4096, protect, &old));
  }

 private:
  void* m_page = nullptr;
};

TEST(LegacyAppContainer, DaclAndDescriptorAreTheTransportsOnes) {
  zyn::testing::CapturingTracer tracer;
  const RpcSecurityDescriptor sd = BuildRpcSecurityDescriptor(&tracer);
  ASSERT_TRUE(sd.IsValid());
  EXPECT_TRUE(tracer.Contains("rmt\tSecurity descriptor adjusted successfully"));
  const transport::alpc::AdjustSecurityDescriptor transportSd(nullptr);
  ASSERT_TRUE(transportSd.IsValid());
  EXPECT_EQ(sd.Descriptor().dacl, transportSd.Descriptor().dacl);
  win::Acl dacl;
  ASSERT_EQ(BuildAppContainerDacl(nullptr, &tracer, &dacl), 0);
  EXPECT_EQ(dacl, transportSd.Descriptor().dacl.value_or(win::Acl{}));
  // The two self-relative forms are separate buffers, so their lengths are compared, not their
  // addresses.
  EXPECT_EQ(win::GetSecurityDescriptorLength(sd.SelfRelative()), win::GetSecurityDescriptorLength(transportSd.SelfRelative()));
}

TEST(LegacyAppContainer, AdjustServerDescriptorMergesOrTracesTheStep) {
  zyn::testing::CapturingTracer tracer;
  win::SecurityDescriptor own;
  ASSERT_EQ(win::ParseSddl("D:(A;;FR;;;SY)", &own), 0u);
  // The function under test takes and returns self-relative bytes, so the parsed descriptor is
  // flattened first and the result made absolute again before the DACLs are compared.
  const std::vector<uint8_t> ownBytes = win::SelfRelativeBytes(own);
  std::vector<uint8_t> out;
  ASSERT_EQ(AdjustServerSecurityDescriptor(ownBytes.data(), &tracer, &out), 0);
  win::SecurityDescriptor back;
  ASSERT_TRUE(win::MakeAbsoluteSD(out.data(), static_cast<uint32_t>(out.size()), &back));
  EXPECT_EQ(back.dacl.value_or(win::Acl{}), Merged(*own.dacl, 1));
  // Bytes that are no descriptor fail at the first step.
  const uint8_t junk[20] = {9, 9, 9, 9};
  EXPECT_EQ(AdjustServerSecurityDescriptor(junk, &tracer, &out), ePlatformError);
  EXPECT_TRUE(
      tracer.Contains("rmt\tRPC hook error: cannot convert security descriptor to absolute form, system error "));
}

TEST(LegacyAppContainer, InstallerFindsNoImportInTheBuiltInRuntime) {
  // The runtime's server is in the process, as it is beside the legacy layer.
  win::RPC_BINDING_VECTOR* bindings = nullptr;
  EXPECT_EQ(win::RpcServerInqBindings(&bindings), win::RPC_S_NO_BINDINGS);
  zyn::testing::CapturingTracer tracer;
  // This result means the version check let the call through; the trace below tells the missing
  // import entry from the missing module, which returns the same code.
  EXPECT_EQ(InstallAlpcHooks(&tracer), eUnspecified);
  EXPECT_TRUE(tracer.Contains("rmt\tRPC hook error: cannot find NtAlpcConnectPortEx import entry"));
  // With nothing saved the hook returns before it looks at its arguments, which is why nulls will
  // do.
  EXPECT_EQ(NtAlpcConnectPortExHook(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr),
            static_cast<win::NTSTATUS>(0xC0000001u));
}

// Both copies on one slot, in either order: the one installed last runs
// first, widens a "\DVR" connect and passes it on; the other widens it again.
TEST(LegacyAppContainer, BothHooksChainInEitherOrder) {
  win::SecurityDescriptor own;
  ASSERT_EQ(win::ParseSddl("D:(A;;FR;;;SY)", &own), 0u);
  const std::vector<uint8_t> ownBytes = win::SelfRelativeBytes(own);
  const std::u16string legacyPort = u"\\RPC Control\\DVR#1";
  const std::u16string plainPort = u"\\RPC Control\\ZYNRA#1:2";

  // The flag picks the copy that patches last, which is also the one that has to be removed first.
  for (const bool legacyLast : {true, false}) {
    SCOPED_TRACE(legacyLast ? "legacy copy installed last" : "transport copy installed last");
    Slot page;
    zyn::testing::CapturingTracer tracer;
    if (legacyLast) {
      // The transport copy patches while the page is still writable; its hook is what the legacy
      // copy then saves as the previous entry.
      ASSERT_EQ(transport::alpc::test_hooks::PatchSlot(page.slot(), &tracer), sOk);
      // The import table is read-only: the legacy copy opens and closes it.
      page.Protect(win::PAGE_READONLY);
      ASSERT_EQ(test_hooks::PatchImportSlot(page.slot(), &tracer), sOk);
      EXPECT_EQ(page.Protection(), win::PAGE_READONLY);
      EXPECT_EQ(*page.slot(), &NtAlpcConnectPortExHook);
    } else {
      // Here the legacy copy saves RecordingConnect, and the transport copy on top of it saves the
      // legacy hook.
      ASSERT_EQ(test_hooks::PatchImportSlot(page.slot(), &tracer), sOk);
      ASSERT_EQ(transport::alpc::test_hooks::PatchSlot(page.slot(), &tracer), sOk);
      EXPECT_EQ(*page.slot(), &transport::alpc::HookedNtAlpcConnectPortEx);
    }
    EXPECT_TRUE(tracer.Contains("rmt\tALPC hooks are installed"));
    // With no entry saved this installer would not return sOk here; that it does shows it shares
    // its state with PatchImportSlot.
    EXPECT_EQ(InstallAlpcHooks(&tracer), sOk);
    EXPECT_TRUE(tracer.Contains("rmt\tNtAlpcConnectPortEx hook already installed"));

    // Calling the slot's current value enters the chain where a caller of the import would.
    const NtAlpcConnectPortExFn first = *page.slot();
    {
      const win::UNICODE_STRING name = Counted(legacyPort);
      win::OBJECT_ATTRIBUTES attributes{48, nullptr, &name, 0, nullptr, nullptr};
      // Cleared before the call, so a count of 1 means that this connect arrived exactly once.
      g_recorded = {};
      EXPECT_EQ(first(nullptr, &attributes, nullptr, nullptr, 0, ownBytes.data(), nullptr, nullptr, nullptr, nullptr,
                      nullptr),
                0);
      EXPECT_EQ(g_recorded.calls, 1);
      win::SecurityDescriptor passed;
      ASSERT_TRUE(win::MakeAbsoluteSD(g_recorded.descriptor.data(),
                                      static_cast<uint32_t>(g_recorded.descriptor.size()), &passed));
      // Two merges for two hooks; a match with a single merge would mean that one copy had passed
      // the descriptor on unwidened.
      EXPECT_EQ(passed.dacl.value_or(win::Acl{}), Merged(*own.dacl, 2));
      EXPECT_TRUE(tracer.Contains("rmt\tNtAlpcConnectPortEx called: port "));
      EXPECT_TRUE(tracer.Contains(", name \\RPC Control\\DVR#1, attributes "));
    }
    {
      const win::UNICODE_STRING name = Counted(plainPort);
      win::OBJECT_ATTRIBUTES attributes{48, nullptr, &name, 0, nullptr, nullptr};
      g_recorded = {};
      EXPECT_EQ(first(nullptr, &attributes, nullptr, nullptr, 0, ownBytes.data(), nullptr, nullptr, nullptr, nullptr,
                      nullptr),
                0);
      EXPECT_EQ(g_recorded.calls, 1);
      // The same address, not just equal bytes: for a name that needs no AppContainer access
      // neither hook substitutes a copy.
      EXPECT_EQ(g_recorded.pointer, ownBytes.data());
    }

    // Removal in the reverse order of installation puts the original back.
    if (legacyLast) {
      // The slot still holds the legacy hook, so the exchange matches and brings back the
      // transport's hook.
      RemoveAlpcHooks();
      EXPECT_EQ(*page.slot(), &transport::alpc::HookedNtAlpcConnectPortEx);
      // The removal above put the page back to read-only, so it is opened before the transport
      // copy writes its saved entry.
      page.Protect(win::PAGE_READWRITE);
      transport::alpc::RemoveNtAlpcConnectPortExHook();
    } else {
      // The transport copy is on top and goes first; the other way round, the legacy removal would
      // find a foreign entry and leave the slot alone.
      transport::alpc::RemoveNtAlpcConnectPortExHook();
      EXPECT_EQ(*page.slot(), &NtAlpcConnectPortExHook);
      RemoveAlpcHooks();
    }
    EXPECT_EQ(*page.slot(), &RecordingConnect);
  }
}

// A slot that another hook took over since stays that hook's.
TEST(LegacyAppContainer, RemovalLeavesASlotAnotherHookTookOver) {
  Slot page;
  zyn::testing::CapturingTracer tracer;
  ASSERT_EQ(test_hooks::PatchImportSlot(page.slot(), &tracer), sOk);
  ASSERT_EQ(transport::alpc::test_hooks::PatchSlot(page.slot(), &tracer), sOk);
  // The slot holds the transport's hook by now, so the compare fails and just the saved state is
  // cleared.
  RemoveAlpcHooks();
  EXPECT_EQ(*page.slot(), &transport::alpc::HookedNtAlpcConnectPortEx);
  transport::alpc::RemoveNtAlpcConnectPortExHook();
  // The transport copy puts back what it found at installation, which was the legacy hook.
  EXPECT_EQ(*page.slot(), &NtAlpcConnectPortExHook);
  // The legacy hook has forgotten its entry: a call through it fails cleanly.
  EXPECT_EQ((*page.slot())(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            static_cast<win::NTSTATUS>(0xC0000001u));
  // The null slot is looked at because nothing is saved any more; with an entry still saved the
  // call would return sOk first.
  EXPECT_EQ(test_hooks::PatchImportSlot(nullptr, &tracer), eUnspecified);
  EXPECT_TRUE(tracer.Contains("rmt\tRPC hook error: Cannot install NtAlpcConnectPortEx hook"));
}

}  // namespace
}  // namespace zyn::legacy
