// The remote API's object and connection entries over a started layer whose
// proxy records work on the core stand-in.
#include "zyn/legacy/remote_api/object_entries.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/win/system/process.h"
#include "testing/runtime_root_fixture.h"
#include "testing/tracers.h"
#include "zyn/legacy/call_data/call_data.h"
#include "zyn/legacy/call_dispatch/call_dispatch.h"
#include "zyn/legacy/proxies/layer_objects.h"
#include "zyn/legacy/remote_api/internal/call_serving.h"
#include "zyn/legacy/proxies/testing/dispatch_peer.h"
#include "zyn/legacy/remote_api/remote_api_layer.h"
#include "zyn/legacy/rpc_procedures/server.h"
#include "zyn/legacy/sessions/session.h"
#include "zyn/remoting/connection_pair/connection_pair.h"

namespace zyn::legacy {
namespace {

using dvcore::DravelObject;

constexpr uint32_t kPlugin = 78;
constexpr uint32_t kIface = 0x00000500u;
constexpr uint32_t kPeerPid = 4242;

zyn::testing::CapturingTracer& SharedTracer() {
  static auto* tracer = new zyn::testing::CapturingTracer;
  return *tracer;
}

class ObjectEntries : public zyn::testing::RuntimeRootTest {
 protected:
  void SetUp() override {
    RuntimeRootTest::SetUp();
    ASSERT_TRUE(m_core.Load(ZYN_DVCORE_FOLDER, {kIface}));
    m_root = m_core.root();
    auto reg = dvcore::MethodEntry<dvcore::RegisterInterfaceFn>(m_root, dvcore::kMethodRegisterInterface);
    ASSERT_EQ(reg(m_root, kPlugin, kIface, nullptr, nullptr, 0, nullptr, 0, 16), dvcore::kOk);
    FillDravelRemoteApi(&m_api);
    m_locator.objects[ITracer::uuid] = &m_tracer;
    m_tracer.set_check(false);
  }
  void Start() {
    const DravelInitContext context{{0, 0, 0}, &m_locator, 0};
    ASSERT_EQ(m_api.Get<DVInitializeFn>(kDVInitialize)(m_address, kDVCallerSuppliesHost | kDVDoNotStartServer,
                                                       &context),
              0u);
    m_started = true;
    SetLayerProxyCore({m_root, m_core.create(), m_core.proxyTable(), m_core.proxyTable2()});
    LayerPublicObjects().AcceptSystemTables({m_root->system, m_core.proxyTable(), m_core.proxyTable2()});
  }
  void TearDown() override {
    if (m_connection != nullptr) m_connection->Detach();
    if (m_started) {
      EXPECT_EQ(m_api.Get<DVDeinitializeFn>(kDVDeinitialize)(), 0u);
    }
    SetLayerProxyCore({});
    LayerPublicObjects().AcceptSystemTables({});
    if (m_connection != nullptr) (void)m_connection->Release();
    EXPECT_EQ(m_core.Unload(), dvcore::kOk);
    EndLayerProcessStateForTests();
    RuntimeRootTest::TearDown();
  }
  DravelObject* Local() {
    DravelObject* object = nullptr;
    EXPECT_EQ(m_core.create()(m_root, kIface, kPlugin, &object), dvcore::kOk);
    return object;
  }
  // A proxy of the layer under its root for an object of process kPeerPid.
  DravelObject* Proxy() {
    RemoteProcessAddress peer;
    peer.processId = kPeerPid;
    EXPECT_EQ(DVSession::Create(peer, "peer", nullptr, &m_session), sOk);
    m_connection = ConnectionRef::Create(m_session.get(), 0);
    DravelObject* proxy = nullptr;
    EXPECT_EQ(LayerProxyRecords()->CreateProxyObject(m_connection, m_root, true, {kIface, 0x1111, 0x2222, 7}, &proxy),
              sOk);
    return proxy;
  }
  // Started with a public object of interface `iface` whose methods are
  // `methods`, and a calling session (m_caller).
  DravelObject* StartWithCallable(uint32_t iface, const dvcore::Entry* methods, uint32_t count, const char* name) {
    auto reg = dvcore::MethodEntry<dvcore::RegisterInterfaceFn>(m_root, dvcore::kMethodRegisterInterface);
    EXPECT_EQ(reg(m_root, kPlugin, iface, nullptr, methods, count, nullptr, 0, 16), dvcore::kOk);
    Start();
    DravelObject* object = nullptr;
    EXPECT_EQ(m_core.create()(m_root, iface, kPlugin, &object), dvcore::kOk);
    EXPECT_EQ(Entry<DVRegisterObjectFn>(kDVRegisterObject)(name, object), 0u);
    EXPECT_EQ(DVSession::Create(RemoteProcessAddress{}, "caller", nullptr, &m_caller), sOk);
    EXPECT_TRUE(m_caller->CompareExchangeState(0, 4));
    return object;
  }
  // The call data of interface method `method` on `object` with one number.
  static std::vector<uint8_t> CallData(DravelObject* object, uint32_t flags, uint32_t method, uint32_t iface,
                                       uint32_t value) {
    call_data::CallDataWriter writer;
    EXPECT_EQ(writer.Begin({reinterpret_cast<uintptr_t>(object), flags, method, 1, iface}), sOk);
    EXPECT_EQ(writer.AddRecord(4, &value, 4, nullptr), sOk);
    return std::vector<uint8_t>(writer.data().begin(), writer.data().end());
  }
  // What is no proxy of the layer: a local object, plain data, freed memory, null.
  static std::vector<void*> NotProxies(DravelObject* local, void* plain) {
    auto freed = std::make_unique<uint64_t[]>(8);
    volatile uintptr_t goneAddress = reinterpret_cast<uintptr_t>(freed.get());
    freed.reset();
    return {local, plain, reinterpret_cast<void*>(goneAddress), nullptr};
  }
  template <typename Fn>
  Fn Entry(size_t index) const {
    return m_api.Get<Fn>(index);
  }

