// zyn/host/service_locator/host_service_locator_test.cpp
#include "zyn/host/service_locator/host_service_locator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testing/runtime_root_fixture.h"
#include "zyn/host/crash_dump/interfaces.h"
#include "zyn/host/service_locator/service_registry.h"
#include "zyn/host/tracing/trace_settings.h"
#include "zyn/modules/remoting/module.h"
#include "zyn/registries/registry_interfaces.h"
#include "zyn/remoting/core/interfaces.h"
#include "zyn/remoting/registry/stub_registry.h"
#include "zyn/transport/common_transport.h"
#include "zyn/transport/ipc_cryptor.h"

namespace zyn::host {
namespace {

// Runs the real bring-up, both whole and with a single step or factory getter failing, and checks
// result codes, interface routing and cleanup. HostTest compares the number of live objects before
// and after each test, so a reference that keeps an object alive shows up as a failure. HostOwner
// ends a host in the order it needs, members before the last reference. Failures are injected
// through HostBringUpEntries, either by the failStep hook or by putting FailingGetter in place of
// a getter.
zyn::host::DumpConfig TestDumpConfig() {
  zyn::host::DumpConfig config;
  config.folder = wstring_t(u"/tmp/");
  config.agentPath = wstring_t(u"/nonexistent/crash_scribe_host.exe");
  config.fileNamePattern = wstring_t(u"OMPL_%d.dmp");
  return config;
}

// An object that answers one id of its own.
class Answering : public ObjectImpl<> {
 public:
  // The count starts at 1 and that reference is never released, so an instance can live on the
  // stack: balanced references taken by a registry or a lookup bring it back to 1, not to 0.
  Answering() : ObjectImpl<>(1) {}
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    // 0x4444 is answered as id 0, with the object's base pointer. RoutingTable compares that
    // pointer to learn which object replied.
    return ObjectImpl<>::QueryInterface(iid == 0x4444u ? 0 : iid, out);
  }
};

// Ends a host as its owner does: members first, then the reference.
struct HostOwner {
  objptr_t<HostServiceLocator> host;
  // The body runs before `host` is destroyed, so the members go while the reference still keeps
  // the host alive. After a failed Start there is no host, hence the check.
  ~HostOwner() {
    if (host) host->ReleaseMembers();
  }
};

class HostTest : public ::testing::Test {
 protected:
  // Compared with a baseline and not with 0, since objects from elsewhere in the process may
  // already be counted.
  void SetUp() override { m_baseline = GetLiveObjectCount(); }
  // Runs after the test body has returned, when its local HostOwner and references are gone, so
  // the count covers the teardown of the host too.
  void TearDown() override { EXPECT_EQ(GetLiveObjectCount(), m_baseline); }
  uint32_t m_baseline = 0;
};

TEST_F(HostTest, WithoutTraceConfigurationTheTracerIsNull) {
  HostOwner owner;
  objptr_t<HostServiceLocator>& host = owner.host;
  ASSERT_EQ(HostServiceLocator::Start(std::nullopt, std::nullopt, std::nullopt, std::nullopt, host), sOk);
  objptr_t<ITracer> tracer;
  ASSERT_EQ(GetInterface(host.get(), tracer), sOk);
  // Starts as a non-null value, so the null check below proves that ReserveRecord wrote to it.
  char* buffer = reinterpret_cast<char*>(1);
  EXPECT_EQ(tracer->ReserveRecord(ITracer::tlALW, &buffer, 10), static_cast<result_t>(0x8000004Au));
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(tracer->SubmitRecord(nullptr, 0), static_cast<result_t>(0x8000004Au));

  // 0x452298BD has a row in the fixed table, but its member stays empty without a trace
  // configuration. The request falls through to the extension points, which don't know it either.
  // 0x650503FA is absent here and answered in RoutingTable, where a dump configuration is given.
  for (const iid_t absent : {0x450B5350u, 0x452298BDu, 0x650503FAu, 0xDEBAE6A4u, 0x6DD4BCBBu, 0x12345678u}) {
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(host->GetInterface(absent, 0, &out), eNoInterface) << std::hex << absent;
    EXPECT_EQ(out, nullptr);
  }
}

TEST_F(HostTest, RoutingTable) {
  HostOwner owner;
  objptr_t<HostServiceLocator>& host = owner.host;
  // The dump configuration fills one more member than the test above, and that member answers
  // 0x650503FA in the list below.
  ASSERT_EQ(HostServiceLocator::Start(std::nullopt, std::nullopt, TestDumpConfig(), std::nullopt, host), sOk);
  const iid_t answered[] = {0x9CCA5603u, 0x6EF3329Bu, 0x16FB48D6u, 0xE2F30FB9u, 0x239FC1DBu, 0xED899BA4u,
                            0xCB835067u, 0xBC8460F1u, 0x75D05098u, 0xA96F285Bu, 0x3E301F74u, 0xFE7DA4E6u,
                            0xA53230CBu, 0x9F0EFFD8u, 0x7E948C48u, 0xFE5341D4u, 0x58FA01BFu, 0xB807F8E2u,
                            0xE51D2422u, 0x009EAFABu, 0xFED059E5u, 0x650503FAu};
  for (const iid_t id : answered) {
    for (const uint32_t key : {0u, 7u}) {  // the key plays no part
      void* out = nullptr;
      EXPECT_EQ(host->GetInterface(id, key, &out), sOk) << std::hex << id;
      ASSERT_NE(out, nullptr);
      // Each successful lookup returns a counted reference. Without this release the object would
      // outlive the host and TearDown would see it.
      static_cast<IObject*>(out)->Release();
    }
  }
  // The extension points, through the fixed members.
  void* out = nullptr;
  // IServiceLocator has no row in the fixed table, so GetInterface gets as far as the service
  // registry, while QueryInterface on the host returns the host itself. The two calls look alike
  // but give different objects.
  ASSERT_EQ(host->GetInterface(IServiceLocator::uuid, 0, &out), sOk);
  EXPECT_NE(out, static_cast<IServiceLocator*>(host.get()));  // the registry answers
  static_cast<IObject*>(out)->Release();
  ASSERT_EQ(host->QueryInterface(IServiceLocator::uuid, &out), sOk);
  EXPECT_EQ(out, static_cast<IServiceLocator*>(host.get()));
  static_cast<IObject*>(out)->Release();

  // The service locator's own proxy/stub factory is registered.
  objptr_t<IPSFactoryRegistry> factories;
  ASSERT_EQ(host->GetInterface(IPSFactoryRegistry::uuid, 0, factories.VoidRef()), sOk);
  vector_t<uint32_t> interfaces;
  ASSERT_EQ(factories->EnumerateFactories(&interfaces), sOk);
  // The single entry is the one BringUp registered itself; the basic services add none of their
  // own.
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_EQ(interfaces[0], IServiceLocator::uuid);
  factories.reset();

  objptr_t<IServiceRegistry> registry;
  // Neither this id nor that of the locator list is in the fixed table, so both are reached
  // through the extension points.
  ASSERT_EQ(host->GetInterface(IServiceRegistry::uuid, 0, registry.VoidRef()), sOk);
  objptr_t<IServiceLocatorList> list;
  ASSERT_EQ(host->GetInterface(IServiceLocatorList::uuid, 0, list.VoidRef()), sOk);

  // A registration is found through the host; a listed locator after it.
  objptr_t<IServiceLocator> extra;
  // A registry of its own, unknown to the host. That is why 0x4444 still gives eNoInterface after
  // the registration and is found only once AddLocator has listed it.
  ASSERT_EQ(ServiceRegistry::Create(extra), sOk);
  objptr_t<IServiceRegistry> extraRegistry;
  ASSERT_EQ(extra->QueryInterface(IServiceRegistry::uuid, extraRegistry.VoidRef()), sOk);
  const iid_t ids[] = {0x4444u};
  Answering answering;
  ASSERT_EQ(extraRegistry->Register(1, make_range(ids, ids + 1), &answering), sOk);
  EXPECT_EQ(host->GetInterface(0x4444u, 0, &out), eNoInterface);
  ASSERT_EQ(list->AddLocator(extra.get()), sOk);
  ASSERT_EQ(host->GetInterface(0x4444u, 0, &out), sOk);
  static_cast<IObject*>(out)->Release();
  // The registry is asked before the composite.
  Answering registered;
  ASSERT_EQ(registry->Register(3, make_range(ids, ids + 1), &registered), sOk);
  ASSERT_EQ(host->GetInterface(0x4444u, 0, &out), sOk);
  // Both objects now answer 0x4444. Getting the registered one, not the one behind the listed
  // locator, shows the order of the search.
  EXPECT_EQ(out, static_cast<RefCounted*>(&registered));
  static_cast<IObject*>(out)->Release();
  // The registrations refer to local objects that are destroyed before the host, so they have to
  // be taken back while those objects still exist.
  EXPECT_EQ(registry->Unregister(3), sOk);
  EXPECT_EQ(list->RemoveLocator(extra.get()), sOk);
  EXPECT_EQ(extraRegistry->Unregister(1), sOk);
}

// The remoting entry the host creates its socket factory through: the
// transport classes are the stand-ins, the others the remoting module's own.
TEST_F(HostTest, RemotingEntryServesTransportsAndTheRemotingModule) {
  HostOwner owner;
  objptr_t<HostServiceLocator>& host = owner.host;
  ASSERT_EQ(HostServiceLocator::Start(std::nullopt, std::nullopt, std::nullopt, std::nullopt, host), sOk);
  // Entry 9 is the getter the bring-up uses for the socket connection factory, the last row of the
  // basic services.
  const GetObjectFactoryFn entry = HostBringUpEntries::Default().basicServices[9];
  struct Row {
    clsid_t clsid;
    iid_t iid;
    result_t expected;
  };
  const Row rows[] = {
      {transport::kSocketConnectionFactoryClassId, transport::ISocketConnectionFactory::uuid, sOk},
      {transport::kTransportCreatorClassId, transport::ITransportCreator::uuid, sOk},
      {transport::kTransportCreatorByClassClassId, transport::ITransportCreatorByClass::uuid, sOk},
      {remoting_clsid::kConnection, remoting::IORPCConnection::uuid, sOk},
      {remoting_clsid::kStubRegistryFactory, remoting::IStubRegistryFactory3::uuid, sOk},
      {remoting_clsid::kStubRegistryFactoryAlias, remoting::IStubRegistryFactory2::uuid, sOk},
      {remoting_clsid::kPSFactoryRegistry, IPSFactoryRegistry::uuid, sOk},
      {0x6549A8A5u, 0xEFB988D9u, sOk},  // the socket ORPC server factory
      {0, 0, eNotImplemented},
  };
  // The last row asks for class 0, which the entry doesn't know: it must give eNotImplemented and
  // leave the pointer empty.
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << row.clsid);
    objptr_t<IObject> object;
    EXPECT_EQ(CreateObject(entry, host.get(), row.iid, row.clsid, object.VoidRef()), row.expected);
    EXPECT_EQ(static_cast<bool>(object), row.expected == sOk);
  }
  // The bring-up constructed the real socket connection factory: it opens
  // channels and listeners (0x1BDC3186) on a thread of its own (0x1D6900BD).
  objptr_t<IObject> sockets, opens, threaded;
  ASSERT_EQ(host->GetInterface(transport::ISocketConnectionFactory::uuid, 0, sockets.VoidRef()), sOk);
  EXPECT_EQ(sockets->QueryInterface(0x1BDC3186u, opens.VoidRef()), sOk);
  EXPECT_EQ(sockets->QueryInterface(0x1D6900BDu, threaded.VoidRef()), sOk);
  // The module's registry is its own, not the host's.
  objptr_t<IPSFactoryRegistry> moduleRegistry, hostRegistry;
  // Created through the module's entry and not looked up in the host. Its list is empty, while the
  // host's registry holds the factory of the service locator.
  ASSERT_EQ(CreateObject(entry, host.get(), remoting_clsid::kPSFactoryRegistry, moduleRegistry), sOk);
  ASSERT_EQ(host->GetInterface(IPSFactoryRegistry::uuid, 0, hostRegistry.VoidRef()), sOk);
  EXPECT_NE(moduleRegistry.get(), hostRegistry.get());
  vector_t<uint32_t> interfaces;
  ASSERT_EQ(moduleRegistry->EnumerateFactories(&interfaces), sOk);
  EXPECT_TRUE(interfaces.empty());
}

