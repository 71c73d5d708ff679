/*
 * Drives the RPC transport from both ends inside one process. The first tests check the interface
 * record and the status table by value; the fixture tests build one or two `Side` objects and
 * reach the server routines either through a real session or through `Send`, which fills a raw RPC
 * message itself. Since client and server share the process, the tests can read the tracers of
 * both sides and find the far session in the global catalogue. A creator has to be registered
 * before a `Side` is built, and a server started before anything is sent to it. The last test
 * composes a request without any transport and compares its bytes.
 */
#include "zyn/transport/rpc/rpc_transport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/win/broker/broker.h"
#include "platform/win/rpc/rpc.h"
#include "platform/win/security/sid.h"
#include "platform/win/sync/handle.h"
#include "platform/win/sync/token.h"
#include "testing/allocators.h"
#include "testing/runtime_root_fixture.h"
#include "testing/tracers.h"
#include "zyn/remoting/connection/testing/connection_pair.h"
#include "zyn/transport/alpc/transport/testing/alpc_side.h"
#include "zyn/transport/call_impersonation.h"
#include "zyn/transport/common/advanced_packet.h"
#include "zyn/transport/common/call_header.h"
#include "zyn/transport/common/catalog.h"
#include "zyn/transport/rpc/rpc_interface.h"
#include "zyn/transport/rpc/rpc_session.h"
#include "zyn/transport/session/session_base.h"
#include "zyn/transport/session/testing/rope_stub.h"
#include "zyn/transport/session/testing/transport_side.h"

