// Tests of the ALPC transport and its sessions: two transports of this
// process stand for the two ends of a connection over the ALPC stand-in.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/alpc/alpc.h"
#include "platform/win/broker/broker.h"
#include "platform/win/sync/handle.h"
#include "platform/win/sync/token.h"
#include "testing/allocators.h"
#include "testing/tracers.h"
#include "zyn/remoting/connection/testing/connection_pair.h"
#include "zyn/remoting/core/transport.h"
#include "zyn/remoting/testing/remoting_fakes.h"
#include "zyn/transport/alpc/names/alpc_port_name.h"
#include "zyn/transport/alpc/transport/alpc_transport.h"
#include "zyn/transport/alpc/transport/testing/alpc_side.h"
#include "zyn/transport/call_impersonation.h"
#include "zyn/transport/common/call_header.h"
#include "zyn/transport/common/connect_message.h"

namespace zyn::transport::alpc {
namespace {

// One end of a session in this process.
struct Side : testing::AlpcSide {
  using AlpcSide::AlpcSide;
  NamingServiceEndpoint Endpoint() { return {static_cast<uint64_t>(::getpid()), InstanceId()}; }
  objptr_t<ISession> ConnectTo(Side& to, result_t expected = sOk) {
    result_t r = eUnexpected;
    objptr_t<ISession> session = AlpcSide::ConnectTo(static_cast<uint64_t>(::getpid()), to.InstanceId(), &r);
    EXPECT_EQ(r, expected);
    return session;
  }
};

class AlpcTransportTest : public ::testing::Test {
 protected:
  AlpcTransportTest() { tracer.set_check(false); }
  ::zyn::testing::CountingAllocator allocator;
  ::zyn::testing::CapturingTracer tracer;
};

// Two started sides, a session from the first to the second and, over the
// same connection, the second's to the first.
struct ConnectedPair {
  // `atA` and `atB` (borrowed, may be null) serve ITestService on each side.
  ConnectedPair(IAllocator* allocator, ITracer* tracer, remoting::testing::ITestService* atA = nullptr,
                remoting::testing::ITestService* atB = nullptr)
      : a(allocator, tracer), b(allocator, tracer) {
    if (atA != nullptr) a.side.Serve(remoting::testing::ITestService::uuid, atA);
    if (atB != nullptr) b.side.Serve(remoting::testing::ITestService::uuid, atB);
    EXPECT_EQ(a.transport->Start(), sOk);
    EXPECT_EQ(b.transport->Start(), sOk);
    ab = a.ConnectTo(b);
    ba = b.ConnectTo(a);
  }
  Side a, b;
  objptr_t<ISession> ab, ba;
};

uint32_t AddThrough(ISession* session) {
  uint32_t sum = 0;
  EXPECT_EQ(testing::AddThrough(session, 20, 22, &sum), sOk);
  return sum;
}

TEST_F(AlpcTransportTest, ConnectAcceptAndACallEachWay) {
  Side a(&allocator, &tracer), b(&allocator, &tracer);
  ASSERT_EQ(a.created, sOk);
  ASSERT_EQ(b.created, sOk);
  ASSERT_EQ(a.transport->Start(), sOk);
  ASSERT_EQ(b.transport->Start(), sOk);
  objptr_t<ISession> ab = a.ConnectTo(b);
  ASSERT_TRUE(ab);
  EXPECT_EQ(a.Common().SessionCount(), 1u);
  EXPECT_EQ(b.Common().SessionCount(), 1u);
  EXPECT_EQ(AddThrough(ab.get()), 42u);
  EXPECT_EQ(b.side.target.addCalls, 1u);
  // The accepting side reaches the connecting one over the same connection.
  objptr_t<ISession> ba = b.ConnectTo(a);
  ASSERT_TRUE(ba);
  EXPECT_EQ(b.Common().SessionCount(), 1u);
  EXPECT_EQ(AddThrough(ba.get()), 42u);
  EXPECT_EQ(a.side.target.addCalls, 1u);
  // Both listen ports and the connect carried the AppContainer descriptor.
  size_t adjusted = 0;
  for (const std::string& line : tracer.lines())
    adjusted += line.find("rmt\tSecurity descriptor adjusted successfully") != std::string::npos;
  EXPECT_GE(adjusted, 3u);
}

TEST_F(AlpcTransportTest, ASecondStartChangesNothing) {
  Side a(&allocator, &tracer);
  ASSERT_EQ(a.created, sOk);
  ASSERT_EQ(a.transport->Start(), sOk);
  objptr_t<IObject> found;
  ASSERT_EQ(GlobalCatalog::GetGlobalCatalog().FindTransport(a.Common().GetInstanceId(), found), sOk);
  objptr_t<IChannelTransport> channel;
  ASSERT_EQ(found->QueryInterface(IChannelTransport::uuid, channel.VoidRef()), sOk);
  EXPECT_EQ(channel->StartServer(), 1);
  void* impl = nullptr;
  EXPECT_EQ(channel->GetImplementation(AlpcImplementationTag, &impl), sOk);
  EXPECT_NE(impl, nullptr);
  EXPECT_EQ(channel->GetImplementation(1, &impl), eInvalidType);
  objptr_t<ICrossSessionCalls> cross;
  ASSERT_EQ(found->QueryInterface(ICrossSessionCalls::uuid, cross.VoidRef()), sOk);
  EXPECT_EQ(cross->DisableCrossSessionCalls(), sOk);
  EXPECT_EQ(cross->DisableCrossSessionCalls(), sOk);
  EXPECT_EQ(cross->EnableCrossSessionCalls(), sOk);
  size_t disabled = 0;
  for (const std::string& line : tracer.lines())
    disabled += line.find("Cross-session calls are disabled") != std::string::npos;
  EXPECT_EQ(disabled, 1u);
}

TEST_F(AlpcTransportTest, CloseOnOneSideRunsTheOtherDown) {
  Side a(&allocator, &tracer), b(&allocator, &tracer);
  ASSERT_EQ(a.transport->Start(), sOk);
  ASSERT_EQ(b.transport->Start(), sOk);
  objptr_t<ISession> ab = a.ConnectTo(b);
  ASSERT_TRUE(ab);
  objptr_t<ITransportSession> session;
  ASSERT_EQ(ab->QueryInterface(ITransportSession::uuid, session.VoidRef()), sOk);
  EXPECT_EQ(session->Close(), sOk);
  // The peer's session leaves its transport once the close notice arrived.
  for (int i = 0; i < 30000 && b.Common().SessionCount() != 0; ++i) ::usleep(1000);
  EXPECT_EQ(b.Common().SessionCount(), 0u);
}

// A process that announces another process's pid in its connection request
// is refused before the handshake binds anything.
TEST_F(AlpcTransportTest, AnnouncingAnotherPidIsRefusedWithNothingBound) {
  Side a(&allocator, &tracer), b(&allocator, &tracer);
  ASSERT_EQ(a.transport->Start(), sOk);
  ASSERT_EQ(b.transport->Start(), sOk);
  ConnectMessage forged;
  forged.pid = static_cast<uint64_t>(::getpid()) + 1;
  forged.instanceId = a.Common().GetInstanceId();
  forged.sessionId = 0x1234;
  forged.salt = 7;
  vector_t<uint8_t> body;
  ASSERT_EQ(a.Common().SerializeServiceMessage(forged, &body), sOk);
  rope_v1::Rope rope;
  ASSERT_EQ(rope.AddNodeWithData(std::move(body), remoting::stream_ids::TransportServiceMessage), sOk);
  TransportMessageRequestHeader header;
  header.common.callType = static_cast<uint16_t>(CallType::ServiceRequest);
  header.callId = 1;
  SetMessageIntegrityCode(AnySession, 0, header.common);
  uint8_t headerBytes[kRequestHeaderSize];
  StoreHeader(header, headerBytes);
  AlpcMessage request(nullptr);
  ASSERT_EQ(request.AllocateIncoming(nullptr, nullptr, false), sOk);
  request.SetOutgoing(0, AlpcMessage::Type::ConnectionRequest, 0x4242, 0);
  AlpcPortRef none;
  ASSERT_EQ(request.Construct(none, std::span<const uint8_t>(headerBytes, sizeof headerBytes), rope), sOk);
  std::u16string name;
  ASSERT_EQ(MakeAlpcPortName(b.Common().GetInstanceId(), static_cast<uint32_t>(::getpid()), u"", name), sOk);
  win::UNICODE_STRING n{static_cast<uint16_t>(name.size() * 2), static_cast<uint16_t>(name.size() * 2), name.c_str()};
  const win::ALPC_PORT_ATTRIBUTES pa = ConnectPortAttributes(1);
  win::HANDLE client = nullptr;
  size_t length = 4096;
  ASSERT_EQ(win::NtAlpcConnectPort(&client, &n, nullptr, &pa, 0, nullptr, request.GetMessage(), &length,
                                   request.GetAttributes(), nullptr, nullptr),
            0);
  // The request is refused: no accept comes, the connection ends.
  alignas(16) uint8_t buffer[4096] = {};
  length = sizeof buffer;
  const int64_t limit = -600000000;  // far beyond any sensible wait
  (void)win::NtAlpcSendWaitReceivePort(client, 0, nullptr, nullptr, reinterpret_cast<win::PORT_MESSAGE*>(buffer),
                                       &length, nullptr, &limit);
  win::CloseHandle(client);
  EXPECT_TRUE(tracer.Contains("session PID and message PID aren't equal"));
  EXPECT_EQ(b.Common().SessionCount(), 0u);
  EXPECT_EQ(a.Common().SessionCount(), 0u);
}

// Requests and replies larger than a message's data area travel in views.
TEST_F(AlpcTransportTest, LargeRequestsAndRepliesThroughViews) {
  ConnectedPair pair(&allocator, &tracer);
  objptr_t<ISession>& ab = pair.ab;
  objptr_t<ISession>& ba = pair.ba;
  ASSERT_TRUE(ab);
  ASSERT_TRUE(ba);
  ASSERT_EQ(testing::InstallEchoStub(ba.get()), sOk);
  objptr_t<remoting::IIncomingCallSink> caller;
  ASSERT_EQ(ab->QueryInterface(remoting::IIncomingCallSink::uuid, caller.VoidRef()), sOk);
  for (size_t size : {size_t{100}, size_t{3900}, size_t{4008}, size_t{4009}, size_t{65536}, size_t{300000}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + size);
    vector_t<uint8_t> reply;
    ASSERT_EQ(caller->SendReceive(data.data(), data.size(), &reply), sOk);
    ASSERT_EQ(reply.size(), size);
    EXPECT_EQ(std::memcmp(reply.data(), data.data(), size), 0);
  }
}

// Each level of Add(a, b) calls back into the other side until b is 0: every
// level of one side runs on one thread, the caller's on the calling thread.
TEST_F(AlpcTransportTest, NestedCallsRunOnTheWaitingThreads) {
  testing::NestingService atA, atB;
  ConnectedPair pair(&allocator, &tracer, &atA, &atB);
  objptr_t<ISession>& ab = pair.ab;
  objptr_t<ISession>& ba = pair.ba;
  ASSERT_TRUE(ab);
  ASSERT_TRUE(ba);
  atA.back.store(ab.get());
  atB.back.store(ba.get());
  for (uint32_t depth : {1u, 2u, 3u, 6u}) {
    SCOPED_TRACE(depth);
    {
      std::lock_guard<std::mutex> guard(atA.lock);
      atA.threads.clear();
    }
    {
      std::lock_guard<std::mutex> guard(atB.lock);
      atB.threads.clear();
    }
    uint32_t sum = 0;
    ASSERT_EQ(testing::AddThrough(ab.get(), 0, depth, &sum), sOk);
    EXPECT_EQ(sum, 2 * depth);
    std::lock_guard<std::mutex> guardA(atA.lock);
    std::lock_guard<std::mutex> guardB(atB.lock);
    ASSERT_EQ(atB.threads.size(), (depth + 2) / 2);
    ASSERT_EQ(atA.threads.size(), (depth + 1) / 2);
    for (uint64_t t : atA.threads) EXPECT_EQ(t, static_cast<uint64_t>(::gettid()));
    for (uint64_t t : atB.threads) EXPECT_EQ(t, atB.threads.front());
    EXPECT_NE(atB.threads.front(), static_cast<uint64_t>(::gettid()));
  }
  atA.back.store(nullptr);
  atB.back.store(nullptr);
  // Each answer settled its request: nothing was released a second time (a
  // stray empty message to the peer).
  EXPECT_FALSE(tracer.Contains("message is too small to hold ALPC header"));
}

AlpcSession& AlpcOf(ISession* session) {
  objptr_t<ITransportSession> transportSession;
  EXPECT_EQ(session->QueryInterface(ITransportSession::uuid, transportSession.VoidRef()), sOk);
  void* impl = nullptr;
  EXPECT_EQ(transportSession->GetImplementation(AlpcImplementationTag, &impl), sOk);
  return *static_cast<AlpcSession*>(impl);
}

// A TestService whose Add waits until the test lets it go on.
class LatchService final : public remoting::testing::ITestService {
 public:
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    if (iid != 0 && iid != ITestService::uuid) return eNoInterface;
    *out = static_cast<ITestService*>(this);
    return sOk;
  }
  result_t Null() noexcept override { return sOk; }
  result_t Add(uint32_t a, uint32_t b, uint32_t* sum) noexcept override {
    std::unique_lock<std::mutex> guard(lock);
    entered = true;
    changed.notify_all();
    changed.wait(guard, [this] { return released; });
    *sum = a + b;
    return sOk;
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [this] { return entered; });
  }
  void Let() {
    std::lock_guard<std::mutex> guard(lock);
    released = true;
    changed.notify_all();
  }

