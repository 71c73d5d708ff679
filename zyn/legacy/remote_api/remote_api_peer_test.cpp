// zyn/legacy/remote_api/remote_api_peer_test.cpp
//
// The legacy layer in two processes over the real RPC runtime: this test
// publishes an object under a name, the peer helper reaches it through
// remote API entry 37 and calls the framework service behind it over the
// legacy session; then the other way round over the same session.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "platform/win/broker/broker.h"
#include "platform/win/core/error.h"
#include "testing/peer/peer_process.h"
#include "testing/runtime_root_fixture.h"
#include "platform/win/system/process.h"
#include "zyn/legacy/process_start/process_start.h"
#include "zyn/legacy/remote_api/remote_api_layer.h"
#include "zyn/legacy/remote_api/testing/layer_peer.h"
#include "zyn/legacy/call_data/call_data.h"
#include "zyn/legacy/proxies/invoke.h"
#include "zyn/legacy/proxies/proxy_records.h"
#include "zyn/legacy/proxies/testing/dispatch_peer.h"
#include "zyn/legacy/remote_manager/remote_manager.h"

namespace {

using namespace zyn;
using zyn::legacy::Connections;

class LegacyLayerTwoProcessTest : public zyn::testing::RuntimeRootTest {
 protected:
  void TearDown() override {
    legacy::EndLayerProcessStateForTests();
    RuntimeRootTest::TearDown();
  }
  const uint8_t m_identifier[16] = {0x51, 0x48, 0x2D, 0x44, 0x56, 0x2D, 0x6C, 0x61,
                                    0x79, 0x65, 0x72, 0x2D, 0x74, 0x65, 0x73, 0x74};
  std::string IdentifierHex() const {
    return zyn::testing::ToHex(std::vector<uint8_t>(std::begin(m_identifier), std::end(m_identifier)));
  }
};

// Both layers started over the core stand-in (this process's named to the
// layer's records, the peer's through dl-core).
class LegacyProxiesTwoProcessTest : public LegacyLayerTwoProcessTest {
 protected:
  void SetUp() override {
    LegacyLayerTwoProcessTest::SetUp();
    ASSERT_TRUE(core.Load(ZYN_DVCORE_FOLDER));
    root = core.root();
    legacy::LayerPublicObjects().AcceptSystemTables({root->system, core.proxyTable(), core.proxyTable2()});
    legacy::SetLayerProxyCore({root, core.create(), core.proxyTable(), core.proxyTable2()});
    ASSERT_EQ(local.Start(m_identifier), sOk);
    ASSERT_TRUE(peer.Start());
    ASSERT_EQ(peer.Call("dl-start " + IdentifierHex()), "ok");
    ASSERT_EQ(peer.Call("dl-core"), "ok");
  }
  void TearDown() override {
    local.Stop();
    legacy::SetLayerProxyCore({});
    legacy::LayerPublicObjects().AcceptSystemTables({});
    LegacyLayerTwoProcessTest::TearDown();
  }
  void EndPeer() {
    peer.Send("exit 0");
    uint32_t exitCode = 0;
    (void)peer.child().Wait(10000, &exitCode);
  }

  // The number property of the object behind `proxy`, read through it.
  result_t ReadNumber(void* proxy, uint32_t* value) {
    const uint32_t types[] = {4, 0x80000004u};
    const uint64_t values[] = {legacy::testing::TestCore::kNumberProperty, reinterpret_cast<uintptr_t>(value)};
    return legacy::LayerManager().Invoke(static_cast<legacy::dvcore::DravelObject*>(proxy),
                                         legacy::call_data::kFlagSystem, legacy::dvcore::kSysGetNumberProperty, types,
                                         values);
  }
  // A new object of the peer's core with `number` (its address there).
  std::string PeerObject(uint32_t number) {
    const std::string made = peer.Call("dl-object " + std::to_string(number));
    return made.rfind("ok ", 0) == 0 ? made.substr(3) : std::string();
  }

