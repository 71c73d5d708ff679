// zyn/transport/session/testing/transport_side.h
//
// `TransportSide`: one side ("process") of a transport test: a locator
// (allocator, tracer, serializer, proxy/stub module, a TestService), a thread
// manager for the transport's pool and a common transport of a channel class
// over them (no GoogleTest inside). Used by the common layer's session tests
// and the channel transports' own tests.
//
//   TransportSide a(&allocator, &tracer, kRpcTransportClassId);
//   if (a.created == sOk && a.transport->Start() == sOk) r = a.transport->Connect(&typed, session.Ref());
//
// One thread sets a side up and tears it down; calls through it from any thread.
#pragma once

#include <cstdint>

#include "zyn/remoting/connection/testing/connection_pair.h"
#include "zyn/threads/interfaces.h"
#include "zyn/transport/session/common_transport.h"

namespace zyn::transport::testing {

struct TransportSide {
  // A side whose transport is of class `cls`; `threads`: the most threads of
  // the side's pool. The first failing step's code is in `created`.
  TransportSide(IAllocator* allocator, ITracer* tracer, clsid_t cls, uint32_t threads = 16);
  // Stops the transport, then the thread manager.
  ~TransportSide();
  TransportSide(const TransportSide&) = delete;
  TransportSide& operator=(const TransportSide&) = delete;

  CommonTransport& Common() { return *static_cast<CommonTransport*>(transport.get()); }
  // This side's transport as a naming-service endpoint of this process.
  NamingServiceEndpoint Endpoint();
  // The channel transport under `transport` whose implementation answers
  // `tag`; null when the catalogue does not know it or it gives no such one.
  void* ChannelImplementation(uint32_t tag);

  TransportSettings settings_;
  remoting::testing::ConnectionSide side;
  objptr_t<IThreadManager> manager;
  objptr_t<IThreadPoolFactory> poolFactory;
  objptr_t<ICommonTransport> transport;
  result_t created = eUnexpected;
};

}  // namespace zyn::transport::testing
