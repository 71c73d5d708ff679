// zyn/legacy/connections/connections_test.cpp
//
// Two "processes" in one: two Connections whose fake roads call each other
// on the calling thread, as the internal calls would over RPC.
#include "zyn/legacy/connections/connections.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <thread>

#include "testing/tracers.h"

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

// One side: its Connections and a road to the other side.
class Side;

class FakeRoad final : public IConnectRoad {
 public:
  explicit FakeRoad(Side* self) : m_self(self) {}
  result_t Connect(DVSession* session, PeerAddressRecord* record) noexcept override;
  result_t Reuse(DVSession* session, PeerAddressRecord* record) noexcept override;
  result_t Bind(DVSession* session, bool) noexcept override {
    objptr_t<NullBinding> binding;
    if (ZYN_FAILED(NewObject(nullptr, nullptr, binding))) return eOutOfMemory;
    session->SetBinding(binding.get());
    session->ExchangeState(kSessionReady);
    return sOk;
  }
  result_t Send(DVSession*, uint16_t, range_t<const uint8_t>, std::vector<uint8_t>*) noexcept override {
    return eNotImplemented;
  }
  void Close(DVSession* session) noexcept override { session->SetBinding(nullptr); }

 private:
  Side* m_self;
};

class Side {
 public:
  Side(uint32_t pid, uint32_t boundMs, ITracer* tracer) : pid(pid) {
    ConnectionsConfig config;
    config.ownAddress.processId = pid;
    config.ownAddress.instanceId = 0x1000 + pid;
    config.tracer.reset(tracer);
    config.road = std::make_unique<FakeRoad>(this);
    config.waitBoundMs = boundMs;
    connections = std::make_unique<Connections>(std::move(config));
  }

  uint32_t pid;
  Side* peer = nullptr;           // the process the road reaches
  std::function<void()> beforeConnect;  // runs in the road before the peer is called
  std::atomic<int> connects{0};
  std::unique_ptr<Connections> connections;
};

result_t FakeRoad::Connect(DVSession* session, PeerAddressRecord* record) noexcept {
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
  *record = reply;
  return r;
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

}  // namespace
}  // namespace zyn::legacy
