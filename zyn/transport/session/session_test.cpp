// Tests of the common transport and its sessions over the loopback channel:
// two transports of this process stand for the two processes of a session.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/broker/broker.h"
#include "platform/win/rpc/rpc.h"
#include "platform/win/sync/handle.h"
#include "testing/allocators.h"
#include "testing/eventually.h"
#include "testing/live_objects.h"
#include "testing/runtime_root_fixture.h"
#include "testing/tracers.h"
#include "zyn/remoting/connection/testing/connection_pair.h"
#include "zyn/remoting/testing/remoting_fakes.h"
#include "zyn/transport/ipc_cryptor.h"
#include "zyn/transport/session/common_transport.h"
#include "zyn/transport/session/session_base.h"
#include "zyn/transport/session/testing/loopback_channel.h"
#include "zyn/transport/session/testing/rope_stub.h"
#include "zyn/transport/session/testing/transport_side.h"

namespace zyn::transport {
namespace {

using remoting::testing::ConnectionSide;
using remoting::testing::ITestService;
using testing::kLoopbackTag;
using testing::kLoopbackTransportClassId;
using testing::LoopbackChannel;
using testing::LoopbackSession;

using zyn::testing::Eventually;

// One side ("process") over the loopback channel unless `cls` says otherwise.
struct Side : testing::TransportSide {
  // The class id picks the channel. A class with no registered creator leaves a failure in
  // `created` rather than ending the test, so TransportClassTable can build sides that are meant
  // to fail.
  Side(IAllocator* allocator, ITracer* tracer, clsid_t cls = kLoopbackTransportClassId)
      : TransportSide(allocator, tracer, cls) {
    EXPECT_TRUE(poolFactory);  // the thread manager is up whatever the transport's class does
  }
  // Asks the transport for its channel by tag. The downcast from void* rests on the tag naming
  // exactly LoopbackChannel, so the pointer must be the one given out for `kLoopbackTag` and not
  // that of a base class.
  LoopbackChannel& Channel() {
    void* impl = ChannelImplementation(kLoopbackTag);
    EXPECT_NE(impl, nullptr);
    return *static_cast<LoopbackChannel*>(impl);
  }
};

// Declared ahead because the test of the session slots uses it before its definition, which stands
// next to the call helpers.
SessionBase& PeerOf(ISession* session);

// `allocator` and `tracer` are members of the fixture, so they outlive the sides and sessions that
// the test bodies create as locals and that hold pointers to them.
class TransportTest : public ::testing::Test {
 protected:
  // Loopback names are shared by the whole process. They are cleared here and again in the
  // destructor, so a name such as "product root" cannot resolve in a later test to a side that is
  // gone.
  TransportTest() {
    testing::RegisterLoopbackChannel(kLoopbackTransportClassId);
    testing::ClearLoopbackNames();
  }
  ~TransportTest() override { testing::ClearLoopbackNames(); }

  // A connected session from a to b (through a naming-service endpoint).
  objptr_t<ISession> Connect(Side& from, Side& to) {
    // `typed` points at `endpoint`, and both live just for this call. A failure is recorded with
    // EXPECT because ASSERT cannot be used in a function that returns a value; the result may then
    // be null, so callers test it before use.
    const NamingServiceEndpoint endpoint = to.Endpoint();
    const TypedEndpoint typed{&endpoint, kNamingServiceEndpointSerid, 0};
    objptr_t<ISession> session;
    EXPECT_EQ(from.transport->Connect(&typed, session.Ref()), sOk);
    return session;
  }
  // An unchecked downcast: valid because the sessions of these tests come from the loopback
  // channel, whose session class derives from SessionBase. It adds no reference, so the caller's
  // pointer must stay alive.
  static SessionBase& Base(ISession* session) { return *static_cast<SessionBase*>(session); }
  // Two started sides and a connected session from the first to the second.
  struct Connected {
    // Both sides must be started before the connect: a transport that was not started answers
    // eInvalidState. Check `session` in the test body, since a failure in here does not stop it.
    explicit Connected(TransportTest& test) : a(&test.allocator, &test.tracer), b(&test.allocator, &test.tracer) {
      EXPECT_EQ(a.transport->Start(), sOk);
      EXPECT_EQ(b.transport->Start(), sOk);
      session = test.Connect(a, b);
    }
    // Destruction runs in reverse order: `session` is released first, then `b`, then `a`. Moving
    // `session` above the sides would keep it alive past the transports it belongs to.
    Side a, b;
    objptr_t<ISession> session;
  };

