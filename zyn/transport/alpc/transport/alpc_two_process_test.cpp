// The ALPC transport between this process and a second one (zyn_peer_helper).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win/broker/broker.h"
#include "platform/win/sync/handle.h"
#include "testing/allocators.h"
#include "testing/peer/peer_process.h"
#include "testing/tracers.h"
#include "zyn/transport/alpc/transport/testing/alpc_side.h"

namespace zyn::transport::alpc {
namespace {

class AlpcTwoProcessTest : public ::testing::Test {
 protected:
  AlpcTwoProcessTest() : side(&allocator, &tracer) { tracer.set_check(false); }
  void SetUp() override {
    ASSERT_EQ(side.created, sOk);
    side.side.Serve(remoting::testing::ITestService::uuid, static_cast<remoting::testing::ITestService*>(&service));
    ASSERT_EQ(side.transport->Start(), sOk);
    ASSERT_TRUE(peer.Start());
    const std::string served = peer.Call("at-serve");
    ASSERT_EQ(served.rfind("ok ", 0), 0u) << served;
    peerInstance = std::stoull(served.substr(3));
  }
  void TearDown() override { service.back.store(nullptr); }
  // This process's session to the peer, and the peer's over the same connection.
  objptr_t<ISession> ConnectBothWays() {
    result_t r = eUnexpected;
    objptr_t<ISession> session = side.ConnectTo(peer.pid(), peerInstance, &r);
    EXPECT_EQ(r, sOk);
    service.back.store(session.get());
    EXPECT_EQ(peer.Call("at-connect " + std::to_string(::getpid()) + " " + std::to_string(side.InstanceId())), "ok 0");
    return session;
  }

