// The common transport of the default class between this process and a
// second one (zyn_peer_helper) with the native ALPC interface hidden in
// both: each falls back to its Windows RPC channel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/alpc/alpc.h"
#include "platform/win/broker/broker.h"
#include "platform/win/core/error.h"
#include "platform/win/rpc/rpc.h"
#include "platform/win/security/sid.h"
#include "platform/win/sync/token.h"
#include "platform/win/sync/handle.h"
#include "testing/allocators.h"
#include "testing/peer/peer_hex.h"
#include "testing/peer/peer_process.h"
#include "testing/runtime_root_fixture.h"
#include "testing/tracers.h"
#include "zyn/remoting/core/transport.h"
#include "zyn/transport/alpc/transport/testing/alpc_side.h"
#include "zyn/transport/channels/channels.h"
#include "zyn/transport/rpc/rpc_interface.h"

namespace zyn::transport {
namespace {

namespace side_testing = alpc::testing;

class FallbackTwoProcessTest : public ::zyn::testing::RuntimeRootTest {
 protected:
  // Before the first transport of this process: the ALPC channel cannot be
  // made from then on (a failed look-up of the native interface stays failed).
  static void SetUpTestSuite() {
    RegisterChannelTransports();
    win::test_hooks::SetNtdllExportHidden("NtAlpcCreatePort", true);
  }

  // Both processes under this test's runtime root (the peer inherits it).
  void SetUp() override {
    RuntimeRootTest::SetUp();
    tracer.set_check(false);
    sidePtr = std::make_unique<side_testing::AlpcSide>(&allocator, &tracer, kDefaultTransportClassId);
    ASSERT_EQ(side().created, sOk);
    side().side.Serve(remoting::testing::ITestService::uuid,
                      static_cast<remoting::testing::ITestService*>(&service));
    ASSERT_EQ(side().transport->Start(), sOk);
    peerPtr = std::make_unique<::zyn::testing::PeerProcess>();
    ASSERT_TRUE(peer().Start());
    const std::string served = peer().Call("at-serve default");
    ASSERT_EQ(served.rfind("ok ", 0), 0u) << served;
    peerInstance = std::stoull(served.substr(3));
  }
  void TearDown() override {
    service.back.store(nullptr);
    peerPtr.reset();
    sidePtr.reset();
    // The name service's endpoints close with this root: the next test
    // registers its own under the next one.
    win::RpcMgmtStopServerListening(nullptr);
    RuntimeRootTest::TearDown();
  }
  side_testing::AlpcSide& side() { return *sidePtr; }
  ::zyn::testing::PeerProcess& peer() { return *peerPtr; }

  // This process's session to the peer, and the peer's over the same connection.
  objptr_t<ISession> ConnectBothWays() {
    result_t r = eUnexpected;
    objptr_t<ISession> session = side().ConnectTo(peer().pid(), peerInstance, &r);
    EXPECT_EQ(r, sOk);
    service.back.store(session.get());
    EXPECT_EQ(peer().Call("at-connect " + std::to_string(::getpid()) + " " + std::to_string(side().InstanceId())),
              "ok 0");
    return session;
  }
  bool TracedPart(std::string_view part) {
    for (const auto& record : tracer.records())
      if (record.text.find(part) != std::string::npos) return true;
    return false;
  }