// The basic service of class 0xCD270E61 is the working cryptor: its three
// interfaces are one object and a field survives the road out and back.
class HostCryptorTest : public ::zyn::testing::RuntimeRootTest {};
TEST_F(HostCryptorTest, IpcCryptorIsTheWorkingCryptor) {
  {
    HostOwner owner;
    objptr_t<HostServiceLocator>& host = owner.host;
    ASSERT_EQ(HostServiceLocator::Start(std::nullopt, std::nullopt, std::nullopt, std::nullopt, host), sOk);
    objptr_t<transport::IMemoryCryptor> memory;
    objptr_t<transport::IIpcCryptor> ipc;
    objptr_t<transport::IIpcCryptorNoEntropy> noEntropy;
    ASSERT_EQ(GetInterface(host.get(), memory), sOk);
    ASSERT_EQ(GetInterface(host.get(), ipc), sOk);
    ASSERT_EQ(GetInterface(host.get(), noEntropy), sOk);
    objptr_t<IObject> a, b;
    // Asking for id 0 through two different interfaces must give the same pointer, which shows
    // that one object stands behind both.
    ASSERT_EQ(memory->QueryInterface(0, a.VoidRef()), sOk);
    ASSERT_EQ(noEntropy->QueryInterface(0, b.VoidRef()), sOk);
    EXPECT_EQ(a.get(), b.get());
    const uint8_t plain[] = {'s', 'e', 'c', 'r', 'e', 't'};
    const uint8_t salt[] = {1, 2, 3, 4, 5, 6, 7, 8};
    vector_t<uint8_t> protectedForm, wire, back, clear;
    // The bytes go from plain to the memory form, to the IPC form, back to the memory form and to
    // plain again. Both recrypt calls get the same salt, and only the final text is compared, not
    // the forms in between.
    ASSERT_EQ(memory->ProtectMemory(make_range(plain, sizeof plain), &protectedForm), sOk);
    ASSERT_EQ(ipc->RecryptFromMemoryToIpc(make_range(salt, sizeof salt), protectedForm.as_range(), &wire), sOk);
    ASSERT_EQ(ipc->RecryptFromIpcToMemory(make_range(salt, sizeof salt), wire.as_range(), &back), sOk);
    ASSERT_EQ(memory->UnprotectMemory(back.as_range(), &clear), sOk);
    EXPECT_EQ(std::string(clear.begin(), clear.end()), "secret");
  }
}

