// zyn/legacy/bridge/bridge_test.cpp
#include "zyn/legacy/bridge/bridge.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/win/sync/event.h"
#include "testing/allocators.h"
#include "testing/tracers.h"
#include "zyn/legacy/bridge/connection_access.h"
#include "zyn/remoting/connection/testing/connection_pair.h"

namespace zyn::legacy {
namespace {

using remoting::testing::ITestService;

// Gives a session that is not yet connected: it has no binding, so the bridge refuses to send over
// it until MakeAlive has run. The result is checked with EXPECT because ASSERT can only be used in
// a function that returns void.
objptr_t<DVSession> MakeSession() {
  RemoteProcessAddress address;
  std::strcpy(address.host, "peer-host");
  objptr_t<DVSession> session;
  EXPECT_EQ(DVSession::Create(address, "peer", nullptr, &session), sOk);
  return session;
}

// What makes a session connected for the bridge: a binding and state 4.
class NullBinding : public ObjectImpl<IDVSessionBinding> {
 public:
  // The bridge's messages leave through the SessionCallSender given to Bind, not through the
  // binding, so this answer would only surface if a message took the wrong road.
  result_t SendServiceCall(DVSession*, uint16_t, range_t<const uint8_t>, std::vector<uint8_t>*) noexcept override {
    return eNotImplemented;
  }
};

// The binding goes in before state 4, so the session is never in the connected state without one.
// A failed ASSERT here leaves this helper only; the calling test runs on.
void MakeAlive(DVSession* session) {
  objptr_t<NullBinding> binding;
  ASSERT_EQ(NewObject(nullptr, nullptr, binding), sOk);
  session->SetBinding(binding.get());
  session->ExchangeState(4);
}

TEST(BridgeMessage, CarriesLengthAndPayloadInLengthPlus15Bytes) {
  const uint8_t payload[] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5};
  std::vector<uint8_t> message;
  ASSERT_EQ(FrameBridgeMessage(payload, sizeof payload, &message), sOk);
  // The 5 payload bytes give 5 + 15 = 20: eight zero bytes, the length 5 with its low byte first,
  // the payload, three zero bytes.
  const std::vector<uint8_t> expected = {0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0, 0, 0};
  EXPECT_EQ(message, expected);
  // Null data is accepted with size 0. The vector still holds the 20 bytes from above, so 15 also
  // shows that old content is replaced, not appended to.
  ASSERT_EQ(FrameBridgeMessage(nullptr, 0, &message), sOk);
  EXPECT_EQ(message.size(), 15u);

  // A length whose message would not fit the u32 length is refused before
  // any allocation.
  EXPECT_EQ(FrameBridgeMessage(payload, 0xFFFFFFFFull - 14, &message), eOutOfMemory);
  // The size above is the smallest one refused: 0xFFFFFFFF - 14 + 15 = 0x100000000, one past the
  // 32-bit range. Here the sum would wrap even in 64 bits, to 14, and a check made on the sum
  // would let it pass.
  EXPECT_EQ(FrameBridgeMessage(payload, ~0ull, &message), eOutOfMemory);
}

TEST(ZYNConnection, SendsFramedMessagesOverItsBoundSessionOnly) {
  objptr_t<ZYNConnection> connection;
  ASSERT_EQ(NewObject(nullptr, nullptr, connection, nullptr), sOk);
  const uint8_t request[] = {1, 2, 3};
  vector_t<uint8_t> reply(nullptr);
  EXPECT_EQ(connection->SendReceive(request, sizeof request, &reply), eInvalidState) << "not bound";

  objptr_t<DVSession> session = MakeSession();
  MakeAlive(session.get());
  std::vector<uint8_t> sent;
  std::vector<win::HANDLE> sentHandles;
  result_t answer = sOk;
  // The sender captures the locals by reference, so changing `answer` later changes what the next
  // send returns without binding again.
  connection->Bind(session.get(), [&](DVSession* s, range_t<const uint8_t> message, range_t<const win::HANDLE> handles,
                                      std::vector<uint8_t>* out) {
    EXPECT_EQ(s, session.get());
    // Both ranges are borrowed for the call, so their content is copied for the checks that follow
    // it.
    sent.assign(message.begin(), message.end());
    sentHandles.assign(handles.begin(), handles.end());
    *out = {9, 8};
    return answer;
  });
  ASSERT_EQ(connection->SendReceive(request, sizeof request, &reply), sOk);
  EXPECT_EQ(sent, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.end()), (std::vector<uint8_t>{9, 8}));

