// Peers' legacy object calls served by the running layer: its remote
// manager's legacy target, the layer's proxy records and public objects.
// The peer is a second set of records in this process (one core serves
// both) whose session calls go straight into the layer's served path, and
// the layer's calls back into the peer's dispatch.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testing/runtime_root_fixture.h"
#include "testing/tracers.h"
#include "zyn/legacy/api/remote_api.h"
#include "zyn/legacy/call_data/call_data.h"
#include "zyn/legacy/call_dispatch/call_dispatch.h"
#include "zyn/legacy/internal_calls/internal_client.h"
#include "zyn/legacy/proxies/invoke.h"
#include "zyn/legacy/proxies/test_echo_binding.h"
#include "zyn/legacy/proxies/layer_objects.h"
#include "zyn/legacy/proxies/object_invoke.h"
#include "zyn/legacy/proxies/proxy_peer.h"
#include "zyn/legacy/proxies/served_methods.h"
#include "zyn/legacy/proxies/testing/dispatch_peer.h"
#include "zyn/legacy/remote_api/remote_api_layer.h"
#include "zyn/legacy/remote_manager/remote_manager.h"
#include "zyn/remoting/connection_pair/connection_pair.h"

namespace zyn::legacy {
namespace {

using dvcore::DravelObject;
using dvcore::Entry;

constexpr uint32_t kLocalNumber = testing::TestCore::kNumberProperty;


using testing::DispatchBinding;
using testing::OwnerEnvironment;

// The peer's session to the layer: its calls are served by the layer's
// remote manager as calls of the layer's session `from`.
class IntoLayer final : public ObjectImpl<IDVSessionBinding> {
 public:
  explicit IntoLayer(DVSession* from) : m_from(from) {}
  void Destroy() noexcept override {}
  result_t SendServiceCall(DVSession*, uint16_t, range_t<const uint8_t> data,
                           std::vector<uint8_t>* out) noexcept override {
    ++calls;
    return LayerManager().ServeLegacyCall(m_from, nullptr, data, out);
  }
  int calls = 0;

