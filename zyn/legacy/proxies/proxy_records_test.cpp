/*
 * Tests the bookkeeping behind remote objects: proxies that stand for a peer's objects, stub
 * records that stand for local objects passed to a peer, and the reference counts tying both to a
 * connection. A real core is loaded for each fixture test, while a recording fake takes the peer's
 * place, so the tests can compare object trees, counts and outgoing requests after every step. A
 * second fixture adds a session and sends calls through a proxy, first into an echoing binding,
 * then through a dispatch into a second set of records playing the owning side. Nearly every test
 * must end with its connections back at the creator's single count, because teardown checks the
 * last release.
 */
#include "zyn/legacy/proxies/proxy_records.h"
#include "zyn/legacy/proxies/object_invoke.h"
#include "zyn/legacy/proxies/proxy_peer.h"
#include "zyn/legacy/proxies/served_methods.h"
#include "zyn/legacy/proxies/test_echo_binding.h"
#include "zyn/legacy/proxies/testing/dispatch_peer.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/module/module.h"
#include "testing/tracers.h"
#include "zyn/legacy/call_data/call_data.h"
#include "zyn/legacy/call_dispatch/call_dispatch.h"
#include "zyn/legacy/internal_calls/internal_client.h"
#include "zyn/legacy/proxies/invoke.h"

namespace zyn::legacy {
namespace {

using dvcore::DravelObject;
using dvcore::Entry;
using dvcore::legacy_result_t;

constexpr uint32_t kLocalPlugin = 77;
constexpr uint32_t kLocalIface = 0x00000400u;
constexpr uint32_t kRemoteIface = 0x00000500u;  // registered for proxies
// Goes into the connection as the handle of the peer's root. It must come back as the parent of
// each new stub's proxy, as the target of the root proxy, and as the answer when a root object
// itself is passed.
constexpr uint64_t kRootHandle = 0x5151;
constexpr uint32_t kLocalNumber = 0x20401009u;  // a number kept in a local object's data


// The messages local objects received.
struct Messages {
  // Static, because the core calls Received as a plain function with no test object at hand. The
  // list therefore outlives a test, and SetUp clears it.
  static inline std::vector<std::pair<uint32_t, uint32_t>> seen;
  // Keeps the message class and the value behind the size pointer, or 0 when that pointer is null.
  // For a stub-closed message that value is the number of references that went, which is what the
  // forced close test compares.
  static legacy_result_t Received(DravelObject*, uint32_t messageClass, uint32_t, DravelObject*, DravelObject*,
                                  DravelObject*, const void*, const uint32_t* size) {
    seen.emplace_back(messageClass, size != nullptr ? *size : 0);
    return dvcore::kOk;
  }
  // The table has static storage so that it stays valid for as long as the core may use the
  // registration. Slots other than the message one stay null, and calling this again only stores
  // the same pointer again.
  static Entry* Table() {
    static Entry table[dvcore::kInternalTableEntries] = {};
    table[dvcore::kInternalMessageReceived] = reinterpret_cast<Entry>(&Received);
    return table;
  }
};

// The peer's side of the records' remote API calls, recorded.
class FakePeer final : public IProxyPeer {
 public:
  // The request is recorded before createResult is looked at, so a refused call still appears in
  // created. On refusal the caller's handle is left unwritten and nextHandle does not move.
  result_t CreateProxy(ConnectionRef*, uint64_t parentHandle, bool addRef, const StubDescription& description,
                       uint64_t* handle) noexcept override {
    created.push_back({parentHandle, addRef, description.object, description.record});
    if (ZYN_FAILED(createResult)) return createResult;
    *handle = nextHandle++;
    return sOk;
  }
  result_t AddStubReference(ConnectionRef*, uint64_t handle) noexcept override {
    addRefs.push_back(handle);
    return sOk;
  }
  result_t CloseProxy(ConnectionRef*, uint64_t handle) noexcept override {
    closedProxies.push_back(handle);
    return sOk;
  }
  result_t CloseStub(ConnectionRef*, uint64_t handle) noexcept override {
    closedStubs.push_back(handle);
    return sOk;
  }
  struct Create {
    uint64_t parent;
    bool addRef;
    uint64_t object;
    uint64_t record;
  };
  std::vector<Create> created;
  std::vector<uint64_t> addRefs, closedProxies, closedStubs;
  // A test sets this to a failure to play a peer that refuses the proxy.
  result_t createResult = sOk;
  // Handed out in order: the first stub of a test gets 0x700, the second 0x701. Several tests
  // compare against these values, so a different start breaks them.
  uint64_t nextHandle = 0x700;
};

class ProxyRecordsTest : public ::testing::Test {
 protected:
  // The order matters: the core must be loaded before its root can register the local interface,
  // and the tables must be accepted by m_published before objects are published through the
  // records. An ASSERT here leaves the rest of the setup undone, which is why TearDown checks the
  // connection for null.
  void SetUp() override {
    ASSERT_TRUE(m_core.Load(ZYN_DVCORE_FOLDER, {kRemoteIface}));
    m_root = m_core.root();
    auto reg = dvcore::MethodEntry<dvcore::RegisterInterfaceFn>(m_root, dvcore::kMethodRegisterInterface);
    // Static, so that the property array outlives SetUp along with the registration that was given
    // a pointer to it.
    static const dvcore::PropertyEntry properties[] = {{kLocalNumber, 0, 4, 1, nullptr, nullptr, {}}};
    ASSERT_EQ(reg(m_root, kLocalPlugin, kLocalIface, Messages::Table(), nullptr, 0, properties, 1, 16), dvcore::kOk);
    ProxyCore core;
    core.root = m_root;
    core.createObject = m_core.create();
    core.proxySystemTable = m_core.proxyTable();
    core.proxySystemTable2 = m_core.proxyTable2();
    // An object's system pointer can be the core's ordinary table or, once it has been passed to a
    // peer, the second proxy table. All three tables are accepted so that objects in each of these
    // states can be published.
    m_published.AcceptSystemTables({m_root->system, m_core.proxyTable(), m_core.proxyTable2()});
    // The records are given the addresses of the peer, the public set and the live list. TearDown
    // resets them first, while those members and the core still exist.
    m_records = std::make_unique<ProxyRecords>(core, &m_peer, &m_published, nullptr, &m_live);
    // A new connection starts with one count, the creator's. Each proxy and each stub record adds
    // one more while it exists, so the count shows what still hangs from the connection.
    m_connection = ConnectionRef::Create(nullptr, kRootHandle);
    ASSERT_NE(m_connection, nullptr);
    // Made by the core directly and not by the records, so it takes no count of the connection, is
    // not in the live list and does not pass as one of their proxies. It serves as a plain parent
    // to hang test proxies from.
    ASSERT_EQ(core.createObject(m_root, kRootProxyInterface, kLayerPluginId, &m_remoteRoot), dvcore::kOk);
    Messages::seen.clear();
  }
  void TearDown() override {
    // The records go before the core is unloaded, and before the connection's last count is
    // checked.
    m_records.reset();
    if (m_connection != nullptr) {
      // Zero here proves that the test balanced its counts: a proxy or stub record left behind
      // would still hold one and make this fail.
      EXPECT_EQ(m_connection->Release(), 0);
    }
    EXPECT_EQ(m_core.Unload(), dvcore::kOk);
  }

  // Fills the description from one number: handle 0x30 gives a first handle of 0x30 and a second
  // of 0x31, with 9 as the value. A failed creation is reported but does not stop the test, so
  // callers check the result for null before using it.
  DravelObject* Proxy(DravelObject* parent, bool owning, uint64_t handle, uint32_t iface = kRemoteIface) {
    DravelObject* proxy = nullptr;
    EXPECT_EQ(m_records->CreateProxyObject(m_connection, parent, owning, {iface, handle, handle + 1, 9}, &proxy), sOk);
    return proxy;
  }
  DravelObject* Local() {
    DravelObject* object = nullptr;
    EXPECT_EQ(dvcore::SystemEntry<dvcore::CreateObjectFn>(m_root, dvcore::kSysCreateObject)(m_root, kLocalIface,
                                                                                           kLocalPlugin, &object),
              dvcore::kOk);
    return object;
  }
  uint32_t Children(DravelObject* object) { return m_core.Children(object); }
  bool Implements(DravelObject* object, uint32_t iface) {
    return dvcore::SystemEntry<dvcore::ImplementsFn>(m_root, dvcore::kSysImplements)(object, iface) == dvcore::kTrue;
  }

