// zyn/host/framework_loader/framework_loader_test.cpp
#include "zyn/host/framework_loader/framework_loader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zyn/host/tracing/legacy_bridge.h"
#include "zyn/legacy/remote_api/testing/remote_api_override.h"
#include "zyn/transport/ipc_cryptor.h"
#include "zyn/transport/session/testing/loopback_channel.h"

namespace zyn::host {
namespace {

// ---------------------------------------------------------------------------
// A recording legacy remote API.

struct Recorder {
  // Each fake appends its name on entry, and tests compare the whole vector, so an extra, missing
  // or reordered call fails them.
  std::vector<std::string> calls;
  uint8_t address[16] = {};
  uint32_t flags = 0;
  legacy::DravelInitContext context{};
  uint32_t processId = 0;
  std::string objectName;
  // 1 is the plain success code of the legacy API, so a test that sets none of the three results
  // runs the full path.
  legacy::legacy_result_t initResult = 1;
  legacy::legacy_result_t startResult = 1;
  legacy::legacy_result_t findResult = 1;
  iid_t askedIid = 0;
  uint32_t askedKey = 0;
};
// The legacy API entries are plain functions without a user argument, so the fakes reach the
// current fixture's recorder through this pointer, which SetUp must set before any of them runs.
Recorder* g_rec = nullptr;

// The product's root locator: answers every key with itself.
class RemoteLocator final : public ObjectImpl<IServiceLocator> {
 public:
  // The locator is a member of ConnectionAccess, not a heap object. The starting count of 1 stands
  // for that owner, so borrowers must give back exactly what they took.
  RemoteLocator() : ObjectImpl(1) {}
  result_t GetInterface(iid_t iid, uint32_t key, void** out) noexcept override {
    g_rec->calls.push_back("GetInterface");
    g_rec->askedIid = iid;
    g_rec->askedKey = key;
    // Id 0 selects the object itself whatever was asked for, so a test can compare the returned
    // pointer with the locator. The caller receives a counted reference.
    return QueryInterface(0, out);
  }
  // Release returns the remaining count, so the pair reads it without changing it: at 1 it goes to
  // 2 and back, and 1 is returned.
  uint32_t Refs() {
    AddRef();
    return Release();
  }
};

class ConnectionAccess final : public ObjectImpl<legacy::IZynOverDravelConnectionAccess> {
 public:
  ConnectionAccess() : ObjectImpl(1) {}
  result_t GetServiceLocator(IServiceLocator** out) noexcept override {
    g_rec->calls.push_back("GetServiceLocator");
    return locator.QueryInterface(IServiceLocator::uuid, reinterpret_cast<void**>(out));
  }
  result_t CheckConnection() noexcept override { return sOk; }
  // Recorded so that the call list tells a path that connects from one that skips this step;
  // CheckConnection leaves no trace there.
  result_t Connect() noexcept override {
    g_rec->calls.push_back("Connect");
    return sOk;
  }
  uint32_t Refs() {
    AddRef();
    return Release();
  }
  RemoteLocator locator;
};
ConnectionAccess* g_access = nullptr;

// The call and its arguments are stored before the chosen result is returned, so a failing
// initialise can be examined too. The context is copied by value because the pointer need not
// outlive the call.
legacy::legacy_result_t RecInit(const uint8_t* address, uint32_t flags, const legacy::DravelInitContext* context) {
  g_rec->calls.push_back("DVInitialize");
  std::memcpy(g_rec->address, address, 16);
  g_rec->flags = flags;
  g_rec->context = *context;
  return g_rec->initResult;
}
legacy::legacy_result_t RecDeinit() {
  g_rec->calls.push_back("DVDeinitialize");
  return 1;
}
legacy::legacy_result_t RecStart() {
  g_rec->calls.push_back("DVStartServer");
  return g_rec->startResult;
}
legacy::legacy_result_t RecStop() {
  g_rec->calls.push_back("DVStopServer");
  return 1;
}
legacy::legacy_result_t RecFind(uint32_t pid, const char* name, legacy::IZynOverDravelConnectionAccess** out) {
  g_rec->calls.push_back("DVGetConnectionByObjectName");
  g_rec->processId = pid;
  g_rec->objectName = name;
  // Any code but 1, including the non-failing 2 and 3, leaves *out untouched and takes no
  // reference.
  if (g_rec->findResult != 1) return g_rec->findResult;
  // This reference belongs to the caller; TearDown finds a count above 1 if it is not released.
  g_access->AddRef();
  *out = g_access;
  return 1;
}

class FrameworkLoaderTest : public ::testing::Test {
 protected:
  // The live-object baseline is taken before the loader exists, and the API table is filled and
  // installed before the loader is created, so no test reaches the real legacy API.
  void SetUp() override {
    m_baseline = GetLiveObjectCount();
    g_rec = &m_rec;
    g_access = &m_access;
    m_api = {};
    m_api.Set<legacy::DVInitializeFn>(legacy::kDVInitialize, &RecInit);
    m_api.Set<legacy::DVDeinitializeFn>(legacy::kDVDeinitialize, &RecDeinit);
    m_api.Set<legacy::DVStartServerFn>(legacy::kDVStartServer, &RecStart);
    m_api.Set<legacy::DVStopServerFn>(legacy::kDVStopServer, &RecStop);
    m_api.Set<legacy::DVGetConnectionByObjectNameFn>(legacy::kDVGetConnectionByObjectName, &RecFind);
    legacy::SetDravelRemoteApiForTesting(&m_api);
    ASSERT_EQ(CreateFrameworkLoader(std::nullopt, std::nullopt, std::nullopt, std::nullopt, m_loader), sOk);
    // The bytes run from 0xA0 to 0xAF, all different, so a shifted or swapped byte shows up in the
    // comparison.
    for (int i = 0; i < 16; ++i) m_settings.address[i] = static_cast<uint8_t>(0xA0 + i);
  }
  void TearDown() override {
    // The loader goes first, while the recorder and the API table are still in place. Only then
    // can the reference counts and the live-object count be back at their starting values.
    m_loader.reset();
    legacy::SetDravelRemoteApiForTesting(nullptr);
    EXPECT_EQ(m_access.Refs(), 1u);
    EXPECT_EQ(m_access.locator.Refs(), 1u);
    EXPECT_EQ(GetLiveObjectCount(), m_baseline);
  }