 private:
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
};

bool ThreadImpersonates() {
  win::HANDLE token = nullptr;
  if (!win::OpenThreadToken(win::GetCurrentThread(), win::TOKEN_QUERY, true, &token)) return false;
  win::CloseHandle(token);
  return true;
}

// A connection stub that acts as its caller through the call context: what
// each step gave, one byte each (0 no, 1 yes; results as their low byte).
class ImpersonatingStub final : public testing::RopeStub {
 public:
  explicit ImpersonatingStub(bool leaveOpen) : m_leaveOpen(leaveOpen) {}
  result_t SendReceive(uint64_t context, const rope_v1::RopeNode*, rope_v1::Rope* reply) noexcept override {
    std::vector<uint8_t> steps;
    steps.push_back(ThreadImpersonates());
    auto* object = reinterpret_cast<IObject*>(static_cast<uintptr_t>(context));
    ICallImpersonation* imp = nullptr;
    if (object == nullptr || object->QueryInterface(ICallImpersonation::uuid, reinterpret_cast<void**>(&imp)) != sOk) {
      return eNoInterface;
    }
    steps.push_back(static_cast<uint8_t>(imp->Impersonate()));
    steps.push_back(static_cast<uint8_t>(imp->Impersonate()));
    steps.push_back(ThreadImpersonates());
    steps.push_back(static_cast<uint8_t>(imp->Revert()));
    steps.push_back(ThreadImpersonates());
    if (!m_leaveOpen) {
      steps.push_back(static_cast<uint8_t>(imp->Revert()));
      steps.push_back(ThreadImpersonates());
      steps.push_back(static_cast<uint8_t>(imp->Revert()));  // nothing open: nothing done
    }
    return reply->AddNodeWithData(make_range(static_cast<const uint8_t*>(steps.data()), steps.size()), 1);
  }

