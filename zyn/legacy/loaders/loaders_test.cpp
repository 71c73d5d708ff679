// zyn/legacy/loaders/loaders_test.cpp
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win/core/error.h"
#include "platform/win/file/debug_output.h"
#include "platform/win/module/module.h"
#include "testing/locators.h"
#include "testing/runtime_root_fixture.h"
#include "testing/tracers.h"
#include "zyn/base/trace.h"
#include "zyn/host/tracing/legacy_bridge.h"
#include "zyn/host/tracing/trace_settings.h"
#include "zyn/legacy/loaders/framework.h"
#include "zyn/legacy/loaders/hosts.h"
#include "zyn/legacy/remote_api/served_layer.h"
#include "zyn/legacy/loaders/module_paths.h"
#include "zyn/legacy/name_service/name_service.h"
#include "zyn/legacy/proxies/proxy_handlers.h"
#include "zyn/legacy/remote_api/remote_api_layer.h"
#include "zyn/legacy/trace_relay/trace_relay.h"

namespace {

using namespace zyn;
using namespace zyn::legacy;
using namespace zyn::legacy::dvcore;

// Reads the published root afresh on each call, so a test can compare it before and after a start
// or stop. Null means that no core is published.
DravelObject* Root() { return reinterpret_cast<DravelObject*>(host::GetLegacyRoot()); }

// Widens byte by byte, one char to one char16_t, without decoding UTF-8. It is right for ASCII
// paths only; a two-byte character would turn into two wrong units.
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The trace settings of a host as the loader's registration uses them: its
// legacy trace connection counts connects and disconnects.
class FakeTraceSettings final : public ObjectImpl<host::ILegacyTraceConnection> {
 public:
  FakeTraceSettings() : ObjectImpl(1) {}
  // The connection's id, the settings' id and 0 all lead to the same pointer, with one reference
  // added for the caller. Any other id clears the output, so a caller never keeps an old pointer.
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    if (iid == host::ITraceSettings::uuid || iid == host::ILegacyTraceConnection::uuid || iid == 0) {
      AddRef();
      *out = static_cast<host::ILegacyTraceConnection*>(this);
      return sOk;
    }
    *out = nullptr;
    return eNoInterface;
  }
  // The call is counted before the result is chosen, so a connection that is told to fail through
  // connectResult still counts as an attempt.
  result_t ConnectLegacyTracing() noexcept override {
    ++connects;
    return connectResult;
  }
  result_t DisconnectLegacyTracing() noexcept override {
    ++disconnects;
    return sOk;
  }
  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
  result_t connectResult = sOk;

 protected:
  // The object lives on a test's stack. Dropping the last reference must therefore free nothing,
  // or the test's own variable would be deleted.
  void Destroy() noexcept override {}
};

// Each test gets its own locator, tracer and framework state. The state is declared last and so is
// destroyed first, while the locator and tracer a running core may use still exist.
class LoadersTest : public zyn::testing::RuntimeRootTest {
 protected:
  void SetUp() override {
    RuntimeRootTest::SetUp();
    m_locator.Register(ITracer::uuid, &m_tracer);
  }
  // Most tests have already stopped the framework by now, so this relies on a stop of an idle
  // state returning sOk. The stop comes before the tracer is unregistered because unloading may
  // still look it up.
  void TearDown() override {
    EXPECT_EQ(StopDravelFramework(m_state), sOk);
    EXPECT_EQ(Root(), nullptr);
    m_locator.Unregister(ITracer::uuid);
    RuntimeRootTest::TearDown();
  }

  std::string m_folder = ZYN_TEST_FOLDER;
  zyn::testing::CapturingTracer m_tracer;
  zyn::testing::FakeServiceLocator m_locator;
  DravelFrameworkState m_state;
};

// A module that is loadable but has no core beside it: the remote module
// without DVGetAPI2, alone in its folder.
const std::string kBareRemote = ZYN_DVREMOTE_BARE;