  uint32_t m_baseline = 0;
  Recorder m_rec;
  ConnectionAccess m_access;
  // The override is installed by address, so this table has to stay alive until TearDown clears
  // it.
  legacy::DravelRemoteApi m_api{};
  objptr_t<IFrameworkLoader> m_loader;
  RemotingSettings m_settings;
};

TEST_F(FrameworkLoaderTest, LegacyRemotingInitialisesConnectsAndAsks) {
  objptr_t<IServiceLocator> host;
  ASSERT_EQ(m_loader->GetServiceLocator(host.Ref()), sOk);
  {
    objptr_t<IRemoteRootAccess> product;
    ASSERT_EQ(m_loader->CreateLegacyRemoting(&m_settings, product.Ref()), sOk);
    EXPECT_EQ(m_rec.flags, 0x11000000u);
    EXPECT_EQ(std::memcmp(m_rec.address, m_settings.address, 16), 0);
    // The same pointer that GetServiceLocator hands out must reach the legacy side as its host.
    EXPECT_EQ(m_rec.context.host, host.get());
    // ORing the four fields gives 0 only if each of them is 0.
    EXPECT_EQ(
        m_rec.context.reserved[0] | m_rec.context.reserved[1] | m_rec.context.reserved[2] | m_rec.context.reserved2,
        0u);
    ASSERT_EQ(product->Start(), sOk);

    objptr_t<IServiceLocator> root;
    ASSERT_EQ(product->GetRemoteObjectByName(2, 0x68E33FCAu, root.VoidRef()), sOk);
    EXPECT_EQ(root.get(), static_cast<IServiceLocator*>(&m_access.locator));
    // The caller passed 2, yet 0xFFFFFFFF arrives: the first argument of GetRemoteObjectByName has
    // no influence on the process id.
    EXPECT_EQ(m_rec.processId, 0xFFFFFFFFu);
    EXPECT_EQ(m_rec.objectName, "qh_loader_remote_object");
    // The locator is asked for one fixed interface id, and the id the caller wanted travels as the
    // key.
    EXPECT_EQ(m_rec.askedIid, 0x84B5BC07u);
    EXPECT_EQ(m_rec.askedKey, 0x68E33FCAu);
    root.reset();

    // Access by address is refused before any legacy call, which is why the expected list has no
    // entry for it.
    EXPECT_EQ(product->GetRemoteObjectByAddress(nullptr, 1, root.VoidRef()), eNotImplemented);
    EXPECT_EQ(product->Stop(), sOk);
  }
  // Compared after the scope has closed, so the list also covers what the last release of the root
  // access does.
  const std::vector<std::string> expected = {"DVInitialize", "DVStartServer",     "DVGetConnectionByObjectName",
                                             "Connect",      "GetServiceLocator", "GetInterface",
                                             "DVStopServer", "DVDeinitialize"};
  EXPECT_EQ(m_rec.calls, expected);
  EXPECT_EQ(m_loader->Reserved8(), eNotSupported);
  EXPECT_EQ(m_loader->Reserved9(), eNotSupported);
}

TEST_F(FrameworkLoaderTest, FlagByteAddsBit29) {
  m_settings.flag = 1;
  objptr_t<IRemoteRootAccess> product;
  ASSERT_EQ(m_loader->CreateLegacyRemoting(&m_settings, product.Ref()), sOk);
  // The flag byte adds 0x20000000 to the usual 0x11000000, giving 0x31000000.
  EXPECT_EQ(m_rec.flags, 0x31000000u);
}

// Initialise and deinitialise stay paired even on failure: legacy code 0x800000C2 comes back as
// eNotInitialized, no object is handed out, and DVDeinitialize still runs.
TEST_F(FrameworkLoaderTest, FailedInitialiseStillDeinitialises) {
  m_rec.initResult = 0x800000C2u;
  objptr_t<IRemoteRootAccess> product;
  EXPECT_EQ(m_loader->CreateLegacyRemoting(&m_settings, product.Ref()), eNotInitialized);
  EXPECT_EQ(product, nullptr);
  const std::vector<std::string> expected = {"DVInitialize", "DVDeinitialize"};
  EXPECT_EQ(m_rec.calls, expected);
}

TEST_F(FrameworkLoaderTest, LegacyResultsAreMapped) {
  objptr_t<IRemoteRootAccess> product;
  ASSERT_EQ(m_loader->CreateLegacyRemoting(&m_settings, product.Ref()), sOk);
  // Each row gives a legacy code and the result expected from Start and from the lookup. For
  // example, 2 becomes 0 and 3 becomes 1, both successes, while 0x800000C5 becomes 0x8000004C.
  struct Case {
    legacy::legacy_result_t legacy;
    uint32_t start;
    uint32_t find;
  } const cases[] = {{2, 0, 0},
                     {3, 1, 1},
                     {0x800000C5u, 0x8000004Cu, 0x8000004Cu},
                     {0x800000C2u, 0x8000006Bu, 0x8000006Bu},
                     {0x800000D1u, 0x80010105u, 0x80010105u}};
  for (const Case& c : cases) {
    m_rec.startResult = c.legacy;
    m_rec.findResult = c.legacy;
    EXPECT_EQ(product->Start(), static_cast<result_t>(c.start)) << std::hex << c.legacy;
    objptr_t<IObject> root;
    const result_t r = product->GetRemoteObjectByName(2, 7, root.VoidRef());
    // For 2 and 3 the fake reports no failure but supplies no connection either, so the lookup's
    // result is compared for the failure rows alone.
    if (ZYN_FAILED(static_cast<result_t>(c.find))) {
      EXPECT_EQ(r, static_cast<result_t>(c.find)) << std::hex << c.legacy;
      EXPECT_EQ(root, nullptr);
    }
  }
}

// Inside the running older framework the root access goes from the lookup straight to the service
// locator. It needs no initialise, start or connect call, and its release adds no stop or
// deinitialise.
TEST_F(FrameworkLoaderTest, LegacyFrameworkRootAccessSkipsConnect) {
  const legacy::DravelFrameworkConfig config;
  objptr_t<ILegacyFramework> framework;
  ASSERT_EQ(m_loader->StartLegacyFramework(&config, framework.Ref()), sOk);
  void* root = nullptr;
  EXPECT_EQ(framework->GetRoot(&root), sOk);
  EXPECT_NE(root, nullptr) << "the core beside the program runs";
  {
    objptr_t<IRemoteRootAccess> access;
    ASSERT_EQ(framework->CreateRootAccess(access.Ref()), sOk);
    objptr_t<IServiceLocator> product;
    ASSERT_EQ(access->GetRemoteObjectByName(0, 9, product.VoidRef()), sOk);
  }
  const std::vector<std::string> expected = {"DVGetConnectionByObjectName", "GetServiceLocator", "GetInterface"};
  EXPECT_EQ(m_rec.calls, expected);
  // The access was released with its scope, so this drops the last reference, and the global root
  // must be null straight afterwards.
  framework.reset();
  EXPECT_EQ(GetLegacyRoot(), nullptr) << "the last release stops the older framework";
}

TEST_F(FrameworkLoaderTest, RemotingRootAccessAndItsWeakReference) {
  // The local-port channel of this test: transports of this process only.
  transport::testing::RegisterLoopbackChannel(transport::kAlpcTransportClassId);
  objptr_t<IRemoteRootAccess> access;
  ASSERT_EQ(m_loader->CreateRemoting(nullptr, access.Ref()), sOk);
  objptr_t<IObject> product;
  // The state is checked before the name: the same lookup gives eInvalidState before Start and
  // eNotFound after it.
  EXPECT_EQ(access->GetRemoteObjectByName(0, 1, product.VoidRef()), eInvalidState);  // not started
  ASSERT_EQ(access->Start(), sOk);
  EXPECT_EQ(access->GetRemoteObjectByName(0, 1, product.VoidRef()), eNotFound);  // nothing published
  objptr_t<ITransportHolder> holder;
  ASSERT_EQ(access->QueryInterface(ITransportHolder::uuid, holder.VoidRef()), sOk);
  EXPECT_NE(holder->GetTransport(), nullptr);
  // The holder is another interface of the access and keeps it alive, so it has to go before the
  // weak reference can be seen to expire.
  holder.reset();

  objptr_t<IObject> weak;
  ASSERT_EQ(access->QueryInterface(kWeakReferenceIid, weak.VoidRef()), sOk);
  objptr_t<IRemoteRootAccess> again;
  // While the access lives, querying the weak reference for its interface yields a new strong
  // reference to the same object.
  ASSERT_EQ(weak->QueryInterface(IRemoteRootAccess::uuid, again.VoidRef()), sOk);
  EXPECT_EQ(again, access);
  // Without this reset the access would survive access.reset() below, and the weak query would
  // still succeed.
  again.reset();
  EXPECT_EQ(access->Stop(), sOk);
  access.reset();
  // Starting from a non-null value proves that the failing query writes null to the output instead
  // of leaving it alone.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(weak->QueryInterface(IRemoteRootAccess::uuid, &out), eInvalidState);
  EXPECT_EQ(out, nullptr);

  ASSERT_EQ(m_loader->CreateRemotingWithTransport(transport::kDefaultTransportClassId, nullptr, access.Ref()), sOk);
  EXPECT_EQ(m_loader->CreateRemotingWithTransport(0x1234u, nullptr, access.Ref()), eNotImplemented);
}

// The teardown order of the basic services that tests can replace.
std::vector<std::string> g_destroyed;

template <iid_t Iid, char... Name>
class Recorded : public ObjectImpl<> {
 public:
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    return ObjectImpl<>::QueryInterface(iid == Iid ? 0 : iid, out);
  }