  legacy::testing::TestCore core;
  legacy::dvcore::DravelObject* root = nullptr;
  legacy::testing::LayerPeer local;
  zyn::testing::PeerProcess peer;
};

TEST_F(LegacyLayerTwoProcessTest, APublishedObjectIsReachedByNameAndCallsCrossBothWays) {
  legacy::testing::LayerPeer local;
  ASSERT_EQ(local.Start(m_identifier), sOk);
  ASSERT_EQ(local.Publish("qh_loader_remote_object"), sOk);

  zyn::testing::PeerProcess peer;
  ASSERT_TRUE(peer.Start());
  ASSERT_EQ(peer.Call("dl-start " + IdentifierHex()), "ok");
  ASSERT_EQ(peer.Call("dl-publish peer_object"), "ok");

  // The peer reaches this process's object by name and calls it.
  ASSERT_EQ(peer.Call("dl-reach qh_loader_remote_object"), "ok 0");
  EXPECT_EQ(peer.Call("dl-add 20 22"), "ok 0 42");
  EXPECT_EQ(peer.Call("dl-add 1 2"), "ok 0 3");
  EXPECT_EQ(local.addCalls(), 2u);
  EXPECT_EQ(peer.Call("dl-check"), "ok 0") << "the peer's session is alive";
  ASSERT_NE(legacy::LayerConnections(), nullptr);
  EXPECT_EQ(legacy::LayerConnections()->sessionCount(), 1u) << "one session, made by the peer";

  // This process reaches the peer's object over the session the peer made.
  ASSERT_EQ(local.Reach("peer_object"), sOk);
  uint32_t sum = 0;
  ASSERT_EQ(local.Add(100, 23, &sum), sOk);
  EXPECT_EQ(sum, 123u);
  EXPECT_EQ(peer.Call("dl-calls"), "ok 1");
  EXPECT_EQ(legacy::LayerConnections()->sessionCount(), 1u) << "the existing session was reused";
  EXPECT_EQ(local.CheckConnection(), sOk);

  // A name nobody publishes.
  EXPECT_EQ(peer.Call("dl-reach nobody_publishes_this"), "ok " + std::to_string(static_cast<uint32_t>(eNotFound)));

  // The peer goes away: the session is dead for this side, and once the
  // runtime runs the peer's client context down, gone.
  const Connections* connections = legacy::LayerConnections();
  peer.Send("exit 0");
  uint32_t exitCode = 0;
  (void)peer.child().Wait(10000, &exitCode);
  uint32_t late = 0;
  EXPECT_NE(local.Add(1, 1, &late), sOk);
  EXPECT_EQ(local.CheckConnection(), eUnspecified) << "the session is dead";
  for (int i = 0; i < 400 && connections->sessionCount() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(connections->sessionCount(), 0u) << "the rundown unregistered it";
  local.Stop();
}

// Both processes reach each other's object at the same moment: the two
// connects cross, one side decides, and each ends with one session over
// which calls go both ways. A new peer each round.
TEST_F(LegacyLayerTwoProcessTest, CrossingConnectsSettleOnOneSessionEachWay) {
  legacy::testing::LayerPeer local;
  ASSERT_EQ(local.Start(m_identifier), sOk);
  ASSERT_EQ(local.Publish("a_object"), sOk);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    zyn::testing::PeerProcess peer;
    ASSERT_TRUE(peer.Start());
    ASSERT_EQ(peer.Call("dl-start " + IdentifierHex()), "ok");
    const std::string name = "b_object_" + std::to_string(round);
    ASSERT_EQ(peer.Call("dl-publish " + name), "ok");
    auto theirs = std::async(std::launch::async, [&] { return peer.Call("dl-reach a_object"); });
    const result_t mine = local.Reach(name.c_str());
    EXPECT_EQ(theirs.get(), "ok 0");
    ASSERT_EQ(mine, sOk);
    uint32_t sum = 0;
    EXPECT_EQ(local.Add(round, 1, &sum), sOk);
    EXPECT_EQ(sum, static_cast<uint32_t>(round + 1));
    EXPECT_EQ(peer.Call("dl-add 2 " + std::to_string(round)), "ok 0 " + std::to_string(round + 2));
    size_t toPeer = 0;
    objptr_t<legacy::DVSession> session;
    legacy::RemoteProcessAddress address;
    address.processId = peer.pid();
    if (ZYN_SUCCEEDED(legacy::LayerConnections()->FindSessionByAddress(address, nullptr, &session))) ++toPeer;
    EXPECT_EQ(toPeer, 1u);
    peer.Send("exit 0");
    uint32_t exitCode = 0;
    (void)peer.child().Wait(10000, &exitCode);
  }
  local.Stop();
}

// A sensitive field crosses the session between the two processes' real
// transformators: each seals with the session's peer salt what the other
// opens with its own; a salt that disagrees fails the restore cleanly.
TEST_F(LegacyLayerTwoProcessTest, ASensitiveFieldCrossesTheSessionBothWays) {
  legacy::testing::LayerPeer local;
  ASSERT_EQ(local.Start(m_identifier), sOk);
  ASSERT_EQ(local.Publish("qh_loader_remote_object"), sOk);
  zyn::testing::PeerProcess peer;
  ASSERT_TRUE(peer.Start());
  ASSERT_EQ(peer.Call("dl-start " + IdentifierHex()), "ok");
  ASSERT_EQ(peer.Call("dl-reach qh_loader_remote_object"), "ok 0");
  EXPECT_EQ(peer.Call("dl-add 2 3"), "ok 0 5") << "framework calls over the session serializers";
  const std::string self = std::to_string(win::GetCurrentProcessId());
  const std::vector<uint8_t> secret = {'s', 'e', 'c', 'r', 'e', 't', '-', '1', '2', '3'};

  // This process seals, the peer opens.
  std::vector<uint8_t> wire;
  ASSERT_EQ(local.Seal(peer.pid(), secret, &wire), sOk);
  EXPECT_EQ(std::search(wire.begin(), wire.end(), secret.begin(), secret.end()), wire.end()) << "never in the clear";
  EXPECT_EQ(peer.Call("dl-open " + self + " " + zyn::testing::ToHex(wire)), "ok 0 " + zyn::testing::ToHex(secret));

  // The peer seals, this process opens.
  const std::string sealed = peer.Call("dl-seal " + self + " " + zyn::testing::ToHex(secret));
  ASSERT_EQ(sealed.rfind("ok 0 ", 0), 0u) << sealed;
  std::vector<uint8_t> plain;
  ASSERT_EQ(local.Open(peer.pid(), zyn::testing::FromHex(sealed.substr(5)), &plain), sOk);
  EXPECT_EQ(plain, secret);

  // This side's own salt changed without the peer knowing: what the peer
  // sealed cannot be opened here, and nothing is handed up.
  ASSERT_EQ(local.Rekey(peer.pid(), 0x0123456789ABCDEFu), sOk);
  plain.clear();
  EXPECT_EQ(local.Open(peer.pid(), zyn::testing::FromHex(sealed.substr(5)), &plain),
            Win32ErrorToResult(win::ERROR_INVALID_DATA));
  EXPECT_TRUE(plain.empty());

  peer.Send("exit 0");
  uint32_t exitCode = 0;
  (void)peer.child().Wait(10000, &exitCode);
  local.Stop();
}

// A framework message carries file handles over the legacy session into
// the peer, whose receiving stub reads the files; a handle value this
// process does not hold is refused before the stub sees the message.
TEST_F(LegacyLayerTwoProcessTest, FileHandlesTravelWithAFrameworkMessage) {
  ASSERT_EQ(win::StartHandleBroker(), win::ERROR_SUCCESS);
  legacy::testing::LayerPeer local;
  ASSERT_EQ(local.Start(m_identifier), sOk);
  ASSERT_EQ(local.Publish("qh_loader_remote_object"), sOk);
  zyn::testing::PeerProcess peer;
  ASSERT_TRUE(peer.Start());
  ASSERT_EQ(peer.Call("broker-start"), "ok");
  ASSERT_EQ(peer.Call("dl-start " + IdentifierHex()), "ok");
  ASSERT_EQ(peer.Call("dl-reach qh_loader_remote_object"), "ok 0");
  const std::string self = std::to_string(win::GetCurrentProcessId());
  ASSERT_EQ(peer.Call("dl-files " + self), "ok 0");

  auto memoryFile = [](const std::string& text) {
    const int fd = ::memfd_create("bridge-file", MFD_CLOEXEC);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return win::HandleFromDescriptor(fd, 0x120089);
  };
  auto value = [](win::HANDLE h) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)); };
  win::HANDLE first = memoryFile("<first>");
  win::HANDLE second = memoryFile("<second>");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const std::vector<uint8_t> header = {'h', 'd', 'r'};
  std::vector<uint8_t> reply;
  ASSERT_EQ(local.SendFiles(peer.pid(), header, {value(first), value(second)}, &reply), sOk);
  EXPECT_EQ(std::string(reply.begin(), reply.end()), "hdr<first><second>");
  EXPECT_EQ(peer.Call("dl-file-calls"), "ok 1");

  // A value that names no handle of this process any more (handle values
  // are not reused, so no other handle takes it meanwhile): the peer cannot
  // take it out of this process and ends the call before its stub runs.
  win::HANDLE gone = memoryFile("gone");
  const uint32_t forged = value(gone);
  win::CloseHandle(gone);
  reply.clear();
  EXPECT_TRUE(ZYN_FAILED(local.SendFiles(peer.pid(), header, {value(second), forged}, &reply)));
  EXPECT_TRUE(reply.empty());
  EXPECT_EQ(peer.Call("dl-file-calls"), "ok 1") << "the stub never saw the refused message";
  win::CloseHandle(first);
  win::CloseHandle(second);

  peer.Send("exit 0");
  uint32_t exitCode = 0;
  (void)peer.child().Wait(10000, &exitCode);
  local.Stop();
  win::StopHandleBroker();
}

