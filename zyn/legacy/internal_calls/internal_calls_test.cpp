// zyn/legacy/internal_calls/internal_calls_test.cpp
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/tracers.h"
#include "zyn/legacy/internal_calls/connect_params.h"
#include "zyn/legacy/internal_calls/internal_client.h"
#include "zyn/legacy/internal_calls/internal_server.h"
#include "zyn/legacy/packets/buffer.h"

namespace {

using zyn::legacy::CallerProcess;
using zyn::legacy::ConnectParams;
using zyn::legacy::DVSession;
using zyn::legacy::PeerAddressRecord;

// Three different ids, so that a check on the caller can tell the client, the server and a third
// process apart.
constexpr uint32_t kClientPid = 4100;
constexpr uint32_t kServerPid = 4200;
constexpr uint32_t kForgerPid = 4300;

// Uses EXPECT because the ASSERT macros need a function returning void; after a failed Create the
// test goes on with whatever `s` then holds.
zyn::objptr_t<DVSession> NewSession(uint32_t peerPid) {
  zyn::legacy::RemoteProcessAddress address;
  address.processId = peerPid;
  zyn::objptr_t<DVSession> s;
  EXPECT_EQ(DVSession::Create(address, "peer", nullptr, &s), 0);
  return s;
}

// The connection code of the serving side: one session per client, found
// again by the client's process id.
class FakeServer final : public zyn::legacy::IInternalCallServer {
 public:
  // Keeps the received params for the test to inspect, then makes the serving session, gives it
  // the client's id and salt, and answers with the session's own pair. After a connect each side
  // can thus hold the other's values. A second connect replaces the session kept here.
  zyn::result_t HandleConnect(const ConnectParams& params, const PeerAddressRecord& client, ConnectParams* reply,
                              zyn::objptr_t<DVSession>* session) noexcept override {
    connected = params;
    m_session = NewSession(client.processId);
    m_session->SetPeerValues(client.sessionId, client.salt);
    reply->processId = kServerPid;
    reply->host.clear();
    reply->sessionId = m_session->ownSessionId();
    reply->messageIntegrityCodeSalt = m_session->ownSalt();
    reply->clientRoot = 0x77;
    reply->connectionFlags = refuseLegacyCalls ? zyn::legacy::kConnectionRefusesLegacyCalls : 0;
    // Fewer features than the client's 3, so a test can see the client's session being narrowed.
    reply->features = 1;
    *session = m_session;
    return 0;
  }
  // Looks only at the process id claimed in the record. A forged record therefore finds the
  // session too, and its refusal has to come from the caller check in the code under test.
  zyn::result_t FindReusableSession(const PeerAddressRecord& client,
                                    zyn::objptr_t<DVSession>* session) noexcept override {
    if (!m_session || m_session->peerProcessId() != client.processId) return zyn::eNotFound;
    *session = m_session;
    return 0;
  }
  // Notes the pointer without owning it; m_session keeps the session alive. It stays null until a
  // reuse succeeds.
  void AdoptSession(DVSession* session) noexcept override { adopted = session; }

  DVSession* session() const { return m_session.get(); }

  ConnectParams connected;
  bool refuseLegacyCalls = false;
  DVSession* adopted = nullptr;