// Fault injection: one step fails at a time.
HostStep g_failing = HostStep::kAllocateHost;
// failStep is a plain function pointer and can't carry a value, so the step to fail is passed
// through g_failing, which has to be set before Start is called.
bool FailOne(HostStep step) { return step == g_failing; }

TEST_F(HostTest, EachFailingStepGivesItsCodeAndLeavesNothing) {
  // kTracer has two rows because its code depends on the configuration: 0x80000041 when the null
  // tracer fails, 0xA6460003 when the configured one does.
  struct Case {
    HostStep step;
    bool withTrace;
    uint32_t code;
  } const cases[] = {
      {HostStep::kAllocateHost, false, 0x80000041u},
      {HostStep::kServiceRegistry, false, 0xA6460008u},
      {HostStep::kComposite, false, 0xA6460008u},
      {HostStep::kAllocator, false, 0xA6460008u},
      {HostStep::kBootstrapRegistry, false, 0x80000041u},
      {HostStep::kTracer, false, 0x80000041u},
      {HostStep::kTracer, true, 0xA6460003u},
      {HostStep::kEnvironment, false, 0xA6460009u},
      {HostStep::kBasicServices, false, 0xA6460008u},
      {HostStep::kTypedStreamFactory, false, 0xA6460008u},
      {HostStep::kLocatorPSFactory, false, 0xA6460008u},
      {HostStep::kCrashDumpService, false, 0xA6460005u},
      {HostStep::kCrashHandler, false, 0xA6460004u},
  };
  for (const Case& c : cases) {
    HostBringUpEntries entries = HostBringUpEntries::Default();
    g_failing = c.step;
    entries.failStep = &FailOne;
    std::optional<zyn::host::TraceConfig> trace;
    if (c.withTrace) trace.emplace();
    // The environment, crash handler and dump configurations are given in every case. Without them
    // BringUp would skip those steps, the hook would never be asked about them and Start would
    // succeed.
    EnvironmentConfig env;
    host::CrashHandlerConfig handler;
    // No HostOwner is needed, since each Start here fails and leaves the pointer null.
    objptr_t<HostServiceLocator> host;
    EXPECT_EQ(HostServiceLocator::Start(trace, handler, TestDumpConfig(), env, host, entries),
              static_cast<result_t>(c.code))
        << static_cast<int>(c.step);
    EXPECT_EQ(host, nullptr);
    // Checked after every case and not just in TearDown, so that the message names the step that
    // left something behind.
    EXPECT_EQ(GetLiveObjectCount(), m_baseline) << static_cast<int>(c.step);
  }
}

