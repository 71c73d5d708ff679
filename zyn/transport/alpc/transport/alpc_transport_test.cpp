// Tests of the ALPC transport and its sessions: two transports of this
// process stand for the two ends of a connection over the ALPC stand-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/win/alpc/alpc.h"
#include "testing/allocators.h"
#include "testing/tracers.h"
#include "zyn/modules/remoting/module.h"
#include "zyn/remoting/connection/testing/connection_pair.h"
#include "zyn/remoting/testing/remoting_fakes.h"
#include "zyn/threads/thread_manager.h"
#include "zyn/transport/alpc/names/alpc_port_name.h"
#include "zyn/transport/alpc/transport/alpc_transport.h"
#include "zyn/transport/common/call_header.h"

namespace zyn::transport::alpc {
namespace {

using remoting::testing::ConnectionSide;
using remoting::testing::ITestService;

struct Side {
  Side(IAllocator* allocator, ITracer* tracer) : side(allocator, tracer) {
    EXPECT_EQ(CreateObject(&ThreadManager::GetFactory, &side.locator, kThreadManagerClassId, manager), sOk);
    objptr_t<IThreadManagerConstruct> construct;
    EXPECT_EQ(manager->QueryInterface(IThreadManagerConstruct::uuid, construct.VoidRef()), sOk);
    const ThreadManagerSettings settings{16, 0xFFFFFFFF};
    EXPECT_EQ(construct->Construct(&settings), sOk);
    EXPECT_EQ(manager->QueryInterface(IThreadPoolFactory::uuid, poolFactory.VoidRef()), sOk);
    side.locator.objects[IThreadPoolFactory::uuid] = poolFactory.get();
    side.locator.objects[IThreadManager::uuid] = manager.get();
    created = CreateTransport(&side.locator, kAlpcTransportClassId, &settings_, &zynGetObjectFactory_Remoting,
                              transport.Ref());
  }
  ~Side() {
    if (transport) (void)transport->Stop();
    transport.reset();
    side.locator.objects.erase(IThreadPoolFactory::uuid);
    side.locator.objects.erase(IThreadManager::uuid);
    poolFactory.reset();
    if (manager) {
      objptr_t<IStoppable> stop;
      if (ZYN_SUCCEEDED(manager->QueryInterface(IStoppable::uuid, stop.VoidRef()))) (void)stop->Stop();
    }
  }
  CommonTransport& Common() { return *static_cast<CommonTransport*>(transport.get()); }
  NamingServiceEndpoint Endpoint() { return {static_cast<uint64_t>(::getpid()), Common().GetInstanceId()}; }
  objptr_t<ISession> ConnectTo(Side& to, result_t expected = sOk) {
    const NamingServiceEndpoint endpoint = to.Endpoint();
    const TypedEndpoint typed{&endpoint, kNamingServiceEndpointSerid, 0};
    objptr_t<ISession> session;
    EXPECT_EQ(transport->Connect(&typed, session.Ref()), expected);
    return session;
  }

  TransportSettings settings_;
  ConnectionSide side;
  objptr_t<IThreadManager> manager;
  objptr_t<IThreadPoolFactory> poolFactory;
  objptr_t<ICommonTransport> transport;
  result_t created = eUnexpected;
};

class AlpcTransportTest : public ::testing::Test {
 protected:
  AlpcTransportTest() {
    RegisterAlpcTransport();
    tracer.set_check(false);
  }
  ::zyn::testing::CountingAllocator allocator;
  ::zyn::testing::CapturingTracer tracer;
};

// The TestService the peer's session offers answers a call made here.
uint32_t AddThrough(ISession* session) {
  objptr_t<IServiceLocator> remote;
  EXPECT_EQ(session->GetRemoteServiceLocator(remote.Ref()), sOk);
  if (!remote) return 0;
  objptr_t<ITestService> service;
  EXPECT_EQ(remote->GetInterface(ITestService::uuid, 0, service.VoidRef()), sOk);
  if (!service) return 0;
  uint32_t sum = 0;
  EXPECT_EQ(service->Add(20, 22, &sum), sOk);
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
  for (const std::string& line : tracer.lines()) disabled += line.find("Cross-session calls are disabled") != std::string::npos;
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

}  // namespace
}  // namespace zyn::transport::alpc