// A started layer signals its server-ready event: the one named from its
// process id and start time, which another process of the product waits on.
TEST_F(LegacyLayerTwoProcessTest, AStartedLayerSignalsItsReadyEvent) {
  legacy::testing::LayerPeer local;
  ASSERT_EQ(local.Start(m_identifier), sOk);
  EXPECT_EQ(legacy::WaitForProcessObject(win::GetCurrentProcessId(), 1000, nullptr), sOk);

  zyn::testing::PeerProcess peer;
  ASSERT_TRUE(peer.Start());
  EXPECT_EQ(legacy::WaitForProcessObject(peer.pid(), 50, nullptr), eTimeout) << "not started yet";
  ASSERT_EQ(peer.Call("dl-start " + IdentifierHex()), "ok");
  EXPECT_EQ(legacy::WaitForProcessObject(peer.pid(), 60000, nullptr), sOk);
  peer.Send("exit 0");
  uint32_t exitCode = 0;
  (void)peer.child().Wait(10000, &exitCode);
  local.Stop();
}

// The layer's proxies between two processes over the core stand-in in
// each: the peer owns an object and has this process make a proxy for it
// (method 3, over the session the peer connected); this process reads the
// object through the proxy (the remote manager's Invoke, a call back over
// that session), is told of one more reference (6), and closes: its proxy
// goes and the peer's stub record with it (method 8 sent back over the
// same session). Then a peer that dies in the middle of a call leaves the
// caller 0x80000240, and what this process made goes with its close.
TEST_F(LegacyLayerTwoProcessTest, AProxyCrossesTwoProcessesAndClosesWithTheOwnersStubRecord) {
  legacy::testing::TestCore core;
  ASSERT_TRUE(core.Load(ZYN_DVCORE_FOLDER));
  legacy::dvcore::DravelObject* root = core.root();
  legacy::LayerPublicObjects().AcceptSystemTables({root->system, core.proxyTable(), core.proxyTable2()});
  legacy::SetLayerProxyCore({root, core.create(), core.proxyTable(), core.proxyTable2()});
  legacy::testing::LayerPeer local;
  ASSERT_EQ(local.Start(m_identifier), sOk);

  zyn::testing::PeerProcess peer;
  ASSERT_TRUE(peer.Start());
  ASSERT_EQ(peer.Call("dl-start " + IdentifierHex()), "ok");
  ASSERT_EQ(peer.Call("dl-core"), "ok");
  const std::string made = peer.Call("dl-object 4242");
  ASSERT_EQ(made.rfind("ok ", 0), 0u) << made;
  const std::string object = made.substr(3);
  const std::string self = std::to_string(win::GetCurrentProcessId());

  // The peer's stub record: this process makes the proxy (method 3).
  const std::string stub = peer.Call("dl-stub " + self + " " + object + " 0");
  ASSERT_EQ(stub.rfind("ok ", 0), 0u) << stub;
  auto* proxy = reinterpret_cast<legacy::dvcore::DravelObject*>(static_cast<uintptr_t>(std::stoull(stub.substr(3))));
  ASSERT_NE(proxy, nullptr);
  std::shared_ptr<legacy::ProxyRecords> records = legacy::LayerProxyRecords();
  ASSERT_NE(records, nullptr);
  ASSERT_TRUE(records->IsProxy(proxy));
  EXPECT_EQ(records->ProxyCount(proxy), 0);
  EXPECT_EQ(peer.Call("dl-stubs " + object), "ok 1");

  // Read through it: the call goes back over the session the peer made.
  uint32_t value = 0;
  const uint32_t types[] = {4, 0x80000004u};
  const uint64_t values[] = {legacy::testing::TestCore::kNumberProperty, reinterpret_cast<uintptr_t>(&value)};
  EXPECT_EQ(legacy::LayerManager().Invoke(proxy, legacy::call_data::kFlagSystem,
                                          legacy::dvcore::kSysGetNumberProperty, types, values),
            static_cast<result_t>(legacy::dvcore::kOk));
  EXPECT_EQ(value, 4242u);

  // One more reference: the same stub record, the proxy told (method 6).
  EXPECT_EQ(peer.Call("dl-stub " + self + " " + object + " 1"), stub);
  EXPECT_EQ(records->ProxyCount(proxy), 1);
  EXPECT_EQ(peer.Call("dl-stubs " + object), "ok 1");

  // Closed here: the owner's stub record is closed (method 8 to the peer),
  // then the proxy.
  legacy::ConnectionRef* connection = nullptr;
  uint64_t target = 0;
  ASSERT_TRUE(records->ConnectionOf(proxy, &connection, &target));
  records->CloseStub(connection, legacy::ProxyRecords::ProxyDataOf(proxy)->firstHandle);
  records->CloseProxyCall(proxy, true);
  EXPECT_EQ(peer.Call("dl-stubs " + object), "ok 0") << "the owner's stub record went";

  // A peer that dies in the middle of a call: the caller gets 0x80000240.
  const std::string second = peer.Call("dl-object 7");
  ASSERT_EQ(second.rfind("ok ", 0), 0u) << second;
  const std::string again = peer.Call("dl-stub " + self + " " + second.substr(3) + " 1");
  ASSERT_EQ(again.rfind("ok ", 0), 0u) << again;
  auto* last = reinterpret_cast<legacy::dvcore::DravelObject*>(static_cast<uintptr_t>(std::stoull(again.substr(3))));
  ASSERT_TRUE(records->IsProxy(last));
  ASSERT_EQ(peer.Call("dl-die-in-call"), "ok");
  value = 0;
  EXPECT_EQ(legacy::LayerManager().Invoke(last, legacy::call_data::kFlagSystem, legacy::dvcore::kSysGetNumberProperty,
                                          types, values),
            legacy::eLegacyNoConnection);
  EXPECT_EQ(value, 0u);
  uint32_t exitCode = 0;
  (void)peer.child().Wait(10000, &exitCode);
  EXPECT_EQ(exitCode, 3u) << "the peer ended under the call";
  // Once the runtime runs the dead peer's client context down, its proxies
  // here are disconnected (this one is still counted, so it stays).
  for (int i = 0; i < 400 && records->IsConnected(last); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_FALSE(records->IsConnected(last)) << "the rundown disconnected it";
  EXPECT_EQ(records->ReleaseProxy(last), sOk) << "the last count takes it";
  local.Stop();
  legacy::SetLayerProxyCore({});
  legacy::LayerPublicObjects().AcceptSystemTables({});
}

// Objects the core destroys on either side close their counterpart: the
// peer's object goes, and with its stub record's closing entry this
// process's proxy is closed (method 7 over the session); a proxy destroyed
// here by the core has the owner close its stub record (method 8).
TEST_F(LegacyProxiesTwoProcessTest, ObjectsTheCoreDestroysCloseTheirCounterpartInThePeer) {
  const std::string self = std::to_string(win::GetCurrentProcessId());
  std::shared_ptr<legacy::ProxyRecords> records = legacy::LayerProxyRecords();
  ASSERT_NE(records, nullptr);
  auto proxyFor = [&](const std::string& object) -> legacy::dvcore::DravelObject* {
    const std::string stub = peer.Call("dl-stub " + self + " " + object + " 1");
    if (stub.rfind("ok ", 0) != 0) return nullptr;
    return reinterpret_cast<legacy::dvcore::DravelObject*>(static_cast<uintptr_t>(std::stoull(stub.substr(3))));
  };

  // The owner's object goes: this process's proxy is closed with it.
  const std::string first = peer.Call("dl-object 1").substr(3);
  legacy::dvcore::DravelObject* proxy = proxyFor(first);
  ASSERT_TRUE(records->IsProxy(proxy));
  ASSERT_TRUE(records->IsConnected(proxy));
  EXPECT_EQ(peer.Call("dl-destroy " + first), "ok 0");
  EXPECT_FALSE(records->IsConnected(proxy)) << "closed over method 7";
  EXPECT_EQ(records->ReleaseProxy(proxy), sOk) << "its last count takes it";

  // This process's proxy goes: the owner's stub record is closed.
  const std::string second = peer.Call("dl-object 2").substr(3);
  proxy = proxyFor(second);
  ASSERT_TRUE(records->IsProxy(proxy));
  EXPECT_EQ(peer.Call("dl-stubs " + second), "ok 1");
  ASSERT_EQ(legacy::dvcore::SystemEntry<legacy::dvcore::DestroyObjectFn>(root, legacy::dvcore::kSysDestroyObject)(proxy),
            legacy::dvcore::kOk);
  EXPECT_EQ(peer.Call("dl-stubs " + second), "ok 0") << "closed over method 8";

  EndPeer();
}

// Another process's root (entry 13) is the remote root proxy of the
// connection to it: owned by that process, its calls reach the peer's root
// (its children counted there), the same one on every request.
TEST_F(LegacyProxiesTwoProcessTest, AnotherProcesssRootIsItsConnectionsRemoteRootProxy) {
  legacy::DravelRemoteApi api{};
  legacy::FillDravelRemoteApi(&api);
  const auto rootOf = api.Get<legacy::DVGetRootOfProcessFn>(legacy::kDVGetRootOfProcess);
  void* remote = nullptr;
  ASSERT_EQ(rootOf(peer.pid(), &remote), 0u);
  ASSERT_NE(remote, nullptr);
  EXPECT_NE(remote, static_cast<void*>(root));
  void* again = nullptr;
  ASSERT_EQ(rootOf(peer.pid(), &again), 0u);
  EXPECT_EQ(again, remote);
  uint32_t owner = 0;
  ASSERT_EQ(api.Get<legacy::DVGetObjectProcessIdFn>(legacy::kDVGetObjectProcessId)(remote, &owner), 0u);
  EXPECT_EQ(owner, peer.pid());

  // Its calls reach the peer's root: one more child there is seen here.
  auto children = [&](uint32_t* count) {
    const uint32_t types[] = {0x80000004u};
    const uint64_t values[] = {reinterpret_cast<uintptr_t>(count)};
    return legacy::LayerManager().Invoke(static_cast<legacy::dvcore::DravelObject*>(remote),
                                         legacy::call_data::kFlagSystem, legacy::dvcore::kSysChildCount, types,
                                         values);
  };
  uint32_t before = 0xFFFF;
  ASSERT_EQ(children(&before), static_cast<result_t>(legacy::dvcore::kOk));
  ASSERT_EQ(peer.Call("dl-object 5").rfind("ok ", 0), 0u);
  uint32_t after = 0;
  ASSERT_EQ(children(&after), static_cast<result_t>(legacy::dvcore::kOk));
  EXPECT_EQ(after, before + 1);

  EndPeer();
}

// Another process's object by name (entry 14): the peer names an object of
// its core; this process asks the peer's root for it (remote API method 1)
// and is given the proxy the peer had made here (method 3), counted once
// more on every further request; the object is read through it. A name
// nobody publishes, or that the named process does not publish, gives
// 0x800000C5.
TEST_F(LegacyProxiesTwoProcessTest, AnotherProcesssObjectByNameComesAsAProxyOfIt) {
  legacy::DravelRemoteApi api{};
  legacy::FillDravelRemoteApi(&api);
  const auto objectProxy = api.Get<legacy::DVGetObjectProxyFn>(legacy::kDVGetObjectProxy);
  const std::string object = PeerObject(4711);
  ASSERT_FALSE(object.empty());
  ASSERT_EQ(peer.Call("dl-name peer_numbered " + object), "ok 0");
  std::shared_ptr<legacy::ProxyRecords> records = legacy::LayerProxyRecords();
  ASSERT_NE(records, nullptr);

  void* first = nullptr;
  ASSERT_EQ(objectProxy(peer.pid(), "peer_numbered", &first), 0u);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(records->IsProxy(static_cast<legacy::dvcore::DravelObject*>(first)));
  uint32_t value = 0;
  EXPECT_EQ(ReadNumber(first, &value), static_cast<result_t>(legacy::dvcore::kOk));
  EXPECT_EQ(value, 4711u);
  uint32_t owner = 0;
  ASSERT_EQ(api.Get<legacy::DVGetObjectProcessIdFn>(legacy::kDVGetObjectProcessId)(first, &owner), 0u);
  EXPECT_EQ(owner, peer.pid());
  EXPECT_EQ(peer.Call("dl-stubs " + object), "ok 1");

  // Any process: the publisher is found and asked; the same proxy, one
  // count more, still one stub record there.
  const int32_t count = records->ProxyCount(static_cast<legacy::dvcore::DravelObject*>(first));
  void* again = nullptr;
  ASSERT_EQ(objectProxy(legacy::kAnyProcess, "peer_numbered", &again), 0u);
  EXPECT_EQ(again, first);
  EXPECT_EQ(records->ProxyCount(static_cast<legacy::dvcore::DravelObject*>(first)), count + 1);
  EXPECT_EQ(peer.Call("dl-stubs " + object), "ok 1");

  struct Case {
    const char* name;
    uint32_t pid;
    const char* lookup;
  } const unknown[] = {
      {"a name nobody publishes", legacy::kAnyProcess, "nobody_publishes_this"},
      {"a name of the peer asked of another process", win::GetCurrentProcessId(), "peer_numbered"},
      {"a name nobody publishes asked of the peer", peer.pid(), "nobody_publishes_this"},
  };
  for (const Case& c : unknown) {
    SCOPED_TRACE(c.name);
    void* none = &value;
    EXPECT_EQ(objectProxy(c.pid, c.lookup, &none), 0x800000C5u);
    EXPECT_EQ(none, nullptr);
  }

  EndPeer();
}

// Objects made under a proxy parent (entries 11, 12, 35, 36) are made in
// the parent's owner (remote API method 9 or 10 there) and come back as the
// proxy the owner had made here for them: each is written and read through
// its proxy, and counted below its parent in the peer. The peer's root as
// the parent (its remote root proxy) works the same; an own parent given
// to 35 or 36 gives 0x8000004C.
TEST_F(LegacyProxiesTwoProcessTest, ObjectsMadeUnderAProxyParentAreMadeInItsOwner) {
  legacy::DravelRemoteApi api{};
  legacy::FillDravelRemoteApi(&api);
  const std::string object = PeerObject(1);
  ASSERT_FALSE(object.empty());
  ASSERT_EQ(peer.Call("dl-name creation_parent " + object), "ok 0");
  void* parent = nullptr;
  ASSERT_EQ(api.Get<legacy::DVGetObjectProxyFn>(legacy::kDVGetObjectProxy)(peer.pid(), "creation_parent", &parent),
            0u);
  void* remoteRoot = nullptr;
  ASSERT_EQ(api.Get<legacy::DVGetRootOfProcessFn>(legacy::kDVGetRootOfProcess)(peer.pid(), &remoteRoot), 0u);
  std::shared_ptr<legacy::ProxyRecords> records = legacy::LayerProxyRecords();
  ASSERT_NE(records, nullptr);
  auto setNumber = [&](void* proxy, uint32_t number) {
    const uint32_t types[] = {4, 4};
    const uint64_t values[] = {legacy::testing::TestCore::kNumberProperty, number};
    return legacy::LayerManager().Invoke(static_cast<legacy::dvcore::DravelObject*>(proxy),
                                         legacy::call_data::kFlagSystem, legacy::dvcore::kSysSetNumberProperty, types,
                                         values);
  };

  const struct {
    const char* name;
    size_t entry;
  } entries[] = {{"entry 11", legacy::kDVCallRootMethod19},
                 {"entry 12", legacy::kDVCallRootMethod45},
                 {"entry 35", legacy::kDVCallRemoteRootMethod19},
                 {"entry 36", legacy::kDVCallRemoteRootMethod45}};
  uint32_t number = 100;
  uint32_t below = 1;  // the parent's children in the peer: its stub record
  for (const auto& e : entries) {
    for (void* under : {parent, remoteRoot}) {
      SCOPED_TRACE(std::string(e.name) + (under == parent ? " under an object's proxy" : " under the peer's root"));
      void* made = nullptr;
      ASSERT_EQ(api.Get<legacy::DVCallRootMethodFn>(e.entry)(under, &made, legacy::testing::TestCore::kNumberedInterface,
                                                             legacy::testing::TestCore::kNumberedPlugin, 0),
                0u);
      ASSERT_NE(made, nullptr);
      EXPECT_TRUE(records->IsProxy(static_cast<legacy::dvcore::DravelObject*>(made)));
      EXPECT_NE(made, under);
      ++number;
      EXPECT_EQ(setNumber(made, number), static_cast<result_t>(legacy::dvcore::kOk));
      uint32_t value = 0;
      EXPECT_EQ(ReadNumber(made, &value), static_cast<result_t>(legacy::dvcore::kOk));
      EXPECT_EQ(value, number) << "the object lives in the peer";
      if (under == parent) ++below;
      EXPECT_EQ(peer.Call("dl-stubs " + object), "ok " + std::to_string(below));
    }
  }

  // The remote-only entries refuse a parent of this process.
  for (size_t entry : {legacy::kDVCallRemoteRootMethod19, legacy::kDVCallRemoteRootMethod45}) {
    SCOPED_TRACE(entry);
    void* made = &number;
    EXPECT_EQ(api.Get<legacy::DVCallRootMethodFn>(entry)(root, &made, legacy::testing::TestCore::kNumberedInterface,
                                                         legacy::testing::TestCore::kNumberedPlugin, 0),
              0x8000004Cu);
    EXPECT_EQ(made, nullptr);
  }

  EndPeer();
}

// A message the core delivers to a proxy here reaches the object in its
// owner (entry 10 of the proxies, remote API method 13): its class, id and
// bytes, also from a read-only buffer; the class the layer sends a closing
// proxy is never forwarded.
TEST_F(LegacyProxiesTwoProcessTest, AMessageToAProxyReachesTheObjectInItsOwner) {
  const std::string listener = peer.Call("dl-listener");
  ASSERT_EQ(listener.rfind("ok ", 0), 0u) << listener;
  ASSERT_EQ(peer.Call("dl-name listener_object " + listener.substr(3)), "ok 0");
  legacy::DravelRemoteApi api{};
  legacy::FillDravelRemoteApi(&api);
  void* proxy = nullptr;
  ASSERT_EQ(api.Get<legacy::DVGetObjectProxyFn>(legacy::kDVGetObjectProxy)(peer.pid(), "listener_object", &proxy), 0u);
  const auto deliver = legacy::dvcore::SystemEntry<legacy::dvcore::DeliverMessageFn>(root, legacy::dvcore::kSysDeliverMessage);
  auto send = [&](uint32_t messageClass, const void* buffer, uint32_t size) {
    return deliver(static_cast<legacy::dvcore::DravelObject*>(proxy), messageClass, 9, nullptr, nullptr, nullptr,
                   buffer, &size);
  };

  // A read-only page with its contents.
  const long page = ::sysconf(_SC_PAGESIZE);
  void* mapped = ::mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  std::memcpy(mapped, "sealed", 6);
  ASSERT_EQ(::mprotect(mapped, static_cast<size_t>(page), PROT_READ), 0);

  EXPECT_EQ(send(0x30000007u, "hello", 5), legacy::dvcore::kOk);
  EXPECT_EQ(send(0xFFFF1001u, "closing", 7), legacy::dvcore::kOk) << "answered here";
  EXPECT_EQ(send(0x30000008u, mapped, 6), legacy::dvcore::kOk);
  EXPECT_EQ(send(0x30000009u, nullptr, 0), legacy::dvcore::kOk);
  EXPECT_EQ(peer.Call("dl-heard"), "ok 3 " + std::to_string(0x30000007u) + ":9:68656c6c6f " +
                                       std::to_string(0x30000008u) + ":9:7365616c6564 " +
                                       std::to_string(0x30000009u) + ":9:-");
  ::munmap(mapped, static_cast<size_t>(page));
  EndPeer();
}

}  // namespace