 private:
  DVSession* m_from;
};

// A session whose every call finds it broken (the peer went away).
class BrokenBinding final : public ObjectImpl<IDVSessionBinding> {
 public:
  void Destroy() noexcept override {}
  result_t SendServiceCall(DVSession*, uint16_t, range_t<const uint8_t>, std::vector<uint8_t>*) noexcept override {
    ++calls;
    return eLegacySessionBroken;
  }
  std::atomic<int> calls{0};
};

class LayerServing : public zyn::testing::RuntimeRootTest {
 protected:
  // The start flags besides the fixture's own.
  virtual uint32_t MoreStartFlags() const { return 0; }
  void SetUp() override {
    RuntimeRootTest::SetUp();
    ASSERT_TRUE(m_core.Load(ZYN_DVCORE_FOLDER));
    m_root = m_core.root();
    ASSERT_TRUE(m_core.RegisterNumbered());
    m_create = m_core.create();

    // The layer: started, its core named, its root published.
    FillDravelRemoteApi(&m_api);
    // The layer keeps its tracer past the test (the records of a core it
    // named stay with it): one that is never freed.
    m_layerTracer.set_check(false);
    m_locator.objects[ITracer::uuid] = &m_layerTracer;
    const DravelInitContext context{{0, 0, 0}, &m_locator, 0};
    ASSERT_EQ(m_api.Get<DVInitializeFn>(kDVInitialize)(
                  m_address, kDVCallerSuppliesHost | kDVDoNotStartServer | MoreStartFlags(), &context),
              0u);
    m_started = true;
    SetLayerProxyCore({m_root, m_create, m_core.proxyTable(), m_core.proxyTable2()});
    LayerPublicObjects().AcceptSystemTables({m_root->system, m_core.proxyTable(), m_core.proxyTable2()});
    ASSERT_EQ(m_api.Get<DVRegisterObjectFn>(kDVRegisterObject)("qh_loader_remote_object", m_root), 0u);

    // The peer: its records and public objects over the same core.
    m_peerPublished.AcceptSystemTables({m_root->system, nullptr, nullptr});
    ASSERT_EQ(m_peerPublished.Add(m_root, nullptr), sOk);
    ProxyCore peerCore;
    peerCore.root = m_root;
    peerCore.createObject = m_create;
    m_peerRecords = std::make_unique<ProxyRecords>(peerCore, &m_toLayer, &m_peerPublished, nullptr, &m_peerLive);
    m_environment = std::make_unique<OwnerEnvironment>(&m_peerPublished, m_root, ServedRecordMethods());

    // The two sessions, each one's calls served by the other side.
    ASSERT_EQ(DVSession::Create(RemoteProcessAddress{}, "peer", &m_tracer, &m_layerSession), sOk);
    ASSERT_EQ(DVSession::Create(RemoteProcessAddress{}, "layer", &m_tracer, &m_peerSession), sOk);
    ASSERT_TRUE(m_layerSession->CompareExchangeState(0, 4));
    ASSERT_TRUE(m_peerSession->CompareExchangeState(0, 4));
    m_toLayerConnection = ConnectionRef::Create(m_peerSession.get(), reinterpret_cast<uintptr_t>(m_root));
    ASSERT_NE(m_toLayerConnection, nullptr);
    m_intoLayer = std::make_unique<IntoLayer>(m_layerSession.get());
    m_intoPeer = std::make_unique<DispatchBinding>(m_environment.get(),
                                            ServingContext{m_peerRecords.get(), &m_peerPublished, m_toLayerConnection});
    m_peerSession->SetBinding(m_intoLayer.get());
    m_layerSession->SetBinding(m_intoPeer.get());
  }
  void TearDown() override {
    if (m_layerSession) m_layerSession->SetBinding(nullptr);
    if (m_peerSession) m_peerSession->SetBinding(nullptr);
    if (m_started) {
      (void)m_api.Get<DVUnregisterObjectFn>(kDVUnregisterObject)(m_root);
      EXPECT_EQ(m_api.Get<DVDeinitializeFn>(kDVDeinitialize)(), 0u);
      EXPECT_EQ(LayerServedConnections(), 0u) << "the stop drops the served connections";
    }
    SetLayerProxyCore({});
    LayerPublicObjects().AcceptSystemTables({});
    m_peerRecords.reset();
    if (m_toLayerConnection != nullptr) {
      EXPECT_EQ(m_toLayerConnection->Release(), 0);
    }
    EXPECT_EQ(m_core.Unload(), dvcore::kOk);
    EndLayerProcessStateForTests();
    RuntimeRootTest::TearDown();
  }

  DravelObject* Local(uint32_t number) {
    DravelObject* object = m_core.NewNumbered(number);
    EXPECT_NE(object, nullptr);
    return object;
  }
  uint32_t Children(DravelObject* object) { return m_core.Children(object); }
  // A served call of the layer's session: the call data of `header` with
  // `records` ({type, value} each, 8-byte values).
  result_t Serve(const call_data::Header& header, std::vector<std::pair<uint32_t, uint64_t>> records,
                 std::vector<uint8_t>* reply) {
    call_data::CallDataWriter writer;
    call_data::Header h = header;
    h.records = static_cast<uint32_t>(records.size());
    EXPECT_EQ(writer.Begin(h), sOk);
    for (const auto& [type, value] : records) EXPECT_EQ(writer.AddRecord(type, &value, 8, nullptr), sOk);
    return LayerManager().ServeLegacyCall(m_layerSession.get(), nullptr, writer.data(), reply);
  }