  testing::TestCore m_core;
  DravelObject* m_root = nullptr;
  DravelRemoteApi m_api{};
  // The layer's records keep the tracer of a core once named, for the
  // process: one tracer for every test.
  zyn::testing::CapturingTracer& m_tracer = SharedTracer();
  remoting::TableLocator m_locator;
  bool m_started = false;
  objptr_t<DVSession> m_session;
  objptr_t<DVSession> m_caller;
  ConnectionRef* m_connection = nullptr;
  const uint8_t m_address[16] = {0x44, 0x56, 0x2D, 0x6F, 0x62, 0x6A, 0x2D, 0x74, 0x65, 0x73, 0x74, 9, 8, 7, 6, 5};
};

// Counting a proxy up and down leaves every count as it was; what is not in
// the live objects list (a local object, plain data, freed memory) is
// neither counted nor read.
TEST_F(ObjectEntries, ProxyCountsAndChecks) {
  const auto release = Entry<DVReleaseProxyFn>(kDVReleaseProxy);
  const auto addRef = Entry<DVAddRefProxyFn>(kDVAddRefProxy);
  const auto connected = Entry<DVCheckProxyConnectedFn>(kDVCheckProxyConnected);
  const auto owner = Entry<DVGetObjectProcessIdFn>(kDVGetObjectProcessId);
  uint64_t plain[2] = {0x1234, 0x5678};
  EXPECT_EQ(release(plain), 0x800000D0u) << "no records before the start";
  Start();
  DravelObject* proxy = Proxy();
  ASSERT_NE(proxy, nullptr);
  std::shared_ptr<ProxyRecords> records = LayerProxyRecords();
  const int32_t before = records->ProxyCount(proxy);
  const int32_t connectionBefore = m_connection->count();
  ASSERT_EQ(addRef(proxy), 0u);
  EXPECT_EQ(records->ProxyCount(proxy), before + 1);
  ASSERT_EQ(release(proxy), 0u);
  EXPECT_EQ(records->ProxyCount(proxy), before);
  EXPECT_EQ(m_connection->count(), connectionBefore);

  DravelObject* local = Local();
  for (void* object : NotProxies(local, plain)) {
    SCOPED_TRACE(object);
    EXPECT_EQ(addRef(object), 0x800000D0u);
    EXPECT_EQ(release(object), 0x800000D0u);
  }
  EXPECT_EQ(plain[0], 0x1234u);
  EXPECT_EQ(records->ProxyCount(proxy), before);

  // Connected or not; owned here or by the peer.
  EXPECT_EQ(connected(nullptr), 0x8000004Bu);
  EXPECT_EQ(connected(local), 0u) << "not a proxy";
  EXPECT_EQ(connected(plain), 0u) << "not a proxy, and not read";
  EXPECT_EQ(connected(proxy), 0u);
  uint32_t pid = 0;
  EXPECT_EQ(owner(proxy, &pid), 0u);
  EXPECT_EQ(pid, kPeerPid);
  EXPECT_EQ(owner(local, &pid), 0u);
  EXPECT_EQ(pid, win::GetCurrentProcessId());
  EXPECT_EQ(owner(local, nullptr), 0u);
  // The proxy's locator is its session's; this session has no ORPC
  // connection.
  objptr_t<IServiceLocator> locator;
  EXPECT_EQ(Entry<DVGetObjectServiceLocatorFn>(kDVGetObjectServiceLocator)(proxy, locator.Ref()), 0x80000240u);
  ASSERT_EQ(Entry<DVGetObjectServiceLocatorFn>(kDVGetObjectServiceLocator)(local, locator.Ref()), 0u);
  EXPECT_EQ(locator.get(), &m_locator) << "a local object: the layer's own locator";

  ASSERT_EQ(records->PeerCloseProxy(reinterpret_cast<uintptr_t>(proxy)), sOk);
  EXPECT_EQ(connected(plain), 0u);
}

// Entry 18 gives a live proxy the handle its calls go to and its value;
// any other object (local, plain data, freed memory) is left alone.
TEST_F(ObjectEntries, ProxyContextIsSetOnLiveProxiesOnly) {
  const auto setContext = Entry<DVSetProxyContextFn>(kDVSetProxyContext);
  ASSERT_NE(setContext, nullptr);
  uint64_t plain[8] = {0x1234, 0x5678};
  EXPECT_EQ(setContext(plain, 0x99, 3), 0u) << "no records before the start";
  Start();
  DravelObject* proxy = Proxy();
  ASSERT_NE(proxy, nullptr);
  ASSERT_EQ(setContext(proxy, 0xABCDEF0123ull, 0x42), 0u);
  const ProxyData* data = ProxyRecords::ProxyDataOf(proxy);
  EXPECT_EQ(data->secondHandle, 0xABCDEF0123ull);
  EXPECT_EQ(data->value, 0x42u);
  EXPECT_EQ(data->firstHandle, 0x1111u) << "the stub record's handle stays";
  ConnectionRef* connection = nullptr;
  uint64_t target = 0;
  ASSERT_TRUE(LayerProxyRecords()->ConnectionOf(proxy, &connection, &target));
  EXPECT_EQ(target, 0xABCDEF0123ull) << "its calls go there now";
  (void)connection->Release();

  DravelObject* local = Local();
  std::vector<uint8_t> localData(16);
  std::memcpy(localData.data(), local->data, localData.size());
  for (void* object : NotProxies(local, plain)) {
    SCOPED_TRACE(object);
    EXPECT_EQ(setContext(object, 0x77, 1), 0u);
  }
  EXPECT_EQ(plain[0], 0x1234u);
  EXPECT_EQ(plain[1], 0x5678u);
  EXPECT_EQ(std::memcmp(localData.data(), local->data, localData.size()), 0);
  EXPECT_EQ(data->secondHandle, 0xABCDEF0123ull);
}

// Roots and objects by process and name.
TEST_F(ObjectEntries, RootsAndObjectsByProcessAndName) {
  const auto rootOf = Entry<DVGetRootOfProcessFn>(kDVGetRootOfProcess);
  const auto objectProxy = Entry<DVGetObjectProxyFn>(kDVGetObjectProxy);
  void* found = nullptr;
  EXPECT_EQ(objectProxy(kAnyProcess, "published", &found), 0x8000006Au) << "before the start";
  Start();
  void* own = nullptr;
  ASSERT_EQ(Entry<DVGetRootFn>(kDVGetRoot)(&own), 0u);
  const struct {
    uint32_t pid;
    legacy_result_t result;
  } rows[] = {{0xFFFFFFFFu, 0x80000046u}, {0, 0}, {win::GetCurrentProcessId(), 0}, {kPeerPid, 0x8000004Bu}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pid);
    void* root = reinterpret_cast<void*>(1);
    EXPECT_EQ(rootOf(row.pid, &root), row.result);
    EXPECT_EQ(root, row.result == 0 ? own : nullptr);
  }