namespace zyn::transport::rpc {
namespace {

// Substring match over the captured records, so a caller can pass only the stable part of a line
// and leave out ids that change from run to run.
bool HasLine(const zyn::testing::CapturingTracer& tracer, std::string_view part) {
  for (const auto& r : tracer.records())
    if (r.text.find(part) != std::string::npos) return true;
  return false;
}

// `rope` as one advanced packet.
std::vector<uint8_t> PacketOf(const rope_v1::Rope& rope) {
  // The size must be asked for first: the packet is then built in one piece into a buffer of
  // exactly that many bytes. The checks are EXPECT because ASSERT cannot be used in a function
  // that returns a value.
  AdvancedProtocolProcessorOut out(rope.View());
  EXPECT_FALSE(out.IsInterleaved());
  std::vector<uint8_t> packet(out.GetPacketSize());
  const range_t<uint8_t> where[] = {make_range(packet.data(), packet.size())};
  EXPECT_EQ(out.ConstructPacket(make_range(where, 1)), sOk);
  return packet;
}

// The instance id fills Data4 as stored in memory, least significant byte first.
// 0x1122334455667788 becomes the bytes 88 77 66 55 44 33 22 11, which a UUID prints as
// "8877-665544332211"; the first three groups stay the same for any instance id.
TEST(RpcInterfaceRecord, IdentityCarriesTheInstanceId) {
  win::RPC_DISPATCH_TABLE table{};
  const win::RPC_SERVER_INTERFACE record = MakeTransportRpcInterface(0x1122334455667788ull, &table);
  // 96 is the size of the structure with 8-byte pointers, padding included; the runtime uses
  // Length to recognise the record's layout.
  EXPECT_EQ(record.Length, 96u);
  char* text = nullptr;
  ASSERT_EQ(win::UuidToStringA(&record.InterfaceId.SyntaxGUID, &text), 0u);
  EXPECT_STREQ(text, "5d2a7c4e-81b3-4f6a-8877-665544332211");
  // The runtime allocates the string, so it is given back before `text` is used for the next UUID.
  win::RpcStringFreeA(&text);
  EXPECT_EQ(record.InterfaceId.SyntaxVersion.MajorVersion, 2);
  EXPECT_EQ(record.InterfaceId.SyntaxVersion.MinorVersion, 0);
  // This is the well-known NDR transfer syntax, version 2.0.
  ASSERT_EQ(win::UuidToStringA(&record.TransferSyntax.SyntaxGUID, &text), 0u);
  EXPECT_STREQ(text, "8a885d04-1ceb-11c9-9fe8-08002b104860");
  win::RpcStringFreeA(&text);
  EXPECT_EQ(record.TransferSyntax.SyntaxVersion.MajorVersion, 2);
  EXPECT_EQ(record.DispatchTable, &table);
  EXPECT_EQ(record.RpcProtseqEndpointCount, 0u);
  EXPECT_EQ(record.DefaultManagerEpv, nullptr);
  EXPECT_EQ(record.InterpreterInfo, nullptr);
  EXPECT_EQ(record.Flags, 0u);
  // The way back: the server side has only the interface id of a call to find its transport by, so
  // the id must survive the round trip unchanged.
  EXPECT_EQ(InstanceIdOf(record.InterfaceId), 0x1122334455667788ull);
}

// Several statuses share one result on purpose of the table: 10060 and 11001 both give 0x80020221,
// and 1722 and 1761 both give 0x80020224. A caller therefore cannot get the original status back
// from the result.
TEST(RpcStatus, ToResultTable) {
  struct Case {
    win::RPC_STATUS status;
    result_t result;
  } cases[] = {
      {0, sOk},
      {1745, static_cast<result_t>(0x80020225u)},
      {0x8001011Bu, eAccessDenied},
      {0x8001011Fu, static_cast<result_t>(0x80020221u)},
      {10060, static_cast<result_t>(0x80020221u)},
      {11001, static_cast<result_t>(0x80020221u)},
      {1722, static_cast<result_t>(0x80020224u)},
      {1761, static_cast<result_t>(0x80020224u)},
      {0x80010001u, static_cast<result_t>(0x80020224u)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(RpcStatusToResult(c.status), c.result);
  }
}

// A process that cannot be found gives 0xFFFFFFFE, the value `m_ownSession` also starts with, and
// leaves exactly one trace record. Callers have to compare with that value, as no error code is
// returned.
TEST(RpcStatus, RetrieveSessionIdOfAVanishedProcess) {
  zyn::testing::CapturingTracer tracer;
  EXPECT_EQ(RetrieveSessionId(0x7FFFFFF0u, &tracer), 0xFFFFFFFEu);
  ASSERT_EQ(tracer.records().size(), 1u);
  EXPECT_EQ(tracer.records()[0].level, 800u);
}

// The tracer of one side, made before the side it is handed to.
struct SideTracer {
  // `SideTracer` is the first base of `Side`, and bases are built in order. The tracer thus exists
  // when its address goes to `TransportSide`, and it is destroyed after it, so lines traced during
  // teardown still have a target.
  zyn::testing::CapturingTracer tracer;
};

// One transport over the RPC channel, with its locator and thread pool.
struct Side : SideTracer, testing::TransportSide {
  // The class id is the one `SetUp` registers `CreateWinRpcTransport` under, so a `Side` belongs
  // in the body of a fixture test.
  explicit Side(IAllocator* allocator) : TransportSide(allocator, &tracer, kRpcTransportClassId, 8) {
    EXPECT_TRUE(poolFactory);
  }
  RpcTransport& Channel() {
    void* impl = ChannelImplementation(RpcImplementationTag);
    EXPECT_NE(impl, nullptr);
    // The pointer comes back as void*, so the cast relies on the tag alone to say that it is an
    // `RpcTransport`. The reference returned takes no count and must not outlive this `Side`.
    return *static_cast<RpcTransport*>(impl);
  }
};

class RpcTransportTest : public zyn::testing::RuntimeRootTest {
 protected:
  // The runtime root is set up first, because the name services made by the transports register
  // their endpoints under it.
  void SetUp() override {
    RuntimeRootTest::SetUp();
    RegisterChannelTransportCreator(kRpcTransportClassId, &CreateWinRpcTransport);
  }
  void TearDown() override {
    // Undoes the switch of `RegisterIf3SwitchedOffUsesRegisterIfEx`. Restoring the export is not
    // enough: the lookup result is kept between starts, so it is reset as well, or a later test
    // would still run with the old answer.
    win::TEST_SetRpcServerRegisterIf3Exported(true);
    ResetRegisterIf3LookupForTesting();
    RegisterChannelTransportCreator(kRpcTransportClassId, nullptr);
    // The endpoints this test's name services registered live under its
    // runtime root: closed with it, so that the next test registers its own
    // under the next root whatever order the tests run in.
    win::RpcMgmtStopServerListening(nullptr);
    RuntimeRootTest::TearDown();
  }

  // A binding to this process's own "ncalrpc" endpoint.
  win::RPC_BINDING_HANDLE OwnBinding() {
    // One endpoint per test (each test has a runtime root of its own).
    static int counter = 0;
    // The endpoint is registered on the first call and reused by later ones in the same test. The
    // fixture object is new for each test, so `m_endpoint` starts empty again; the process id and
    // the static counter keep names apart, for example "rpc-transport-test-4242-2" for the second
    // test that asks.
    if (m_endpoint.empty()) {
      m_endpoint = "rpc-transport-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
      EXPECT_EQ(win::RpcServerUseProtseqEpA("ncalrpc", 10, m_endpoint.c_str(), nullptr), 0u);
    }
    const std::string binding = "ncalrpc:[" + m_endpoint + "]";
    // The caller owns the handle; `Send` frees it with RpcBindingFree.
    win::RPC_BINDING_HANDLE handle = nullptr;
    EXPECT_EQ(win::RpcBindingFromStringBindingA(binding.c_str(), &handle), 0u);
    return handle;
  }

  // Sends `packet` through procedure `proc` of the interface of `instanceId`.
  win::RPC_STATUS Send(uint64_t instanceId, uint32_t proc, const std::vector<uint8_t>& packet,
                       std::vector<uint8_t>* reply = nullptr) {
    win::RPC_BINDING_HANDLE binding = OwnBinding();
    // A client needs the record only for its interface id and transfer syntax, hence no dispatch
    // table. The message keeps a pointer to the record, so it has to live until the call is over.
    const win::RPC_CLIENT_INTERFACE record = MakeTransportRpcInterface(instanceId, nullptr);
    win::RPC_MESSAGE m{};
    m.Handle = binding;
    m.RpcInterfaceInformation = &record;
    m.ProcNum = proc;
    m.BufferLength = static_cast<uint32_t>(packet.size());
    // The runtime provides the send buffer, sized by BufferLength, so the length must be set
    // before this call and the bytes copied after it.
    win::RPC_STATUS status = win::I_RpcGetBuffer(&m);
    if (status == 0) {
      // An empty vector may have a null data pointer, which memcpy must not be given even for zero
      // bytes; the "invoke with no packet" case comes this way.
      if (!packet.empty()) std::memcpy(m.Buffer, packet.data(), packet.size());
      // On success Buffer and BufferLength describe the reply instead of the request. An exception
      // raised by a server routine arrives here as the status, which is how the tests see values
      // such as kRaiseRefused.
      status = win::I_RpcSendReceive(&m);
      if (status == 0 && reply != nullptr) {
        const auto* b = static_cast<const uint8_t*>(m.Buffer);
        reply->assign(b, b + m.BufferLength);
      }
      // Goes by the pointer and not by the status, so the buffer is released after a refused call
      // too if the message still holds one.
      if (m.Buffer != nullptr) win::I_RpcFreeBuffer(&m);
    }
    win::RpcBindingFree(&binding);
    return status;
  }

  // A service request packet with `header` and a one-byte service message.
  static std::vector<uint8_t> ServicePacket(const TransportMessageRequestHeader& header) {
    // The packet is put together while `bytes` and `body` are still in scope, so the rope's nodes
    // have valid data behind them when they are read.
    uint8_t bytes[kRequestHeaderSize];
    StoreHeader(header, bytes);
    rope_v1::Rope rope;
    EXPECT_EQ(rope.AddNodeWithData(make_range(static_cast<const uint8_t*>(bytes), sizeof bytes),
                                   remoting::stream_ids::TransportCallHeader),
              sOk);
    const uint8_t body[4] = {0, 1, 1, 0};
    EXPECT_EQ(rope.AddNodeWithData(make_range(body, sizeof body), remoting::stream_ids::TransportServiceMessage), sOk);
    return PacketOf(rope);
  }

  // Starts both transports and connects a session from `from` to `to`.
  static void StartAndConnect(Side& from, Side& to, objptr_t<ISession>* session) {
    // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore wrap
    // it in ASSERT_NO_FATAL_FAILURE, or they would go on with a null session.
    ASSERT_EQ(from.created, sOk);
    ASSERT_EQ(to.created, sOk);
    ASSERT_EQ(from.transport->Start(), sOk);
    ASSERT_EQ(to.transport->Start(), sOk);
    // Both sides have the same process id, so the instance id is what tells `to` from `from`.
    // `typed` only points at `endpoint`, which must stay alive until Connect returns.
    const NamingServiceEndpoint endpoint{static_cast<uint64_t>(::getpid()), to.Common().GetInstanceId()};
    const TypedEndpoint typed{&endpoint, kNamingServiceEndpointSerid, 0};
    ASSERT_EQ(from.transport->Connect(&typed, session->Ref()), sOk);
  }

  // The other end of `session` (this process's own), from the catalogue.
  static objptr_t<ICatalogSession> PeerOf(ISession* session) {
    objptr_t<ICatalogSession> found;
    // The session id in the client info is the one of the far end. Looking it up works here
    // because both ends live in this process and share one global catalogue.
    EXPECT_EQ(GlobalCatalog::GetGlobalCatalog().FindSession(
                  static_cast<SessionBase*>(session)->GetClientInfo().sessionId, found),
              sOk);
    return found;
  }

  zyn::testing::CountingAllocator allocator;
  std::string m_endpoint;
};

TEST_F(RpcTransportTest, StartStopStateTable) {
  Side a(&allocator);
  ASSERT_EQ(a.created, sOk);
  RpcTransport& channel = a.Channel();
  struct Step {
    bool start;
    result_t expected;
    bool running;
  } steps[] = {{true, sOk, true}, {true, sFalse, true}, {false, sOk, false}, {false, sFalse, false}, {true, sOk, true}};
  // The steps run on one channel, each from the state the previous one left, so their order
  // matters. A repeated start or stop answers sFalse and changes nothing; the last step leaves the
  // server running, which the twin below relies on.
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << (s.start ? "start" : "stop"));
    EXPECT_EQ(s.start ? channel.StartServer() : channel.StopServer(), s.expected);
    EXPECT_EQ(channel.IsRunning(), s.running);
  }
  EXPECT_TRUE(HasLine(a.tracer, "rmt\tfnRpcServerRegisterIf3 used"));
  EXPECT_TRUE(HasLine(a.tracer, "rmt\tAttempt to register RPC server: 0"));
  // The rundown routine handed out is the trampoline from the first start on.
  EXPECT_EQ(RundownWrapStatus(), sOk);
  // The address itself must differ: a context handle given out with the plain routine would bypass
  // the trampoline.
  EXPECT_NE(CurrentRundownRoutine(), &RpcServerRundown);