TEST_F(LoadersTest, LoaderModeAndModuleOutcomes) {
  // The path has 1 + 300 + 10 = 311 characters. The rows that use it expect eInvalidArgument
  // rather than a load error, which shows that a long path is refused and not cut to a shorter one
  // that might exist.
  const std::u16string tooLong = u"/" + std::u16string(300, u'a') + u"/anchor.so";
  struct Case {
    const char* name;
    DravelFrameworkConfig config;
    result_t expected;
  };
  std::vector<Case> cases;
  {
    Case c{"core beside the program", {}, sOk};
    cases.push_back(c);
  }
  {
    // Win32 error 126 is "module not found". A failing anchor reports the system's own error,
    // while an anchor that loads but has no core beside it gives eDravelModuleNotLoaded in the
    // next row.
    Case c{"anchor that cannot be loaded", {}, Win32ErrorToResult(126)};
    c.config.hasAnchor = true;
    c.config.anchorModule = u"/no/such/anchor.so";
    cases.push_back(c);
  }
  {
    Case c{"anchor without a core beside it", {}, eDravelModuleNotLoaded};
    c.config.hasAnchor = true;
    c.config.anchorModule = U16(kBareRemote);
    cases.push_back(c);
  }
  {
    Case c{"anchor path beyond the buffer", {}, eInvalidArgument};
    c.config.hasAnchor = true;
    c.config.anchorModule = tooLong;
    cases.push_back(c);
  }
  {
    Case c{"params module that does not load", {}, eDravelParamsModule};
    c.config.paramsModule.path = u"/no/such/params.so";
    cases.push_back(c);
  }
  {
    Case c{"remote module beside the program", {}, sOk};
    c.config.mode = 1;
    cases.push_back(c);
  }
  {
    Case c{"remote module path that does not exist", {}, eDravelModuleNotLoaded};
    c.config.mode = 1;
    c.config.hasRemoteModule = true;
    c.config.remoteModule = u"/no/such/dvremote.dll";
    cases.push_back(c);
  }
  {
    // Setting hasRemoteModule is a promise that a path follows. Without one the start is refused;
    // it does not fall back to the module beside the program, which is used only when the flag is
    // unset.
    Case c{"remote module set without a path", {}, eInvalidArgument};
    c.config.mode = 1;
    c.config.hasRemoteModule = true;
    cases.push_back(c);
  }
  {
    Case c{"remote module path beyond the buffer", {}, eInvalidArgument};
    c.config.mode = 1;
    c.config.hasRemoteModule = true;
    c.config.remoteModule = tooLong;
    cases.push_back(c);
  }
  {
    // The module itself loads, but without DVGetAPI2 the loader needs a table published on a
    // running root. The previous row was stopped, so no root exists and the result is
    // eNotInitialized instead of a module error.
    Case c{"remote module without DVGetAPI2 and no running root", {}, eNotInitialized};
    c.config.mode = 1;
    c.config.hasRemoteModule = true;
    c.config.remoteModule = U16(kBareRemote);
    cases.push_back(c);
  }
  {
    Case c{"proxy-stub module that does not load", {}, eDravelProxyStubModule};
    c.config.mode = 1;
    c.config.proxyStubModule.path = u"/no/such/proxy_stub.so";
    cases.push_back(c);
  }
  // All rows share one state, so each row also checks that the one before it, successful or
  // failed, left the state fit for another start.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the failure line of an earlier row could satisfy the Contains check of this
    // one.
    m_tracer.Clear();
    EXPECT_EQ(StartDravelFramework(m_state, &m_locator, c.config), c.expected);
    if (ZYN_SUCCEEDED(c.expected)) {
      ASSERT_NE(Root(), nullptr);
      void* locator = nullptr;
      EXPECT_EQ(
          SystemEntry<GetPointerPropertyFn>(Root(), kSysGetPointerProperty)(Root(), kPropServiceLocator, &locator),
          kOk);
      // The property holds an untyped pointer, so the comparison needs the address of the
      // IServiceLocator part, which can differ from the address of the fake object itself.
      EXPECT_EQ(locator, static_cast<IServiceLocator*>(&m_locator));
    } else {
      EXPECT_EQ(Root(), nullptr) << "a failed start leaves no core";
      EXPECT_TRUE(m_tracer.Contains("Can't initialize dravel: "));
    }
    // This runs after failed starts too: stopping must succeed when there is nothing left to
    // unload.
    EXPECT_EQ(StopDravelFramework(m_state), sOk);
    EXPECT_EQ(Root(), nullptr);
  }
}