  testing::TestCore m_core;
  DravelObject* m_root = nullptr;
  dvcore::CreateObjectFn m_create = nullptr;
  DravelRemoteApi m_api;
  remoting::TableLocator m_locator;
  bool m_started = false;
  const uint8_t m_address[16] = {0x44, 0x56, 0x2D, 0x73, 0x72, 0x76, 0x2D, 0x74, 0x65, 0x73, 0x74, 5, 4, 3, 2, 1};
  zyn::testing::CapturingTracer m_tracer;
  zyn::testing::CapturingTracer& m_layerTracer = *new zyn::testing::CapturingTracer;
  PublicObjectSet m_peerPublished;
  LiveObjectList m_peerLive;
  RemoteApiProxyPeer m_toLayer{nullptr};
  std::unique_ptr<ProxyRecords> m_peerRecords;
  std::unique_ptr<OwnerEnvironment> m_environment;
  objptr_t<DVSession> m_layerSession;
  objptr_t<DVSession> m_peerSession;
  ConnectionRef* m_toLayerConnection = nullptr;
  std::unique_ptr<IntoLayer> m_intoLayer;
  std::unique_ptr<DispatchBinding> m_intoPeer;
};

// A peer that names what the layer never published reaches nothing, and
// nothing is read there; a call that asks to run as its client is refused
// (the layer's target has no client to impersonate) (the addresses below are freed memory or plain data:
// asan reports any read).
TEST_F(LayerServing, APeerNamingWhatIsNotPublicIsRefusedWithNothingRead) {
  auto freed = std::make_unique<uint64_t[]>(4);
  const uint64_t gone = reinterpret_cast<uintptr_t>(freed.get());
  freed.reset();
  uint64_t plain[2] = {0x1111, 0x2222};
  EXPECT_EQ(m_api.Get<DVRegisterObjectFn>(kDVRegisterObject)("plain", plain), 0x80000046u) << "not of the core";
  const uint64_t data = reinterpret_cast<uintptr_t>(plain);
  const uint64_t root = reinterpret_cast<uintptr_t>(m_root);
  using call_data::kFlagRemoteApi;
  using call_data::kFlagSystem;
  const struct {
    const char* name;
    call_data::Header header;
    std::vector<std::pair<uint32_t, uint64_t>> records;
    result_t expected;
  } rows[] = {
      {"a system call on freed memory", {gone, kFlagSystem, dvcore::kSysGetNumberProperty}, {{4, kLocalNumber}},
       eLegacyCallRefused},
      {"a system call on plain data", {data, kFlagSystem, dvcore::kSysGetNumberProperty}, {{4, kLocalNumber}},
       eLegacyCallRefused},
      {"a remote API call aimed at plain data", {data, kFlagRemoteApi, 8}, {{5, root}}, eLegacyCallRefused},
      {"a proxy made under freed memory", {root, kFlagRemoteApi, 3}, {{5, gone}, {4, 1}}, eUnknownPublicObject},
      {"a stub record closed at plain data", {root, kFlagRemoteApi, 8}, {{5, data}}, eUnknownPublicObject},
      {"a proxy closed at freed memory", {root, kFlagRemoteApi, 7}, {{5, gone}}, eUnknownPublicObject},
      {"a method the table does not have", {root, kFlagRemoteApi, 19}, {}, eLegacyBadCall},
      {"a call asking to run as its client", {root, kFlagRemoteApi | call_data::kFlagImpersonate, 6}, {{30, data}},
       eAccessDenied},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> reply;
    EXPECT_EQ(Serve(row.header, row.records, &reply), row.expected);
  }
  EXPECT_EQ(plain[0], 0x1111u);
  EXPECT_EQ(plain[1], 0x2222u);
  EXPECT_EQ(LayerServedConnections(), 1u) << "one connection for the calling session";
  EXPECT_EQ(m_api.Get<DVStopServerFn>(kDVStopServer)(), 0u);
  EXPECT_EQ(LayerServedConnections(), 0u) << "the server's stop drops it";
}

// A peer's object reaches the layer as a proxy the peer has the layer make
// (method 3) under the layer's published root and counts (method 6); the
// layer reads the object through it (a call back into the peer); the peer's
// close of the proxy (method 7) disconnects it, and the layer's last release
// destroys it (a later request naming it reads nothing).
TEST_F(LayerServing, APeersObjectIsMadeAProxyReadAndClosedThroughTheServedPath) {
  DravelObject* local = Local(0x5A5A);
  ASSERT_NE(local, nullptr);
  const uint64_t handle = m_peerRecords->CreateProxyStub(m_toLayerConnection, local, false);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(m_intoLayer->calls, 1);
  DravelObject* record = m_peerRecords->FindStubRecord(local, m_toLayerConnection);
  ASSERT_NE(record, nullptr);

  std::shared_ptr<ProxyRecords> layerRecords = LayerProxyRecords();
  ASSERT_NE(layerRecords, nullptr);
  auto* proxy = reinterpret_cast<DravelObject*>(static_cast<uintptr_t>(handle));
  ASSERT_TRUE(layerRecords->IsProxy(proxy));
  EXPECT_EQ(ProxyRecords::ProxyDataOf(proxy)->firstHandle, reinterpret_cast<uintptr_t>(record));
  EXPECT_EQ(ProxyRecords::ProxyDataOf(proxy)->secondHandle, reinterpret_cast<uintptr_t>(local));
  EXPECT_EQ(ProxyRecords::ProxyDataOf(proxy)->parent, m_root);
  EXPECT_EQ(LayerServedConnections(), 1u);
  EXPECT_EQ(m_toLayer.AddStubReference(m_toLayerConnection, handle), sOk);
  EXPECT_EQ(layerRecords->ProxyCount(proxy), 1);

  // Read: the layer's call on its proxy runs on the peer's object.
  uint32_t value = 0;
  const uint32_t types[] = {4, 0x80000004u};
  const uint64_t values[] = {kLocalNumber, reinterpret_cast<uintptr_t>(&value)};
  EXPECT_EQ(InvokeObject(*layerRecords, proxy, call_data::kFlagSystem, dvcore::kSysGetNumberProperty, types, values,
                         &m_tracer),
            static_cast<result_t>(dvcore::kOk));
  EXPECT_EQ(value, 0x5A5Au);

  // Closed: the peer closes its stub record and has the layer close its
  // proxy (method 7), which the layer's last release then takes.
  m_peerRecords->CloseStubRecord(record, true);
  EXPECT_FALSE(m_peerLive.IsInValidateList(record));
  EXPECT_EQ(Children(local), 0u);
  EXPECT_EQ(m_toLayer.CloseProxy(m_toLayerConnection, handle), sOk);
  EXPECT_FALSE(layerRecords->IsConnected(proxy));
  EXPECT_EQ(layerRecords->ReleaseProxy(proxy), sOk);
  std::vector<uint8_t> reply;
  EXPECT_EQ(Serve({reinterpret_cast<uintptr_t>(m_root), call_data::kFlagRemoteApi, 6}, {{30, handle}}, &reply),
            eUnknownPublicObject)
      << "the proxy is gone";
}

// The server's stop runs the served connections down: the proxies a peer
// had the layer make are disconnected, and one nobody else counts goes;
// the peer is not called meanwhile.
TEST_F(LayerServing, TheServersStopRunsTheProxiesOfItsConnectionsDown) {
  const uint32_t before = Children(m_root);
  DravelObject* counted = Local(1);
  DravelObject* loose = Local(2);
  ASSERT_NE(m_peerRecords->CreateProxyStub(m_toLayerConnection, counted, true), 0u);
  ASSERT_NE(m_peerRecords->CreateProxyStub(m_toLayerConnection, loose, false), 0u);
  std::shared_ptr<ProxyRecords> layerRecords = LayerProxyRecords();
  ASSERT_NE(layerRecords, nullptr);
  auto* kept = reinterpret_cast<DravelObject*>(
      static_cast<uintptr_t>(ProxyRecords::StubDataOf(m_peerRecords->FindStubRecord(counted, m_toLayerConnection))->handle));
  ASSERT_TRUE(layerRecords->IsConnected(kept));
  EXPECT_EQ(Children(m_root), before + 4) << "two objects and the layer's two proxies";
  const int calls = m_intoLayer->calls;

  EXPECT_EQ(m_api.Get<DVStopServerFn>(kDVStopServer)(), 0u);
  EXPECT_FALSE(layerRecords->IsConnected(kept)) << "disconnected, still counted by its owner";
  EXPECT_EQ(Children(m_root), before + 3) << "the uncounted proxy went";
  EXPECT_EQ(m_intoLayer->calls, calls);
  EXPECT_EQ(LayerServedConnections(), 0u);
  EXPECT_EQ(layerRecords->ReleaseProxy(kept), sOk);
  EXPECT_EQ(Children(m_root), before + 2) << "the last release took the disconnected proxy";
  for (DravelObject* object : {counted, loose}) {
    m_peerRecords->CloseStubRecord(m_peerRecords->FindStubRecord(object, m_toLayerConnection), true);
  }
}

// Without a core named, the served record methods have no records: a
// peer's proxy request is refused before anything is made.
TEST_F(LayerServing, WithoutACoreTheRecordMethodsRefuse) {
  SetLayerProxyCore({});
  EXPECT_EQ(LayerProxyRecords(), nullptr);
  DravelObject* local = Local(1);
  EXPECT_EQ(m_peerRecords->CreateProxyStub(m_toLayerConnection, local, false), 0u);
  EXPECT_EQ(m_peerRecords->FindStubRecord(local, m_toLayerConnection), nullptr) << "the refused record went";
  SetLayerProxyCore({m_root, m_create, m_core.proxyTable(), m_core.proxyTable2()});
  EXPECT_NE(LayerProxyRecords(), nullptr);
}

// The remote manager's calls on a proxy whose session broke under them.
class LayerInvoke : public LayerServing {
 protected:
  // A proxy of the layer over a session of its own whose calls find it
  // broken; the session is known to the layer's server.
  void MakeBrokenProxy() {
    RemoteProcessAddress address;
    address.processId = 0x7FFF0001u;  // no such process: nothing reaches a real one
    ASSERT_EQ(DVSession::Create(address, "broken", &m_tracer, &m_broken), sOk);
    ASSERT_TRUE(m_broken->CompareExchangeState(0, 4));
    m_broken->SetBinding(&m_brokenBinding);
    LayerManager().AddSession(m_broken.get());
    m_brokenConnection = ConnectionRef::Create(m_broken.get(), reinterpret_cast<uintptr_t>(m_root));
    ASSERT_NE(m_brokenConnection, nullptr);
    std::shared_ptr<ProxyRecords> records = LayerProxyRecords();
    ASSERT_NE(records, nullptr);
    ASSERT_EQ(records->CreateProxyObject(m_brokenConnection, m_root, true, {kProxyInterface, 0x10, 0x20, 0}, &m_proxy),
              sOk);
  }
  void TearDown() override {
    if (m_proxy != nullptr) {
      if (std::shared_ptr<ProxyRecords> records = LayerProxyRecords()) records->CloseProxyCall(m_proxy, true);
    }
    if (m_brokenConnection != nullptr) {
      m_brokenConnection->Detach();
      EXPECT_EQ(m_brokenConnection->Release(), 0);
    }
    if (m_broken) {
      LayerManager().RemoveSession(m_broken->ownSessionId());
      m_broken->SetBinding(nullptr);
    }
    LayerServing::TearDown();
  }
  bool BrokenSessionKnown() {
    objptr_t<DVSession> found;
    return ZYN_SUCCEEDED(LayerManager().FindSessionById(m_broken->ownSessionId(), &found));
  }
  result_t ReadThroughProxy(uint32_t* value) {
    return LayerManager().InvokeV(m_proxy, call_data::kFlagSystem, dvcore::kSysGetNumberProperty, 4u, 0x80000004u, 0u,
                                  uint64_t{kLocalNumber}, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value)));
  }