 private:
  const bool m_leaveOpen;
};

// The stub of an incoming call may act as its caller through the call
// context; nested impersonations count, and one left open ends with the call.
TEST_F(AlpcTransportTest, AStubActsAsItsCallerThroughTheCallContext) {
  ConnectedPair pair(&allocator, &tracer);
  ASSERT_TRUE(pair.ab);
  ASSERT_TRUE(pair.ba);
  objptr_t<remoting::IIncomingCallSink> caller, served;
  ASSERT_EQ(pair.ab->QueryInterface(remoting::IIncomingCallSink::uuid, caller.VoidRef()), sOk);
  ASSERT_EQ(pair.ba->QueryInterface(remoting::IIncomingCallSink::uuid, served.VoidRef()), sOk);
  const struct {
    bool leaveOpen;
    std::vector<uint8_t> steps;
  } cases[] = {
      {false, {0, 0, 1, 1, 0, 1, 0, 0, 0}},
      {true, {0, 0, 1, 1, 0, 1}},
      {false, {0, 0, 1, 1, 0, 1, 0, 0, 0}},  // the one left open before was undone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leaveOpen);
    objptr_t<ImpersonatingStub> stub;
    stub.reset(new ImpersonatingStub(c.leaveOpen));
    ASSERT_EQ(served->SetSendReceiveStub(stub.get()), sOk);
    const uint8_t request[] = {1};
    vector_t<uint8_t> reply;
    ASSERT_EQ(caller->SendReceive(request, sizeof request, &reply), sOk);
    EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.end()), c.steps);
  }
  EXPECT_FALSE(ThreadImpersonates());
}