  ::zyn::testing::CountingAllocator allocator;
  ::zyn::testing::CapturingTracer tracer;
};

// The address of `self` is just an identity to compare with. With the own tag 7, asking for 7
// yields &self, asking for 8 yields eInvalidType, and a null out pointer yields eInvalidArgument.
TEST(OwnImplementationTest, OwnTagOnly) {
  int self = 0;
  const struct {
    const char* name;
    uint32_t tag;
    bool withOut;
    result_t result;
    void* out;
  } cases[] = {
      {"its own tag", 7, true, sOk, &self},
      {"another tag clears the out value", 8, true, eInvalidType, nullptr},
      {"no out value", 7, false, eInvalidArgument, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as a non-null dummy so that the row with tag 8 shows the out value being cleared. Had
    // it started as null, an untouched value would pass as well.
    void* out = reinterpret_cast<void*>(uintptr_t{1});
    EXPECT_EQ(OwnImplementation(c.tag, 7, &self, c.withOut ? &out : nullptr), c.result);
    if (c.withOut) {
      EXPECT_EQ(out, c.out);
    }
  }
}

// The endpoint itself is well formed, so the refusal comes from the state of the transport. The
// two counts show that it comes early: no session was catalogued on `a` and no connect request
// reached `b`.
TEST_F(TransportTest, ConnectBeforeStartIsRefused) {
  Side a(&allocator, &tracer), b(&allocator, &tracer);
  ASSERT_EQ(a.created, sOk);
  const NamingServiceEndpoint endpoint = b.Endpoint();
  const TypedEndpoint typed{&endpoint, kNamingServiceEndpointSerid, 0};
  objptr_t<ISession> session;
  EXPECT_EQ(a.transport->Connect(&typed, session.Ref()), eInvalidState);
  EXPECT_EQ(a.Common().SessionCount(), 0u);
  EXPECT_EQ(b.Channel().serviceRequests.load(), 0u);
}

TEST_F(TransportTest, TransportClassTable) {
  // The catalogue is shared by the process, so the test compares against this starting count
  // instead of absolute numbers.
  const size_t before = GlobalCatalog::GetGlobalCatalog().TransportCount();
  RegisterChannelTransportCreator(kAlpcTransportClassId, nullptr);
  RegisterChannelTransportCreator(kRpcTransportClassId, nullptr);
  struct Case {
    const char* name;
    bool alpc, rpc;
    clsid_t cls;
    result_t expected;
  } cases[] = {
      {"ALPC", true, false, kAlpcTransportClassId, sOk},
      {"ALPC without its channel", false, true, kAlpcTransportClassId, eNotImplemented},
      {"default, ALPC there", true, true, kDefaultTransportClassId, sOk},
      {"default falls back to RPC", false, true, kDefaultTransportClassId, sOk},
      {"default without either", false, false, kDefaultTransportClassId, eNotImplemented},
      {"RPC", false, true, kRpcTransportClassId, sOk},
      {"another class", true, true, 0x12345678u, eNotImplemented},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both creators are set in each row, null meaning unregistered, so no row inherits a channel
    // from the one before. For "default falls back to RPC" the ALPC slot is null and the RPC slot
    // is filled, and creation still gives sOk.
    RegisterChannelTransportCreator(kAlpcTransportClassId, c.alpc ? &LoopbackChannel::Create : nullptr);
    RegisterChannelTransportCreator(kRpcTransportClassId, c.rpc ? &LoopbackChannel::Create : nullptr);
    // Lives for one row. Its transport must leave the catalogue when it is destroyed, or the next
    // successful row would see before + 2 instead of before + 1.
    Side side(&allocator, &tracer, c.cls);
    EXPECT_EQ(side.created, c.expected);
    EXPECT_EQ(GlobalCatalog::GetGlobalCatalog().TransportCount(), before + (c.expected == sOk ? 1 : 0));
  }
  // The creator table outlives this test, so both entries are emptied again for the tests that
  // follow.
  RegisterChannelTransportCreator(kAlpcTransportClassId, nullptr);
  RegisterChannelTransportCreator(kRpcTransportClassId, nullptr);
  EXPECT_EQ(GlobalCatalog::GetGlobalCatalog().TransportCount(), before);
}

// Connects from `a` to `b` through different endpoint records. Whatever the record looks like, it
// must resolve to the same peer, and a live session to that peer is handed out again instead of a
// new one being made.
TEST_F(TransportTest, EndpointRecordsAndTwoConnectsGiveOneSession) {
  Side a(&allocator, &tracer), b(&allocator, &tracer);
  ASSERT_EQ(a.transport->Start(), sOk);
  ASSERT_EQ(b.transport->Start(), sOk);
  objptr_t<ITransportEndpointNames> names;
  ASSERT_EQ(b.transport->QueryInterface(ITransportEndpointNames::uuid, names.VoidRef()), sOk);
  ASSERT_EQ(names->RegisterEndpointName("product root"), sOk);

  const char name[] = "product root";
  // The range leaves out the terminating zero: sizeof name is 13 for "product root", so 12 bytes
  // are passed, matching the length of the registered string.
  const LpcEndpoint lpc{0, make_range(name, sizeof name - 1)};
  const TypedEndpoint byName{&lpc, kLpcEndpointSerid, 0};
  objptr_t<ISession> first, second;
  ASSERT_EQ(a.transport->Connect(&byName, first.Ref()), sOk);
  ASSERT_EQ(a.transport->Connect(&byName, second.Ref()), sOk);
  // Pointer equality proves reuse, where equal ids would not rule out a second object. The trace
  // line and the session count of 1 confirm it from the transport's side.
  EXPECT_EQ(first.get(), second.get());
  EXPECT_TRUE(tracer.Contains("rmt\tFound existing session "));
  EXPECT_EQ(a.Common().SessionCount(), 1u);

  // Instance 0 leaves the transport open and gives the process id alone. Both sides share that
  // process id here, yet the lookup has to end at `b`, which shows in `third` being the session
  // that `first` holds.
  const NamingServiceEndpoint anyInstance{static_cast<uint64_t>(::getpid()), 0};
  const TypedEndpoint byInstance{&anyInstance, kNamingServiceEndpointSerid, 0};
  objptr_t<ISession> third;
  ASSERT_EQ(a.transport->Connect(&byInstance, third.Ref()), sOk);
  EXPECT_EQ(third.get(), first.get());

  const char missing[] = "nobody";
  const LpcEndpoint none{0, make_range(missing, sizeof missing - 1)};
  const TypedEndpoint byMissing{&none, kLpcEndpointSerid, 0};
  objptr_t<ISession> fourth;
  EXPECT_EQ(a.transport->Connect(&byMissing, fourth.Ref()), eNotFound);
  EXPECT_TRUE(tracer.Contains("rmt\tNo entry found"));
  // The record behind the pointer does not matter, because the type id is refused first. An
  // unknown kind of endpoint gives eNotSupported, while a known kind with an unregistered name
  // gives eNotFound.
  const uint64_t tcp = 0;
  const TypedEndpoint other{&tcp, 0x11111111u, 0};
  EXPECT_EQ(a.transport->Connect(&other, fourth.Ref()), eNotSupported);
}

TEST_F(TransportTest, SessionSlotsOverAConnectedSession) {
  remoting::testing::TestService offered;  // outlives the sessions that serve it
  remoting::TableLocator offeredLocator;
  Connected pair(*this);
  Side& a = pair.a;
  Side& b = pair.b;
  objptr_t<ISession>& session = pair.session;
  ASSERT_TRUE(session);

  anyptr_t pid;
  ASSERT_EQ(session->GetPeerProcessId(&pid), sOk);
  EXPECT_EQ(pid.serid(), kPeerProcessIdSerid);
  // Both sides run in this process, so the id the peer gave in its handshake equals our own.
  EXPECT_EQ(*static_cast<const uint64_t*>(pid.object()), static_cast<uint64_t>(::getpid()));

  // The peer offers a locator of its choice; its service answers here.
  offeredLocator.objects[ITestService::uuid] = static_cast<ITestService*>(&offered);
  // The locator is set on the session object of `b`, since each end decides what the other one may
  // look up. GetRemoteServiceLocator on the session of `a` then reaches this table.
  ASSERT_EQ(PeerOf(session.get()).SetServiceLocatorForRemoteSide(&offeredLocator), sOk);
  objptr_t<IServiceLocator> remote;
  ASSERT_EQ(session->GetRemoteServiceLocator(remote.Ref()), sOk);
  objptr_t<ITestService> service;
  ASSERT_EQ(remote->GetInterface(ITestService::uuid, 0, service.VoidRef()), sOk);
  uint32_t sum = 0;
  // Crosses the session and comes back: 20 + 22 gives 42. The counters tell who answered:
  // `offered` has one call and the default target of `b` has none, so the chosen locator replaced
  // the built-in one.
  ASSERT_EQ(service->Add(20, 22, &sum), sOk);
  EXPECT_EQ(sum, 42u);
  EXPECT_EQ(offered.addCalls, 1u);
  EXPECT_EQ(b.side.target.addCalls, 0u);
  EXPECT_EQ(session->Reserved8(), eNotImplemented);
  // The proxies are dropped while the session is still connected, and `remote` is free to be the
  // out value of the failing call below.
  service.reset();
  remote.reset();

  // A session that is not connected.
  objptr_t<ITransportSession> fresh;
  // Going straight to the channel skips the connect, so this session stays Newborn. Both slots
  // below depend on what a handshake delivers and answer eInvalidState.
  ASSERT_EQ(a.Channel().CreateSession(b.Endpoint(), fresh.Ref()), sOk);
  objptr_t<ISession> freshSession;
  ASSERT_EQ(fresh->QueryInterface(ISession::uuid, freshSession.VoidRef()), sOk);
  EXPECT_EQ(freshSession->GetRemoteServiceLocator(remote.Ref()), eInvalidState);
  EXPECT_EQ(freshSession->GetPeerProcessId(&pid), eInvalidState);
  (void)fresh->Close();
}

// Notes the rundown callbacks in order of arrival. An asynchronous close runs them on a pool
// thread, hence the lock. Tests read `events` directly after Close has returned or after WaitFor
// has seen the expected number.
struct Recorder : ObjectImpl<ISessionRundownCallback> {
  void OnClosing(uint32_t code) noexcept override { Note("closing", code); }
  void OnClosed(uint32_t code) noexcept override { Note("closed", code); }
  // The code is written in decimal, which is why failure codes appear in the expected strings as
  // large positive numbers.
  void Note(const char* what, uint32_t code) {
    std::lock_guard<std::mutex> guard(lock);
    events.push_back(std::string(what) + " " + std::to_string(code));
    changed.notify_all();
  }
  // Waits for at least `n` events and checks the count before sleeping, so events that came
  // earlier are not missed. After 30 seconds it returns false, and a close that hangs fails the
  // test instead of blocking it.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(30), [&] { return events.size() >= n; });
  }
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> events;
};

TEST_F(TransportTest, CloseCodesAndCallbackOrder) {
  Connected pair(*this);
  Side& a = pair.a;
  Side& b = pair.b;
  objptr_t<ISession>& session = pair.session;
  ASSERT_TRUE(session);
  objptr_t<Recorder> first(new Recorder), second(new Recorder), removed(new Recorder);
  ASSERT_EQ(session->AddRundownCallback(first.get()), sOk);
  ASSERT_EQ(session->AddRundownCallback(removed.get()), sOk);
  ASSERT_EQ(session->AddRundownCallback(second.get()), sOk);
  // Removed before the close begins, from between the two others. It must stay silent while both
  // its neighbours are still called.
  ASSERT_EQ(session->RemoveRundownCallback(removed.get()), sOk);
  // This thread is not inside a call or callback of the session, so the close runs to its end
  // here. State and events can be checked at once, without waiting.
  ASSERT_EQ(Base(session.get()).Close(), sOk);
  EXPECT_EQ(Base(session.get()).GetState(), SessionState::Dead);
  EXPECT_EQ(first->events, (std::vector<std::string>{"closing 0", "closed 0"}));
  EXPECT_EQ(second->events, (std::vector<std::string>{"closing 0", "closed 0"}));
  EXPECT_TRUE(removed->events.empty());
  // A dead session has already run its callbacks, so a late registration is refused rather than
  // accepted and left uncalled.
  EXPECT_EQ(session->AddRundownCallback(first.get()), eInvalidState);
  EXPECT_EQ(Base(session.get()).Close(), sOk);  // a second close of a dead session
  EXPECT_EQ(a.Common().SessionCount(), 0u);

  // A session already Disconnected when its close begins reports 0x80020223.
  objptr_t<ITransportSession> fresh;
  ASSERT_EQ(a.Channel().CreateSession(b.Endpoint(), fresh.Ref()), sOk);
  // The session was made directly on the channel and not through Connect, so it is entered in the
  // catalogue by hand before the close.
  ASSERT_EQ(GlobalCatalog::GetGlobalCatalog().AddSession(a.Common().GetInstanceId(), fresh.get()), sOk);
  auto& base = *static_cast<SessionBase*>(static_cast<LoopbackSession*>(fresh.get()));
  (void)base.ForceState(SessionState::Disconnected);
  objptr_t<Recorder> third(new Recorder);
  ASSERT_EQ(base.AddRundownCallback(third.get()), sOk);
  ASSERT_EQ(fresh->Close(), sOk);
  // 2147615267 is 0x80020223 in decimal. Both callbacks get the same code, so a listener learns at
  // "closing" that the connection had already been lost.
  EXPECT_EQ(third->events, (std::vector<std::string>{"closing 2147615267", "closed 2147615267"}));
  EXPECT_EQ(fresh->ConnectOutgoing(&a.Common()), eInvalidState);
  // Dead is final: the connect is refused from the state alone, and the trace names that state.
  EXPECT_TRUE(tracer.Contains("rmt\tConnect failed due to wrong session state: Dead"));

  // The peer's session was closed asynchronously when this side disconnected.
  EXPECT_TRUE(Eventually([&] { return b.Common().SessionCount() == 0; }));
}

TEST_F(TransportTest, StopWithSessionsEmptiesTheCatalogue) {
  // Both counts are taken before the block and compared after it. By then the sides, session
  // pointers and recorder of the block are destroyed, so a reference kept by a queued close or by
  // the catalogue would show up as a difference.
  const size_t sessions = GlobalCatalog::GetGlobalCatalog().SessionCount();
  const uint32_t live = GetLiveObjectCount();
  {
    Side a(&allocator, &tracer), b(&allocator, &tracer), c(&allocator, &tracer);
    for (Side* s : {&a, &b, &c}) ASSERT_EQ(s->transport->Start(), sOk);
    // Two sessions on `a`, so that Stop has to work through more than one.
    objptr_t<ISession> ab = Connect(a, b), ac = Connect(a, c);
    ASSERT_TRUE(ab && ac);
    EXPECT_EQ(a.Common().SessionCount(), 2u);
    // Stop returns after the sessions are closed. `ab` and `ac` still hold references, so the
    // objects can be inspected: they are Dead and gone from the catalogue, though not freed.
    EXPECT_EQ(a.transport->Stop(), sOk);
    EXPECT_EQ(a.Common().SessionCount(), 0u);
    EXPECT_EQ(Base(ab.get()).GetState(), SessionState::Dead);
    EXPECT_EQ(Base(ac.get()).GetState(), SessionState::Dead);
    objptr_t<Recorder> late(new Recorder);
    EXPECT_EQ(Base(ab.get()).CloseAsync(late.get()), eInvalidState);  // closed: nothing is queued
    // The two entry points differ for a dead session. The session's own CloseAsync reports
    // eInvalidState because the callback would not be called, while the transport takes the
    // request as already fulfilled.
    EXPECT_EQ(a.Common().CloseSessionAsync(&Base(ab.get())), sOk);
    EXPECT_EQ(b.transport->Stop(), sOk);
    EXPECT_EQ(c.transport->Stop(), sOk);
  }
  EXPECT_EQ(GlobalCatalog::GetGlobalCatalog().SessionCount(), sessions);
  EXPECT_EQ(GetLiveObjectCount(), live);
}

// An authorizer answering a fixed result.
struct Authorizer : ObjectImpl<IClientAuthorizer> {
  // `answer` is returned as given and the session is ignored. `calls` lets a test tell a refusal
  // by the handler from one that happened before it was asked.
  explicit Authorizer(result_t r) : answer(r) {}
  result_t Authorize(ISession*) noexcept override {
    ++calls;
    return answer;
  }
  result_t answer;
  std::atomic<int> calls{0};
};

// Plays the client by hand: a ConnectMessage goes straight into HandleServiceConnect, so ids and
// salt can be chosen freely, including values that a proper client would not send.
TEST_F(TransportTest, HandshakeServerTable) {
  Side b(&allocator, &tracer);
  ASSERT_EQ(b.transport->Start(), sOk);
  // The rows add 1 to 4 to this value, so each valid row is a new peer. With a shared instance id,
  // a row would run into the live session of an earlier one and be refused for its state.
  const uint64_t peerInstance = 0x7777000000000001ull;
  struct Case {
    const char* name;
    uint64_t pid, instance;
    bool handler;
    result_t answer;
    result_t expected;
  } cases[] = {
      {"pid 0", 0, peerInstance, false, sOk, eInvalidArgument},
      {"instance 0", 42, 0, false, sOk, eInvalidArgument},
      {"no handler", 42, peerInstance + 1, false, sOk, sOk},
      {"handler 0", 42, peerInstance + 2, true, sOk, sOk},
      {"handler 1", 42, peerInstance + 3, true, sFalse, eAccessDenied},
      {"handler refuses", 42, peerInstance + 4, true, eNotFound, eNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    objptr_t<Authorizer> handler(new Authorizer(c.answer));
    // Set again in each row, null meaning that no handler is asked. Nothing but sOk admits the
    // peer: sFalse is a success code and still becomes eAccessDenied, while a failure such as
    // eNotFound is passed on unchanged.
    ASSERT_EQ(b.transport->SetHandler(c.handler ? handler.get() : nullptr), sOk);
    ConnectMessage in, out;
    in.pid = c.pid;
    in.instanceId = c.instance;
    in.sessionId = 0x0102030400000009ull;
    in.salt = 0xABCDEF;
    objptr_t<ITransportSession> session;
    EXPECT_EQ(b.Common().HandleServiceConnect(in, &out, &session), c.expected);
    if (c.expected == sOk) {
      // The answer describes this side: its process id, its transport instance and the id of the
      // session just made, along with a salt of its own. The peer's salt is kept in the session's
      // client info.
      EXPECT_EQ(out.pid, static_cast<uint64_t>(::getpid()));
      EXPECT_EQ(out.instanceId, b.Common().GetInstanceId());
      EXPECT_EQ(out.sessionId, session->GetSessionId());
      EXPECT_NE(out.salt, 0u);
      EXPECT_EQ(session->GetClientInfo().salt, 0xABCDEFu);
      // A second connect from the same peer reaches the live session and is refused.
      ConnectMessage again;
      objptr_t<ITransportSession> same;
      // The same instance id leads to the existing session, whose Connected state does not allow
      // another incoming connect. The refusal must leave that session working, or a repeated
      // request could tear down a connection in use.
      EXPECT_EQ(b.Common().HandleServiceConnect(in, &again, &same), eInvalidState);
      EXPECT_EQ(same.get(), session.get());
      EXPECT_TRUE(session->IsAlive());
      EXPECT_TRUE(tracer.Contains("rmt\tConnect failed due to wrong session state: Connected"));
    } else if (session) {
      // A refused peer may or may not leave a session object behind. If there is one, it must no
      // longer count as alive.
      EXPECT_FALSE(session->IsAlive());
    }
    // Rows with process id 0 or instance 0 fail before the handler is asked. For "handler 0" the
    // count stays at 1 although two connects were made, so the repeated one was refused without a
    // second authorization.
    EXPECT_EQ(handler->calls.load(), c.handler && c.pid != 0 && c.instance != 0 ? 1 : 0);
  }
  ASSERT_EQ(b.transport->SetHandler(nullptr), sOk);
  // The salt never shows in a trace line.
  for (const std::string& line : tracer.lines()) {
    EXPECT_EQ(line.find("11259375"), std::string::npos) << line;  // 0xABCDEF
    EXPECT_EQ(line.find("abcdef"), std::string::npos) << line;
  }

  // The service message layer: 3 bytes; message type 2.
  for (auto [bytes, expected, service] : {std::tuple{std::vector<uint8_t>{0, 1, 1}, eInvalidSize, eUnexpected},
                                          std::tuple{std::vector<uint8_t>{0, 1, 2, 0}, sOk, eNotSupported}}) {
    rope_v1::Rope request, reply;
    ASSERT_EQ(request.AddNodeWithData(make_range(static_cast<const uint8_t*>(bytes.data()), bytes.size()),
                                      remoting::stream_ids::TransportServiceMessage),
              sOk);
    // Preset to a value that neither row should produce by itself. After the 3-byte message it is
    // still eUnexpected, which shows that the size check comes before a service result is written.
    result_t serviceResult = eUnexpected;
    objptr_t<ITransportSession> session;
    // Two results are kept apart: the return value tells whether the message could be read, and
    // `serviceResult` tells what became of the request. The 4-byte message is readable, hence sOk,
    // but its type is not served.
    EXPECT_EQ(b.Common().HandleServiceMessage(request.View(), &serviceResult, &reply, &session), expected);
    EXPECT_EQ(serviceResult, service);
    EXPECT_EQ(reply.GetSize(), 0u);
  }
}

// Simulates an incoming connect that meets this session's own outgoing one. sOk means this side
// yields and takes the peer's connect; eLocked means this side's connect goes on. Both ends
// compare the same ids, so they reach opposite answers and one connect survives.
TEST_F(TransportTest, DeciderTable) {
  Side a(&allocator, &tracer);
  ASSERT_EQ(a.transport->Start(), sOk);
  struct Case {
    const char* name;
    int64_t sessionDelta;  // the peer's session id minus this session's
    int64_t instanceDelta;
    result_t expected;
    const char* trace;
  } cases[] = {
      {"peer's session id greater", 1, -1, sOk, "the other process becomes the decider by session ID"},
      {"peer's session id smaller", -1, 1, eLocked, "this process becomes the decider by session ID"},
      {"same session id, peer's instance greater", 0, 1, sOk, "the other process becomes the decider by instance ID"},
      {"same session id, same instance", 0, 0, sOk, "the other process becomes the decider by instance ID"},
      {"same session id, peer's instance smaller", 0, -1, eLocked, "this process becomes the decider by instance ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied per row, because two rows expect the same text and an earlier match would hide a
    // missing line.
    tracer.Clear();
    objptr_t<ITransportSession> session;
    // No such process takes part. The endpoint merely gives the session a peer to be bound to, and
    // the peer's message is built below.
    ASSERT_EQ(a.Channel().CreateSession({42, 0x5555}, session.Ref()), sOk);
    ASSERT_EQ(GlobalCatalog::GetGlobalCatalog().AddSession(a.Common().GetInstanceId(), session.get()), sOk);
    auto& base = *static_cast<SessionBase*>(static_cast<LoopbackSession*>(session.get()));
    // Puts the session where a running outgoing connect would have it, without sending anything.
    // The decider is needed in just this situation.
    ASSERT_EQ(base.ChangeState(SessionState::Connecting, SessionState::Newborn), SessionState::Newborn);
    ConnectMessage in, out;
    in.pid = 42;
    // The delta is converted to unsigned and the sum wraps, so adding -1 gives the id minus one.
    // The first two rows set the instance delta against the session delta to show that the session
    // id is compared first.
    in.sessionId = base.GetSessionId() + static_cast<uint64_t>(c.sessionDelta);
    in.instanceId = base.GetInstanceId() + static_cast<uint64_t>(c.instanceDelta);
    EXPECT_EQ(session->ConnectIncoming(&a.Common(), in, &out), c.expected);
    EXPECT_TRUE(tracer.Contains(c.trace));
    // When the peer decides, the incoming connect is completed and the state is Connected. When
    // this side decides, the state stays Connecting, because its own connect still has to finish
    // it.
    EXPECT_EQ(base.GetState(), c.expected == sOk ? SessionState::Connected : SessionState::Connecting);
    (void)base.ForceState(SessionState::Disconnected);
    (void)session->Close();
  }
}

TEST_F(TransportTest, SimultaneousConnectFromBothSides) {
  // Repeated with new sides and sessions, since the outcome depends on thread timing and on which
  // ids compare greater.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    Side a(&allocator, &tracer), b(&allocator, &tracer);
    ASSERT_EQ(a.transport->Start(), sOk);
    ASSERT_EQ(b.transport->Start(), sOk);
    // Each side's connect request is held at the other side until both
    // sides are connecting.
    std::mutex lock;
    std::condition_variable cv;
    int arrived = 0;
    // Holds a request until both have arrived, which guarantees that both sessions are connecting
    // when the decider runs. Later requests pass straight through because `arrived` is already 2.
    // The lambda refers to locals of this round.
    auto hold = [&](const ConnectMessage&) {
      std::unique_lock<std::mutex> guard(lock);
      ++arrived;
      cv.notify_all();
      cv.wait(guard, [&] { return arrived >= 2; });
    };
    a.Channel().beforeServiceRequest = hold;
    b.Channel().beforeServiceRequest = hold;
    objptr_t<ISession> ab, ba;
    // Both connects block in `hold` until the other one has arrived, so they need two threads;
    // made one after the other on a single thread they would wait for ever.
    std::thread other([&] { ba = Connect(b, a); });
    ab = Connect(a, b);
    other.join();
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(Base(ab.get()).GetState(), SessionState::Connected);
    EXPECT_EQ(Base(ba.get()).GetState(), SessionState::Connected);
    // Each end names the other as its peer. Had both connects gone through on their own, there
    // could be two separate pairs, and these ids would not match crosswise.
    EXPECT_EQ(Base(ab.get()).GetClientInfo().sessionId, Base(ba.get()).GetSessionId());
    EXPECT_EQ(Base(ba.get()).GetClientInfo().sessionId, Base(ab.get()).GetSessionId());
    // The hooks refer to `lock`, `cv` and `arrived`, which are declared after the sides and
    // destroyed before them. They are cleared so that no later request can run a hook on dead
    // locals.
    a.Channel().beforeServiceRequest = nullptr;
    b.Channel().beforeServiceRequest = nullptr;
    // Calls run both ways.
    objptr_t<IServiceLocator> remote;
    // A lookup and a call over the surviving connection show that it carries traffic and does not
    // just report Connected.
    ASSERT_EQ(ab->GetRemoteServiceLocator(remote.Ref()), sOk);
    objptr_t<ITestService> service;
    ASSERT_EQ(remote->GetInterface(ITestService::uuid, 0, service.VoidRef()), sOk);
    EXPECT_EQ(service->Null(), sOk);
  }
}

TEST_F(TransportTest, ASecondConnectWaitsForTheFirst) {
  Side a(&allocator, &tracer), b(&allocator, &tracer);
  ASSERT_EQ(a.transport->Start(), sOk);
  ASSERT_EQ(b.transport->Start(), sOk);
  std::mutex lock;
  std::condition_variable cv;
  bool release = false;
  // Stops the first connect at the peer until `release` is set, which keeps the session of `a` in
  // Connecting for as long as the test needs.
  b.Channel().beforeServiceRequest = [&](const ConnectMessage&) {
    std::unique_lock<std::mutex> guard(lock);
    cv.wait(guard, [&] { return release; });
  };
  objptr_t<ISession> first, second;
  std::thread t1([&] { first = Connect(a, b); });
  // The session must be catalogued before the second connect starts. Otherwise the two threads
  // could race to create it, and the test would not say which of them waits.
  ASSERT_TRUE(Eventually([&] { return a.Common().SessionCount() == 1; }));
  std::thread t2([&] { second = Connect(a, b); });
  // The trace line is the sign that the second thread has reached its wait. Releasing earlier
  // could let the first connect finish, and the second would find a connected session without
  // having waited.
  ASSERT_TRUE(Eventually([&] { return tracer.Contains("rmt\tWaiting for session to finish connection process"); }));
  {
    // Changed under the lock, so the waiting hook cannot check the flag, miss the change and then
    // sleep through the notification.
    std::lock_guard<std::mutex> guard(lock);
    release = true;
  }
  cv.notify_all();
  t1.join();
  t2.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first.get(), second.get());
  // One request for two connects: the second took over the result of the first and sent nothing
  // itself.
  EXPECT_EQ(b.Channel().serviceRequests.load(), 1u);
  b.Channel().beforeServiceRequest = nullptr;
}

// A stub that runs a test's function for each incoming request.
struct FakeStub : testing::RopeStub {
  // The session is given an ISendReceiveStub2 but also holds an ISendReceiveStub4, so the fake has
  // to answer for that interface too. The reference is added before the pointer is handed out, as
  // the caller releases it.
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    if (iid == remoting::ISendReceiveStub4::uuid) {
      AddRef();
      *out = static_cast<remoting::ISendReceiveStub4*>(this);
      return sOk;
    }
    return RopeStub::QueryInterface(iid, out);
  }
  result_t SendReceive(uint64_t, const rope_v1::RopeNode* request, rope_v1::Rope* reply) noexcept override {
    // Without a handler the request succeeds with an empty reply. The handler runs inside a
    // noexcept function, so an exception leaving it would end the process.
    return handler ? handler(request, reply) : sOk;
  }
  std::function<result_t(const rope_v1::RopeNode*, rope_v1::Rope*)> handler;
};

// The peer session (in `to`) of a connected session.
SessionBase& PeerOf(ISession* session) {
  // Finds the other end by the session id it gave in the handshake. This works because both sides
  // share the process-wide catalogue. `found` is released on return, so the reference stays valid
  // just as long as the peer's session is alive, and callers must keep both sides up.
  objptr_t<ICatalogSession> found;
  EXPECT_EQ(GlobalCatalog::GetGlobalCatalog().FindSession(static_cast<SessionBase*>(session)->GetClientInfo().sessionId,
                                                          found),
            sOk);
  return *static_cast<SessionBase*>(static_cast<ITransportSession*>(found.get()));
}

// Sends one byte as the request data and drops the reply. The result is that of the whole call, so
// a refusal by the session and a failure of the remote stub come back the same way.
result_t CallWith(SessionBase& session, uint8_t byte) {
  rope_v1::Rope request, reply;
  (void)request.AddNodeWithData(make_range(&byte, 1), remoting::stream_ids::RequestData);
  return session.Call(&request.View(), &reply);
}

// An outgoing call that leaves while its nested incoming call still runs
// (its answer came, or it was cancelled): the child no longer points at the
// gone call, so the child's own leave reads nothing of it.
TEST_F(TransportTest, AnOutgoingCallLeavingBeforeItsChildUnlinksIt) {
  Connected pair(*this);
  ASSERT_TRUE(pair.session);
  SessionBase& here = Base(pair.session.get());
  std::unique_ptr<IncomingActiveCall> child;
  {
    // Scoped so that `parent` is destroyed while `child` is still registered. Its destructor
    // leaves the call, and that must also clear the child's pointer to it.
    OutgoingActiveCall parent(here, 0x7001, 0);
    ASSERT_EQ(here.AssignOutgoingCall(parent), sOk);
    child = std::make_unique<IncomingActiveCall>(here, 0x7002, 0x7001);
    ASSERT_EQ(here.AssignIncomingCall(*child), sOk);
    ASSERT_EQ(child->parent, &parent);
  }
  // A pointer left here would be used when the child leaves below. The missing trace line after
  // the reset shows that the child did not try to release a parent.
  EXPECT_EQ(child->parent, nullptr);
  child.reset();
  EXPECT_FALSE(tracer.Contains("releases now parent call"));
}

TEST_F(TransportTest, NestedCallsAndAQueuedCloseDoNotDeadlock) {
  Connected pair(*this);
  objptr_t<ISession>& session = pair.session;
  ASSERT_TRUE(session);
  SessionBase& here = Base(session.get());
  SessionBase& there = PeerOf(session.get());
  objptr_t<FakeStub> hereStub(new FakeStub), thereStub(new FakeStub);
  // Replaces the stubs of both ends, so the handlers below decide what an incoming call does
  // instead of the real ORPC connection.
  ASSERT_EQ(here.SetSendReceiveStub(hereStub.get()), sOk);
  ASSERT_EQ(there.SetSendReceiveStub(thereStub.get()), sOk);
  objptr_t<Recorder> closed(new Recorder);
  std::atomic<result_t> nestedResult{eUnexpected}, deeperResult{eUnexpected};
  // The peer serves the outer call by calling back; the call-back asks for
  // this session's close (queued) and, once the close has begun, makes one
  // more call, which the closing session refuses.
  std::atomic<int> served{0};
  // Runs at the peer. Just the first request calls back, because `served` is incremented after the
  // comparison; a further request would return at once and show in the final count.
  thereStub->handler = [&](const rope_v1::RopeNode*, rope_v1::Rope*) {
    if (served++ == 0) nestedResult = CallWith(there, 2);
    return sOk;
  };
  hereStub->handler = [&](const rope_v1::RopeNode*, rope_v1::Rope*) {
    // Called from inside an incoming call of the same session. A close that waited on this thread
    // would wait for the very call it stands in, so it has to be queued for the pool.
    EXPECT_EQ(here.CloseAsync(closed.get()), sOk);
    // The close runs on the pool: it has shut the gate and waits for the outer call.
    EXPECT_TRUE(Eventually([&] { return !here.IsAdmittingCalls(); }));
    // Made after the gate is shut, although the outer call of this session is still running. Being
    // nested in an admitted call gives no right to start another one.
    deeperResult = CallWith(here, 3);
    return sOk;
  };
  // The order is: call 1 to the peer, call 2 back to this side, the close queued, the gate shut,
  // call 3 refused, then calls 2 and 1 return. The close drains calls in flight, so the outer call
  // still ends with sOk.
  EXPECT_EQ(CallWith(here, 1), sOk);
  EXPECT_EQ(nestedResult.load(), sOk);
  EXPECT_EQ(deeperResult.load(), eInvalidState);
  // Call 3 was refused on this side and did not reach the peer, so just the outer call was served.
  EXPECT_EQ(served.load(), 1);
  // The close finishes on a pool thread after the outer call has returned, so the events have to
  // be waited for.
  ASSERT_TRUE(closed->WaitFor(2));
  EXPECT_EQ(closed->events, (std::vector<std::string>{"closing 0", "closed 0"}));
  EXPECT_TRUE(tracer.Contains("] has been assigned to the parent call"));
  // Polled separately, since having received the "closed" callback does not by itself say that the
  // state has already reached Dead.
  EXPECT_TRUE(Eventually([&] { return here.GetState() == SessionState::Dead; }));
  // A close asked for from inside a call of the same session does not wait for itself.
  EXPECT_EQ(here.Close(), sOk);
}

// The reply carries file handles, but the caller's interface returns bytes alone. Nobody could
// take the handles over, so the session has to close them or they would leak with each call.
TEST_F(TransportTest, HandlesOfAReplyAreClosedAfterTheCall) {
  Connected pair(*this);
  objptr_t<ISession>& session = pair.session;
  ASSERT_TRUE(session);
  SessionBase& here = Base(session.get());
  objptr_t<FakeStub> thereStub(new FakeStub);
  ASSERT_EQ(PeerOf(session.get()).SetSendReceiveStub(thereStub.get()), sOk);
  std::vector<win::HANDLE> given;
  result_t answer = sOk;
  thereStub->handler = [&](const rope_v1::RopeNode*, rope_v1::Rope* reply) {
    const uint8_t data[3] = {7, 8, 9};
    (void)reply->AddNodeWithData(make_range(data, 3), remoting::stream_ids::RequestData);
    std::vector<uint32_t> values;
    for (int i = 0; i < 2; ++i) {
      win::HANDLE h = win::HandleFromDescriptor(::memfd_create("reply", MFD_CLOEXEC), 0x120089);
      given.push_back(h);
      // Handles travel as 32-bit values in their own stream. Two of them make 2 * 4 = 8 bytes in
      // the node added below.
      values.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)));
    }
    (void)reply->AddNodeWithData(make_range(reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4),
                                 remoting::stream_ids::Handles);
    return answer;
  };
  // Runs once with a successful stub and once with a failing one: a failed call can bring handles
  // back too, and they must be closed just the same.
  for (result_t result : {sOk, eAccessDenied}) {
    SCOPED_TRACE(result);
    // The handler captures both by reference, so they are set for this round before the call is
    // made.
    given.clear();
    answer = result;
    const uint8_t request[2] = {1, 2};
    vector_t<uint8_t> reply;
    const uint32_t none[1] = {0};
    EXPECT_EQ(here.SendReceiveWithFiles(request, 2, none, 0, &reply), result);
    if (result == sOk) {
      // Three bytes are the data node alone. The 8 bytes of the handle stream are not mixed into
      // the reply.
      EXPECT_EQ(reply.size(), 3u);
    }
    ASSERT_EQ(given.size(), 2u);
    // A closed handle no longer maps to a descriptor and gives -1. The values were noted when they
    // were created, so they can be tested although the caller did not receive them.
    for (win::HANDLE h : given) EXPECT_EQ(win::DescriptorOfHandle(h), -1);
  }
}