  BrokenBinding m_brokenBinding;
  objptr_t<DVSession> m_broken;
  ConnectionRef* m_brokenConnection = nullptr;
  DravelObject* m_proxy = nullptr;
};

class LayerInvokeRunningDown : public LayerInvoke {
 protected:
  uint32_t MoreStartFlags() const override { return kStartOption1; }
};

// Invoke and InvokeV reach the peer through the proxy's session (a call on
// what is no proxy sends nothing); a broken session gives 0x80000240 and,
// without start option bit 26, is reported but not run down.
TEST_F(LayerInvoke, ABrokenConnectionIsReportedButNotRunDownWithoutTheOption) {
  MakeBrokenProxy();
  DravelObject* local = Local(7);
  uint32_t value = 0;
  const uint32_t types[] = {4, 0x80000004u};
  const uint64_t values[] = {kLocalNumber, reinterpret_cast<uintptr_t>(&value)};
  EXPECT_EQ(LayerManager().Invoke(local, call_data::kFlagSystem, dvcore::kSysGetNumberProperty, types, values),
            eLegacyNoConnection)
      << "a local object is no proxy";
  EXPECT_EQ(m_brokenBinding.calls.load(), 0);
  EXPECT_EQ(LayerManager().InvokeV(m_proxy, 0, 1, 4u, 4u, 4u, 4u, 4u, 4u, 4u, 4u, 4u, 4u, 4u, 0u), eInvalidArgument)
      << "an eleventh type word";
  EXPECT_EQ(m_brokenBinding.calls.load(), 0);

  EXPECT_EQ(ReadThroughProxy(&value), eLegacyNoConnection);
  EXPECT_EQ(m_brokenBinding.calls.load(), 1) << "the call went out";
  EXPECT_TRUE(BrokenSessionKnown()) << "not run down";
  EXPECT_FALSE(m_layerTracer.Contains("rmt\tConnection is broken"));
  EXPECT_FALSE(m_layerTracer.Contains("rmt\tConnection will be rundown in thread "));
}