 private:
  zyn::objptr_t<DVSession> m_session;
};

// Session id and salt stay 0 here, so a reply that carries them must have taken them from the
// session.
PeerAddressRecord ServerAddress() {
  PeerAddressRecord own;
  own.processId = kServerPid;
  own.instanceId = 0x5151;
  return own;
}

// The road to FakeServer as a call from process `callerPid` would take it.
zyn::legacy::InternalCallSender RoadTo(FakeServer& server, uint32_t callerPid, zyn::ITracer* tracer) {
  // Takes the place of a transport: the request bytes go straight to the server's entry point,
  // with a null session as for a call outside any session. `callerPid` is who really calls,
  // independent of the process id written in the request. The server is captured by reference, so
  // it must outlive the returned sender.
  return [&server, callerPid, tracer](DVSession*, zyn::range_t<const uint8_t> data, std::vector<uint8_t>* reply) {
    // The first flag says the caller's process is known, the second that the call came over TCP.
    const CallerProcess caller{true, false, callerPid};
    return zyn::legacy::HandleInternalCall(nullptr, server, caller, ServerAddress(), data, tracer, reply);
  };
}

// The client's own address as it goes into a connect: the session id and salt must be those of the
// session that is connecting, because the server stores them as its peer values.
PeerAddressRecord ClientAddress(const DVSession& session) {
  PeerAddressRecord own;
  own.processId = kClientPid;
  own.sessionId = session.ownSessionId();
  own.salt = session.ownSalt();
  return own;
}

// Looks for the salts in decimal form only; a salt traced in hexadecimal would go unnoticed.
void ExpectNoSalt(const zyn::testing::CapturingTracer& tracer, const std::vector<uint64_t>& salts) {
  for (const std::string& line : tracer.lines()) {
    for (uint64_t salt : salts) EXPECT_EQ(line.find(std::to_string(salt)), std::string::npos) << line;
  }
}

TEST(InternalCalls, ConnectExchangesBothSidesValues) {
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "server refuses legacy calls" : "server takes legacy calls");
    FakeServer server;
    server.refuseLegacyCalls = refuse;
    zyn::testing::CapturingTracer tracer;
    zyn::objptr_t<DVSession> client = NewSession(kServerPid);
    // Goes in as the client's own address and comes back as the server's, which is why the process
    // id checked afterwards is kServerPid.
    PeerAddressRecord record = ClientAddress(*client);
    uint64_t remoteRoot = 0;
    ASSERT_EQ(zyn::legacy::Connect(client.get(), RoadTo(server, kClientPid, &tracer), 0x99, &remoteRoot, &record,
                                   "auth", u"", &tracer),
              0);
    EXPECT_EQ(server.connected.root, 0x99u);
    EXPECT_EQ(server.connected.authData, "auth");
    EXPECT_EQ(server.connected.processId, kClientPid);
    EXPECT_EQ(server.connected.sessionId, client->ownSessionId());
    EXPECT_EQ(server.connected.messageIntegrityCodeSalt, client->ownSalt());
    EXPECT_EQ(server.connected.version, 3u);
    EXPECT_EQ(server.connected.features, 3u);
    EXPECT_EQ(remoteRoot, 0x77u);
    EXPECT_EQ(record.processId, kServerPid);
    EXPECT_EQ(record.sessionId, server.session()->ownSessionId());
    EXPECT_EQ(record.salt, server.session()->ownSalt());
    // The client offered 3 and the reply said 1, while the server's session saw only the client's
    // 3; the two sides end with different values.
    EXPECT_EQ(client->features(), 1u) << "narrowed to the reply's";
    EXPECT_EQ(server.session()->features(), 3u) << "narrowed to the client's";
    // The flag in the reply's connectionFlags has to reach the client's session as its call
    // permission.
    EXPECT_EQ(client->legacyCallPermission(), refuse ? zyn::legacy::kLegacyCallsRefused : 0u);
    ExpectNoSalt(tracer, {client->ownSalt(), server.session()->ownSalt()});
  }
}

// A connect that crosses one from the peer: the peer's reuse has already
// given the session its peer values and calls may be running over them;
// this side's own connect, sent as a zero-session call, must not undo them.
TEST(InternalCalls, ConnectLeavesPeerValuesSetMeanwhileAlone) {
  FakeServer server;
  zyn::testing::CapturingTracer tracer;
  zyn::objptr_t<DVSession> client = NewSession(kServerPid);
  // Stands for the peer's reuse having arrived first. The values differ from what the server will
  // answer, so an overwrite would show.
  client->SetPeerValues(0x5EED, 0xCAFE);
  PeerAddressRecord record = ClientAddress(*client);
  uint64_t remoteRoot = 0;
  ASSERT_EQ(zyn::legacy::Connect(client.get(), RoadTo(server, kClientPid, &tracer), 0, &remoteRoot, &record, "", u"",
                                 &tracer),
            0);
  // The reply carried the server session's own id, yet the session keeps the earlier one; only the
  // caller's record receives the reply's values.
  EXPECT_EQ(client->peerSessionId(), 0x5EEDu);
  EXPECT_EQ(client->peerSalt(), 0xCAFEu);
  EXPECT_EQ(record.sessionId, server.session()->ownSessionId()) << "the reply goes to the caller";
}