  // A second object with the same instance id: the runtime reports 1711, which counts as started.
  objptr_t<RpcTransport> twin(new RpcTransport(nullptr, &a.tracer, &a.Common()));
  // The twin takes its instance id from the same common transport, so both objects ask for the
  // same interface id while `a` is still registered.
  ASSERT_EQ(twin->Init(), sOk);
  EXPECT_EQ(twin->StartServer(), sOk);
  EXPECT_TRUE(HasLine(a.tracer, "rmt\tAttempt to register RPC server: 1711"));
  EXPECT_EQ(twin->StopServer(), sOk);
}

TEST_F(RpcTransportTest, RegisterIf3SwitchedOffUsesRegisterIfEx) {
  // The order counts: the export goes first, then the remembered lookup, and both before
  // StartServer, which does the lookup again and falls back when it finds nothing.
  win::TEST_SetRpcServerRegisterIf3Exported(false);
  ResetRegisterIf3LookupForTesting();
  Side a(&allocator);
  ASSERT_EQ(a.created, sOk);
  EXPECT_EQ(a.Channel().StartServer(), sOk);
  EXPECT_FALSE(HasLine(a.tracer, "fnRpcServerRegisterIf3 used"));
  EXPECT_TRUE(HasLine(a.tracer, "rmt\tAttempt to register RPC server: 0"));
}

TEST_F(RpcTransportTest, QueryInterfaceCrossSessionAndTags) {
  Side a(&allocator);
  ASSERT_EQ(a.created, sOk);
  RpcTransport& channel = a.Channel();
  objptr_t<ICrossSessionCalls> cross;
  ASSERT_EQ(channel.QueryInterface(ICrossSessionCalls::uuid, cross.VoidRef()), sOk);
  objptr_t<IObject> none;
  EXPECT_EQ(channel.QueryInterface(0x12345678u, none.VoidRef()), eNoInterface);
  void* impl = nullptr;
  EXPECT_EQ(channel.GetImplementation(0x1u, &impl), eInvalidType);
  // The calls answer sOk even when nothing changes, but a line is traced only when the switch
  // moves. Disable, disable, enable must therefore give one "disabled" line and one "enabled"
  // line.
  EXPECT_EQ(cross->DisableCrossSessionCalls(), sOk);
  EXPECT_EQ(cross->DisableCrossSessionCalls(), sOk);
  EXPECT_EQ(cross->EnableCrossSessionCalls(), sOk);
  size_t disabled = 0, enabled = 0;
  for (const auto& r : a.tracer.records()) {
    // The comparison yields 0 or 1, so the sums count exact matches of the whole line.
    disabled += r.text == "rmt\tCross-session calls are disabled";
    enabled += r.text == "rmt\tCross-session calls are enabled";
  }
  EXPECT_EQ(disabled, 1u);
  EXPECT_EQ(enabled, 1u);
  // The switch is back at 1, the value it starts with.
  EXPECT_EQ(channel.CrossSessionCalls(), 1u);
}

TEST_F(RpcTransportTest, ServiceRequestsRoutedByData4) {
  Side a(&allocator), b(&allocator);
  ASSERT_EQ(a.created, sOk);
  ASSERT_EQ(b.created, sOk);
  ASSERT_EQ(a.Channel().StartServer(), sOk);
  ASSERT_EQ(b.Channel().StartServer(), sOk);
  // A service request with a wrong integrity code reaches the addressed transport only.
  TransportMessageRequestHeader header;
  header.common.callType = static_cast<uint16_t>(CallType::ServiceRequest);
  // A deliberately wrong code: the "wrong MIC" line then shows which transport handled the packet,
  // although the caller gets the same refusal from either.
  header.common.integrityCode = 0x1234;
  EXPECT_EQ(Send(a.Common().GetInstanceId(), kProcInvoke, ServicePacket(header)), kRaiseRefused);
  EXPECT_TRUE(HasLine(a.tracer, "wrong MIC"));
  // Has to be checked before the second send, which puts the same line into b's tracer.
  EXPECT_FALSE(HasLine(b.tracer, "wrong MIC"));
  EXPECT_EQ(Send(b.Common().GetInstanceId(), kProcInvoke, ServicePacket(header)), kRaiseRefused);
  EXPECT_TRUE(HasLine(b.tracer, "wrong MIC"));
  // A service request that names a session is refused before anything is checked.
  TransportMessageRequestHeader named = header;
  named.common.sessionId = 0x55;
  // The code in `named` is wrong as well, so reaching the integrity check would add a line. An
  // unchanged count shows that the session id was refused earlier.
  const size_t linesBefore = a.tracer.records().size();
  EXPECT_EQ(Send(a.Common().GetInstanceId(), kProcInvoke, ServicePacket(named)), kRaiseRefused);
  EXPECT_EQ(a.tracer.records().size(), linesBefore);
  // Data4 naming no transport of this process: refused; the interface is unknown to the runtime anyway.
  EXPECT_NE(Send(0x0BADull, kProcInvoke, ServicePacket(header)), 0u);
}

TEST_F(RpcTransportTest, RoutinesRefuseBadInput) {
  Side a(&allocator);
  ASSERT_EQ(a.created, sOk);
  ASSERT_EQ(a.Channel().StartServer(), sOk);
  const uint64_t id = a.Common().GetInstanceId();
  // Bind takes an 8-byte session id, so three bytes are too short, while 1 to 8 reads as
  // 0x0807060504030201, a session nobody has. Procedure 3 is the first number after bind, close
  // and invoke, and the runtime turns it away with its own status.
  struct Case {
    const char* name;
    uint32_t proc;
    std::vector<uint8_t> packet;
    win::RPC_STATUS status;
  } cases[] = {
      {"short bind", kProcBind, {1, 2, 3}, kRaiseBadBuffer},
      {"bind for an unknown session", kProcBind, {1, 2, 3, 4, 5, 6, 7, 8}, win::RPC_S_ENTRY_NOT_FOUND},
      {"short close", kProcClose, {1, 2, 3}, kRaiseBadBuffer},
      {"invoke with no packet", kProcInvoke, {}, kRaiseBadPacket},
      {"invoke with a wrong signature", kProcInvoke, {1, 2, 3, 4, 0, 0, 0, 0}, kRaiseBadPacket},
      {"procedure out of range", 3, {0}, win::RPC_S_PROCNUM_OUT_OF_RANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Send(id, c.proc, c.packet), c.status);
  }
  // A packet without a call header, and one with a ServiceResponse type.
  TransportMessageRequestHeader header;
  // From here on the packets parse, so the answer is kRaiseRefused and not kRaiseBadPacket. Three
  // headers are tried: a response type sent as a request, a call with session id 0, and a call for
  // session 0x77, which does not exist.
  header.common.callType = static_cast<uint16_t>(CallType::ServiceResponse);
  EXPECT_EQ(Send(id, kProcInvoke, ServicePacket(header)), kRaiseRefused);
  header.common.callType = static_cast<uint16_t>(CallType::ZynCall);
  header.common.sessionId = 0;
  EXPECT_EQ(Send(id, kProcInvoke, ServicePacket(header)), kRaiseRefused);
  header.common.sessionId = 0x77;
  EXPECT_EQ(Send(id, kProcInvoke, ServicePacket(header)), kRaiseRefused);
}

TEST_F(RpcTransportTest, StoppedTransportRefusesServiceRequests) {
  Side a(&allocator), b(&allocator);
  ASSERT_EQ(a.created, sOk);
  ASSERT_EQ(b.created, sOk);
  ASSERT_EQ(b.Channel().StartServer(), sOk);  // keeps the runtime serving
  TransportMessageRequestHeader header;
  header.common.callType = static_cast<uint16_t>(CallType::ServiceRequest);
  // The code is a proper one for a request without a session, so a wrong code cannot be what makes
  // the send below fail.
  SetMessageIntegrityCode(AnySession, 0, header.common);
  ASSERT_EQ(a.Channel().StartServer(), sOk);
  ASSERT_EQ(a.Channel().StopServer(), sOk);
  // The interface is gone with the stop: the runtime no longer knows it.
  EXPECT_NE(Send(a.Common().GetInstanceId(), kProcInvoke, ServicePacket(header)), 0u);
}

TEST_F(RpcTransportTest, SessionsConnectCallEachWayAndRunDown) {
  Side a(&allocator), b(&allocator);
  objptr_t<ISession> session;
  ASSERT_NO_FATAL_FAILURE(StartAndConnect(a, b, &session));
  // A call from a to b: the protocol-feature exchange and b's service locator.
  objptr_t<IServiceLocator> remote;
  EXPECT_EQ(session->GetRemoteServiceLocator(remote.Ref()), sOk);
  EXPECT_TRUE(remote);
  // b's side of the session, and a call from b to a over b's own binding.
  ASSERT_EQ(b.Common().SessionCount(), 1u);
  const NamingServiceEndpoint back{static_cast<uint64_t>(::getpid()), a.Common().GetInstanceId()};
  const TypedEndpoint typedBack{&back, kNamingServiceEndpointSerid, 0};
  objptr_t<ISession> reverse;
  ASSERT_EQ(b.transport->Connect(&typedBack, reverse.Ref()), sOk);
  objptr_t<IServiceLocator> remoteOfA;
  EXPECT_EQ(reverse->GetRemoteServiceLocator(remoteOfA.Ref()), sOk);
  // The remote locators are released while their sessions are still connected, ahead of the close
  // below.
  remote.reset();
  remoteOfA.reset();
  // An orderly close: b's session is closed through procedure 1 (soft rundown).
  auto* base = static_cast<SessionBase*>(static_cast<ITransportSession*>(static_cast<SessionBase*>(session.get())));
  EXPECT_EQ(base->Close(), sOk);
  // The line is looked for in b's tracer although a does the closing, which proves that the close
  // travelled to the other side.
  EXPECT_TRUE(HasLine(b.tracer, "is running down soft"));
}

TEST_F(RpcTransportTest, HardRundownClosesTheSessionAndLaterBindsFail) {
  Side a(&allocator), b(&allocator);
  objptr_t<ISession> session;
  ASSERT_NO_FATAL_FAILURE(StartAndConnect(a, b, &session));
  auto* mine = static_cast<SessionBase*>(session.get());
  // Two numbers name the peer session: the 64-bit id, used by a bind, and the 32-bit index read
  // below, which is the context the rundown routine receives. The index travels as a pointer value
  // and is not an address.
  const uint64_t peerId = mine->GetClientInfo().sessionId;
  objptr_t<ICatalogSession> found;
  ASSERT_EQ(GlobalCatalog::GetGlobalCatalog().FindSession(peerId, found), sOk);
  auto* peer = static_cast<SessionBase*>(static_cast<ITransportSession*>(found.get()));
  const uint32_t index = peer->GetSessionIndex();
  // The runtime runs b's context down as when a's process is gone.
  RpcServerRundown(reinterpret_cast<void*>(static_cast<uintptr_t>(index)));
  EXPECT_TRUE(HasLine(b.tracer, "is running down hard"));
  // `found` still holds a reference, so the object can be asked for its state after it has left
  // the catalogue.
  EXPECT_EQ(peer->GetState(), SessionState::Dead);
  found.reset();
  // Gone from the catalogue: a bind for it raises 1761, a second rundown does nothing.
  std::vector<uint8_t> bind(8);
  // The payload of a bind is the bare session id in memory order, the same form as in
  // `RoutinesRefuseBadInput`, but this id was valid until the rundown.
  std::memcpy(bind.data(), &peerId, 8);
  EXPECT_EQ(Send(b.Common().GetInstanceId(), kProcBind, bind), win::RPC_S_ENTRY_NOT_FOUND);
  RpcServerRundown(reinterpret_cast<void*>(static_cast<uintptr_t>(index)));
  (void)mine->Close();
}

// Writes each word least significant byte first, as the packet format wants: Words({1, 0}) gives
// 01 00 00 00 00 00 00 00.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return out;
}

