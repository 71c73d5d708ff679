// zyn/legacy/connections/connections_test.cpp
//
// Two "processes" in one: two Connections whose fake roads call each other
// on the calling thread, as the internal calls would over RPC.
#include "zyn/legacy/connections/connections.h"
#include "zyn/legacy/connections/peer_identity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/win/core/error.h"
#include "testing/allocators.h"
#include "testing/runtime_root_fixture.h"
#include "testing/tracers.h"
#include "zyn/legacy/client_checks/connection.h"
#include "zyn/legacy/internal_calls/internal_client.h"
#include "zyn/legacy/rpc_procedures/client.h"
#include "zyn/legacy/rpc_procedures/interface.h"
#include "zyn/remoting/connection/testing/connection_pair.h"
#include "zyn/serialization/binary_serializer.h"
#include "zyn/serialization/serializer_factories.h"
#include "zyn/serialization/testing/test_records.h"
#include "zyn/transport/ipc_cryptor/ipc_cryptor.h"


namespace zyn::legacy {
namespace {

class NullBinding : public ObjectImpl<IDVSessionBinding> {
 public:
  result_t SendServiceCall(DVSession*, uint16_t, range_t<const uint8_t>, std::vector<uint8_t>*) noexcept override {
    return eNotImplemented;
  }
};

RemoteProcessAddress Local(uint32_t pid) {
  RemoteProcessAddress a;
  a.processId = pid;
  return a;
}

// The root handle a side gives its peers.
uint64_t RootOf(uint32_t pid) { return 0x7F0000000000ull + pid; }

// One side: its Connections and a road to the other side.
class Side;

class FakeRoad final : public IConnectRoad {
 public:
  explicit FakeRoad(Side* self) : m_self(self) {}
  result_t Connect(DVSession* session, PeerAddressRecord* record, uint64_t ownRoot,
                   uint64_t* peerRoot) noexcept override;
  result_t Reuse(DVSession* session, PeerAddressRecord* record) noexcept override;
  result_t Bind(DVSession* session, bool) noexcept override {
    objptr_t<NullBinding> binding;
    if (ZYN_FAILED(NewObject(nullptr, nullptr, binding))) return eOutOfMemory;
    session->SetBinding(binding.get());
    session->ExchangeState(kSessionReady);
    return sOk;
  }
  // A framework message goes to the bridge of the peer's session to this
  // side, unframed as the peer's server entry would.
  result_t Send(DVSession* session, uint16_t callType, range_t<const uint8_t> data, range_t<const win::HANDLE> handles,
                std::vector<uint8_t>* reply) noexcept override;
  void Close(DVSession* session) noexcept override { session->SetBinding(nullptr); }

 private:
  Side* m_self;
};

class Side {
 public:
  // `locator`: the framework locator its sessions' ORPC connections are
  // made over (null: sessions without a bridge).
  Side(uint32_t pid, uint32_t boundMs, ITracer* tracer, IServiceLocator* locator = nullptr,
       std::shared_ptr<AuthorizationCallbacks> authorization = nullptr)
      : pid(pid) {
    ConnectionsConfig config;
    config.locator.reset(locator);
    config.authorization = std::move(authorization);
    config.ownAddress.processId = pid;
    config.ownAddress.instanceId = 0x1000 + pid;
    config.tracer.reset(tracer);
    config.road = std::make_unique<FakeRoad>(this);
    config.ownRoot = [pid] { return RootOf(pid); };
    config.waitBoundMs = boundMs;
    connections = std::make_unique<Connections>(std::move(config));
  }

