// plugins/loader/loader_test.cpp
#include "plugins/loader/loader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/module/module.h"
#include "plugins/descriptor/testing/fake_sources.h"
#include "plugins/loader/testing/fake_framework.h"
#include "plugins/mail_remoting/modules/remoting_modules.h"
#include "testing/allocators.h"
#include "testing/locators.h"
#include "testing/tracers.h"
#include "zyn/host/tracing/trace_settings.h"
#include "zyn/registries/meta_info_registry.h"
#include "zyn/registries/ps_factory_registry.h"
#include "zyn/registries/registry_interfaces.h"

namespace plugins {
namespace {

using plugins::testing::FakeDumpSource;
using plugins::testing::FakeProductDescriptor;
using plugins::testing::FakeTraceAnswers;
using zyn::objptr_t;
using zyn::result_t;

// Pins the match to the whole last path component, without regard to case. Both slash kinds, the
// two device prefixes and a bare file name are accepted, while extra text before or after the
// name, as in "xiexplore.exe" or "iexplore.exe.bak", is not.
TEST(HostDetectionTest, IexploreImage) {
  struct Case {
    std::u16string_view path;
    bool iexplore;
  } const cases[] = {
      {u"C:\\Program Files\\Internet Explorer\\iexplore.exe", true},
      {u"C:/x/IEXPLORE.EXE", true},
      {u"\\\\?\\C:\\x\\IExplore.exe", true},
      {u"\\\\.\\C:\\x\\iexplore.exe", true},
      {u"iexplore.exe", true},
      {u"C:\\x\\outlook.exe", false},
      {u"C:\\x\\iexplore.exe.bak", false},
      {u"C:\\x\\xiexplore.exe", false},
      {u"", false},
  };
  for (const Case& c : cases) {
    // The narrowed copy of the path is just the failure message; the table's paths are ASCII, so
    // no character is lost.
    EXPECT_EQ(IsIexploreImage(c.path), c.iexplore) << std::string(c.path.begin(), c.path.end());
  }
}

// The fake export and its resolver are plain functions with no context argument, so the test
// steers them through these globals.
int32_t g_ieAnswer = 0;
int32_t g_ieResult = 0;
bool g_ieExport = false;
// Writes the answer even when the result is a failure, which lets the test show whether the caller
// looks at the result first.
int32_t FakeIsProtected(int32_t* answer) {
  *answer = g_ieAnswer;
  return g_ieResult;
}
// Returns null until g_ieExport is set, so one registered module can stand for both a library
// without the export and one with it.
win::FARPROC ResolveIeframe(const char* name) noexcept {
  if (!g_ieExport || std::string(name) != "IEIsProtectedModeProcess") return nullptr;
  return reinterpret_cast<win::FARPROC>(&FakeIsProtected);
}

// The order matters: the first check needs "ieframe" to be unregistered, and the second needs it
// registered with the export still hidden. Both situations count as protected mode.
TEST(HostDetectionTest, ProtectedModeQuery) {
  EXPECT_TRUE(QueryIeProtectedMode());  // no "ieframe.dll" at all
  win::RegisterBuiltinModule(u"ieframe", &ResolveIeframe);
  EXPECT_TRUE(QueryIeProtectedMode());  // no export
  g_ieExport = true;
  // On success the answer decides. On failure it is ignored: 0x80004001 gives false although the
  // answer is 1, and 0x80004005 gives true although the answer is 0.
  struct Case {
    int32_t result;
    int32_t answer;
    bool protectedMode;
  } const cases[] = {{0, 1, true},
                     {0, 0, false},
                     {static_cast<int32_t>(0x80004001u), 1, false},
                     {static_cast<int32_t>(0x80004005u), 0, true}};
  for (const Case& c : cases) {
    g_ieResult = c.result;
    g_ieAnswer = c.answer;
    EXPECT_EQ(QueryIeProtectedMode(), c.protectedMode) << std::hex << c.result;
  }
}

TEST(HostDetectionTest, NoAppContainerHere) { EXPECT_FALSE(IsAppContainerProcess()); }

// ---------------------------------------------------------------------------
// The loader over a fake framework.

class Product final : public zyn::ObjectImpl<> {
 public:
  // Product lives inside World rather than on the heap. Like the other fakes here that are held as
  // members, it passes 1 to its base; heap-made ones such as LiveTraceSource use the default.
  Product() : ObjectImpl(1) {}
};

// The product connection's steps, counted, with the answers the test sets.
struct World final : plugins::testing::FakeProductConnection {
  // Counts the call before returning the configured result, so createLegacy includes failed
  // attempts.
  result_t Create() noexcept override {
    ++createLegacy;
    return createResult;
  }
  result_t Start() noexcept override {
    ++starts;
    return startResult;
  }
  result_t Stop() noexcept override {
    ++stops;
    return zyn::sOk;
  }
  // The requested interface id is ignored and Product is queried with 0, so tests may ask for an
  // arbitrary id. A configured failure returns before out is touched, but is still counted.
  result_t Lookup(zyn::iid_t, void** out) noexcept override {
    ++lookups;
    if (ZYN_FAILED(lookupResult)) return lookupResult;
    return product.QueryInterface(0, out);
  }