TEST(InternalCalls, ThirtyThirdSimultaneousConnectSendsNothing) {
  std::mutex lock;
  std::condition_variable changed;
  size_t inside = 0;
  bool release = false;
  std::atomic<size_t> sent{0};
  // Holds each connect inside its send until the test lets go, so that its slot stays taken. The
  // error it returns must come back unchanged from Connect.
  zyn::legacy::InternalCallSender blocking = [&](DVSession*, zyn::range_t<const uint8_t>, std::vector<uint8_t>*) {
    sent.fetch_add(1);
    std::unique_lock<std::mutex> hold(lock);
    ++inside;
    changed.notify_all();
    // Waiting gives up the mutex, which lets the other threads enter and be counted.
    changed.wait(hold, [&] { return release; });
    return zyn::eUnexpected;
  };
  std::vector<std::thread> threads;
  std::vector<zyn::objptr_t<DVSession>> sessions;
  // All sessions exist before the first thread starts, because the threads index this vector and
  // it must not grow under them.
  for (size_t i = 0; i < zyn::legacy::kMaxEstablishingConnections; ++i) sessions.push_back(NewSession(kServerPid));
  for (size_t i = 0; i < zyn::legacy::kMaxEstablishingConnections; ++i) {
    // `i` is captured by value since the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] {
      PeerAddressRecord record = ClientAddress(*sessions[i]);
      uint64_t root = 0;
      EXPECT_EQ(zyn::legacy::Connect(sessions[i].get(), blocking, 0, &root, &record, "", u"", nullptr),
                zyn::eUnexpected);
    });
  }
  {
    std::unique_lock<std::mutex> hold(lock);
    // Without this wait a slot could still be free when the extra connect is tried, and the result
    // would depend on timing.
    changed.wait(hold, [&] { return inside == zyn::legacy::kMaxEstablishingConnections; });
  }
  zyn::testing::CapturingTracer tracer;
  zyn::objptr_t<DVSession> extra = NewSession(kServerPid);
  PeerAddressRecord record = ClientAddress(*extra);
  uint64_t root = 0;
  // Uses the same blocking sender, so a connect that got past the limit would hang here: `release`
  // is set only further down by this very thread.
  EXPECT_EQ(zyn::legacy::Connect(extra.get(), blocking, 0, &root, &record, "", u"", &tracer), zyn::eNotReady);
  EXPECT_TRUE(tracer.Contains("rmt\tToo many simultaneous establishing connections"));
  // The count has not moved, so the refusal came before anything was sent.
  EXPECT_EQ(sent.load(), zyn::legacy::kMaxEstablishingConnections);
  {
    // Set under the mutex so that a thread between testing the predicate and going to sleep cannot
    // miss the notification.
    std::lock_guard<std::mutex> hold(lock);
    release = true;
  }
  changed.notify_all();
  // The threads use the locals by reference, so they must end before the test returns.
  for (auto& t : threads) t.join();
  // The slots are free again.
  FakeServer server;
  // Every earlier connect failed, so this success shows that failed calls give their slots back
  // too.
  EXPECT_EQ(zyn::legacy::Connect(extra.get(), RoadTo(server, kClientPid, nullptr), 0, &root, &record, "", u"", nullptr),
            0);
}

// Builds a request: the method number as two little-endian bytes, with the fields appended behind
// it by the serializer.
std::vector<uint8_t> Call(uint16_t method, const ConnectParams& params) {
  std::vector<uint8_t> data(2);
  zyn::legacy::StoreLe(data.data(), method);
  EXPECT_EQ(zyn::legacy::SerializeConnectParams(params, &data), 0);
  return data;
}