  // The sender's own code does not reach the caller: the connection turns it into eInvalidState
  // and moves the session to state 6.
  answer = eLegacySessionGone;
  EXPECT_EQ(connection->SendReceive(request, sizeof request, &reply), eInvalidState)
      << "a session the peer lost is a broken connection";
  EXPECT_EQ(session->state(), 6u) << "and goes down";
  // The failed send left the connection bound, so putting the state back to 4 is enough for the
  // next send to work.
  session->ExchangeState(4);
  answer = sOk;
  // Made-up values will do, because the fake sender only records them. Each 32-bit value is
  // widened to a HANDLE on its way to the sender.
  const uint32_t handles[] = {7, 9};
  ASSERT_EQ(connection->SendReceiveWithFiles(request, sizeof request, handles, 2, &reply), sOk);
  EXPECT_EQ(sent.size(), sizeof request + 15) << "framed as without handles";
  EXPECT_EQ(sentHandles, (std::vector<win::HANDLE>{reinterpret_cast<win::HANDLE>(uintptr_t{7}),
                                                   reinterpret_cast<win::HANDLE>(uintptr_t{9})}));
  // A count of 1 without an array is refused as a bad argument, while the session is still usable.
  EXPECT_EQ(connection->SendReceiveWithFiles(request, sizeof request, nullptr, 1, &reply), eInvalidArgument);
  session->RestrictFeatures(0);  // a peer that knows only the older procedure
  sent.clear();
  EXPECT_EQ(connection->SendReceiveWithFiles(request, sizeof request, handles, 2, &reply), eInvalidVersion);
  EXPECT_TRUE(sent.empty()) << "nothing sent with handles over the older procedure";
  // The count decides, not the pointer: `handles` is not null here, yet a count of 0 makes this a
  // plain message.
  ASSERT_EQ(connection->SendReceiveWithFiles(request, sizeof request, handles, 0, &reply), sOk)
      << "no handles: the older procedure carries it";
  EXPECT_TRUE(sentHandles.empty());

  // The connection is still bound at this point, so the refusal comes from the session's state and
  // not from a missing session.
  session->ExchangeState(6);
  EXPECT_EQ(connection->SendReceive(request, sizeof request, &reply), eInvalidState) << "disconnected session";
  EXPECT_EQ(connection->Close(), sOk);
  EXPECT_FALSE(connection->session());
  EXPECT_EQ(connection->SetSendReceiveStub(nullptr), eInvalidArgument);
}

// A receiving stub that records what reaches it; the extended interface
// only when `extended`.
class RecordingStub : public ObjectImpl<remoting::ISendReceiveStub2, remoting::ISendReceiveStub3> {
 public:
  explicit RecordingStub(bool extended) noexcept : m_extended(extended) {}
  // Hides ISendReceiveStub3 although the class implements it, so that one class can play both
  // kinds of stub. SetSendReceiveStub asks for the interface when the stub is set, so `extended`
  // has to be fixed at construction.
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    if (iid == remoting::ISendReceiveStub3::uuid && !m_extended) {
      *out = nullptr;
      return eNoInterface;
    }
    return ObjectImpl::QueryInterface(iid, out);
  }
  result_t SendReceive(uint64_t, const uint8_t*, uint32_t, vector_t<uint8_t>*) noexcept override {
    ++plain;
    return sOk;
  }
  result_t SendReceiveWithRequestHandles(uint64_t, const uint8_t*, uint32_t, const uint64_t* handles, uint32_t count,
                                         vector_t<uint8_t>*) noexcept override {
    // Keeps the values only. The handles are borrowed for the call, and a stub that wanted to use
    // them later would have to duplicate them.
    received.assign(handles, handles + count);
    return sOk;
  }
  // Deliver passes request handles through SendReceiveWithRequestHandles, so a call arriving here
  // would fail the test.
  result_t SendReceiveWithHandles(uint64_t, const uint8_t*, uint32_t, const uint64_t*, uint32_t, vector_t<uint8_t>*,
                                  vector_t<uint32_t>*) noexcept override {
    return eUnexpected;
  }
  result_t Close(uint32_t) noexcept override { return sOk; }

  int plain = 0;
  std::vector<uint64_t> received;

 private:
  bool m_extended;
};