// A connection stub that calls back into its caller before it reads its
// request, then answers the request's stream 1 and the nested sum.
class CallingBackStub final : public testing::RopeStub {
 public:
  explicit CallingBackStub(ISession* back) : m_back(back) {}
  result_t SendReceive(uint64_t, const rope_v1::RopeNode* request, rope_v1::Rope* reply) noexcept override {
    uint32_t sum = 0;
    if (result_t r = testing::AddThrough(m_back, 2, 3, &sum); ZYN_FAILED(r)) return r;
    vector_t<uint8_t> bytes;
    if (result_t r = rope_v1::ReadStreamToVector(*request, 1, &bytes); ZYN_FAILED(r)) return r;
    bytes.push_back(static_cast<uint8_t>(sum));
    return reply->AddNodeWithData(std::move(bytes), 1);
  }

 private:
  ISession* m_back;
};

// A request that came in a view lends its message to the stub's nested call,
// whose request gives the view back: the stub still reads its own request,
// which was copied out before it ran.
TEST_F(AlpcTransportTest, ANestedCallLeavesItsParentsRequestIntact) {
  ConnectedPair pair(&allocator, &tracer);
  ASSERT_TRUE(pair.ab);
  ASSERT_TRUE(pair.ba);
  objptr_t<CallingBackStub> stub;
  stub.reset(new CallingBackStub(pair.ba.get()));
  ASSERT_EQ(testing::InstallStub(pair.ba.get(), stub.get()), sOk);
  objptr_t<remoting::IIncomingCallSink> caller;
  ASSERT_EQ(pair.ab->QueryInterface(remoting::IIncomingCallSink::uuid, caller.VoidRef()), sOk);
  for (size_t size : {size_t{100}, size_t{70000}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
    vector_t<uint8_t> reply;
    ASSERT_EQ(caller->SendReceive(data.data(), data.size(), &reply), sOk);
    ASSERT_EQ(reply.size(), size + 1);
    EXPECT_EQ(std::memcmp(reply.data(), data.data(), size), 0);
    EXPECT_EQ(reply[size], 5u);
  }
}

// b's service calls back into a, which holds the answer back until b's
// waiting call has been cancelled: the late answer is refused with
// eAnswerTooLate, which a's outer call then fails with, and the session lives on.
TEST_F(AlpcTransportTest, ACancelledCallsLateAnswerIsRefused) {
  LatchService atA;
  testing::NestingService atB;
  ConnectedPair pair(&allocator, &tracer, &atA, &atB);
  objptr_t<ISession>& ab = pair.ab;
  objptr_t<ISession>& ba = pair.ba;
  ASSERT_TRUE(ab);
  ASSERT_TRUE(ba);
  atB.back.store(ba.get());
  std::thread canceller([&] {
    atA.WaitEntered();  // b's nested call waits for its answer now
    AlpcOf(ba.get()).WakeWaitingCalls();
    atA.Let();
  });
  uint32_t sum = 0;
  EXPECT_EQ(testing::AddThrough(ab.get(), 0, 1, &sum), remoting::eCallFailed);
  canceller.join();
  EXPECT_TRUE(tracer.Contains("its answer comes too late"));
  EXPECT_TRUE(tracer.Contains("SendReceive failed, errCode = 0x80010105"));
  EXPECT_EQ(testing::AddThrough(ab.get(), 5, 0, &sum), sOk);
  EXPECT_EQ(sum, 5u);
  atB.back.store(nullptr);
}

// What a connected session refuses or ignores, and what it still does after.
TEST_F(AlpcTransportTest, ConnectedSessionRefusesOverwritesAndStaleNotices) {
  Side a(&allocator, &tracer), b(&allocator, &tracer);
  ASSERT_EQ(a.transport->Start(), sOk);
  ASSERT_EQ(b.transport->Start(), sOk);
  objptr_t<ISession> ab = a.ConnectTo(b);
  ASSERT_TRUE(ab);
  AlpcSession& session = AlpcOf(ab.get());
  const uint64_t port = session.GetPort();
  ASSERT_NE(port, AlpcPorts::kNone);
  // A port set already is never overwritten.
  EXPECT_EQ(session.SetPort(port + 100), eInvalidState);
  EXPECT_EQ(session.GetPort(), port);
  // A port-closed notice of another port is stale; a response outside a
  // call and a connection request are not the session's messages.
  AlpcMessage stale(nullptr);
  stale.MarkPortClosed(port + 100);
  EXPECT_EQ(session.ProcessMessage(stale), sOk);
  struct Case {
    AlpcMessage::Type type;
    result_t expected;
  } cases[] = {{AlpcMessage::Type::Response, eInvalidType},
               {AlpcMessage::Type::ConnectionRequest, eInvalidType},
               {AlpcMessage::Type::Unpaired, eInvalidType},
               {AlpcMessage::Type::None, eInvalidType}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.type));
    AlpcMessage m(nullptr);
    m.SetOutgoing(port, c.type, 1, 0);
    EXPECT_EQ(session.ProcessMessage(m), c.expected);
  }
  EXPECT_TRUE(session.IsAlive());
  EXPECT_EQ(AddThrough(ab.get()), 42u);
  // The notice of its own port runs it down.
  AlpcMessage closed(nullptr);
  closed.MarkPortClosed(port);
  EXPECT_EQ(session.ProcessMessage(closed), sOk);
  EXPECT_FALSE(session.IsAlive());
  uint32_t sum = 0;
  EXPECT_TRUE(ZYN_FAILED(testing::AddThrough(ab.get(), 1, 2, &sum)));
  // Without a port there is nothing to tell the peer.
  EXPECT_EQ(session.GetPort(), AlpcPorts::kNone);
  EXPECT_EQ(session.Disconnect(), eInvalidState);
}

