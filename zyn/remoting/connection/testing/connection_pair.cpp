// zyn/remoting/connection/testing/connection_pair.cpp
#include "zyn/remoting/connection/testing/connection_pair.h"

namespace zyn::remoting::testing {

// Builds a client and a server side in one process and joins them by a loopback link, so a test
// can call a real proxy and reach the other side's target object. A side's factory rows are the
// test service's own row followed by the extra ones.
TestSideObjects::TestSideObjects(range_t<const PSFactoryTableEntry> extra) {
  rows.push_back(TestServiceFactoryTable().begin()[0]);
  rows.insert(rows.end(), extra.begin(), extra.end());
}

// TestSideObjects comes first among the bases because the remoting side is given a range over
// `rows`. The vector must not grow afterwards, or that range would dangle.
ConnectionSide::ConnectionSide(IAllocator* allocator, ITracer* tracer, range_t<const PSFactoryTableEntry> extra,
                               IMetaInfoRegistry* provider)
    : TestSideObjects(extra),
      remoting::ConnectionSide(allocator, tracer, make_range(rows.data(), rows.size()),
                               provider != nullptr ? provider : &types) {
  Serve(ITestService::uuid, static_cast<ITestService*>(&target));
}

ConnectionPair::ConnectionPair(IAllocator* allocator, ITracer* tracer, Delivery delivery,
                               range_t<const PSFactoryTableEntry> extra, IMetaInfoRegistry* provider)
    : client(allocator, tracer, extra, provider), server(allocator, tracer, extra, provider), link(delivery) {
  // Runs after the sides and the link are constructed, since it uses all three.
  ConnectLoopback(client, server, link);
}

ConnectionPair::~ConnectionPair() { CloseLoopback(client, server); }

// Asks the server for its locator through the client's connection, then for the test service. If
// the first step fails the result is an empty pointer, so tests check it before use.
objptr_t<ITestService> ConnectionPair::RemoteService() {
  objptr_t<IServiceLocator> peer;
  objptr_t<ITestService> service;
  if (ZYN_FAILED(static_cast<IORPCConnection*>(client.connection.get())->GetServiceLocator(peer.Ref()))) return service;
  (void)peer->GetInterface(ITestService::uuid, 0, service.VoidRef());
  return service;
}

}  // namespace zyn::remoting::testing