  // The counters are atomic because TwoThreadsConnectOnce reaches them from two threads. The plain
  // fields below are set by the test thread while no other thread is running.
  std::atomic<int> createLegacy{0};
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<int> lookups{0};
  std::atomic<int> createFramework{0};
  result_t createResult = zyn::sOk;
  result_t startResult = zyn::sOk;
  result_t lookupResult = zyn::sOk;
  // Tells whether the loader passed a trace configuration when it last created the framework.
  bool traceConfigured = false;
  // Calls in the order they arrived, as text such as "SetLevel 0 500"; tests compare the entire
  // sequence.
  std::vector<std::string> traceCalls;
  int subscribed = 0;
  int unsubscribed = 0;
  FakeTraceAnswers answers;
  Product product;
};
// Points at the running test's World. SetUp sets it before the loader can start, and the fakes
// below dereference it without a check.
World* g_world = nullptr;

// Stands in for the framework's trace settings and logs what the loader changes. The alias methods
// forward to their counterparts, so a test sees the same text whichever of the two was called.
class RecordingTraceSettings final : public zyn::ObjectImpl<zyn::host::ITraceSettings> {
 public:
  RecordingTraceSettings() : ObjectImpl(1) {}
  result_t EnableChannelAlias(uint8_t k) noexcept override { return EnableChannel(k); }
  result_t EnableChannel(uint8_t k) noexcept override { return Record("Enable", k); }
  result_t DisableChannelAlias(uint8_t k) noexcept override { return DisableChannel(k); }
  result_t DisableChannel(uint8_t k) noexcept override { return Record("Disable", k); }
  result_t SetChannelLevelAlias(uint8_t k, uint32_t l) noexcept override { return SetChannelLevel(k, l); }
  result_t SetChannelLevel(uint8_t k, uint32_t l) noexcept override { return Record("SetLevel", k, std::to_string(l)); }
  result_t GetChannelLevel(uint8_t, uint32_t*, uint8_t*) noexcept override { return zyn::eNotImplemented; }
  result_t QueryChannel(uint8_t, const zyn::host::TraceChannelQuery*) noexcept override { return zyn::eNotImplemented; }
  result_t SetChannelSettings(uint8_t, const zyn::host::TraceChannelSettingsRecord*) noexcept override {
    return zyn::eNotImplemented;
  }
  result_t FlushChannels() noexcept override { return zyn::sOk; }