// An incoming message's handles reach the extended stub, borrowed for the
// call; a stub without the extended interface refuses a message with
// handles and still takes one without.
TEST(ZYNConnection, DeliversHandlesToTheExtendedStubOnly) {
  for (bool extended : {true, false}) {
    SCOPED_TRACE(extended ? "extended stub" : "plain stub");
    objptr_t<ZYNConnection> connection;
    ASSERT_EQ(NewObject(nullptr, nullptr, connection, nullptr), sOk);
    objptr_t<RecordingStub> stub;
    ASSERT_EQ(NewObject(nullptr, nullptr, stub, extended), sOk);
    ASSERT_EQ(connection->SetSendReceiveStub(static_cast<remoting::ISendReceiveStub2*>(stub.get())), sOk);
    HandleVector handles;
    ASSERT_EQ(handles.Reset(1), sOk);
    // Only the handle's value is compared; nothing waits on the event.
    win::HANDLE event = win::CreateEventW(nullptr, true, false, nullptr);
    ASSERT_NE(event, nullptr);
    handles.Set(0, event);
    const uint8_t payload[] = {1};
    std::vector<uint8_t> out;
    EXPECT_EQ(connection->Deliver(make_range(payload, payload + 1), &handles, &out),
              extended ? sOk : eInvalidVersion);
    // The plain stub's list stays empty because Deliver refuses the message before it reaches the
    // stub.
    EXPECT_EQ(stub->received, extended ? std::vector<uint64_t>{reinterpret_cast<uintptr_t>(event)}
                                       : std::vector<uint64_t>{});
    EXPECT_EQ(handles.Get(0), event) << "still owned by the caller";
    HandleVector none;
    // An empty handle vector counts as no handles, so even the extended stub gets this message
    // through SendReceive. The count of 1 also shows that the message with handles did not fall
    // back to the plain call.
    EXPECT_EQ(connection->Deliver(make_range(payload, payload + 1), &none, &out), sOk);
    EXPECT_EQ(stub->plain, 1) << "a message without handles";
    EXPECT_EQ(connection->Close(), sOk);
  }
}

// Two ORPC connections whose bridges carry each other's messages, as two
// legacy sessions would: the sender unframes and delivers to the other end.
class BridgedPair : public ::testing::Test {
 protected:
  // Both pairs have to exist before either is bound, since each sender points at the other side's
  // ZYNConnection. No transformator is given, so both ORPC connections keep their own serializer.
  void SetUp() override {
    ASSERT_EQ(CreateSessionOrpcConnection(&a.locator, nullptr, nullptr, &zynA, &orpcA), sOk);
    ASSERT_EQ(CreateSessionOrpcConnection(&b.locator, nullptr, nullptr, &zynB, &orpcB), sOk);
    sessionA = MakeSession();
    sessionB = MakeSession();
    MakeAlive(sessionA.get());
    MakeAlive(sessionB.get());
    zynA->Bind(sessionA.get(), Deliverer(zynB.get()));
    zynB->Bind(sessionB.get(), Deliverer(zynA.get()));
  }
  // The ORPC connections close first, while both bridges are still bound; then each bridge drops
  // its session and stubs.
  void TearDown() override {
    (void)orpcA->Close();
    (void)orpcB->Close();
    (void)zynA->Close();
    (void)zynB->Close();
  }
  // The sender keeps `this` and a raw pointer to the other end, so it must not be called once the
  // fixture is gone. Delivery happens inside the send, and the other end's reply is returned from
  // the same call.
  SessionCallSender Deliverer(ZYNConnection* other) {
    return [this, other](DVSession*, range_t<const uint8_t> message, range_t<const win::HANDLE>,
                         std::vector<uint8_t>* out) -> result_t {
      ++messages;
      uint64_t zero = 1;
      uint32_t length = 0;
      // 15 bytes is a frame with an empty payload (8 + 4 + 3); anything shorter is turned away
      // before the header is read.
      if (message.size() < 15) return eInvalidArgument;
      std::memcpy(&zero, message.data(), 8);
      std::memcpy(&length, message.data() + 8, 4);
      EXPECT_EQ(zero, 0u);
      EXPECT_EQ(message.size(), size_t{length} + 15);
      // The payload starts after the 8 zero bytes and the 4 length bytes, at offset 12. Taking
      // `length` bytes leaves the three closing zeros out.
      return other->Deliver(make_range(message.data() + 12, length), nullptr, out);
    };
  }

  // The order of these members matters: they are destroyed in reverse, so the connections go
  // before the sides whose locators they were made over, and the sides before the allocator and
  // tracer they point to.
  zyn::testing::CountingAllocator allocator;
  zyn::testing::CapturingTracer tracer;
  remoting::testing::ConnectionSide a{&allocator, &tracer};
  remoting::testing::ConnectionSide b{&allocator, &tracer};
  objptr_t<ZYNConnection> zynA, zynB;
  objptr_t<remoting::IORPCConnection> orpcA, orpcB;
  objptr_t<DVSession> sessionA, sessionB;
  int messages = 0;
};