  EXPECT_EQ(objectProxy(kAnyProcess, nullptr, &found), 0x80000046u);
  EXPECT_EQ(objectProxy(kAnyProcess, "published", &found), 0x800000C5u) << "nobody publishes it";
  DravelObject* local = Local();
  ASSERT_EQ(Entry<DVRegisterObjectFn>(kDVRegisterObject)("published", local), 0u);
  for (uint32_t pid : {kAnyProcess, win::GetCurrentProcessId()}) {
    SCOPED_TRACE(pid);
    found = nullptr;
    EXPECT_EQ(objectProxy(pid, "published", &found), 0u);
    EXPECT_EQ(found, local);
  }
  EXPECT_TRUE(m_tracer.Contains("rmt\tretrieved local proxy for 'published'"));
  // No longer public (its name stays): skipped.
  ASSERT_TRUE(LayerPublicObjects().Remove(local, nullptr));
  EXPECT_EQ(objectProxy(kAnyProcess, "published", &found), 0x800000C5u);
  EXPECT_EQ(found, nullptr);
  EXPECT_TRUE(m_tracer.Contains("rmt\tlocal proxy for 'published' isn't public, skip"));
  EXPECT_EQ(Entry<DVUnregisterObjectFn>(kDVUnregisterObject)(local), 0u);
}

// Process state, addresses and connections of processes this layer knows.
TEST_F(ObjectEntries, ProcessStateAddressesAndConnections) {
  const auto state = Entry<DVGetProcessStateFn>(kDVGetProcessState);
  const auto add = Entry<DVAddConnectionAddressFn>(kDVAddConnectionAddress);
  uint32_t id = 0;
  EXPECT_EQ(add("peer-host", 4100, &id), 0x8000006Au) << "before the start";
  Start();
  uint32_t value = 0;
  EXPECT_EQ(state(0, &value), 0u);
  EXPECT_EQ(value, kDVProcessOwn);
  EXPECT_EQ(state(win::GetCurrentProcessId(), &value), 0u);
  EXPECT_EQ(value, kDVProcessOwn);
  EXPECT_EQ(state(kPeerPid, &value), 0x800000C5u) << "no session to it";
  EXPECT_EQ(state(kPeerPid, nullptr), 0x80000046u);

  ASSERT_EQ(add("peer-host", 4100, &id), 0u);
  EXPECT_GE(id, kConnectionAddressIdBase);
  uint32_t again = 0;
  ASSERT_EQ(add("peer-host", 4100, &again), 0u);
  EXPECT_EQ(again, id) << "the same address, the same id";
  EXPECT_EQ(add("a-host-name-longer-than-thirty-one-bytes", 1, &again), 0x80000046u);

  objptr_t<IObject> connection;
  EXPECT_EQ(Entry<DVGetProcessConnectionFn>(kDVGetProcessConnection)(kPeerPid, connection.Ref()), 0x8000004Cu);
  EXPECT_EQ(connection.get(), nullptr);
  EXPECT_EQ(Entry<DVConnectPublishersFn>(kDVConnectPublishers)("nobody-publishes-this"), 0u);
  EXPECT_EQ(Entry<DVConnectPublishersFn>(kDVConnectPublishers)(nullptr), 0x80000046u);
}

// Entry 24: process id 0 writes, in part, the identifier this process's
// server requires of requests not over local RPC; a recorded peer's id, the
// identifier requests to that peer carry; any other id changes nothing.
TEST_F(ObjectEntries, ProcessIdentifiers) {
  const auto set = Entry<DVSetProcessIdentifierFn>(kDVSetProcessIdentifier);
  const uint8_t data[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                            0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
  EXPECT_EQ(set(kConnectionAddressIdBase, data, 16), 0x8000004Cu) << "before the start: no records";
  Start();
  const auto own = [] {
    uint8_t now[16] = {};
    RpcGetRequestIdentifier(now);
    return std::vector<uint8_t>(now, now + 16);
  };
  std::vector<uint8_t> expected = own();
  EXPECT_EQ(set(0, data, 4), 0u);
  std::memcpy(expected.data(), data, 4);
  EXPECT_EQ(own(), expected) << "only the first four bytes change";

  uint32_t id = 0;
  ASSERT_EQ(Entry<DVAddConnectionAddressFn>(kDVAddConnectionAddress)("peer-host", 4100, &id), 0u);
  const auto record = [&] {
    const RemoteProcessAddress address = LayerConnections()->GetProcessAddress(id);
    return std::vector<uint8_t>(address.requestIdentifier, address.requestIdentifier + 16);
  };
  EXPECT_EQ(set(id, data, 16), 0u);
  EXPECT_EQ(record(), std::vector<uint8_t>(data, data + 16));
  const uint8_t other[16] = {0x5A, 0x5A, 0x5A, 0x5A};
  for (const uint32_t pid : {id + 1, kPeerPid, win::GetCurrentProcessId()}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(set(pid, other, 16), 0x8000004Cu);
    EXPECT_EQ(record(), std::vector<uint8_t>(data, data + 16));
    EXPECT_EQ(own(), expected);
  }
  EXPECT_EQ(set(0, nullptr, 4), 0x80000046u);
  EXPECT_EQ(own(), expected);
  RpcForgetRequestIdentifier();
}

// The switches and stored values: cross-session calls only where the own
// session is known; the authorisation data kept but never written to the
// trace; the products this process runs.
TEST_F(ObjectEntries, SwitchesStoredDataAndProducts) {
  Start();
  const auto cross = Entry<DVEnableCrossSessionCallsFn>(kDVEnableCrossSessionCalls);
  const uint32_t ownSession = SessionPolicy::OwnWindowsSessionId();
  SessionPolicy::SetOwnWindowsSessionId(kWindowsSessionUnknown);
  EXPECT_EQ(cross(false), 0x8000006Au);
  EXPECT_TRUE(SessionPolicy::CrossSessionCallsAllowed());
  SessionPolicy::SetOwnWindowsSessionId(1);
  EXPECT_EQ(cross(false), 0u);
  EXPECT_FALSE(SessionPolicy::CrossSessionCallsAllowed());
  EXPECT_TRUE(m_tracer.Contains("rmt\t*** Cross-session calls are disabled ***"));
  EXPECT_EQ(cross(true), 0u);
  EXPECT_TRUE(SessionPolicy::CrossSessionCallsAllowed());
  SessionPolicy::SetOwnWindowsSessionId(ownSession);

  ASSERT_EQ(Entry<DVSetAuthorizationDataFn>(kDVSetAuthorizationData)("user:s3cret"), 0u);
  EXPECT_EQ(LayerAuthorizationData(), "user:s3cret");
  EXPECT_TRUE(m_tracer.Contains("rmt\tauthorization data: \"<11 characters>\""));
  EXPECT_FALSE(m_tracer.Contains("s3cret"));

  const uint8_t product[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(Entry<DVRegisterProductFn>(kDVRegisterProduct)(nullptr, u"x"), 0x80000046u);
  ASSERT_EQ(Entry<DVRegisterProductFn>(kDVRegisterProduct)(product, u"Mail Scanner"), 0u);
  std::vector<DVRunningProduct> products;
  ASSERT_EQ(Entry<DVEnumProductsFn>(kDVEnumProducts)(&products), 0u);
  bool seen = false;
  for (const auto& p : products) seen |= std::memcmp(p.id, product, 16) == 0 && p.name == u"Mail Scanner";
  EXPECT_TRUE(seen);

  // Another product's objects are not reached from here; this product's are
  // as by entry 37.
  objptr_t<IZynOverDravelConnectionAccess> access;
  const auto forProduct = Entry<DVGetConnectionByObjectNameForProductFn>(kDVGetConnectionByObjectNameForProduct);
  EXPECT_EQ(forProduct(product, "qh_loader_remote_object", access.Ref()), 0x800000C5u);
  EXPECT_EQ(forProduct(m_address, "qh_loader_remote_object", access.Ref()), 0u);
  EXPECT_NE(access.get(), nullptr);

  EXPECT_EQ(Entry<DVSetServerEndpointFn>(kDVSetServerEndpoint)(0), 0x8000004Bu)
      << "the local endpoint the start made, tried once more: refused";
  EXPECT_EQ(Entry<DVSetImpersonationTokenFn>(kDVSetImpersonationToken)(nullptr), 0u);
}

// An interface method of a public object is served once its interface is
// registered for remoting, within its method count; before, or past the
// count, it is refused with nothing called.
legacy_result_t AddOne(uint64_t, uint64_t value) { return static_cast<legacy_result_t>(value + 1); }
legacy_result_t AddTwo(uint64_t, uint64_t value) { return static_cast<legacy_result_t>(value + 2); }

TEST_F(ObjectEntries, InterfaceMethodsAreServedOnceTheirCountIsRecorded) {
  // The layer keeps what is registered for remoting for the process's life:
  // each run of the test names an interface no run registered before.
  static uint32_t s_runs = 0;
  const uint32_t callIface = 0x00000600u + s_runs++;
  static const dvcore::Entry methods[] = {reinterpret_cast<dvcore::Entry>(&AddOne),
                                          reinterpret_cast<dvcore::Entry>(&AddTwo)};
  DravelObject* object = StartWithCallable(callIface, methods, 2, "callable");
  ASSERT_NE(object, nullptr);
  const auto call = [&](uint32_t method) {
    const std::vector<uint8_t> data = CallData(object, 0, method, callIface, 40);
    std::vector<uint8_t> reply;
    return LayerManager().ServeLegacyCall(m_caller.get(), nullptr, make_range(data.data(), data.size()), &reply);
  };
  EXPECT_EQ(call(1), eLegacyBadCall) << "not registered: the count is unknown";
  // The extended proxy's table: two methods, then the marker.
  const uint32_t table[] = {1, 0, 2, 0, kExtendedProxyMarker, 1, 0, 0};
  ASSERT_EQ(LayerManager().RegisterRemoteInterface(callIface, table, sizeof table, 0, nullptr), sOk);
  EXPECT_EQ(call(0), 41);
  EXPECT_EQ(call(1), 42);
  EXPECT_EQ(call(2), eLegacyBadCall) << "past the count";
  EXPECT_EQ(Entry<DVUnregisterObjectFn>(kDVUnregisterObject)(object), 0u);
}

// A served call that asks to run as its client does so through the call's
// impersonation: the method runs impersonating, the impersonation is
// reverted after it; a failed impersonation refuses the call before the
// method runs; without one the call is refused.
class FakeClient final : public transport::NestedCallImpersonation {
 public:
  ~FakeClient() { EndAll(); }
  result_t begin = sOk;
  int begun = 0;
  int ended = 0;

 private:
  result_t BeginImpersonation() noexcept override {
    ++begun;
    return begin;
  }
  void EndImpersonation() noexcept override { ++ended; }
};
FakeClient* g_client = nullptr;
legacy_result_t ClientDepth(uint64_t, uint64_t) { return g_client != nullptr ? 100 + g_client->depth() : 0; }

TEST_F(ObjectEntries, AServedCallAskingForItsClientRunsImpersonated) {
  constexpr uint32_t kClientIface = 0x00000700u;
  static const dvcore::Entry methods[] = {reinterpret_cast<dvcore::Entry>(&ClientDepth)};
  DravelObject* object = StartWithCallable(kClientIface, methods, 1, "as-client");
  ASSERT_NE(object, nullptr);
  const uint64_t table[1] = {0};
  ASSERT_EQ(LayerManager().RegisterRemoteInterface(kClientIface, table, sizeof table, 0, nullptr), sOk);
  LayerCallServing serving(LayerManager(), LayerPublicObjects());
  serving.SetCore({m_root, m_core.create(), m_core.proxyTable(), m_core.proxyTable2()});
  const auto call = [&](transport::ICallImpersonation* client) {
    const std::vector<uint8_t> data = CallData(object, call_data::kFlagImpersonate, 0, kClientIface, 0);
    std::vector<uint8_t> reply;
    return serving.Serve(m_caller.get(), client, make_range(data.data(), data.size()), &reply);
  };
  FakeClient client;
  g_client = &client;
  EXPECT_EQ(call(&client), 101) << "the method ran impersonating the client";
  EXPECT_EQ(client.begun, 1);
  EXPECT_EQ(client.ended, 1);
  EXPECT_EQ(client.depth(), 0u);
  client.begin = eAccessDenied;
  EXPECT_EQ(call(&client), eAccessDenied) << "refused, the method not run";
  EXPECT_EQ(client.begun, 2);
  EXPECT_EQ(client.ended, 1) << "nothing to revert";
  EXPECT_EQ(call(nullptr), eAccessDenied) << "no client to impersonate";
  g_client = nullptr;
  serving.DropAll();
  EXPECT_EQ(Entry<DVUnregisterObjectFn>(kDVUnregisterObject)(object), 0u);
}

}  // namespace
}  // namespace zyn::legacy