TEST_F(LoadersTest, OnlyObjectsOfTheRunningCoreCanBePublic) {
  ASSERT_EQ(StartDravelFramework(m_state, &m_locator, {}), sOk);
  DravelObject* root = Root();
  ASSERT_NE(root, nullptr);
  constexpr uint32_t kPlugin = 0x7E57u, kIface = 0x7E570001u;
  // The interface has to be registered under the plug-in before the core can create an object of
  // it. The child made from it shows that acceptance covers ordinary objects of the core and not
  // just its root.
  ASSERT_EQ(MethodEntry<RegisterInterfaceFn>(root, kMethodRegisterInterface)(root, kPlugin, kIface, nullptr, nullptr, 0,
                                                                              nullptr, 0, 16),
            kOk);
  DravelObject* child = nullptr;
  ASSERT_EQ(SystemEntry<CreateObjectFn>(root, kSysCreateObject)(root, kIface, kPlugin, &child), kOk);
  const PublicObjectSet& published = LayerPublicObjects();
  EXPECT_TRUE(published.AcceptsObject(root));
  EXPECT_TRUE(published.AcceptsObject(child)) << "an object the core made";
  const Entry* proxyTables[] = {ProxySystemTable(), ProxySystemTable2()};
  for (const Entry* table : proxyTables) {
    // Imitates an object by its layout alone: the second pointer-sized slot holds the system
    // table. Acceptance depends on that table's address, so two words are enough here, while the
    // value 2 in the same slot of `plain` is refused.
    const void* proxy[2] = {nullptr, table};
    EXPECT_TRUE(published.AcceptsObject(proxy)) << "an object with one of the proxies' tables";
  }
  const uint64_t plain[2] = {1, 2};
  EXPECT_FALSE(published.AcceptsObject(plain));
  EXPECT_EQ(SystemEntry<DestroyObjectFn>(child, kSysDestroyObject)(child), kOk);
  EXPECT_EQ(StopDravelFramework(m_state), sOk);
  // The same layout that was accepted above is refused after the stop, because the set of accepted
  // tables belongs to the running core and is cleared with it.
  const void* stale[2] = {nullptr, ProxySystemTable()};
  EXPECT_FALSE(published.AcceptsObject(stale)) << "no core runs";
}

TEST_F(LoadersTest, RegistrationConnectsLegacyTracingAndStopDisconnects) {
  FakeTraceSettings settings;
  // Registered before the start, since the connection is made during the start. A later
  // registration would leave the count at 0.
  m_locator.Register(host::ITraceSettings::uuid, static_cast<host::ILegacyTraceConnection*>(&settings));
  ASSERT_EQ(StartDravelFramework(m_state, &m_locator, {}), sOk);
  EXPECT_EQ(settings.connects.load(), 1);
  EXPECT_EQ(StopDravelFramework(m_state), sOk);
  EXPECT_EQ(settings.disconnects.load(), 1);
  // A connection that fails fails the start, and the core goes again.
  settings.connectResult = eUnexpected;
  // The connection's own result comes back unchanged, although the core had already been loaded by
  // then. The check of Root() shows that this late failure is undone completely.
  EXPECT_EQ(StartDravelFramework(m_state, &m_locator, {}), eUnexpected);
  EXPECT_EQ(Root(), nullptr);
  // The settings object dies at the end of this test, but the locator lives on into TearDown,
  // which calls stop once more. It must not keep a pointer to the dead object.
  m_locator.Unregister(host::ITraceSettings::uuid);
}

// The root's pointer-property entry, refusing to clear the locator.
Entry g_realSetPointer = nullptr;
// Refuses just one call, the clearing of the locator; other ids and non-null values go to the
// saved entry, so the core keeps working. g_realSetPointer must be filled before this is
// installed, or forwarding would call null.
legacy_result_t RefuseLocatorClear(DravelObject* object, uint32_t id, void* value) {
  if (id == kPropServiceLocator && value == nullptr) return kInvalidArgument;
  return reinterpret_cast<SetPointerPropertyFn>(g_realSetPointer)(object, id, value);
}