// Calls of a session's peer in each state of the session and with what the
// peer may put in the handle block: each packet is a well-formed call of the
// session (right header and integrity code), answered by an echo stub that
// appends what each handle's file holds.
TEST_F(RpcTransportTest, IncomingCallTable) {
  Side a(&allocator), b(&allocator);
  objptr_t<ISession> session;
  ASSERT_NO_FATAL_FAILURE(StartAndConnect(a, b, &session));
  auto* mine = static_cast<SessionBase*>(session.get());
  const uint64_t peerId = mine->GetClientInfo().sessionId;
  objptr_t<ICatalogSession> found = PeerOf(session.get());
  ASSERT_TRUE(found);
  objptr_t<ISession> peer;
  ASSERT_EQ(found->QueryInterface(ISession::uuid, peer.VoidRef()), sOk);
  ASSERT_EQ(alpc::testing::InstallEchoStub(peer.get()), sOk);
  // A raw pointer into the object held by `found`, needed to force its state; it is valid as long
  // as `found` is.
  auto* served = static_cast<SessionBase*>(static_cast<ITransportSession*>(found.get()));
  const win::HANDLE file = alpc::testing::MemoryFileWith("<file>");
  ASSERT_NE(file, nullptr);
  // The block carries handle values as 32-bit words, so the value is narrowed here.
  const auto value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(file));

  struct Case {
    const char* name;
    // The block is a count, then one mask bit per handle rounded up to whole words, then the
    // values. Words({1, 0, value}) is thus one handle, one mask word and one value, 12 bytes. A
    // clear bit means the value belongs to the sender and must be taken from its process; a set
    // bit claims it is already here.
    std::optional<std::vector<uint8_t>> block;  // stream 500
    std::optional<std::vector<uint8_t>> handles;  // a stream 2 of the peer's own
    win::RPC_STATUS status;
    std::string answer;
    SessionState state = SessionState::Connected;
  };
  // The wrapping row in numbers: 0x7C1F07C3 handles need 0x03E0F83F mask words, together
  // 0x80000002 words. Times 4 plus 4 for the count gives 0x20000000C bytes, which cut to 32 bits
  // is 12, exactly the size of the three words sent. The size must therefore be worked out in more
  // than 32 bits. Words({1, value}) has 8 bytes where 12 are needed.
  const Case cases[] = {
      {"a session still connecting refuses calls", std::nullopt, std::nullopt, kRaiseRefused, "",
       SessionState::Connecting},
      {"a session disconnecting still serves them", std::nullopt, std::nullopt, 0, "hdr",
       SessionState::Disconnecting},
      {"no block", std::nullopt, std::nullopt, 0, "hdr"},
      {"a count of 0", Words({0}), std::nullopt, 0, "hdr"},
      {"one value to take out of the peer", Words({1, 0, value}), std::nullopt, 0, "hdr<file>"},
      {"three bytes", std::vector<uint8_t>{1, 0, 0}, std::nullopt, kRaiseRefused, ""},
      {"a count whose 32-bit size wraps to the block's", Words({0x7C1F07C3u, 0, 0}), std::nullopt, kRaiseRefused, ""},
      {"a count of 0xFFFFFFFF", Words({0xFFFFFFFFu}), std::nullopt, kRaiseRefused, ""},
      {"the mask word missing", Words({1, value}), std::nullopt, kRaiseRefused, ""},
      {"a value said to be here that the peer never put here", Words({1, 1, value}), std::nullopt, kRaiseRefused,
       ""},
      {"a stream 2 of the peer's own is no handle", std::nullopt, Words({value}), 0, "hdr"},
  };
  uint32_t callId = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportMessageRequestHeader header;
    header.common.callType = static_cast<uint16_t>(CallType::ZynCall);
    header.common.sessionId = peerId;
    header.callId = ++callId;
    // Computed last, since the code covers the common part of the header: call type and session id
    // must already be in place. It uses the id and salt of the sending end, while the header names
    // the receiving one.
    SetMessageIntegrityCode(mine->GetSessionId(), mine->GetSalt(), header.common);
    uint8_t bytes[kRequestHeaderSize];
    StoreHeader(header, bytes);
    rope_v1::Rope rope;
    ASSERT_EQ(rope.AddNodeWithData(make_range(static_cast<const uint8_t*>(bytes), sizeof bytes),
                                   remoting::stream_ids::TransportCallHeader),
              sOk);
    if (c.block) {
      ASSERT_EQ(rope.AddNodeWithData(make_range(c.block->data(), c.block->size()), 500), sOk);
    }
    const uint8_t data[] = {'h', 'd', 'r'};
    ASSERT_EQ(rope.AddNodeWithData(make_range(data, sizeof data), remoting::stream_ids::RequestData), sOk);
    if (c.handles) {
      ASSERT_EQ(rope.AddNodeWithData(make_range(c.handles->data(), c.handles->size()), remoting::stream_ids::Handles),
                sOk);
    }
    std::vector<uint8_t> replyBytes;
    (void)served->ForceState(c.state);
    // The forced state spans just this send. It is put back before the status is checked, so a
    // failing row does not leave the session in the wrong state for the close.
    const win::RPC_STATUS status = Send(b.Common().GetInstanceId(), kProcInvoke, PacketOf(rope), &replyBytes);
    (void)served->ForceState(SessionState::Connected);
    ASSERT_EQ(status, c.status);
    // A refused call brings no reply, so there is nothing to parse.
    if (c.status != 0) continue;
    rope_v1::Rope reply;
    const range_t<const uint8_t> input[] = {make_range(static_cast<const uint8_t*>(replyBytes.data()), replyBytes.size())};
    ASSERT_EQ(AdvancedProtocolProcessorIn(reply, nullptr).ParsePacket(make_range(input, 1), true), sOk);
    vector_t<uint8_t> answer;
    ASSERT_EQ(rope_v1::ReadStreamToVector(reply.View(), remoting::stream_ids::RequestData, &answer), sOk);
    EXPECT_EQ(std::string(answer.begin(), answer.end()), c.answer);
  }
  // The file is still this process's own: a refused call closed nothing of it.
  char first = 0;
  // One byte read through the descriptor shows that it is still open, after rows that named this
  // very value and were refused.
  EXPECT_EQ(::pread(win::DescriptorOfHandle(file), &first, 1, 0), 1);
  win::CloseHandle(file);
  (void)mine->Close();
}