// Holders over a session for the registry table.
struct Out : OutgoingActiveCall {
  using OutgoingActiveCall::OutgoingActiveCall;
  // Counts the waits. The override returns at once, so a single thread can let a call leave while
  // its child is still registered.
  int waited = 0;
  IncomingActiveCall* parentFound = nullptr;
  result_t WaitForChild() noexcept override {
    ++waited;
    return sOk;
  }
  void OnParentFound(IncomingActiveCall& parent) noexcept override { parentFound = &parent; }
};
// Counts the two notifications of an incoming call: being linked to its parent on assignment, and
// telling the parent when it leaves.
struct In : IncomingActiveCall {
  using IncomingActiveCall::IncomingActiveCall;
  int assigned = 0, notified = 0;
  void OnParentAssigned() noexcept override { ++assigned; }
  result_t NotifyParent() noexcept override {
    ++notified;
    return sOk;
  }
};

// Works on a session that was not connected: the registry just links call objects by id and needs
// no peer. Calls that are still registered at the end of a block are left by their destructors.
TEST_F(TransportTest, NestedCallRegistryTable) {
  Side a(&allocator, &tracer);
  objptr_t<ITransportSession> session;
  ASSERT_EQ(a.Channel().CreateSession({42, 0x5555}, session.Ref()), sOk);
  auto& s = *static_cast<SessionBase*>(static_cast<LoopbackSession*>(session.get()));

  {  // an incoming call that names a waiting outgoing call becomes its child
    Out outer(s, 10, 0);
    ASSERT_EQ(s.AssignOutgoingCall(outer), sOk);
    // Id 500 stands for the peer's call and names our outgoing call 10 as its parent. The link is
    // made in both directions under the call lock.
    In child(s, 500, 10);
    ASSERT_EQ(s.AssignIncomingCall(child), sOk);
    EXPECT_EQ(child.assigned, 1);
    EXPECT_EQ(outer.child, &child);
    // An outgoing call has room for one child. The second is registered all the same, but without
    // a parent, so it can be served and will not disturb the first link.
    In second(s, 501, 10);  // the parent has a child already
    ASSERT_EQ(s.AssignIncomingCall(second), sOk);
    EXPECT_EQ(second.parent, nullptr);
    EXPECT_TRUE(tracer.Contains("rmt\tAssignIncomingCall: parent call 10 had child call already, try to continue"));
    // An outgoing call made while serving the child names it as parent.
    Out nested(s, 11, 500);
    ASSERT_EQ(s.AssignOutgoingCall(nested), sOk);
    EXPECT_EQ(nested.parentFound, &child);
    EXPECT_EQ(nested.parentCallId, 500u);
    EXPECT_EQ(s.LeaveOutgoingCall(nested), sOk);
    // A repeated leave is reported and changes nothing, as the call is no longer in the registry.
    EXPECT_EQ(s.LeaveOutgoingCall(nested), eUnexpected);  // twice
    EXPECT_EQ(s.LeaveIncomingCall(child), sOk);
    // Leaving notifies the parent once and clears its `child`, so the outer call may leave
    // afterwards without waiting.
    EXPECT_EQ(child.notified, 1);
    EXPECT_EQ(outer.child, nullptr);
    EXPECT_EQ(s.LeaveOutgoingCall(outer), sOk);
    EXPECT_EQ(outer.waited, 0);  // its child had ended
  }
  {  // the outgoing call ends while its child is registered: it waits for it
    Out outer(s, 20, 0);
    ASSERT_EQ(s.AssignOutgoingCall(outer), sOk);
    In child(s, 600, 20);
    ASSERT_EQ(s.AssignIncomingCall(child), sOk);
    // Leaves in the opposite order from the first block. The child is still linked, so
    // WaitForChild runs once before the parent goes.
    EXPECT_EQ(s.LeaveOutgoingCall(outer), sOk);
    EXPECT_EQ(outer.waited, 1);
  }
  {  // a parent that already finished, and one served by another thread
    In orphan(s, 700, 99);
    // A missing parent is no error: it may have ended before the nested request arrived. The call
    // is registered without a link.
    ASSERT_EQ(s.AssignIncomingCall(orphan), sOk);
    EXPECT_TRUE(tracer.Contains("rmt\tAssignIncomingCall: parent call 99 not found - possibly already finished"));
    Out elsewhere(s, 30, 700);
    // Flipping the lowest bit gives an id that differs from this thread's. A call made by another
    // thread is not nested in call 700, so its parent id is reset to 0.
    elsewhere.threadId ^= 1;  // as if made by another thread
    ASSERT_EQ(s.AssignOutgoingCall(elsewhere), sOk);
    EXPECT_EQ(elsewhere.parentCallId, 0u);
    // Id 30 is still in use by `elsewhere`. The duplicate is refused instead of replacing the
    // entry, which would leave the first call unreachable. Incoming ids follow the same rule,
    // shown with 700 below.
    Out duplicate(s, 30, 0);
    EXPECT_EQ(s.AssignOutgoingCall(duplicate), eUnexpected);
    In duplicateIn(s, 700, 0);
    EXPECT_EQ(s.AssignIncomingCall(duplicateIn), eUnexpected);
  }
  {  // an incoming request of another call type
    rope_v1::Rope request, reply;
    result_t result = sOk;
    uint16_t type = 0;
    IncomingCallArgs args;
    // The dispatch takes ordinary calls and not service requests. The refusal is the return value
    // of ProcessIncomingCall, whereas a stub's own result would travel in `result`.
    args.inCallType = static_cast<uint16_t>(CallType::ServiceRequest);
    args.request = &request.View();
    args.result = &result;
    args.outCallType = &type;
    args.reply = &reply;
    EXPECT_EQ(s.ProcessIncomingCall(args), eNotSupported);
  }
  // Calls are admitted while Connected or Disconnecting. A Newborn session has no connect running
  // that the call could wait for, so it is refused at once.
  EXPECT_EQ(CallWith(s, 1), eInvalidState);  // a Newborn session carries no calls
  (void)session->Close();
}