TEST_F(LoadersTest, StopAfterFailedWithdrawalKeepsTheCore) {
  ASSERT_EQ(StartDravelFramework(m_state, &m_locator, {}), sOk);
  DravelObject* root = Root();
  ASSERT_NE(root, nullptr);
  g_realSetPointer = root->system[kSysSetPointerProperty];
  root->system[kSysSetPointerProperty] = reinterpret_cast<Entry>(&RefuseLocatorClear);
  // The core's kInvalidArgument surfaces as eUnexpected. The core must stay loaded because its
  // root still refers to the locator, and the loader stays in the state so that a later stop can
  // finish the job.
  EXPECT_EQ(StopDravelFramework(m_state), eUnexpected);
  EXPECT_EQ(Root(), root) << "the core stays loaded";
  EXPECT_NE(m_state.loader, nullptr);
  // The real entry has to be back before the second stop; otherwise the withdrawal would be
  // refused again and TearDown would find the core still loaded.
  root->system[kSysSetPointerProperty] = g_realSetPointer;
  EXPECT_EQ(StopDravelFramework(m_state), sOk);
  EXPECT_EQ(Root(), nullptr);
}

// A remote API table published on a running root, recording its calls.
struct TableCalls {
  int initialize = 0;
  int deinitialize = 0;
  int getRoot = 0;
  uint32_t flags = 0;
};
// The table's entries are plain functions without a context argument, so their counts have to be
// global. The test resets them just before it creates the loader.
TableCalls g_calls;
legacy_result_t TableInitialize(const void*, uint32_t flags, void*) {
  ++g_calls.initialize;
  g_calls.flags = flags;
  // Returns kTrue rather than kOk. Load still succeeds, so the loader accepts success codes other
  // than kOk from the table.
  return kTrue;
}
legacy_result_t TableDeinitialize() {
  ++g_calls.deinitialize;
  return kOk;
}
legacy_result_t TableGetRoot(DravelObject** root) {
  ++g_calls.getRoot;
  *root = Root();
  return kOk;
}

TEST_F(LoadersTest, RemoteModuleWithoutGetApi2UsesThePublishedTable) {
  ASSERT_EQ(StartDravelFramework(m_state, &m_locator, {}), sOk);
  DravelObject* root = Root();
  DravelRemoteApi table{};
  table.Set(kDVInitialize, &TableInitialize);
  table.Set(kDVDeinitialize, &TableDeinitialize);
  table.Set(2, &TableGetRoot);
  uint32_t id = 0;
  // The table is published in two steps: the name is registered to obtain an id, then the pointer
  // is stored under that id. The loader can find the table by name only after both.
  const legacy_result_t registered = MethodEntry<RegisterCustomPropertyFn>(root, kMethodRegisterCustomProperty)(
      root, kRemoteApiProperty, kCustomPropertyType, &id);
  ASSERT_FALSE(Failed(registered));
  ASSERT_EQ(SystemEntry<SetPointerPropertyFn>(root, kSysSetPointerProperty)(root, id, &table), kOk);
  g_calls = {};
  {
    // The inner block ends the loader's life before the checks that follow, so they also cover
    // what its destructor does.
    DravelRemoteLoader loader;
    DravelFrameworkConfig config;
    config.mode = 1;
    config.flags = 1;  // no 0x20
    config.hasRemoteModule = true;
    config.remoteModule = U16(kBareRemote);
    ASSERT_EQ(loader.Load(config), sOk);
    EXPECT_EQ(g_calls.initialize, 1);
    EXPECT_EQ(g_calls.getRoot, 1);
    // The table receives 0x10010000 and not the configured 1, so the loader passes flags of its
    // own making here.
    EXPECT_EQ(g_calls.flags, 0x10010000u);
    // The published table has this entry, yet the loader's copy has it null. This loader attached
    // to a core that another one started, so destroying it must not shut that core down.
    EXPECT_EQ(loader.api().entries[kDVDeinitialize], nullptr);
    EXPECT_EQ(loader.root(), root);
  }
  EXPECT_EQ(g_calls.deinitialize, 0) << "the copied table's deinitialisation is never called";
  // Without republishing the root, the stop in TearDown would run while the core is loaded but no
  // root is public.
  host::SetLegacyRoot(reinterpret_cast<host::LegacyRoot*>(root));  // the loader cleared it
}