// Each basic service's getter fails in turn.
result_t FailingGetter(IServiceLocator*, clsid_t, IObjectFactory** out) noexcept {
  *out = nullptr;
  return eNotImplemented;
}

TEST_F(HostTest, EachFailingBasicServiceGivesBasicServicesCode) {
  // When getter i fails, the services 0 to i - 1 are already in their slots, so the loop tests the
  // cleanup with zero up to nine services made.
  for (size_t i = 0; i < HostBringUpEntries::kBasicServiceCount; ++i) {
    HostBringUpEntries entries = HostBringUpEntries::Default();
    entries.basicServices[i] = &FailingGetter;
    objptr_t<HostServiceLocator> host;
    EXPECT_EQ(HostServiceLocator::Start(std::nullopt, std::nullopt, TestDumpConfig(), std::nullopt, host, entries),
              eBasicServicesInitFailed)
        << i;
    EXPECT_EQ(host, nullptr);
    EXPECT_EQ(GetLiveObjectCount(), m_baseline) << i;
  }
  HostBringUpEntries entries = HostBringUpEntries::Default();
  entries.crashDumpService = &FailingGetter;
  // Held by a HostOwner because the second Start below succeeds, and that host has to be taken
  // down properly.
  HostOwner owner;
  objptr_t<HostServiceLocator>& host = owner.host;
  EXPECT_EQ(HostServiceLocator::Start(std::nullopt, std::nullopt, TestDumpConfig(), std::nullopt, host, entries),
            eDumpWriterInitFailed);
  // Without a dump configuration the service is not asked for.
  EXPECT_EQ(HostServiceLocator::Start(std::nullopt, std::nullopt, std::nullopt, std::nullopt, host, entries), sOk);
}