 private:
  // Joins the verb, the channel number and an optional value with spaces: SetChannelLevel(1, 500)
  // is logged as "SetLevel 1 500".
  result_t Record(const char* what, uint8_t kind, const std::string& extra = {}) {
    std::string call = std::string(what) + " " + std::to_string(kind);
    if (!extra.empty()) call += " " + extra;
    g_world->traceCalls.push_back(call);
    return zyn::sOk;
  }
};

// Holds a single sink and counts both directions, so that TearDown can check that subscriptions
// and removals balance.
class Notifier final : public zyn::ObjectImpl<ISettingsChangeNotifier> {
 public:
  Notifier() : ObjectImpl(1) {}
  result_t Subscribe(zyn::IObject* sink) noexcept override {
    ++g_world->subscribed;
    m_sink.reset(sink);
    return zyn::sOk;
  }
  result_t Unsubscribe(zyn::IObject* sink) noexcept override {
    ++g_world->unsubscribed;
    // The sink is dropped only if it is the one held; the call is counted either way.
    if (m_sink.get() == sink) m_sink.reset();
    return zyn::sOk;
  }
  // Plays the product announcing a change. It gives eNotFound when no sink is held or the sink
  // lacks the expected interface, so sOk in a test also shows that the loader had subscribed.
  result_t Notify() {
    objptr_t<ISettingsChangeSink> sink;
    if (!m_sink || ZYN_FAILED(m_sink->QueryInterface(ISettingsChangeSink::uuid, sink.VoidRef()))) return zyn::eNotFound;
    return sink->OnSettingsChanged();
  }
  objptr_t<zyn::IObject> m_sink;
};

// A trace source whose answers are the test's.
class LiveTraceSource final : public zyn::ObjectImpl<ITraceSettingsSource, ITraceFileSettingsSource> {
 public:
  // The comma operator stores the value first and then yields sOk as the return value; the
  // one-line methods below do the same.
  result_t IsEncryptionEnabled(uint8_t* v) noexcept override { return *v = 0, zyn::sOk; }
  // Read from g_world at the time of the call, so a test can alter the answers between two
  // notifications without rebuilding the descriptor.
  result_t IsTraceEnabled(uint8_t* v) noexcept override { return *v = g_world->answers.trace, zyn::sOk; }
  result_t GetTraceLevel(uint32_t* v) noexcept override { return *v = g_world->answers.level, zyn::sOk; }
  result_t GetSecondarySwitch(uint8_t* v) noexcept override { return *v = 0, zyn::sOk; }
  result_t GetSecondaryLevel(uint32_t* v) noexcept override { return *v = 0, zyn::sOk; }
  // Echoes the key back as the channel name. The length leaves out the terminating zero.
  result_t GetChannelName(const char16_t* key, zyn::wstring_t* out) noexcept override {
    out->assign(key, std::char_traits<char16_t>::length(key));
    return zyn::sOk;
  }
  result_t GetDumpFilePrefix(zyn::wstring_t* out) noexcept override {
    out->assign(u"p", 1);
    return zyn::sOk;
  }
  result_t IsFileTraceEnabled(uint8_t* v) noexcept override { return *v = g_world->answers.fileTrace, zyn::sOk; }
  result_t GetTraceFolder(zyn::wstring_t* out) noexcept override {
    out->assign(u"/f/", 3);
    return zyn::sOk;
  }
};

// LoaderDependencies takes plain function pointers, which cannot capture the fixture, so the
// functions below find its objects through these globals.
FakeProductDescriptor* g_descriptor = nullptr;
zyn::IServiceLocator* g_root = nullptr;

const IProductDescriptor& TestDescriptor() { return *g_descriptor; }
// Replaces the real framework start: counts the call, notes whether tracing was requested and
// ignores the dump configuration. The fake gets the test's root and World, so what the loader does
// next shows up there.
result_t TestCreateFramework(const std::optional<zyn::host::TraceConfig>& trace,
                             const std::optional<zyn::host::DumpConfig>&,
                             objptr_t<zyn::host::IFrameworkLoader>& out) noexcept {
  ++g_world->createFramework;
  g_world->traceConfigured = trace.has_value();
  out = plugins::testing::MakeFakeFramework(g_root, g_world);
  return zyn::sOk;
}
HostFlags g_flags;
HostFlags TestHostFlags() noexcept { return g_flags; }

// Runs the real Loader against fakes. Since the loader is process-wide, a fresh one per test
// depends on TearDown releasing it.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_world = &m_world;
    g_flags = {};
    m_descriptor = std::make_unique<FakeProductDescriptor>(objptr_t<ITraceSettingsSource>(new LiveTraceSource),
                                                           FakeDumpSource::Make(u"d"));
    g_descriptor = m_descriptor.get();
    g_root = &m_root;
    m_root.Register(zyn::ITracer::uuid, &m_tracer);
    m_root.Register(zyn::host::ITraceSettings::uuid, static_cast<zyn::RefCounted*>(&m_settings));
    m_root.Register(ISettingsChangeNotifier::uuid, static_cast<zyn::RefCounted*>(&m_notifier));
    m_deps.descriptor = &TestDescriptor;
    m_deps.createFramework = &TestCreateFramework;
    m_deps.hostFlags = &TestHostFlags;
    // Comes last, when the globals and the root's services are in place. The loader is handed a
    // pointer to m_deps, and TearDown clears it before the fixture is destroyed.
    Loader::SetDependencies(&m_deps);
  }
  void TearDown() override {
    // The release must precede both lines below: the loader unsubscribes as it goes away, and the
    // balance check would otherwise find one subscription still open.
    Loader::ReleaseLoader();
    Loader::SetDependencies(nullptr);
    EXPECT_EQ(m_world.subscribed, m_world.unsubscribed);
  }