TEST_F(LoadersTest, RemoteLoaderWithoutRootOrTable) {
  DravelRemoteLoader noRoot;
  // The constructor alone looks for the root and the table, so its result can be read without a
  // call to Load. No root gives kNotInitialized; a root without a published table gives
  // eClassNotFound.
  EXPECT_EQ(noRoot.lastResult(), kNotInitialized);
  ASSERT_EQ(StartDravelFramework(m_state, &m_locator, {}), sOk);
  DravelRemoteLoader emptyProperty;
  EXPECT_EQ(emptyProperty.lastResult(), static_cast<legacy_result_t>(eClassNotFound));
}

// What the root's trace output received.
std::mutex g_linesLock;
std::vector<std::pair<std::string, uint32_t>> g_lines;
// Copies the text into a string, so the lines stay valid after the call. The lock is needed
// because trace lines may come from any thread.
void CaptureLine(const void* data, uint32_t level) {
  std::lock_guard<std::mutex> lock(g_linesLock);
  g_lines.emplace_back(static_cast<const char*>(data), level);
}

TEST_F(LoadersTest, TracerAdapterReplacesPercentAndFollowsTheLegacyLevel) {
  ASSERT_EQ(StartDravelFramework(m_state, &m_locator, {}), sOk);
  DravelObject* root = Root();
  ASSERT_EQ(SystemEntry<SetPointerPropertyFn>(root, kSysSetPointerProperty)(root, kPropTraceOutput,
                                                                            reinterpret_cast<void*>(&CaptureLine)),
            kOk);
  {
    std::lock_guard<std::mutex> lock(g_linesLock);
    // Drops whatever was traced between installing the routine and this point, so the counts below
    // include the adapter's lines alone.
    g_lines.clear();
  }
  objptr_t<ITracer> adapter;
  // The constructor starts with one reference and attach takes it over without adding another.
  // Assigning in a way that adds one would leak the adapter.
  adapter.attach(new DravelTracerAdapter());
  ZYN_TRACE(adapter.get(), ITracer::tlWRN) << "rmt\t50% of %s done";
  {
    std::lock_guard<std::mutex> lock(g_linesLock);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].first, "rmt\t50& of &s done");
    EXPECT_EQ(g_lines[0].second, host::ZynToDravelTraceLevel(ITracer::tlWRN));
  }
  // The legacy level 300 lets framework level 300 through and refuses 500.
  ASSERT_EQ(SystemEntry<ConfigureFn>(root, kSysConfigure)(root, kConfigTraceLevel, 300, 0), kOk);
  char* record = nullptr;
  // A refused reservation also leaves the buffer null, so a caller cannot write into a record it
  // did not get.
  EXPECT_EQ(adapter->ReserveRecord(ITracer::tlWRN, &record, 16), eNotMatched);
  EXPECT_EQ(record, nullptr);
  ASSERT_EQ(adapter->ReserveRecord(ITracer::tlERR, &record, 4), sOk);
  // Replaces the 4-byte reservation, which is never submitted. That is why the total below is 2
  // lines, the warning and "grown", and not 3.
  ASSERT_EQ(adapter->ReserveRecord(0, &record, 64), sOk);  // enlarged
  std::strcpy(record, "grown");
  // The length -1 stands for "up to the terminator", so "grown" counts as 5 characters.
  EXPECT_EQ(adapter->SubmitRecord(record, static_cast<size_t>(-1)), sOk);
  // Taken only after the submit. CaptureLine locks the same non-recursive mutex on this thread, so
  // holding it earlier would deadlock.
  std::lock_guard<std::mutex> lock(g_linesLock);
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[1].first, "grown");
}

TEST(DravelTracerAdapter, WithoutARootLegacyLevel700AndTheEarlyBuffer) {
  ASSERT_EQ(Root(), nullptr);
  (void)TakeEarlyTrace();
  objptr_t<ITracer> adapter;
  adapter.attach(new DravelTracerAdapter());
  char* record = nullptr;
  EXPECT_EQ(adapter->ReserveRecord(ITracer::tlPRN, &record, 8), eNotMatched) << "legacy 700 is framework 800";
  ASSERT_EQ(adapter->ReserveRecord(ITracer::tlDBG, &record, 8), sOk);
  // Copies three bytes without a terminator. SubmitRecord adds it at index 3, inside the 8 bytes
  // reserved, and with no root the finished line goes to the early buffer.
  std::memcpy(record, "a%b", 3);
  EXPECT_EQ(adapter->SubmitRecord(record, 3), sOk);
  EXPECT_NE(TakeEarlyTrace().find("a&b"), std::string::npos);
}