// The fifth output writes to standard output: the host's own lines show there.
TEST_F(HostTest, FailedBasicServiceIsTracedWithItsClassId) {
  zyn::host::TraceConfig trace;
  trace.fifthChannel.emplace();
  // The host's product line and its error line have different levels, and the test needs both to
  // get through.
  trace.fifthChannel->level = ITracer::tlANY;
  trace.fifthChannel->enabled = 1;
  HostBringUpEntries entries = HostBringUpEntries::Default();
  // Index 4 is the second binary serializer factory. Four services exist by then, and its class id
  // must appear in the traced line.
  entries.basicServices[4] = &FailingGetter;
  objptr_t<HostServiceLocator> host;
  ::testing::internal::CaptureStdout();
  // Standard output is captured from before this call, since both lines are written while Start
  // runs. By the time the text is read, the failed host is already gone.
  const result_t r = HostServiceLocator::Start(trace, std::nullopt, std::nullopt, std::nullopt, host, entries);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, eBasicServicesInitFailed);
  EXPECT_EQ(host, nullptr);
  EXPECT_NE(out.find("Tillbrook Delivery "), std::string::npos) << out;
  // The traced result is the getter's own eNotImplemented, while Start returned only the general
  // code. The lower-case digits come from HexId.
  EXPECT_NE(out.find("Can't create basic service clsid=0x4f75655b, result 0x80000043 (Not implemented)"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace zyn::host