TEST(InternalCalls, ServerRefusals) {
  ConnectParams params;
  params.processId = kClientPid;
  params.version = 3;
  ConnectParams host32 = params;
  host32.host.assign(32, 'h');
  ConnectParams host31 = params;
  host31.host.assign(31, 'h');
  zyn::objptr_t<DVSession> existing = NewSession(kClientPid);
  std::vector<uint8_t> nineFields = Call(2, params);
  // Both strings up to the salt are empty and take only their 2-byte counts: 8 + 8 + 2 + 4 + 4 + 2
  // + 8 + 8 + 8 = 52.
  nineFields.resize(2 + 52);  // the method, then the fields up to the salt
  struct Row {
    const char* name;
    std::vector<uint8_t> data;
    bool onSession;
    zyn::result_t expected;
  };
  // One byte cannot hold the 16-bit method number. A bare method number is reported as an invalid
  // argument, whereas a record that starts but has too few fields gives eBufferTooSmall.
  const Row rows[] = {
      {"one byte", {2}, false, zyn::eInvalidSize},
      {"method 7", Call(7, params), false, zyn::legacy::eUnsupportedInternalCall},
      {"connect on an existing session", Call(2, params), true, zyn::eInvalidArgument},
      {"connect without parameters", {2, 0}, false, zyn::eInvalidArgument},
      {"nine fields", nineFields, false, zyn::eBufferTooSmall},
      {"a 32-byte host", Call(2, host32), false, zyn::eInvalidSize},
      {"a 31-byte host", Call(2, host31), false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeServer server;
    zyn::testing::CapturingTracer tracer;
    std::vector<uint8_t> reply;
    EXPECT_EQ(zyn::legacy::HandleInternalCall(
                  row.onSession ? existing.get() : nullptr, server, CallerProcess{true, false, kClientPid},
                  ServerAddress(), zyn::make_range(std::as_const(row.data).data(), row.data.size()), &tracer, &reply),
              row.expected);
    // A refused call leaves no reply bytes, and the accepted 31-byte host shows that success does
    // produce some.
    EXPECT_EQ(reply.empty(), row.expected != 0);
  }
}

TEST(InternalCalls, ShortRepliesOfOlderPeers) {
  struct Row {
    const char* name;
    uint32_t fieldsSent;
    uint32_t declaredVersion;
    zyn::result_t expected;
  };
  const Row rows[] = {
      {"10 fields: version 0", 10, 0, 0},
      {"11 fields declaring version 2", 11, 2, zyn::eBufferTooSmall},
      {"12 fields declaring version 2", 12, 2, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ConnectParams reply;
    reply.processId = kServerPid;
    // The version is the 11th field, so a reply cut to 10 fields never shows it to the client.
    reply.version = row.declaredVersion;
    std::vector<uint8_t> whole;
    ASSERT_EQ(zyn::legacy::SerializeConnectParams(reply, &whole), 0);
    // Every field here but the strings is fixed: the fields end at these offsets.
    const size_t ends[13] = {8, 16, 18, 22, 26, 28, 36, 44, 52, 54, 58, 62, 66};
    // Ten fields keep 54 bytes, eleven 58 and twelve 62. Eleven fields that declare version 2 are
    // refused, since that version needs twelve.
    whole.resize(ends[row.fieldsSent - 1]);
    zyn::legacy::InternalCallSender older = [&](DVSession*, zyn::range_t<const uint8_t>, std::vector<uint8_t>* out) {
      *out = whole;
      return zyn::result_t{0};
    };
    zyn::objptr_t<DVSession> client = NewSession(kServerPid);
    PeerAddressRecord record = ClientAddress(*client);
    uint64_t root = 0;
    EXPECT_EQ(zyn::legacy::Connect(client.get(), older, 0, &root, &record, "", u"", nullptr), row.expected);
    if (row.expected == 0) {
      EXPECT_EQ(record.processId, kServerPid);
    }
  }
}

TEST(InternalCalls, ReuseSessionOnlyForTheSessionsPeer) {
  FakeServer server;
  zyn::objptr_t<DVSession> client = NewSession(kServerPid);
  PeerAddressRecord record = ClientAddress(*client);
  uint64_t root = 0;
  // An ordinary connect first, so that the server has a session to be found by the client's
  // process id.
  ASSERT_EQ(
      zyn::legacy::Connect(client.get(), RoadTo(server, kClientPid, nullptr), 0, &root, &record, "", u"", nullptr), 0);
  // Stays valid through the test because the fake server holds the session and only another
  // connect would replace it.
  DVSession* served = server.session();
  const uint64_t clientSalt = client->ownSalt();
  const uint64_t serverSalt = served->ownSalt();

  // A third process sends a ReuseSession naming the client's process.
  {
    zyn::testing::CapturingTracer tracer;
    zyn::objptr_t<DVSession> forger = NewSession(kServerPid);
    PeerAddressRecord forged;
    forged.processId = kClientPid;
    forged.sessionId = 0xF0F0;
    // The record's members fill its 64 bytes without padding, so the memcmp below compares values
    // only.
    const PeerAddressRecord before = forged;
    // The record claims the client's process id, which finds the session, but the call arrives
    // from kForgerPid. The real caller decides, not the claim.
    EXPECT_EQ(zyn::legacy::ReuseSession(forger.get(), RoadTo(server, kForgerPid, &tracer), &forged, &tracer),
              zyn::eAccessDenied);
    EXPECT_EQ(std::memcmp(&forged, &before, sizeof forged), 0) << "the forger learns nothing";
    EXPECT_EQ(served->peerSessionId(), client->ownSessionId()) << "the session was not moved";
    EXPECT_EQ(server.adopted, nullptr);
    EXPECT_TRUE(tracer.Contains("caller is not the peer of session"));
    ExpectNoSalt(tracer, {clientSalt, serverSalt});
  }
  // The client itself, after a reconnect with a new session.
  {
    zyn::testing::CapturingTracer tracer;
    // Same process id but a new session id and salt: the server keeps its session and only moves
    // it to these new peer values.
    zyn::objptr_t<DVSession> renewed = NewSession(kServerPid);
    PeerAddressRecord again = ClientAddress(*renewed);
    ASSERT_EQ(zyn::legacy::ReuseSession(renewed.get(), RoadTo(server, kClientPid, &tracer), &again, &tracer), 0);
    EXPECT_EQ(served->peerSessionId(), renewed->ownSessionId());
    EXPECT_EQ(server.adopted, served);
    EXPECT_EQ(again.processId, kServerPid);
    // The instance id comes from the server's address, the session id and salt from the session
    // that was found.
    EXPECT_EQ(again.instanceId, 0x5151u);
    EXPECT_EQ(again.sessionId, served->ownSessionId());
    EXPECT_EQ(again.salt, serverSalt) << "the server's own salt, never the peer's";
    EXPECT_NE(again.salt, clientSalt);
    EXPECT_TRUE(tracer.Contains("rmt\tHandleReuseSession - switch session "));
    // The salt introduced by the renewed session must stay out of the trace as well.
    ExpectNoSalt(tracer, {clientSalt, serverSalt, renewed->ownSalt()});
  }
}

TEST(InternalCalls, ReuseSessionCallerJudgement) {
  struct Row {
    const char* name;
    uint32_t sessionPeerPid;
    CallerProcess caller;
    zyn::result_t expected;
  };
  // A session whose peer process id is 0 stands for a network peer. A local peer must be matched
  // by a known caller with the same id; a network peer is accepted only when the call came over
  // TCP, so a local process cannot take over its session.
  const Row rows[] = {
      {"local peer itself", kClientPid, {true, false, kClientPid}, 0},
      {"local peer, caller another process", kClientPid, {true, false, kForgerPid}, zyn::eAccessDenied},
      {"local peer, caller unknown", kClientPid, {false, false, 0}, zyn::eAccessDenied},
      {"local peer, caller over TCP", kClientPid, {false, true, 0}, zyn::eAccessDenied},
      {"network peer over TCP (not proven, as its Connect)", 0, {false, true, 0}, 0},
      {"network peer, caller a local process", 0, {true, false, kForgerPid}, zyn::eAccessDenied},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new session for each row, so a peer id set by an accepted row cannot carry over to the
    // next.
    zyn::objptr_t<DVSession> found = NewSession(row.sessionPeerPid);
    PeerAddressRecord record;
    record.sessionId = 5;
    EXPECT_EQ(zyn::legacy::HandleReuseSession(found.get(), row.caller, ServerAddress(), &record, nullptr),
              row.expected);
    // The session starts with peer session id 0, so 0 after a refusal means it was not touched,
    // and 5 means the record's id was taken.
    EXPECT_EQ(found->peerSessionId(), row.expected == 0 ? 5u : 0u);
  }
  PeerAddressRecord record;
  // A null session is reported as not found, even with a caller that would be refused for a local
  // peer.
  EXPECT_EQ(zyn::legacy::HandleReuseSession(nullptr, CallerProcess{}, ServerAddress(), &record, nullptr),
            zyn::eNotFound);
}

}  // namespace