  testing::TestCore m_core;
  DravelObject* m_root = nullptr;
  DravelObject* m_remoteRoot = nullptr;
  FakePeer m_peer;
  PublicObjectSet m_published;
  // ProxyCallTest declares a connection under the same name, which hides this list. Code in that
  // fixture has to write ProxyRecordsTest::m_live to reach it.
  LiveObjectList m_live;
  ConnectionRef* m_connection = nullptr;
  std::unique_ptr<ProxyRecords> m_records;
};

// Each new proxy adds one to the proxies above it, and an owning one also adds one to itself.
// Giving up a reference without closing undoes one step on the proxy and on those above it.
// Closing ends the link to the peer, and the object goes once its count is zero.
TEST_F(ProxyRecordsTest, AProxyCountsItsDescendantsAndTheConnectionCountsEveryProxy) {
  DravelObject* a = Proxy(m_remoteRoot, false, 0x10);
  DravelObject* b = Proxy(a, true, 0x20);
  DravelObject* c = Proxy(b, false, 0x30);
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(m_records->IsProxy(a));
  EXPECT_TRUE(Implements(a, kRemoteIface));
  EXPECT_TRUE(m_published.IsPublic(c, nullptr));
  EXPECT_EQ(m_records->ProxyCount(a), 2);  // b and c
  EXPECT_EQ(m_records->ProxyCount(b), 2);  // itself (owning) and c
  EXPECT_EQ(m_records->ProxyCount(c), 0);
  // One for the fixture and one for each of the three proxies, whatever their own counts are.
  EXPECT_EQ(m_connection->count(), 4);
  const ProxyData* data = ProxyRecords::ProxyDataOf(c);
  EXPECT_EQ(data->firstHandle, 0x30u);
  EXPECT_EQ(data->secondHandle, 0x31u);
  EXPECT_EQ(data->value, 9u);

  // Closing the leaf takes it away and one count off each proxy above it.
  m_records->CloseProxyCall(c, true);
  EXPECT_EQ(Children(b), 0u);
  EXPECT_EQ(m_records->ProxyCount(a), 1);
  EXPECT_EQ(m_records->ProxyCount(b), 1);
  EXPECT_EQ(m_connection->count(), 3);
  // Without close the proxy stays connected and its own count falls too.
  m_records->CloseProxyCall(b, false);
  EXPECT_EQ(m_records->ProxyCount(b), 0);
  EXPECT_EQ(m_records->ProxyCount(a), 0);
  // A first handle other than zero is the mark of a connected proxy. This one has no count left,
  // yet it stays until it is closed, because its peer still stands behind it.
  EXPECT_NE(ProxyRecords::ProxyDataOf(b)->firstHandle, 0u);
  EXPECT_EQ(Children(a), 1u);
  EXPECT_EQ(m_connection->count(), 3);
  // With its count at zero already, b goes at once, and a can then go the same way. In the
  // opposite order a would have been kept for b's sake.
  m_records->CloseProxyCall(b, true);
  m_records->CloseProxyCall(a, true);
  EXPECT_EQ(Children(m_remoteRoot), 0u);
  EXPECT_EQ(m_connection->count(), 1);
  EXPECT_EQ(m_published.size(), 0u);
  // A second close of a closed proxy's handle changes nothing: it is gone.
}

// Closing a proxy that others still count clears its first handle but keeps the object, since its
// children hang from it in the core's tree. When the last child goes, the walk upwards finds a
// parent that is disconnected and uncounted, and takes it too.
TEST_F(ProxyRecordsTest, ADisconnectedParentGoesWithItsLastChild) {
  DravelObject* a = Proxy(m_remoteRoot, false, 0x10);
  DravelObject* b = Proxy(a, false, 0x20);
  ASSERT_TRUE(a && b);
  m_records->CloseProxyCall(a, true);  // still counted by b: disconnected, kept
  EXPECT_EQ(Children(m_remoteRoot), 1u);
  EXPECT_EQ(ProxyRecords::ProxyDataOf(a)->firstHandle, 0u);
  EXPECT_EQ(m_records->ProxyCount(a), 1);
  m_records->CloseProxyCall(a, true);  // closed already: nothing more
  EXPECT_EQ(m_records->ProxyCount(a), 1);
  m_records->CloseProxyCall(b, true);
  EXPECT_EQ(Children(m_remoteRoot), 0u);
  EXPECT_EQ(m_connection->count(), 1);
}

// Only kRemoteIface was given to the core for proxies in SetUp, so 0x999 has no registration to
// build from. CreateProxyObject then falls back to kProxyInterface instead of failing.
TEST_F(ProxyRecordsTest, AnInterfaceNotRegisteredHereGivesAPlainProxy) {
  DravelObject* p = Proxy(m_remoteRoot, true, 0x10, 0x00000999u);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(Implements(p, kProxyInterface));
  EXPECT_EQ(m_records->ProxyCount(p), 1);
  // An owning proxy takes two steps to remove: the close cuts it from its peer, and a second call
  // without close drops the count it holds on itself. Many tests below repeat this pair, and
  // leaving out the second call keeps the object and its connection count.
  m_records->CloseProxyCall(p, true);  // count 1: disconnected, then the walk from the parent
  EXPECT_EQ(Children(m_remoteRoot), 1u);
  m_records->CloseProxyCall(p, false);  // the count it held itself
  EXPECT_EQ(Children(m_remoteRoot), 0u);
}

TEST_F(ProxyRecordsTest, CreateProxyObjectRefusesMissingArguments) {
  // Starts as a value that is not null, so the check below proves that the call clears the output
  // even when it refuses its arguments.
  DravelObject* out = reinterpret_cast<DravelObject*>(1);
  EXPECT_EQ(m_records->CreateProxyObject(nullptr, m_root, false, {}, &out), eInvalidArgument);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(m_records->CreateProxyObject(m_connection, nullptr, false, {}, &out), eInvalidArgument);
  // A description without the handle of the peer's record: such a proxy
  // would count as closed and keep its connection's count for good.
  EXPECT_EQ(m_records->CreateProxyObject(m_connection, m_root, true, {kProxyInterface, 0, 2, 0}, &out),
            eInvalidArgument);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(m_connection->count(), 1);
}

TEST_F(ProxyRecordsTest, AnObjectPassedTwiceOnOneConnectionKeepsItsStubHandle) {
  DravelObject* local = Local();
  ASSERT_NE(local, nullptr);
  // Kept for comparison, because passing an object to a peer replaces its system table pointer
  // with the second proxy table.
  const Entry* ownTable = local->system;
  // The first pass makes a record below the object, has the peer create a proxy and keeps the
  // handle it returns. The peer is told the addresses of both the object and the record, which it
  // will later send back as handles.
  const uint64_t first = m_records->CreateProxyStub(m_connection, local, false);
  EXPECT_EQ(first, 0x700u);
  ASSERT_EQ(m_peer.created.size(), 1u);
  EXPECT_EQ(m_peer.created[0].parent, kRootHandle);
  EXPECT_EQ(m_peer.created[0].object, reinterpret_cast<uintptr_t>(local));
  // Records are found by the pair of object and connection, so one object can carry several
  // records, one for each connection it was passed on.
  DravelObject* record = m_records->FindStubRecord(local, m_connection);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(m_peer.created[0].record, reinterpret_cast<uintptr_t>(record));
  EXPECT_EQ(local->system, m_core.proxyTable2());
  EXPECT_NE(local->system, ownTable);
  EXPECT_TRUE(m_published.IsPublic(local, nullptr));
  EXPECT_TRUE(m_published.IsPublic(record, nullptr));
  // The record holds one count of the connection however often the object is passed, which is why
  // this is still 2 after the repeated passes below.
  EXPECT_EQ(m_connection->count(), 2);

  // A repeated pass returns the stored handle and creates nothing at the peer. Only when a
  // reference is asked for does it count one on the record and tell the peer, so the two passes
  // with true send two add requests.
  EXPECT_EQ(m_records->CreateProxyStub(m_connection, local, false), first);
  EXPECT_TRUE(m_peer.addRefs.empty());
  EXPECT_EQ(m_records->CreateProxyStub(m_connection, local, true), first);
  EXPECT_EQ(m_records->CreateProxyStub(m_connection, local, true), first);
  EXPECT_EQ(m_peer.addRefs, (std::vector<uint64_t>{first, first}));
  EXPECT_EQ(m_peer.created.size(), 1u);
  // One from creating the record and one from each of the two passes with true; the repeated pass
  // with false added nothing.
  EXPECT_EQ(ProxyRecords::StubDataOf(record)->count, 3);
  EXPECT_EQ(m_connection->count(), 2);

  // Another connection gets a record of its own.
  ConnectionRef* other = ConnectionRef::Create(nullptr, 0x6161);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(m_records->CreateProxyStub(other, local, false), 0x701u);
  EXPECT_EQ(Children(local), 2u);
  // This record has to go before the Release that follows, as it holds a count of the other
  // connection and the result would otherwise be 1.
  m_records->CloseStubRecord(m_records->FindStubRecord(local, other), false);
  EXPECT_EQ(other->Release(), 0);

  // The counts go one by one; the last takes the record away.
  m_records->CloseStubRecord(record, false);
  m_records->CloseStubRecord(record, false);
  EXPECT_EQ(Children(local), 1u);
  m_records->CloseStubRecord(record, false);
  EXPECT_EQ(Children(local), 0u);
  EXPECT_FALSE(m_published.IsPublic(record, nullptr));
  EXPECT_EQ(m_connection->count(), 1);
  // Plain closes never notify the object, not even the one that removes the record. The message
  // belongs to the forced close tested next.
  EXPECT_TRUE(Messages::seen.empty());
}

// A forced close removes the record whatever its count is. The object gets one message for the
// whole record, with the dropped count as its data: one from the creation and one from the second
// pass make 2.
TEST_F(ProxyRecordsTest, AForcedStubCloseTellsTheObjectHowManyReferencesWent) {
  DravelObject* local = Local();
  ASSERT_NE(local, nullptr);
  ASSERT_NE(m_records->CreateProxyStub(m_connection, local, false), 0u);
  ASSERT_NE(m_records->CreateProxyStub(m_connection, local, true), 0u);
  m_records->CloseStubRecord(m_records->FindStubRecord(local, m_connection), true);
  EXPECT_EQ(Children(local), 0u);
  ASSERT_EQ(Messages::seen.size(), 1u);
  EXPECT_EQ(Messages::seen[0], std::make_pair(kMessageStubClosed, 2u));
  EXPECT_EQ(m_connection->count(), 1);
}

// When the peer refuses, all that was done for the new record has to be undone: the record below
// the object, the published entries, the replaced system table and the connection's count. The
// caller sees only handle 0.
TEST_F(ProxyRecordsTest, APeerThatRefusesTheProxyLeavesNoRecord) {
  DravelObject* local = Local();
  ASSERT_NE(local, nullptr);
  const Entry* ownTable = local->system;
  m_peer.createResult = eAccessDenied;
  EXPECT_EQ(m_records->CreateProxyStub(m_connection, local, true), 0u);
  EXPECT_EQ(Children(local), 0u);
  EXPECT_FALSE(m_published.IsPublic(local, nullptr));
  EXPECT_EQ(m_published.size(), 0u);
  EXPECT_EQ(local->system, ownTable);
  EXPECT_EQ(m_connection->count(), 1);
}

TEST_F(ProxyRecordsTest, StubHandlesOfRootsProxiesAndNull) {
  DravelObject* proxy = Proxy(m_remoteRoot, true, 0x44);
  ASSERT_NE(proxy, nullptr);
  ConnectionRef* other = ConnectionRef::Create(nullptr, 0x6161);
  ASSERT_NE(other, nullptr);
  struct Case {
    const char* name;
    ConnectionRef* connection;
    // Passing back something the peer already owns needs no stub record. A root turns into the
    // root handle of the connection it is sent on, and a proxy into its own first handle, here
    // 0x44. That handle means nothing on another connection, so the last case gives 0.
    DravelObject* object;
    uint64_t handle;
  } cases[] = {
      {"null", m_connection, nullptr, 0},
      {"root", m_connection, m_root, kRootHandle},
      {"remote root", other, m_remoteRoot, 0x6161},
      {"own proxy", m_connection, proxy, 0x44},
      {"proxy of another connection", other, proxy, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m_records->CreateProxyStub(c.connection, c.object, true), c.handle);
  }
  EXPECT_TRUE(m_peer.created.empty());
  // Passing the root is enough to publish it, so that the peer's calls on it can be accepted.
  EXPECT_TRUE(m_published.IsPublic(m_root, nullptr));
  // A connection that was run down makes no stub record.
  DravelObject* local = Local();
  // After the detach the connection is still a valid object with its count, but nothing new may be
  // hung from it. The request for a stub ends with 0 and leaves no record below the object.
  other->Detach();
  EXPECT_EQ(m_records->CreateProxyStub(other, local, false), 0u);
  EXPECT_EQ(Children(local), 0u);
  EXPECT_EQ(other->Release(), 0);
  m_records->CloseProxyCall(proxy, true);
  m_records->CloseProxyCall(proxy, false);
}

// CloseProxy and CloseStub each give back one count of the connection, whether or not the peer
// could be asked. The two Acquire calls supply these counts: 1 + 2 - 2 leaves the fixture's own.
TEST_F(ProxyRecordsTest, ThePeersRecordsAreClosedOnlyWhileConnected) {
  m_connection->Acquire();
  m_connection->Acquire();
  m_records->CloseProxy(m_connection, 0x11);
  EXPECT_EQ(m_peer.closedProxies, (std::vector<uint64_t>{0x11}));
  m_connection->Detach();
  // Detach makes Lock fail from here on, and that is what keeps the second close from reaching the
  // peer.
  EXPECT_FALSE(m_connection->Lock());
  m_records->CloseStub(m_connection, 0x22);
  EXPECT_TRUE(m_peer.closedStubs.empty());
  EXPECT_EQ(m_connection->count(), 1);
}

// A reference belongs to the proxy and to those above it, not to the connection. Taking one on b
// moves a and b from 1 to 2, while the connection stays at 3: the fixture and two proxies.
TEST_F(ProxyRecordsTest, ReferencesTakenAndDroppedMoveTheCountsButNotTheConnection) {
  DravelObject* a = Proxy(m_remoteRoot, false, 0x10);
  DravelObject* b = Proxy(a, true, 0x20);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(m_records->AddProxyReference(b), sOk);
  EXPECT_EQ(m_records->ProxyCount(b), 2);
  EXPECT_EQ(m_records->ProxyCount(a), 2);
  EXPECT_EQ(m_connection->count(), 3);
  // Neither root was made by CreateProxyObject, so there is no proxy data to count on, and both
  // are refused.
  EXPECT_EQ(m_records->AddProxyReference(m_root), eInvalidArgument);
  EXPECT_EQ(m_records->AddProxyReference(m_remoteRoot), eInvalidArgument);
  EXPECT_FALSE(m_records->IsConnected(m_root));
  EXPECT_TRUE(m_records->IsConnected(b));
  // Dropping more references than were taken leaves a connected proxy and
  // its connection alone.
  for (int i = 0; i < 3; ++i) m_records->CloseProxyCall(b, false);
  EXPECT_EQ(Children(a), 1u);
  EXPECT_EQ(m_connection->count(), 3);
  m_records->CloseProxyCall(b, true);
  EXPECT_EQ(Children(a), 0u);
  EXPECT_EQ(m_connection->count(), 2);
  m_records->CloseProxyCall(a, true);
  EXPECT_EQ(Children(m_remoteRoot), 0u);
  EXPECT_EQ(m_connection->count(), 1);
}

TEST_F(ProxyRecordsTest, ThreadsPassingOneObjectShareOneStubRecordAndBalanceTheCounts) {
  DravelObject* local = Local();
  DravelObject* a = Proxy(m_remoteRoot, false, 0x10);
  DravelObject* b = Proxy(a, false, 0x20);
  ASSERT_TRUE(local && a && b);
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::vector<std::thread> threads;
  // The threads only add up failures here, and the check runs on the main thread after the join.
  std::atomic<int> wrongHandles{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each round takes a reference on b and drops it again, so b must end at 0 and a at 1, the
      // one count b's existence gives it. The passes of the local object are not paired, so their
      // references pile up on one record.
      for (int i = 0; i < kRounds; ++i) {
        if (m_records->CreateProxyStub(m_connection, local, true) != 0x700u) wrongHandles.fetch_add(1);
        if (m_records->AddProxyReference(b) != sOk) wrongHandles.fetch_add(1);
        m_records->CloseProxyCall(b, false);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrongHandles.load(), 0);
  EXPECT_EQ(m_peer.created.size(), 1u);
  // One of the 4 * 50 = 200 passes creates the record and the other 199 each send an add request.
  // A lost update or a second record would change this number.
  EXPECT_EQ(m_peer.addRefs.size(), static_cast<size_t>(kThreads * kRounds - 1));
  EXPECT_EQ(Children(local), 1u);
  EXPECT_EQ(m_records->ProxyCount(b), 0);
  EXPECT_EQ(m_records->ProxyCount(a), 1);
  // Forced, because the rounds left many references on the record and a plain close would take off
  // only one.
  m_records->CloseStubRecord(m_records->FindStubRecord(local, m_connection), true);
  m_records->CloseProxyCall(b, true);
  m_records->CloseProxyCall(a, true);
  EXPECT_EQ(m_connection->count(), 1);
}

// The core destroys records the layer did not close (the object's user
// destroyed it, its parent went): the closing entries tell the other side.
TEST_F(ProxyRecordsTest, RecordsTheCoreDestroysAreClosedWithTheirPeer) {
  // Goes straight to the core's own entry, past the records, which then learn of it only through
  // the closing entries of the proxy and stub classes.
  auto destroy = [&](DravelObject* object) {
    return dvcore::SystemEntry<dvcore::DestroyObjectFn>(m_root, dvcore::kSysDestroyObject)(object);
  };
  std::vector<const void*> hooked;
  // The hook receives the address of each record the core ends, which lets the test see that the
  // closing entry ran for exactly the object expected.
  m_records->SetClosingHook([&](const void* object) { hooked.push_back(object); });

  // A connected proxy under a connected parent: the owner closes its stub
  // record (the proxy's first handle); the parent's count falls.
  DravelObject* parent = Proxy(m_remoteRoot, true, 0x10);
  DravelObject* child = Proxy(parent, false, 0x20);
  ASSERT_TRUE(parent && child);
  EXPECT_TRUE(m_live.IsInValidateList(child));
  EXPECT_EQ(m_records->ProxyCount(parent), 2);
  EXPECT_EQ(m_connection->count(), 3);
  // The connected child's first handle, 0x20, is sent to the peer so that it can close its stub
  // record. The parent drops from 2 to the count it holds itself, and the connection from 3 to 2.
  ASSERT_EQ(destroy(child), dvcore::kOk);
  EXPECT_EQ(m_peer.closedStubs, std::vector<uint64_t>{0x20});
  EXPECT_FALSE(m_live.IsInValidateList(child));
  EXPECT_FALSE(m_published.IsPublic(child, nullptr));
  EXPECT_EQ(m_records->ProxyCount(parent), 1);
  EXPECT_EQ(m_connection->count(), 2);
  EXPECT_EQ(hooked, std::vector<const void*>{child});

  // Below a parent that lost its handle (closed by its peer, still counted)
  // the owner is not asked: its records went with the parent's.
  DravelObject* orphan = Proxy(parent, false, 0x30);
  ASSERT_NE(orphan, nullptr);
  // The parent still has its own count and the orphan's, so this only disconnects it, and it stays
  // in the live list for the destroy below.
  m_records->CloseProxyCall(parent, true);
  ASSERT_TRUE(m_live.IsInValidateList(parent));
  m_peer.closedStubs.clear();
  ASSERT_EQ(destroy(parent), dvcore::kOk);  // the orphan first, then the parent
  EXPECT_TRUE(m_peer.closedStubs.empty());
  EXPECT_FALSE(m_live.IsInValidateList(orphan));
  EXPECT_FALSE(m_live.IsInValidateList(parent));
  EXPECT_EQ(m_connection->count(), 1);

  // A stub record whose object the core destroys: the peer closes its proxy.
  DravelObject* local = Local();
  const uint64_t handle = m_records->CreateProxyStub(m_connection, local, false);
  ASSERT_NE(handle, 0u);
  DravelObject* record = m_records->FindStubRecord(local, m_connection);
  ASSERT_TRUE(m_live.IsInValidateList(record));
  EXPECT_EQ(m_connection->count(), 2);
  hooked.clear();
  // The stub record is a child of the object, so it ends along with it. For a stub record the peer
  // holds a proxy, hence the request is CloseProxy with the handle the peer gave, not CloseStub.
  ASSERT_EQ(destroy(local), dvcore::kOk);
  EXPECT_EQ(m_peer.closedProxies, std::vector<uint64_t>{handle});
  EXPECT_FALSE(m_live.IsInValidateList(record));
  EXPECT_FALSE(m_published.IsPublic(record, nullptr));
  EXPECT_EQ(hooked, std::vector<const void*>{record});
  EXPECT_EQ(m_connection->count(), 1);

  // What the records close themselves is not closed twice by the core.
  DravelObject* closed = Proxy(m_remoteRoot, false, 0x40);
  // Cleared so that a request caused by the next close would show. Closing through the records
  // calls no peer by itself, and the core's closing entry must not add a call for a proxy that is
  // closed already.
  m_peer.closedStubs.clear();
  m_records->CloseProxyCall(closed, true);
  EXPECT_TRUE(m_peer.closedStubs.empty());
  EXPECT_EQ(Children(m_remoteRoot), 0u);
  EXPECT_EQ(m_connection->count(), 1);
}

// A connection's remote root proxy: one per connection, public and live,
// its calls going to the peer's root; the proxies under it count up to it
// only; it goes with the connection's rundown, and the core destroying it
// asks the peer to close nothing.
TEST_F(ProxyRecordsTest, AConnectionHasOneRemoteRootProxy) {
  DravelObject* root = nullptr;
  ASSERT_EQ(m_records->RootProxyOf(m_connection, &root), sOk);
  ASSERT_NE(root, nullptr);
  DravelObject* again = nullptr;
  ASSERT_EQ(m_records->RootProxyOf(m_connection, &again), sOk);
  EXPECT_EQ(again, root);
  EXPECT_TRUE(m_records->IsProxy(root));
  EXPECT_TRUE(Implements(root, kRootProxyInterface));
  EXPECT_TRUE(m_published.IsPublic(root, nullptr));
  EXPECT_TRUE(m_live.IsInValidateList(root));
  EXPECT_EQ(m_connection->count(), 2) << "counted once";
  ConnectionRef* connection = nullptr;
  uint64_t target = 0;
  // ConnectionOf hands the connection back with a count taken, which the Release below returns.
  // Without it the later checks of the connection's count would be one too high.
  ASSERT_TRUE(m_records->ConnectionOf(root, &connection, &target));
  EXPECT_EQ(target, kRootHandle);
  (void)connection->Release();
  // A remote root proxy that is passed back to its peer becomes the root handle, with no stub
  // record made.
  EXPECT_EQ(m_records->CreateProxyStub(m_connection, root, false), kRootHandle);

  DravelObject* child = Proxy(root, true, 0x10);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(m_records->ProxyCount(root), 0) << "counts stop below the remote root";
  // Accepted, but with no effect: the root proxy carries no count, and releasing it must neither
  // go below zero nor remove it, as only the connection decides how long it lives.
  EXPECT_EQ(m_records->ReleaseProxy(root), sOk);
  EXPECT_EQ(m_records->ProxyCount(root), 0);

  // The rundown takes it and what hangs from it (a child still counted goes
  // with it: the core ends what is below); the next one is new.
  const uint32_t before = Children(m_root);
  // Two closed: the root proxy and the child below it.
  EXPECT_EQ(m_records->RundownConnection(m_connection, nullptr), 2u);
  EXPECT_FALSE(m_live.IsInValidateList(root));
  EXPECT_FALSE(m_live.IsInValidateList(child));
  EXPECT_EQ(Children(m_root), before - 1);
  // The pointer is dangling by now. ReleaseProxy looks the address up in the live list first, so
  // it can answer with an error without touching the memory.
  EXPECT_EQ(m_records->ReleaseProxy(child), eUnknownPublicObject) << "gone, and not read";
  EXPECT_TRUE(m_peer.closedStubs.empty());
  DravelObject* next = nullptr;
  ASSERT_EQ(m_records->RootProxyOf(m_connection, &next), sOk);
  EXPECT_TRUE(m_live.IsInValidateList(next));
  // Destroyed by the core: no stub record of the peer stands for a root.
  ASSERT_EQ(dvcore::SystemEntry<dvcore::DestroyObjectFn>(m_root, dvcore::kSysDestroyObject)(next), dvcore::kOk);
  EXPECT_TRUE(m_peer.closedStubs.empty());
  EXPECT_EQ(m_connection->count(), 1) << "its count given back";

  DravelObject* none = nullptr;
  EXPECT_EQ(m_records->RootProxyOf(nullptr, &none), eInvalidArgument);
  // A connection whose peer never named a root handle has no target for a root proxy, so it gets
  // the same error as a detached one.
  ConnectionRef* rootless = ConnectionRef::Create(nullptr, 0);
  ASSERT_NE(rootless, nullptr);
  EXPECT_EQ(m_records->RootProxyOf(rootless, &none), eLegacyNoConnection) << "no root handle of the peer";
  EXPECT_EQ(rootless->Release(), 0);
  m_connection->Detach();
  EXPECT_EQ(m_records->RootProxyOf(m_connection, &none), eLegacyNoConnection);
  EXPECT_EQ(none, nullptr);
}

// Records that are gone are not reached by the core's closing entries.
TEST_F(ProxyRecordsTest, TheCoreOutlivesTheRecords) {
  DravelObject* proxy = Proxy(m_remoteRoot, true, 0x10);
  ASSERT_NE(proxy, nullptr);
  m_records.reset();
  EXPECT_EQ(dvcore::SystemEntry<dvcore::DestroyObjectFn>(m_root, dvcore::kSysDestroyObject)(proxy), dvcore::kOk);
  EXPECT_TRUE(m_peer.closedStubs.empty());
  // The proxy's count of the connection went with it unreleased.
  EXPECT_EQ(m_connection->Release(), 1);
  EXPECT_EQ(m_connection->Release(), 0);
  m_connection = nullptr;
}

// A peer names records by address, and such a number can be stale or made up. Each entry point
// first checks that the address is in the live list, then that the record is of the right kind,
// and answers with an error otherwise.
TEST_F(ProxyRecordsTest, APeerReachesOnlyLiveRecordsOfTheKindItNames) {
  DravelObject* proxy = Proxy(m_remoteRoot, true, 0x10);
  DravelObject* local = Local();
  ASSERT_TRUE(proxy && local);
  ASSERT_NE(m_records->CreateProxyStub(m_connection, local, false), 0u);
  DravelObject* record = m_records->FindStubRecord(local, m_connection);
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(ProxyRecordsTest::m_live.IsInValidateList(proxy));
  EXPECT_TRUE(m_live.IsInValidateList(record));
  EXPECT_FALSE(m_live.IsInValidateList(local));
  const auto handle = [](const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); };
  uint64_t notAnObject = 0;
  struct Case {
    const char* name;
    uint64_t handle;
  } refused[] = {
      {"null", 0},
      {"an address of no object", handle(&notAnObject)},
      {"a local object", handle(local)},
      {"the root", handle(m_root)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m_records->PeerAddReference(c.handle), eUnknownPublicObject);
    EXPECT_EQ(m_records->PeerCloseProxy(c.handle), eUnknownPublicObject);
    EXPECT_EQ(m_records->PeerCloseStub(c.handle), eUnknownPublicObject);
    EXPECT_EQ(m_records->ReleaseProxy(reinterpret_cast<const void*>(static_cast<uintptr_t>(c.handle))),
              eUnknownPublicObject);
  }
  // The wrong kind: a stub record is no proxy, a proxy no stub record.
  EXPECT_EQ(m_records->PeerCloseProxy(handle(record)), eUnknownPublicObject);
  EXPECT_EQ(m_records->PeerCloseStub(handle(proxy)), eUnknownPublicObject);

  EXPECT_EQ(m_records->PeerAddReference(handle(proxy)), sOk);
  EXPECT_EQ(m_records->ProxyCount(proxy), 2);
  EXPECT_EQ(m_records->ReleaseProxy(proxy), sOk);
  EXPECT_EQ(m_records->ProxyCount(proxy), 1);
  // One close is enough here because the object was passed only once. The address leaves the live
  // list together with the record, which is why the same request fails when it is repeated.
  EXPECT_EQ(m_records->PeerCloseStub(handle(record)), sOk);
  EXPECT_EQ(Children(local), 0u);
  EXPECT_FALSE(m_live.IsInValidateList(record));
  EXPECT_EQ(m_records->PeerCloseStub(handle(record)), eUnknownPublicObject);  // gone: not read again
  EXPECT_EQ(m_records->PeerCloseProxy(handle(proxy)), sOk);                   // disconnected, its own count left
  EXPECT_EQ(m_records->ReleaseProxy(proxy), sOk);
  EXPECT_FALSE(ProxyRecordsTest::m_live.IsInValidateList(proxy));
  EXPECT_EQ(m_records->PeerCloseProxy(handle(proxy)), eUnknownPublicObject);
  // Empty although the fixture's remote root still exists, because only what the records create is
  // entered in the list.
  EXPECT_EQ(m_live.size(), 0u);
  EXPECT_EQ(m_connection->count(), 1);
}

class ProxyCallTest : public ProxyRecordsTest {
 protected:
  void SetUp() override {
    ProxyRecordsTest::SetUp();
    RemoteProcessAddress address;
    ASSERT_EQ(DVSession::Create(address, "peer", &m_tracer, &m_session), sOk);
    ASSERT_TRUE(m_session->CompareExchangeState(0, 4));
    // The header takes 24 bytes and a record's value starts 24 bytes into the record, so the first
    // value is at 48. The binding overwrites that place in the echoed reply.
    m_binding.patchAt = 48;  // the first record's value
    m_session->SetBinding(&m_binding);
    // Separate from the fixture's other connection, which has no session and so cannot carry
    // calls. With m_proxy on it the count is 2, the number several tests expect once a call has
    // ended.
    m_live = ConnectionRef::Create(m_session.get(), kRootHandle);
    ASSERT_NE(m_live, nullptr);
    // The first handle, 0x10, names the peer's stub record and is used for closing; the second,
    // 0x11, names the object and is the target of calls.
    ASSERT_EQ(m_records->CreateProxyObject(m_live, m_remoteRoot, true, {kRemoteIface, 0x10, 0x11, 0}, &m_proxy), sOk);
  }
  // The proxy has to go first, as it holds a count of m_live and needs the records that the base
  // TearDown resets. It is an owning proxy, hence the two calls.
  void TearDown() override {
    m_records->CloseProxyCall(m_proxy, true);
    m_records->CloseProxyCall(m_proxy, false);
    EXPECT_EQ(m_live->Release(), 0);
    m_session->SetBinding(nullptr);
    ProxyRecordsTest::TearDown();
  }