// A cryptor and a serializer factory that record what the session installs.
struct FakeCryptor : ObjectImpl<IIpcCryptor> {
  // Succeeds without output, as does the opposite direction, so a failure seen by the test cannot
  // come from the cryptor.
  result_t RecryptFromMemoryToIpc(range_t<const uint8_t>, range_t<const uint8_t>,
                                  vector_t<uint8_t>*) noexcept override {
    return sOk;
  }
  result_t RecryptFromIpcToMemory(range_t<const uint8_t>, range_t<const uint8_t>,
                                  vector_t<uint8_t>*) noexcept override {
    return sOk;
  }
};
struct FakeSerializerFactory : ObjectImpl<IBinarySerializerFactory2> {
  // The serializer is borrowed, not referenced. It belongs to the side, which must outlive this
  // factory.
  explicit FakeSerializerFactory(IBinarySerializer* s) : serializer(s) {}
  // Keeps the transformator that the session passes in, so the test can call it directly. The
  // shared serializer gets an extra reference because the caller owns what it receives.
  result_t CreateSerializer(ISensitiveDataTransformator* t, IBinarySerializer** out) noexcept override {
    transformator.reset(t);
    serializer->AddRef();
    *out = serializer;
    return sOk;
  }
  // The session is expected to use the overload above. Using this one would fail and leave
  // `transformator` null, which the test would notice.
  result_t CreateSerializer(IMetaInfoRegistry*, uint32_t, uint8_t, ISensitiveDataTransformator*,
                            IBinarySerializer2**) noexcept override {
    return eNotImplemented;
  }
  IBinarySerializer* serializer;
  objptr_t<ISensitiveDataTransformator> transformator;
};

