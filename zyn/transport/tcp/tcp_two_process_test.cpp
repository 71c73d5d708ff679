// The TCP transport between this process and a second one (zyn_peer_helper):
// sessions over loopback TCP either way, calls and nested calls both ways, a
// peer that dies in the middle of a call.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "testing/allocators.h"
#include "testing/eventually.h"
#include "testing/peer/peer_process.h"
#include "testing/tracers.h"
#include "zyn/transport/alpc/transport/testing/alpc_side.h"
#include "zyn/transport/tcp/testing/tcp_side.h"

namespace zyn::transport::tcp {
namespace {

using alpc::testing::AddThrough;
using alpc::testing::NestingService;
using testing::TcpSide;

using zyn::testing::Eventually;

class TcpTwoProcessTest : public ::testing::Test {
 protected:
  TcpTwoProcessTest() : side(&allocator, &tracer) { tracer.set_check(false); }
  void SetUp() override {
    ASSERT_EQ(side.created, sOk);
    side.side.Serve(remoting::testing::ITestService::uuid, static_cast<remoting::testing::ITestService*>(&service));
    side.authorizer->first = &service.back;
    ASSERT_TRUE(peer.Start());
  }
  void TearDown() override { service.back.store(nullptr); }
  // This process's session to the peer's listening transport.
  objptr_t<ISession> ConnectToPeer() {
    const std::string served = peer.Call("tcp-serve");
    EXPECT_EQ(served.rfind("ok ", 0), 0u) << served;
    if (served.rfind("ok ", 0) != 0) return {};
    EXPECT_EQ(side.MakeClient(), sOk);
    result_t r = eUnexpected;
    objptr_t<ISession> session = side.ConnectTo(static_cast<uint16_t>(std::stoul(served.substr(3))), &r);
    EXPECT_EQ(r, sOk);
    service.back.store(session.get());
    return session;
  }

  ::zyn::testing::CountingAllocator allocator;
  ::zyn::testing::CapturingTracer tracer;
  NestingService service;
  TcpSide side;
  ::zyn::testing::PeerProcess peer;
};

TEST_F(TcpTwoProcessTest, ThisProcessConnectsAndCallsGoBothWays) {
  objptr_t<ISession> session = ConnectToPeer();
  ASSERT_TRUE(session);
  uint32_t sum = 0;
  EXPECT_EQ(AddThrough(session.get(), 40, 0, &sum), sOk);
  EXPECT_EQ(sum, 40u);
  EXPECT_EQ(peer.Call("tcp-add 7 0"), "ok 0 7");  // over the session the peer admitted
  // Each level of Add(a, b) calls back into the other process until b is 0.
  EXPECT_EQ(AddThrough(session.get(), 0, 5, &sum), sOk);
  EXPECT_EQ(sum, 10u);
  EXPECT_EQ(peer.Call("tcp-add 0 4"), "ok 0 8");
  EXPECT_EQ(peer.Call("tcp-sessions"), "ok 1");
  EXPECT_EQ(side.Common().SessionCount(), 1u);
}

TEST_F(TcpTwoProcessTest, ThePeerConnectsAndCallsGoBothWays) {
  ASSERT_EQ(side.Serve(), sOk);
  EXPECT_EQ(peer.Call("tcp-connect " + std::to_string(side.port)), "ok 0");
  EXPECT_EQ(peer.Call("tcp-add 3 2"), "ok 0 7");  // Add(3, 2) here, Add(4, 1) there, Add(5, 0) here
  ASSERT_TRUE(Eventually([&] { return service.back.load() != nullptr; }));
  uint32_t sum = 0;
  EXPECT_EQ(AddThrough(service.back.load(), 1, 1, &sum), sOk);
  EXPECT_EQ(sum, 3u);
  EXPECT_EQ(side.Common().SessionCount(), 1u);
}

TEST_F(TcpTwoProcessTest, APeerKilledMidCallFailsTheCaller) {
  objptr_t<ISession> session = ConnectToPeer();
  ASSERT_TRUE(session);
  uint32_t sum = 0;
  EXPECT_TRUE(ZYN_FAILED(AddThrough(session.get(), NestingService::kExitMarker, 0, &sum)));
  // Later calls fail too, nothing hangs, and the session closes itself.
  EXPECT_TRUE(ZYN_FAILED(AddThrough(session.get(), 1, 0, &sum)));
  EXPECT_TRUE(Eventually([&] { return side.Common().SessionCount() == 0; }));
}

TEST_F(TcpTwoProcessTest, APeerKilledMidCallIntoThisProcessClosesItsSession) {
  ASSERT_EQ(side.Serve(), sOk);
  EXPECT_EQ(peer.Call("tcp-connect " + std::to_string(side.port)), "ok 0");
  ASSERT_EQ(peer.Call("tcp-add 0 0"), "ok 0 0");
  ASSERT_TRUE(Eventually([&] { return service.back.load() != nullptr; }));
  uint32_t sum = 0;
  // This process calls the peer, whose service ends its process.
  EXPECT_TRUE(ZYN_FAILED(AddThrough(service.back.load(), NestingService::kExitMarker, 0, &sum)));
  EXPECT_TRUE(Eventually([&] { return side.Common().SessionCount() == 0; }));
}

}  // namespace
}  // namespace zyn::transport::tcp