// Answers each request with what the call context's impersonation gave:
// "<first> <second> <impersonating> <after one revert> <after two>
// <client's impersonation level>".
class ImpersonationProbe final : public testing::RopeStub {
 public:
  // The context arrives as an integer that holds an object pointer. The stub asks that object for
  // `ICallImpersonation`, and fails the call when there is none.
  result_t SendReceive(uint64_t context, const rope_v1::RopeNode*, rope_v1::Rope* reply) noexcept override {
    auto* object = reinterpret_cast<IObject*>(static_cast<uintptr_t>(context));
    objptr_t<ICallImpersonation> impersonation;
    if (object == nullptr || object->QueryInterface(ICallImpersonation::uuid, impersonation.VoidRef()) != sOk) {
      return eNoInterface;
    }
    const auto impersonating = [] {
      win::HANDLE token = nullptr;
      // OpenThreadToken fails when the thread has no token of its own, which is how the probe
      // tells whether it impersonates. Passing true opens the token with the rights of the
      // process, so a weak client identity cannot make the check fail by itself.
      const bool has = win::OpenThreadToken(win::GetCurrentThread(), win::TOKEN_QUERY, true, &token);
      if (has) win::CloseHandle(token);
      return has;
    };
    // Impersonations nest: the second call reports 1 for "already", and it takes two reverts to
    // get back to the process identity. That is why the state is read after each revert.
    std::string text = std::to_string(impersonation->Impersonate());
    text += " " + std::to_string(impersonation->Impersonate());
    text += impersonating() ? " 1" : " 0";
    (void)impersonation->Revert();
    text += impersonating() ? " 1" : " 0";
    (void)impersonation->Revert();
    text += impersonating() ? " 1" : " 0";
    win::RPC_CALL_ATTRIBUTES_V2 attributes{};
    // The runtime reads Version to learn which layout it is filling, so it must be set before the
    // call.
    attributes.Version = 2;
    text += win::RpcServerInqCallAttributesW(nullptr, &attributes) == 0
                ? " " + std::to_string(attributes.ImpersonationLevel)
                : std::string(" ?");
    // Left impersonating: the transport ends it with the call.
    (void)impersonation->Impersonate();
    return reply->AddNodeWithData(make_range(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                                  remoting::stream_ids::RequestData);
  }
};

class RpcImpersonationTest : public RpcTransportTest {
 protected:
  void TearDown() override {
    // A row that stops at a failed ASSERT can leave the thread impersonating and the user ids
    // overridden. Both are cleared before the base class tears down, so that neither the teardown
    // nor the next test sees them.
    win::RevertToSelf();
    win::test_hooks::SetProcessUid(std::nullopt);
    win::test_hooks::SetServiceUid(std::nullopt);
    RpcTransportTest::TearDown();
  }
};

// Whether the peer may impersonate this process (decided when the session's
// binding opens) and what the called side's call context does with it.
TEST_F(RpcImpersonationTest, PolicyTableAndTheCallContext) {
  // Any id other than the real one will do. An ordinary process gets serviceUid + 1 and so differs
  // from the service user; in the other two rows both ids are equal and the process counts as a
  // system one.
  const uint32_t serviceUid = ::getuid() + 1;
  enum class Self { kOrdinary, kLocalService, kUnreadable };
  struct Case {
    const char* name;
    Self self;
    bool allowed;
    const char* line;
  };
  const Case cases[] = {
      {"an ordinary process lets everyone impersonate it", Self::kOrdinary, true,
       "rmt\tIsImpersonationAllowed: allow impersonation for everyone"},
      {"a system process whose peer runs as system too", Self::kLocalService, true,
       "rmt\tIsImpersonationAllowed: remote process runs as system too - allow impersonation"},
      {"a process whose own identity cannot be told", Self::kUnreadable, false,
       "rmt\tOpenRpcHandle: impersonation for client "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    win::RevertToSelf();
    win::test_hooks::SetServiceUid(serviceUid);
    win::test_hooks::SetProcessUid(c.self == Self::kOrdinary ? serviceUid + 1 : serviceUid);
    // The sides are made after the user ids are set, so whatever they read about this process
    // already fits the row.
    Side a(&allocator), b(&allocator);
    if (c.self == Self::kUnreadable) {
      // A token whose user has no SID on the connecting thread only.
      const win::HANDLE token =
          win::test_hooks::CreateToken(u"no-sid-user", win::test_hooks::TokenKind::kImpersonation,
                                       win::TOKEN_QUERY | win::TOKEN_IMPERSONATE | win::TOKEN_DUPLICATE);
      ASSERT_NE(token, nullptr);
      ASSERT_TRUE(win::ImpersonateLoggedOnUser(token));
      // The thread keeps its own hold on the token, so the handle can be closed right away.
      win::CloseHandle(token);
    }
    objptr_t<ISession> session;
    ASSERT_NO_FATAL_FAILURE(StartAndConnect(a, b, &session));
    // Whether impersonation is allowed was settled while connecting, so the token has served its
    // purpose. Leaving it on would also disturb what the probe reports for the calls below.
    win::RevertToSelf();
    EXPECT_TRUE(HasLine(a.tracer, c.line));
    // Checked in both directions: the line must be there when impersonation is refused and missing
    // when it is allowed.
    EXPECT_EQ(HasLine(a.tracer, "rmt\tOpenRpcHandle: remote process doesn't run as system - disable impersonation"),
              !c.allowed);
    auto* mine = static_cast<SessionBase*>(session.get());
    objptr_t<ICatalogSession> found = PeerOf(session.get());
    ASSERT_TRUE(found);
    objptr_t<remoting::IIncomingCallSink> sink;
    ASSERT_EQ(found->QueryInterface(remoting::IIncomingCallSink::uuid, sink.VoidRef()), sOk);
    objptr_t<ImpersonationProbe> probe(new ImpersonationProbe);
    ASSERT_EQ(sink->SetSendReceiveStub(probe.get()), sOk);
    // Twice: what one call left impersonating does not reach the next.
    for (int call = 0; call < 2; ++call) {
      SCOPED_TRACE(call);
      vector_t<uint8_t> reply;
      ASSERT_EQ(mine->SendReceive(reinterpret_cast<const uint8_t*>("x"), 1, &reply), sOk);
      const std::string text(reply.begin(), reply.end());
      // Five one-digit fields with a space after each make ten characters: first Impersonate 0,
      // second 1, impersonating 1, still 1 after one revert, 0 after two. The client's level
      // starts at position 10.
      EXPECT_EQ(text.substr(0, 10), "0 1 1 1 0 ");
      // Refused, the binding asks for identification only; allowed, it is
      // left as the name service handed it over.
      if (!c.allowed) {
        EXPECT_EQ(text.substr(10), std::to_string(win::RPC_C_IMP_LEVEL_IDENTIFY));
      }
    }
    (void)mine->Close();
  }
}

// The request packets of procedure 2, byte for byte: the call header, the
// handle block when handles travel (the request's own values skipped, so no
// stream 2), then the request's streams.
TEST(RpcRequestPacket, GoldenPackets) {
  uint8_t header[kRequestHeaderSize];
  // The header is filled with rising bytes from 0xA0, so a shifted or swapped byte shows up in the
  // comparison. Its content is not interpreted here, only carried.
  for (size_t i = 0; i < sizeof header; ++i) header[i] = static_cast<uint8_t>(0xA0 + i);
  const auto put = [](std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  const uint8_t data[] = {'a', 'b', 'c'};
  struct Case {
    const char* name;
    // 33 is the smallest count that needs a second mask word, so it catches a mask sized for 32
    // handles or fewer.
    uint32_t handles;
  } cases[] = {{"no handles", 0}, {"33 handles, the peer not openable", 33}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rope_v1::Rope payload;
    ASSERT_EQ(payload.AddNodeWithData(make_range(data, sizeof data), remoting::stream_ids::RequestData), sOk);
    std::vector<uint32_t> values;
    // Distinct values 0x1000, 0x1004 and so on, so that a changed order would be noticed. They are
    // not real handles, which is fine because nothing is converted.
    for (uint32_t i = 0; i < c.handles; ++i) values.push_back(0x1000 + 4 * i);
    if (!values.empty()) {
      ASSERT_EQ(payload.AddNodeWithData(make_range(reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4),
                                        remoting::stream_ids::Handles),
                sOk);
    }
    // What the session does for a peer whose process it could not open.
    zyn::testing::CapturingTracer tracer;
    // The null process stands for a peer that could not be opened: the values are sent as they
    // are, with their mask bits clear, and the receiver has to fetch them.
    RemoteHandlesHolder sent(nullptr, &tracer);
    alpc::HandleTransportBlock block;
    if (!values.empty()) {
      ASSERT_EQ(alpc::ConvertOutgoingHandles(values, nullptr, sent, &tracer, &block), sOk);
      EXPECT_TRUE(HasLine(tracer, "rmt\tSession: no remote process handle to convert handles - send as is"));
    }
    rope_v1::Rope request;
    ASSERT_EQ(ComposeRequest(header, block, payload.View(), &request), sOk);

    std::vector<uint8_t> body;
    // Each stream is written as its id, its length in bytes and then the data, without padding:
    // the three bytes of "abc" follow directly and take 11 bytes in all.
    put(body, 1001);
    put(body, kRequestHeaderSize);
    body.insert(body.end(), header, header + sizeof header);
    if (c.handles != 0) {
      const uint32_t words = (c.handles + 31) / 32;
      put(body, 500);
      // For 33 handles there are (33 + 31) / 32 = 2 mask words, so the block has 4 + 4 * (2 + 33)
      // = 144 bytes.
      put(body, 4 + 4 * (words + c.handles));
      put(body, c.handles);
      for (uint32_t w = 0; w < words; ++w) put(body, 0);  // nothing converted
      for (uint32_t v : values) put(body, v);
    }
    put(body, remoting::stream_ids::RequestData);
    put(body, sizeof data);
    body.insert(body.end(), data, data + sizeof data);
    std::vector<uint8_t> expected;
    put(expected, 0x0770EDECu);
    // The length in the packet's own 8-byte start counts the streams only, not those 8 bytes, so
    // it can be written only once the body is complete.
    put(expected, static_cast<uint32_t>(body.size()));
    expected.insert(expected.end(), body.begin(), body.end());
    const std::vector<uint8_t> packet = PacketOf(request);
    EXPECT_EQ(packet, expected);
    if (c.handles == 33) {
      // The same size from fixed numbers, independent of the loop above: 8 for the packet start,
      // 36 for the header stream (8 plus 28), 152 for the handle block and 11 for the data, 207 in
      // total.
      EXPECT_EQ(packet.size(), 8u + 36u + (8u + 144u) + 11u);
    }
  }
}

}  // namespace
}  // namespace zyn::transport::rpc