TEST(ModulePaths, PathBesideAModuleNeverCut) {
  std::u16string path;
  ASSERT_EQ(PathBesideModule(nullptr, u"dvcore.dll", &path), sOk);
  EXPECT_EQ(path, U16(std::string(ZYN_TEST_FOLDER) + "/dvcore.dll"));
  // The name alone fills the whole capacity, so it cannot fit whatever the folder is. The result
  // must be an error and not a shortened path.
  EXPECT_EQ(PathBesideModule(nullptr, std::u16string(kDravelPathCapacity, u'x'), &path), eInvalidArgument);
}

// --- the hosts under the remote manager ---------------------------------------

struct Notifications {
  std::vector<uint32_t> stages;
  void* root = nullptr;
};
// The manager receives both the function and its argument as 64-bit integers, so nothing checks
// this signature at compile time. It must match the order root, argument, stage that the callers
// use.
void Notify(void* root, uint64_t argument, uint32_t stage) {
  auto* n = reinterpret_cast<Notifications*>(argument);
  n->stages.push_back(stage);
  n->root = root;
}

class HostsTest : public zyn::testing::RuntimeRootTest {
 protected:
  // Builds a manager for one test instead of using the process's, so flag words and reference
  // counts do not carry over between tests.
  std::unique_ptr<RemoteManager> Make() {
    return std::make_unique<RemoteManager>(
        &MakeDravelHost, [](const char*, const char*) { return true; }, [](bool) { return true; });
  }
  void TearDown() override {
    // The folder override is static and outlives the test that set it. Resetting it here works
    // even when an ASSERT leaves the test early.
    DravelFrameworkHost::SetCoreFolderForTesting(u"");
    RuntimeRootTest::TearDown();
  }
  uint8_t m_identifier[16] = {'l', 'o', 'a', 'd', 'e', 'r', 's', '-', 't', 'e', 's', 't', '-', 'i', 'd', '!'};
};