TEST_F(BridgedPair, FrameworkCallsCrossBothWays) {
  // Each round starts at one side and checks the target of the other, so the second round proves
  // the way from B to A.
  for (auto [from, to] : {std::pair{orpcA.get(), &b}, std::pair{orpcB.get(), &a}}) {
    objptr_t<IServiceLocator> peer;
    ASSERT_EQ(from->GetServiceLocator(peer.Ref()), sOk);
    objptr_t<ITestService> service;
    ASSERT_EQ(peer->GetInterface(ITestService::uuid, 0, service.VoidRef()), sOk);
    uint32_t sum = 0;
    ASSERT_EQ(service->Add(20, 22, &sum), sOk);
    EXPECT_EQ(sum, 42u);
    EXPECT_EQ(to->target.addCalls, 1u);
    objptr_t<IObject> none;
    EXPECT_EQ(peer->GetInterface(0x0BADF00Du, 0, none.VoidRef()), eNotFound) << "a failure crosses as it is";
  }
  // Both sides live in one process, so right answers alone would not prove that the calls went
  // over the bridges; the message count does.
  EXPECT_GT(messages, 0);
}

// A connector whose answers the test sets.
class FakeConnector final : public IObjectConnector {
 public:
  // Records what was asked even when it then fails, so failed look-ups count in `connects`, and
  // leaves `*where` untouched on failure.
  result_t ConnectForObject(uint32_t pid, const std::string& name, ObjectConnection* where) noexcept override {
    ++connects;
    askedPid = pid;
    askedName = name;
    if (ZYN_FAILED(result)) return result;
    *where = answer;
    return sOk;
  }
  IServiceLocator* OwnLocator() noexcept override { return own; }

  result_t result = sOk;
  ObjectConnection answer;
  IServiceLocator* own = nullptr;
  int connects = 0;
  uint32_t askedPid = 0;
  std::string askedName;
};

TEST_F(BridgedPair, ConnectionAccessLocalAliveAndDead) {
  FakeConnector connector;
  objptr_t<IZynOverDravelConnectionAccess> access;
  ASSERT_EQ(CreateConnectionAccess(&connector, kAnyProcess, "qh_loader_remote_object", nullptr, access.Ref()), sOk);
  EXPECT_EQ(access->CheckConnection(), eUnspecified) << "not connected yet";

  // Remote: the peer's locator over the session's ORPC connection.
  connector.answer.session = sessionA;
  // The access judges life by the session and takes the locator from the ORPC connection, so the
  // answer needs both. The peer of orpcA is side b.
  connector.answer.orpc = orpcA;
  objptr_t<IServiceLocator> remote;
  // Connect has not been called yet: GetServiceLocator makes the connection itself, which is the
  // one look-up counted below.
  ASSERT_EQ(access->GetServiceLocator(remote.Ref()), sOk);
  EXPECT_EQ(connector.askedPid, kAnyProcess);
  EXPECT_EQ(connector.askedName, "qh_loader_remote_object");
  objptr_t<ITestService> service;
  ASSERT_EQ(remote->GetInterface(ITestService::uuid, 0, service.VoidRef()), sOk);
  EXPECT_EQ(service->Null(), sOk);
  EXPECT_EQ(access->CheckConnection(), sOk) << "alive";
  EXPECT_EQ(access->Connect(), sOk);
  EXPECT_EQ(connector.connects, 1) << "a live session is reused";

  sessionA->ExchangeState(6);
  EXPECT_EQ(access->CheckConnection(), eUnspecified) << "dead";
  connector.result = eNotFound;
  EXPECT_EQ(access->Connect(), eNotFound) << "a dead session makes the next connect look again";
  EXPECT_EQ(connector.connects, 2);

  // Local: the own locator, wrapped, with no session.
  connector.result = sOk;
  // Clears the session and the ORPC connection, so the local case cannot succeed through them.
  connector.answer = ObjectConnection{};
  connector.answer.local = true;
  EXPECT_EQ(access->GetServiceLocator(remote.Ref()), eNotFound) << "no own locator";
  // The access already remembers the object as local, so the next call makes no new look-up and
  // only asks for the own locator again.
  connector.own = &b.locator;
  ASSERT_EQ(access->GetServiceLocator(remote.Ref()), sOk);
  EXPECT_EQ(access->CheckConnection(), sOk) << "local";
  objptr_t<ITestService> local;
  ASSERT_EQ(remote->GetInterface(ITestService::uuid, 0, local.VoidRef()), sOk);
  // The same address as the target itself means that no proxy stands in between.
  EXPECT_EQ(local.get(), static_cast<ITestService*>(&b.target)) << "resolved in-process";
  objptr_t<IObject> other;
  EXPECT_EQ(remote->QueryInterface(0x1234u, other.VoidRef()), eNoInterface);
}

}  // namespace
}  // namespace zyn::legacy