  // Property kLocalNumber of the object behind `proxy`, read through it.
  result_t ReadNumber(DravelObject* proxy, uint32_t* value) {
    // The top bit marks an output: 0x80000004 is type 4 whose value is an address to write the
    // result to, while the plain 4 carries the property number itself.
    const uint32_t types[] = {4, 0x80000004u};
    const uint64_t values[] = {kLocalNumber, reinterpret_cast<uintptr_t>(value)};
    return InvokeObject(*m_records, proxy, call_data::kFlagSystem, dvcore::kSysGetNumberProperty, types, values,
                        &m_tracer);
  }
  // The core as an owning side without proxy tables uses it.
  ProxyCore PlainCore() const {
    ProxyCore core;
    core.root = m_root;
    core.createObject = dvcore::SystemEntry<dvcore::CreateObjectFn>(m_root, dvcore::kSysCreateObject);
    return core;
  }

  zyn::testing::CapturingTracer m_tracer;
  EchoBinding m_binding;
  objptr_t<DVSession> m_session;
  ConnectionRef* m_live = nullptr;
  DravelObject* m_proxy = nullptr;
};

TEST_F(ProxyCallTest, ACallOnAProxyGoesToItsTargetWithObjectsAsStubHandles) {
  DravelObject* local = Local();
  ASSERT_NE(local, nullptr);
  uint32_t out = 0;
  // Type 50 carries an object. Its pointer has no meaning for the peer, so InvokeObject passes the
  // object on the proxy's connection and sends the resulting stub handle in its place.
  const uint32_t types[] = {0x80000004u, 50};
  const uint64_t values[] = {reinterpret_cast<uintptr_t>(&out), reinterpret_cast<uintptr_t>(local)};
  ASSERT_EQ(InvokeObject(*m_records, m_proxy, 0, 7, types, values, &m_tracer), sOk);
  EXPECT_EQ(m_binding.calls, 1);
  EXPECT_EQ(m_binding.lastType, kCallLegacyObject);
  EXPECT_EQ(out, 42u);  // written back through the request's own record
  call_data::Header h;
  ASSERT_EQ(call_data::ReadHeader(make_range(m_binding.request.data(), m_binding.request.size()), &h), 0);
  EXPECT_EQ(h.target, 0x11u);  // the second handle
  EXPECT_EQ(h.method, 7u);
  EXPECT_EQ(h.records, 2u);
  // The second record (24 + 4 + 31 bytes in) carries the stub handle.
  uint64_t handle = 0;
  // The second record starts at 24 + 35 = 59 and its value 24 bytes later, at 83. With 8 bytes for
  // the handle, the request must be at least 91 bytes long.
  ASSERT_GE(m_binding.request.size(), 59u + 24 + 8);
  std::memcpy(&handle, m_binding.request.data() + 59 + 24, 8);
  EXPECT_EQ(handle, 0x700u);
  ASSERT_EQ(m_peer.created.size(), 1u);
  EXPECT_EQ(m_peer.created[0].object, reinterpret_cast<uintptr_t>(local));
  // The record made for the argument holds a count of m_live, and TearDown expects that connection
  // to reach zero.
  m_records->CloseStubRecord(m_records->FindStubRecord(local, m_live), true);
}

// The permission is checked before the arguments are turned into handles. Otherwise a refused call
// would still leave a stub record here and a proxy at the peer.
TEST_F(ProxyCallTest, ASessionThatRefusesLegacyCallsSendsNothing) {
  m_session->SetLegacyCallPermission(kLegacyCallsRefused);
  DravelObject* local = Local();
  const uint32_t types[] = {50};
  const uint64_t values[] = {reinterpret_cast<uintptr_t>(local)};
  EXPECT_EQ(InvokeObject(*m_records, m_proxy, call_data::kFlagSystem, 20, types, values, &m_tracer), eAccessDenied);
  EXPECT_EQ(m_binding.calls, 0);
  EXPECT_TRUE(m_peer.created.empty());  // no stub record made for a call that never went
  EXPECT_TRUE(m_tracer.Contains("rmt\tConnection policy: outgoing dravel call rejected, "));
  EXPECT_EQ(m_live->count(), 2);
}

TEST_F(ProxyCallTest, NoCallWithoutAProxyOrItsConnection) {
  struct Case {
    const char* name;
    // A function instead of a ready pointer, so that each object is created only when its case
    // runs.
    std::function<DravelObject*()> object;
  } cases[] = {
      {"null", [] { return static_cast<DravelObject*>(nullptr); }},
      {"a local object", [this] { return Local(); }},
      {"the root", [this] { return m_root; }},
      {"a proxy closed already", [this] { return Proxy(m_remoteRoot, true, 0x40); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DravelObject* object = c.object();
    // Asked for each case, so IsProxy has to give an answer for null and for ordinary objects too.
    if (m_records->IsProxy(object)) {
      m_records->CloseProxyCall(object, true);  // disconnected, kept by its own count
    }
    EXPECT_EQ(InvokeObject(*m_records, object, call_data::kFlagSystem, 20, {}, {}, &m_tracer), eLegacyNoConnection);
    if (m_records->IsProxy(object)) m_records->CloseProxyCall(object, false);
  }
  // A connection that was run down.
  m_live->Detach();
  EXPECT_EQ(InvokeObject(*m_records, m_proxy, call_data::kFlagSystem, 20, {}, {}, &m_tracer), eLegacyNoConnection);
  EXPECT_EQ(m_binding.calls, 0);
  EXPECT_EQ(m_live->count(), 2);
}

TEST_F(ProxyCallTest, TheRecordsRequestsGoToThePeersRootAsRemoteApiMethods) {
  RemoteApiProxyPeer peer(&m_tracer);
  StubDescription description;
  description.object = 0x1111;
  description.record = 0x2222;
  description.interfaceProperty = 7;
  // The out handle is the fourth record's value: 24 + (8 + 31) + (4 + 31) + (32 + 31) + 24 bytes in.
  m_binding.patchAt = 185;
  m_binding.patch = 0x9999;
  m_binding.patchSize = 8;
  uint64_t handle = 0;
  ASSERT_EQ(peer.CreateProxy(m_live, 0x4444, true, description, &handle), sOk);
  EXPECT_EQ(handle, 0x9999u);
  call_data::Header h;
  ASSERT_EQ(call_data::ReadHeader(make_range(m_binding.request.data(), m_binding.request.size()), &h), 0);
  EXPECT_EQ(h.target, kRootHandle);
  EXPECT_EQ(h.flags, call_data::kFlagRemoteApi);
  EXPECT_EQ(h.method, kMethodCreateProxy);
  EXPECT_EQ(h.records, 4u);
  // The description is the third record's value, at 98 + 24 = 122, and is sent as its 32 raw
  // bytes. Its layout is therefore part of the protocol, and changing the struct breaks this
  // comparison.
  ASSERT_GE(m_binding.request.size(), 122u + 32);
  EXPECT_EQ(std::memcmp(m_binding.request.data() + 122, &description, 32), 0);
  // A reply without a handle makes no record.
  m_binding.patch = 0;
  // The call itself succeeds, but handle 0 could never be called or closed, so CreateProxy turns
  // it into a failure.
  EXPECT_EQ(peer.CreateProxy(m_live, 0x4444, false, description, &handle), eLegacyNoConnection);

  m_binding.patchReply = false;  // the reply as sent
  // The three requests have the same form, one handle as the only record, and differ in the method
  // number. One loop over member pointers therefore covers them.
  struct Case {
    const char* name;
    result_t (RemoteApiProxyPeer::*send)(ConnectionRef*, uint64_t) noexcept;
    uint32_t method;
  } cases[] = {
      {"add reference", &RemoteApiProxyPeer::AddStubReference, kMethodAddReference},
      {"close proxy", &RemoteApiProxyPeer::CloseProxy, kMethodCloseProxy},
      {"close stub", &RemoteApiProxyPeer::CloseStub, kMethodCloseStub},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ((peer.*c.send)(m_live, 0xABCD), sOk);
    ASSERT_EQ(call_data::ReadHeader(make_range(m_binding.request.data(), m_binding.request.size()), &h), 0);
    EXPECT_EQ(h.method, c.method);
    EXPECT_EQ(h.records, 1u);
    uint64_t sent = 0;
    std::memcpy(&sent, m_binding.request.data() + 48, 8);
    EXPECT_EQ(sent, 0xABCDu);
  }
  // Neither of the next two requests may reach the binding. The permission is still refused when
  // the connection is detached, and the second error shows that the missing connection is reported
  // first.
  const int sentSoFar = m_binding.calls;
  m_session->SetLegacyCallPermission(kLegacyCallsRefused);
  EXPECT_EQ(peer.CloseStub(m_live, 0xABCD), eAccessDenied);
  m_live->Detach();
  EXPECT_EQ(peer.CloseProxy(m_live, 0xABCD), eLegacyNoConnection);
  EXPECT_EQ(m_binding.calls, sentSoFar);
}

using testing::DispatchBinding;
using testing::OwnerEnvironment;

// Both sides live in one process and share one core, so a handle that crosses over is an address
// valid on either side. What keeps them apart is that each has its own records, public set, live
// list and connection.
TEST_F(ProxyCallTest, AnObjectIsCalledThroughItsProxyAcrossTheDispatch) {
  // The owning side: its own records, public objects and live list.
  PublicObjectSet ownerPublished;
  ownerPublished.AcceptSystemTables({m_root->system, nullptr, nullptr});
  LiveObjectList ownerLive;
  FakePeer toUser;
  ProxyRecords owner(PlainCore(), &toUser, &ownerPublished, nullptr, &ownerLive);
  ConnectionRef* toUserConnection = ConnectionRef::Create(nullptr, 0x6161);
  ASSERT_NE(toUserConnection, nullptr);
  DravelObject* local = Local();
  ASSERT_NE(local, nullptr);
  ASSERT_EQ(dvcore::SystemEntry<dvcore::SetNumberPropertyFn>(m_root, dvcore::kSysSetNumberProperty)(local, kLocalNumber,
                                                                                                   0x1234u),
            dvcore::kOk);
  // Passing the object is what publishes it on the owner's side. The handle from toUser is not
  // needed, because the test builds the using side's proxy by hand from the recorded request.
  ASSERT_NE(owner.CreateProxyStub(toUserConnection, local, false), 0u);
  ASSERT_EQ(toUser.created.size(), 1u);
  DravelObject* record = owner.FindStubRecord(local, toUserConnection);
  ASSERT_NE(record, nullptr);

  // The using side: a proxy for the object, as the peer's description names it.
  OwnerEnvironment environment(&ownerPublished, m_root);
  DispatchBinding binding(&environment);
  // Calls on m_live now run through the owner's dispatch, which looks the target up in
  // ownerPublished before it calls the object.
  m_session->SetBinding(&binding);
  DravelObject* proxy = nullptr;
  ASSERT_EQ(m_records->CreateProxyObject(m_live, m_remoteRoot, true,
                                         {kRemoteIface, toUser.created[0].record, toUser.created[0].object, 0}, &proxy),
            sOk);
  uint32_t value = 0;
  EXPECT_EQ(ReadNumber(proxy, &value), static_cast<result_t>(dvcore::kOk));
  EXPECT_EQ(value, 0x1234u);

  // A proxy naming an object the owner never made public reaches nothing.
  DravelObject* hidden = Local();
  DravelObject* stray = nullptr;
  ASSERT_EQ(m_records->CreateProxyObject(m_live, m_remoteRoot, true,
                                         {kRemoteIface, 1, reinterpret_cast<uintptr_t>(hidden), 0}, &stray),
            sOk);
  value = 0;
  EXPECT_EQ(ReadNumber(stray, &value), eLegacyCallRefused);
  EXPECT_EQ(value, 0u);

  for (DravelObject* p : {proxy, stray}) {
    m_records->CloseProxyCall(p, true);
    m_records->CloseProxyCall(p, false);
  }
  // The session outlives the local binding, so the fixture's binding is put back before this one
  // goes out of scope.
  m_session->SetBinding(&m_binding);
  owner.CloseStubRecord(record, true);
  EXPECT_EQ(toUserConnection->Release(), 0);
}

// The full round trip: each side reaches the other through a session bound to the other's
// dispatch, and the records' requests are carried out by the served methods instead of a fake.
TEST_F(ProxyCallTest, AStubRecordsProxyIsMadeUsedAndClosedOverTheRemoteApi) {
  // The owning side: records whose peer is the using side's served methods.
  PublicObjectSet ownerPublished;
  ownerPublished.AcceptSystemTables({m_root->system, nullptr, nullptr});
  LiveObjectList ownerLive;
  RemoteApiProxyPeer toUser(&m_tracer);
  ProxyRecords owner(PlainCore(), &toUser, &ownerPublished, nullptr, &ownerLive);
  // The using side's root stands for it on the owner's connection.
  ASSERT_EQ(m_published.Add(m_root, nullptr), sOk);
  OwnerEnvironment userEnvironment(&m_published, m_root, ServedRecordMethods());
  OwnerEnvironment ownerEnvironment(&ownerPublished, m_root, ServedRecordMethods());
  objptr_t<DVSession> ownerSession;
  ASSERT_EQ(DVSession::Create(RemoteProcessAddress{}, "user", &m_tracer, &ownerSession), sOk);
  ASSERT_TRUE(ownerSession->CompareExchangeState(0, 4));
  ConnectionRef* toUserConnection = ConnectionRef::Create(ownerSession.get(), reinterpret_cast<uintptr_t>(m_root));
  ASSERT_NE(toUserConnection, nullptr);
  // The user's connection to the owner, whose root stands for the owner.
  ASSERT_EQ(ownerPublished.Add(m_root, nullptr), sOk);
  ConnectionRef* toOwnerConnection = ConnectionRef::Create(m_session.get(), reinterpret_cast<uintptr_t>(m_root));
  ASSERT_NE(toOwnerConnection, nullptr);
  // The bindings are crossed: what the owner sends through its session runs in the user's scope.
  // The connection in that scope is the one back to the owner, and new proxies are hung from it,
  // so their own calls go the right way.
  DispatchBinding intoUser(&userEnvironment, {m_records.get(), &m_published, toOwnerConnection});
  DispatchBinding intoOwner(&ownerEnvironment, {&owner, &ownerPublished, toUserConnection});
  ownerSession->SetBinding(&intoUser);
  m_session->SetBinding(&intoOwner);

  DravelObject* local = Local();
  ASSERT_NE(local, nullptr);
  ASSERT_EQ(dvcore::SystemEntry<dvcore::SetNumberPropertyFn>(m_root, dvcore::kSysSetNumberProperty)(local, kLocalNumber,
                                                                                                   0x4321u),
            dvcore::kOk);
  // Made: the user's proxy is the handle the owner's record keeps.
  const uint64_t handle = owner.CreateProxyStub(toUserConnection, local, false);
  ASSERT_NE(handle, 0u);
  auto* proxy = reinterpret_cast<DravelObject*>(static_cast<uintptr_t>(handle));
  ASSERT_TRUE(m_records->IsProxy(proxy));
  EXPECT_TRUE(ProxyRecordsTest::m_live.IsInValidateList(proxy));
  DravelObject* record = owner.FindStubRecord(local, toUserConnection);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(ProxyRecords::ProxyDataOf(proxy)->firstHandle, reinterpret_cast<uintptr_t>(record));
  EXPECT_EQ(ProxyRecords::ProxyDataOf(proxy)->secondHandle, reinterpret_cast<uintptr_t>(local));

  // Used: the user reads the owner's object through the proxy.
  uint32_t value = 0;
  EXPECT_EQ(ReadNumber(proxy, &value), static_cast<result_t>(dvcore::kOk));
  EXPECT_EQ(value, 0x4321u);
  // A second reference on the same connection reaches the same proxy.
  EXPECT_EQ(owner.CreateProxyStub(toUserConnection, local, true), handle);
  // The first pass asked for no reference, so the proxy began at 0, and the second pass raised it
  // to 1 through the add request. That count is why the end of the test needs both close calls.
  EXPECT_EQ(m_records->ProxyCount(proxy), 1);

  // Closed: the user has the owner close its stub record (method 8 on the
  // proxy's connection), then its proxy goes.
  ConnectionRef* connection = nullptr;
  uint64_t target = 0;
  ASSERT_TRUE(m_records->ConnectionOf(proxy, &connection, &target));
  RemoteApiProxyPeer toOwner(&m_tracer);
  // The first handle is the address of the owner's record, which the served method checks and
  // closes. One request removes the record although the object was passed twice.
  EXPECT_EQ(toOwner.CloseStub(connection, ProxyRecords::ProxyDataOf(proxy)->firstHandle), sOk);
  (void)connection->Release();
  EXPECT_EQ(Children(local), 0u);
  EXPECT_FALSE(ownerLive.IsInValidateList(record));
  m_records->CloseProxyCall(proxy, true);
  m_records->CloseProxyCall(proxy, false);
  EXPECT_FALSE(ProxyRecordsTest::m_live.IsInValidateList(proxy));
  // Both sides gave back what they held: the owner's record its count of one connection, the
  // user's proxy its count of the other.
  EXPECT_EQ(toUserConnection->count(), 1);
  EXPECT_EQ(toOwnerConnection->count(), 1);

  // The bindings are locals of this test, so the sessions must let go of them before it ends.
  ownerSession->SetBinding(nullptr);
  m_session->SetBinding(&m_binding);
  EXPECT_EQ(toUserConnection->Release(), 0);
  EXPECT_EQ(toOwnerConnection->Release(), 0);
  (void)m_published.Remove(m_root, nullptr);
}

TEST(ServedRecordMethods, RefuseWithoutAScopeAndWhatIsNotSupported) {
  // The entries are called directly, with no dispatch running, so there is no scope to tell them
  // which records and connection to work on. Entry 7 must then report a missing connection and not
  // use a scope that is absent.
  const Entry* table = ServedRecordMethods();
  using Two = legacy_result_t (*)(uint64_t, uint64_t);
  using One = legacy_result_t (*)(uint64_t);
  EXPECT_EQ(reinterpret_cast<Two>(table[7])(0, 0x1234), static_cast<legacy_result_t>(eLegacyNoConnection));
  EXPECT_EQ(reinterpret_cast<One>(table[0])(0), 0x80000042u);
  EXPECT_EQ(reinterpret_cast<One>(table[18])(0), 0x80000042u);
  // A method number from a peer is used as an index into this table, so each slot below the count
  // needs a function, even for methods that are only refused.
  for (size_t i = 0; i < kRemoteApiMethodCount; ++i) EXPECT_NE(table[i], nullptr) << i;
}

}  // namespace
}  // namespace zyn::legacy

namespace zyn::legacy {
namespace {

// A connection run down: its proxies are disconnected (the uncounted ones
// go), its stub records force-closed (their objects told), those of another
// connection left alone, and the peer is not called.
TEST_F(ProxyRecordsTest, ARundownClosesWhatHangsFromTheConnectionOnly) {
  ConnectionRef* other = ConnectionRef::Create(nullptr, kRootHandle);
  ASSERT_NE(other, nullptr);
  DravelObject* counted = Proxy(m_remoteRoot, true, 0x10);
  DravelObject* loose = Proxy(m_remoteRoot, false, 0x20);
  // Made without the helper, which would put it on the fixture's connection. It shares its parent
  // with the other two, so the parent alone cannot tell a rundown which proxies to close.
  DravelObject* foreign = nullptr;
  ASSERT_EQ(m_records->CreateProxyObject(other, m_remoteRoot, false, {kRemoteIface, 0x30, 0x31, 0}, &foreign), sOk);
  DravelObject* local = Local();
  ASSERT_NE(m_records->CreateProxyStub(m_connection, local, false), 0u);
  DravelObject* record = m_records->FindStubRecord(local, m_connection);
  ASSERT_NE(record, nullptr);
  const uint32_t before = Children(m_remoteRoot);
  const size_t peerCalls = m_peer.created.size();

  // Three closed: the two proxies on this connection and the one stub record.
  EXPECT_EQ(m_records->RundownConnection(m_connection, nullptr), 3u);
  EXPECT_FALSE(m_records->IsConnected(counted)) << "disconnected, still counted";
  EXPECT_TRUE(m_live.IsInValidateList(counted));
  EXPECT_FALSE(m_live.IsInValidateList(loose)) << "nobody counted it: it went";
  // Of the three proxies only the uncounted one left the tree. The counted one stays because its
  // holder may still use the pointer and has to release it.
  EXPECT_EQ(Children(m_remoteRoot), before - 1);
  EXPECT_TRUE(m_records->IsConnected(foreign)) << "another connection's proxy is left alone";
  EXPECT_FALSE(m_live.IsInValidateList(record));
  EXPECT_EQ(Children(local), 0u);
  ASSERT_EQ(Messages::seen.size(), 1u);
  EXPECT_EQ(Messages::seen[0].first, kMessageStubClosed);
  EXPECT_EQ(m_peer.created.size(), peerCalls);
  EXPECT_TRUE(m_peer.closedProxies.empty());
  EXPECT_TRUE(m_peer.closedStubs.empty());
  // A proxy that is disconnected but still counted is not closed a second time, so the number
  // returned is 0.
  EXPECT_EQ(m_records->RundownConnection(m_connection, nullptr), 0u) << "a second rundown finds nothing open";

  // Drops the last count of a proxy that is already disconnected, which lets it go and returns its
  // count of the connection before TearDown checks it.
  EXPECT_EQ(m_records->ReleaseProxy(counted), sOk);
  m_records->CloseProxyCall(foreign, true);
  EXPECT_EQ(other->Release(), 0);
}

// A rundown waits for the last holder of the connection's lock, and no one
// takes it meanwhile.
TEST(ConnectionRefTest, WaitForUnlockRefusesNewHoldersAndWaitsForTheLast) {
  zyn::testing::CapturingTracer tracer;
  ConnectionRef* connection = ConnectionRef::Create(nullptr, 1);
  ASSERT_NE(connection, nullptr);
  // Taken before the waiter starts, so WaitForUnlock is sure to find a holder.
  ASSERT_TRUE(connection->Lock());
  EXPECT_TRUE(connection->locked());
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    connection->WaitForUnlock(&tracer);
    done = true;
  });
  // The waiter reports the holder before this side lets go.
  for (int i = 0; i < 4000 && !tracer.Contains("rmt\tWait for locked connection ref = 1"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(tracer.Contains("rmt\tWait for locked connection ref = 1"));
  EXPECT_FALSE(done.load());
  connection->Unlock();
  waiter.join();
  EXPECT_TRUE(done.load());
  EXPECT_FALSE(connection->locked());
  // The refusal outlasts the wait: even with the lock free again, a late caller cannot get hold of
  // a connection that is being run down.
  EXPECT_FALSE(connection->Lock()) << "no new holder once the rundown began";
  EXPECT_EQ(connection->Release(), 0);
}

}  // namespace
}  // namespace zyn::legacy