// With start option bit 26 the broken connection is run down on a thread
// of its own, once; a connection locked when the call began is only traced.
TEST_F(LayerInvokeRunningDown, ABrokenConnectionIsRunDownOnAThreadOfItsOwn) {
  MakeBrokenProxy();
  uint32_t value = 0;
  ASSERT_TRUE(m_brokenConnection->Lock());
  EXPECT_EQ(ReadThroughProxy(&value), eLegacyNoConnection);
  m_brokenConnection->Unlock();
  EXPECT_TRUE(m_layerTracer.Contains("rmt\tConnection is broken but locked: connect "));
  EXPECT_FALSE(m_layerTracer.Contains("rmt\tConnection will be rundown in thread "));
  EXPECT_TRUE(BrokenSessionKnown());

  EXPECT_EQ(ReadThroughProxy(&value), eLegacyNoConnection);
  EXPECT_TRUE(m_layerTracer.Contains("rmt\tConnection is broken, connect "));
  EXPECT_TRUE(m_layerTracer.Contains("rmt\tConnection will be rundown in thread "));
  // The rundown runs on its own thread: wait for its end (no time is asserted).
  for (int i = 0; i < 2000 && (BrokenSessionKnown() || LayerManager().runningRundowns() != 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(BrokenSessionKnown()) << "the session was run down";
  EXPECT_FALSE(LayerProxyRecords()->IsConnected(m_proxy)) << "its proxy was disconnected";
  EXPECT_EQ(LayerManager().runningRundowns(), 0u);
}

// An object the core made for an interface registered for remoting is
// called through the connection its data begins with, at the handle after
// it, with flag bit 3; one whose data names no connection, and one of an
// interface not registered for remoting, are refused with nothing sent.
TEST_F(LayerServing, ObjectsOfRegisteredInterfacesAreCalledThroughTheConnectionInTheirData) {
  constexpr uint32_t kPlugin = 79;
  constexpr uint32_t kRegistered = 0x00000610u;
  constexpr uint32_t kNotRegistered = 0x00000611u;
  auto reg = dvcore::MethodEntry<dvcore::RegisterInterfaceFn>(m_root, dvcore::kMethodRegisterInterface);
  for (uint32_t iface : {kRegistered, kNotRegistered}) {
    ASSERT_EQ(reg(m_root, kPlugin, iface, nullptr, nullptr, 0, nullptr, 0, 56), dvcore::kOk);
  }
  const dvcore::Entry methods[3] = {};
  ASSERT_EQ(LayerManager().RegisterRemoteInterface(kRegistered, methods, sizeof methods, 0, nullptr), sOk);

  EchoBinding echo;
  objptr_t<DVSession> session;
  ASSERT_EQ(DVSession::Create(RemoteProcessAddress{}, "interface proxy", &m_tracer, &session), sOk);
  ASSERT_TRUE(session->CompareExchangeState(0, 4));
  session->SetBinding(&echo);
  ConnectionRef* connection = ConnectionRef::Create(session.get(), 0);
  ASSERT_NE(connection, nullptr);
  uint64_t notConnection[2] = {0x1234, 0x5678};
  auto make = [&](uint32_t iface, const void* first) {
    DravelObject* object = nullptr;
    EXPECT_EQ(m_create(m_root, iface, kPlugin, &object), dvcore::kOk);
    if (object == nullptr) return object;
    const uint64_t words[2] = {reinterpret_cast<uintptr_t>(first), 0xBEEF};
    std::memcpy(object->data, words, sizeof words);
    return object;
  };
  DravelObject* called = make(kRegistered, connection);
  DravelObject* noConnection = make(kRegistered, notConnection);
  DravelObject* notRegistered = make(kNotRegistered, connection);
  ASSERT_TRUE(called && noConnection && notRegistered);

  ASSERT_EQ(LayerManager().Invoke(called, 0, 2, {}, {}), sOk);
  ASSERT_EQ(echo.calls, 1);
  call_data::Header header;
  ASSERT_EQ(call_data::ReadHeader({echo.request.data(), echo.request.data() + echo.request.size()}, &header), sOk);
  EXPECT_EQ(header.target, 0xBEEFu);
  EXPECT_EQ(header.flags, call_data::kFlagPlain);
  EXPECT_EQ(header.method, 2u);
  EXPECT_EQ(connection->count(), 1) << "the call's count given back";

  for (DravelObject* refused : {noConnection, notRegistered}) {
    SCOPED_TRACE(refused == noConnection ? "no connection" : "not registered");
    EXPECT_EQ(LayerManager().Invoke(refused, 0, 2, {}, {}), eLegacyNoConnection);
  }
  EXPECT_EQ(echo.calls, 1) << "nothing sent";
  EXPECT_EQ(notConnection[0], 0x1234u);
  session->SetBinding(nullptr);
  EXPECT_EQ(connection->Release(), 0);
}

// The owner's side of remote API method 9 as a peer serves it: the object
// made under the target, put in the out slot for the dispatch to hand back
// as its stub record's handle (the proxy the owner has the caller make).
struct OwnerCreation {
  static inline dvcore::CreateObjectFn create = nullptr;
  static inline DravelObject* answer = nullptr;  // when set, given back in place of the made object
  static dvcore::legacy_result_t CreateUnder(uint64_t target, uint64_t outSlot, uint64_t iid, uint64_t plugin,
                                             uint64_t) {
    DravelObject* made = nullptr;
    const dvcore::legacy_result_t r = create(reinterpret_cast<DravelObject*>(static_cast<uintptr_t>(target)),
                                             static_cast<uint32_t>(iid), static_cast<uint32_t>(plugin), &made);
    if (dvcore::Failed(r)) return r;
    const uint64_t object = reinterpret_cast<uintptr_t>(answer != nullptr ? answer : made);
    std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(outSlot)), &object, sizeof object);
    return dvcore::kOk;
  }
};