TEST_F(HostsTest, FrameworkHostLoadsTheCoreAndThePluginEntryHooksIt) {
  auto manager = Make();
  Notifications notes;
  InitParameters parameters;
  parameters.callback = reinterpret_cast<uint64_t>(&Notify);
  parameters.callbackArgument = reinterpret_cast<uint64_t>(&notes);
  ASSERT_EQ(manager->InitDravel(kDefaultStartFlags, &parameters, m_identifier), sOk);
  DravelObject* root = Root();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(notes.stages, (std::vector<uint32_t>{0, 1})) << "registration, then the server object";
  EXPECT_EQ(notes.root, root);
  EXPECT_EQ(manager->startFlagsWord(), kDefaultStartFlags);

  // The custom properties go through the name service, and carry the
  // manager and this module's remote API table.
  uint32_t id = 0;
  ASSERT_FALSE(Failed(MethodEntry<FindCustomPropertyFn>(root, kMethodFindCustomProperty)(root, kRemoteManagerProperty,
                                                                                         kCustomPropertyType, &id)));
  uint32_t again = 0;
  // Asks the manager's name service directly for the name just looked up through the root. Equal
  // ids prove that the root's method entry was replaced; the core's own numbering could differ.
  ASSERT_FALSE(Failed(manager->customProperties()->FindProperty(&again, kRemoteManagerProperty, kCustomPropertyType)));
  EXPECT_EQ(id, again);
  void* value = nullptr;
  ASSERT_EQ(SystemEntry<GetPointerPropertyFn>(root, kSysGetPointerProperty)(root, id, &value), kOk);
  EXPECT_EQ(value, manager.get());
  ASSERT_FALSE(Failed(MethodEntry<FindCustomPropertyFn>(root, kMethodFindCustomProperty)(root, kRemoteApiProperty,
                                                                                         kCustomPropertyType, &id)));
  ASSERT_EQ(SystemEntry<GetPointerPropertyFn>(root, kSysGetPointerProperty)(root, id, &value), kOk);
  ASSERT_NE(value, nullptr);
  DravelRemoteApi expected{};
  (void)GetDravelRemoteApi(&expected, sizeof expected);
  // Compares contents, not addresses: the published table is a separate object from the local copy
  // filled here.
  EXPECT_EQ(std::memcmp(value, &expected, sizeof expected), 0);
  EXPECT_EQ(MethodEntry<legacy_result_t (*)()>(root, 4)(), kOk);

  // The three interfaces are registered; the proxies' tables are copies.
  for (uint32_t iface : {kRootProxyInterface, kProxyInterface, kStubInterface}) {
    SCOPED_TRACE(iface);
    DravelObject* made = nullptr;
    ASSERT_EQ(SystemEntry<CreateObjectFn>(root, kSysCreateObject)(root, iface, kLayerPluginId, &made), kOk);
    EXPECT_EQ(SystemEntry<DestroyObjectFn>(made, kSysDestroyObject)(made), kOk);
  }
  // Equality holds only if the copy was taken after the root's entries were hooked. A copy made
  // earlier would still carry the original creation entry.
  EXPECT_EQ(std::memcmp(ProxySystemTable2(), root->system, kSystemTableEntries * sizeof(Entry)), 0);
  EXPECT_EQ(std::memcmp(RootProxyMethodTable(), root->methods, kRootMethodEntries * sizeof(Entry)), 0);
  // The proxies' handlers are installed: creation hooked in the root's
  // table (its own entry saved), the forwards in the proxies' table only.
  EXPECT_EQ(root->system[kSysCreateObject], ProxyHandlers().root[kSysCreateObject]);
  EXPECT_NE(SavedRootEntry(kSysCreateObject), nullptr);
  EXPECT_NE(SavedRootEntry(kSysCreateObject), root->system[kSysCreateObject]);
  EXPECT_EQ(ProxySystemTable()[kSysCompleteObject], ProxyHandlers().proxy[kSysCompleteObject]);
  EXPECT_NE(ProxySystemTable2()[kSysCompleteObject], ProxyHandlers().proxy[kSysCompleteObject]);

  // The server object: started, with this module's path and the plug-in id.
  DravelObject* server = nullptr;
  uint32_t children = 0;
  ASSERT_EQ(SystemEntry<ChildCountFn>(root, kSysChildCount)(root, &children), kOk);
  // The server object is not public, so it is found by walking the root's children and asking each
  // whether it implements the server interface. The walk ends at the first match.
  for (uint32_t i = 0; i < children && server == nullptr; ++i) {
    DravelObject* child = nullptr;
    ASSERT_EQ(SystemEntry<ChildAtFn>(root, kSysChildAt)(root, i, &child), kOk);
    if (SystemEntry<ImplementsFn>(child, kSysImplements)(child, kServerObjectInterface) == kTrue) server = child;
  }
  ASSERT_NE(server, nullptr);
  uint32_t number = 0;
  EXPECT_EQ(SystemEntry<GetNumberPropertyFn>(server, kSysGetNumberProperty)(server, kPropServerPluginId, &number), kOk);
  EXPECT_EQ(number, kLayerPluginId);
  char16_t path[kDravelPathCapacity] = {};
  uint32_t length = 0;
  ASSERT_EQ(SystemEntry<GetStringPropertyFn>(server, kSysGetStringProperty)(server, kPropServerModulePath, path,
                                                                            kDravelPathCapacity, &length),
            kOk);
  std::u16string own;
  ASSERT_EQ(DravelModuleFileName(ThisDravelModule(), &own), sOk);
  EXPECT_EQ(std::u16string(path, length), own);
  // Starting is refused the second time, which proves that InitDravel had started the server and
  // not merely created it.
  EXPECT_EQ(MethodEntry<ServerStartFn>(server, kServerMethodStart)(server), kAlreadyExists) << "started already";

  // The served remote API methods reach the host: the layer's own message
  // classes go to the server object, and the root's entries saved by the hook
  // are theirs.
  LayerServedLayer served(nullptr);
  ServedMessage message;
  message.messageClass = kMessageManager;
  EXPECT_EQ(served.OnManagerMessage(message),
            SystemEntry<SendMessageFn>(server, kSysSendMessage)(server, kMessageManager, nullptr, 0));
  // The comparison above would also pass if both sides returned kNotInitialized. This rules that
  // out, so the message really reached a server object.
  EXPECT_NE(served.OnManagerMessage(message), kNotInitialized);
  EXPECT_EQ(served.SavedRootEntry(kSysCreateObject), SavedRootEntry(kSysCreateObject));
  EXPECT_NE(served.SavedRootEntry(kSysCreateObject), nullptr);

  // The layer's locator is the one registered in the root.
  EXPECT_EQ(manager->GetServiceLocator(), nullptr);
  zyn::testing::FakeServiceLocator locator;
  ASSERT_EQ(SystemEntry<SetPointerPropertyFn>(root, kSysSetPointerProperty)(root, kPropServiceLocator,
                                                                            static_cast<IServiceLocator*>(&locator)),
            kOk);
  EXPECT_EQ(manager->GetServiceLocator().get(), static_cast<IServiceLocator*>(&locator));
  // The fake locator is a local variable, so the root must let go of it before the test ends and
  // before the core is unloaded.
  ASSERT_EQ(SystemEntry<SetPointerPropertyFn>(root, kSysSetPointerProperty)(root, kPropServiceLocator, nullptr), kOk);

  EXPECT_EQ(manager->DeinitDravel(), sOk);
  EXPECT_EQ(Root(), nullptr);
  // The served layer outlives the core and looks up the host's server on each call. After the
  // unload it reports kNotInitialized instead of using the old pointer.
  EXPECT_EQ(served.OnManagerMessage(message), kNotInitialized) << "no server object after the unload";
}