  uint32_t pid;
  Side* peer = nullptr;           // the process the road reaches
  std::function<void()> beforeConnect;  // runs in the road before the peer is called
  std::atomic<int> connects{0};
  std::unique_ptr<Connections> connections;
};

result_t FakeRoad::Connect(DVSession* session, PeerAddressRecord* record, uint64_t ownRoot,
                           uint64_t* peerRoot) noexcept {
  ++m_self->connects;
  if (m_self->beforeConnect) m_self->beforeConnect();
  Side* peer = m_self->peer;
  if (peer == nullptr || session->peerProcessId() != peer->pid) return eNotFound;
  // The peer's server: the caller's pid is the one the runtime verified.
  PeerAddressRecord reply;
  objptr_t<DVSession> served;
  const result_t r = peer->connections->ConnectToProcess(Local(m_self->pid), ConnectDirection::kIncoming, record,
                                                         &reply, &served);
  if (ZYN_FAILED(r)) return r;
  // The peer's server records the caller's root and answers with its own.
  peer->connections->SetPeerRoot(served.get(), ownRoot);
  *peerRoot = peer->connections->OwnRoot();
  *record = reply;
  return r;
}

result_t FakeRoad::Send(DVSession*, uint16_t callType, range_t<const uint8_t> data, range_t<const win::HANDLE>,
                        std::vector<uint8_t>* reply) noexcept {
  Side* peer = m_self->peer;
  objptr_t<DVSession> served;
  if (callType != kCallFrameworkMessage || peer == nullptr ||
      ZYN_FAILED(peer->connections->FindSessionByAddress(Local(m_self->pid), nullptr, &served))) {
    return eNotImplemented;
  }
  objptr_t<ZYNConnection> bridge = peer->connections->BridgeOf(served.get());
  uint32_t length = 0;
  if (!bridge || data.size() < kFrameworkMessageOverhead) return eInvalidState;
  std::memcpy(&length, data.data() + 8, sizeof length);
  if (data.size() != size_t{length} + kFrameworkMessageOverhead) return eInvalidArgument;
  return bridge->Deliver(make_range(data.data() + 12, length), nullptr, reply);
}

result_t FakeRoad::Reuse(DVSession* session, PeerAddressRecord* record) noexcept {
  Side* peer = m_self->peer;
  objptr_t<DVSession> found;
  if (ZYN_FAILED(peer->connections->FindSessionByAddress(Local(m_self->pid), nullptr, &found))) return eNotFound;
  found->SetPeerValues(record->sessionId, record->salt);
  record->processId = peer->pid;
  record->sessionId = found->ownSessionId();
  record->salt = found->ownSalt();
  (void)session;
  return sOk;
}

TEST(ConnectionDecider, TheLargerVerifiedPidDecidesWhateverThePeerClaims) {
  const struct {
    DeciderValues values;
    bool decides;
  } table[] = {
      {{200, 100, 5, 9, 1, 2}, true},    // larger pid decides, whatever the ids say
      {{100, 200, 9, 5, 2, 1}, false},
      {{200, 100, 7, 7, 3, 3}, true},    // equal ids claimed by the peer change nothing
      {{100, 200, 7, 7, 3, 3}, false},
      {{0, 0, 9, 5, 0, 0}, true},        // network peers: session ids
      {{0, 0, 5, 9, 0, 0}, false},
      {{0, 0, 7, 7, 4, 3}, true},        // then instance ids
      {{0, 0, 7, 7, 3, 4}, false},
      {{0, 0, 7, 7, 3, 3}, false},       // nothing to tell: neither decides, both wait out the bound
  };
  for (const auto& row : table) {
    SCOPED_TRACE(::testing::Message() << row.values.ownPid << "/" << row.values.peerPid << " "
                                      << row.values.ownSessionId << "/" << row.values.peerSessionId);
    EXPECT_EQ(ThisProcessDecides(row.values), row.decides);
    // The other side computes the mirror image: exactly one decides when
    // there is anything to tell.
    const DeciderValues mirror{row.values.peerPid,       row.values.ownPid,        row.values.peerSessionId,
                               row.values.ownSessionId,  row.values.peerInstanceId, row.values.ownInstanceId};
    const bool tied = row.values.ownSessionId == row.values.peerSessionId &&
                      row.values.ownInstanceId == row.values.peerInstanceId &&
                      (row.values.ownPid == 0 || row.values.peerPid == 0);
    if (!tied) {
      EXPECT_NE(ThisProcessDecides(mirror), row.decides);
    }
  }
}

TEST(Connections, AnOutgoingConnectAuthorisesBothSidesAndIsReused) {
  zyn::testing::CapturingTracer tracer;
  Side a(100, kConnectWaitBoundMs, &tracer);
  Side b(200, kConnectWaitBoundMs, &tracer);
  a.peer = &b;
  b.peer = &a;
  objptr_t<DVSession> session;
  ASSERT_EQ(a.connections->ConnectToProcess(Local(200), ConnectDirection::kOutgoing, nullptr, nullptr, &session), sOk);
  EXPECT_EQ(session->state(), kSessionReady);
  objptr_t<DVSession> served;
  ASSERT_EQ(b.connections->FindSessionByAddress(Local(100), nullptr, &served), sOk);
  EXPECT_EQ(served->state(), kSessionReady);
  EXPECT_EQ(session->peerSessionId(), served->ownSessionId());
  EXPECT_EQ(served->peerSessionId(), session->ownSessionId());
  EXPECT_EQ(session->peerSalt(), served->ownSalt());
  // Each side knows the other's root from the Connect exchange: what its
  // remote-API requests on the session are aimed at.
  EXPECT_EQ(a.connections->PeerRootOf(session.get()), RootOf(200));
  EXPECT_EQ(b.connections->PeerRootOf(served.get()), RootOf(100));
  b.connections->SetPeerRoot(served.get(), 0);
  EXPECT_EQ(b.connections->PeerRootOf(served.get()), RootOf(100)) << "a 0 leaves the known root";

  objptr_t<DVSession> again;
  ASSERT_EQ(a.connections->ConnectToProcess(Local(200), ConnectDirection::kOutgoing, nullptr, nullptr, &again), sOk);
  EXPECT_EQ(again.get(), session.get()) << "a live session is reused";
  EXPECT_EQ(a.connects.load(), 1);

  // A session that went down is connected again from state 6.
  session->ExchangeState(kSessionDown);
  ASSERT_EQ(a.connections->ConnectToProcess(Local(200), ConnectDirection::kOutgoing, nullptr, nullptr, &again), sOk);
  EXPECT_EQ(again.get(), session.get());
  EXPECT_EQ(session->state(), kSessionReady);
  EXPECT_EQ(a.connects.load(), 2);
  EXPECT_EQ(a.connections->sessionCount(), 1u);
  EXPECT_EQ(b.connections->sessionCount(), 1u);
}

// A peer's Connect meeting a session of this side in each state.
TEST(Connections, AnIncomingConnectMovesTheSessionByItsState) {
  const struct {
    const char* what;
    uint32_t ownPid;      // this side; the peer is 200
    uint32_t before;      // the state the existing session is in
    result_t result;
    uint32_t after;
    const char* trace;
  } table[] = {
      {"still connecting, this side decides", 300, kSessionOutgoing, kOtherSideInCharge, kSessionOutgoing,
       "this process becomes the decider"},
      {"bound: the peer gets the values again", 100, kSessionReady, kOtherSideInCharge, kSessionReady,
       "Session exists, resend info"},
      {"down: connected again", 100, kSessionDown, sOk, kSessionReady, "Session exists but disconnected, reconnect"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    zyn::testing::CapturingTracer tracer;
    Side a(row.ownPid, kConnectWaitBoundMs, &tracer);
    objptr_t<DVSession> session;
    ASSERT_EQ(a.connections->RegisterSession(Local(200), "server", &session), sOk);
    session->ExchangeState(row.before);
    PeerAddressRecord peer;
    peer.processId = 200;
    peer.sessionId = 0x5E55;
    peer.salt = 0x5A17;
    PeerAddressRecord reply;
    objptr_t<DVSession> served;
    EXPECT_EQ(a.connections->ConnectToProcess(Local(200), ConnectDirection::kIncoming, &peer, &reply, &served),
              row.result);
    EXPECT_EQ(served.get(), session.get());
    EXPECT_EQ(session->state(), row.after);
    EXPECT_TRUE(tracer.Contains(row.trace));
    EXPECT_EQ(reply.sessionId, session->ownSessionId()) << "this side's values go back";
    EXPECT_EQ(reply.salt, session->ownSalt());
    EXPECT_EQ(reply.processId, row.ownPid);
    if (row.result == sOk) {
      EXPECT_EQ(session->peerSessionId(), 0x5E55u) << "the peer's values are taken";
      EXPECT_EQ(session->peerSalt(), 0x5A17u);
    }
    EXPECT_EQ(a.connections->sessionCount(), 1u);
  }
}

TEST(Connections, AFailedConnectUnregistersTheSessionAndShutdownRefuses) {
  Side a(100, kConnectWaitBoundMs, nullptr);  // no peer: the connect fails
  objptr_t<DVSession> session;
  EXPECT_EQ(a.connections->ConnectToProcess(Local(300), ConnectDirection::kOutgoing, nullptr, nullptr, &session),
            eNotFound);
  EXPECT_EQ(a.connections->sessionCount(), 0u);

  ConnectionsConfig config;
  config.road = std::make_unique<FakeRoad>(nullptr);
  config.initialized = [] { return false; };
  Connections stopped(std::move(config));
  EXPECT_EQ(stopped.ConnectToProcess(Local(300), ConnectDirection::kOutgoing, nullptr, nullptr, &session),
            eInvalidState);
  ObjectConnection where;
  EXPECT_EQ(stopped.ConnectForObject(kAnyProcess, "qh_loader_remote_object", &where), eInvalidState);
}

// Both processes connect to each other at once: each road waits until both
// sessions are connecting before it calls the peer.
TEST(Connections, SimultaneousConnectsEndWithOneSettledSessionEachWay) {
  for (const auto& [pidA, pidB] : {std::pair{100u, 200u}, std::pair{200u, 100u}}) {
    SCOPED_TRACE(::testing::Message() << pidA << " and " << pidB);
    zyn::testing::CapturingTracer tracer;
    Side a(pidA, kConnectWaitBoundMs, &tracer);
    Side b(pidB, kConnectWaitBoundMs, &tracer);
    a.peer = &b;
    b.peer = &a;
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    auto meet = [&] {
      std::unique_lock<std::mutex> lock(m);
      ++arrived;
      cv.notify_all();
      cv.wait(lock, [&] { return arrived >= 2; });
    };
    a.beforeConnect = meet;
    b.beforeConnect = meet;
    objptr_t<DVSession> sa, sb;
    auto fa = std::async(std::launch::async, [&] {
      return a.connections->ConnectToProcess(Local(pidB), ConnectDirection::kOutgoing, nullptr, nullptr, &sa);
    });
    auto fb = std::async(std::launch::async, [&] {
      return b.connections->ConnectToProcess(Local(pidA), ConnectDirection::kOutgoing, nullptr, nullptr, &sb);
    });
    EXPECT_EQ(fa.get(), sOk);
    EXPECT_EQ(fb.get(), sOk);
    ASSERT_TRUE(sa && sb);
    EXPECT_EQ(a.connections->sessionCount(), 1u);
    EXPECT_EQ(b.connections->sessionCount(), 1u);
    EXPECT_EQ(sa->state(), kSessionReady);
    EXPECT_EQ(sb->state(), kSessionReady);
    EXPECT_EQ(sa->peerSessionId(), sb->ownSessionId());
    EXPECT_EQ(sb->peerSessionId(), sa->ownSessionId());
    // The larger pid's connect met a session still connecting and answered
    // at once; the other side either waited for its own connect or found it
    // settled already, as the threads ran.
    EXPECT_TRUE(tracer.Contains("this process becomes the decider"));
    EXPECT_TRUE(tracer.Contains("the other process becomes the decider") ||
                tracer.Contains("Session exists, resend info"));
  }
}

// The side that does not decide waits for its own connect, which never
// completes: it gives up at the bound, with the initialisation lock free
// meanwhile, and the session goes down for a later retry.
TEST(Connections, APeerThatNeverCompletesEndsAtTheBound) {
  zyn::testing::CapturingTracer tracer;
  Side a(100, 300, &tracer);  // the smaller pid: the other process decides
  Side z(300, kConnectWaitBoundMs, nullptr);
  a.peer = &z;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> hang{true};
  a.beforeConnect = [&] {
    if (hang.exchange(false)) released.wait();
  };
  objptr_t<DVSession> outgoing;
  auto stuck = std::async(std::launch::async, [&] {
    return a.connections->ConnectToProcess(Local(200), ConnectDirection::kOutgoing, nullptr, nullptr, &outgoing);
  });
  // Wait until the stuck connect holds its session in state 1.
  objptr_t<DVSession> session;
  while (ZYN_FAILED(a.connections->FindSessionByAddress(Local(200), nullptr, &session)) ||
         session->state() != kSessionOutgoing) {
    std::this_thread::yield();
  }
  // Process 200 connects at the same moment; its record claims this side's
  // own session id, which decides nothing.
  PeerAddressRecord claim;
  claim.processId = 200;
  claim.sessionId = session->ownSessionId();
  claim.instanceId = 1;
  PeerAddressRecord reply;
  objptr_t<DVSession> served;
  auto waiting = std::async(std::launch::async, [&] {
    return a.connections->ConnectToProcess(Local(200), ConnectDirection::kIncoming, &claim, &reply, &served);
  });
  while (!tracer.Contains("the other process becomes the decider")) std::this_thread::yield();
  // Meanwhile another connect of this process goes through: the lock is free.
  objptr_t<DVSession> third;
  EXPECT_EQ(a.connections->ConnectToProcess(Local(300), ConnectDirection::kOutgoing, nullptr, nullptr, &third), sOk);

  EXPECT_EQ(waiting.get(), eTimeout);
  EXPECT_EQ(session->state(), kSessionDown) << "down, for the next connect to start again";
  release.set_value();
  EXPECT_EQ(stuck.get(), eTimeout) << "the stuck connect ends at the bound too";
  // The retry starts the session again, now that process 200 answers.
  Side b(200, kConnectWaitBoundMs, nullptr);
  a.beforeConnect = nullptr;
  a.peer = &b;
  objptr_t<DVSession> retried;
  EXPECT_EQ(a.connections->ConnectToProcess(Local(200), ConnectDirection::kOutgoing, nullptr, nullptr, &retried), sOk);
  EXPECT_EQ(retried.get(), session.get());
  EXPECT_EQ(session->state(), kSessionReady);
}

TEST(Connections, DuplicateSessionIdsDrawANewIdAndTheSessionIsRegistered) {
  Side a(100, kConnectWaitBoundMs, nullptr);
  std::vector<uint64_t> seen;
  int refusals = 0;
  ConnectionsConfig config;
  config.road = std::make_unique<FakeRoad>(&a);
  // The server's registry refuses the first id it is offered, as it would
  // one that a session already has.
  config.addToServer = [&](DVSession* s) {
    seen.push_back(s->ownSessionId());
    return refusals++ > 0;
  };
  Connections connections(std::move(config));
  objptr_t<DVSession> session;
  ASSERT_EQ(connections.RegisterSession(Local(400), "server", &session), sOk);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_EQ(session->ownSessionId(), seen[1]) << "the session handed back is the registered one";
  objptr_t<DVSession> found;
  ASSERT_EQ(connections.FindSessionByAddress(Local(400), nullptr, &found), sOk);
  EXPECT_EQ(found.get(), session.get());
  connections.UnregisterSession(session.get());
  EXPECT_EQ(connections.sessionCount(), 0u);
}

TEST(Connections, ConnectionAddressIdsComeFromTheReservedRange) {
  Side a(100, kConnectWaitBoundMs, nullptr);
  uint32_t first = 0, second = 0, again = 0;
  ASSERT_EQ(a.connections->AddConnectionAddress("host-a", 4000, &first), sOk);
  ASSERT_EQ(a.connections->AddConnectionAddress("host-b", 4000, &second), sOk);
  ASSERT_EQ(a.connections->AddConnectionAddress("host-a", 4000, &again), sOk);
  EXPECT_EQ(first, kConnectionAddressIdBase);
  EXPECT_EQ(second, kConnectionAddressIdBase + 1);
  EXPECT_EQ(again, first);
  const RemoteProcessAddress network = a.connections->GetProcessAddress(second);
  EXPECT_EQ(network.processId, 0u);
  EXPECT_STREQ(network.host, "host-b");
  EXPECT_EQ(a.connections->GetProcessAddress(4242).processId, 4242u) << "any other id is a local process";
  uint32_t id = 0;
  EXPECT_EQ(a.connections->AddConnectionAddress("0123456789012345678901234567890123", 1, &id), eInvalidArgument);
}

// A process record's request identifier: the product's until written,
// written in part, and what a connection made to the peer afterwards opens
// its requests with, while the interface it binds to keeps the product's
// identity; an id no record has changes nothing.
TEST(Connections, ProcessRecordIdentifierIsWhatTheNextConnectionSends) {
  constexpr uint8_t kProduct[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                    0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
  ConnectionsConfig config;
  config.ownAddress.processId = 100;
  std::memcpy(config.identifier, kProduct, sizeof kProduct);
  Side self(100, kConnectWaitBoundMs, nullptr);
  config.road = std::make_unique<FakeRoad>(&self);
  Connections connections(std::move(config));
  uint32_t id = 0, other = 0;
  ASSERT_EQ(connections.AddConnectionAddress("127.0.0.1", 4100, &id), sOk);
  ASSERT_EQ(connections.AddConnectionAddress("127.0.0.2", 4100, &other), sOk);
  const auto bytes = [](const uint8_t (&b)[16]) { return std::vector<uint8_t>(b, b + 16); };
  const std::vector<uint8_t> product(kProduct, kProduct + 16);
  EXPECT_EQ(bytes(connections.GetProcessAddress(id).requestIdentifier), product);
  const RemoteProcessAddress before = connections.GetProcessAddress(id);

  struct Write {
    const char* name;
    uint32_t pid;
    std::vector<uint8_t> data;
    result_t result;
    std::vector<uint8_t> expected;  // the record's identifier afterwards
  };
  std::vector<uint8_t> partly = product;
  partly[0] = 0xA0, partly[1] = 0xA1, partly[2] = 0xA2, partly[3] = 0xA3;
  std::vector<uint8_t> twenty(20);
  for (size_t i = 0; i < twenty.size(); ++i) twenty[i] = static_cast<uint8_t>(0xC0 + i);
  const std::vector<uint8_t> whole(twenty.begin(), twenty.begin() + 16);
  const Write writes[] = {
      {"four bytes: the first four change", id, {0xA0, 0xA1, 0xA2, 0xA3}, sOk, partly},
      {"no bytes: nothing changes", id, {}, sOk, partly},
      {"an id no record has", kConnectionAddressIdBase + 7, twenty, eNotFound, partly},
      {"a process id is no record", 4242, twenty, eNotFound, partly},
      {"twenty bytes: the first sixteen are taken", id, twenty, sOk, whole},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(connections.SetProcessIdentifier(w.pid, make_range(w.data.data(), w.data.size())), w.result);
    EXPECT_EQ(bytes(connections.GetProcessAddress(id).requestIdentifier), w.expected);
    EXPECT_EQ(bytes(connections.GetProcessAddress(other).requestIdentifier), product) << "another record";
    EXPECT_EQ(bytes(connections.GetProcessAddress(4242).requestIdentifier), product) << "a local process";
  }

  // A connection made now sends the record's identifier to the interface of
  // the product; one made before keeps what it was made with.
  for (const auto& [name, address, sent] :
       {std::tuple<const char*, RemoteProcessAddress, std::vector<uint8_t>>{"made after", connections.GetProcessAddress(id), whole},
        {"made before", before, product}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(bytes(address.instanceIdentifier), product);
    objptr_t<DVSession> session;
    ASSERT_EQ(DVSession::Create(address, "peer", nullptr, &session), sOk);
    LegacyConnection connection;
    ASSERT_EQ(InitConnection(*session, "4100", &connection), sOk);
    ASSERT_NE(connection.binding, nullptr);
    EXPECT_EQ(bytes(connection.binding->serverIdentifier), sent);
    const win::RPC_CLIENT_INTERFACE iface = DescribeLegacyInterface(kProduct, 0, nullptr);
    EXPECT_EQ(std::memcmp(&connection.binding->iface.InterfaceId, &iface.InterfaceId, sizeof iface.InterfaceId), 0);
    (void)RpcCloseContextHandle(&connection.binding, false, &connection.context);
  }
}

TEST(Connections, ConnectForObjectFindsLocalAndRemotePublishers) {
  Side a(100, kConnectWaitBoundMs, nullptr);
  Side b(200, kConnectWaitBoundMs, nullptr);
  a.peer = &b;
  std::vector<Publisher> publishers;
  ConnectionsConfig config;
  config.ownAddress.processId = 100;
  config.road = std::make_unique<FakeRoad>(&a);
  config.findPublishers = [&](const std::string& name, uint32_t pid, std::vector<Publisher>* out) {
    EXPECT_EQ(name, "qh_loader_remote_object");
    EXPECT_EQ(pid, kAnyProcess);
    *out = publishers;
    return sOk;
  };
  Connections connections(std::move(config));
  ObjectConnection where;
  EXPECT_EQ(connections.ConnectForObject(kAnyProcess, "qh_loader_remote_object", &where), eNotFound);
  publishers = {{100, 0}};
  ASSERT_EQ(connections.ConnectForObject(kAnyProcess, "qh_loader_remote_object", &where), sOk);
  EXPECT_TRUE(where.local);
  EXPECT_FALSE(where.session) << "no session for an object of this process";
  EXPECT_EQ(connections.sessionCount(), 0u);
  publishers = {{300, 0}, {200, 0}};  // the first cannot be reached
  ASSERT_EQ(connections.ConnectForObject(kAnyProcess, "qh_loader_remote_object", &where), sOk);
  EXPECT_FALSE(where.local);
  ASSERT_TRUE(where.session);
  EXPECT_EQ(where.session->peerProcessId(), 200u);
}

// Two sides whose sessions carry framework calls: each side's locator has
// the remoting module's services, the IPC cryptor and the binary serializer
// factory, so every session's ORPC connection gets the session serializer.
class BridgedSessions : public ::zyn::testing::RuntimeRootTest {
 protected:
  struct Process {
    Process(uint32_t pid, IAllocator* allocator, ITracer* tracer, bool cryptor)
        : framework(allocator, tracer), factory(new BinarySerializerFactory2(&framework.locator)) {
      framework.Serve(IBinarySerializerFactory2::uuid, static_cast<IBinarySerializerFactory2*>(factory.get()));
      if (cryptor) {
        EXPECT_EQ(CreateObject(&transport::GetIpcCryptorFactory, &framework.locator, transport::kIpcCryptorClassId,
                               ipc),
                  sOk);
        framework.Serve(transport::IIpcCryptor::uuid, ipc.get());
      }
      side = std::make_unique<Side>(pid, kConnectWaitBoundMs, tracer, &framework.locator, authorization);
    }
    std::shared_ptr<AuthorizationCallbacks> authorization = std::make_shared<AuthorizationCallbacks>();
    remoting::testing::ConnectionSide framework;
    objptr_t<BinarySerializerFactory2> factory;
    objptr_t<transport::IIpcCryptor> ipc;
    std::unique_ptr<Side> side;  // goes first: its sessions use the locator
  };

  void SetUp() override {
    RuntimeRootTest::SetUp();
    m_provider.Serve(meta::Described<SensitiveRecord>::info);
    ASSERT_EQ(CreateObject(&transport::GetIpcCryptorFactory, &m_host.locator, transport::kIpcCryptorClassId, m_memory),
              sOk);
  }
  // Connects a to b; the session of each side in *atA, *atB.
  void Connect(Process& a, Process& b, objptr_t<DVSession>* atA, objptr_t<DVSession>* atB) {
    a.side->peer = b.side.get();
    b.side->peer = a.side.get();
    ASSERT_EQ(a.side->connections->ConnectToProcess(Local(b.side->pid), ConnectDirection::kOutgoing, nullptr, nullptr,
                                                    atA),
              sOk);
    ASSERT_EQ(b.side->connections->FindSessionByAddress(Local(a.side->pid), nullptr, atB), sOk);
  }
  // A serializer over the transformator of `session` (what its ORPC
  // connection's serializer passes sensitive fields through).
  objptr_t<IBinarySerializer> SerializerOf(Process& p, DVSession* session) {
    objptr_t<ISensitiveDataTransformator> t = p.side->connections->TransformatorOf(session);
    EXPECT_TRUE(t);
    objptr_t<IBinarySerializer> s;
    EXPECT_EQ(BinarySerializer::Create(&p.framework.locator, &m_provider, 0, false, t.get(), IBinarySerializer::uuid,
                                       s.VoidRef()),
              sOk);
    return s;
  }
  // A credential holding `plain` in its memory form, stored by `from`
  // and restored by `to`: the first failure, else 0 with the plain bytes
  // the receiver got in *received.
  result_t Cross(IBinarySerializer* from, IBinarySerializer* to, const std::vector<uint8_t>& plain,
                 std::vector<uint8_t>* received) {
    transport::IMemoryCryptor* memory = m_memory.get();
    SensitiveRecord sent{};
    sent.id = 9;
    EXPECT_EQ(memory->ProtectMemory(make_range(plain.data(), plain.size()), &sent.secret), sOk);
    const anyptr_t ref(&sent, &meta::Described<SensitiveRecord>::info);
    uint8_t* block = nullptr;
    uint32_t size = 0;
    if (const result_t r = from->Serialize(&ref, &m_allocator, &block, &size, 0); ZYN_FAILED(r)) return r;
    const std::vector<uint8_t> wire(block, block + size);
    m_allocator.Free(block);
    EXPECT_EQ(std::search(wire.begin(), wire.end(), plain.begin(), plain.end()), wire.end()) << "never in the clear";
    SensitiveRecord got{};
    anyptr_t in(&got, &meta::Described<SensitiveRecord>::info);
    const range_t<const uint8_t> data = make_range(wire.data(), wire.size());
    if (const result_t r = to->Deserialize(&data, &in, nullptr, 0); ZYN_FAILED(r)) return r;
    EXPECT_EQ(got.id, 9u);
    vector_t<uint8_t> back;
    EXPECT_EQ(memory->UnprotectMemory(got.secret.as_range(), &back), sOk);
    received->assign(back.begin(), back.end());
    return sOk;
  }

  zyn::testing::CountingAllocator m_allocator;
  zyn::testing::CapturingTracer m_tracer;
  serialization_test::FakeProvider m_provider;
  // The memory form of the secrets (one process: every cryptor opens it).
  remoting::testing::ConnectionSide m_host{&m_allocator, &m_tracer};
  objptr_t<transport::IMemoryCryptor> m_memory;
};

TEST_F(BridgedSessions, FrameworkCallsAndSensitiveFieldsCrossTheSessionsBothWays) {
  Process a(100, &m_allocator, &m_tracer, true);
  Process b(200, &m_allocator, &m_tracer, true);
  objptr_t<DVSession> atA, atB;
  ASSERT_NO_FATAL_FAILURE(Connect(a, b, &atA, &atB));
  ASSERT_NE(atA->ownSalt(), atB->ownSalt());
  EXPECT_FALSE(m_tracer.Contains("sensitive data transformator")) << "both cryptors found";
  EXPECT_FALSE(m_tracer.Contains("serialzer")) << "the session serializers are installed";

  // A framework call over the session serializers.
  objptr_t<remoting::IORPCConnection> orpc = a.side->connections->OrpcConnectionOf(atA.get());
  ASSERT_TRUE(orpc);
  objptr_t<IServiceLocator> peer;
  ASSERT_EQ(orpc->GetServiceLocator(peer.Ref()), sOk);
  objptr_t<remoting::testing::ITestService> service;
  ASSERT_EQ(peer->GetInterface(remoting::testing::ITestService::uuid, 0, service.VoidRef()), sOk);
  uint32_t sum = 0;
  ASSERT_EQ(service->Add(40, 2, &sum), sOk);
  EXPECT_EQ(sum, 42u);
  EXPECT_EQ(b.framework.target.addCalls, 1u);

  // A sensitive field sealed by one end with the salts of the handshake is
  // opened by the other, both ways.
  objptr_t<IBinarySerializer> sa = SerializerOf(a, atA.get());
  objptr_t<IBinarySerializer> sb = SerializerOf(b, atB.get());
  const std::vector<uint8_t> plain = {'l', 'e', 'g', 'a', 'c', 'y', '-', 's', 'e', 'c', 'r', 'e', 't'};
  std::vector<uint8_t> received;
  ASSERT_EQ(Cross(sa.get(), sb.get(), plain, &received), sOk);
  EXPECT_EQ(received, plain);
  received.clear();
  ASSERT_EQ(Cross(sb.get(), sa.get(), plain, &received), sOk);
  EXPECT_EQ(received, plain);

  // Salts that disagree (one side rekeyed, the other not told): the
  // receiver cannot open the field and the restore fails, traced.
  const uint64_t kept = atB->ownSalt();
  atB->SetOwnSalt(kept ^ 0x00FF00FF00FF00FFu);
  m_tracer.Clear();
  EXPECT_EQ(Cross(sa.get(), sb.get(), plain, &received), Win32ErrorToResult(win::ERROR_INVALID_DATA));
  EXPECT_TRUE(m_tracer.Contains(" at m_cryptor->RecryptFromIpcToMemory(entropyRange, src, cipher)"));
  EXPECT_TRUE(m_tracer.Contains("rmt\tsession:168(m_cryptor->RecryptFromIpcToMemory(entropyRange, src, cipher)),"
                                "(ZYN_SUCCEEDED(_result)) failed: result = "));
  atB->SetOwnSalt(kept);

  // An unregistered session's connection has no salts any more.
  b.side->connections->UnregisterSession(atB.get());
  m_tracer.Clear();
  EXPECT_EQ(Cross(sa.get(), sb.get(), plain, &received), eInvalidState);
  EXPECT_TRUE(m_tracer.Contains("rmt\tNo entropy while trying to receive sensitive data via remoting - invalid state"));
}

TEST_F(BridgedSessions, WithoutACryptorNeitherDirectionPassesTheField) {
  Process a(100, &m_allocator, &m_tracer, false);
  Process b(200, &m_allocator, &m_tracer, true);
  objptr_t<DVSession> atA, atB;
  ASSERT_NO_FATAL_FAILURE(Connect(a, b, &atA, &atB));
  EXPECT_TRUE(m_tracer.Contains("rmt\tFailed to create sensitive data transformator("));
  EXPECT_TRUE(m_tracer.Contains(") - continue without it"));
  objptr_t<IBinarySerializer> sa = SerializerOf(a, atA.get());
  objptr_t<IBinarySerializer> sb = SerializerOf(b, atB.get());
  const std::vector<uint8_t> plain = {1, 2, 3, 4, 5};
  std::vector<uint8_t> received;
  m_tracer.Clear();
  EXPECT_EQ(Cross(sa.get(), sb.get(), plain, &received), eInvalidState) << "nothing sent in the memory form";
  EXPECT_TRUE(m_tracer.Contains("rmt\tNo cryptor while trying to send sensitive data via remoting - invalid state"));
  m_tracer.Clear();
  EXPECT_EQ(Cross(sb.get(), sa.get(), plain, &received), eInvalidState) << "nothing taken as the memory form";
  EXPECT_TRUE(m_tracer.Contains("rmt\tNo cryptor while trying to receive sensitive data via remoting - invalid state"));
  // Framework calls without sensitive fields still cross.
  objptr_t<IServiceLocator> peer;
  EXPECT_EQ(a.side->connections->OrpcConnectionOf(atA.get())->GetServiceLocator(peer.Ref()), sOk);
}

// What the authorisation callbacks of the two sides answer and saw (the
// callbacks are plain functions; one test at a time sets them).
struct Verdict {
  legacy_result_t answer = 0;
  uint32_t access = 0;       // written to *access when `setAccess`
  bool setAccess = false;
  std::atomic<int> calls{0};
  std::atomic<uint32_t> peerPid{0};    // the record's process id
  std::atomic<bool> connection{false};  // a locator setter was handed over
};
Verdict g_outgoing;  // asked by side a (100), which connects
Verdict g_incoming;  // asked by side b (200), which is connected to

legacy_result_t Judge(Verdict& v, const uint8_t* record, uint32_t* access, IObject* connection) {
  ++v.calls;
  PeerAddressRecord r;
  std::memcpy(&r, record, sizeof r);
  v.peerPid = r.processId;
  objptr_t<remoting::IServiceLocatorSetter> setter;
  v.connection = connection != nullptr &&
                 ZYN_SUCCEEDED(connection->QueryInterface(remoting::IServiceLocatorSetter::uuid, setter.VoidRef()));
  if (v.setAccess) *access = v.access;
  return v.answer;
}
legacy_result_t OutgoingJudge(uint32_t direction, const uint8_t* record, void*, uint32_t* access, IObject* c) {
  EXPECT_EQ(direction, 0u);
  return Judge(g_outgoing, record, access, c);
}
legacy_result_t IncomingJudge(uint32_t direction, const uint8_t* record, void*, uint32_t* access, IObject* c) {
  EXPECT_EQ(direction, 1u);
  return Judge(g_incoming, record, access, c);
}

TEST_F(BridgedSessions, AuthorizationCallbacksAllowDenyAndSetTheAccess) {
  const struct {
    const char* what;
    legacy_result_t outgoing, incoming;  // the answers
    bool forbid;                         // the incoming callback forbids legacy calls
    result_t result;
    int connects;                        // Connect calls a's road made
    const char* trace;
  } table[] = {
      {"both allow", 0, 0, false, sOk, 1, "rmt\tAuthorization2 - access allowed for remote session "},
      {"the connecting side denies: nothing is sent", 7, 0, false, eAccessDenied, 0,
       "rmt\tAuthorization2 - access denied for session "},
      {"the connected side denies", 0, 9, false, eAccessDenied, 1,
       "rmt\tAuthorization2 - access denied for remote session "},
      {"allowed with legacy calls forbidden", 0, 0, true, sOk, 1, ", dravel access forbidden"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    m_tracer.Clear();
    Process a(100, &m_allocator, &m_tracer, true);
    Process b(200, &m_allocator, &m_tracer, true);
    EXPECT_EQ(a.authorization->Replace2(&OutgoingJudge), nullptr);
    EXPECT_EQ(b.authorization->Replace2(&IncomingJudge), nullptr);
    g_outgoing.answer = row.outgoing;
    g_incoming.answer = row.incoming;
    g_incoming.setAccess = row.forbid;
    g_incoming.access = kLegacyCallsRefused;
    g_outgoing.calls = 0;
    g_incoming.calls = 0;
    a.side->peer = b.side.get();
    b.side->peer = a.side.get();
    objptr_t<DVSession> session;
    EXPECT_EQ(a.side->connections->ConnectToProcess(Local(200), ConnectDirection::kOutgoing, nullptr, nullptr,
                                                    &session),
              row.result);
    EXPECT_TRUE(m_tracer.Contains(row.trace));
    EXPECT_EQ(a.side->connects.load(), row.connects);
    EXPECT_EQ(g_outgoing.calls.load(), 1);
    EXPECT_EQ(g_outgoing.peerPid.load(), 100u) << "the connecting side is shown its own record";
    EXPECT_TRUE(g_outgoing.connection.load());
    EXPECT_EQ(g_incoming.calls.load(), row.connects);
    if (row.connects != 0) {
      EXPECT_EQ(g_incoming.peerPid.load(), 100u) << "the connected side is shown the peer's record";
      EXPECT_TRUE(g_incoming.connection.load());
    }
    const size_t sessions = row.result == sOk ? 1u : 0u;
    EXPECT_EQ(a.side->connections->sessionCount(), sessions) << "a denied session is unregistered";
    EXPECT_EQ(b.side->connections->sessionCount(), sessions);
    if (row.result == sOk) {
      objptr_t<DVSession> served;
      ASSERT_EQ(b.side->connections->FindSessionByAddress(Local(100), nullptr, &served), sOk);
      EXPECT_EQ(served->legacyCallPermission(), row.forbid ? kLegacyCallsRefused : 0u);
      EXPECT_EQ(session->state(), kSessionReady);
    }
    EXPECT_EQ(a.authorization->Replace2(nullptr), &OutgoingJudge) << "the exchange gives the previous one";
    EXPECT_EQ(b.authorization->Replace2(nullptr), &IncomingJudge);
  }
}

TEST(Connections, AuthorizingASessionWithoutAnOrpcConnectionFails) {
  zyn::testing::CapturingTracer tracer;
  auto callbacks = std::make_shared<AuthorizationCallbacks>();
  (void)callbacks->Replace2(&OutgoingJudge);
  Side a(100, kConnectWaitBoundMs, &tracer, nullptr, callbacks);  // no locator: sessions without a bridge
  Side b(200, kConnectWaitBoundMs, &tracer);
  a.peer = &b;
  objptr_t<DVSession> session;
  EXPECT_EQ(a.connections->ConnectToProcess(Local(200), ConnectDirection::kOutgoing, nullptr, nullptr, &session),
            eLegacySessionBroken);
  EXPECT_TRUE(tracer.Contains(" is already closed"));
  EXPECT_EQ(a.connects.load(), 0);
  EXPECT_EQ(a.connections->sessionCount(), 0u);
}

TEST_F(BridgedSessions, ARunDownClientTakesItsSessionAndConnectionsOnce) {
  Process a(100, &m_allocator, &m_tracer, true);
  Process b(200, &m_allocator, &m_tracer, true);
  objptr_t<DVSession> atA, atB;
  ASSERT_NO_FATAL_FAILURE(Connect(a, b, &atA, &atB));
  objptr_t<remoting::IORPCConnection> orpc = b.side->connections->OrpcConnectionOf(atB.get());
  ASSERT_TRUE(orpc);
  m_tracer.Clear();
  b.side->connections->RundownClient(atB.get());
  EXPECT_TRUE(m_tracer.Contains("rmt\tRundown client, pid 100"));
  EXPECT_TRUE(m_tracer.Contains("rmt\tClient has been rundown"));
  EXPECT_EQ(b.side->connections->sessionCount(), 0u);
  EXPECT_EQ(atB->state(), kSessionDown);
  EXPECT_FALSE(b.side->connections->BridgeOf(atB.get()));
  objptr_t<IServiceLocator> peer;
  EXPECT_NE(orpc->GetServiceLocator(peer.Ref()), sOk) << "its ORPC connection is closed";
  m_tracer.Clear();
  b.side->connections->RundownClient(atB.get());
  EXPECT_TRUE(m_tracer.Contains("rmt\tRundown already called for 100 - no session"));
  EXPECT_FALSE(m_tracer.Contains("rmt\tClient has been rundown"));
}

}  // namespace
}  // namespace zyn::legacy

namespace zyn::legacy {
namespace {

// A start object that listens for rundowns and records what it is told.
class RecordingListener : public ObjectImpl<ILegacyRundownListener> {
 public:
  result_t OnClientRundown(const RemoteProcessAddress* client, IPeerIdentityObject* peer) noexcept override {
    told.push_back(client->processId);
    objptr_t<IPeerIdentity> identity;
    if (ZYN_FAILED(peer->QueryInterface(IPeerIdentity::uuid, identity.VoidRef())) ||
        ZYN_FAILED(identity->GetValue(&values.emplace_back()))) {
      values.back() = 0xDEADu;
    }
    return sOk;
  }
  std::vector<uint32_t> told;
  std::vector<uint32_t> values;
};

TEST(RundownListener, IsToldOfEachClientWithItsPeerIdentity) {
  objptr_t<RecordingListener> listener;
  ASSERT_EQ(NewObject(nullptr, nullptr, listener), sOk);
  RemoteProcessAddress local;
  local.processId = 4242;
  RemoteProcessAddress network;
  std::strcpy(network.host, "10.1.2.3");
  NotifyRundownListener(static_cast<ILegacyRundownListener*>(listener.get()), local, nullptr);
  NotifyRundownListener(static_cast<ILegacyRundownListener*>(listener.get()), network, nullptr);
  NotifyRundownListener(nullptr, local, nullptr);  // no start object: nobody to tell
  EXPECT_EQ(listener->told, (std::vector<uint32_t>{4242, 0}));
  EXPECT_EQ(listener->values, (std::vector<uint32_t>{4242, 0x0302010Au})) << "the IPv4 address as inet_addr gives it";

  // The identity's interfaces: main, second, nothing else.
  objptr_t<IPeerIdentityObject> identity;
  ASSERT_EQ(CreatePeerIdentity(local, &identity), sOk);
  void* out = nullptr;
  const struct {
    iid_t iid;
    result_t expected;
  } rows[] = {{0, sOk}, {IPeerIdentityObject::uuid, sOk}, {IPeerIdentity::uuid, sOk}, {0x12345678u, eNoInterface}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.iid);
    EXPECT_EQ(identity->QueryInterface(row.iid, &out), row.expected);
    if (out != nullptr) static_cast<IObject*>(out)->Release();
    out = nullptr;
  }

  // An object that does not listen is not told.
  objptr_t<NullBinding> other;
  ASSERT_EQ(NewObject(nullptr, nullptr, other), sOk);
  NotifyRundownListener(static_cast<IDVSessionBinding*>(other.get()), local, nullptr);
  EXPECT_EQ(listener->told.size(), 2u);
}

}  // namespace
}  // namespace zyn::legacy