  ::zyn::testing::CountingAllocator allocator;
  ::zyn::testing::CapturingTracer tracer;
  testing::NestingService service;
  testing::AlpcSide side;
  ::zyn::testing::PeerProcess peer;
  uint64_t peerInstance = 0;
};

TEST_F(AlpcTwoProcessTest, ConnectAcceptAndACallEachWay) {
  objptr_t<ISession> session = ConnectBothWays();
  ASSERT_TRUE(session);
  uint32_t sum = 0;
  EXPECT_EQ(testing::AddThrough(session.get(), 40, 0, &sum), sOk);
  EXPECT_EQ(sum, 40u);
  EXPECT_EQ(peer.Call("at-add 7 0"), "ok 0 7");
  EXPECT_EQ(peer.Call("at-sessions"), "ok 1");
  EXPECT_EQ(side.Common().SessionCount(), 1u);
}

std::vector<uint64_t> ThreadsOf(const std::string& reply) {
  std::istringstream in(reply);
  std::string ok;
  in >> ok;
  std::vector<uint64_t> threads;
  for (uint64_t t = 0; in >> t;) threads.push_back(t);
  return threads;
}

// Each level of Add(a, b) calls back into the other process until b is 0;
// every level runs on the thread that waits for the level above it.
TEST_F(AlpcTwoProcessTest, NestedCallsBothWaysRunOnTheWaitingThreads) {
  objptr_t<ISession> session = ConnectBothWays();
  ASSERT_TRUE(session);
  uint32_t sum = 0;
  EXPECT_EQ(testing::AddThrough(session.get(), 0, 5, &sum), sOk);
  EXPECT_EQ(sum, 10u);  // the innermost answers 5, each of the five levels adds one
  const uint64_t self = static_cast<uint64_t>(::gettid());
  {
    std::lock_guard<std::mutex> guard(service.lock);
    ASSERT_EQ(service.threads.size(), 3u);  // levels 2, 4 and 6, on this thread
    for (uint64_t t : service.threads) EXPECT_EQ(t, self);
    service.threads.clear();
  }
  std::vector<uint64_t> there = ThreadsOf(peer.Call("at-threads"));
  ASSERT_EQ(there.size(), 3u);  // levels 1, 3 and 5 on the worker that took the first
  for (uint64_t t : there) EXPECT_EQ(t, there.front());
  // The other way: the peer's command thread waits, this process's worker serves.
  EXPECT_EQ(peer.Call("at-add 0 4"), "ok 0 8");
  {
    std::lock_guard<std::mutex> guard(service.lock);
    ASSERT_EQ(service.threads.size(), 3u);
    for (uint64_t t : service.threads) EXPECT_EQ(t, service.threads.front());
    EXPECT_NE(service.threads.front(), self);
  }
  there = ThreadsOf(peer.Call("at-threads"));
  ASSERT_EQ(there.size(), 5u);
  EXPECT_EQ(there[3], there[4]);
  EXPECT_NE(there[3], there[0]);
}

TEST_F(AlpcTwoProcessTest, APeerKilledMidCallFailsTheCaller) {
  objptr_t<ISession> session = ConnectBothWays();
  ASSERT_TRUE(session);
  uint32_t sum = 0;
  EXPECT_TRUE(ZYN_FAILED(testing::AddThrough(session.get(), testing::NestingService::kExitMarker, 0, &sum)));
  // Later calls fail too, and nothing hangs.
  EXPECT_TRUE(ZYN_FAILED(testing::AddThrough(session.get(), 1, 0, &sum)));
}

// The peer dies inside a nested call that this process's worker waits for
// asynchronously (the peer's own request lent it the message): the waiting
// worker is woken, the session runs down, and nothing hangs.
TEST_F(AlpcTwoProcessTest, APeerKilledInsideANestedCallWakesTheWaitingWorker) {
  objptr_t<ISession> session = ConnectBothWays();
  ASSERT_TRUE(session);
  // The peer asks this process for Add(0xDEAC, 1), which calls back Add(0xDEAD, 0).
  EXPECT_EQ(peer.Call("at-add " + std::to_string(testing::NestingService::kExitMarker - 1) + " 1"), "lost");
  for (int i = 0; i < 30000 && side.Common().SessionCount() != 0; ++i) ::usleep(1000);
  EXPECT_EQ(side.Common().SessionCount(), 0u);
  uint32_t sum = 0;
  EXPECT_TRUE(ZYN_FAILED(testing::AddThrough(session.get(), 1, 0, &sum)));
  std::lock_guard<std::mutex> guard(service.lock);
  EXPECT_EQ(service.threads.size(), 1u);  // the level that waited ran here
}

// 33 file handles (two mask words) travel with a call into the other
// process and name the same files there.
TEST_F(AlpcTwoProcessTest, ThirtyThreeHandlesTravelWithACall) {
  ASSERT_EQ(win::StartHandleBroker(), win::ERROR_SUCCESS);
  ASSERT_EQ(peer.Call("broker-start"), "ok");
  objptr_t<ISession> session = ConnectBothWays();
  ASSERT_TRUE(session);
  ASSERT_EQ(peer.Call("at-echo"), "ok 0");
  objptr_t<remoting::ITransportConnection> caller;
  ASSERT_EQ(session->QueryInterface(remoting::ITransportConnection::uuid, caller.VoidRef()), sOk);
  std::vector<win::HANDLE> files;
  std::vector<uint32_t> values;
  std::string expected = "hdr";
  for (int i = 0; i < 33; ++i) {
    const std::string text = "<" + std::to_string(i) + ">";
    files.push_back(testing::MemoryFileWith(text));
    ASSERT_NE(files.back(), nullptr);
    values.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(files.back())));
    expected += text;
  }
  vector_t<uint8_t> reply;
  const uint8_t header[] = {'h', 'd', 'r'};
  ASSERT_EQ(caller->SendReceiveWithFiles(header, sizeof header, values.data(), 33, &reply), sOk);
  EXPECT_EQ(std::string(reply.begin(), reply.end()), expected);
  for (win::HANDLE h : files) win::CloseHandle(h);
}