  // Declared first and therefore destroyed last, so the World outlives the root and the
  // descriptor, whose trace source reads it.
  World m_world;
  zyn::testing::CapturingTracer m_tracer;
  RecordingTraceSettings m_settings;
  Notifier m_notifier;
  zyn::testing::FakeServiceLocator m_root;
  std::unique_ptr<FakeProductDescriptor> m_descriptor;
  LoaderDependencies m_deps;
};

// The framework is created by the first Instance call, but the product connection waits for the
// first GetProductInterface. Both threads may race for that connection, yet it is created and
// started once.
TEST_F(LoaderTest, TwoThreadsConnectOnce) {
  std::shared_ptr<ILoader> loader = Loader::Instance();
  EXPECT_EQ(Loader::Instance(), loader);
  EXPECT_EQ(m_world.createFramework, 1);
  EXPECT_TRUE(m_world.traceConfigured);
  EXPECT_EQ(m_world.subscribed, 1);
  std::atomic<int> ok{0};
  auto ask = [&ok] {
    for (int i = 0; i < 50; ++i) {
      objptr_t<zyn::IObject> product;
      if (Loader::Instance()->GetProductInterface(0x492B374Du, product.VoidRef()) == zyn::sOk && product) ++ok;
    }
  };
  std::thread a(ask), b(ask);
  a.join();
  b.join();
  // Two threads with 50 requests each. The lookup count below matches, so a product interface is
  // looked up anew per request and not cached.
  EXPECT_EQ(ok, 100);
  EXPECT_EQ(m_world.createLegacy, 1);
  EXPECT_EQ(m_world.starts, 1);
  EXPECT_EQ(m_world.lookups, 100);
  // This reference has to go first. While it is held, ReleaseLoader could not run the destructor,
  // and the stop count would still be 0.
  loader.reset();
  Loader::ReleaseLoader();
  EXPECT_EQ(m_world.stops, 1);  // the destructor stops the product connection
}

// Whichever step fails, the caller gets kProductInterfaceFailed and not the step's own code. The
// steps run in the order create, start, lookup, and the counters show how far each attempt got.
TEST_F(LoaderTest, EachFailingStepGivesTheLoaderCodeAndStartIsRetried) {
  std::shared_ptr<ILoader> loader = Loader::Instance();
  objptr_t<zyn::IObject> product;

  m_world.createResult = zyn::eOutOfMemory;
  EXPECT_EQ(loader->GetProductInterface(1, product.VoidRef()), kProductInterfaceFailed);
  EXPECT_TRUE(m_tracer.Contains("loader_impl"));
  m_world.createResult = zyn::sOk;

  m_world.startResult = zyn::eNotFound;
  EXPECT_EQ(loader->GetProductInterface(1, product.VoidRef()), kProductInterfaceFailed);
  EXPECT_EQ(m_world.starts, 1);
  m_world.startResult = zyn::sOk;
  EXPECT_EQ(loader->GetProductInterface(1, product.VoidRef()), zyn::sOk);  // retried
  EXPECT_EQ(m_world.starts, 2);
  // One creation failed, one was followed by a failed start, and one succeeded. A connection that
  // would not start is thus discarded and created again, not started a second time.
  EXPECT_EQ(m_world.createLegacy, 3);

  m_world.lookupResult = zyn::eNoInterface;
  EXPECT_EQ(loader->GetProductInterface(1, product.VoidRef()), kProductInterfaceFailed);
  EXPECT_EQ(m_world.createLegacy, 3);  // the connection is kept
  // One trace line for each of the three failures; the successful request adds none.
  EXPECT_EQ(m_tracer.lines().size(), 3u);
}