TEST_F(TransportTest, SessionTransformatorFromTheHostsCryptor) {
  Side a(&allocator, &tracer);
  {  // without a cryptor the session keeps the connection's serializer
    // The missing cryptor shows up in the trace, but creation still succeeds: protection of
    // sensitive fields is optional for a session as long as no such field is sent.
    objptr_t<ITransportSession> session;
    ASSERT_EQ(a.Channel().CreateSession({42, 1}, session.Ref()), sOk);
    EXPECT_TRUE(tracer.Contains("rmt\tFailed to set sensitive data transformator - continue without it"));
    (void)session->Close();
  }
  objptr_t<FakeCryptor> cryptor(new FakeCryptor);
  objptr_t<FakeSerializerFactory> factory(new FakeSerializerFactory(a.side.serializer.get()));
  // The services are looked up while a session is being created, so they have to be in the locator
  // before the second CreateSession.
  a.side.locator.objects[IIpcCryptor::uuid] = static_cast<IIpcCryptor*>(cryptor.get());
  a.side.locator.objects[IBinarySerializerFactory2::uuid] = static_cast<IBinarySerializerFactory2*>(factory.get());
  {
    // The first session left the very line whose absence is checked below.
    tracer.Clear();
    objptr_t<ITransportSession> session;
    ASSERT_EQ(a.Channel().CreateSession({42, 2}, session.Ref()), sOk);
    EXPECT_FALSE(tracer.Contains("continue without it"));
    ASSERT_TRUE(factory->transformator);
    // Made with entropy 0: a sensitive field cannot cross.
    const uint8_t field[4] = {1, 2, 3, 4};
    const range_t<const uint8_t> input = make_range(field, 4);
    vector_t<uint8_t> output;
    // The transformator is installed but has no entropy before a handshake. It refuses with
    // eInvalidState instead of passing the field on unprotected.
    EXPECT_EQ(factory->transformator->TransformOutgoing(nullptr, &input, &output), eInvalidState);
    EXPECT_TRUE(tracer.Contains("rmt\tNo entropy while trying to send sensitive data via remoting - invalid state"));
    (void)session->Close();
  }
  // `cryptor` and `factory` are declared after `a` and so are destroyed before it. The entries are
  // taken out so that the side's locator does not go on offering objects that are gone.
  a.side.locator.objects.erase(IIpcCryptor::uuid);
  a.side.locator.objects.erase(IBinarySerializerFactory2::uuid);
  factory->transformator.reset();
}