// Requests and replies beyond one message's data area travel in views
// between the processes.
TEST_F(AlpcTwoProcessTest, LargeRequestsAndRepliesThroughViews) {
  objptr_t<ISession> session = ConnectBothWays();
  ASSERT_TRUE(session);
  ASSERT_EQ(peer.Call("at-echo"), "ok 0");
  objptr_t<remoting::IIncomingCallSink> caller;
  ASSERT_EQ(session->QueryInterface(remoting::IIncomingCallSink::uuid, caller.VoidRef()), sOk);
  for (size_t size : {size_t{4008}, size_t{4009}, size_t{65536}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 31 + size);
    vector_t<uint8_t> reply;
    ASSERT_EQ(caller->SendReceive(data.data(), data.size(), &reply), sOk);
    ASSERT_EQ(reply.size(), size);
    EXPECT_EQ(std::memcmp(reply.data(), data.data(), size), 0);
  }
}

// Small requests answered with 64 KiB: each reply's view is given back once
// the reply is read, so the views this process maps do not pile up with the
// calls (each stays mapped until the port closes otherwise).
TEST_F(AlpcTwoProcessTest, RepliesGiveTheirViewsBack) {
  objptr_t<ISession> session = ConnectBothWays();
  ASSERT_TRUE(session);
  constexpr size_t kReply = 65536;
  ASSERT_EQ(peer.Call("at-reads " + std::to_string(kReply)), "ok 0");
  objptr_t<remoting::IIncomingCallSink> caller;
  ASSERT_EQ(session->QueryInterface(remoting::IIncomingCallSink::uuid, caller.VoidRef()), sOk);
  auto sectionMappings = [] {
    std::ifstream maps("/proc/self/maps");
    size_t n = 0;
    for (std::string line; std::getline(maps, line);) n += line.find("alpc-section") != std::string::npos ? 1 : 0;
    return n;
  };
  const uint8_t request[8] = {1};
  const size_t before = sectionMappings();
  for (int i = 0; i < 64; ++i) {
    vector_t<uint8_t> reply;
    ASSERT_EQ(caller->SendReceive(request, sizeof request, &reply), sOk);
    ASSERT_EQ(reply.size(), kReply);
    ASSERT_EQ(reply[kReply - 1], static_cast<uint8_t>((kReply - 1) * 7));
  }
  EXPECT_LT(sectionMappings(), before + 8);
}

// Both processes connect to each other at once: each ends with one
// connected session, and calls go both ways.
TEST_F(AlpcTwoProcessTest, ConnectingToEachOtherAtOnceEndsWithOneSessionEach) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ::zyn::testing::PeerProcess other;
    ASSERT_TRUE(other.Start());
    const std::string served = other.Call("at-serve");
    ASSERT_EQ(served.rfind("ok ", 0), 0u) << served;
    const uint64_t instance = std::stoull(served.substr(3));
    other.Send("at-connect " + std::to_string(::getpid()) + " " + std::to_string(side.InstanceId()));
    result_t r = eUnexpected;
    objptr_t<ISession> session = side.ConnectTo(other.pid(), instance, &r);
    EXPECT_EQ(r, sOk);
    // Each reply read is the one before (at-connect's came unread).
    EXPECT_EQ(other.Call("at-sessions"), "ok 0");  // at-connect succeeded
    ASSERT_TRUE(session);
    uint32_t sum = 0;
    EXPECT_EQ(testing::AddThrough(session.get(), 3, 0, &sum), sOk);
    EXPECT_EQ(sum, 3u);
    EXPECT_EQ(other.Call("at-add 4 0"), "ok 1");  // one session there
    EXPECT_EQ(other.Call("pid"), "ok 0 4");       // its call reached this process
    EXPECT_EQ(side.Common().SessionCount(), 1u);
    objptr_t<ITransportSession> closing;
    ASSERT_EQ(session->QueryInterface(ITransportSession::uuid, closing.VoidRef()), sOk);
    EXPECT_EQ(closing->Close(), sOk);
  }
}

}  // namespace
}  // namespace zyn::transport::alpc