// The loader compares new answers with those it last saw, so a notification without a difference
// touches no channel.
TEST_F(LoaderTest, TraceSettingsChanges) {
  std::shared_ptr<ILoader> loader = Loader::Instance();
  EXPECT_EQ(m_notifier.Notify(), zyn::sOk);
  EXPECT_TRUE(m_world.traceCalls.empty());  // nothing changed

  // Changing the level alone makes the loader send the switch as well as the level, for channels
  // 0, 1 and 2 in turn.
  m_world.answers.level = 500;
  EXPECT_EQ(m_notifier.Notify(), zyn::sOk);
  const std::vector<std::string> enabled = {"Enable 0",       "SetLevel 0 500", "Enable 1",
                                            "SetLevel 1 500", "Enable 2",       "SetLevel 2 500"};
  EXPECT_EQ(m_world.traceCalls, enabled);

  m_world.traceCalls.clear();
  // Channels 0 and 1 follow the trace switch and channel 2 depends on file tracing, so both are
  // cleared to disable all three. The level is still sent to disabled channels.
  m_world.answers.trace = 0;
  m_world.answers.fileTrace = 0;
  EXPECT_EQ(m_notifier.Notify(), zyn::sOk);
  const std::vector<std::string> disabled = {"Disable 0",      "SetLevel 0 500", "Disable 1",
                                             "SetLevel 1 500", "Disable 2",      "SetLevel 2 500"};
  EXPECT_EQ(m_world.traceCalls, disabled);
}

// Either host flag on its own is enough to start the loader without a trace configuration and
// without a settings subscription.
TEST_F(LoaderTest, HostsWithoutTracing) {
  for (const HostFlags flags : {HostFlags{true, false}, HostFlags{false, true}}) {
    g_flags = flags;
    (void)Loader::Instance();
    EXPECT_FALSE(m_world.traceConfigured);
    EXPECT_EQ(m_world.subscribed, 0);
    // Needed inside the loop: Instance hands back an existing loader, so the second set of flags
    // would never be read.
    Loader::ReleaseLoader();
  }
}

// A root without a notifier does not stop the loader from starting. The crash dump service is also
// missing from this root, but a null output pointer is rejected with its own code before that
// shows.
TEST_F(LoaderTest, NoNotifierSubscribesNothing) {
  m_root.Unregister(ISettingsChangeNotifier::uuid);
  std::shared_ptr<ILoader> loader = Loader::Instance();
  EXPECT_EQ(m_world.subscribed, 0);
  EXPECT_EQ(loader->GetCrashDumpService(nullptr), zyn::eInvalidArgument);
  objptr_t<zyn::host::ICrashDumpService> dumps;
  EXPECT_EQ(loader->GetCrashDumpService(dumps.Ref()), zyn::eNoInterface);
}

// Releasing must not create a loader merely to destroy it. TearDown relies on this too, as it
// releases again here with nothing to release.
TEST_F(LoaderTest, ReleaseWithoutLoaderStartsNothing) {
  Loader::ReleaseLoader();
  EXPECT_EQ(m_world.createFramework, 0);
}

// The tracer lookup fails after the framework was created, so the aborted attempt counts as well:
// one creation for the throw and one for the retry make 2.
TEST_F(LoaderTest, FailedStartLeavesNoLoaderAndIsRetried) {
  m_root.SetFailure(zyn::ITracer::uuid, zyn::eNotFound);
  EXPECT_THROW((void)Loader::Instance(), zyn::CheckResultFailedException);
  m_root.Register(zyn::ITracer::uuid, &m_tracer);
  EXPECT_NE(Loader::Instance(), nullptr);
  EXPECT_EQ(m_world.createFramework, 2);
}