// The name service a channel makes for its transport: this transport's
// settings and instance id, its draws from the OS random source.
class ChannelNameServiceTest : public ::zyn::testing::RuntimeRootTest {
 protected:
  // A null binding means the RPC server of this process. It is stopped before the base class tears
  // down the runtime root, so that it does not go on serving while its surroundings are removed.
  void TearDown() override {
    win::RpcMgmtStopServerListening(nullptr);
    ::zyn::testing::RuntimeRootTest::TearDown();
  }
  ::zyn::testing::CountingAllocator allocator;
  ::zyn::testing::CapturingTracer tracer;
};

TEST_F(ChannelNameServiceTest, PublishesAndFindsThisTransport) {
  // This fixture does not derive from TransportTest, so the channel has to be registered here
  // before a side can be created.
  testing::RegisterLoopbackChannel(kLoopbackTransportClassId);
  Side side(&allocator, &tracer);
  ASSERT_EQ(side.created, sOk);
  objptr_t<INameResolver> resolver;
  // The resolver is built from the transport and takes the instance id from it. What it publishes
  // must therefore lead back to this side.
  ASSERT_EQ(CreateChannelNameResolver(side.Common(), resolver.Ref()), sOk);
  ASSERT_EQ(resolver->RegisterEndpointName("channel test"), sOk);
  const char name[] = "channel test";
  const LpcEndpoint lpc{0, make_range(name, sizeof name - 1)};
  vector_t<NamingServiceEndpoint> found;
  ASSERT_EQ(resolver->FindEndpointsByName(&lpc, &found), sOk);
  // Exactly one entry: the registration was published once, and the process id and instance id
  // below identify this transport as its owner.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].remotePid, static_cast<uint64_t>(::getpid()));
  EXPECT_EQ(found[0].instanceId, side.Common().GetInstanceId());
  // Succeeds for a name that was registered, and takes it back so that it does not stay published
  // after the test.
  EXPECT_EQ(resolver->UnregisterEndpointName("channel test"), sOk);
}

}  // namespace
}  // namespace zyn::transport