  ::zyn::testing::CountingAllocator allocator;
  ::zyn::testing::CapturingTracer tracer;
  side_testing::NestingService service;
  std::unique_ptr<side_testing::AlpcSide> sidePtr;
  std::unique_ptr<::zyn::testing::PeerProcess> peerPtr;
  uint64_t peerInstance = 0;
};

TEST_F(FallbackTwoProcessTest, TheDefaultClassFallsBackToWindowsRpc) {
  ASSERT_TRUE(side().channel);
  void* impl = nullptr;
  EXPECT_EQ(side().channel->GetImplementation(rpc::RpcImplementationTag, &impl), sOk);
  EXPECT_NE(impl, nullptr);
  EXPECT_TRUE(TracedPart("using RPC transport"));
}

// Each level of Add(a, b) calls back into the other process until b is 0.
TEST_F(FallbackTwoProcessTest, NestedCallsBothWays) {
  objptr_t<ISession> session = ConnectBothWays();
  ASSERT_TRUE(session);
  uint32_t sum = 0;
  EXPECT_EQ(side_testing::AddThrough(session.get(), 0, 5, &sum), sOk);
  EXPECT_EQ(sum, 10u);  // the innermost answers 5, each of the five levels adds one
  EXPECT_EQ(peer().Call("at-add 0 4"), "ok 0 8");
  EXPECT_EQ(peer().Call("at-sessions"), "ok 1");
  EXPECT_EQ(side().Common().SessionCount(), 1u);
}

// The client process ends without closing: the RPC runtime runs its context
// down, and the session it had here is closed and let go.
TEST_F(FallbackTwoProcessTest, AKilledClientsSessionIsRunDown) {
  const std::string connected =
      peer().Call("at-connect " + std::to_string(::getpid()) + " " + std::to_string(side().InstanceId()));
  ASSERT_EQ(connected, "ok 0");
  ASSERT_EQ(side().Common().SessionCount(), 1u);
  ASSERT_TRUE(peer().child().Terminate());
  uint32_t code = 0;
  ASSERT_EQ(peer().child().Wait(60000, &code), win::WAIT_OBJECT_0);
  // The rundown runs on a thread of the runtime: wait for its outcome (bounded).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (side().Common().SessionCount() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(side().Common().SessionCount(), 0u);
  EXPECT_TRUE(TracedPart("is running down hard"));
}

// 33 file handles (two mask words) travel with a call each way and name the
// same files on the other side.
TEST_F(FallbackTwoProcessTest, ThirtyThreeHandlesTravelEachWay) {
  ASSERT_EQ(win::StartHandleBroker(), win::ERROR_SUCCESS);
  ASSERT_EQ(peer().Call("broker-start"), "ok");
  objptr_t<ISession> session = ConnectBothWays();
  ASSERT_TRUE(session);
  std::string expected = "hdr";
  for (int i = 0; i < 33; ++i) expected += "<" + std::to_string(i) + ">";

  // Out: answered by the peer's echo stub.
  ASSERT_EQ(peer().Call("at-echo"), "ok 0");
  objptr_t<remoting::ITransportConnection> caller;
  ASSERT_EQ(session->QueryInterface(remoting::ITransportConnection::uuid, caller.VoidRef()), sOk);
  std::vector<win::HANDLE> files;
  std::vector<uint32_t> values;
  for (int i = 0; i < 33; ++i) {
    files.push_back(side_testing::MemoryFileWith("<" + std::to_string(i) + ">"));
    ASSERT_NE(files.back(), nullptr);
    values.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(files.back())));
  }
  vector_t<uint8_t> reply;
  const uint8_t header[] = {'h', 'd', 'r'};
  ASSERT_EQ(caller->SendReceiveWithFiles(header, sizeof header, values.data(), 33, &reply), sOk);
  EXPECT_EQ(std::string(reply.begin(), reply.end()), expected);
  for (win::HANDLE h : files) win::CloseHandle(h);

  // In: the peer's files answered by this side's echo stub.
  ASSERT_EQ(side_testing::InstallEchoStub(session.get()), sOk);
  EXPECT_EQ(peer().Call("at-files 33"),
            "ok 0 " + ::zyn::testing::ToHex(std::vector<uint8_t>(expected.begin(), expected.end())));
}

// This process runs as a system account (LocalService): a peer that runs as
// an ordinary user gets identification rights only (one that runs as root,
// LocalSystem here, keeps impersonation), and calls go both ways either way.
TEST_F(FallbackTwoProcessTest, ASystemProcessKeepsAnOrdinaryPeerFromImpersonatingIt) {
  const uint32_t serviceUid = ::getuid() + 1;
  win::test_hooks::SetServiceUid(serviceUid);
  win::test_hooks::SetProcessUid(serviceUid);
  struct Restore {
    ~Restore() {
      win::test_hooks::SetProcessUid(std::nullopt);
      win::test_hooks::SetServiceUid(std::nullopt);
    }
  } restore;
  objptr_t<ISession> session = ConnectBothWays();
  ASSERT_TRUE(session);
  const bool peerIsSystem = ::getuid() == 0;
  EXPECT_EQ(TracedPart("rmt\tOpenRpcHandle: impersonation for client " + std::to_string(peer().pid()) + ":" +
                       std::to_string(peerInstance) + " is disabled"),
            !peerIsSystem);
  EXPECT_EQ(TracedPart("rmt\tIsImpersonationAllowed: remote process runs as system too - allow impersonation"),
            peerIsSystem);
  uint32_t sum = 0;
  EXPECT_EQ(side_testing::AddThrough(session.get(), 1, 2, &sum), sOk);
  EXPECT_EQ(sum, 5u);
}

}  // namespace
}  // namespace zyn::transport