TEST_F(HostsTest, CoreThatCannotLoadLeavesTheCountAtZero) {
  auto manager = Make();
  struct Case {
    const char* name;
    std::u16string folder;
    const char* line;
  } cases[] = {
      {"missing", u"/no/such/folder", "rmt\tCannot load dvcore.dll, error: 126"},
      {"beyond the buffer", u"/" + std::u16string(300, u'f'), "rmt\tCannot load dvcore.dll, error: 206"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DravelFrameworkHost::SetCoreFolderForTesting(c.folder);
    EXPECT_EQ(manager->InitDravel(0, nullptr, m_identifier), eCoreNotLoaded);
    EXPECT_NE(TakeEarlyTrace().find(c.line), std::string::npos) << "traced before any root exists";
    // A failed start must give back its reference. The second row relies on it: with a count above
    // zero the manager would treat the core as already started.
    EXPECT_EQ(manager->references(), 0u);
    EXPECT_EQ(Root(), nullptr);
  }
}

TEST_F(HostsTest, ExternalHostAdoptsTheCallersLocatorAndTracer) {
  auto manager = Make();
  zyn::testing::CapturingTracer tracer;
  zyn::testing::FakeServiceLocator locator;
  locator.Register(ITracer::uuid, &tracer);
  InitParameters parameters;
  parameters.locator = &locator;
  // kStartExternalHost makes the factory choose the external host, which takes the locator from
  // the parameters and loads nothing.
  ASSERT_EQ(manager->InitDravel(kStartExternalHost | kStartNoServer, &parameters, m_identifier), sOk);
  EXPECT_EQ(Root(), nullptr) << "the caller hosts the core";
  EXPECT_EQ(manager->tracer().get(), static_cast<ITracer*>(&tracer));
  EXPECT_EQ(manager->startFlagsWord(), kStartExternalHost | kStartNoServer);
  EXPECT_TRUE(tracer.Contains("rmt\tDravel loaded, remoting instance "));
  EXPECT_EQ(manager->GetServiceLocator().get(), static_cast<IServiceLocator*>(&locator)) << "the caller's";
  // The host holds a reference to the locator until here, so the tracer is withdrawn from it only
  // after the manager has let go.
  EXPECT_EQ(manager->DeinitDravel(), sOk);
  locator.Unregister(ITracer::uuid);
}

// The hosts are built directly, since their constructors alone write the flag word. With 9 already
// set, the framework host adds bit 31 and drops kStartNoServer; the external host then overwrites
// the whole word, so both 9 and bit 31 are gone.
TEST_F(HostsTest, FrameworkHostKeepsAnEarlierFlagWordButBit31) {
  RemoteManager manager(&MakeDravelHost);
  manager.SetStartFlagsWord(9);
  DravelFrameworkHost host(manager, kStartFreeCoreAtUnload | kStartNoServer);
  EXPECT_EQ(manager.startFlagsWord(), 9u | kStartFreeCoreAtUnload);
  DravelExternalHost external(manager, nullptr, kStartNoServer);
  EXPECT_EQ(manager.startFlagsWord(), kStartNoServer);
}

}  // namespace