 protected:
  // The characters form the recorded name, so 'f', '1' gives "f1". Logging in the destructor
  // captures when the object really dies, not when one of its references is dropped.
  ~Recorded() override { g_destroyed.push_back(std::string{Name...}); }
};

TEST(FrameworkLoaderTeardownTest, MembersGoInTheirOrder) {
  const uint32_t baseline = GetLiveObjectCount();
  // Starting from the default entries keeps the remaining bring-up real; slots 2 to 7 are replaced
  // below, each under the class id given to its factory.
  HostBringUpEntries entries = HostBringUpEntries::Default();
  entries.basicServices[2] = &ObjectFactoryEntry<Recorded<0, 'c'>, transport::kIpcCryptorClassId>;
  entries.basicServices[3] = &ObjectFactoryEntry<Recorded<0xED899BA4u, 'f', '1'>, 0xA5FD79B7u>;
  entries.basicServices[4] = &ObjectFactoryEntry<Recorded<0xCB835067u, 'f', '2'>, 0x4F75655Bu>;
  entries.basicServices[5] = &ObjectFactoryEntry<Recorded<0x16FB48D6u, 's'>, 0x79131E29u>;
  entries.basicServices[6] = &ObjectFactoryEntry<Recorded<0xE2F30FB9u, 's', 'f'>, 0x66053A85u>;
  entries.basicServices[7] = &ObjectFactoryEntry<Recorded<0x239FC1DBu, 'b'>, 0x7BBEDF0Du>;
  // The list is global and outlives a test, so entries from an earlier run must be cleared.
  g_destroyed.clear();
  {
    objptr_t<IFrameworkLoader> loader;
    ASSERT_EQ(CreateFrameworkLoader(std::nullopt, std::nullopt, std::nullopt, std::nullopt, loader, entries), sOk);
    // Nothing may be destroyed during bring-up or while the loader is held; the closing brace then
    // triggers the whole teardown.
    EXPECT_TRUE(g_destroyed.empty());
  }
  // By slot the order is 2, 4, 3, 7, 5, 6, which is neither the table order nor its reverse, so a
  // plain loop over the services would not reproduce it.
  const std::vector<std::string> expected = {"c", "f2", "f1", "b", "s", "sf"};
  EXPECT_EQ(g_destroyed, expected);
  EXPECT_EQ(GetLiveObjectCount(), baseline);
}

}  // namespace
}  // namespace zyn::host