TEST_F(AlpcTransportTest, HandlesNotPutHereByThePeerAreRefused) {
  ASSERT_EQ(win::StartHandleBroker(), win::ERROR_SUCCESS);
  ConnectedPair pair(&allocator, &tracer);
  objptr_t<ISession>& ab = pair.ab;
  objptr_t<ISession>& ba = pair.ba;
  ASSERT_TRUE(ab);
  ASSERT_TRUE(ba);
  ASSERT_EQ(testing::InstallEchoStub(ba.get()), sOk);
  objptr_t<remoting::ITransportConnection> caller;
  ASSERT_EQ(ab->QueryInterface(remoting::ITransportConnection::uuid, caller.VoidRef()), sOk);
  std::vector<win::HANDLE> files;
  std::vector<uint32_t> values;
  for (int i = 0; i < 33; ++i) {
    const std::string text = "<" + std::to_string(i) + ">";
    files.push_back(testing::MemoryFileWith(text));
    ASSERT_NE(files.back(), nullptr);
    values.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(files.back())));
  }
  vector_t<uint8_t> reply;
  const uint8_t header[] = {'h', 'd', 'r'};
  // Within one process the values arrive marked as already here, and the
  // broker has no record that the peer put them here: the call is refused.
  EXPECT_TRUE(ZYN_FAILED(caller->SendReceiveWithFiles(header, sizeof header, values.data(), 33, &reply)));
  EXPECT_TRUE(tracer.Contains("was not put into this process by the peer"));
  EXPECT_EQ(reply.size(), 0u);
  for (win::HANDLE h : files) win::CloseHandle(h);
}

}  // namespace
}  // namespace zyn::transport::alpc