// Entries 11 and 35 with a proxy parent: the object is created in the
// parent's process (method 9 on the parent's target there) and becomes a
// proxy here; a reply naming anything but a live proxy of the layer gives
// 0x80000240 and nothing.
TEST_F(LayerServing, AnObjectCreatedUnderAProxyIsMadeInItsOwnersProcess) {
  std::array<dvcore::Entry, kRemoteApiMethodCount> methods{};
  std::memcpy(methods.data(), ServedRecordMethods(), sizeof(dvcore::Entry) * kRemoteApiMethodCount);
  methods[9] = reinterpret_cast<dvcore::Entry>(&OwnerCreation::CreateUnder);
  OwnerCreation::create = m_create;
  OwnerCreation::answer = nullptr;
  OwnerEnvironment owner(&m_peerPublished, m_root, methods.data());
  owner.HandBackThrough(m_peerRecords.get(), m_toLayerConnection);
  DispatchBinding intoOwner(&owner, ServingContext{m_peerRecords.get(), &m_peerPublished, m_toLayerConnection});
  m_layerSession->SetBinding(&intoOwner);

  DravelObject* parentObject = Local(1);
  const uint64_t parentHandle = m_peerRecords->CreateProxyStub(m_toLayerConnection, parentObject, true);
  auto* parent = reinterpret_cast<DravelObject*>(static_cast<uintptr_t>(parentHandle));
  std::shared_ptr<ProxyRecords> layerRecords = LayerProxyRecords();
  ASSERT_TRUE(layerRecords->IsProxy(parent));

  std::vector<DravelObject*> records = {m_peerRecords->FindStubRecord(parentObject, m_toLayerConnection)};
  for (size_t entry : {kDVCallRootMethod19, kDVCallRemoteRootMethod19}) {
    SCOPED_TRACE(entry);
    const uint32_t before = Children(parentObject);
    void* made = nullptr;
    ASSERT_EQ(m_api.Get<DVCallRootMethodFn>(entry)(parent, &made, testing::TestCore::kNumberedInterface,
                                                   testing::TestCore::kNumberedPlugin, 0),
              0u);
    auto* proxy = static_cast<DravelObject*>(made);
    ASSERT_TRUE(layerRecords->IsProxy(proxy));
    EXPECT_EQ(Children(parentObject), before + 1) << "made under the parent in its owner";
    DravelObject* remote = reinterpret_cast<DravelObject*>(
        static_cast<uintptr_t>(ProxyRecords::ProxyDataOf(proxy)->secondHandle));
    EXPECT_TRUE(m_peerPublished.IsPublic(remote, nullptr));
    DravelObject* record = m_peerRecords->FindStubRecord(remote, m_toLayerConnection);
    ASSERT_NE(record, nullptr);
    records.push_back(record);
  }

  // A reply naming what is no proxy here: the owner hands back its root,
  // which stands for this process's root on the connection.
  OwnerCreation::answer = m_root;
  void* made = reinterpret_cast<void*>(1);
  EXPECT_EQ(m_api.Get<DVCallRootMethodFn>(kDVCallRootMethod19)(parent, &made, testing::TestCore::kNumberedInterface,
                                                              testing::TestCore::kNumberedPlugin, 0),
            0x80000240u);
  EXPECT_EQ(made, nullptr);
  m_layerSession->SetBinding(m_intoPeer.get());
  // The owner closes its stub records (the layer's proxies go with its stop).
  for (DravelObject* record : records) m_peerRecords->CloseStubRecord(record, true);
}

}  // namespace
}  // namespace zyn::legacy