// The add-in's four registrations, with the real modules and the framework's
// real registries: each succeeds, and the registries then serve the modules'
// interfaces (in registration order) and records. Each registration of a
// module makes a new provider; the registries know a second one as the same
// module, and the loader passes their eFound on without raising.
TEST_F(LoaderTest, RegistersTheRemotingModules) {
  // Declared outside the inner block so that it outlives the registries and the id vector; the
  // block count at the end is meaningful only after they are gone.
  zyn::testing::CountingAllocator alloc;
  m_root.Register(zyn::IAllocator::uuid, &alloc);
  {
    objptr_t<zyn::IPSFactoryProviderRegistry> providers;
    ASSERT_EQ(zyn::CreateObject(&zyn::registries::PSFactoryRegistryImpl::GetFactory, &m_root,
                                zyn::registries::PSFactoryRegistryImpl::kClassId, providers),
              zyn::sOk);
    objptr_t<zyn::IMetaInfoProviderRegistry> metaProviders;
    ASSERT_EQ(zyn::CreateObject(&zyn::registries::MetaInfoRegistryImpl::GetFactory, &m_root,
                                zyn::registries::MetaInfoRegistryImpl::kClassId, metaProviders),
              zyn::sOk);
    m_root.Register(zyn::IPSFactoryProviderRegistry::uuid, providers.get());
    m_root.Register(zyn::IMetaInfoProviderRegistry::uuid, metaProviders.get());

    std::shared_ptr<ILoader> loader = Loader::Instance();
    EXPECT_EQ(loader->RegisterPSFactoryModule(&GetObjectFactory_GenericRemoting, kGenericPSFactoryClassId), zyn::sOk);
    EXPECT_EQ(loader->RegisterPSFactoryModule(&GetObjectFactory_MailRemoting, kMailPSFactoryClassId), zyn::sOk);
    EXPECT_EQ(loader->RegisterMetaInfoModule(&GetObjectFactory_GenericRemoting, kGenericMetaInfoClassId), zyn::sOk);
    EXPECT_EQ(loader->RegisterMetaInfoModule(&GetObjectFactory_MailRemoting, kMailMetaInfoClassId), zyn::sOk);
    // A class of the other module is not offered by an entry: traced, not raised.
    EXPECT_EQ(loader->RegisterPSFactoryModule(&GetObjectFactory_MailRemoting, kGenericPSFactoryClassId),
              zyn::eNotImplemented);
    EXPECT_EQ(loader->RegisterPSFactoryModule(&GetObjectFactory_MailRemoting, kMailPSFactoryClassId), zyn::eFound);
    EXPECT_EQ(loader->RegisterMetaInfoModule(&GetObjectFactory_MailRemoting, kMailMetaInfoClassId), zyn::eFound);

    objptr_t<zyn::IPSFactoryRegistry> factories;
    ASSERT_EQ(providers->QueryInterface(zyn::IPSFactoryRegistry::uuid, factories.VoidRef()), zyn::sOk);
    zyn::vector_t<uint32_t> ids(&alloc);
    ASSERT_EQ(factories->EnumerateFactories(&ids), zyn::sOk);
    // Eight ids, although the mail module was offered twice: the registration answered with eFound
    // added nothing to the list.
    EXPECT_EQ(std::vector<uint32_t>(ids.begin(), ids.end()),
              (std::vector<uint32_t>{0x8C8C26EEu, 0x837C94F2u, 0xAA79D81Bu, 0x2541E3A7u, 0x652A26D7u, 0x68FE2931u,
                                     0x492B374Du, 0xAF86C16Cu}));
    for (const uint32_t iid : ids) {
      objptr_t<zyn::IObject> factory;
      EXPECT_EQ(factories->GetFactory(iid, factory.Ref()), zyn::sOk) << std::hex << iid;
    }
    objptr_t<zyn::IMetaInfoRegistryV1> records;
    ASSERT_EQ(metaProviders->QueryInterface(zyn::IMetaInfoRegistryV1::uuid, records.VoidRef()), zyn::sOk);
    for (const uint32_t serid : {0xBC12396Du, 0x009E110Eu, 0x6680855Cu, 0x3B71E81Cu}) {
      const zyn::MetaInfo* info = nullptr;
      ASSERT_EQ(records->GetMetaInfo(serid, &info), zyn::sOk) << std::hex << serid;
      EXPECT_EQ(info->serid, serid);
    }
    // The same call gave eFound above. Its new result shows that the loader asks the root for the
    // registry at the time of the call.
    m_root.Unregister(zyn::IMetaInfoProviderRegistry::uuid);
    EXPECT_EQ(loader->RegisterMetaInfoModule(&GetObjectFactory_MailRemoting, kMailMetaInfoClassId),
              zyn::eNoInterface);  // a root without a meta-information registry
    // The loader goes before the registry entry it may use, and the entry goes before the block
    // ends, because m_root outlives the local registry pointers.
    loader.reset();
    Loader::ReleaseLoader();
    m_root.Unregister(zyn::IPSFactoryProviderRegistry::uuid);
  }
  // alloc is local to this test while m_root belongs to the fixture, so the entry must not stay
  // behind.
  m_root.Unregister(zyn::IAllocator::uuid);
  EXPECT_EQ(alloc.live_blocks(), 0u);
}

}  // namespace
}  // namespace plugins
